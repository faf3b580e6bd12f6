#!/usr/bin/python3
"""The soak: about 60 s of clatterbox-send at 20 wpm through a null sink whose sound server runs
with real-time priority (as a desktop's does), with busy loops keeping the cores busy, sent by an
ordinary user and recorded from the sink's monitor. Every run of "paris paris paris" is measured by
tools/morse_analysis.py: holes (breaks inside elements), marks and gaps shortened or lengthened
beyond 0.5 ms, the worst error of each kind, and the decoded text. After the runs, under the same
load, a key press's time to the tone: lines of "e" written to the sender's standard input, each
timed to its tone's 50 % point; and the stream's queue as the server reports it, which follows the
audio thread's scheduling.

test_soak.py calls run(); scripts/soak.sh runs main() with the same options by hand. Run as root,
the sending is done by the user clatterbox-soak (made when missing); run as anyone else, by that
user. The figures go to standard output, one "soak:" line each; the soak passes (main's exit
status 0) only with no hole, no element beyond 0.5 ms and every run decoded exactly. SOAK_KEEP=FILE
keeps the recording (raw s16le, 48000 Hz, mono).
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path

import harness
import sync_probe

USER = "clatterbox-soak"
# Runs of three words (about 8.6 s each at 20 wpm) with a second of silence between them, so that
# each run's first element starts a fresh stream.
TEXT = "paris paris paris"
EXPECT = "PARIS PARIS PARIS"
WPM = 20
TONE_HZ = 650
PRIORITIES = ["rtkit", "none", "windows"]
SERVERS = ["pulseaudio", "pipewire"]
WINE_AUDIO = ["alsa", "pulse"]
KEYS = 5  # lines written to the sender's standard input for the key-to-tone figure


class SoakError(Exception):
    """The soak could not run (a program missing, a service that did not start, the sender failing
    or playing no sound): there are no figures to judge."""


@dataclass
class Options:
    """One set-up; main()'s options have the same names and meanings."""

    priority: str = "none"
    busy: int = 2
    cpus: int = 2
    seconds: float = 60
    server: str = "pulseaudio"
    windows: Path | None = None  # the Windows build tree: send with its clatterbox-send.exe
    latency_ms: int | None = None
    wasapi_periods: int | None = None
    wine_audio: str = "alsa"
    build: Path = harness.ROOT / "build"

    def __post_init__(self):
        """Raises ValueError for a set-up that cannot be run."""
        # The user's programs run in its home folder.
        self.build = Path(self.build).resolve()
        if self.windows is not None:
            self.windows = Path(self.windows).resolve()
        if self.priority not in PRIORITIES:
            raise ValueError("--priority rtkit, none or windows")
        if self.server not in SERVERS:
            raise ValueError("--server pulseaudio or pipewire")
        if self.wine_audio not in WINE_AUDIO:
            raise ValueError("--wine-audio alsa or pulse")
        if self.priority == "windows" and self.windows is None:
            raise ValueError("--priority windows needs --windows")
        if self.busy < 0 or self.cpus < 0 or self.seconds <= 0:
            raise ValueError("--busy and --cpus take 0 or more, --seconds more than 0")


@dataclass
class Outcome:
    """What the recording showed, over all runs."""

    sent: int
    heard: int
    holes: int
    shortened: int
    lengthened: int
    wrong: list = field(default_factory=list)  # the texts of the runs decoded wrong
    problems: list = field(default_factory=list)  # every check of the analysis that failed
    without_realtime: bool = False  # RealtimeKit was there and granted the audio thread nothing

    @property
    def passed(self):
        return (not self.problems and self.holes == 0 and self.shortened == 0
                and self.lengthened == 0 and not self.wrong and self.heard == self.sent
                and not self.without_realtime)


def say(line):
    print(f"soak: {line}", flush=True)


# ---------------------------------------------------------------------------------------------
# What the soak looks at in the processes it runs

# Scheduling classes as ps names them.
POLICIES = {0: "TS", 1: "FF", 2: "RR", 3: "B", 5: "IDL", 6: "DLN"}


def group_members(group):
    """The processes of that process group."""
    members = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group:
            members.append(int(stat.parent.name))
    return sorted(members)


def audio_thread_scheduling(group):
    """The sender's audio thread (SDL names it SDLAudio...) as ps shows its class, real-time
    priority and nice: "RR 10 -" when real time was granted, "TS - 0" when not; None while no such
    thread is seen in the sender's process group."""
    for pid in group_members(group):
        for task in sorted(Path(f"/proc/{pid}/task").glob("*")):
            try:
                comm = (task / "comm").read_text()
                stat = (task / "stat").read_text()
            except OSError:
                continue
            if "SDLAudio" not in comm:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            nice, rtprio, policy = int(fields[16]), int(fields[37]), int(fields[38])
            realtime = policy in (1, 2)
            return (f"{POLICIES.get(policy, policy)} {rtprio if realtime else '-'} "
                    f"{'-' if realtime else nice}")
    return None


def wine_servers(user):
    """The Wine servers running as the user: the soak's user runs no Wine but the soak's, so these
    are the servers of its prefix."""
    found = []
    for proc in Path("/proc").glob("[0-9]*"):
        try:
            if (proc.stat().st_uid == user.uid
                    and Path(os.readlink(proc / "exe")).name.startswith("wineserver")):
                found.append(int(proc.name))
        except OSError:
            continue
    return found


# ---------------------------------------------------------------------------------------------
# The soak

def pin(count, stack):
    """The CPUs the soak runs on: the last `count` of those this process may use (all of them with
    0), as a sorted list. Two busy loops keep two cores busy: on a larger machine the rest would be
    idle, and the soak would say nothing of a desktop with two. Everything started from here stays
    on them; the process's own CPUs come back when `stack` closes."""
    cpus = sorted(os.sched_getaffinity(0))
    if 0 < count < len(cpus):
        saved = set(cpus)
        cpus = cpus[-count:]
        os.sched_setaffinity(0, cpus)
        stack.callback(os.sched_setaffinity, 0, saved)
    return cpus


def run(options):
    """Runs one soak and prints its figures; the Outcome, or SoakError when it could not run."""
    if options.windows is not None:
        program = Path(options.windows) / "bin" / "clatterbox-send.exe"
        if not program.is_file():
            raise SoakError(f"no {program}: build first (scripts/windows/build.sh)")
        send = ["wine", program]
    else:
        program = Path(options.build) / "bin" / "clatterbox-send"
        if not os.access(program, os.X_OK):
            raise SoakError(f"no {program}: build first")
        send = [program]
    if options.priority == "rtkit" and os.geteuid() != 0:
        raise SoakError("--priority rtkit needs root to start the system bus")

    # The work folder is searchable by the soak's user: its settings path is in there.
    work = Path(tempfile.mkdtemp(prefix="clatterbox-soak.", dir="/tmp"))
    try:
        work.chmod(0o755)
        recording = work / "soak.raw"
        try:
            with contextlib.ExitStack() as stack:
                sent, sched = _send(options, send, work, recording, stack)
        except RuntimeError as e:  # a service of the harness that did not start
            raise SoakError(str(e)) from None
        return _judge(options, recording, sent, sched, work)
    finally:
        if os.environ.get("SOAK_KEEP") and (work / "soak.raw").exists():
            shutil.copyfile(work / "soak.raw", os.environ["SOAK_KEEP"])
        shutil.rmtree(work, ignore_errors=True)


def _send(options, send, work, recording, stack):
    """Starts the services, sends the runs while recording, prints the set-up's figures; returns
    (runs sent, the audio thread's scheduling). What it starts is stopped as `stack` closes, in
    the reverse order."""
    cpus = pin(options.cpus, stack)
    user = harness.User(USER)
    windows = options.windows is not None
    pipewire = options.server == "pipewire"

    # The sound server: real-time priority, reachable by the user.
    server = harness.PipeWireServer() if pipewire else harness.SoundServer()
    stack.callback(server.stop)
    server.share()
    if not server.make_realtime():
        say(f"({'PipeWire' if pipewire else 'sound server'} left without real-time priority)")

    # The user's environment: the soak's and nothing of ours. A missing settings file gives the
    # defaults (20 wpm, 650 Hz).
    config = work / "settings.json"
    prefix = user.home / ".wine-clatterbox"
    env = {"PULSE_SERVER": server.env["PULSE_SERVER"],
           "CLATTERBOX_CONFIG": "Z:" + str(config).replace("/", "\\") if windows else str(config)}
    if options.latency_ms is not None:
        env["PULSE_LATENCY_MSEC"] = str(options.latency_ms)
    if options.wasapi_periods is not None:
        env["SDL_WASAPI_QUEUED_PERIODS"] = str(options.wasapi_periods)
    if options.priority == "none":
        # No bus at all: whatever runs on the machine, nothing can grant a priority.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent"
    if windows:
        env |= {"DISPLAY": "", "WINEPREFIX": str(prefix), "WINEARCH": "win64", "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree,mshtml="}

    if options.priority == "rtkit":
        # RealtimeKit, as on a desktop: the sender's audio thread asks it for real time.
        bus = harness.SystemBus()
        stack.callback(bus.stop)
        kit = harness.RealtimeKit(user, work / "rtkit.log")
        stack.callback(kit.stop)
        session = user.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        stack.callback(session.stdout.close)
        stack.callback(harness.stop_group, session)
        address = session.stdout.readline().strip()
        if not address:
            raise SoakError("the user's session bus did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address

    if windows:
        # Non-zero when the user's Wine server has already gone.
        stack.callback(user.run, ["wineserver", "-k"], env)
        # The user's own prefix, made once (it takes a few seconds).
        user.run(["wineboot"], env)
        if user.run(["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/d",
                     options.wine_audio, "/f"], env) != 0:
            raise SoakError("Wine's audio driver could not be set")

    # The recorder runs in real time too, so that a late reader cannot count as a hole in the
    # sound. It asks the sound server for 10 ms. PipeWire, though, runs its whole graph at the
    # shortest latency any stream asks for: the sender's 64 ms gives 10.7 ms cycles, and the
    # recorder's 10 ms made them 5.3 ms, which under load now and then ran late ("client too
    # slow") and broke the sound. There the recorder asks 20 ms, which keeps the sender's cycle.
    recorder = harness.Recorder(server, recording, latency_ms=20 if pipewire else 10,
                                realtime=True)
    stack.callback(recorder.stop)
    for _ in range(options.busy):
        loop = subprocess.Popen(["sh", "-c", "while :; do :; done"])
        stack.callback(harness.stop_process, loop)

    # The first run also shows the audio thread's scheduling class (RR with a priority when one
    # was granted, TS when not) and the stream's queue in the sound server.
    errors = work / "send.err"
    start = time.monotonic()
    runs = 0
    sched = queue = None
    sender = None
    stack.callback(lambda: sender and sender.poll() is None and harness.stop_group(sender))
    while time.monotonic() - start < options.seconds - 2:
        with errors.open("w") as err:
            sender = user.start([*send, TEXT], env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        if options.priority == "windows":
            # Threads inherit their creator's scheduling, so the process is given it as soon as it
            # exists, before the sender opens its sound device (it waits for the stream), and with
            # it every process it starts; Wine's server too, when it is still there from the last
            # run. Wine 8 applies no thread priority itself.
            if not harness.make_realtime(sender.pid):
                say("(the Windows program left without real-time priority)")
            for server_pid in wine_servers(user):
                harness.make_realtime(server_pid)
        if not sched:
            time.sleep(2)
            sched = audio_thread_scheduling(sender.pid)
            queue = server.stream_queue()
        status = sender.wait()
        said = errors.read_text(errors="replace")
        if status != 0:
            print(said, end="", flush=True)
            raise SoakError(f"the sender failed (status {status})")
        if not re.search(r"^Sound: ", said, re.M):
            print(said, end="", flush=True)
            raise SoakError("no sound")
        runs += 1
        time.sleep(1)
    time.sleep(0.5)
    # The runs' recording ends here: what follows is not "paris paris paris".
    recorder.stop()
    keys = _key_to_tone(send, env, user, server, 20 if pipewire else 10)

    settings = ""
    if options.latency_ms is not None:
        settings += f", server queue {options.latency_ms} ms"
    if options.wasapi_periods is not None:
        settings += f", WASAPI periods {options.wasapi_periods}"
    if windows:
        settings += f", Wine audio driver {options.wine_audio}"
    say(f"{'windows' if windows else 'linux'}, {options.server}, priority {options.priority}, "
        f"{options.busy} busy loop(s) on CPUs {','.join(map(str, cpus))}, user {user.name}, "
        f"audio thread class/rtprio/nice: {sched or 'not seen'}{settings}")
    say(f"the stream's buffer + sink latency as the sound server reports it: {queue or 'not seen'}")
    say(f"line written to the sender's standard input to the tone's 50 % point, under the same "
        f"load: {keys}")
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    say(f"{runs} runs in {int(time.monotonic() - start)} s, load {load}")
    return runs, sched


def _key_to_tone(send, env, user, server, latency_ms):
    """Key press to tone in the set-up: the sender reading standard input (keyed as it is read)
    gets "e" a line at a time, once its stream flows; the time from each write to the tone's first
    50 % point on the monitor, read by a stamping recorder (tools/sync_probe.py). The busy loops
    still run. "median (min-max) ms of N", or why there is no figure."""
    recorder = sync_probe.Recorder(env=server.env, monitor=server.MONITOR, latency_ms=latency_ms)
    recorder.start()
    sender = user.start([*send], env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
    writes = []
    try:
        time.sleep(2.5)  # the stream set up and flowing, whatever Wine takes to start
        for _ in range(KEYS):
            writes.append(time.monotonic())
            sender.stdin.write(b"e\n")
            sender.stdin.flush()
            time.sleep(0.8)
        sender.stdin.close()
        sender.wait(10)
    except (OSError, subprocess.TimeoutExpired):
        harness.stop_group(sender)
        return "not measured (the sender did not take its input)"
    finally:
        recorder.stop()
    rises = [t for t, rising in sync_probe.tone_edges(*recorder.signal()) if rising]
    ms = sorted(v * 1000 for v in sync_probe.first_rises(rises, writes, 0.7))
    if not ms:
        return f"not measured (no tone heard for {KEYS} lines)"
    return (f"median {statistics.median(ms):.1f} ms ({ms[0]:.1f}-{ms[-1]:.1f}) of {len(ms)} "
            f"heard of {KEYS}")


def _judge(options, recording, sent, sched, work):
    """Measures the recording, prints the figures and returns the Outcome."""
    try:
        report, problems = harness.morse_analysis.analyse(str(recording), expect=EXPECT, wpm=WPM,
                                                          tone=TONE_HZ, runs=True)
    except (harness.morse_analysis.Failure, OSError, wave.Error,
            subprocess.CalledProcessError) as e:
        raise SoakError(f"the recording cannot be measured: {e}") from None
    for problem in problems[:5]:
        print(f"morse_analysis: FAIL: {problem}", flush=True)
    runs = report["runs"]
    outcome = Outcome(
        sent=sent, heard=len(runs),
        holes=sum(r["breaks"] for r in runs) + sum(d["count"] for d in report["dropouts"]),
        shortened=sum(r["shortened"] for r in runs),
        lengthened=sum(r["lengthened"] for r in runs),
        wrong=[r["text"] for r in runs if " ".join(r["text"].split()) != EXPECT],
        problems=problems)
    worst = max((abs(v) for v in report["worst_ms"].values()), default=0.0)
    say(f"{outcome.heard} runs heard of {sent} sent, holes {outcome.holes}, elements shortened "
        f"{outcome.shortened}, lengthened {outcome.lengthened}, worst element error "
        f"{worst:.3f} ms, runs decoded wrong {len(outcome.wrong)}")
    say(f"worst per kind ms {report['worst_ms']}")
    if outcome.wrong:
        say(f"heard {outcome.wrong}")
    granted = (sched or "").startswith("RR ")
    if options.priority == "rtkit" and options.windows is None and not granted:
        outcome.without_realtime = True
        say("FAIL: RealtimeKit granted the audio thread no real-time priority")
        log = work / "rtkit.log"
        if log.exists():
            for line in log.read_text(errors="replace").splitlines()[-5:]:
                say(f"rtkit-daemon: {line}")
    return outcome


# ---------------------------------------------------------------------------------------------
# By hand

def parse(argv):
    p = argparse.ArgumentParser(
        prog="scripts/soak.sh", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", nargs="?", type=Path, default=harness.ROOT / "build",
                   help="the build tree whose bin/clatterbox-send sends (default: build)")
    p.add_argument("--priority", default="none", choices=PRIORITIES,
                   help="rtkit: the system bus, polkit and RealtimeKit run, as on every desktop; "
                        "the sender asks RealtimeKit for its audio thread's priority (the soak "
                        "fails if it does not get it). none (default): no priority can be granted: "
                        "no bus, no RealtimeKit, no rtprio. windows, with --windows only: the Wine "
                        "process gets the real-time priority that Windows gives SDL's "
                        "time-critical audio thread and its own audio engine; Wine 8 applies no "
                        "thread priority itself, so it is given from outside")
    p.add_argument("--busy", type=int, default=2, metavar="N",
                   help="busy loops during the soak (default 2)")
    p.add_argument("--cpus", type=int, default=2, metavar="N",
                   help="the soak's processes (sound server, sender, recorder, busy loops) all run "
                        "on N of the machine's CPUs (default 2): the busy loops keep that many "
                        "cores busy, as on a two-core desktop, however many the machine has; "
                        "0: all CPUs")
    p.add_argument("--seconds", type=float, default=60, metavar="S",
                   help="length of the soak (default 60)")
    p.add_argument("--server", default="pulseaudio", choices=SERVERS,
                   help="pipewire: PipeWire's PulseAudio server (with WirePlumber) instead of "
                        "PulseAudio")
    p.add_argument("--windows", type=Path, metavar="DIR",
                   help="sends with DIR/bin/clatterbox-send.exe under Wine instead")
    p.add_argument("--latency-ms", type=int, metavar="MS",
                   help="the sound server's queue for the sender (PULSE_LATENCY_MSEC), to find how "
                        "much buffering holds; default: what the program asks for")
    p.add_argument("--wasapi-periods", type=int, metavar="N",
                   help="with --windows: the WASAPI buffer in periods (SDL_WASAPI_QUEUED_PERIODS; "
                        "0 is SDL's own two); default: what the program asks for")
    p.add_argument("--wine-audio", default="alsa", choices=WINE_AUDIO,
                   help="with --windows: Wine's audio driver, alsa (default: Wine's ALSA driver, "
                        "reaching the sound server through the ALSA PulseAudio plugin) or pulse "
                        "(Wine's PulseAudio driver, whose stream holds only three 10 ms periods "
                        "fed by Wine's own threads without priority)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse(argv)
    try:
        options = Options(**vars(args))
    except ValueError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    # SIGTERM ends it as Ctrl+C does, with everything it started stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        outcome = run(options)
    except SoakError as e:
        say(str(e))
        return 1
    except KeyboardInterrupt:
        return 130
    return 0 if outcome.passed else 1


if __name__ == "__main__":
    sys.exit(main())
