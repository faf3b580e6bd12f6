"""The listening keyer (clatterbox-send --listen) with real clients, all on ports picked free for
the test, its sound recorded from the null sink and measured by tools/morse_analysis.py:

  - tlf's CQ key (F1) keyed exactly;
  - side by side with Debian's cwdaemon, the reference of the protocol, through the same sound
    server: the same datagrams (text, speed, tone, abort mid-message, replies) give the same
    text, speeds, tones, stop and replies; our timing is judged, the reference's printed;
  - a flood of 10,000 datagrams a second for 10 s of every kind of bad input during a message:
    the message keeps its exact timing and its reply, memory stays bounded;
  - clatterbox-send.exe under Wine listens too (Winsock), keyed from the Linux side.

Checks whose timing goes through the sound server make up to three attempts, each failure
announced; a fault of ours fails every attempt.
"""

import errno
import os
import random
import re
import socket
import subprocess
import threading
import time
import wave

import numpy as np
import pytest

import harness
from harness import morse_analysis
from tlf import free_udp_port, tlf  # noqa: F401 (fixture)

RATE = 48000
ATTEMPTS = 3
WHY_RETRY = "the null sink now and then drops a few milliseconds on a busy machine"


# --- Helpers ----------------------------------------------------------------------------------

def units(text):
    """The length of `text` keyed without Farnsworth, in dot units."""
    words = text.upper().split()
    total = 0
    for word in words:
        for ch in word:
            code = morse_analysis.MORSE[ch]
            total += sum(1 if e == "." else 3 for e in code) + len(code) - 1
        total += 3 * (len(word) - 1)
    return total + 7 * (len(words) - 1)


def seconds(text, wpm):
    return units(text) * 1.2 / wpm


def port_bound(port):
    """Whether something holds UDP port `port` on 127.0.0.1."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            return e.errno == errno.EADDRINUSE
    return False


class Client:
    """A logger's socket: datagrams to 127.0.0.1:`port`, and every reply kept with the monotonic
    time it came."""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.connect(("127.0.0.1", port))
        self.socket.settimeout(0.05)
        self.replies = []
        self._open = True
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while self._open:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.replies.append((time.monotonic(), data))

    def send(self, data):
        """Sends one datagram; returns when it was sent."""
        self.socket.send(data)
        return time.monotonic()

    def reply(self, after, timeout):
        """The first reply that came after `after` as (time, bytes), or None after `timeout` s."""
        def find():
            return next((r for r in list(self.replies) if r[0] > after), None)
        return harness.wait_until(find, timeout, 0.005)

    def close(self):
        self._open = False
        self._reader.join()
        self.socket.close()


def start_listening(send, work, name="listen", args=()):
    """clatterbox-send --listen on a free port: (process, port, its stderr file), once it says it
    listens."""
    port = free_udp_port()
    err = work / f"{name}.err"
    process = send.start(*args, "--listen", f"127.0.0.1:{port}", stderr=err.open("w"))
    ready = f"Listening on 127.0.0.1:{port}"
    harness.wait_until(lambda: ready in err.read_text() or process.poll() is not None, 15)
    assert ready in err.read_text(), f"status {process.poll()}: {err.read_text()}"
    return process, port, err


def marks_of(x):
    """The marks of a stretch of samples as (start, end) 50 % crossings, in samples."""
    env = morse_analysis.envelope(x, RATE)
    plateau = float(np.median(env[env > 0.5 * env.max()]))
    ups, downs = morse_analysis.crossings(env, 0.5 * plateau)
    if downs and ups and downs[0] < ups[0]:
        downs = downs[1:]
    return list(zip(ups, downs))


def pieces(recording, silence=0.7):
    """The recording (raw s16le mono) cut at every silence longer than `silence` s: a list of
    (samples as float, marks in them); each piece keeps 0.15 s of silence around it."""
    x = np.fromfile(recording, "<i2").astype(float) / 32768
    marks = marks_of(x)
    assert marks, f"{recording}: nothing heard"
    groups, current = [], [marks[0]]
    for mark in marks[1:]:
        if mark[0] - current[-1][1] > silence * RATE:
            groups.append(current)
            current = []
        current.append(mark)
    groups.append(current)
    margin = int(0.15 * RATE)
    cut = []
    for group in groups:
        a, b = max(0, int(group[0][0]) - margin), int(group[-1][1]) + margin
        cut.append((x[a:b], [(u - a, d - a) for u, d in group]))
    return cut


def write_wav(path, x):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(x * 32768), -32768, 32767).astype("<i2").tobytes())
    return path


def speed_of(marks):
    """The speed in wpm from the quickest mark-to-mark period (a dot and an element gap, two
    units): start to start, so the ramps' shape does not count."""
    period = min(b[0] - a[0] for a, b in zip(marks, marks[1:])) / RATE
    return 2 * 1.2 / period


# --- tlf ---------------------------------------------------------------------------------------

def test_tlf_cq_is_keyed_exactly(send, sound_server, record, work, tlf, figures):
    # tlf at 20 wpm with its tone at 700 Hz: it sends both when its main screen comes up, and its
    # CQ message when F1 is pressed.
    t0 = time.monotonic()
    process, port, err = start_listening(send, work)
    logger = None

    def attempt():
        nonlocal logger
        recorder = record(work / "tlf.raw")
        # The recording's lead goes by while tlf starts.
        logger = logger or tlf(port, speed=20, tone=700)
        logger.cq()
        time.sleep(seconds(logger.message, 20) + 0.3)
        recorder.stop(tail=0.3)
        assert process.poll() is None, f"the sender ended with {process.poll()}"
        harness.heard(recorder.path, expect=logger.message, wpm=20, tone=700)

    harness.retry("tlf's CQ", ATTEMPTS, attempt, WHY_RETRY)
    figures(f"tlf: \"{logger.message}\" keyed exactly; the sender said: "
            f"{err.read_text().strip()!r}; {time.monotonic() - t0:.1f} s")
