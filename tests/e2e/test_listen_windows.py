"""clatterbox-send.exe --listen under Wine (Winsock), keyed with datagrams from the Linux side: a
message with its reply, heard through the null sink, and the exit request; a port that cannot be
had exits 2 with the message. Wine's timing is printed, not judged (Wine gives the audio thread no
priority, see test_soak.py); the decoded text and the reply are judged, in up to three attempts,
each failure announced.
"""

import socket
import subprocess
import time

import pytest

import harness
from harness import morse_analysis
from test_listen import Client, seconds
from tlf import free_udp_port
from wine import wine_prefix, windows_tree  # noqa: F401 (fixtures)

MESSAGE = "paris paris"


class WineSender:
    """clatterbox-send.exe under Wine with its settings file in `dir` (given as a Windows path,
    not written: the defaults); every run is stopped at the end of the test."""

    def __init__(self, exe, dir):
        self.exe = exe
        self.dir = dir
        self.env = {"CLATTERBOX_CONFIG": "Z:" + str(dir / "settings.json").replace("/", "\\")}
        self.started = []

    def start(self, *args, name="send"):
        err = self.dir / f"{name}.err"
        process = subprocess.Popen(["wine", str(self.exe), *args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err.open("w"),
                                   env=harness.environment(self.env))
        self.started.append(process)
        return process, err

    def stop_all(self):
        for process in self.started:
            harness.stop_process(process)


@pytest.fixture
def wine_send(wine_prefix, windows_tree, sound_server, work):
    sender = WineSender(windows_tree / "bin/clatterbox-send.exe", work)
    yield sender
    sender.stop_all()


def test_windows_sender_keys_a_datagram_and_replies(wine_send, record, work, figures):
    t0 = time.monotonic()

    def attempt():
        port = free_udp_port()
        process, err = wine_send.start("--listen", f"127.0.0.1:{port}", name="listen")
        ready = f"Listening on 127.0.0.1:{port}"
        harness.wait_until(lambda: ready in err.read_text() or process.poll() is not None, 30)
        assert ready in err.read_text(), f"status {process.poll()}: {err.read_text()}"
        recorder = record(work / "wine.raw")
        try:
            with Client(port) as client:
                sent = client.send(MESSAGE.encode() + b"^")
                length = seconds(MESSAGE, 20)
                got = client.reply(sent, length + 10)
                status = client.exit_request(process, 15)
        finally:
            recorder.stop(tail=0.3)
        figures("wine: reply " + (f"{got[1]!r} {(got[0] - sent - length) * 1000:+.0f} ms after "
                                   f"the message's length" if got else "none")
                + f"; exit status {status} after the exit request")
        assert got and got[1] == MESSAGE.encode() + b"\r\n", f"reply {got}"
        assert got[0] - sent >= length, "replied before the message was keyed"
        assert status == 0, err.read_text()
        report, problems = morse_analysis.analyse(str(recorder.path), expect=MESSAGE, wpm=20,
                                                  tone=650)
        print(morse_analysis.summary(recorder.path, report), flush=True)
        timing = [p for p in problems if "off by more than" in p or "dropout" in p]
        figures(f"wine: timing (printed, not judged): {timing or 'every element within 0.5 ms'}")
        wrong = [p for p in problems if p not in timing]
        assert not wrong, "; ".join(wrong)

    harness.retry("wine listening", 3, attempt, "Wine's audio thread has no priority")
    figures(f"wine: {time.monotonic() - t0:.1f} s")


def held_by_linux(port, wine_send):
    """A Linux program's socket on the port; returns what ends the hold."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    return s.close


def held_by_windows(port, wine_send):
    """Another clatterbox-send.exe listening on the port, as when the keyer is started twice."""
    process, err = wine_send.start("--listen", str(port), name="first")
    ready = f"Listening on 127.0.0.1:{port}"
    harness.wait_until(lambda: ready in err.read_text() or process.poll() is not None, 30)
    assert ready in err.read_text(), f"the first sender: status {process.poll()}: {err.read_text()}"
    return lambda: harness.stop_process(process)


# Who holds 127.0.0.1:PORT while the sender is asked to listen there. (An address of no interface
# here is no case under Wine: Wine binds it all the same, where Windows refuses.)
BIND_FAILURES = [
    pytest.param(held_by_linux, id="held-by-linux"),
    pytest.param(held_by_windows, id="held-by-another-sender"),
]


@pytest.mark.parametrize("hold", BIND_FAILURES)
def test_windows_sender_exits_2_when_it_cannot_listen(wine_send, work, figures, hold):
    port = free_udp_port()
    release = hold(port, wine_send)
    address = f"127.0.0.1:{port}"
    try:
        process, err = wine_send.start("--listen", address, name="bind")
        try:
            status = process.wait(30)
        except subprocess.TimeoutExpired:
            status = f"still running after 30 s: {err.read_text()!r}"
    finally:
        release()
    message = err.read_text().strip()
    figures(f"wine: --listen {address} held: status {status}, {message!r}")
    assert status == 2
    assert f"cannot listen on {address}: " in message
