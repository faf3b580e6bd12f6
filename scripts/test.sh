#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# The stages run in order, each a CMake workflow preset (CMakePresets.json: configure, build, test)
# but the first; any failure fails the command, and the rest still run.
# STAGES="10-build 50-e2e" runs only the named stages (a developer's shortcut).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"
# The test command's own builds stop on any warning (a user's build only reports them).
export CLATTERBOX_WERROR=ON
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# Seven trees are built from the same sources: ccache, when there, spares the repeats between runs
# (its hits ignore the clone's path, so a fresh clone reuses the last one's objects).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

# A workflow preset whose only failures are tests labelled "timed" (judged against the real clock
# to a few milliseconds, which a loaded machine can miss) runs those again, one at a time, and
# says so; a test that fails again fails the stage, as does any other failure.
workflow() {
  local preset=$1 dir="$root/$2" marker
  marker=$(mktemp)
  if cmake --workflow --preset "$preset"; then rm -f "$marker"; return 0; fi
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ ! "$failed_log" -nt "$marker" ]; then rm -f "$marker"; return 1; fi
  rm -f "$marker"
  local timed failed name
  timed=$(ctest --test-dir "$dir" -N -L timed | sed -n 's/^ *Test *#[0-9]*: //p')
  failed=$(cut -d: -f2- "$failed_log")
  while IFS= read -r name; do
    if ! grep -qxF -- "$name" <<<"$timed"; then return 1; fi
  done <<<"$failed"
  echo "=== $preset: $(wc -l <<<"$failed") timed test(s) failed on the loaded machine," \
    "run again one at a time: $(tr '\n' ' ' <<<"$failed")" >&2
  CTEST_PARALLEL_LEVEL=1 ctest --preset "$preset" --rerun-failed
}

fuzz() {
  cmake --workflow --preset fuzz || return 1
  grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' \
    "$root/build-fuzz/Testing/Temporary/LastTest.log" >&2 || true
}

stages=(
  "00-format        scripts/check-format.sh && scripts/check-layers.py"
  # The program, its unit tests and benchmarks (everything but the end-to-end tests).
  "10-build         workflow default build"
  # As users and distributions build it (GCC at -O3), and with the other compiler.
  "15-compilers     workflow release build-release && workflow clang build-clang"
  "20-asan          workflow asan build-asan"
  "30-tsan          workflow tsan build-tsan"
  # The settings reader and the cwdaemon request parser under libFuzzer, 60 s each on fresh
  # copies of their seeds in fuzz/corpus.
  "40-fuzz          fuzz"
  # tests/e2e: the programs under Xvfb with a PulseAudio null sink, under Wine, and as packages.
  "50-e2e           cmake --workflow --preset e2e"
)

failed=()
start_all=$(date +%s)
for entry in "${stages[@]}"; do
  read -r name command <<<"$entry"
  if [ -n "${STAGES:-}" ] && ! grep -qw -- "$name" <<<"$STAGES"; then continue; fi
  echo "=== $name" >&2
  start=$(date +%s)
  if eval "$command"; then
    echo "=== $name passed in $(($(date +%s) - start)) s" >&2
  else
    echo "=== $name FAILED after $(($(date +%s) - start)) s" >&2
    failed+=("$name")
  fi
done

echo "=== all stages took $(($(date +%s) - start_all)) s" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "All test stages passed." >&2
