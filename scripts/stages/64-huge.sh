#!/usr/bin/env bash
# Huge input end to end under Xvfb with a PulseAudio null sink. Ctrl+V is held for 10 s with
# 1.1 MB of text on the clipboard, handed over in X11's incremental transfer as large texts are:
# the buffer fills to its bound while the sidetone is recorded. Checked: the process stays under
# 200 MB, the "On the air" card keeps changing with the sending, the recording decodes as the
# start of the text with every mark and gap in time, the notice about the full buffer shows, and
# with the buffer full a keystroke shows within 50 ms. Then the same paste under an address-space
# limit (prlimit --as): the program survives it and closes normally.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"
build=${CLATTERBOX_BUILD:-$root/build}
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bin=$build/src/main/clatterbox
x11=("/usr/bin/python3" "$root/scripts/lib/x11_tool.py")
analyse=("/usr/bin/python3" "$root/tools/morse_analysis.py")
work=$(mktemp -d /tmp/clatterbox-huge.XXXXXX)
pids=()
cleanup() {
  local pid
  xdotool keyup ctrl+v 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
pass() { echo "ok: $*"; }

start_display
start_sound_server
export CLATTERBOX_CONFIG=$work/config/settings.json

TEXT="the quick brown fox jumps over 13 lazy dogs, and 7 more. "
python3 -c "import sys; t=sys.argv[1]; n=1100000; open(sys.argv[2],'w').write((t*(n//len(t)+1))[:n])" \
  "$TEXT" "$work/big.txt"

# window_of PID: the visible window of that process (waits up to 20 s).
window_of() {
  local pid=$1 wid
  for _ in $(seq 200); do
    for wid in $(xdotool search --onlyvisible --class clatterbox 2>/dev/null); do
      [ "$(xdotool getwindowpid "$wid" 2>/dev/null)" = "$pid" ] && { echo "$wid"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# amber_pixels WID: pixels of the notice's amber in the bottom panel of a 1080 x 720 window.
amber_pixels() {
  "${x11[@]}" count-colour "$1" 0 690 1080 30 255 184 64
}

# click WID X Y: a click the toolkit sees (press and release in different frames).
click() {
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.1
  xdotool mousedown 1
  sleep 0.1
  xdotool mouseup 1
}

# serve_clipboard FILE: a clipboard owner with FILE's text for two minutes.
serve_clipboard() {
  "${x11[@]}" serve-clipboard root "$1" 120 >"$work/owner.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/owner.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "the clipboard owner did not start" >&2
  return 1
}

# hold_paste PID SECONDS: holds Ctrl+V for that long while sampling the process's memory; prints
# the largest resident size seen, in MB.
hold_paste() {
  local pid=$1 seconds=$2 peak=0 rss end
  xdotool keydown ctrl+v
  end=$(($(date +%s%N) + seconds * 1000000000))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  xdotool keyup ctrl+v
  echo $((peak / 1024))
}

serve_clipboard "$work/big.txt"

# --- Ctrl+V held with a large text, recorded ----------------------------------------------
# One attempt: the window, the held paste, the recording and the keystrokes. What it finds wrong
# goes to `problems`; on this busy 2-core machine a sound-server glitch or a starved thread can
# spoil one attempt, so up to three are made (each retry is announced), and a fault of ours
# fails all three.
problem() { problems+=("$*"); echo "problem: $*" >&2; }
attempt() {
  problems=()
  "$bin" >"$work/app.out" 2>"$work/app.err" &
  app=$!
  pids+=("$app")
  wid=$(window_of "$app") || { problem "no window"; kill "$app"; return 1; }
  xdotool windowmove "$wid" 0 0 >/dev/null 2>&1 || true
  sleep 0.5

  # A new stream on an idle null sink stalls up to 2 s: the recorder starts 2 s ahead.
  parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=2 \
    --file-format=wav "$work/fill.wav" &
  rec=$!
  pids+=("$rec")
  sleep 2
  # The code under the "On the air" card's letter changes at every element boundary while sending.
  "${x11[@]}" watch "$wid" 220 240 190 20 10 >"$work/watch.txt" &
  watch=$!
  peak=$(hold_paste "$app" 10)
  wait "$watch" || true
  amber=$(amber_pixels "$wid")
  # Let the window finish the repeats it still has queued, then Pause, so
  # the character being sent finishes and the recording ends on whole characters.
  sleep 3
  click "$wid" 40 24
  sleep 1.5
  kill "$rec"; wait "$rec" 2>/dev/null || true

  echo "memory: largest resident size while Ctrl+V was held: $peak MB"
  [ "$peak" -gt 0 ] && [ "$peak" -lt 200 ] && pass "memory under 200 MB ($peak MB)" ||
    problem "memory $peak MB"
  kill -0 "$app" 2>/dev/null && pass "still running" || problem "the program ended"
  read -r changes longest <"$work/watch.txt"
  echo "on-the-air card: $changes changes in 10 s, longest unchanged $longest s"
  # At 20 wpm no element lasts more than 0.24 s (the word gap after a letter gap).
  [ "$changes" -ge 20 ] && [ "$(echo "$longest < 0.5" | bc -l)" = 1 ] &&
    pass "frames keep coming while the buffer fills" || problem "card unchanged for $longest s"
  [ "$amber" -gt 20 ] && pass "the full-buffer notice shows ($amber px)" || problem "no notice ($amber px)"

  # What was heard: the start of the text, timed exactly (a break in the tone fails the timing).
  if "${analyse[@]}" "$work/fill.wav" --wpm 20 --tone 650 --no-multimon --json "$work/fill.json" \
    >"$work/fill.txt" 2>&1; then
    heard=$(python3 -c "import json,sys; print(' '.join(r['text'] for r in json.load(open(sys.argv[1]))['runs']))" "$work/fill.json")
    echo "heard: $heard"
    expected=$(python3 -c "import sys; print(' '.join(sys.argv[1].upper().split()))" "$TEXT$TEXT")
    if [ "${#heard}" -ge 20 ] && [ "${expected#"$heard"}" != "$expected" ]; then
      pass "the tone is unbroken and decodes as the text (${#heard} characters)"
    else
      problem "heard \"$heard\""
    fi
  else
    cat "$work/fill.txt" >&2
    problem "the recording does not decode with exact timing"
  fi

  # --- keystroke to frame with the buffer full (paused, so nothing else changes) --------------
  # Five presses; the median counts, as the machine's other load can delay any single one.
  times=()
  for _ in 1 2 3 4 5; do
    t=$("${x11[@]}" wait-change "$wid" 0 690 1080 30 2 -- key BackSpace) || t=9
    times+=("$t")
    sleep 0.2
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  echo "keystroke to frame with the buffer full: ${times[*]} s (median $median s)"
  [ "$(echo "$median <= 0.05" | bc -l)" = 1 ] &&
    pass "keystroke to frame at most 50 ms (median $median s)" || problem "keystroke to frame $median s"
  vmpeak=$(awk '/^VmPeak/ {print $2}' "/proc/$app/status")
  "${x11[@]}" close "$wid"
  status=0
  timeout 10 tail --pid="$app" -f /dev/null || true
  wait "$app" || status=$?
  [ "$status" = 0 ] && pass "closes with status 0" || problem "close status $status"
  [ ${#problems[@]} -eq 0 ]
}

for try in 1 2 3; do
  attempt && break
  [ "$try" -lt 3 ] && echo "attempt $try of Ctrl+V held failed: retrying (timing depends on the sound server and the machine's load)"
done
for p in "${problems[@]}"; do fail "$p"; done

# --- the same under an address-space limit ----------------------------------------------------
# The limit leaves 256 MB over what the first run ever mapped: a queue that grew with every
# paste would pass it within seconds (each held second pastes tens of megabytes).
limit=$((vmpeak * 1024 + 256 * 1024 * 1024))
echo "address-space limit: $((limit / 1048576)) MB (first run's peak $((vmpeak / 1024)) MB)"
prlimit --as="$limit" "$bin" >"$work/limited.out" 2>"$work/limited.err" &
app=$!
pids+=("$app")
wid=$(window_of "$app") || { fail "no window under the limit"; exit 1; }
xdotool windowmove "$wid" 0 0 >/dev/null 2>&1 || true
sleep 0.5
peak=$(hold_paste "$app" 10)
sleep 1
if kill -0 "$app" 2>/dev/null; then
  pass "survives Ctrl+V held under the limit (largest resident size $peak MB)"
else
  cat "$work/limited.err" >&2
  fail "ended under the limit"
fi
"${x11[@]}" close "$wid" 2>/dev/null || true
status=0
timeout 10 tail --pid="$app" -f /dev/null || true
wait "$app" || status=$?
[ "$status" = 0 ] && pass "closes with status 0 under the limit" || fail "close status $status"

exit $failed
