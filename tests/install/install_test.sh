#!/usr/bin/env bash
# The installed tree runs from a temporary prefix, and the Debian package holds what it must.
# Usage: install_test.sh BUILD_DIR TEST_E2E
set -euo pipefail
build=$1
test_e2e=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/mervane-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for path in bin/mervane-desktop bin/mervane-node \
    "lib/Zarn Video Editor/resources/cef/libcef.so" \
    "lib/Zarn Video Editor/resources/cef/codecs.marker" \
    "lib/Zarn Video Editor/server/server.ts" \
    "lib/Zarn Video Editor/server/scripts/mcp-server.ts" \
    share/applications/zarn-video-editor.desktop; do
  [[ -e "$work/prefix/$path" ]] || { echo "not installed: $path"; exit 1; }
done

# The launch test, pointed at the installed executable, run from another folder.
(cd "$work" && MERVANE_E2E_PROGRAM="$work/prefix/bin/mervane-desktop" \
   "$test_e2e" --gtest_filter=Shell.LaunchOpensEditorAndClosingReapsBothServers)

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/mervane-desktop "./usr/lib/Zarn Video Editor/resources/cef/libcef.so" \
    ./usr/share/applications/zarn-video-editor.desktop \
    ./usr/share/icons/hicolor/32x32/apps/zarn-video-editor.png \
    ./usr/share/icons/hicolor/128x128/apps/zarn-video-editor.png \
    ./usr/share/icons/hicolor/256x256/apps/zarn-video-editor.png; do
  grep -qF "$path" <<<"$contents" || { echo "not in the package: $path"; exit 1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
for dependency in chromium nodejs; do
  grep -qw "$dependency" <<<"$depends" || { echo "package does not depend on $dependency"; exit 1; }
done
echo "installed tree runs; package holds the program, engine, desktop entry and icons"
