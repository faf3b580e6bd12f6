"""Fixtures of the end-to-end tests: the built tree, the virtual display and the sound server (one
of each per session), more sound servers with other sinks, the recorder of the sink's monitor, the
window program and clatterbox-send (each run with its own settings file, always stopped), a work
folder, and the printer of measured figures. What they start and stop lives in harness.py.

The display and the sound server are exported to the environment (DISPLAY, PULSE_SERVER,
PULSE_RUNTIME_PATH) for the session, as a desktop session has them; everything the tests start
inherits them.
"""

import os
from pathlib import Path

import pytest

import harness


class Build:
    """The built tree: CLATTERBOX_BUILD, or the repository's build/ (the one stage 10 builds)."""

    def __init__(self):
        self.root = harness.ROOT
        self.dir = Path(os.environ.get("CLATTERBOX_BUILD", self.root / "build")).resolve()
        self.clatterbox = self.dir / "bin" / "clatterbox"
        self.send = self.dir / "bin" / "clatterbox-send"
        # The modem-lines shim (target modem_lines), preloaded to log a program's serial lines.
        self.shim = self.dir / "tests" / "shim" / "libmodem_lines.so"

    def built(self, program):
        """`program` (or the shim) when it is built; fails the test otherwise."""
        if not program.exists():
            pytest.fail(f"{program} is not built")
        return program


@pytest.fixture(scope="session")
def build():
    return Build()


def _export(env):
    """Sets `env` in os.environ; returns what to put back."""
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    return saved


def _restore(saved):
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(scope="session")
def display():
    """The virtual display (harness.Display), exported as DISPLAY."""
    xvfb = harness.Display()
    saved = _export(xvfb.env)
    yield xvfb
    _restore(saved)
    xvfb.stop()


@pytest.fixture(scope="session")
def sound_servers():
    """Starts more sound servers: sound_servers("format=s24le") gives a harness.SoundServer whose
    null sink has those arguments too. Not exported: pass its `env` to what should use it. Each
    is stopped at the end of the session."""
    started = []

    def start(*sink_args, realtime=False):
        server = harness.SoundServer(*sink_args, realtime=realtime)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="session")
def sound_server(sound_servers):
    """The session's sound server (harness.SoundServer, null sink "nullsink", real-time priority
    where the machine allows it), exported as PULSE_SERVER and PULSE_RUNTIME_PATH."""
    server = sound_servers(realtime=True)
    saved = _export(server.env)
    yield server
    _restore(saved)


@pytest.fixture
def work(tmp_path):
    """A fresh work folder for the test."""
    return tmp_path


@pytest.fixture
def record(sound_server):
    """record(path, channels=1, server=None) starts recording the sink's monitor (of the session's
    server unless another is given) and returns a harness.Recorder; stop() ends it, and whatever
    is still recording at the end of the test is stopped."""
    recorders = []

    def start(path, channels=1, server=None):
        recorder = harness.Recorder(server or sound_server, path, channels)
        recorders.append(recorder)
        return recorder

    yield start
    for recorder in recorders:
        recorder.stop()


@pytest.fixture
def clatterbox(build, display, work):
    """clatterbox(*args, env=None, name="app", wrapper=()) starts the window program (a
    harness.App) with its settings file in the work folder (CLATTERBOX_CONFIG, not written
    before the test); `env` adds to or, with a None value, removes from the environment. Every
    run is stopped at the end of the test."""
    apps = harness.Apps(build.built(build.clatterbox), work)
    yield apps.start
    apps.stop_all()


@pytest.fixture(scope="module")
def clatterbox_module(build, display, tmp_path_factory):
    """The same as clatterbox for a window that lives through a module's tests."""
    apps = harness.Apps(build.built(build.clatterbox), tmp_path_factory.mktemp("module"))
    yield apps.start
    apps.stop_all()


@pytest.fixture
def send(build, work):
    """clatterbox-send (a harness.Sender) with its settings file in the work folder: send.run(...)
    runs it to the end, send.start(...) starts it; every run is stopped at the end of the test."""
    sender = harness.Sender(build.built(build.send), work)
    yield sender
    sender.stop_all()


@pytest.fixture(scope="session")
def figures():
    """figures(line) prints a measured figure; the suite runs with -s, so CTest's output keeps
    them."""
    def show(line):
        print(line, flush=True)
    return show
