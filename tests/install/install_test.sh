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
    share/applications/zarn-video-editor.desktop share/man/man1/mervane-desktop.1.gz \
    share/man/man1/mervane-node.1.gz share/doc/mervane-desktop/copyright \
    share/doc/mervane-desktop/changelog.gz \
    "lib/Zarn Video Editor/server/node_modules/tsx/dist/loader.mjs"; do
  [[ -e "$work/prefix/$path" ]] || { echo "not installed: $path"; exit 1; }
done

# The launch test, pointed at the installed executable, run from another folder.
(cd "$work" && MERVANE_E2E_PROGRAM="$work/prefix/bin/mervane-desktop" \
   "$test_e2e" --gtest_filter=Shell.LaunchOpensEditorAndClosingReapsBothServers)

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" \
   >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/mervane-desktop "./usr/lib/Zarn Video Editor/resources/cef/libcef.so" \
    "./usr/lib/Zarn Video Editor/server/server.ts" \
    "./usr/lib/Zarn Video Editor/server/node_modules/tsx/dist/loader.mjs" \
    "./usr/lib/Zarn Video Editor/server/node_modules/@esbuild/linux-x64/bin/esbuild" \
    ./usr/share/man/man1/mervane-desktop.1.gz ./usr/share/man/man1/mervane-node.1.gz \
    ./usr/share/applications/zarn-video-editor.desktop \
    ./usr/share/icons/hicolor/32x32/apps/zarn-video-editor.png \
    ./usr/share/icons/hicolor/128x128/apps/zarn-video-editor.png \
    ./usr/share/icons/hicolor/256x256/apps/zarn-video-editor.png; do
  grep -qF "$path" <<<"$contents" || { echo "not in the package: $path"; exit 1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
for dependency in chromium nodejs 'libc6 (>= ' 'libstdc++6 (>= '; do
  grep -qF "$dependency" <<<"$depends" || { echo "package does not depend on $dependency: $depends"; exit 1; }
done

# In the package, mervane-node stays inside /usr/bin, beside the node it names.
grep -qF -- './usr/bin/mervane-node -> node' <<<"$contents" \
  || { echo "mervane-node is not a link to node beside it"; exit 1; }

# Installed-Size is what the files take (KiB): within 2% of their own sizes added up,
# symbolic links counted as links, not as what they point to.
dpkg-deb --extract "$deb" "$work/root"
installed=$(dpkg-deb --field "$deb" Installed-Size)
files=$(du -sk --apparent-size "$work/root" | cut -f1)
if ((installed * 100 < files * 98 || installed * 100 > files * 102)); then
  echo "Installed-Size $installed KiB, the files $files KiB"
  exit 1
fi

# The package ships no debug information; the build tree keeps it.
for binary in usr/bin/mervane-desktop "usr/lib/Zarn Video Editor/resources/cef/libcef.so"; do
  if readelf --sections "$work/root/$binary" | grep -qF .debug_info; then
    echo "not stripped in the package: $binary"
    exit 1
  fi
done
echo "installed tree runs; package holds the program, engine, server tree, desktop entry, icons and docs"
