#!/usr/bin/python3
"""Clatterbox beside Debian's xcwcp and cw (unixcw) on one virtual display (Xvfb, Mesa's llvmpipe)
and one PulseAudio null sink, interleaved round by round, and the table of what each costs and how
fast it answers: whole-process CPU while sending at 20 wpm with and without sound, idle CPU of the
program and of the sound server for its stream, key press to tone (also after that quiet), and a
command-line sender's start to its first tone. A benchmark that prints its figures; it judges
nothing.

  /usr/bin/python3 bench/app/side_by_side.py [--rounds 3] [--seconds 10] [--build build]
      [--json FILE]

Whole-process CPU is utime + stime of /proc/PID/stat (every thread, llvmpipe's included) over a
fixed window; the sound server's share is its own CPU over the same window less its CPU with no
client stream, which is measured in every round and printed. Each figure is the median over the
rounds (the latencies: over every press and start of every round), with its range.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402  (it puts tools/ and scripts/lib/ on the path)
import sync_probe  # noqa: E402
import x11_tool  # noqa: E402

WPM = 20
TONE_HZ = 650
CLK_TCK = os.sysconf("SC_CLK_TCK")
# "paris " is 50 dot lengths, 3 s at 20 wpm: the text outlasts the window by a few words.
WORD_SECONDS = 50 * 1.2 / WPM
NOT_MEASURED = "not measured"


# ---------------------------------------------------------------------------------------------
# Reading the figures

def cpu_seconds(stat_line):
    """utime + stime, in seconds, of a /proc/PID/stat line. The command name in parentheses may
    itself hold spaces and parentheses, so the fields are counted from its last ")"."""
    fields = stat_line.rsplit(")", 1)[1].split()
    # fields[0] is the state, field 3 of the line; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def process_cpu(pid):
    return cpu_seconds(Path(f"/proc/{pid}/stat").read_text())


def cpu_rates(pids, seconds):
    """Each process's CPU-seconds a second over the next `seconds`."""
    before = [process_cpu(pid) for pid in pids]
    t0 = time.monotonic()
    time.sleep(seconds)
    after = [process_cpu(pid) for pid in pids]
    elapsed = time.monotonic() - t0
    return [(b - a) / elapsed for a, b in zip(before, after)]


def spread(values, unit, digits):
    """"median (min–max)" of the values, or NOT_MEASURED without any."""
    if not values:
        return NOT_MEASURED
    median = statistics.median(values)
    text = f"{median:.{digits}f}{unit}"
    if len(values) > 1:
        text += f" ({min(values):.{digits}f}–{max(values):.{digits}f})"
    return text


def ratio(ours, theirs):
    if not ours or not theirs or statistics.median(theirs) <= 0:
        return NOT_MEASURED
    return f"{statistics.median(ours) / statistics.median(theirs):.1f}×"


ROWS = [  # (key, what, unit, digits)
    ("sending", "whole-process CPU while sending at 20 wpm, sound on (CPU-s/s)", "", 3),
    ("sending_silent", "the same with the sound off", "", 3),
    ("idle", "idle, window open: the program (CPU-s/s)", "", 4),
    ("idle_server", "idle: + the sound server's CPU for its stream", "", 4),
    ("key_to_tone", "key press to the tone's 50 % point (ms)", " ms", 1),
    ("key_to_tone_xdotool", "the same through `xdotool key`, its start-up included (ms)", " ms", 1),
    ("key_after_idle", "the same after the idle window's quiet (ms)", " ms", 1),
    ("sender_start", "`clatterbox-send e` vs `cw`: start to the first tone's 50 % point (ms)",
     " ms", 1),
]


def table(results):
    """The printed table: results[program][key] is the list of values measured."""
    ours, theirs = results["clatterbox"], results["peer"]
    lines = ["| Figure | Clatterbox | xcwcp (cw) | Ratio |", "|---|---|---|---|"]
    for key, what, unit, digits in ROWS:
        a, b = ours.get(key, []), theirs.get(key, [])
        lines.append(f"| {what} | {spread(a, unit, digits)} | {spread(b, unit, digits)} | "
                     f"{ratio(a, b)} |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# The two window programs, behind one face: start, make ready to send, type, stop

def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)


def picture(wid, region):
    """The bytes of the window's region (x, y, w, h), to tell whether it changes."""
    return harness.x11(x11_tool.area, wid, *region)


class Clatterbox:
    name = "Clatterbox"

    def __init__(self, build, work):
        self.apps = harness.Apps(build / "bin" / "clatterbox", work)
        self.apps.config.parent.mkdir(parents=True, exist_ok=True)
        self.apps.config.write_text(json.dumps({"wpm": WPM}) + "\n")

    def start(self, sound):
        env = None if sound else {"CLATTERBOX_NO_SOUND": "1"}
        self.app = self.apps.start(env=env, name="clatterbox")
        self.pid = self.app.pid
        self.wid = self.app.window()
        self.app.focus(settle=1)
        w, h = sync_probe.window_size(self.wid)
        # Everything it draws shows what is sent: the tape, the cards, the estimate.
        self.region = (0, 0, w, h)

    def stop(self):
        self.app.stop()
        self.apps.stop_all()


class Xcwcp:
    """Debian's xcwcp, in its "Send Keyboard CW" mode, at 20 wpm and 650 Hz. Where its controls
    are: the mode box, the Start button and the text area, at its default 800 x 400."""

    name = "xcwcp"
    MODE_BOX = (125, 43)
    START = (29, 43)
    TEXT_AREA = (400, 200)

    def __init__(self, work):
        self.work = Path(work)

    def start(self, sound):
        # Its own way to be silent: the null sound system (the status bar says "Output: Null").
        system = "pulseaudio" if sound else "null"
        self.process = subprocess.Popen(
            ["xcwcp", f"--system={system}", f"--wpm={WPM}", f"--tone={TONE_HZ}"],
            stdout=(self.work / "xcwcp.out").open("w"), stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.wid = harness.wait_until(self.main_window, 20, 0.1)
        if not self.wid:
            raise RuntimeError(f"xcwcp showed no window (status {self.process.poll()})")
        time.sleep(1)
        xdotool("windowfocus", self.wid)
        # The mode box's list ends in "Send Keyboard CW" and "Receive Keyed CW".
        xdotool("mousemove", "--window", self.wid, *self.MODE_BOX, "click", 1)
        time.sleep(0.5)
        xdotool("key", "End", "Up", "Return")
        time.sleep(0.3)
        xdotool("mousemove", "--window", self.wid, *self.START, "click", 1)
        time.sleep(0.3)
        xdotool("mousemove", "--window", self.wid, *self.TEXT_AREA, "click", 1)
        time.sleep(0.5)
        w, h = sync_probe.window_size(self.wid)
        # The status bar names the letter being sent; the text area's cursor blinks.
        self.region = (0, h - 22, w // 2, 22)

    def main_window(self):
        found = xdotool("search", "--onlyvisible", "--pid", self.pid).stdout.split()
        sizes = []
        for wid in map(int, found):
            w, h = sync_probe.window_size(wid)
            sizes.append((w * h, wid))
        best = max(sizes, default=(0, None))
        return best[1] if best[0] > 100 * 100 else None

    def stop(self):
        harness.stop_process(self.process)


def type_text(text):
    """Types into the focused window through XTest, as a user's keyboard does."""
    xdotool("type", "--delay", 20, text)


# ---------------------------------------------------------------------------------------------
# The measurements, one program at a time

def sending_cpu(program, sound, seconds):
    """Whole-process CPU while the program sends a text that lasts past the window; None when its
    picture stopped changing (it was not sending all along)."""
    program.start(sound)
    try:
        words = int(seconds / WORD_SECONDS) + 4
        type_text(" ".join(["paris"] * words))
        time.sleep(1)
        pictures = {picture(program.wid, program.region)}
        before, t0 = process_cpu(program.pid), time.monotonic()
        while time.monotonic() - t0 < seconds:
            time.sleep(min(1.0, seconds - (time.monotonic() - t0)))
            pictures.add(picture(program.wid, program.region))
        rate = (process_cpu(program.pid) - before) / (time.monotonic() - t0)
        # A letter at 20 wpm takes under a second: a sender shows a new one every few seconds.
        if len(pictures) < seconds / 3:
            print(f"  ({program.name} did not keep sending: {len(pictures)} pictures)",
                  file=sys.stderr, flush=True)
            return None
        return rate
    finally:
        program.stop()


class Tone(sync_probe.Recorder):
    """The sink's monitor recorded, every read stamped on the monotonic clock; the tone's rises
    (50 % points) afterwards."""

    def __init__(self, lead=2.0):
        super().__init__()
        self.start()
        # A new stream on an idle null sink stalls at first.
        time.sleep(lead)

    def rises(self):
        self.stop()
        return [t for t, rising in sync_probe.tone_edges(*self.signal()) if rising]


def first_after(rises, instants, limit):
    """For each instant, the time to the first rise after it within `limit` seconds."""
    latencies = []
    for t in instants:
        after = [r - t for r in rises if 0 <= r - t < limit]
        if after:
            latencies.append(after[0])
    return latencies


def key_to_tone(program, presses):
    """Key presses of "e" into the focused window a second apart, each through XTest (stamped at
    the press) and then through `xdotool key` (stamped before xdotool starts, so that its own
    start-up is in the figure, as in tools/sync_probe.py): the times from the press to the tone's
    first 50 % point, in ms, of each kind."""
    program.start(True)
    try:
        tone = Tone()
        exact, through_xdotool = [], []
        for _ in range(presses):
            exact.append(harness.x11(x11_tool.press_key, "e"))
            time.sleep(1)
            through_xdotool.append(time.monotonic())
            subprocess.run(["xdotool", "key", "e"], check=True)
            time.sleep(1)
        rises = tone.rises()
    finally:
        program.stop()
    heard = [first_after(rises, instants, 0.9) for instants in (exact, through_xdotool)]
    missed = 2 * presses - len(heard[0]) - len(heard[1])
    if missed:
        print(f"  ({program.name}: {missed} of {2 * presses} presses not heard)", file=sys.stderr,
              flush=True)
    return [[1000 * v for v in kind] for kind in heard]


def idle(program, server, seconds, settle):
    """The program's CPU and the sound server's with the window open after one letter sent, once
    `settle` seconds have passed; then one key press after all that quiet (a program may rest its
    sound meanwhile) and the time to its tone in ms, or None when it is not heard. The monitor is
    recorded only for the press, so that the server's figure is the program's stream alone."""
    program.start(True)
    try:
        type_text("e")
        time.sleep(settle)
        own, server_cpu = cpu_rates([program.pid, server.pid], seconds)
        tone = Tone()
        pressed = harness.x11(x11_tool.press_key, "e")
        time.sleep(1)
        heard = first_after(tone.rises(), [pressed], 0.9)
    finally:
        program.stop()
    return own, server_cpu, 1000 * heard[0] if heard else None


def sender_start(command, starts, stdin=None, env=None):
    """Process start to the first tone's 50 % point, in ms, for `starts` runs of the command."""
    tone = Tone()
    instants = []
    for _ in range(starts):
        t0 = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=harness.environment(env))
        if stdin:
            process.stdin.write(stdin)
            process.stdin.close()
        instants.append(t0)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            harness.stop_process(process)
        time.sleep(0.5)
    rises = tone.rises()
    heard = first_after(rises, instants, 3.0)
    if len(heard) < starts:
        print(f"  ({command[0]}: {starts - len(heard)} of {starts} starts not heard)",
              file=sys.stderr, flush=True)
    return [1000 * v for v in heard]


# ---------------------------------------------------------------------------------------------

def run(args):
    build = Path(args.build).resolve()
    for program in (build / "bin" / "clatterbox", build / "bin" / "clatterbox-send"):
        if not program.exists():
            sys.exit(f"{program} is not built")
    for command in ("xcwcp", "cw"):
        if not shutil.which(command):
            sys.exit(f"{command} is missing (Debian package {command})")
    # The machine may be shared: its load is printed beside the figures.
    load_before = os.getloadavg()[0]
    work = Path(tempfile.mkdtemp(prefix="clatterbox-side-by-side."))
    # Xvfb resets when its last client goes, between one program and the next, and a program
    # that connects meanwhile finds no display: it is kept from resetting.
    display = harness.Display(keep_resources=True)
    server = harness.SoundServer(realtime=True)
    # What they start (xdotool, parec, the programs) finds the display and the server here.
    os.environ.update(display.env | server.env)
    results = {"clatterbox": {}, "peer": {}, "server_baseline": []}
    send_config = work / "send"
    send_config.mkdir()
    (send_config / "settings.json").write_text(json.dumps({"wpm": WPM}) + "\n")
    try:
        ours, theirs = Clatterbox(build, work), Xcwcp(work)

        sides = {"clatterbox": ours, "peer": theirs}
        cw = ["cw", f"--wpm={WPM}", f"--tone={TONE_HZ}", "--system=pulseaudio", "--noecho",
              "--nomessages"]

        def both(round, key, measure):
            """measure(program, figures of its side) for each program, the other first each
            round; the values it returns are kept under `key`."""
            order = ["clatterbox", "peer"] if round % 2 == 0 else ["peer", "clatterbox"]
            for side in order:
                try:
                    value = measure(sides[side], results[side])
                except (AssertionError, RuntimeError, subprocess.CalledProcessError) as e:
                    # One measurement that could not be made costs its figure, not the run.
                    print(f"  {sides[side].name}: {key}: could not be measured: {e}",
                          file=sys.stderr, flush=True)
                    value = None
                values = value if isinstance(value, list) else [] if value is None else [value]
                results[side].setdefault(key, []).extend(values)
                shown = ", ".join(f"{v:.4g}" for v in values) or NOT_MEASURED
                print(f"  {sides[side].name}: {key}: {shown}", file=sys.stderr, flush=True)

        def idle_window(program, figures):
            own, server_cpu, key = idle(program, server, args.seconds, args.idle_settle)
            figures.setdefault("idle_server", []).append(server_cpu - baseline)
            figures.setdefault("key_after_idle", []).extend([] if key is None else [key])
            return own

        def keys(program, figures):
            exact, through_xdotool = key_to_tone(program, args.presses)
            figures.setdefault("key_to_tone_xdotool", []).extend(through_xdotool)
            return exact

        def sender(program, figures):
            if program is ours:
                return sender_start([build / "bin" / "clatterbox-send", "e"], args.starts,
                                    env={"CLATTERBOX_CONFIG": str(send_config / "settings.json")})
            return sender_start(cw, args.starts, stdin=b"e")

        for round in range(args.rounds):
            print(f"round {round + 1} of {args.rounds}", file=sys.stderr, flush=True)
            time.sleep(1)
            baseline = cpu_rates([server.pid], args.seconds)[0]
            results["server_baseline"].append(baseline)
            print(f"  sound server with no client stream: {baseline:.4f}", file=sys.stderr,
                  flush=True)
            both(round, "sending", lambda p, _: sending_cpu(p, True, args.seconds))
            both(round, "sending_silent", lambda p, _: sending_cpu(p, False, args.seconds))
            both(round, "idle", idle_window)
            both(round, "key_to_tone", keys)
            both(round, "sender_start", sender)
    finally:
        server.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    results["load"] = [load_before, os.getloadavg()[0]]
    return results


def report(results, rounds):
    print(f"Clatterbox beside xcwcp (the last row: beside cw), unixcw 3.6, {rounds} rounds, "
          "interleaved, on one Xvfb display (llvmpipe) and one PulseAudio null sink; each figure "
          f"the median (and range); {os.cpu_count()} CPUs, load average "
          f"{results['load'][0]:.1f} before and {results['load'][1]:.1f} after")
    print(table(results))
    print(f"sound server with no client stream: {spread(results['server_baseline'], '', 4)} "
          "CPU-s/s (taken off the idle row's server figures)")
    print("key press: an XTest key event into the focused window, stamped as it is sent (as "
          "xdotool sends it); the tone on the null sink's monitor, one monotonic clock")
    print("xcwcp without sound: its null sound system (--system=null); Clatterbox: "
          "CLATTERBOX_NO_SOUND=1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="the window over which CPU is measured")
    parser.add_argument("--idle-settle", type=float, default=10.0,
                        help="seconds from the one letter sent to the idle window")
    parser.add_argument("--presses", type=int, default=5, help="key presses a round")
    parser.add_argument("--starts", type=int, default=3, help="sender starts a round")
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--json", help="also write every value measured to this file")
    args = parser.parse_args()
    if args.rounds < 1 or args.seconds < 3:
        parser.error("at least one round and a window of 3 s")
    results = run(args)
    report(results, args.rounds)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
