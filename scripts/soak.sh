#!/usr/bin/env bash
# Soak: about 60 s of clatterbox-send at 20 wpm through a PulseAudio null sink that runs with
# real-time priority (as a desktop's sound server does), with busy loops keeping the cores busy,
# sent by an ordinary user and recorded from the sink's monitor. Every run of "paris paris paris"
# is measured by tools/morse_analysis.py: holes (breaks inside elements), marks and gaps shortened
# or lengthened beyond 0.5 ms, the worst error of each kind, and the decoded text.
#
# Usage: scripts/soak.sh [options] [BUILD_DIR]      (BUILD_DIR default: build)
#   --priority rtkit   the system bus, polkit and RealtimeKit run, as on every desktop; the sender
#                      asks RealtimeKit for its audio thread's priority (the check fails if it
#                      does not get it)
#   --priority none    (default) no priority can be granted: no bus, no RealtimeKit, no rtprio
#   --priority windows with --windows only: the Wine process gets the real-time priority that
#                      Windows gives SDL's time-critical audio thread and its own audio engine;
#                      Wine 8 applies no thread priority itself, so it is given from outside
#   --busy N           busy loops during the soak (default 2)
#   --cpus N           the soak's processes (sound server, sender, recorder, busy loops) all run
#                      on N of the machine's CPUs (default 2): the busy loops keep that many cores
#                      busy, as on a two-core desktop, however many the machine has; 0: all CPUs
#   --seconds S        length of the soak (default 60)
#   --server pipewire  PipeWire's PulseAudio server (with WirePlumber) instead of PulseAudio
#   --windows DIR      sends with DIR/bin/clatterbox-send.exe under Wine instead
#   --latency-ms MS    the sound server's queue for the sender (PULSE_LATENCY_MSEC), to find how
#                      much buffering holds; default: what the program asks for
#   --wasapi-periods N with --windows: the WASAPI buffer in periods (SDL_WASAPI_QUEUED_PERIODS;
#                      0 is SDL's own two); default: what the program asks for
#   --wine-audio DRV   with --windows: Wine's audio driver, alsa (default: Wine's ALSA driver,
#                      reaching the sound server through the ALSA PulseAudio plugin) or pulse
#                      (Wine's PulseAudio driver, whose stream holds only three 10 ms periods
#                      fed by Wine's own threads without priority)
# Run as root, the sending is done by the user clatterbox-soak (created when missing); run as
# anyone else, by that user. Figures go to standard output, one "soak:" line each; the exit
# status is 0 only with no hole, no element beyond 0.5 ms and every run decoded exactly.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/services.sh"

priority=none
busy=2
cpus=2
seconds=60
windows=""
latency=""
server=pulseaudio
periods=""
wine_audio=alsa
build=$root/build
while [ $# -gt 0 ]; do
  case $1 in
    --priority) priority=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --windows) windows=$2; shift 2 ;;
    --latency-ms) latency=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --wasapi-periods) periods=$2; shift 2 ;;
    --wine-audio) wine_audio=$2; shift 2 ;;
    -*) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
case $wine_audio in alsa | pulse) ;; *) echo "soak.sh: --wine-audio alsa or pulse" >&2; exit 2 ;; esac
case $priority in rtkit | none) ;; windows) [ -n "$windows" ] || {
  echo "soak.sh: --priority windows needs --windows" >&2
  exit 2
} ;;
*) echo "soak.sh: --priority rtkit, none or windows" >&2; exit 2 ;; esac

if [ -n "$windows" ]; then
  send=(wine "$windows/bin/clatterbox-send.exe")
  [ -f "${send[1]}" ] || { echo "no ${send[1]}: build first (scripts/windows/build.sh)" >&2; exit 1; }
  platform=windows
else
  send=("$build/bin/clatterbox-send")
  [ -x "${send[0]}" ] || { echo "no ${send[0]}: build first" >&2; exit 1; }
  platform=linux
fi

# Two busy loops keep two cores busy: on a larger machine the rest would be idle, and the soak
# would say nothing of a desktop with two. Everything started from here stays on the chosen CPUs.
on_cpus=$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "$cpus" -gt 0 ] && [ "$(tr , ' ' <<<"$on_cpus" | wc -w)" -gt "$cpus" ]; then
  on_cpus=$(tr , '\n' <<<"$on_cpus" | tail -n "$cpus" | paste -sd,)
  taskset -cp "$on_cpus" $$ >/dev/null
fi

work=$(mktemp -d /tmp/clatterbox-soak.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Non-zero when the user's server has already gone; under set -e that would end the clean-up here.
  if [ -n "$windows" ]; then as_user wineserver -k >/dev/null 2>&1 || true; fi
  stop_services
  [ -n "${rule:-}" ] && rm -f "$rule"
  if [ -n "${SOAK_KEEP:-}" ]; then cp "$work/soak.raw" "$SOAK_KEEP"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "soak.sh: line $LINENO failed" >&2' ERR

# --- The ordinary user ---------------------------------------------------------------------
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  user=clatterbox-soak
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
# as_user CMD...: the command as that user, with the soak's environment and nothing of ours.
as_user() {
  local vars=(HOME="$home" USER="$user" PATH=/usr/local/bin:/usr/bin:/bin
    PULSE_SERVER="$PULSE_SERVER" CLATTERBOX_CONFIG="$config")
  [ -n "${session_bus:-}" ] && vars+=(DBUS_SESSION_BUS_ADDRESS="$session_bus")
  [ -n "$latency" ] && vars+=(PULSE_LATENCY_MSEC="$latency")
  [ -n "$periods" ] && vars+=(SDL_WASAPI_QUEUED_PERIODS="$periods")
  # No bus at all: whatever runs on the machine, nothing can grant a priority.
  [ "$priority" = none ] && vars+=(DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent)
  [ -n "$windows" ] && vars+=(DISPLAY= WINEPREFIX="$home/.wine-clatterbox" WINEARCH=win64
    WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  if [ "$(id -un)" = "$user" ]; then
    env -i "${vars[@]}" "$@"
  else
    runuser -u "$user" -- env -i "${vars[@]}" "$@"
  fi
}
config=$work/settings.json  # missing: the defaults (20 wpm, 650 Hz)
[ -n "$windows" ] && config="Z:${work//\//\\}\\settings.json"

# --- The sound server: real-time priority, reachable by the user ------------------------------
# PipeWire, its session manager (which links streams to sinks) and its PulseAudio server, in a
# runtime folder of their own with a session bus for WirePlumber.
start_pipewire_server() {
  local dir bus prog
  dir=$(mktemp -d /tmp/clatterbox-pipewire.XXXXXX)
  service_dirs+=("$dir")
  bus=$(XDG_RUNTIME_DIR=$dir HOME=$dir dbus-daemon --session --fork --print-address=1 \
    --print-pid=3 3>"$dir/bus.pid" | head -1)
  service_pids+=("$(cat "$dir/bus.pid")")
  for prog in pipewire wireplumber pipewire-pulse; do
    XDG_RUNTIME_DIR=$dir HOME=$dir DBUS_SESSION_BUS_ADDRESS=$bus "$prog" >"$dir/$prog.log" 2>&1 &
    service_pids+=($!)
    sleep 0.5
  done
  export PULSE_SERVER=unix:$dir/pulse/native
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl load-module module-null-sink sink_name=nullsink rate=48000 channels=2 >/dev/null
  pactl set-default-sink nullsink
  chmod 755 "$dir" "$dir/pulse"
  # Real time for every thread of PipeWire and of its PulseAudio server, which carries the
  # stream's data from the client to the graph, as for PulseAudio above.
  for pid in "${service_pids[@]: -3:1}" "${service_pids[-1]}"; do
    chrt -a -r -p 10 "$pid" >/dev/null 2>&1 || echo "soak: (PipeWire left without real-time priority)"
  done
}

if [ "$server" = pipewire ]; then
  start_pipewire_server
else
  start_sound_server
  chmod 755 "${service_dirs[-1]}"
  chrt -a -r -p 10 "${service_pids[-1]}" >/dev/null 2>&1 || echo "soak: (sound server left without real-time priority)"
fi

# --- RealtimeKit, as on a desktop -----------------------------------------------------------
if [ "$priority" = rtkit ]; then
  [ "$(id -u)" = 0 ] || { echo "soak.sh: --priority rtkit needs root to start the system bus" >&2; exit 1; }
  if ! dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket  # left by a bus that was stopped
    dbus-daemon --system --nofork --nopidfile 2>/dev/null &
    service_pids+=($!)
    for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  fi
  if ! pgrep -x polkitd >/dev/null; then
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
    service_pids+=($!)
  fi
  if ! pgrep -x rtkit-daemon >/dev/null; then
    # It sets its own file size limit to 0: its log goes through a pipe.
    /usr/libexec/rtkit-daemon --stderr > >(cat >"$work/rtkit.log") 2>&1 &
    service_pids+=($!)
  fi
  # A desktop session is "active" to polkit, which then lets RealtimeKit grant priority; this
  # user has no logind session, so a rule stands in for it.
  rule=/etc/polkit-1/rules.d/60-clatterbox-soak.rules
  cat >"$rule" <<EOF
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "$user")
        return polkit.Result.YES;
});
EOF
  sleep 1  # polkitd reads new rules on a change notification
  session_bus=$(as_user dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/bus.pid" | head -1)
  pids+=("$(cat "$work/bus.pid")")
fi

if [ -n "$windows" ]; then
  # The user's own prefix, made once (it takes a few seconds).
  as_user wineboot </dev/null >/dev/null 2>&1 || true
  as_user wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "$wine_audio" /f </dev/null \
    >/dev/null 2>&1 || { echo "soak.sh: Wine's audio driver could not be set" >&2; exit 1; }
fi

# The recorder runs in real time too, so that a late reader cannot count as a hole in the sound.
# It asks the sound server for 10 ms. PipeWire, though, runs its whole graph at the shortest latency
# any stream asks for: the sender's 64 ms gives 10.7 ms cycles, and the recorder's 10 ms made them
# 5.3 ms, which under load now and then ran late ("client too slow") and broke the sound. There the
# recorder asks 20 ms, which keeps the sender's cycle.
recorder_ms=10
[ "$server" = pipewire ] && recorder_ms=20
chrt -r 10 parec -d nullsink.monitor --latency-msec=$recorder_ms --format=s16le --rate=48000 \
  --channels=1 >"$work/soak.raw" &
pids+=($!)
sleep 2
for _ in $(seq "$busy"); do
  (while :; do :; done) &
  pids+=($!)
done

# Runs of three words (about 8.6 s each at 20 wpm) with a second of silence between them, so each
# run's first element starts a fresh stream. The first run also shows the audio thread's
# scheduling class (RR with a priority when one was granted, TS when not).
text="paris paris paris"
start=$(date +%s)
runs=0
sched=""
queue=""
while [ $(($(date +%s) - start)) -lt $((seconds - 2)) ]; do
  as_user "${send[@]}" "$text" 2>"$work/send.err" &
  sender=$!
  if [ "$priority" = windows ]; then
    # Threads inherit their creator's scheduling, so the process is given it as soon as it exists,
    # before the sender opens its sound device (it waits for the stream); Wine's server too.
    for _ in $(seq 200); do
      exe=$(pgrep -u "$user" -f 'clatterbox-send\.exe' | head -1 || true)
      if [ -n "$exe" ] && chrt -a -r -p 10 "$exe" >/dev/null 2>&1; then
        for pid in $(pgrep -u "$user" -x 'wineserver|wineserver64' || true); do
          chrt -a -r -p 10 "$pid" >/dev/null 2>&1 || true
        done
        break
      fi
      sleep 0.05
    done
  fi
  if [ -z "$sched" ]; then
    sleep 2
    sched=$(ps -eLo user:20,cls,rtprio,ni,comm | awk -v u="$user" '$1 == u && /SDLAudio/ {print $2, $3, $4; exit}')
    queue=$(pactl list sink-inputs | awk '/Buffer Latency:/ {b = $3} /Sink Latency:/ {s = $3}
      END {if (b != "") printf "%.1f + %.1f ms", b / 1000, s / 1000}')
  fi
  wait "$sender" || { cat "$work/send.err"; echo "soak: the sender failed"; exit 1; }
  grep -q '^Sound: ' "$work/send.err" || { cat "$work/send.err"; echo "soak: no sound"; exit 1; }
  runs=$((runs + 1))
  sleep 1
done
sleep 0.5
echo "soak: $platform, $server, priority $priority, $busy busy loop(s) on CPUs $on_cpus, user $user, audio thread class/rtprio/nice: ${sched:-not seen}${latency:+, server queue $latency ms}${periods:+, WASAPI periods $periods}${windows:+, Wine audio driver $wine_audio}"
echo "soak: the stream's buffer + sink latency as the sound server reports it: ${queue:-not seen}"
echo "soak: $runs runs in $(($(date +%s) - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
/usr/bin/python3 "$root/tools/morse_analysis.py" "$work/soak.raw" --runs --expect "PARIS PARIS PARIS" \
  --wpm 20 --tone 650 --json "$work/soak.json" >"$work/analysis.txt" 2>&1 || status=$?
grep 'FAIL' "$work/analysis.txt" | head -5 || true
/usr/bin/python3 - "$work/soak.json" "$runs" <<'PY' || status=1
import json, sys
r = json.load(open(sys.argv[1]))
runs, sent = r["runs"], int(sys.argv[2])
holes = sum(x["breaks"] for x in runs) + sum(d["count"] for d in r["dropouts"])
short = sum(x["shortened"] for x in runs)
long_ = sum(x["lengthened"] for x in runs)
wrong = [x["text"] for x in runs if " ".join(x["text"].split()) != "PARIS PARIS PARIS"]
worst = max((abs(v) for v in r["worst_ms"].values()), default=0.0)
print(f"soak: {len(runs)} runs heard of {sent} sent, holes {holes}, elements shortened {short}, "
      f"lengthened {long_}, worst element error {worst:.3f} ms, runs decoded wrong {len(wrong)}")
print(f"soak: worst per kind ms {r['worst_ms']}")
if wrong:
    print(f"soak: heard {wrong}")
sys.exit(0 if holes == 0 and short == 0 and long_ == 0 and not wrong and len(runs) == sent else 1)
PY
if [ "$priority" = rtkit ] && [ -z "$windows" ] && [ "${sched%% *}" != RR ]; then
  echo "soak: FAIL: RealtimeKit granted the audio thread no real-time priority"
  [ -f "$work/rtkit.log" ] && sed 's/^/soak: rtkit-daemon: /' "$work/rtkit.log" | tail -5
  status=1
fi
exit $status
