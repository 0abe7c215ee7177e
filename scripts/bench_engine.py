#!/usr/bin/env python3
"""Benchmark of the engine library over the system's Chromium, through the test program
engine_probe: window build -> load end on a ready local server with the browser warm
(median over several windows), and the idle CPU of the process driving the engine with a
window open. Runs under a private Xvfb.

    scripts/bench_engine.py [--build build-eng] [--windows 15] [--idle 10]
"""

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = b"<!doctype html><title>bench</title><p>ready</p>"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1920x1200x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run_probe(probe, env, args, until, bound=120):
    """Starts the probe and reads its lines until `until` returns True for one."""
    child = subprocess.Popen([probe] + args, env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    end = time.monotonic() + bound
    for line in child.stdout:
        lines.append(line.strip())
        if until(lines) or time.monotonic() > end:
            break
    return child, lines


def finish(child):
    try:
        child.stdin.write("quit\n")
        child.stdin.flush()
        child.stdin.close()
    except BrokenPipeError:
        pass
    try:
        child.wait(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-eng"))
    parser.add_argument("--windows", type=int, default=15)
    parser.add_argument("--idle", type=float, default=10.0)
    options = parser.parse_args()
    probe = os.path.join(options.build, "tests", "engine_chromium", "engine_probe")
    if not os.access(probe, os.X_OK):
        raise SystemExit(f"no {probe}: build it with ninja -C {options.build} engine_probe")
    for tool in ("chromium", "Xvfb"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    xvfb, display = start_xvfb()
    work = tempfile.mkdtemp(prefix="bench-engine-")
    env = dict(os.environ, DISPLAY=display)
    try:
        # The first window pays for the profile's first use; it is not counted.
        count = options.windows + 1
        child, lines = run_probe(
            probe, env, [os.path.join(work, "a"), "--url=" + url, f"--repeat={count}",
                         "--inner=1440x900", "--min=960x600"],
            lambda seen: seen.count("destroyed") >= count or seen[-1].startswith("window-failed"))
        finish(child)
        times = [float(line.split()[1]) for line in lines if line.startswith("elapsed ")][1:]
        if len(times) < options.windows:
            raise SystemExit(f"only {len(times)} windows loaded: {lines[-3:]}")

        child, lines = run_probe(
            probe, env, [os.path.join(work, "b"), "--url=" + url, "--inner=1440x900"],
            lambda seen: seen[-1].startswith("load ") or seen[-1].startswith("window-failed"))
        time.sleep(1.0)
        before = cpu_seconds(child.pid)
        time.sleep(options.idle)
        idle = (cpu_seconds(child.pid) - before) / options.idle * 100
        finish(child)

        print(f"window build -> load end, warm browser: median {statistics.median(times):.0f} ms"
              f" (min {min(times):.0f}, max {max(times):.0f}, {len(times)} windows)")
        print(f"idle CPU with a window open, over {options.idle:.0f} s: {idle:.2f} % of one core")
    finally:
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
