#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the shell into build/ (and, with --asan, the
# sanitizer build into build-asan/). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
[[ "${1:-}" == "--asan" ]] && asan=1

packages=(build-essential cmake ninja-build pkg-config clang-format libgtest-dev
          libboost-url1.81-dev nlohmann-json3-dev libx11-dev chromium xvfb xauth x11-utils weston strace)
# lintian checks the Debian package; the Korean font makes the start-up error page readable.
packages+=(lintian fonts-lexi-gulim)
# Keep a Node.js that is already there (it may be newer than Debian's).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

(cd demo/server && npm ci --no-audit --no-fund --loglevel=error)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
if ((asan)); then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON >/dev/null
  ninja -C build-asan
fi
