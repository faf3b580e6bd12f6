#!/usr/bin/env bash
# Builds the normal tree and runs every benchmark in it (executables named bench_* under
# build/bench/), printing their figures, then the whole window's (bench/app/bench_*.py, which
# start it under Xvfb and take a few minutes). Extra arguments go to each built benchmark, e.g.
# scripts/bench.sh --benchmark_filter=Render
# Then Clatterbox beside xcwcp and cw on one display and sound server (bench/app/side_by_side.py,
# about ten minutes), whose table comes last; SIDE_BY_SIDE_ARGS="--rounds 5" passes it options,
# SIDE_BY_SIDE=0 leaves it out.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
"$root/scripts/install-deps.sh"
(cd "$root" && cmake --preset default >/dev/null)
(cd "$root" && cmake --build --preset default)
mapfile -t benches < <(find "$root/build/bench" -type f -name 'bench_*' -perm -u+x | sort)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks found under build/bench" >&2
  exit 1
fi
status=0
for b in "${benches[@]}"; do
  echo "== ${b#"$root"/}"
  "$b" "$@" || status=1
done
for b in "$root"/bench/app/bench_*.py; do
  echo "== ${b#"$root"/}"
  CLATTERBOX_BUILD="$root/build" /usr/bin/python3 "$b" || status=1
done
if [ "${SIDE_BY_SIDE:-1}" != 0 ]; then
  echo "== bench/app/side_by_side.py"
  # shellcheck disable=SC2086 # the options are words
  /usr/bin/python3 "$root/bench/app/side_by_side.py" --build "$root/build" \
    ${SIDE_BY_SIDE_ARGS:-} || status=1
fi
exit $status
