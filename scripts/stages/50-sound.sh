#!/usr/bin/env bash
# Listening tests: clatterbox-send through a real PulseAudio server (null sink), recorded from the
# sink's monitor and measured by tools/morse_analysis.py (tone, every mark and gap, dropouts, own
# decode and multimon-ng's); the same checks on a --wav file; the silent clock's real-time pace.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

send=$root/build/src/main/clatterbox-send
analyse=("/usr/bin/python3" "$root/tools/morse_analysis.py")
work=$(mktemp -d /tmp/clatterbox-sound.XXXXXX)
recorder=""
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null && wait "$recorder" 2>/dev/null
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
# Defaults (20 wpm, 650 Hz, volume 0.5) from a settings file that does not exist.
export CLATTERBOX_CONFIG=$work/settings.json
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

# --- The analysis tool checks itself on files with known faults --------------------------------
"$send" --wav "$work/paris.wav" "paris paris"
"${analyse[@]}" "$work/paris.wav" --expect "PARIS PARIS" --wpm 20 --tone 650 || fail "--wav 20 wpm"
"$send" --wav "$work/farns.wav" --overall 10 "paris paris"
"${analyse[@]}" "$work/farns.wav" --expect "PARIS PARIS" --wpm 20 --overall 10 --tone 650 ||
  fail "--wav 20/10 Farnsworth"
# Three seconds of silence before the tone and one after: still passes.
sox "$work/paris.wav" "$work/padded.wav" pad 3 1
"${analyse[@]}" "$work/padded.wav" --expect "PARIS PARIS" --wpm 20 --tone 650 >/dev/null ||
  fail "analysis of a recording with leading silence"
# A 3 ms dropout inside the first dash (P = .--.: the dash at 120..300 ms), a 1 ms longer gap,
# the wrong text and the wrong tone must each be caught.
/usr/bin/python3 - "$work" <<'PY'
import sys, wave
import numpy as np
work = sys.argv[1]
with wave.open(f"{work}/paris.wav") as w:
    params, x = w.getparams(), np.frombuffer(w.readframes(w.getnframes()), "<i2").copy()
def save(name, y):
    with wave.open(f"{work}/{name}.wav", "wb") as w:
        w.setparams(params)
        w.writeframes(y.astype("<i2").tobytes())
d = x.copy(); d[9600:9744] = 0; save("dropout", d)
g = np.insert(x, 4000, np.zeros(48, "<i2")); save("longgap", g)
PY
! "${analyse[@]}" "$work/dropout.wav" --expect "PARIS PARIS" --wpm 20 --no-multimon >/dev/null 2>&1 ||
  fail "the analysis missed a dropout"
! "${analyse[@]}" "$work/longgap.wav" --expect "PARIS PARIS" --wpm 20 --no-multimon >/dev/null 2>&1 ||
  fail "the analysis missed a gap 1 ms too long"
! "${analyse[@]}" "$work/paris.wav" --expect "PARIS PARSS" --wpm 20 >/dev/null 2>&1 ||
  fail "the analysis accepted the wrong text"
! "${analyse[@]}" "$work/paris.wav" --expect "PARIS PARIS" --wpm 20 --tone 652 --no-multimon \
  >/dev/null 2>&1 || fail "the analysis accepted a tone 2 Hz off"

# --- Through the sound server ------------------------------------------------------------------
start_sound_server
# A desktop's sound server runs with real-time priority (RealtimeKit); so does this one, so that
# a busy machine starves neither it nor the sender.
chrt -a -r -p 10 "${service_pids[-1]}" >/dev/null 2>&1 || echo "(sound server left without real-time priority)" >&2

# record NAME SEND-ARGS...: records the sink's monitor from two seconds before the sending (a new
# stream on an idle null sink stalls that long) until shortly after it.
record() {
  local name=$1; shift
  parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=1 \
    >"$work/$name.raw" &
  recorder=$!
  sleep 2
  "$send" "$@" 2>"$work/$name.err"
  sleep 0.3
  kill "$recorder"; wait "$recorder" 2>/dev/null || true
  recorder=""
  grep -qx "Sound: Null Output" "$work/$name.err" || { cat "$work/$name.err" >&2; return 1; }
}

# listen NAME ANALYSIS-ARGS -- SEND-ARGS: up to four attempts, each failure announced. On this
# virtual machine the null sink now and then plays a few milliseconds of silence into a long gap
# (rare since the sound server keeps six periods queued); a real fault fails
# every attempt.
listen() {
  local name=$1; shift
  local check=()
  while [ "$1" != "--" ]; do check+=("$1"); shift; done
  shift
  for attempt in 1 2 3 4; do
    if record "$name" "$@" && "${analyse[@]}" "$work/$name.raw" "${check[@]}"; then
      return 0
    fi
    echo "($name: attempt $attempt failed)" >&2
  done
  fail "$name through the sound server"
}

listen standard --expect "PARIS PARIS" --wpm 20 --tone 650 -- "paris paris"
listen farnsworth --expect "PARIS PARIS" --wpm 20 --overall 10 --tone 650 -- --overall 10 "paris paris"

# --- The silent clock --------------------------------------------------------------------------
# Start-up alone (nothing to send), then E (0.24 s at 20 wpm) with sound turned off; the quickest
# of three runs of each, so that a busy machine's delays do not count.
quickest() {
  local best="" t0 t1 d
  for _ in 1 2 3; do
    t0=$(now); CLATTERBOX_NO_SOUND=1 "$send" "$@" 2>"$work/off.err"; t1=$(now)
    d=$(elapsed "$t0" "$t1")
    if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
  done
  echo "$best"
}
startup=$(quickest "")
with_e=$(quickest e)
extra=$(echo "$with_e - $startup" | bc -l)
printf 'silent clock: start-up %.3f s, E took %.3f s more (0.24 s expected)\n' "$startup" "$extra"
grep -qx "No sound (turned off)" "$work/off.err" || fail "status line with sound off: $(cat "$work/off.err")"
[ "$(echo "$extra >= 0.22 && $extra < 0.40" | bc -l)" = 1 ] || fail "E took $extra s more than start-up"

# No sound server at all: a socket that does not exist, no autospawn, and no ALSA card.
printf 'autospawn = no\n' >"$work/client.conf"
t0=$(now)
PULSE_SERVER=unix:$work/nonexistent PULSE_CLIENTCONFIG=$work/client.conf "$send" "e e" \
  2>"$work/none.err" || fail "clatterbox-send without a sound server exited $?"
t1=$(now)
taken=$(elapsed "$t0" "$t1")
printf 'no sound server: "%s", E E took %.3f s (0.72 s expected)\n' "$(head -1 "$work/none.err")" "$taken"
grep -q "^No sound (" "$work/none.err" || fail "status line without a server: $(cat "$work/none.err")"
# E, the space (word gap less letter gap), E: 0.24 + 0.24 + 0.24 = 0.72 s on the silent clock.
[ "$(echo "$taken >= 0.72 && $taken < 1.3" | bc -l)" = 1 ] || fail "E E took $taken s"

# --- A 24-bit device -----------------------------------------------------------------------------
# SDL reports a sink in s24le or s24-32le as format 0; the status still names it. Only the status
# line is checked here, not how long the sender goes on without sound.
for format in s24le s24-32le; do
  start_sound_server "format=$format"
  timeout 20 "$send" e 2>"$work/$format.err" || true
  if grep -qx "No sound (unsupported sample format I24)" "$work/$format.err"; then
    echo "$format sink: $(head -1 "$work/$format.err")"
  else
    fail "status line with a $format sink: $(cat "$work/$format.err")"
  fi
done

exit $failed
