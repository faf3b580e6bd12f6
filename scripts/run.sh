#!/usr/bin/env bash
# Builds the two programs (installing any missing Debian packages first) and starts the window.
# Arguments are passed on to the program, e.g. scripts/run.sh --direct3d
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$root/scripts/install-deps.sh"
# build/ is configured as scripts/test.sh configures it (warnings are errors, ccache when
# installed): the test command then compiles only what is still missing there. A tree configured
# otherwise would be compiled again in full by its first configure.
export CLATTERBOX_WERROR=${CLATTERBOX_WERROR:-ON}
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi
(cd "$root" && cmake --preset default >/dev/null)
# Only clatterbox and clatterbox-send and what they link; the tests and benchmarks are left to
# the test command and scripts/bench.sh.
(cd "$root" && cmake --build --preset programs)
exec "$root/build/bin/clatterbox" "$@"
