#!/usr/bin/env bash
# Sets up the machine, builds, and runs the shell on the stand-in editor server in demo/server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: running under a private Xvfb (nothing will be visible)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" build/mervane-desktop "$@"
fi
exec build/mervane-desktop "$@"
