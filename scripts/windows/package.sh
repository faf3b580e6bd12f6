#!/usr/bin/env bash
# Makes the Windows download, out/clatterbox-<version>-windows-x86_64.zip: clatterbox.exe,
# clatterbox-send.exe, a README for users and the licence texts of everything built into the .exe
# files. Text files get Windows line ends (CRLF).
# Usage: scripts/windows/package.sh [BUILD_DIR]
#   BUILD_DIR: the Windows build tree (default build-win); scripts/windows/build.sh is run first
#   when its .exe files are missing. Prints the path of the zip file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${CLATTERBOX_WIN_CACHE:-$HOME/.cache/clatterbox-win}
build=${1:-$root/build-win}

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(clatterbox VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
name=clatterbox-$version-windows-x86_64
zip_file=$root/out/$name.zip

find_exe() { find "$build" -name "$1" -type f -not -path '*/CMakeFiles/*' 2>/dev/null | head -n1; }
if [ -z "$(find_exe clatterbox.exe)" ] || [ -z "$(find_exe clatterbox-send.exe)" ]; then
  "$root/scripts/windows/build.sh" "$build" >&2
fi
gui_exe=$(find_exe clatterbox.exe)
send_exe=$(find_exe clatterbox-send.exe)
[ -n "$gui_exe" ] || fail "no clatterbox.exe under $build"
[ -n "$send_exe" ] || fail "no clatterbox-send.exe under $build"

# Sources of the third-party licence texts: the Debian source packages the Windows build compiles
# (unpacked in its cache by scripts/windows/deps.sh) and the mingw-w64 packages' copyright files.
sdl_src=$(find "$cache/src" -maxdepth 1 -type d -name 'libsdl2-*' | head -n1)
imgui_src=$(find "$cache/src" -maxdepth 1 -type d -name 'imgui-*' | head -n1)
[ -n "$sdl_src" ] && [ -f "$sdl_src/LICENSE.txt" ] || fail "no SDL2 source in $cache/src (run scripts/windows/deps.sh)"
[ -n "$imgui_src" ] && [ -f "$imgui_src/LICENSE.txt" ] || fail "no Dear ImGui source in $cache/src"

work=$(mktemp -d /tmp/clatterbox-winpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
dir=$work/$name
mkdir -p "$dir/licenses"

# Text with Windows line ends, whatever the source's line ends are.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }

# The .exe files without their debugging symbols; the resources (icon, version) stay.
x86_64-w64-mingw32-strip -o "$dir/clatterbox.exe" "$gui_exe"
x86_64-w64-mingw32-strip -o "$dir/clatterbox-send.exe" "$send_exe"

sed "s/@VERSION@/$version/g" "$root/packaging/windows/README.txt" >"$work/README.txt"
crlf "$work/README.txt" "$dir/README.txt"
crlf "$root/LICENSE" "$dir/LICENSE.txt"

# One file per component inside the .exe files.
crlf "$sdl_src/LICENSE.txt" "$dir/licenses/SDL2.txt"
# SDL2 carries code of other authors (HIDAPI, parts of its maths and YUV code, ...); Debian's
# copyright file lists each with its licence text.
crlf "$sdl_src/debian/copyright" "$dir/licenses/SDL2-components.txt"
crlf "$imgui_src/LICENSE.txt" "$dir/licenses/DearImGui.txt"
# Dear ImGui's font rasteriser and text editing come from stb (MIT or public domain, at the end of
# each imstb_*.h).
awk '/^This software is available under 2 licenses/ {on=1} on {print} /^\*\/$/ && on {exit}' \
  "$imgui_src/imstb_truetype.h" | sed '$d' >"$work/stb.txt"
grep -q 'ALTERNATIVE A - MIT License' "$work/stb.txt" || fail "no stb licence found in imstb_truetype.h"
{ echo "stb_truetype, stb_rect_pack and stb_textedit (in Dear ImGui as imstb_*.h), by Sean Barrett"
  echo
  cat "$work/stb.txt"; } >"$work/stb-full.txt"
crlf "$work/stb-full.txt" "$dir/licenses/stb.txt"
crlf /usr/share/doc/nlohmann-json3-dev/copyright "$dir/licenses/nlohmann-json.txt"
# The runtime linked statically by mingw-w64: its C runtime start-up code and winpthreads, and
# GCC's libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception).
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/licenses/mingw-w64-runtime.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/licenses/gcc-runtime.txt"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$dir/licenses/gcc-runtime.txt" ||
  fail "the GCC copyright file lacks the runtime library exception"

mkdir -p "$root/out"
rm -f "$zip_file"
# Same sources, same zip: the files carry the time of the last commit, names are sorted and no
# extra attributes are stored.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
find "$dir" -exec touch -h -d "@$stamp" {} +
(cd "$work" && find "$name" -type f | LC_ALL=C sort | zip -q -X -9 "$zip_file" -@)
echo "$zip_file"
