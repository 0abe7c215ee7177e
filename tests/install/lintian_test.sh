#!/usr/bin/env bash
# The Debian package passes Debian's own checker: lintian finds no error and no warning, and
# the only finding overridden is esbuild's static Go binary.
# Usage: lintian_test.sh BUILD_DIR
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/setup.sh installs it)"; exit 1; }
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mervane-lintian-XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" \
   >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/*.deb)

# lintian warns that it runs as root (tests do); that line is no finding.
status=0
report=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1) || status=$?
report=$(grep -v '^running with root privileges' <<<"$report" || true)
[[ -n "$report" ]] && echo "$report"
if ((status != 0)); then
  echo "lintian finds errors or warnings in the package (exit $status)"
  exit 1
fi

# What the package tells lintian to overlook: esbuild's static binary, and nothing else.
overrides=$(dpkg-deb --fsys-tarfile "$deb" |
            tar -xO ./usr/share/lintian/overrides/mervane-desktop | grep -v '^#' || true)
allowed='mervane-desktop: statically-linked-binary [usr/lib/Zarn Video Editor/server/node_modules/@esbuild/linux-x64/bin/esbuild]'
if [[ "$overrides" != "$allowed" ]]; then
  printf 'the package overrides other lintian findings:\n%s\n' "$overrides"
  exit 1
fi
echo "lintian finds no error and no warning in the package"
