#!/usr/bin/python3
"""Measures, from outside the program, the serial port lines that key a transmitter against the
tone that is heard: the program runs on a pseudo-terminal with the modem-lines shim preloaded
(LD_PRELOAD=build/tests/shim/libmodem_lines.so), which logs every change of DTR and RTS with the
monotonic clock, while the null sink's monitor is read through parec on the same clock.

  /usr/bin/python3 tools/line_probe.py run [OPTIONS] -- COMMAND...
      makes a pseudo-terminal, runs COMMAND (each "{port}" in it replaced by the terminal's path)
      with the shim while recording, and measures the key and PTT lines against the tone
      (--no-port: the command as it is, the tone alone, for a program keying a rig;
      --dosdevices DIR: a Windows program under Wine, "{port}" then a COM port linked to the
      terminal in DIR, the Wine prefix's dosdevices folder)
  /usr/bin/python3 tools/line_probe.py window WINDOW --log LOG --port PATH --text "paris" [OPTIONS]
      types the text into a window already started with the shim on PATH, recording meanwhile
  /usr/bin/python3 tools/line_probe.py analyse LOG [--port PATH] [OPTIONS]
      measures a shim log alone: marks and gaps, PTT lead and tail, how the lines were left

OPTIONS: --wpm N, --overall N (Farnsworth), --key-line dtr|rts, --ptt-line rts|dtr|none,
--json FILE. The figures are printed as JSON. Exit status 0 when the figures were measured (the
caller judges them), 1 when something could not be measured at all.

The shim's log has one line per event: "<CLOCK_MONOTONIC ns> <event> <dtr 0|1> <rts 0|1> <tty>",
the event one of open (the lines as the kernel leaves them on open: both up), set (a change by
ioctl), close (the last close; with HUPCL both drop) and fail (an ioctl refused with EIO: the port
is gone, and keys nothing from then on).
"""

import argparse
import json
import os
import pty
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import numpy as np

import morse_analysis

RATE = 48000
EVENTS = ("open", "set", "close", "fail")
LINES = ("dtr", "rts")
PAIR_LIMIT_S = 0.05  # an edge further than this from every tone edge is unmatched


class LogError(Exception):
    """The shim's log cannot be read: a line that is not in its format."""


@dataclass(frozen=True)
class LineEvent:
    t: float  # monotonic seconds
    event: str
    dtr: bool
    rts: bool
    path: str


def parse_log(text):
    """The events of a shim log, in its order. Raises LogError naming the first bad line."""
    events = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        fields = line.split(maxsplit=4)
        try:
            if len(fields) != 5:
                raise ValueError("five fields expected")
            ns, event, dtr, rts, path = fields
            if event not in EVENTS:
                raise ValueError(f"unknown event {event!r}")
            if dtr not in ("0", "1") or rts not in ("0", "1"):
                raise ValueError("a line state other than 0 or 1")
            if not ns.isdigit():
                raise ValueError("the time is not a count of nanoseconds")
        except ValueError as e:
            raise LogError(f"line {number}: {e}: {line!r}") from None
        events.append(LineEvent(int(ns) / 1e9, event, dtr == "1", rts == "1", path))
    if any(b.t < a.t for a, b in zip(events, events[1:])):
        raise LogError("the times go backwards")
    return events


def read_log(path, port=None):
    """The events of the log at `path` for the terminal `port` (all when None). A last line
    without its newline is one still being written, and is left for the next read."""
    with open(path) as f:
        text = f.read()
    events = parse_log(text[: text.rfind("\n") + 1])
    return [e for e in events if port is None or e.path == port]


def states(events):
    """(instant, dtr, rts) after each event: a port that failed keys nothing from then on."""
    out, gone = [], False
    for e in events:
        gone = gone or e.event == "fail"
        out.append((e.t, e.dtr and not gone, e.rts and not gone))
    return out


def opened(events):
    """How the open left the lines: (instant of the open, instant both lines were first down
    after it, or None when they never were). The kernel raises both lines on open, and the program
    must drop them at once."""
    if not events or events[0].event != "open":
        return None, None
    for t, dtr, rts in states(events):
        if not dtr and not rts:
            return events[0].t, t
    return events[0].t, None


def line_edges(events, name, since=None):
    """The changes of one line as (instant, rising), from the instant `since` on (the state at
    `since` is the starting point; from nothing, the line counts as down)."""
    edges, prev = [], False
    for t, dtr, rts in states(events):
        now = dtr if name == "dtr" else rts
        if since is not None and t <= since:
            prev = now
            continue
        if now != prev:
            edges.append((t, now))
        prev = now
    return edges


def stretches(edges, rising=True):
    """(start, end) of each stretch the line is up (rising=True) or down between two ups."""
    out = []
    for (t0, r0), (t1, r1) in zip(edges, edges[1:]):
        if r0 == rising and r1 != rising:
            out.append((t0, t1))
    return out


def longest_up(edges, end=None):
    """The longest time the line was up, in seconds; a line still up at the end counts up to
    `end` (the last instant known)."""
    longest, up_at = 0.0, None
    for t, rising in edges:
        if rising:
            up_at = t
        elif up_at is not None:
            longest = max(longest, t - up_at)
            up_at = None
    if up_at is not None and end is not None:
        longest = max(longest, end - up_at)
    return longest


# ---------------------------------------------------------------------------------------------
# The tone

def tone_edges(x, start, rate=RATE):
    """The tone's 50 % points as (instant, rising) on the monotonic clock: the envelope of
    tools/morse_analysis.py (symmetric in time, so a ramp's middle stays where it is) crossing half
    the tone's own level, interpolated between samples. Sample n is at start + n / rate."""
    if x.size == 0:
        return []
    env = morse_analysis.envelope(x, rate)
    peak = float(np.max(env))
    if peak < 10 ** (-50 / 20):
        return []
    plateau = float(np.median(env[env > 0.5 * peak]))
    ups, downs = morse_analysis.crossings(env, 0.5 * plateau)
    edges = [(start + u / rate, True) for u in ups] + [(start + d / rate, False) for d in downs]
    return sorted(edges)


def pair(line, tone, limit=PAIR_LIMIT_S):
    """Pairs every line edge with a tone edge of its direction, nearest first, each tone edge used
    once and none further than `limit`. Returns (offsets, unmatched line edges, unmatched tone
    edges); an offset is line minus tone in seconds (negative: the line moved early), in the
    order of the line edges."""
    candidates = sorted((abs(lt - tt), i, j)
                        for i, (lt, lr) in enumerate(line)
                        for j, (tt, tr) in enumerate(tone)
                        if lr == tr and abs(lt - tt) <= limit)
    line_used, tone_used = {}, set()
    for _, i, j in candidates:
        if i not in line_used and j not in tone_used:
            line_used[i] = j
            tone_used.add(j)
    offsets = [line[i][0] - tone[line_used[i]][0] for i in sorted(line_used)]
    unmatched_line = [line[i] for i in range(len(line)) if i not in line_used]
    unmatched_tone = [tone[j] for j in range(len(tone)) if j not in tone_used]
    return offsets, unmatched_line, unmatched_tone


def apart_from_neighbours(offsets):
    """How far each edge sits from both its neighbours, in the units given: the nearer of the two
    differences when the edge lies beyond both on the same side, else 0. Where the edges sit as a
    whole cancels, also a step (the program's heard time moves by steps as its callbacks come, and
    an edge at a step is level with one neighbour); what is left is a single edge that came late or
    early on its own (a line thread woken late). The one furthest from zero, or None for fewer
    than two offsets."""
    if len(offsets) < 2:
        return None
    apart = []
    for i, offset in enumerate(offsets):
        sides = [offset - offsets[k] for k in (i - 1, i + 1) if 0 <= k < len(offsets)]
        same_side = all(d > 0 for d in sides) or all(d < 0 for d in sides)
        apart.append(min(sides, key=abs) if same_side else 0.0)
    return max(apart, key=abs)


def pair_in_order(line, tone):
    """Line minus tone for the k-th edge of each, in seconds: what both must be when every mark
    keyed is one heard. None when they differ in count or in the direction of any edge."""
    if len(line) != len(tone) or any(a[1] != b[1] for a, b in zip(line, tone)):
        return None
    return [a[0] - b[0] for a, b in zip(line, tone)]


# ---------------------------------------------------------------------------------------------
# Figures

def timing(marks, wpm, overall=None):
    """The marks (start, end) in seconds, read as Morse at the Keyer's timing (dot 1.2 / wpm s;
    Farnsworth as tools/morse_analysis.py models it): the decoded text and the worst error of
    each kind of mark and gap, in ms."""
    if not marks:
        return {"text": "", "worst_ms": {}, "worst_abs_ms": None}
    ideal = morse_analysis.ideal_timing(wpm, overall)
    gaps = [b[0] - a[1] for a, b in zip(marks, marks[1:])]
    text, errors = morse_analysis.analyse_run(marks, gaps, ideal, 1.0)
    worst = {k: round(max(v, key=abs), 3) for k, v in errors.items() if v}
    return {"text": text, "worst_ms": worst,
            "worst_abs_ms": max((abs(v) for v in worst.values()), default=None)}


def ptt_figures(key_marks, ptt_edges):
    """Each stretch of PTT with the key marks inside it: lead (PTT on to the first mark's start)
    and tail (the last mark's end to PTT off), in ms; and the marks keyed outside every stretch."""
    windows = stretches(ptt_edges)
    if ptt_edges and ptt_edges[-1][1]:
        windows.append((ptt_edges[-1][0], float("inf")))
    out, inside = [], set()
    for on, off in windows:
        marks = [k for k, m in enumerate(key_marks) if on <= m[0] and m[1] <= off]
        inside.update(marks)
        entry = {"on": on, "off": off if off != float("inf") else None, "marks": len(marks)}
        if marks:
            entry["lead_ms"] = round((key_marks[marks[0]][0] - on) * 1000, 3)
            if off != float("inf"):
                entry["tail_ms"] = round((off - key_marks[marks[-1]][1]) * 1000, 3)
        out.append(entry)
    outside = [key_marks[k] for k in range(len(key_marks)) if k not in inside]
    return {"windows": out, "marks_outside": len(outside)}


def release(events, key_line, ptt_line):
    """How the lines were left: the state after the last event (a failed port keys nothing), the
    instant of the key's and the PTT's last drop, the PTT's drop after the key's in ms, the longest
    key-down and PTT-on in s (the open's raise included: hardware sees it too)."""
    if not events:
        return {"events": 0}
    last_t, dtr, rts = states(events)[-1]
    final = {"dtr": dtr, "rts": rts}
    key = line_edges(events, key_line)
    result = {"events": len(events), "last_event": events[-1].event,
              "key_down_at_end": final[key_line],
              "longest_key_down_s": round(longest_up(key, last_t), 4),
              "failed": any(e.event == "fail" for e in events),
              "closed": any(e.event == "close" for e in events)}
    key_drops = [t for t, r in key if not r]
    result["key_released_at"] = key_drops[-1] if key_drops else None
    if ptt_line != "none":
        ptt = line_edges(events, ptt_line)
        ptt_drops = [t for t, r in ptt if not r]
        result["ptt_on_at_end"] = final[ptt_line]
        result["longest_ptt_on_s"] = round(longest_up(ptt, last_t), 4)
        result["ptt_released_at"] = ptt_drops[-1] if ptt_drops else None
        if key_drops and ptt_drops:
            result["ptt_after_key_ms"] = round((ptt_drops[-1] - key_drops[-1]) * 1000, 3)
            # PTT raised again after the key's last drop and let go without a mark: a lead that
            # a stop cut short (the sending came back after the sound did). Its PTT drop after
            # the key is then the first one after the key's, and the later stretch's length.
            rises = [t for t, r in ptt if r and t > key_drops[-1]]
            if rises:
                first = next((t for t in ptt_drops if t >= key_drops[-1] - 0.005), None)
                if first is not None and not final[ptt_line]:
                    result["ptt_after_key_ms"] = round((first - key_drops[-1]) * 1000, 3)
                    result["ptt_unkeyed_ms"] = round((ptt_drops[-1] - rises[0]) * 1000, 3)
    return result


def measure(events, tone, wpm, overall, key_line, ptt_line):
    """Every figure of one run: the open, the key's marks at the Keyer's timing, the key's edges
    against the tone's 50 % points (when a tone was recorded), the PTT stretches and the release."""
    result = {}
    t_open, settled = opened(events)
    if t_open is not None:
        result["open_raised_ms"] = round((settled - t_open) * 1000, 3) if settled else None
    key = line_edges(events, key_line, since=settled)
    marks = stretches(key)
    result["key"] = {"edges": len(key), "marks": len(marks)} | timing(marks, wpm, overall)
    if tone is not None:
        # Edge for edge in order; only when the two do not match up, each to its nearest, which
        # says which edges are missing or extra (and a shift of a whole element would pair
        # neighbours: that is why order comes first).
        offsets = pair_in_order(key, tone)
        by = "order"
        if offsets is None:
            offsets, unmatched_line, unmatched_tone = pair(key, tone)
            by = "nearest"
        else:
            unmatched_line = unmatched_tone = []
        ms = [round(o * 1000, 3) for o in offsets]
        result["tone_edges"] = len(tone)
        rises = [t for t, rising in tone if rising]
        falls = [t for t, rising in tone if not rising]
        result["first_tone_at"] = rises[0] if rises else None
        result["last_tone_at"] = falls[-1] if falls else None
        result["edges"] = {"count": len(ms), "paired_by": by,
                           "unmatched_line": len(unmatched_line),
                           "unmatched_tone": len(unmatched_tone),
                           "worst_ms": max(ms, key=abs) if ms else None,
                           "median_ms": round(float(np.median(ms)), 3) if ms else None,
                           "offsets_ms": ms}
        # Where the error lies: the offset of the first and the last edge (the heard time as it
        # settles through the run), and the single edge furthest from its neighbours.
        if ms:
            result["edges"]["first_ms"], result["edges"]["last_ms"] = ms[0], ms[-1]
            alone = apart_from_neighbours(ms)
            result["edges"]["alone_ms"] = None if alone is None else round(alone, 3)
        # Unpaired edges say nothing of how far off they were: the first rises say it.
        key_rises = [t for t, rising in key if rising]
        if key_rises and rises:
            result["edges"]["first_rise_ms"] = round((key_rises[0] - rises[0]) * 1000, 3)
    if ptt_line != "none":
        result["ptt"] = ptt_figures(marks, line_edges(events, ptt_line, since=settled))
    result["release"] = release(events, key_line, ptt_line)
    return result


# ---------------------------------------------------------------------------------------------
# Running a program on a pseudo-terminal

class Port:
    """A pseudo-terminal standing in for a serial port: `path` is the side the program opens;
    closing the other side (unplug) takes the port away, as an adapter pulled out does."""

    def __init__(self, share=False):
        self.master, slave = pty.openpty()
        self.path = os.ttyname(slave)
        # Only the program keeps the port open: with our copy of the slave side open too, the
        # kernel would not see the program's close as the last one.
        os.close(slave)
        if share:
            os.chmod(self.path, 0o666)  # for a program run as another user

    def unplug(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.unplug()


def wine_com_port(dosdevices, tty):
    """Links a COM port of the Wine prefix whose dosdevices folder is `dosdevices` to the
    terminal `tty` (/dev/pts/N); its name ("COM105"). The terminal's number is unique while it is
    open, so two runs never share a name; the link takes its place at once, as Wine may be
    reading the folder."""
    name = f"COM{100 + int(tty.rsplit('/', 1)[1])}"
    link = os.path.join(dosdevices, name.lower())
    fresh = f"{link}.{os.getpid()}"
    os.symlink(tty, fresh)
    os.replace(fresh, link)
    return name


def shim_env(shim, log):
    """What a program needs in its environment for the shim to log its lines into `log`."""
    return {"LD_PRELOAD": str(shim), "MODEM_LINES_LOG": str(log)}


def default_shim():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("CLATTERBOX_BUILD", os.path.join(root, "build"))
    return os.path.join(build, "tests", "shim", "libmodem_lines.so")


class Recorder:
    """parec from the null sink's monitor, every read stamped as tools/sync_probe.py stamps them;
    with `realtime` the reading thread and parec run at round-robin priority 10, so that a busy
    machine does not delay the stamps."""

    def __init__(self, realtime=False):
        import sync_probe  # the same recorder as the window's probe
        self.inner = sync_probe.Recorder()
        if realtime:
            subprocess.run(["chrt", "-r", "-p", "10", str(self.inner.proc.pid)],
                           capture_output=True)
            run = self.inner.run

            def realtime_run():
                try:
                    os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(10))
                except OSError:
                    pass
                run()
            self.inner.run = realtime_run
        self.inner.start()

    def stop(self):
        """The tone's 50 % points, and how late the reads came after their samples (ms): a
        sample's instant is the line under every read (sync_probe.sample_clock), so the spread
        says how well it is known."""
        self.inner.stop()
        x, start, rate = self.inner.signal()
        chunks = self.inner.chunks
        ends = np.cumsum([len(c) // 4 for _, c in chunks]) / rate
        late = (np.array([t for t, _ in chunks]) - ends - start) * 1000 if chunks else np.zeros(1)
        delay = {"median_ms": round(float(np.median(late)), 3),
                 "p10_ms": round(float(np.percentile(late, 10)), 3),
                 "reads": len(chunks)}
        return tone_edges(x, start, rate), delay


def run_command(args):
    """Runs the command on a new pseudo-terminal with the shim (or, with --no-port, as it is, for
    a program keying a rig alone) while recording; its figures."""
    port = None
    env = dict(os.environ)
    if not args.no_port:
        if not os.path.exists(args.shim):
            raise OSError(f"no shim at {args.shim} (build the target modem_lines)")
        port = Port(share=args.share_port)
        log = args.log or tempfile.mktemp(prefix="modem-lines.", suffix=".log")
        # The shim appends: a log kept from an earlier run starts empty.
        with open(log, "w"):
            pass
        if args.share_port:
            os.chmod(log, 0o666)
        env |= shim_env(args.shim, log)
    name = port.path if port else None
    link = None
    if port and args.dosdevices:
        name = wine_com_port(args.dosdevices, port.path)
        link = os.path.join(args.dosdevices, name.lower())
    command = [c.replace("{port}", name) if port else c for c in args.command]
    rec = Recorder(args.realtime)
    time.sleep(args.settle)
    err = open(args.stderr or os.devnull, "w")
    started = time.monotonic()
    try:
        program = subprocess.Popen(command, env=env, stderr=err, stdin=subprocess.DEVNULL)
        try:
            status = program.wait(args.timeout)
        except subprocess.TimeoutExpired:
            program.kill()
            status = program.wait()
    finally:
        # Only a link that still leads to our terminal is ours to remove.
        if link and os.path.islink(link) and os.readlink(link) == port.path:
            os.unlink(link)
    ended = time.monotonic()
    time.sleep(args.tail)
    tone, delay = rec.stop()
    err.close()
    result = {"status": status, "started": started, "ended": ended, "monitor_reads": delay}
    if port is None:
        return result | measure([], tone, args.wpm, args.overall, args.key_line, "none")
    port.close()
    return result | {"port": port.path, "log": log} | measure(
        read_log(log, port.path), tone, args.wpm, args.overall, args.key_line, args.ptt_line)


def run_window(args):
    if not os.path.exists(args.log):
        # The shim makes the log at the program's first open of a terminal.
        raise OSError(f"no shim log at {args.log}: the window never opened its port")
    rec = Recorder(args.realtime)
    time.sleep(args.settle)
    subprocess.run(["xdotool", "type", "--window", str(args.window), "--delay", "20", args.text],
                   check=True)
    time.sleep(args.seconds)
    tone, delay = rec.stop()
    return {"port": args.port, "log": args.log, "monitor_reads": delay} | measure(
        read_log(args.log, args.port), tone, args.wpm, args.overall, args.key_line,
        args.ptt_line)


def run_analyse(args):
    return measure(read_log(args.log, args.port), None, args.wpm, args.overall, args.key_line,
                   args.ptt_line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    modes = {name: sub.add_parser(name) for name in ("run", "window", "analyse")}
    for p in modes.values():
        p.add_argument("--wpm", type=float, default=20.0)
        p.add_argument("--overall", type=float)
        p.add_argument("--key-line", choices=LINES, default="dtr")
        p.add_argument("--ptt-line", choices=(*LINES, "none"), default="none")
        p.add_argument("--json")
    for name in ("run", "window"):
        modes[name].add_argument("--settle", type=float, default=2.0,
                                 help="seconds of recording before the sending (a new stream on "
                                      "an idle null sink stalls)")
        modes[name].add_argument("--realtime", action="store_true")
    run = modes["run"]
    run.add_argument("--shim", default=default_shim())
    run.add_argument("--log", help="keep the shim's log here (default: a temporary file)")
    run.add_argument("--stderr", help="the program's standard error goes here")
    run.add_argument("--no-port", action="store_true",
                     help="no terminal and no shim: only the tone is measured")
    run.add_argument("--dosdevices", help="a Wine prefix's dosdevices folder: the terminal is a "
                                          "COM port there, and \"{port}\" its name")
    run.add_argument("--share-port", action="store_true",
                     help="the terminal and the log usable by every user")
    run.add_argument("--timeout", type=float, default=60)
    run.add_argument("--tail", type=float, default=0.3, help="recording after the program ends")
    run.add_argument("command", nargs="+")
    window = modes["window"]
    window.add_argument("window", type=lambda s: int(s, 0))
    window.add_argument("--log", required=True)
    window.add_argument("--port", required=True)
    window.add_argument("--text", default="paris")
    window.add_argument("--seconds", type=float, default=6.0)
    modes["analyse"].add_argument("log")
    modes["analyse"].add_argument("--port")
    args = parser.parse_args()
    try:
        result = {"run": run_command, "window": run_window, "analyse": run_analyse}[args.mode](args)
    except (LogError, OSError, subprocess.CalledProcessError) as e:
        print(f"line_probe: cannot measure: {e}", file=sys.stderr)
        return 1
    text = json.dumps(result)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
