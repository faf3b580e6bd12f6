#!/usr/bin/env bash
# The concurrency tests built with ThreadSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build_tree "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLATTERBOX_SANITIZE=thread -DCLATTERBOX_BENCHMARKS=OFF
ctest --test-dir "$root/build-tsan" --output-on-failure -L concurrency
