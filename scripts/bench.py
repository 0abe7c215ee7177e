#!/usr/bin/env python3
"""Start-up, idle and exit benchmark of the built shell, as medians over several launches.

Prints: the editor server's own time to answer /api/health when started alone (T_srv), the
shell's launch -> editor page loaded (DevTools /json/list shows the page with its title),
their difference, the shell's idle CPU over 10 s, its RSS, and window closed -> shell exit
with both servers reaped. Runs under a private Xvfb unless told to use the current display.

    scripts/bench.py [--runs 10] [--program build/mervane-desktop] [--idle 10]
"""

import argparse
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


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


def wait_until(predicate, timeout, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError("condition not met within %.0f s" % timeout)


def health_ok(port):
    try:
        return http_get(port, "/api/health", 0.5)[0] == 200
    except OSError:
        return False


def server_alone(node):
    """Time from starting the editor server to its first 200 on /api/health."""
    port = free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), NODE_ENV="production")
    start = time.monotonic()
    child = subprocess.Popen([node, "--import", "tsx", "server.ts"], cwd=os.path.join(ROOT, "demo/server"),
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: health_ok(port), 30)
        return time.monotonic() - start
    finally:
        child.kill()
        child.wait()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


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
        except OSError:
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def read_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def editor_page(debug_port):
    try:
        status, body = http_get(debug_port, "/json/list", 0.5)
    except OSError:
        return None
    if status != 200:
        return None
    for target in json.loads(body):
        if (target.get("type") == "page" and target.get("url", "").startswith("http://127.0.0.1:")
                and target.get("title") == "Zarn Video Editor"):
            return target
    return None


def one_launch(program, idle_seconds, env_base):
    home = tempfile.mkdtemp(prefix="mervane-bench-")
    debug_port = free_port()
    env = dict(env_base, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               MERVANE_REMOTE_DEBUGGING_PORT=str(debug_port))
    start = time.monotonic()
    shell = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        target = wait_until(lambda: editor_page(debug_port), 120)
        loaded = time.monotonic() - start
        servers = [p for p in children_of(shell.pid) if b"tsx" in read_cmdline(p)]
        time.sleep(1.0)  # let the page settle before measuring idle cost
        before = cpu_ticks(shell.pid)
        time.sleep(idle_seconds)
        idle = (cpu_ticks(shell.pid) - before) / TICKS / idle_seconds * 100.0
        rss = rss_kib(shell.pid) / 1024.0
        closed = time.monotonic()
        http_get(debug_port, "/json/close/" + target["id"])
        shell.wait(timeout=30)
        exited = time.monotonic() - closed
        left = [p for p in servers if os.path.exists("/proc/%d" % p)]
        if left:
            raise RuntimeError("servers left running: %s" % left)
        return loaded, idle, rss, exited, shell.returncode
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/mervane-desktop"))
    parser.add_argument("--use-display", action="store_true", help="use $DISPLAY, not a private Xvfb")
    args = parser.parse_args()

    node = shutil.which("node")
    env = dict(os.environ)
    xvfb = None
    if not args.use_display:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                 "-screen", "0", "1920x1200x24"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        display = os.read(read_end, 16).decode().strip()
        os.close(read_end)
        env["DISPLAY"] = ":" + display
    try:
        t_srv = [server_alone(node) for _ in range(args.runs)]
        runs = [one_launch(args.program, args.idle, env) for _ in range(args.runs)]
    finally:
        if xvfb:
            xvfb.send_signal(signal.SIGTERM)
            xvfb.wait()

    med = statistics.median
    t_srv_med = med(t_srv)
    loaded = [r[0] for r in runs]
    print("runs:                              %d" % args.runs)
    print("T_srv (server alone -> health):    %7.1f ms" % (t_srv_med * 1000))
    print("launch -> editor page loaded:      %7.1f ms" % (med(loaded) * 1000))
    print("difference (shell's own cost):     %7.1f ms" % ((med(loaded) - t_srv_med) * 1000))
    print("idle CPU of the shell over %2.0f s:   %7.2f %% of a core" % (args.idle, med(r[1] for r in runs)))
    print("shell RSS:                         %7.1f MiB" % med(r[2] for r in runs))
    print("window closed -> exit, reaped:     %7.1f ms" % (med(r[3] for r in runs) * 1000))
    statuses = sorted(set(r[4] for r in runs))
    print("exit statuses:                     %s" % statuses)
    return 0 if statuses == [0] else 1


if __name__ == "__main__":
    sys.exit(main())
