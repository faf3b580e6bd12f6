"""The services and processes the end-to-end tests run against, each with its one start and stop:
the virtual display (Xvfb), the sound server with its null sink (PulseAudio, or PipeWire's
PulseAudio server), the recorder of the sink's monitor, the window program, and for the soak the
system bus with RealtimeKit and an ordinary user to send as. conftest.py turns them into fixtures
for the tests; the soak (soak.py) and the screenshot (packaging/screenshots/take.py) use them
directly.
"""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import wave
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
# The measuring tools stay runnable by hand where they are; the tests import them.
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "scripts" / "lib")]

import morse_analysis  # noqa: E402
import x11_tool  # noqa: E402

# What the end-to-end tests run, by the package that brings it (scripts/deps/test.txt).
REQUIRED_COMMANDS = {
    "Xvfb": "xvfb", "xdotool": "xdotool", "xwininfo": "x11-utils", "xprop": "x11-utils",
    "import": "imagemagick", "convert": "imagemagick", "identify": "imagemagick",
    "xrdb": "x11-xserver-utils",
    "pulseaudio": "pulseaudio", "pactl": "pulseaudio-utils", "parec": "pulseaudio-utils",
    "sox": "sox", "multimon-ng": "multimon-ng", "prlimit": "util-linux",
    # The listening keyer's client and reference; /usr/sbin is not on an ordinary user's PATH.
    "tlf": "tlf", "/usr/sbin/cwdaemon": "cwdaemon",
    # The rig's PTT through Hamlib's network daemon (its dummy rig).
    "rigctld": "libhamlib-utils",
    # The peers the side-by-side benchmark measures Clatterbox against.
    "xcwcp": "xcwcp", "cw": "cw",
}


def environment(extra=None, base=None):
    """os.environ (or `base`) with `extra` laid over it; a None value removes that name."""
    env = dict(os.environ if base is None else base)
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def wait_until(condition, timeout, step=0.05):
    """Polls `condition` until it returns something true (which is returned) or `timeout` passes
    (None)."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


def stop_process(process, timeout=10):
    """Terminates a process we started (no-op when it has ended) and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def stop_group(process, timeout=10):
    """Terminates the process group that a process leads (started with process_group=0: what it
    started, too, unless that left the group) and reaps the process."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        try:
            process.wait(timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    process.wait()


def running(name):
    """Whether a process of that name (its comm, exactly) runs on the machine."""
    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            if comm.read_text().strip() == name:
                return True
        except OSError:
            pass
    return False


def make_realtime(pid):
    """Round-robin real-time priority 10 for every thread of the process, as RealtimeKit gives a
    desktop's sound server; False when the machine does not allow it."""
    return subprocess.run(["chrt", "-a", "-r", "-p", "10", str(pid)],
                          capture_output=True).returncode == 0


def retry(name, attempts, check, why):
    """Runs `check` (which raises AssertionError on a failure) up to `attempts` times, announcing
    every retry with `why`; the last failure is raised. For checks whose timing goes through the
    sound server or a busy machine: a fault of ours fails every attempt."""
    for attempt in range(1, attempts + 1):
        try:
            return check()
        except AssertionError as e:
            if attempt == attempts:
                raise
            first = str(e).splitlines()[0] if str(e) else "failed"
            print(f"({name}: attempt {attempt} of {attempts} failed: {first}; retrying: {why})",
                  flush=True)


# ---------------------------------------------------------------------------------------------
# The virtual display

class Display:
    """Xvfb on a display number it picks itself (-displayfd), 1280x1024x24 unless `screen` says
    otherwise. `keep_resources`: the X resources (xrdb) stay when the last client goes, which Xvfb
    otherwise resets."""

    def __init__(self, screen="1280x1024x24", keep_resources=False):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp",
             *(["-noreset"] if keep_resources else [])],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            stop_process(self.process)
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.env = {"DISPLAY": self.name}

    def stop(self):
        stop_process(self.process)


# ---------------------------------------------------------------------------------------------
# The sound server

class _PulseServer:
    """What both sound servers share: a PulseAudio protocol socket, the null sink "nullsink"
    (48000 Hz, 2 channels) as the default sink, `env` with what a client needs to reach it."""

    SINK = "nullsink"
    MONITOR = "nullsink.monitor"

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=os.environ | self.env, capture_output=True)

    def stream_queue(self):
        """The newest client stream as the server reports it: "buffer + sink latency ms", or
        None without one."""
        listing = self.pactl("list", "sink-inputs").stdout.decode(errors="replace")
        buffer = re.findall(r"Buffer Latency: (\d+)", listing)
        sink = re.findall(r"Sink Latency: (\d+)", listing)
        if not buffer:
            return None
        return f"{int(buffer[-1]) / 1000:.1f} + {int(sink[-1]) / 1000 if sink else 0.0:.1f} ms"

    def share(self):
        """Lets other users' programs reach the server (the soak sends as an ordinary user): its
        runtime folders, private when made, become readable and searchable by all."""
        for folder in self.folders:
            folder.chmod(0o755)

    def make_realtime(self):
        """Real-time priority for the processes that carry the sound, as a desktop's sound server
        has it (RealtimeKit), so that a busy machine starves neither it nor the sender; False when
        the machine does not allow it."""
        return all([make_realtime(pid) for pid in self.sound_pids])


class SoundServer(_PulseServer):
    """PulseAudio in its own runtime folder with the null sink as its default sink; `sink_args` add
    to the sink's arguments, such as "format=s24le"."""

    def __init__(self, *sink_args, realtime=False):
        self.dir = Path(tempfile.mkdtemp(prefix="clatterbox-pulse."))
        self.folders = [self.dir]
        sink = " ".join(["module-null-sink", f"sink_name={self.SINK}", "rate=48000", "channels=2",
                         *sink_args])
        self.log = self.dir / "pulseaudio.log"
        self.process = subprocess.Popen(
            ["pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=false", f"--load={sink}",
             f"--load=module-native-protocol-unix socket={self.dir}/native auth-anonymous=1"],
            env=os.environ | {"XDG_RUNTIME_DIR": str(self.dir), "HOME": str(self.dir)},
            stdout=self.log.open("w"), stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.sound_pids = [self.pid]
        self.env = {"PULSE_SERVER": f"unix:{self.dir}/native", "PULSE_RUNTIME_PATH": str(self.dir)}
        if not wait_until(lambda: self.pactl("info").returncode == 0, 5):
            self.stop()
            raise RuntimeError(f"PulseAudio did not start:\n{self.log.read_text()}")
        self.pactl("set-default-sink", self.SINK)
        if realtime and not self.make_realtime():
            print("(sound server left without real-time priority)", flush=True)

    def kill(self):
        """Kills the server as a crash would (SIGKILL)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        stop_process(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class TwoSinkServer(_PulseServer):
    """PulseAudio with two null sinks that SDL lists by their descriptions, as a rig's sound card
    and a headset beside each other: "RigSoundCard" (sink "rig", 48000 Hz stereo) and "Headset"
    (sink "headset", 44100 Hz mono, the default sink). sink(name) gives what a Recorder of that
    sink's monitor needs."""

    SINKS = {"rig": ("RigSoundCard", "rate=48000 channels=2"),
             "headset": ("Headset", "rate=44100 channels=1")}
    SINK = "headset"
    MONITOR = "headset.monitor"

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="clatterbox-pulse2."))
        self.folders = [self.dir]
        self.log = self.dir / "pulseaudio.log"
        loads = [f"--load=module-null-sink sink_name={name} {spec} "
                 f"sink_properties=device.description={description}"
                 for name, (description, spec) in self.SINKS.items()]
        self.process = subprocess.Popen(
            ["pulseaudio", "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=false", *loads,
             f"--load=module-native-protocol-unix socket={self.dir}/native auth-anonymous=1"],
            env=os.environ | {"XDG_RUNTIME_DIR": str(self.dir), "HOME": str(self.dir)},
            stdout=self.log.open("w"), stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.sound_pids = [self.pid]
        self.env = {"PULSE_SERVER": f"unix:{self.dir}/native", "PULSE_RUNTIME_PATH": str(self.dir)}
        if not wait_until(lambda: self.pactl("info").returncode == 0, 5):
            self.stop()
            raise RuntimeError(f"PulseAudio did not start:\n{self.log.read_text()}")
        self.pactl("set-default-sink", self.SINK)

    def sink(self, name):
        """The server as seen through the sink `name`: its monitor, for a Recorder."""
        view = types.SimpleNamespace(MONITOR=f"{name}.monitor", env=self.env)
        return view

    def stop(self):
        stop_process(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class PipeWireServer(_PulseServer):
    """PipeWire, its session manager WirePlumber (which links streams to sinks) and its PulseAudio
    server, as a desktop session runs them, in a runtime folder of their own with a session bus
    for WirePlumber; the null sink is loaded through the PulseAudio server."""

    PROGRAMS = ["pipewire", "wireplumber", "pipewire-pulse"]

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="clatterbox-pipewire."))
        self.folders = [self.dir, self.dir / "pulse"]
        self.processes = []
        env = os.environ | {"XDG_RUNTIME_DIR": str(self.dir), "HOME": str(self.dir)}
        try:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
            self.processes.append(bus)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            if not env["DBUS_SESSION_BUS_ADDRESS"]:
                raise RuntimeError("the session bus for WirePlumber did not start")
            for program in self.PROGRAMS:
                with (self.dir / f"{program}.log").open("w") as log:
                    self.processes.append(subprocess.Popen([program], env=env, stdout=log,
                                                           stderr=subprocess.STDOUT))
                # Each connects to the one before it: half a second lets that one come up.
                time.sleep(0.5)
            # The graph itself and the PulseAudio server, which carries each stream's data from
            # its client to the graph.
            self.sound_pids = [self.processes[1].pid, self.processes[3].pid]
            self.env = {"PULSE_SERVER": f"unix:{self.dir}/pulse/native"}
            if not wait_until(lambda: self.pactl("info").returncode == 0, 5):
                raise RuntimeError("PipeWire's PulseAudio server did not start:\n" + self.logs())
            loaded = self.pactl("load-module", "module-null-sink", f"sink_name={self.SINK}",
                                "rate=48000", "channels=2")
            if loaded.returncode != 0:
                raise RuntimeError(f"PipeWire's null sink could not be made: {loaded.stderr!r}")
            self.pactl("set-default-sink", self.SINK)
        except BaseException:
            self.stop()
            raise

    def logs(self):
        return "".join(f"{log.name}:\n{log.read_text(errors='replace')}"
                       for log in sorted(self.dir.glob("*.log")))

    def stop(self):
        # The bus goes last: WirePlumber is on it.
        for process in reversed(self.processes):
            stop_process(process)
            if process.stdout:
                process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Recorder:
    """parec of the sink's monitor into a file (s16le, 48000 Hz; .wav by its name, else raw),
    asking the server for `latency_ms`. A new stream on an idle null sink stalls for up to 2 s, so
    the recording starts `lead` seconds before the caller goes on; stop() records `tail` seconds
    more first. `realtime`: parec runs at real-time priority, so that a late reader cannot count
    as a hole in the sound."""

    def __init__(self, server, path, channels=1, lead=2.0, latency_ms=10, realtime=False):
        self.path = Path(path)
        kind = ["--file-format=wav"] if self.path.suffix == ".wav" else ["--raw"]
        self.process = subprocess.Popen(
            ["parec", "-d", server.MONITOR, f"--latency-msec={latency_ms}", "--format=s16le",
             "--rate=48000", f"--channels={channels}", *kind, str(self.path)],
            env=os.environ | server.env, stderr=subprocess.DEVNULL)
        if realtime and not make_realtime(self.process.pid):
            print("(recorder left without real-time priority)", flush=True)
        time.sleep(lead)

    def stop(self, tail=0.0):
        time.sleep(tail)
        stop_process(self.process)
        return self.path


# ---------------------------------------------------------------------------------------------
# The soak's desktop: an ordinary user, the system bus, RealtimeKit

class User:
    """An ordinary user to run programs as: run as root, `name` (made, with a home, when missing);
    run as anyone else, that user itself. Its programs get only the environment they are given
    (with HOME, USER and a plain PATH), in its home folder, each in a process group of its own
    but in the caller's session: the kernel schedules each session as a group of its own
    (autogroup), which would lift a program in a new session above the busy loops of the soak."""

    PATH = "/usr/local/bin:/usr/bin:/bin"

    def __init__(self, name):
        if os.geteuid() == 0:
            try:
                pwd.getpwnam(name)
            except KeyError:
                subprocess.run(["useradd", "-m", "-s", "/bin/sh", name], check=True)
        else:
            name = pwd.getpwuid(os.geteuid()).pw_name
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = entry.pw_name, entry.pw_uid, entry.pw_gid
        self.home = Path(entry.pw_dir)

    def start(self, args, env=None, **popen):
        """The program running as the user (a subprocess.Popen, the leader of its group)."""
        full = {"HOME": str(self.home), "USER": self.name, "PATH": self.PATH} | (env or {})
        if os.geteuid() != self.uid:
            popen |= {"user": self.uid, "group": self.gid,
                      "extra_groups": os.getgrouplist(self.name, self.gid)}
        return subprocess.Popen([str(a) for a in args], env=full, cwd=self.home,
                                process_group=0, **popen)

    def run(self, args, env=None, **popen):
        """Runs the program to the end, its input and output nowhere unless given; the exit
        status."""
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        process = self.start(args, env, **(quiet | popen))
        try:
            return process.wait()
        finally:
            stop_group(process)


class SystemBus:
    """The machine's D-Bus system bus: the one that answers, or else one started here (as root),
    which stop() ends."""

    SOCKET = Path("/run/dbus/system_bus_socket")

    def __init__(self):
        self.process = None
        if self.answers():
            return
        self.SOCKET.parent.mkdir(parents=True, exist_ok=True)
        self.SOCKET.unlink(missing_ok=True)  # left by a bus that was stopped
        self.process = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.SOCKET.exists, 5):
            self.stop()
            raise RuntimeError("the system bus did not start")

    @staticmethod
    def answers():
        return subprocess.run(["dbus-send", "--system", "--dest=org.freedesktop.DBus",
                               "--print-reply", "/", "org.freedesktop.DBus.GetId"],
                              capture_output=True).returncode == 0

    def stop(self):
        if self.process:
            stop_process(self.process)


class RealtimeKit:
    """polkit and RealtimeKit on the system bus, as on every desktop, each started here unless one
    runs already (as root), and a polkit rule that lets `user` have real-time priority: a desktop
    session is "active" to polkit, which then lets RealtimeKit grant it, and this user has no
    logind session. RealtimeKit's log, when it is started here, goes to `log`."""

    RULE = Path("/etc/polkit-1/rules.d/60-clatterbox-soak.rules")

    def __init__(self, user, log):
        self.log = Path(log)
        self.processes = []
        self.copier = None
        self.rule = None
        try:
            if not running("polkitd"):
                self.processes.append(subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"],
                                                       stdout=subprocess.DEVNULL,
                                                       stderr=subprocess.DEVNULL))
            if not running("rtkit-daemon"):
                # It sets its own file size limit to 0, so a log file would stop it at its first
                # line: the log goes through a pipe.
                rtkit = subprocess.Popen(["/usr/libexec/rtkit-daemon", "--stderr"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.processes.append(rtkit)
                self.copier = threading.Thread(target=self._copy, args=(rtkit.stdout,))
                self.copier.start()
            self.rule = self.RULE
            self.rule.write_text(
                "polkit.addRule(function(action, subject) {\n"
                "    if (action.id.indexOf(\"org.freedesktop.RealtimeKit1.\") == 0 &&"
                f" subject.user == \"{user.name}\")\n"
                "        return polkit.Result.YES;\n"
                "});\n")
            time.sleep(1)  # polkitd reads new rules on a change notification
        except BaseException:
            self.stop()
            raise

    def _copy(self, pipe):
        with self.log.open("wb") as out:
            for line in pipe:
                out.write(line)
                out.flush()

    def stop(self):
        if self.rule:
            self.rule.unlink(missing_ok=True)
        for process in reversed(self.processes):
            stop_process(process)
        if self.copier:
            self.copier.join(5)
            self.processes[-1].stdout.close()


# ---------------------------------------------------------------------------------------------
# The window program

def x11(function, *args):
    """Calls one of scripts/lib/x11_tool.py's functions on a connection of its own."""
    display = x11_tool.open_display()
    try:
        return function(display, *args)
    finally:
        x11_tool.xlib.XCloseDisplay(display)


def pixel(wid, x, y):
    """The window's pixel at (x, y) as (r, g, b)."""
    return x11(x11_tool.pixel, wid, x, y)


def screenshot(wid, path):
    subprocess.run(["import", "-window", str(wid), str(path)], check=True)
    return path


def window_tree():
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout


def message_box(timeout=20):
    """The error box: SDL gives it a UTF-8 WM_NAME that xdotool's name search does not read, and
    no class, so xwininfo lists it as "Clatterbox": () where the main window shows its class.
    Its window id, or None."""
    def find():
        for line in window_tree().splitlines():
            if '"Clatterbox": ()' in line:
                return int(line.split()[0], 16)
        return None
    return wait_until(find, timeout, 0.1)


def processes_with(name, value):
    """The processes whose environment has name=value (a test's own settings path finds every
    process the test started, also the copies a program starts of itself)."""
    wanted = f"{name}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                env = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if wanted in env:
                found.append(int(entry))
    return found


def visible_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "clatterbox"],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_pid(wid):
    out = subprocess.run(["xdotool", "getwindowpid", str(wid)], capture_output=True,
                         text=True).stdout.strip()
    return int(out) if out.isdigit() else None


def window_of(pid=None, timeout=20):
    """The visible Clatterbox window of that process (of any process when pid is None), as
    (window, pid); None when none shows within `timeout`."""
    def find():
        for wid in visible_windows():
            owner = window_pid(wid)
            if owner is not None and (pid is None or owner == pid):
                return wid, owner
        return None
    return wait_until(find, timeout, 0.1)


class App:
    """One run of the window program. stdout and stderr go to files in `dir`."""

    def __init__(self, binary, args, env, dir, name, wrapper=()):
        self.dir = Path(dir)
        self.out = self.dir / f"{name}.out"
        self.err = self.dir / f"{name}.err"
        self.process = subprocess.Popen([*wrapper, str(binary), *args], env=env,
                                        stdout=self.out.open("w"), stderr=self.err.open("w"))
        self.pid = self.process.pid
        self.wid = None

    def window(self, timeout=20):
        """Waits for the process's visible window; fails the test when none shows, saying whether
        the program had ended and, when not, where each of its threads was waiting."""
        found = window_of(self.pid, timeout)
        assert found, f"no window ({self.state()}); stderr: {self.stderr()!r}"
        self.wid = found[0]
        return self.wid

    def state(self):
        status = self.process.poll()
        if status is not None:
            return f"ended with status {status}"
        threads = []
        for task in sorted(Path(f"/proc/{self.pid}/task").glob("*")):
            try:
                name = (task / "comm").read_text().strip()
                wchan = (task / "wchan").read_text().strip() or "running"
            except OSError:
                continue
            threads.append(f"{name}: {wchan}")
        return "still running; threads " + ", ".join(threads)

    def focus(self, settle=0.5):
        if subprocess.run(["xdotool", "windowfocus", "--sync", str(self.wid)],
                          capture_output=True, timeout=10).returncode != 0:
            subprocess.run(["xdotool", "windowfocus", str(self.wid)], capture_output=True)
        time.sleep(settle)

    def stderr(self):
        return self.err.read_text()

    def alive(self):
        return self.process.poll() is None

    def close(self):
        """WM_DELETE_WINDOW, as a window manager's close button sends it."""
        x11_tool.close(self.wid)

    def wait(self, timeout=10):
        """The exit status; None when still running after `timeout`."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        stop_process(self.process)


class Apps:
    """The window program's runs of one test (or one module), with the settings file in `dir`
    (CLATTERBOX_CONFIG, not written before): start() runs one, stop_all() ends them all."""

    def __init__(self, binary, dir):
        self.binary = binary
        self.dir = Path(dir)
        self.config = self.dir / "config" / "settings.json"
        self.started = []

    def start(self, *args, env=None, name="app", wrapper=()):
        full = environment({"CLATTERBOX_CONFIG": str(self.config)} | (env or {}))
        app = App(self.binary, args, full, self.dir, name, wrapper)
        app.config = self.config
        self.started.append(app)
        return app

    def stop_all(self):
        for app in self.started:
            app.stop()
        # The copies a run started of itself (the display fallback) have the same settings path.
        # Only the program's own: Wine starts its system processes (services.exe, explorer.exe)
        # for the first program of a session with that program's environment, and stopping them
        # here would take Wine's services from under the next test's program.
        for pid in processes_with("CLATTERBOX_CONFIG", self.config):
            try:
                if self.binary.name not in Path(f"/proc/{pid}/cmdline").read_text(errors="replace"):
                    continue
                os.kill(pid, signal.SIGTERM)
            except (ProcessLookupError, FileNotFoundError):
                pass


def restore_default_signals():
    # A script's background job starts with SIGINT ignored, and an ignored signal stays ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Sender:
    """clatterbox-send with its settings file in `dir` (not written: the defaults, 20 wpm, 650 Hz,
    volume 0.5)."""

    def __init__(self, binary, dir):
        self.binary = binary
        self.dir = Path(dir)
        self.env = {"CLATTERBOX_CONFIG": str(self.dir / "settings.json")}
        self.started = []

    def start(self, *args, env=None, **popen):
        """A running sender (subprocess.Popen) with SIGINT at its default."""
        process = subprocess.Popen([str(self.binary), *args], env=environment(self.env | (env or {})),
                                   preexec_fn=restore_default_signals, **popen)
        self.started.append(process)
        return process

    def run(self, *args, env=None, name="send", timeout=None):
        """Runs it to the end: (status, stderr text, seconds taken). stderr is kept in
        `name`.err."""
        err = self.dir / f"{name}.err"
        t0 = time.monotonic()
        with err.open("w") as f:
            process = self.start(*args, env=env, stderr=f)
            try:
                status = process.wait(timeout)
            except subprocess.TimeoutExpired:
                stop_process(process)
                status = None
        return status, err.read_text(), time.monotonic() - t0

    def stop_all(self):
        for process in self.started:
            stop_process(process)


def heard(recording, **expect):
    """Measures a recording with tools/morse_analysis.py (expect: its analyse() arguments),
    prints the figures and fails with every check that does not pass."""
    try:
        report, problems = morse_analysis.analyse(str(recording), **expect)
    except (morse_analysis.Failure, OSError, wave.Error, subprocess.CalledProcessError) as e:
        raise AssertionError(f"{recording}: cannot be measured: {e}")
    print(morse_analysis.summary(recording, report), flush=True)
    assert not problems, f"{recording}: " + "; ".join(problems)
    return report
