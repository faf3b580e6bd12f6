#!/usr/bin/env bash
# The normal build and its unit tests (everything but the end-to-end tests).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -LE e2e
