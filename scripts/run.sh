#!/usr/bin/env bash
# Builds Clatterbox (installing any missing Debian packages first) and starts it.
# Arguments are passed on to the program, e.g. scripts/run.sh --direct3d
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$root/scripts/install-deps.sh"
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/src/main/clatterbox" "$@"
