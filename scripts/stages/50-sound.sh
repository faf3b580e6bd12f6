#!/usr/bin/env bash
# Listening tests: clatterbox-send through a real PulseAudio server (null sink), recorded from the
# sink's monitor and measured by tools/morse_analysis.py (tone, every mark and gap, dropouts, own
# decode and multimon-ng's); the same checks on a --wav file; stopping with a signal; the status
# when nothing can be heard; the silent clock's real-time pace.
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

# --- Stopping with a signal ------------------------------------------------------------------
# SIGTERM with 10 MB of text on standard input and Ctrl+C's SIGINT, each while a dash sounds at
# 5 wpm: the status 143 / 130 soon after, and in the recording the last dash cut short and fading
# out over its 5 ms release ramp, no click. Where the signal happens to land in a gap between
# dashes, the recording shows no cut and the case is tried again (up to four attempts, announced);
# a wrong status or a slow stop fails at once. Then SIGTERM while the text is still being read
# (standard input held open), and while a --wav file is being written over an older one.
/usr/bin/python3 - "$send" "$work" <<'PY' || fail "stopping with a signal"
import os, signal, subprocess, sys, threading, time
import numpy as np

send, work = sys.argv[1], sys.argv[2]
RATE, DASH = 48000, int(0.72 * 48000)
ok = True

def bad(message):
    global ok
    ok = False
    print("FAIL: " + message, file=sys.stderr)

def default_signals():
    # A script's background job starts with SIGINT ignored, and an ignored signal stays ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

def start(args, **kw):
    return subprocess.Popen([send] + args, preexec_fn=default_signals, **kw)

def stop_while_keying(name, sig, status, text_on_stdin):
    raw = f"{work}/{name}.raw"
    err = open(f"{work}/{name}.err", "w")
    rec = subprocess.Popen(["parec", "-d", "nullsink.monitor", "--latency-msec=10", "--format=s16le",
                            "--rate=48000", "--channels=1"], stdout=open(raw, "wb"))
    time.sleep(2)  # a new stream on an idle null sink stalls this long
    if text_on_stdin:
        p = start(["--wpm", "5"], stdin=subprocess.PIPE, stderr=err)
        def feed():
            try:
                p.stdin.write(b"0" * 10_000_000)
                p.stdin.close()
            except BrokenPipeError:
                pass
        threading.Thread(target=feed, daemon=True).start()
    else:
        p = start(["--wpm", "5", "0" * 20], stderr=err)
    deadline = time.time() + 10
    while "Sound:" not in open(f"{work}/{name}.err").read() and time.time() < deadline:
        time.sleep(0.01)
    time.sleep(1.5)  # into the first zero's second dash, unless the machine is slow
    t0 = time.monotonic()
    p.send_signal(sig)
    try:
        got = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        got = "still running 10 s after the signal"
    took = time.monotonic() - t0
    time.sleep(0.3)
    rec.terminate(); rec.wait()
    if got != status:
        bad(f"{name}: status {got}, expected {status}")
        return True
    if took > 2:
        bad(f"{name}: took {took:.3f} s to stop")
        return True
    x = np.fromfile(raw, "<i2").astype(float)
    loud = np.nonzero(np.abs(x) > 200)[0]
    if len(loud) == 0:
        bad(f"{name}: nothing recorded")
        return True
    peak = np.abs(x).max()
    last = loud[-1]
    # The start of the last stretch of tone: back to the last silence of 2 ms or more.
    quiet = np.nonzero(np.diff(loud) > RATE // 500)[0]
    first = loud[quiet[-1] + 1] if len(quiet) else loud[0]
    length = (last - first) / RATE
    # The fall from 90 % of the peak to silence: about 3.4 ms on the 5 ms raised-cosine ramp
    # (less up to half a period, where the sine's own peaks miss it), under 1 ms for a cut.
    fall = (last - np.nonzero(np.abs(x[first:last + 1]) > 0.9 * peak)[0][-1] - first) / RATE
    print(f"{name}: exit {got} {took:.3f} s after the signal; last dash sounded {length:.3f} s "
          f"of 0.72, fell from 90 % to silence in {fall * 1000:.2f} ms")
    if last - first > DASH - 480:
        return False  # the signal fell between dashes: nothing to see of the fade
    if fall < 0.002:
        bad(f"{name}: the tone was cut off (fell in {fall * 1000:.2f} ms)")
    return True

for name, sig, status, stdin in (("sigterm", signal.SIGTERM, 143, True),
                                 ("sigint", signal.SIGINT, 130, False)):
    for attempt in range(1, 5):
        if stop_while_keying(name, sig, status, stdin):
            break
        print(f"({name}: attempt {attempt}: the signal fell between dashes, trying again)",
              file=sys.stderr)
    else:
        bad(f"{name}: the signal never fell inside a dash")

# Still reading the text: standard input open and silent.
p = start([], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
time.sleep(0.5)
t0 = time.monotonic()
p.send_signal(signal.SIGTERM)
try:
    got = p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill(); got = "still running"
print(f"reading: exit {got} {time.monotonic() - t0:.3f} s after SIGTERM")
if got != 143:
    bad(f"SIGTERM while reading the text: status {got}")

# Writing a WAV file over an older one: the old file stays, no temporary file is left.
wav = f"{work}/stopped.wav"
open(wav, "w").write("old")
for attempt in range(1, 5):
    p = start(["--wav", wav, "--wpm", "5", "0" * 400], stderr=subprocess.DEVNULL)  # 35 min
    deadline = time.time() + 10
    while len([f for f in os.listdir(work) if f.startswith("stopped.wav.")]) == 0 and \
            p.poll() is None and time.time() < deadline:
        time.sleep(0.001)
    p.send_signal(signal.SIGTERM)
    got = p.wait()
    left = sorted(f for f in os.listdir(work) if f.startswith("stopped.wav"))
    if got == 0:
        print(f"(wav: attempt {attempt}: written before the signal came, trying again)",
              file=sys.stderr)
        open(wav, "w").write("old")
        continue
    print(f"wav: exit {got}; left {left}, holding {open(wav).read()!r}")
    if got != 143 or left != ["stopped.wav"] or open(wav).read() != "old":
        bad("SIGTERM while writing a WAV file")
    break
sys.exit(0 if ok else 1)
PY

# --- Nothing to hear --------------------------------------------------------------------------
# Sound turned off, or no sound server at all: without --wav nothing can be heard or written, so
# the sender says why and exits 3 at once instead of waiting out the text ("paris paris" takes
# 6 s). The silent clock, which paces the window without sound, is timed by its own test below.
no_sound() {
  local name=$1; shift
  local t0 t1 status=0
  t0=$(now)
  env "$@" "$send" "paris paris" 2>"$work/$name.err" || status=$?
  t1=$(now)
  printf '%s: "%s", status %s after %.3f s\n' "$name" "$(head -1 "$work/$name.err")" "$status" \
    "$(elapsed "$t0" "$t1")"
  [ "$status" = 3 ] || fail "$name: status $status, expected 3"
  [ "$(echo "$(elapsed "$t0" "$t1") < 3" | bc -l)" = 1 ] || fail "$name: waited out the text"
}
no_sound "sound off" CLATTERBOX_NO_SOUND=1
grep -qx "No sound (turned off)" "$work/sound off.err" || fail "status line with sound off: $(cat "$work/sound off.err")"
# No sound server at all: a socket that does not exist, no autospawn, and no ALSA card.
printf 'autospawn = no\n' >"$work/client.conf"
no_sound "no sound server" PULSE_SERVER=unix:$work/nonexistent PULSE_CLIENTCONFIG=$work/client.conf
grep -q "^No sound (" "$work/no sound server.err" || fail "status line without a server: $(cat "$work/no sound server.err")"
# Sound turned off still writes the file.
CLATTERBOX_NO_SOUND=1 "$send" --wav "$work/off.wav" "paris paris" || fail "--wav with sound off"
"${analyse[@]}" "$work/off.wav" --expect "PARIS PARIS" --wpm 20 --tone 650 >/dev/null ||
  fail "--wav with sound off"

# --- The silent clock --------------------------------------------------------------------------
# E (0.24 s at 20 wpm) on the silent clock, started fresh, as its own test measures it (GoogleTest
# prints the time each test took); the quickest of three runs, so that a busy machine's delays do
# not count.
clock_test=$root/build/tests/audio/audio_silent_clock_test
best=""
for _ in 1 2 3; do
  ms=$("$clock_test" --gtest_filter=SilentClockThread.SendsOnTheWallClock |
    sed -n 's/^\[ *OK \] SilentClockThread.SendsOnTheWallClock (\([0-9]*\) ms)$/\1/p')
  [ -n "$ms" ] || { fail "the silent clock's test did not pass"; break; }
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
if [ -n "$best" ]; then
  echo "silent clock: E took $best ms (240 ms expected)"
  [ "$best" -ge 220 ] && [ "$best" -lt 400 ] || fail "E took $best ms on the silent clock"
fi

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
