#!/usr/bin/env python3
"""Start-up, idle and exit benchmark of the built shell against a twenty-line launcher script.

Each round starts, in turn: the editor server alone, the shell, and scripts/bench_launcher.sh
(server, health probe every 300 ms, cold `chromium --app`), alternating the last two. The demo
server writes a timing log (ZARN_DEMO_TIMING_LOG): its process start, when it listens, when it
is ready, each health answer of 200, and the page's own report of being parsed. From it:

  launch -> spawn        the launcher's own start, until the editor server's process started
  first 200 -> parsed    the first health answer of 200, until the page reports it was parsed
  own share              the sum of both: what the launcher adds to the server's start
  launch -> parsed       everything, which also holds the server's readiness and probe rhythm

The server's readiness is held back (ZARN_DEMO_READY_DELAY_MS, --ready-delay) to near a
multiple of 300 ms, where a fixed probe rhythm makes launch -> parsed jump between runs and
the own share does not. Also: the server's own start (process start -> listening) alone and
inside each launcher, the shell's idle CPU and RSS with the window open, and closing:
window closed -> shell exit with both servers reaped, against the shell's own Chromium's exit
(and, for scale, Chromium's exit after a bare Browser.close in the launcher). Runs under a private Xvfb unless told to use the display.

    scripts/bench.py [--runs 10] [--program build/mervane-desktop] [--idle 10] [--ready-delay 900]
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_engine import start_xvfb  # one private Xvfb for both benchmarks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_ROOT = os.path.join(ROOT, "demo/server")
LAUNCHER = os.path.join(ROOT, "scripts/bench_launcher.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, timeout=1.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def wait_until(predicate, timeout, what, step=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError("%s: not within %.0f s" % (what, timeout))


def now_ms():
    return time.time() * 1000.0


def read_timing(path):
    """The server's timing log as {event: [epoch ms, ...]}."""
    events = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    events.setdefault(parts[0], []).append(float(parts[1]))
    except FileNotFoundError:
        pass
    return events


def wait_parsed(child, log, errors, who, bound=60):
    """Waits for the page's parsed report; a launch that ends or stalls first says what it saw."""
    deadline = time.monotonic() + bound
    while "parsed" not in read_timing(log):
        if child.poll() is not None or time.monotonic() > deadline:
            errors.seek(0)
            tail = errors.read()[-1500:]
            events = {name: len(times) for name, times in read_timing(log).items()}
            raise RuntimeError("%s: no parsed report (%s); timing log events %s; stderr:\n%s" % (
                who, "exit status %s" % child.returncode if child.returncode is not None
                else "still running after %d s" % bound, events, tail))
        time.sleep(0.002)


def launch_figures(launched, log):
    """The start-up figures of one launch, in ms, from the launch moment and the timing log."""
    events = read_timing(log)
    start, listening, ready = events["start"][0], events["listening"][0], events["ready"][0]
    first_ok, parsed = events["health200"][0], events["parsed"][0]
    return {
        "spawn": start - launched,
        "handoff": parsed - first_ok,
        "own": (start - launched) + (parsed - first_ok),
        "loaded": parsed - launched,
        "t_srv": listening - start,
        "probe_wait": first_ok - ready,
    }


def process_state(pid):
    """The state letter of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def ended(pid):
    """Gone, or a zombie whose threads have all ended: a process's first thread shows "Z"
    while the others still wind down, and only then can its parent reap it."""
    state = process_state(pid)
    if state is None:
        return True
    if state not in ("Z", "X"):
        return False
    try:
        return len(os.listdir("/proc/%d/task" % pid)) <= 1
    except OSError:
        return True


def cpu_seconds(pid):
    """CPU time of all of a process's threads, from the scheduler's nanosecond counters."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def read_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def browser_child(pid):
    """The Chromium browser process among a process's children."""
    for child in children_of(pid):
        argv = read_cmdline(child)
        if argv and b"chromium" in argv[0] and not any(a.startswith(b"--type=") for a in argv):
            return child
    return None


def send_browser_close(debug_port):
    """Sends Browser.close over the browser's DevTools WebSocket; gives the open socket."""
    status, body = http_get(debug_port, "/json/version")
    path = "/" + json.loads(body)["webSocketDebuggerUrl"].split("/", 3)[3]
    sock = socket.create_connection(("127.0.0.1", debug_port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (path, debug_port, key)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("DevTools closed the WebSocket handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("DevTools refused the WebSocket: %r" % answer[:80])
    payload = json.dumps({"id": 1, "method": "Browser.close"}).encode()
    mask = os.urandom(4)  # a client's frames must be masked; the payload is under 126 bytes
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask
                 + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    return sock


def end_group(child):
    """Ends a child started in its own session, with whatever it left in its group, and reaps it."""
    if child.poll() is None or group_alive(child.pid):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(child.pid, sig)
            except ProcessLookupError:
                break
            try:
                child.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
    if child.poll() is None:
        child.kill()
    child.wait()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def fresh_home():
    home = tempfile.mkdtemp(prefix="mervane-bench-")
    env = {"HOME": home, "XDG_CACHE_HOME": os.path.join(home, "cache"),
           "XDG_DATA_HOME": os.path.join(home, "data"),
           "ZARN_DEMO_TIMING_LOG": os.path.join(home, "timing.log")}
    return home, env


def launch_setting(env_base, ready_delay, debug_port_variable):
    """A fresh home, the environment of one launch (its DevTools port in the variable that
    launcher reads), its timing log and its standard error file."""
    home, extra = fresh_home()
    debug_port = free_port()
    env = dict(env_base, **extra, ZARN_DEMO_READY_DELAY_MS=str(ready_delay))
    env[debug_port_variable] = str(debug_port)
    errors = open(os.path.join(home, "stderr.txt"), "w+")
    return home, env, extra["ZARN_DEMO_TIMING_LOG"], errors, debug_port


def server_alone(node, env_base, ready_delay):
    """The editor server started on its own: process start -> listening."""
    home, extra = fresh_home()
    env = dict(env_base, **extra, HOST="127.0.0.1", PORT=str(free_port()), NODE_ENV="production",
               ZARN_DEMO_READY_DELAY_MS=str(ready_delay))
    child = subprocess.Popen([node, "--import", "tsx", "server.ts"], cwd=SERVER_ROOT, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        log = extra["ZARN_DEMO_TIMING_LOG"]
        events = wait_until(lambda: (lambda e: e if "listening" in e else None)(read_timing(log)),
                            30, "server alone listening")
        return events["listening"][0] - events["start"][0]
    finally:
        end_group(child)
        shutil.rmtree(home, ignore_errors=True)


def watch_exit(process, browser, bound=30):
    """Polls until the process has exited; gives (browser gone, process gone) in ms from now."""
    began = now_ms()
    browser_gone = None
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if browser_gone is None and (browser is None or ended(browser)):
            browser_gone = now_ms() - began
        if process.poll() is not None:
            gone = now_ms() - began
            return (browser_gone if browser_gone is not None else gone), gone
        time.sleep(0.001)
    raise TimeoutError("no exit within %d s of the close" % bound)


def shell_launch(program, env_base, ready_delay, idle_seconds):
    home, env, log, errors, debug_port = launch_setting(env_base, ready_delay,
                                                        "MERVANE_REMOTE_DEBUGGING_PORT")
    launched = now_ms()
    shell = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=errors, start_new_session=True)
    try:
        wait_parsed(shell, log, errors, "the shell")
        figures = launch_figures(launched, log)
        servers = [p for p in children_of(shell.pid) if b"tsx" in b" ".join(read_cmdline(p))]
        browser = browser_child(shell.pid)
        target = wait_until(lambda: any_page(debug_port), 30, "shell's page in /json/list")
        time.sleep(1.0)  # let the page settle before measuring idle cost
        before, began = cpu_seconds(shell.pid), time.monotonic()
        time.sleep(idle_seconds)
        used = cpu_seconds(shell.pid) - before
        figures["idle"] = used / (time.monotonic() - began) * 100.0
        figures["rss"] = rss_kib(shell.pid) / 1024.0
        http_get(debug_port, "/json/close/" + target["id"])
        figures["browser_exit"], figures["exit"] = watch_exit(shell, browser)
        left = [p for p in servers if not ended(p)]
        if left:
            raise RuntimeError("servers left running after the shell's exit: %s" % left)
        figures["status"] = shell.returncode
        return figures
    finally:
        end_group(shell)
        errors.close()
        shutil.rmtree(home, ignore_errors=True)


def any_page(debug_port):
    try:
        status, body = http_get(debug_port, "/json/list", 0.5)
    except OSError:
        return None
    if status != 200:
        return None
    for target in json.loads(body):
        if target.get("type") == "page" and target.get("url", "").startswith("http://127.0.0.1:"):
            return target
    return None


def launcher_launch(env_base, ready_delay):
    home, env, log, errors, debug_port = launch_setting(env_base, ready_delay, "BENCH_DEBUG_PORT")
    launched = now_ms()
    script = subprocess.Popen([LAUNCHER, SERVER_ROOT, str(free_port()), os.path.join(home, "profile")],
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=errors, start_new_session=True)
    sock = None
    try:
        wait_parsed(script, log, errors, "the launcher")
        figures = launch_figures(launched, log)
        browser = browser_child(script.pid)
        wait_until(lambda: any_page(debug_port), 30, "launcher's page in /json/list")
        time.sleep(1.0)  # the same settling as the shell gets before its close
        began = now_ms()
        sock = send_browser_close(debug_port)
        wait_until(lambda: ended(browser), 30, "launcher's Chromium exit", step=0.001)
        figures["browser_exit"] = now_ms() - began
        script.wait(timeout=30)
        return figures
    finally:
        if sock:
            sock.close()
        end_group(script)
        errors.close()
        shutil.rmtree(home, ignore_errors=True)


def median_line(label, values, unit="ms", digits=1):
    print("  %-34s %8.*f %s   (min %.*f, max %.*f)" % (label, digits, statistics.median(values), unit,
                                                       digits, min(values), digits, max(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--ready-delay", type=int, default=900,
                        help="ms after its start before the server answers health with 200")
    parser.add_argument("--program", default=os.path.join(ROOT, "build/mervane-desktop"))
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY, not a private Xvfb")
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        raise SystemExit("no program at %s: build it first" % args.program)
    for tool in ("node", "chromium", "Xvfb"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed" % tool)
    if not os.path.isdir(os.path.join(SERVER_ROOT, "node_modules/tsx")):
        raise SystemExit("run npm ci in %s first" % SERVER_ROOT)

    node = shutil.which("node")
    env = dict(os.environ)
    for name in ("MERVANE_ATTACH_PORT", "MERVANE_DATA_DIR", "MERVANE_SERVER_ROOT", "MERVANE_NODE"):
        env.pop(name, None)
    xvfb = None
    if not args.use_display:
        xvfb, env["DISPLAY"] = start_xvfb()
    alone, shell, launcher, failures = [], [], [], []

    def attempt(results, name, launch):
        try:
            results.append(launch())
            return "%6.0f ms" % results[-1]["loaded"]
        except (RuntimeError, TimeoutError, OSError) as error:
            failures.append("%s: %s" % (name, error))
            print("  %s failed: %s" % (name, error), flush=True)
            return "  failed"

    try:
        for round_number in range(args.runs):
            alone.append(server_alone(node, env, args.ready_delay))
            run_shell = lambda: shell_launch(args.program, env, args.ready_delay, args.idle)
            run_launcher = lambda: launcher_launch(env, args.ready_delay)
            # Alternated, so neither always runs right after the other.
            if round_number % 2 == 0:
                shell_text = attempt(shell, "shell", run_shell)
                launcher_text = attempt(launcher, "launcher", run_launcher)
            else:
                launcher_text = attempt(launcher, "launcher", run_launcher)
                shell_text = attempt(shell, "shell", run_shell)
            print("round %2d: launch -> parsed  shell %s  launcher %s" %
                  (round_number + 1, shell_text, launcher_text), flush=True)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    if not shell or not launcher:
        raise SystemExit("no complete launch of the %s" % ("shell" if not shell else "launcher"))

    med = statistics.median
    print()
    print("runs: %d (shell %d, launcher %d complete), server ready %d ms after its start, program %s" %
          (args.runs, len(shell), len(launcher), args.ready_delay, os.path.relpath(args.program, ROOT)))
    print("server alone, start -> listening:    %8.1f ms" % med(alone))
    for name, runs in (("shell", shell), ("twenty-line launcher", launcher)):
        print(name + ":")
        median_line("launch -> server spawn", [r["spawn"] for r in runs])
        median_line("first health 200 -> page parsed", [r["handoff"] for r in runs])
        median_line("own share (sum of both)", [r["own"] for r in runs])
        median_line("launch -> page parsed", [r["loaded"] for r in runs])
        median_line("server ready -> first health 200", [r["probe_wait"] for r in runs])
        median_line("server start -> listening", [r["t_srv"] for r in runs])
        if name == "shell":
            median_line("idle CPU over %.0f s" % args.idle, [r["idle"] for r in runs], "% of a core", 2)
            median_line("RSS with the window open", [r["rss"] for r in runs], "MiB")
            median_line("window closed -> Chromium exit", [r["browser_exit"] for r in runs])
            median_line("window closed -> exit, reaped", [r["exit"] for r in runs])
            median_line("Chromium exit -> exit, reaped", [r["exit"] - r["browser_exit"] for r in runs])
        else:
            median_line("Browser.close -> Chromium exit", [r["browser_exit"] for r in runs])
    statuses = sorted(set(r["status"] for r in shell))
    print("shell exit statuses:                 %s" % statuses)

    own, own_launcher = med(r["own"] for r in shell), med(r["own"] for r in launcher)
    idle, rss = med(r["idle"] for r in shell), med(r["rss"] for r in shell)
    # What the shell adds once its own Chromium has ended orderly: the servers killed and
    # reaped in order, and its own exit. (Closing the window first costs Chromium itself a
    # little more than a bare Browser.close does; that part is Chromium's.)
    exit_over = med(r["exit"] - r["browser_exit"] for r in shell)
    slowdown = (med(r["t_srv"] for r in shell) / med(alone) - 1) * 100
    goals = [
        ("own share <= 150 ms and <= a third of the launcher's (%.0f ms)" % (own_launcher / 3),
         "%.1f ms" % own, own <= 150 and own <= own_launcher / 3),
        ("idle CPU <= 0.5 %% of a core", "%.2f %%" % idle, idle <= 0.5),
        ("RSS <= 12 MiB", "%.1f MiB" % rss, rss <= 12),
        ("close -> exit <= 30 ms over Chromium's own exit", "%+.1f ms" % exit_over, exit_over <= 30),
        ("server start in the shell <= 10 %% slower than alone", "%+.1f %%" % slowdown, slowdown <= 10),
    ]
    print("goals:")
    for text, value, met in goals:
        print("  %-62s %12s  %s" % (text.replace("%%", "%"), value, "met" if met else "NOT MET"))
    for failure in failures:
        print("failed launch: " + failure.splitlines()[0])
    return 0 if statuses == [0] and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
