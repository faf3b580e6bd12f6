#!/usr/bin/env bash
# The end-to-end tests (tests/e2e, pytest under CTest's "e2e" label) on the normal build; -V keeps
# the figures they print.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ctest --test-dir "$root/build" -L e2e --output-on-failure -V
