#!/usr/bin/env bash
# The concurrency tests built with ThreadSanitizer (only those: the window is left out).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
dir="$root/build-tsan"
configure_tree "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLATTERBOX_SANITIZE=thread \
  -DCLATTERBOX_BENCHMARKS=OFF -DCLATTERBOX_GUI=OFF
cmake --build "$dir" -j "$jobs" --target concurrency_tests
ctest --test-dir "$dir" --output-on-failure -L concurrency --no-tests=error
