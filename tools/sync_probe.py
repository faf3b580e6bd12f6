#!/usr/bin/python3
"""Measures, from outside the program, when Clatterbox's window shows the key against when the
tone is heard: it polls the key lamp's pixel (and the DIT and DAH contacts of the paddle drawing)
with XGetImage while it reads the null sink's monitor through parec, both stamped with one
monotonic clock.

  /usr/bin/python3 tools/sync_probe.py lamp WINDOW --text "paris paris" --seconds 9 [--json F]
      types the text into the window and pairs every lamp edge (lit, dark) with the tone's 50 %
      point of the same direction; prints the offsets (window minus tone, negative = early)
  /usr/bin/python3 tools/sync_probe.py keystroke WINDOW --count 5 [--gap 1] [--json F]
      presses "e" with `xdotool key` on an idle window, --gap seconds apart, and prints the time from
      the key press to the tone's first 50 % point (the press is stamped before xdotool starts,
      so the figure includes xdotool's own start-up and is an upper bound; the same from when
      xdotool has ended, a lower bound, is given too)
  /usr/bin/python3 tools/sync_probe.py pace WINDOW --text "tttttttt" --seconds 5 --then CMD
      [--then-after 1]
      types the text, runs CMD after --then-after seconds (killing the sound server, say) and
      prints the lamp's lit and dark stretches that begin from half a second after it
  /usr/bin/python3 tools/sync_probe.py start --count 5 --then "clatterbox-send e"
      runs CMD (no window) once a run, each after the last has ended, and prints the time from
      just before it is started to the tone's first 50 % point: a program's start to its first
      tone, for any program that sounds through the same server

The window must be idle (lamp dark) when the probe starts: it finds the lamp and the two contacts
by their idle colours. Exit status 0 when the figures were measured (the caller judges them),
1 when something could not be measured at all.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

RATE = 48000
CHANNELS = 2
PAREC = ["parec", "-d", "nullsink.monitor", "--raw", "--format=s16le", f"--rate={RATE}",
         f"--channels={CHANNELS}", "--latency-msec=2"]
READ_BYTES = 4 * 48  # 1 ms of stereo s16le

LAMP_DARK = (70, 30, 28)
CONTACT_DIM = (176, 141, 72)

xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xlib.XGetPixel.restype = ctypes.c_ulong
xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]


class XImage(ctypes.Structure):
    # Only the head of the structure is read: width, height and the function table's destroy.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class Screen:
    def __init__(self, window):
        self.display = xlib.XOpenDisplay(None)
        if not self.display:
            sys.exit("cannot open the X display")
        self.window = window

    def pixel(self, x, y):
        image = xlib.XGetImage(self.display, self.window, x, y, 1, 1, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        p = xlib.XGetPixel(image, 0, 0)
        ctypes.cast(image, ctypes.POINTER(XImage)).contents.destroy_image(image)
        return ((p >> 16) & 255, (p >> 8) & 255, p & 255)


def find_colour(shot, colour, tolerance=6):
    """Centres (x, y) of the blobs of `colour` in `shot`, left to right, split at wide gaps."""
    mask = np.all(np.abs(shot - np.array(colour)) <= tolerance, axis=2)
    ys, xs = np.nonzero(mask)
    if xs.size == 0:
        return []
    order = np.argsort(xs)
    xs, ys = xs[order], ys[order]
    blobs, start = [], 0
    for k in range(1, xs.size + 1):
        if k == xs.size or xs[k] - xs[k - 1] > 4:
            blobs.append((int(round(np.median(xs[start:k]))), int(round(np.median(ys[start:k])))))
            start = k
    return blobs


def locate(screen, width, height):
    """The lamp's centre and the DIT and DAH contacts' centres, found in an idle window (both
    cards stand in the window's top 420 rows)."""
    rows = min(height, 420)
    shot = np.zeros((rows, width, 3), np.int32)
    image = xlib.XGetImage(screen.display, screen.window, 0, 0, width, rows, ALL_PLANES, Z_PIXMAP)
    if not image:
        sys.exit("XGetImage of the window failed")
    head = ctypes.cast(image, ctypes.POINTER(XImage)).contents
    if head.bits_per_pixel != 32:
        sys.exit(f"unexpected {head.bits_per_pixel} bits per pixel")
    raw = ctypes.string_at(head.data, head.bytes_per_line * rows)
    px = np.frombuffer(raw, np.uint32).reshape(rows, head.bytes_per_line // 4)[:, :width]
    shot[..., 0] = (px >> 16) & 255
    shot[..., 1] = (px >> 8) & 255
    shot[..., 2] = px & 255
    head.destroy_image(image)
    lamps = find_colour(shot, LAMP_DARK)
    contacts = find_colour(shot, CONTACT_DIM)
    if len(lamps) != 1:
        sys.exit(f"could not find the dark key lamp (found {len(lamps)} blobs)")
    return lamps[0], contacts[:2] if len(contacts) >= 2 else []


class Recorder(threading.Thread):
    """parec from the monitor; every read stamped with the monotonic clock when it returned.
    `env` adds to the environment (the server's PULSE_SERVER), `latency_ms` is what parec asks of
    the server (PipeWire runs its whole graph at the shortest any stream asks)."""

    def __init__(self, env=None, monitor="nullsink.monitor", latency_ms=2):
        super().__init__(daemon=True)
        command = [*PAREC[:2], monitor, *PAREC[3:-1], f"--latency-msec={latency_ms}"]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     bufsize=0, env=None if env is None else os.environ | env)
        self.chunks = []  # (monotonic seconds at return, bytes)
        self.running = True

    def run(self):
        while self.running:
            data = self.proc.stdout.read(READ_BYTES)
            if not data:
                break
            self.chunks.append((time.monotonic(), data))

    def stop(self):
        self.running = False
        self.proc.terminate()
        self.proc.wait()
        self.join(1)

    def signal(self):
        """Mono samples, the monotonic instant of sample 0 and the samples' rate as the monitor
        delivered them (sample_clock)."""
        raw = b"".join(c for _, c in self.chunks)
        x = np.frombuffer(raw[: len(raw) // 4 * 4], "<i2").astype(np.float64)
        x = x.reshape(-1, CHANNELS).mean(axis=1) / 32768
        ends = np.cumsum([len(c) // 4 for _, c in self.chunks])
        stamps = np.array([t for t, _ in self.chunks])
        start, rate = sample_clock(ends, stamps)
        return x, start, rate


# How far the monitor's rate may be from RATE: PulseAudio's null sink runs on timers, and here
# delivered 48012 samples a second of the monotonic clock (250 ppm fast); a sound card's clock
# is off by up to about 100 ppm.
RATE_SPREAD = 0.002


def sample_clock(ends, stamps, rate=RATE):
    """(the monotonic instant of sample 0, samples a second) from the reads: `ends` the samples
    up to the end of each read, `stamps` when each returned.

    A sample reaches us no sooner than the monitor delivers it, so every read lies on or above
    the line of instant against sample; the sink delivers at its own pace, not exactly `rate`
    (over a run of seconds the difference is milliseconds). The line is the one under every read
    that lies highest at the middle of the recording: the lower hull's edge across it, its rate
    held within RATE_SPREAD of `rate`. Too few reads to tell give `rate` and the earliest
    (stamp - samples / rate)."""
    ends, stamps = np.asarray(ends, dtype=np.float64), np.asarray(stamps, dtype=np.float64)
    if ends.size == 0:
        return 0.0, float(rate)
    hull = []  # the lower hull, left to right, of the reads' points
    for p in zip(ends, stamps):
        while len(hull) >= 2:
            (x1, y1), (x2, y2) = hull[-2], hull[-1]
            if (x2 - x1) * (p[1] - y1) - (y2 - y1) * (p[0] - x1) <= 0:
                hull.pop()
            else:
                break
        if not hull or p[0] > hull[-1][0]:
            hull.append(p)
    middle = (ends[0] + ends[-1]) / 2
    for (x1, y1), (x2, y2) in zip(hull, hull[1:]):
        if x1 <= middle <= x2:
            measured = (x2 - x1) / (y2 - y1) if y2 > y1 else 0.0
            if abs(measured / rate - 1) <= RATE_SPREAD:
                return float(y1 - x1 / measured), float(measured)
            break
    return float(np.min(stamps - ends / rate)), float(rate)


def tone_edges(x, start, rate=RATE):
    """50 % points of the tone: (instant, rising) pairs on the monotonic clock.

    The 50 % level is half the tone's own level (the 95th percentile of the envelope where it
    sounds). A crossing is placed at the first sample past that level."""
    if x.size == 0:
        return []
    # The analytic signal's magnitude (Hilbert transform through the FFT) follows the tone's
    # envelope without the lead or lag of a sliding maximum.
    n = x.size
    h = np.zeros(n)
    h[0] = 1
    h[1:(n + 1) // 2] = 2
    if n % 2 == 0:
        h[n // 2] = 1
    env = np.abs(np.fft.ifft(np.fft.fft(x) * h))
    loud = env[env > 0.02]
    if loud.size == 0:
        return []
    half = 0.5 * np.percentile(loud, 95)
    on = env > half
    d = np.diff(on.astype(np.int8))
    edges = []
    for i in np.nonzero(d)[0]:
        edges.append((start + (i + 1) / rate, bool(d[i] > 0)))
    return edges


def poll(screen, points, until, on_sample):
    """Polls the points until the monotonic instant `until`; on_sample(t, colours) per round."""
    while time.monotonic() < until:
        colours = [screen.pixel(x, y) for x, y in points]
        on_sample(time.monotonic(), colours)


def pixel_edges(samples, index, lit):
    """Edges (instant, rising) of points[index] from the polled samples; the instant is the
    middle between the last poll before and the first poll after the change."""
    edges, prev, prev_t = [], None, None
    for t, colours in samples:
        c = colours[index]
        if c is None:
            continue
        state = lit(c)
        if prev is not None and state != prev:
            edges.append(((t + prev_t) / 2, state))
        prev, prev_t = state, t
    return edges


def pair(window_edges, tone, limit=0.12):
    """Window minus tone, for every window edge against the nearest tone edge of its direction."""
    offsets, unmatched = [], 0
    for t, rising in window_edges:
        cands = [te for te, r in tone if r == rising and abs(te - t) <= limit]
        if not cands:
            unmatched += 1
            continue
        nearest = min(cands, key=lambda te: abs(te - t))
        offsets.append(t - nearest)
    return offsets, unmatched


def lamp_lit(c):
    return c[0] > 180 and c[1] < 120


def amber(c):
    return c[0] > 230 and c[1] > 160 and c[2] < 110


def figures(offsets):
    if not offsets:
        return {"count": 0}
    ms = np.array(offsets) * 1000
    return {"count": int(ms.size), "median_ms": round(float(np.median(ms)), 2),
            "min_ms": round(float(ms.min()), 2), "max_ms": round(float(ms.max()), 2)}


def window_size(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        if "Geometry:" in line:
            w, h = line.split(":")[1].strip().split("x")
            return int(w), int(h)
    sys.exit("no window geometry")


def measure_lamp(args):
    screen = Screen(args.window)
    w, h = window_size(args.window)
    lamp, contacts = locate(screen, w, h)
    points = [lamp] + contacts
    rec = Recorder()
    rec.start()
    time.sleep(args.settle)
    samples = []
    # Typed while the pixels are polled: the first dot is lit a few milliseconds after its key.
    typing = subprocess.Popen(["xdotool", "type", "--window", str(args.window), "--delay", "20",
                               args.text])
    poll(screen, points, time.monotonic() + args.seconds, lambda t, c: samples.append((t, c)))
    typing.wait()
    rec.stop()
    tone = tone_edges(*rec.signal())
    result = {"polls": len(samples), "tone_edges": len(tone),
              "poll_ms": round(1000 * (samples[-1][0] - samples[0][0]) / max(len(samples) - 1, 1), 3)
              if samples else None}
    lamp_off, lamp_unmatched = pair(pixel_edges(samples, 0, lamp_lit), tone)
    result["lamp"] = figures(lamp_off) | {"unmatched": lamp_unmatched}
    result["lamp_rise"] = figures(
        pair([e for e in pixel_edges(samples, 0, lamp_lit) if e[1]], tone)[0])
    result["lamp_fall"] = figures(
        pair([e for e in pixel_edges(samples, 0, lamp_lit) if not e[1]], tone)[0])
    if contacts:
        # A contact lights when its lever is past half its swing.
        lever = []
        for k in (1, 2):
            lever += pair(pixel_edges(samples, k, amber), tone)[0]
        result["lever_contact"] = figures(lever)
    result["lamp_offsets_ms"] = [round(o * 1000, 2) for o in lamp_off]
    return result


def measure_keystroke(args):
    screen = Screen(args.window)
    w, h = window_size(args.window)
    lamp, _ = locate(screen, w, h)
    rec = Recorder()
    rec.start()
    time.sleep(args.settle)
    presses = []
    returns = []  # when xdotool had sent the key and ended
    for _ in range(args.count):
        presses.append(time.monotonic())
        subprocess.run(["xdotool", "key", "--window", str(args.window), "e"], check=True)
        returns.append(time.monotonic())
        time.sleep(args.gap)
    rec.stop()
    rises = [t for t, r in tone_edges(*rec.signal()) if r]
    latencies = first_rises(rises, presses, 0.9)
    return {"presses": len(presses), "heard": len(latencies),
            "latency": figures(latencies),
            "from_xdotool_end": figures(first_rises(rises, returns, 0.9)),
            "latencies_ms": [round(v * 1000, 2) for v in latencies]}


def first_rises(rises, stamps, within):
    """For each stamp, the time to the first rising 50 % point at or after it (within `within`
    seconds; later ones are left out)."""
    latencies = []
    for s in stamps:
        after = [t for t in rises if t >= s]
        if after and after[0] - s < within:
            latencies.append(after[0] - s)
    return latencies


def measure_start(args):
    rec = Recorder()
    rec.start()
    time.sleep(args.settle)
    starts = []
    for _ in range(args.count):
        starts.append(time.monotonic())
        subprocess.run(args.then, shell=True, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    rec.stop()
    latencies = first_rises([t for t, r in tone_edges(*rec.signal()) if r], starts, 2.0)
    return {"starts": len(starts), "heard": len(latencies), "latency": figures(latencies),
            "latencies_ms": [round(v * 1000, 2) for v in latencies]}


def measure_pace(args):
    """Types the text, runs --then (a shell command, e.g. killing the sound server) after
    --then-after seconds, and polls the lamp alone: the lit and dark stretches that begin after
    the command, in milliseconds."""
    screen = Screen(args.window)
    w, h = window_size(args.window)
    lamp, _ = locate(screen, w, h)
    samples = []
    typing = subprocess.Popen(["xdotool", "type", "--window", str(args.window), "--delay", "20",
                               args.text])
    start = time.monotonic()
    poll(screen, [lamp], start + args.then_after, lambda t, c: samples.append((t, c)))
    subprocess.run(args.then, shell=True, check=False)
    after = time.monotonic()
    poll(screen, [lamp], start + args.seconds, lambda t, c: samples.append((t, c)))
    typing.wait()
    # The first half second after the command is left out: the output's loss takes SDL a moment
    # to notice, and the window then jumps from the heard key to the present one.
    edges = [e for e in pixel_edges(samples, 0, lamp_lit) if e[0] > after + 0.5]
    lit = [round((b[0] - a[0]) * 1000, 1) for a, b in zip(edges, edges[1:]) if a[1] and not b[1]]
    dark = [round((b[0] - a[0]) * 1000, 1) for a, b in zip(edges, edges[1:]) if not a[1] and b[1]]
    return {"edges_after": len(edges), "lit_ms": lit, "dark_ms": dark}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["lamp", "keystroke", "pace", "start"])
    parser.add_argument("window", type=lambda s: int(s, 0), nargs="?",
                        help="the window's id (not for start)")
    parser.add_argument("--text", default="paris paris")
    parser.add_argument("--seconds", type=float, default=9.0)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds of recording before the first key (a new stream on an idle "
                             "null sink stalls)")
    parser.add_argument("--gap", type=float, default=1.0,
                        help="seconds from one key press to the next (keystroke)")
    parser.add_argument("--then", default="true")
    parser.add_argument("--then-after", type=float, default=1.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    if (args.window is None) != (args.mode == "start"):
        parser.error("a window's id for lamp, keystroke and pace, none for start")
    measure = {"lamp": measure_lamp, "keystroke": measure_keystroke, "pace": measure_pace,
               "start": measure_start}
    result = measure[args.mode](args)
    text = json.dumps(result)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
