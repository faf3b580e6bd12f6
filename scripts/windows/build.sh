#!/usr/bin/env bash
# Builds Clatterbox for 64-bit Windows with mingw-w64: BUILD_DIR/bin/clatterbox.exe and
# clatterbox-send.exe (static; they need only Windows' own DLLs) and the unit tests. SDL2, Dear
# ImGui and GoogleTest are built once into the cache by scripts/windows/deps.sh; later runs
# compile only our own sources.
# Usage: scripts/windows/build.sh [BUILD_DIR]    (default: build-win in the repository)
# CLATTERBOX_WERROR=ON (set by the test command) makes warnings errors.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:-$root/build-win}
cache=${CLATTERBOX_WIN_CACHE:-$HOME/.cache/clatterbox-win}

"$root/scripts/windows/deps.sh"
# The 'windows' preset (CMakePresets.json), in DIR, with the cache's libraries.
cd "$root"
cmake --preset windows -B "$dir" -DCLATTERBOX_WIN_PREFIX="$cache/prefix" >/dev/null
cmake --build "$dir" -j "$(nproc)"
