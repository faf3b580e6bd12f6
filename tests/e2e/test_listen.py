"""The listening keyer (clatterbox-send --listen) with real clients, all on ports picked free for
the test, its sound recorded from the null sink and measured by tools/morse_analysis.py:

  - tlf's CQ key (F1) keyed exactly;
  - side by side with Debian's cwdaemon, the reference of the protocol, through the same sound
    server: the same datagrams (text, speed, tone, abort mid-message, replies) give the same
    text, speeds, tones, stop and replies; our timing is judged, the reference's printed;
  - a flood of 10,000 datagrams a second for 10 s of every kind of bad input during a message:
    the message keeps its exact timing and its reply, memory stays bounded;
  - an abort with a reply waiting, also with the next message right behind it: "break" within
    50 ms, as cwdaemon answers (whose delays are printed);
  - where ours differs from the reference (requests between queued texts), what ours does.

clatterbox-send.exe under Wine listens in test_listen_windows.py.

Checks whose timing goes through the sound server make up to three attempts, each failure
announced; a fault of ours fails every attempt.
"""

import errno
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

    def exit_request(self, process, timeout):
        """Asks the listening program to exit: its exit status, waited for up to `timeout` s."""
        self.send(ESC + b"5")
        return process.wait(timeout)

    def close(self):
        self._open = False
        self._reader.join()
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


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
    units): start to start, so the ramps' shape does not count. None for a single mark."""
    if len(marks) < 2:
        return None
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


# --- Side by side with cwdaemon ------------------------------------------------------------------

CWDAEMON = "/usr/sbin/cwdaemon"
ESC = b"\x1b"
ABORT_AFTER = 1.0  # seconds into the last message
# What a logger sends, one step at a time: its datagrams, the reply it then waits for (None: the
# abort comes ABORT_AFTER s into the message), and what is heard: the text at wpm and tone. Each
# step waits for the previous one's reply, as a logger waits for "message sent"; the silence in
# between cuts the recording into one stretch a step. Both keyers start at 20 wpm and 650 Hz.
SCRIPT = [
    # A short first message: cwdaemon's first sound after its stream opens is now and then broken.
    ([b"e^"], b"e\r\n", "E", 20, 650),
    ([ESC + b"h1", b"paris"], b"h1\r\n", "PARIS", 20, 650),  # the reply request
    ([ESC + b"230", b"paris^"], b"paris\r\n", "PARIS", 30, 650),  # speed, and the caret
    ([ESC + b"3800", b"test^"], b"test\r\n", "TEST", 30, 800),  # tone
    ([b"paris paris paris"], None, "PARIS PARIS PARIS", 30, 800),  # aborted
]


@pytest.fixture
def cwdaemon(sound_server, work):
    """cwdaemon() starts Debian's cwdaemon in the foreground on a free port, sounding through
    the session's PulseAudio server and keying no device: (process, port) once its port is
    bound. Every run is stopped at the end of the test."""
    started = []
    # As the sound server, it runs with real-time priority where the machine allows it: without,
    # a busy machine breaks up libcw's tones in most runs.
    priority = ["chrt", "-r", "10"]
    if subprocess.run([*priority, "true"], capture_output=True).returncode != 0:
        print("(cwdaemon left without real-time priority)", flush=True)
        priority = []

    def start(*args):
        port = free_udp_port()
        log = work / f"cwdaemon{len(started)}.log"
        process = subprocess.Popen([*priority, CWDAEMON, "-n", "-p", str(port), "-x", "p", "-d",
                                    "null", *args],
                                   stdout=log.open("w"), stderr=subprocess.STDOUT)
        started.append(process)
        harness.wait_until(lambda: port_bound(port) or process.poll() is not None, 10)
        assert process.poll() is None and port_bound(port), log.read_text()
        return process, port

    yield start
    for process in started:
        harness.stop_process(process)


def play_script(port, record, recording):
    """Plays SCRIPT to 127.0.0.1:port while recording: the recording, and per step with a reply
    (the reply expected, the reply got or None, seconds from the text's datagram to the reply
    beyond the message's own length)."""
    recorder = record(recording)
    replies = []
    try:
        with Client(port) as client:
            for datagrams, reply, text, wpm, _ in SCRIPT:
                for datagram in datagrams:
                    sent = client.send(datagram)
                if reply is None:
                    time.sleep(ABORT_AFTER)
                    client.send(ESC + b"4")
                    time.sleep(0.5)
                    continue
                got = client.reply(sent, seconds(text, wpm) + 3)
                replies.append((reply, got and got[1], got and got[0] - sent - seconds(text, wpm)))
                time.sleep(0.9)
    finally:
        recorder.stop(tail=0.2)
    return recorder.path, replies


class ReferenceBroke(AssertionError):
    """The reference's own sound broke up (a mark split by a hole): nothing to compare with."""


def heard_script(name, recording, replies, judged, work, figures):
    """Checks what a keyer made of SCRIPT: every step's text, speed and tone, the stop at the
    abort, the replies. With `judged`, every element must also be exact within 0.5 ms; otherwise
    the timing errors are printed, and a step whose sound broke up raises ReferenceBroke."""
    got = pieces(recording)
    assert len(got) == len(SCRIPT), \
        f"{name}: {len(got)} stretches of sound, expected {len(SCRIPT)} (one a step)"
    for i, ((x, marks), (_, reply, text, wpm, tone)) in enumerate(zip(got, SCRIPT)):
        aborted = reply is None
        if aborted:
            # The last mark is the one the abort cut: the rest is measured.
            sounded = (marks[-1][1] - marks[0][0]) / RATE
            x = x[: int(marks[-1][0] - 0.003 * RATE)]
            marks = marks[:-1]
        speed = speed_of(marks)
        wav = write_wav(work / f"{name}-{i + 1}.wav", x)
        expect = None if aborted else text
        if judged:
            report = harness.heard(wav, expect=expect, wpm=wpm, tone=tone, multimon=not aborted)
        else:
            report, _ = morse_analysis.analyse(str(wav), expect=expect, wpm=wpm, tone=tone,
                                               multimon=False)
        decoded = report["runs"][0]["text"] if len(report["runs"]) == 1 else "?"
        shown = "?" if speed is None else f"{speed:.2f}"
        figures(f"{name} step {i + 1}: \"{decoded}\" at {shown} wpm (expected {wpm}), "
                f"{report['tone_hz']} Hz (expected {tone}), worst error ms {report['worst_ms']}"
                + (f"; sounded {sounded:.3f} s of a message sent {ABORT_AFTER} s before the abort"
                   if aborted else ""))
        breaks = sum(run["breaks"] for run in report["runs"])
        if not judged and breaks:
            raise ReferenceBroke(f"{name} step {i + 1}: its sound broke up ({breaks} breaks)")
        assert speed is None or abs(speed - wpm) <= 0.05 * wpm, \
            f"{name} step {i + 1}: {speed:.2f} wpm, not {wpm}"
        assert abs(report["tone_hz"] - tone) <= 1, f"{name} step {i + 1}: {report['tone_hz']} Hz"
        if aborted:
            words = " ".join(decoded.split())
            assert words and text.startswith(words[:-1]), \
                f"{name}: \"{decoded}\" before the abort is not the start of \"{text}\""
            assert sounded <= ABORT_AFTER + 0.2, f"{name}: sounded {sounded:.3f} s: no stop"
        else:
            assert " ".join(decoded.split()) == text, f"{name} step {i + 1}: \"{decoded}\""
    for expected, reply, late in replies:
        figures(f"{name} reply {expected!r}: " + (f"{reply!r}, {late * 1000:+.0f} ms after "
                                                   f"the message's length" if reply else "none"))
        assert reply == expected, f"{name}: reply {reply!r}, expected {expected!r}"


def test_side_by_side_with_cwdaemon(send, cwdaemon, record, work, figures):
    t0 = time.monotonic()
    attempts = iter(range(1, ATTEMPTS + 1))

    def reference():
        process, port = cwdaemon("-s", "20", "-T", "650")
        try:
            # Each attempt's recording is kept, for a look at what broke.
            recording, replies = play_script(port, record, work / f"cwdaemon{next(attempts)}.raw")
        finally:
            harness.stop_process(process)
        heard_script("cwdaemon", recording, replies, False, work, figures)

    # libcw's tones break up now and then on a busy machine even with real-time priority, most
    # often in the first message after its stream opens: tried again, announced. A reference that
    # broke up every time leaves nothing to compare with: said so, and ours is still judged. A
    # reference heard whole that differs from the script fails.
    try:
        harness.retry("cwdaemon", ATTEMPTS, reference, "its sound broke up")
    except ReferenceBroke as e:
        figures(f"(cwdaemon broke up in all {ATTEMPTS} attempts, the last at {e}; its side is "
                "printed, not compared)")
    t1 = time.monotonic()

    def ours():
        process, port, err = start_listening(send, work, args=("--wpm", "20", "--tone", "650"))
        try:
            recording, replies = play_script(port, record, work / "ours.raw")
        finally:
            harness.stop_process(process)
        heard_script("clatterbox-send", recording, replies, True, work, figures)
        for _, _, late in replies:
            assert 0 <= late <= 0.5, f"replied {late * 1000:+.0f} ms after the message's length"

    harness.retry("clatterbox-send", ATTEMPTS, ours, WHY_RETRY)
    figures(f"side by side: cwdaemon {t1 - t0:.1f} s, clatterbox-send {time.monotonic() - t1:.1f} s")


def tone_of(x, mark):
    """The pitch of one mark in Hz (the peak of its spectrum, to 1 Hz)."""
    a, b = int(mark[0]), int(mark[1])
    spectrum = np.abs(np.fft.rfft(x[a:b] * np.hanning(b - a), RATE))
    return float(np.argmax(spectrum))


# As measured with cwdaemon 0.10.2 through the same sound server, cwdaemon keys each text at the
# speed and tone of its arrival (five E at 20 wpm and 650 Hz, five at 40 wpm, then five at 40 wpm
# and 900 Hz). The speed here is the same; the tone moves as the slider does, and what is not yet
# keyed follows it.
def test_requests_between_queued_texts(send, sound_server, record, work, figures):
    def attempt():
        process, port, _ = start_listening(send, work, args=("--wpm", "20", "--tone", "650"))
        recorder = record(work / "queued.raw")
        try:
            with Client(port) as client:
                for datagram in [b"eeeee", ESC + b"240", b"eeeee", ESC + b"3900", b"eeeee^"]:
                    sent = client.send(datagram)
                assert client.reply(sent, 10), "no reply"
        finally:
            recorder.stop(tail=0.3)
            harness.stop_process(process)
        x = np.fromfile(recorder.path, "<i2").astype(float) / 32768
        heard = [(round((b - a) / RATE * 1000), round(tone_of(x, (a, b))))
                 for a, b in marks_of(x)]
        figures(f"queued behind text: (ms, Hz) of each dot: {heard}")
        # A dot at 20 wpm is 60 ms, at 40 wpm 30 ms; 1 ms and 2 Hz of room for the measure. The
        # datagrams come together, so at most the first dot is keyed before the requests.
        assert len(heard) == 15, heard
        for i, got in enumerate(heard):
            assert abs(got[0] - (60 if i < 5 else 30)) <= 1, heard
            assert i == 0 or abs(got[1] - 900) <= 2, heard

    harness.retry("queued behind text", ATTEMPTS, attempt, WHY_RETRY)


# An abort while a reply waits, as a logger sends it: the datagrams before it, how long into the
# message it comes, and a message right behind it (or none). Each is answered "break" at once, and
# the message behind it has its own reply after that.
ABORT_CASES = [
    ("mid-message", [ESC + b"h1", b"paris paris"], 0.5, None),
    ("as the message starts", [b"paris paris^"], 0.0, None),
    ("with a new message right behind it", [b"paris paris^"], 0.5, b"eeee^"),
]
# cwdaemon answers within a millisecond or two; a busy machine may hold any process up by some
# tens of milliseconds now and then, which the retries take.
BREAK_WITHIN = 0.05


def abort_replies(port, datagrams, wait, behind, expected):
    """Sends `datagrams`, the abort `wait` s later and `behind` (if any) right after it: the
    replies since the first datagram as (seconds after the abort, bytes), once `expected` of them
    came or 5 s went by."""
    with Client(port) as client:
        first = time.monotonic()
        for datagram in datagrams:
            client.send(datagram)
        time.sleep(wait)
        aborted = client.send(ESC + b"4")
        if behind:
            client.send(behind)
        harness.wait_until(lambda: len(client.replies) >= expected, 5, 0.005)
        return [(t - aborted, data) for t, data in list(client.replies) if t >= first]


def shown(replies):
    return ", ".join(f"{data!r} {late * 1000:+.1f} ms" for late, data in replies) or "none"


def test_abort_answers_the_reply_request_with_break(send, cwdaemon, work, figures):
    """As cwdaemon: a reply waiting for a message that an abort cuts off is "break", at once."""
    for name, datagrams, wait, behind in ABORT_CASES:
        expected = [b"break\r\n"] + ([behind.rstrip(b"^") + b"\r\n"] if behind else [])
        process, port = cwdaemon("-s", "20")
        try:
            reference = abort_replies(port, datagrams, wait, behind, len(expected))
        finally:
            harness.stop_process(process)
        figures(f"abort {name}: cwdaemon replied {shown(reference)} after it")

        def attempt():
            process, port, _ = start_listening(send, work)
            try:
                got = abort_replies(port, datagrams, wait, behind, len(expected))
            finally:
                harness.stop_process(process)
            figures(f"abort {name}: clatterbox-send replied {shown(got)} after it")
            assert [data for _, data in got] == expected, shown(got)
            assert 0 <= got[0][0] <= BREAK_WITHIN, \
                f"abort {name}: \"break\" {got[0][0] * 1000:.1f} ms after the abort"

        harness.retry(f"abort {name}", ATTEMPTS, attempt,
                      "a busy machine may hold the sender up for some tens of milliseconds")


# --- A flood of bad datagrams ----------------------------------------------------------------

FLOOD_RATE = 10_000  # datagrams a second
FLOOD_SECONDS = 10
FLOOD_MESSAGE = "paris paris paris paris"  # 11.6 s at 20 wpm: the flood falls inside it
UDP_MAX = 65507  # the most an IPv4 datagram carries
# Bytes with no Morse code and no white space: control characters (NUL among them, not ESC), the
# signs without a code (not the caret, which would end a text, nor cwdaemon's signs in a text:
# * < > ! are keyed as prosigns, ~ is a half space), and every byte at or above 0x80 but the lead
# bytes of the white space characters above U+007F. As text they key nothing, so the message goes
# on alone; the parser and the text's reader still see every kind of byte.
KEYLESS = bytes([*range(0x00, 0x09), *range(0x0E, 0x1B), *range(0x1C, 0x20), *b"#%[\\]`{|}",
                 0x7F, *[b for b in range(0x80, 0x100) if b not in (0xC2, 0xE1, 0xE2, 0xE3)]])
# Requests that are malformed, out of range, unknown or for hardware there is none of: each is
# ignored, none changes what is keyed.
BAD_REQUESTS = [
    ESC, ESC + b"2", ESC + b"20", ESC + b"261", ESC + b"2abc", ESC + b"230x", ESC + b"2+-3",
    ESC + b"2 30 ", ESC + b"230.5", ESC + b"2\x0030", ESC + b"2" + b"9" * UDP_MAX,
    ESC + b"3-1", ESC + b"34001", ESC + b"30x10", ESC + b"3", ESC + b"3" + b" " * 300 + b"650",
    ESC + b"g101", ESC + b"g-1", ESC + b"g50%", ESC + b"751", ESC + b"7-51", ESC + b"7x",
    ESC + b"a2", ESC + b"c11", ESC + b"fx", ESC + b"8", ESC + b"8ttyS0", ESC + b"a1", ESC + b"d60",
    ESC + b"e7", ESC + b"6", ESC + b"96789", ESC + b"z", ESC + b"Z1", ESC + b"H", ESC + b"\xff",
    ESC + b"\x00", ESC * 300,
    # Invalid UTF-8, NUL and line ends as text, and nothing at all.
    b"\xff", b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80", b"\xf4\x90\x80\x80",
    b"\x00", b"\x00" * 1000, b"", b"\r\n", b"\n" * UDP_MAX,
]


def flood_pool(rng, size=600):
    """The flood's datagrams: the bad requests and random keyless bytes of any length up to the
    largest datagram (spread evenly over the orders of magnitude)."""
    pool = list(BAD_REQUESTS)
    while len(pool) < size:
        length = min(UDP_MAX, int(round(10 ** rng.uniform(0, np.log10(UDP_MAX)))))
        pool.append(bytes(rng.choice(KEYLESS) for _ in range(length)))
    rng.shuffle(pool)
    return pool


def flood(client, pool, stop_at):
    """Sends the pool round and round through `client` at FLOOD_RATE until `stop_at` (a
    monotonic time); returns how many were sent."""
    start, sent = time.monotonic(), 0
    while True:
        now = time.monotonic()
        if now >= stop_at:
            return sent
        due = int((now - start) * FLOOD_RATE)
        while sent < due:
            try:
                client.send(pool[sent % len(pool)])
            except OSError:
                pass  # ECONNREFUSED from an earlier one: the count is of tries
            sent += 1
        time.sleep(0.001)


def memory(pid):
    """VmHWM and VmRSS of a process in KiB."""
    status = open(f"/proc/{pid}/status").read()
    return {k: int(re.search(rf"^{k}:\s+(\d+) kB", status, re.M)[1]) for k in ("VmHWM", "VmRSS")}


def test_flood_of_bad_datagrams_during_a_message(send, sound_server, record, work, figures):
    pool = flood_pool(random.Random(1))
    t0 = time.monotonic()

    def attempt():
        process, port, err = start_listening(send, work, name="flood", args=("--wpm", "20"))
        recorder = record(work / "flood.raw")
        try:
            with Client(port) as client:
                before = memory(process.pid)
                sent_at = client.send(FLOOD_MESSAGE.encode() + b"^")
                time.sleep(0.5)
                # From the logger's own socket, whose reply comes after the flood all the same.
                count = flood(client, pool, time.monotonic() + FLOOD_SECONDS)
                flooded = time.monotonic() - sent_at - 0.5
                after = memory(process.pid)
                length = seconds(FLOOD_MESSAGE, 20)
                got = client.reply(sent_at, length + 5)
                status = client.exit_request(process, 10)
        finally:
            recorder.stop(tail=0.3)
            harness.stop_process(process)
        notes = err.read_text().splitlines()
        figures(f"flood: {count} datagrams in {flooded:.2f} s ({count / flooded:.0f} a second, "
                f"{sum(len(pool[i % len(pool)]) for i in range(count)) / 2**20:.0f} MiB); "
                f"VmHWM {before['VmHWM']} -> {after['VmHWM']} KiB, VmRSS {before['VmRSS']} -> "
                f"{after['VmRSS']} KiB; {len(notes)} lines on stderr; reply "
                + (f"{got[1]!r} {(got[0] - sent_at - length) * 1000:+.0f} ms after the "
                   f"message's length" if got else "none") + f"; exit status {status}")
        assert count >= 0.9 * FLOOD_RATE * FLOOD_SECONDS, "the flood fell short"
        assert status == 0, f"the sender ended with status {status}: {notes[-5:]}"
        assert after["VmHWM"] - before["VmHWM"] <= 8 * 1024, "memory grew in the flood"
        # A few lines per kind of note and second, not one per datagram.
        assert len(notes) <= 40 * (FLOOD_SECONDS + 2), notes[:50]
        assert got and got[1] == FLOOD_MESSAGE.encode() + b"\r\n"
        assert got[0] - sent_at >= length, "replied before the message was keyed"
        harness.heard(recorder.path, expect=FLOOD_MESSAGE, wpm=20, tone=650)

    harness.retry("flood", ATTEMPTS, attempt, WHY_RETRY)
    figures(f"flood: {time.monotonic() - t0:.1f} s")
