#!/usr/bin/env bash
# The same unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_tree "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCLATTERBOX_SANITIZE=address -DCLATTERBOX_BENCHMARKS=OFF
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -LE e2e
