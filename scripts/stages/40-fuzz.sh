#!/usr/bin/env bash
# The settings reader under libFuzzer (clang, ASan + UBSan) for 60 seconds on a copy of the seed
# corpus in fuzz/corpus/settings; any crash, leak, sanitizer report or failed round trip fails it.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

out="$root/build-fuzz"
bin="$out/settings_fuzz"
sources=("$root/fuzz/settings_fuzz.cpp" "$root/src/settings/settings.cpp" "$root/src/settings/platform_paths_linux.cpp"
  "$root/src/keyer/utf8.cpp")
mkdir -p "$out"

# Built directly with clang++ (the CMake tree uses g++), and only when a source changed.
stale=0
[ -x "$bin" ] || stale=1
for f in "${sources[@]}" "$root/src/settings/settings.h" "$root/src/settings/platform_paths.h" \
  "$root/src/keyer/utf8.h"; do
  if [ "$f" -nt "$bin" ]; then stale=1; fi
done
if [ "$stale" -eq 1 ]; then
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wpedantic -Werror -I "$root/src" "${sources[@]}" -o "$bin.new"
  mv "$bin.new" "$bin"
fi

# The run grows its corpus: give it a fresh copy so that the repository's seeds stay small.
corpus="$out/corpus-settings"
rm -rf "$corpus"
cp -r "$root/fuzz/corpus/settings" "$corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# libFuzzer reports every new input it finds: keep that in a log and show it only on failure.
log="$out/fuzz.log"
if ! "$bin" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/fuzz/settings.dict" -artifact_prefix="$out/" -print_final_stats=1 "$corpus" \
  >"$log" 2>&1; then
  tail -n 80 "$log" >&2
  echo "the settings reader failed under the fuzzer; the input is saved in $out/" >&2
  exit 1
fi
grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' "$log" >&2 || true
