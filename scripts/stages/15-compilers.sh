#!/usr/bin/env bash
# The build as users and distributions make it, and with the other compiler: a Release build
# (GCC at -O3) of the programs and the unit tests, which run; and the unit tests built with clang
# and run. Warnings are errors in both, as in every build of the test command.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

build_tree "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DCLATTERBOX_BENCHMARKS=OFF
ctest --test-dir "$root/build-release" --output-on-failure -j "$jobs" -LE e2e

# The compiler is chosen when the tree is first configured.
build_tree "$root/build-clang" -DCMAKE_BUILD_TYPE=Release -DCLATTERBOX_BENCHMARKS=OFF \
  -DCMAKE_CXX_COMPILER=clang++
ctest --test-dir "$root/build-clang" --output-on-failure -j "$jobs" -LE e2e
