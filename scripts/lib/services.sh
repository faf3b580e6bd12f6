# Test services: a virtual X display (Xvfb) and a PulseAudio server with a null sink, each in its
# own runtime folder and stopped by PID. Source this file, call start_display / start_sound_server,
# and stop_services from an EXIT trap.

service_pids=()
service_dirs=()

# Exports DISPLAY. Picks a free display number.
start_display() {
  local n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  service_pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    [ -e "/tmp/.X11-unix/X$n" ] && xdotool getmouselocation >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "Xvfb did not start" >&2
  return 1
}

# Exports PULSE_SERVER and PULSE_RUNTIME_PATH; the sink is "nullsink" (48000 Hz, 2 channels).
# start_sound_server SINK-ARGS... passes more arguments to the sink, such as format=s24le.
start_sound_server() {
  local dir
  dir=$(mktemp -d /tmp/clatterbox-pulse.XXXXXX)
  service_dirs+=("$dir")
  XDG_RUNTIME_DIR=$dir HOME=$dir pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=false \
    --load="module-null-sink sink_name=nullsink rate=48000 channels=2${*:+ $*}" \
    --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    >"$dir/pulseaudio.log" 2>&1 &
  service_pids+=($!)
  export PULSE_SERVER="unix:$dir/native"
  export PULSE_RUNTIME_PATH=$dir
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && { pactl set-default-sink nullsink >/dev/null 2>&1 || true; return 0; }
    sleep 0.05
  done
  echo "PulseAudio did not start:" >&2
  cat "$dir/pulseaudio.log" >&2
  return 1
}

stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "${service_dirs[@]}"; do rm -rf "$dir"; done
  service_pids=()
  service_dirs=()
}
