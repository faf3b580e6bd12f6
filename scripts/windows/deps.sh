#!/usr/bin/env bash
# Builds the Windows build's third-party libraries into a cache outside the repository: SDL2 and
# Dear ImGui from Debian's source packages, GoogleTest from /usr/src/googletest, all static for
# x86_64-w64-mingw32. Does nothing when the cache is complete for the current recipe.
# Cache folder: $CLATTERBOX_WIN_CACHE, default ~/.cache/clatterbox-win. Prints nothing on success
# but the build steps' own progress lines.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${CLATTERBOX_WIN_CACHE:-$HOME/.cache/clatterbox-win}
prefix=$cache/prefix
toolchain=$root/cmake/windows/mingw-w64-x86_64.cmake
jobs=$(nproc)
sdl_version=2.26.5
imgui_version=1.86

# The stamp names the recipe: changing this script, the toolchain or the ImGui build rebuilds.
sdl_patch=$root/scripts/windows/sdl-wasapi-queue.patch
recipe=$(cat "$0" "$toolchain" "$root/cmake/windows/imgui/CMakeLists.txt" "$sdl_patch" | sha256sum | cut -c1-16)
stamp=$prefix/.complete-$recipe
[ -f "$stamp" ] && exit 0

"$root/scripts/install-deps.sh" "$root/scripts/deps/windows.txt"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Source packages need a deb-src entry; add one beside Debian's own entry, same URIs and suites.
if ! apt-cache showsrc libsdl2 2>/dev/null | grep -q '^Package:' ||
   ! apt-cache showsrc imgui 2>/dev/null | grep -q '^Package:'; then
  sources=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$sources" ]; then
    echo "deps.sh: no $sources to copy a deb-src entry from" >&2
    exit 1
  fi
  sed 's/^Types: deb$/Types: deb-src/' "$sources" | $sudo tee /etc/apt/sources.list.d/clatterbox-deb-src.sources >/dev/null
  $sudo apt-get update -qq
fi

mkdir -p "$cache/src" "$cache/build"
unpacked() { find "$cache/src" -maxdepth 1 -type d -name "$1" | head -n1; }
sdl_src=$(unpacked "libsdl2-$sdl_version*")
imgui_src=$(unpacked "imgui-$imgui_version*")
if [ -z "$sdl_src" ] || [ -z "$imgui_src" ]; then
  # The "no public key" warnings of apt-get source are harmless: apt checked the index signatures.
  (cd "$cache/src" && apt-get source -qq --download-only libsdl2 imgui 2>&1 |
     grep -v -e "public key" -e "unsandboxed" >&2 || true)
  for dsc in "$cache"/src/libsdl2_*.dsc "$cache"/src/imgui_*.dsc; do
    [ -f "$dsc" ] || { echo "deps.sh: apt-get source did not fetch $dsc" >&2; exit 1; }
  done
  (cd "$cache/src" && for dsc in libsdl2_*.dsc imgui_*.dsc; do
     dpkg-source --no-check -x "$dsc" >/dev/null 2>&1 || dpkg-source --no-check -x "$dsc"
   done)
  sdl_src=$(unpacked "libsdl2-$sdl_version*")
  imgui_src=$(unpacked "imgui-$imgui_version*")
fi
if [ -z "$sdl_src" ] || [ -z "$imgui_src" ]; then
  echo "deps.sh: expected SDL2 $sdl_version and Dear ImGui $imgui_version sources in $cache/src" >&2
  ls "$cache/src" >&2
  exit 1
fi

# SDL's WASAPI playback keeps at most two device periods queued, so on a busy machine a wake-up of
# its thread only a period late breaks the sound. The patch adds the hint SDL_WASAPI_QUEUED_PERIODS
# (a buffer of that many periods, kept full), which the program sets; without it SDL is unchanged.
# Applied to the unpacked file as Debian shipped it, kept beside it, so a changed patch applies clean.
wasapi=$sdl_src/src/audio/wasapi/SDL_wasapi.c
[ -f "$wasapi.debian" ] || cp "$wasapi" "$wasapi.debian"
cp "$wasapi.debian" "$wasapi"
patch -d "$sdl_src" -p1 --quiet <"$sdl_patch"

rm -rf "$prefix" "$cache/build"
mkdir -p "$prefix" "$cache/build"
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix")

# Only what the program uses: video (OpenGL and the plain window Direct3D draws on), events,
# audio (WASAPI), threads, timers and library loading. SDL's own renderers, game controllers,
# haptics and sensors make up much of its build time and are never called.
echo "deps.sh: SDL2 $sdl_version" >&2
cmake -S "$sdl_src" -B "$cache/build/sdl2" "${common[@]}" \
  -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
  -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF \
  -DSDL_POWER=OFF -DSDL_VULKAN=OFF -DSDL_OPENGLES=OFF >/dev/null
cmake --build "$cache/build/sdl2" -j "$jobs" --target install >/dev/null

echo "deps.sh: Dear ImGui $imgui_version" >&2
cmake -S "$root/cmake/windows/imgui" -B "$cache/build/imgui" "${common[@]}" \
  -DIMGUI_SOURCE_DIR="$imgui_src" >/dev/null
cmake --build "$cache/build/imgui" -j "$jobs" --target install >/dev/null

echo "deps.sh: GoogleTest" >&2
cmake -S /usr/src/googletest -B "$cache/build/googletest" "${common[@]}" >/dev/null
cmake --build "$cache/build/googletest" -j "$jobs" --target install >/dev/null

# The build trees are only needed to make the prefix.
rm -rf "$cache/build"
touch "$stamp"
