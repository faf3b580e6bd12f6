#!/usr/bin/env bash
# Builds Clatterbox (installing any missing Debian packages first) and starts it.
# Arguments are passed on to the program, e.g. scripts/run.sh --direct3d
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$root/scripts/install-deps.sh"
(cd "$root" && cmake --preset default >/dev/null)
(cd "$root" && cmake --build --preset default)
exec "$root/build/bin/clatterbox" "$@"
