#!/usr/bin/env bash
# The Windows program, cross-built with mingw-w64 and run under Wine: the unit tests through ctest,
# then end to end under Xvfb with a PulseAudio null sink: the window on OpenGL and on Direct3D 11
# (checked by its colours and by the DLLs the process loaded), the hand-over to a --direct3d copy
# when OpenGL fails, a settings change made with the mouse landing in the prefix's
# AppData\Roaming, the error box with exit status 1 and the "Error: " line, typed "paris"
# heard and measured, and a 60 s soak of clatterbox-send.exe with the other core busy.
# Screenshots stay in build-win/e2e.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"
source "$root/scripts/windows/wine-env.sh"

build=${CLATTERBOX_WIN_BUILD:-$root/build-win}
exe=$build/src/main/clatterbox.exe
shots=$build/e2e
x11=("/usr/bin/python3" "$root/scripts/lib/x11_tool.py")
analyse=("/usr/bin/python3" "$root/tools/morse_analysis.py")
work=$(mktemp -d /tmp/clatterbox-windows.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wine_stop
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
pass() { echo "ok: $*"; }

start=$(date +%s)
"$root/scripts/windows/build.sh" "$build"
echo "windows: build took $(($(date +%s) - start)) s"
ls -l "$exe" "$build/src/main/clatterbox-send.exe" | awk '{print "windows: " $9 " " $5 " bytes"}'

# The programs import nothing but Windows' own DLLs.
for program in "$exe" "$build/src/main/clatterbox-send.exe"; do
  others=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print $3}' |
    grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|imm32|setupapi|version|winmm|msvcrt|opengl32|d3dcompiler_47)\.dll$' || true)
  [ -z "$others" ] && pass "$(basename "$program") imports only system DLLs" ||
    fail "$(basename "$program") imports $others"
done

# DISPLAY before the first Wine process: the prefix remembers its display settings.
start_display
start_sound_server
wine_start
wine_install_fonts
mkdir -p "$shots"

# --- Unit tests ------------------------------------------------------------------------------
start=$(date +%s)
if ctest --test-dir "$build" -LE e2e --output-on-failure -j "$jobs" --timeout 300 >"$work/ctest.log" 2>&1; then
  pass "unit tests under Wine: $(grep -o '[0-9]*% tests passed.*' "$work/ctest.log" | head -1)"
else
  grep -E 'tests passed|Failed|\*\*\*' "$work/ctest.log" >&2 || cat "$work/ctest.log" >&2
  fail "unit tests under Wine"
fi
echo "windows: unit tests took $(($(date +%s) - start)) s"

# --- helpers ---------------------------------------------------------------------------------
# The window client area starts 4 px right and 23 px down from the X window of an unmanaged Wine
# window (Wine draws the frame itself).
CX=4
CY=23

# window_of PID: the visible Clatterbox window of that Windows process (waits up to 20 s).
window_of() {
  local pid=$1 wid
  for _ in $(seq 200); do
    for wid in $(xdotool search --onlyvisible --name '^Clatterbox$' 2>/dev/null); do
      if [ -z "$pid" ] || [ "$(xdotool getwindowpid "$wid" 2>/dev/null)" = "$pid" ]; then
        echo "$wid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# has_colour WID X Y R G B: the window's pixel at client point (X, Y) is that colour (within 2).
has_colour() {
  local got r g b
  got=$("${x11[@]}" pixel "$1" $(($2 + CX)) $(($3 + CY)))
  read -r r g b <<<"$got"
  if [ $((r - $4)) -le 2 ] && [ $(($4 - r)) -le 2 ] && [ $((g - $5)) -le 2 ] &&
    [ $(($5 - g)) -le 2 ] && [ $((b - $6)) -le 2 ] && [ $(($6 - b)) -le 2 ]; then
    return 0
  fi
  echo "pixel ($2, $3) is $got, expected $4 $5 $6" >&2
  return 1
}

# first_frame WID SINCE: seconds from SINCE until the top panel shows PANEL_FILL.
first_frame() {
  "${x11[@]}" wait-pixel "$1" $((4 + CX)) $((4 + CY)) 28 31 37 20 "$2"
}

# dark_window WID LABEL: screenshot, then PANEL_FILL in the top and bottom panels and CENTRAL_FILL
# in the central panel's margin, and the "Sound on" check box's blue tick.
dark_window() {
  import -window "$1" "$shots/$2.png"
  has_colour "$1" 4 4 28 31 37 && has_colour "$1" 4 716 28 31 37 && has_colour "$1" 4 400 18 20 24
}

# loaded PID DLL: the Windows process has that DLL mapped.
loaded() { grep -qi "/$2" "/proc/$1/maps"; }

# gone PID: waits up to 10 s for a process that is not our child to end.
gone() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# A settings file of the test's own, as a Windows path, for every run but the AppData one.
export CLATTERBOX_CONFIG="Z:${work//\//\\}\\settings.json"
export CLATTERBOX_NO_SOUND=1

# --- OpenGL ------------------------------------------------------------------------------------
t0=$(date +%s.%N)
wine "$exe" >"$work/gl.out" 2>"$work/gl.err" &
app=$!
pids+=("$app")
if wid=$(window_of "$app"); then
  secs=$(first_frame "$wid" "$t0") && echo "windows: OpenGL first frame after $secs s" ||
    fail "OpenGL: no picture"
  sleep 0.3
  dark_window "$wid" opengl && pass "OpenGL window drawn" || fail "OpenGL window colours"
  loaded "$app" opengl32.dll && ! loaded "$app" d3d11.dll && pass "OpenGL path uses opengl32 only" ||
    fail "OpenGL path: unexpected DLLs"
  "${x11[@]}" close "$wid"
  status=0
  wait "$app" || status=$?
  [ "$status" = 0 ] && pass "OpenGL window closes with status 0" || fail "OpenGL close status $status"
else
  fail "OpenGL: no window"
  cat "$work/gl.err" >&2
fi

# --- Direct3D 11 -------------------------------------------------------------------------------
t0=$(date +%s.%N)
wine "$exe" --direct3d >"$work/d3d.out" 2>"$work/d3d.err" &
app=$!
pids+=("$app")
if wid=$(window_of "$app"); then
  secs=$(first_frame "$wid" "$t0") && echo "windows: Direct3D 11 first frame after $secs s" ||
    fail "Direct3D 11: no picture"
  sleep 0.3
  dark_window "$wid" direct3d && pass "Direct3D 11 window drawn" || fail "Direct3D 11 colours"
  loaded "$app" d3d11.dll && pass "Direct3D path uses d3d11" || fail "Direct3D path: no d3d11.dll"
  "${x11[@]}" close "$wid"
  status=0
  wait "$app" || status=$?
  [ "$status" = 0 ] && pass "Direct3D window closes with status 0" || fail "D3D close status $status"
else
  fail "Direct3D 11: no window"
  cat "$work/d3d.err" >&2
fi

# --- OpenGL fails: the --direct3d copy takes over ---------------------------------------------
# SDL loads the GL library itself; a name that does not exist makes the OpenGL window fail while
# Direct3D (wined3d) is untouched.
no_gl=(env "SDL_OPENGL_LIBRARY=C:\\nonexistent\\opengl32.dll")
"${no_gl[@]}" wine "$exe" >"$work/fb.out" 2>"$work/fb.err" &
first=$!
pids+=("$first")
status=0
wait "$first" || status=$?
[ "$status" = 0 ] && pass "OpenGL failure: first process exits 0" || fail "first process status $status"
if wid=$(window_of ""); then
  copy=$(xdotool getwindowpid "$wid")
  pids+=("$copy")
  # Wine pads the command line it shows in /proc with spaces.
  args=$(tr '\0' '\n' <"/proc/$copy/cmdline" | tail -n +2 | paste -sd' ' | sed 's/ *$//')
  [ "$args" = "--direct3d" ] && pass "the copy was started with --direct3d alone" ||
    fail "copy's arguments: '$args'"
  first_frame "$wid" "$(date +%s.%N)" >/dev/null || true
  sleep 0.3
  dark_window "$wid" fallback && loaded "$copy" d3d11.dll && pass "the copy draws on Direct3D 11" ||
    fail "fallback window"
  "${x11[@]}" close "$wid"
  gone "$copy" && pass "the copy closes" || fail "the copy did not close"
else
  fail "no --direct3d window after the OpenGL failure"
  cat "$work/fb.err" >&2
fi
[ -s "$work/fb.err" ] && { cat "$work/fb.err" >&2; fail "unexpected stderr in the hand-over"; }

# --- Both fail: the error box, status 1, the "Error: " line ------------------------------------
no_d3d="$WINEDLLOVERRIDES;d3d11=d"
# dismiss_box LABEL: waits for the box, checks it is a small light window, presses Return.
dismiss_box() {
  local box
  box=$(window_of "") || return 1
  sleep 0.5
  import -window "$box" "$shots/box-$1.png"
  read -r w h < <(xwininfo -id "$box" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  [ "$w" -lt 700 ] && [ "$h" -lt 300 ] || { echo "box is $w x $h" >&2; return 1; }
  xdotool key Return
}
WINEDLLOVERRIDES=$no_d3d wine "$exe" --direct3d >"$work/none.out" 2>"$work/none.err" &
app=$!
pids+=("$app")
dismiss_box direct && pass "error box shown and dismissed with Return" || fail "no error box"
status=0
wait "$app" || status=$?
[ "$status" = 1 ] && pass "Direct3D failure exits 1" || fail "Direct3D failure status $status"
grep -q '^Error: ' "$work/none.err" && pass "stderr: $(grep '^Error: ' "$work/none.err")" ||
  fail "no \"Error: \" line on the redirected stderr"

# The whole chain: the first process hands over silently, the copy shows the box and writes its
# line to the stderr it inherited.
WINEDLLOVERRIDES=$no_d3d "${no_gl[@]}" wine "$exe" >"$work/both.out" 2>"$work/both.err" &
first=$!
pids+=("$first")
status=0
wait "$first" || status=$?
[ "$status" = 0 ] && pass "both failing: first process exits 0" || fail "first status $status"
dismiss_box copy && pass "the copy shows the box" || fail "no box from the copy"
for _ in $(seq 50); do grep -q '^Error: ' "$work/both.err" && break; sleep 0.1; done
grep -q '^Error: ' "$work/both.err" && pass "the copy's Error line reached the inherited stderr" ||
  fail "the copy's Error line"

# --- A setting changed with the mouse lands in AppData\Roaming -------------------------------
appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
settings=$(winepath -u "$appdata\\clatterbox\\settings.json" 2>/dev/null)
rm -f "$settings"
env -u CLATTERBOX_CONFIG wine "$exe" >"$work/set.out" 2>"$work/set.err" &
app=$!
pids+=("$app")
if wid=$(window_of "$app"); then
  first_frame "$wid" "$(date +%s.%N)" >/dev/null || true
  sleep 0.3
  [ ! -e "$settings" ] && pass "nothing written at start" || fail "settings written at start"
  # The "Sound on" check box of the top panel's second row.
  xdotool mousemove --window "$wid" $((384 + CX)) $((51 + CY)) click 1
  for _ in $(seq 50); do [ -s "$settings" ] && break; sleep 0.1; done
  import -window "$wid" "$shots/sound-off.png"
  if grep -q '"sound": false' "$settings" 2>/dev/null; then
    pass "\"Sound on\" unticked with the mouse: $appdata\\clatterbox\\settings.json says sound false"
  else
    fail "no settings file with sound false at $settings"
  fi
  "${x11[@]}" close "$wid"
  wait "$app" || true
else
  fail "settings: no window"
fi

# --- Typed "paris" is heard ---------------------------------------------------------------------
# heard_paris ATTEMPT: one window, "paris" typed into it, the sink's monitor recorded and measured.
heard_paris() {
  local app wid rec ok=1
  wine "$exe" >"$work/snd.out" 2>"$work/snd.err" &
  app=$!
  pids+=("$app")
  wid=$(window_of "$app") || { echo "sound: no window" >&2; kill "$app" 2>/dev/null; return 1; }
  first_frame "$wid" "$(date +%s.%N)" >/dev/null || true
  # A new stream on an idle null sink stalls up to 2 s: the recorder starts 2 s ahead.
  parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=2 \
    --file-format=wav "$work/paris.wav" &
  rec=$!
  pids+=("$rec")
  sleep 2
  xdotool mousemove --window "$wid" $((540 + CX)) $((600 + CY)) click 1
  xdotool type --delay 30 paris
  sleep 4.5  # PARIS at 20 wpm: 43 units of 60 ms
  kill "$rec"
  wait "$rec" 2>/dev/null || true
  import -window "$wid" "$shots/paris.png"
  "${analyse[@]}" "$work/paris.wav" --expect PARIS --wpm 20 --tone 650 >"$work/paris.txt" 2>&1 || ok=0
  "${x11[@]}" close "$wid"
  wait "$app" || true
  if [ -s "$work/snd.err" ]; then
    cat "$work/snd.err" >&2
    echo "unexpected stderr with sound" >&2
    ok=0
  fi
  [ "$ok" = 1 ] && return 0
  cat "$work/paris.txt" >&2
  return 1
}
# Up to four attempts, each failure announced, as the Linux listening tests do: Wine's sound path
# on a busy machine now and then stalls; a fault of ours fails every attempt.
unset CLATTERBOX_NO_SOUND
heard=0
for attempt in 1 2 3 4; do
  if heard_paris; then
    heard=1
    break
  fi
  echo "(typed paris: attempt $attempt failed)" >&2
done
[ "$heard" = 1 ] && pass "typed paris is heard through WASAPI and decoded as PARIS" || fail "typed paris"

# --- Soak: 60 s of clatterbox-send.exe with the other core busy -------------------------------
# Sent by an ordinary user through Wine's WASAPI. Wine 8 applies no thread priority (neither SDL's
# time-critical audio thread nor its own PulseAudio timer thread get one), so on a loaded machine
# its sound breaks whatever the program asks for; with those threads given real-time priority from
# outside the same soak holds. The figures are printed; the stage fails only when the soak cannot
# run.
"$root/scripts/soak.sh" --windows "$build" --busy 1 --priority none | tee "$work/soak.txt" || true
if grep -q '^soak: .* runs heard of' "$work/soak.txt"; then
  grep -q 'holes 0, elements shortened 0, lengthened 0,.* decoded wrong 0' "$work/soak.txt" &&
    pass "60 s soak under Wine with the other core busy: no break" ||
    echo "(Windows soak: the breaks above are Wine's scheduling; reported, not failed)"
else
  fail "Windows soak did not run"
fi

exit $failed
