#!/bin/bash
# The plain way to show a Node editor server in a browser window, which scripts/bench.py
# holds the shell against: start the server, probe its health every 300 ms, then start a cold
# Chromium app window on a fresh profile. BENCH_DEBUG_PORT lets the benchmark close it.
#   scripts/bench_launcher.sh SERVER_ROOT PORT PROFILE_DIR
root=$1 port=$2 profile=$3
cd "$root" || exit 1
HOST=127.0.0.1 PORT=$port node --import tsx server.ts >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server' EXIT
healthy() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  read -r _ status _ <&3; exec 3<&-; [ "$status" = 200 ]
}
until healthy 2>/dev/null; do kill -0 $server 2>/dev/null || exit 1; sleep 0.3; done
flags=(--user-data-dir="$profile" --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync)
[ "$EUID" = 0 ] && flags+=(--no-sandbox)
[ -n "$BENCH_DEBUG_PORT" ] && flags+=(--remote-debugging-port="$BENCH_DEBUG_PORT")
chromium --app="http://127.0.0.1:$port/" "${flags[@]}" >/dev/null 2>&1
