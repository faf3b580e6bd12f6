"""Listening tests: clatterbox-send through a real PulseAudio server (null sink), recorded from the
sink's monitor and measured by tools/morse_analysis.py (tone, every mark and gap, dropouts, own
decode and multimon-ng's); the same checks on a --wav file; text on standard input keyed as it is
read, and prosigns; stopping with a signal; the status when nothing can be heard; the silent
clock's real-time pace; a 24-bit sink.
"""

import fcntl
import os
import pty
import re
import signal
import subprocess
import termios
import threading
import time
import wave

import numpy as np
import pytest

import harness
import sync_probe

# What is sent, and what the recording must show: "paris paris" at 20 wpm, and at 20/10 Farnsworth.
LISTENING = [
    pytest.param([], dict(expect="PARIS PARIS", wpm=20, tone=650), id="standard"),
    pytest.param(["--overall", "10"], dict(expect="PARIS PARIS", wpm=20, overall=10, tone=650),
                 id="farnsworth"),
]


@pytest.mark.parametrize("send_args, expect", LISTENING)
def test_wav_file_passes_the_listening_checks(send, work, send_args, expect):
    wav = work / "sent.wav"
    status, err, _ = send.run("--wav", str(wav), *send_args, "paris paris")
    assert status == 0, err
    harness.heard(wav, **expect)


def test_wav_file_through_a_pipe_passes_the_listening_checks(send, work):
    # `--wav /dev/stdout` into a pipe, as `clatterbox-send --wav /dev/stdout text | sox ...` uses
    # it: the whole file, header first, nothing on standard error.
    p = send.start("--wav", "/dev/stdout", "paris paris", stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    data, err = p.communicate(timeout=120)
    assert p.returncode == 0, err.decode()
    assert err == b""
    piped = work / "piped.wav"
    piped.write_bytes(data)
    harness.heard(piped, expect="PARIS PARIS", wpm=20, tone=650)


@pytest.mark.parametrize("send_args, expect", LISTENING)
def test_heard_through_the_sound_server(send, sound_server, record, work, send_args, expect):
    # On this virtual machine the null sink now and then plays a few milliseconds of silence into
    # a long gap (rare since the sound server keeps six periods queued): up to four attempts, each
    # failure announced; a real fault fails every attempt.
    def attempt():
        recorder = record(work / "heard.raw")
        status, err, _ = send.run(*send_args, "paris paris")
        recorder.stop(tail=0.3)
        assert status == 0 and "Sound: Null Output" in err.splitlines(), f"status {status}: {err}"
        harness.heard(recorder.path, **expect)

    harness.retry("heard through the sound server", 4, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


# --- Standard input keyed as it is read ------------------------------------------------------------

def _stamped_recording():
    """A recording of the sink's monitor whose every read is stamped on the monotonic clock
    (tools/sync_probe.py), started early enough for the null sink's stall on a new stream."""
    recorder = sync_probe.Recorder()
    recorder.start()
    time.sleep(2)
    return recorder


def _heard_runs(recorder, work, name, **expect):
    """The recording's mono samples saved to `name`.raw and measured as sendings apart: (report,
    problems, the tone's rising edges on the monotonic clock)."""
    x, start, rate = recorder.signal()
    path = work / f"{name}.raw"
    np.clip(x * 32768, -32768, 32767).astype("<i2").tofile(path)
    report, problems = harness.morse_analysis.analyse(str(path), runs=True, multimon=False,
                                                      **expect)
    print(harness.morse_analysis.summary(path, report), flush=True)
    rising = [t for t, up in sync_probe.tone_edges(x, start, rate) if up]
    return report, problems, rising


def _send_pieces(send, pieces, args=()):
    """Starts the sender reading a pipe and writes `pieces`, (seconds to wait first, bytes) each,
    then closes it: (process, stderr file, monotonic start, instant of each write)."""
    err = send.dir / "pieces.err"
    with err.open("w") as f:
        t0 = time.monotonic()
        p = send.start(*args, stdin=subprocess.PIPE, stderr=f)
    written = []
    for wait, data in pieces:
        time.sleep(wait)
        p.stdin.write(data)
        p.stdin.flush()
        written.append(time.monotonic())
    p.stdin.close()
    return p, err, t0, written


def test_standard_input_is_keyed_as_it_is_read(send, sound_server, work, figures):
    # `(echo eee; sleep 4; echo ttt) | clatterbox-send`: the first tone within 0.5 s of the start
    # (reading to the end first took 4.3 s), the second line as soon as it is written, the whole
    # text exact, and the run over once the last letter has been heard.
    def attempt():
        recorder = _stamped_recording()
        try:
            p, err, t0, written = _send_pieces(send, [(0, b"eee\n"), (4, b"ttt\n")])
            status = p.wait(timeout=30)
            ended = time.monotonic()
            time.sleep(0.3)
        finally:
            recorder.stop()
        assert status == 0, f"status {status}: {err.read_text()}"
        report, problems, rising = _heard_runs(recorder, work, "pieces", wpm=20, tone=650)
        texts = [r["text"] for r in report["runs"]]
        assert texts == ["EEE", "TTT"], f"heard {texts}"
        second = next(t for t in rising if t > written[1])
        figures(f"pipe: first tone {rising[0] - t0:.3f} s after the start, the second line's "
                f"{second - written[1]:.3f} s after it was written, ended "
                f"{ended - rising[-1]:.3f} s after the last rising edge")
        assert not problems, "; ".join(problems)
        assert rising[0] - t0 <= 0.5, f"first tone {rising[0] - t0:.3f} s after the start"
        assert second - written[1] <= 0.5, f"the second line {second - written[1]:.3f} s late"

    harness.retry("keyed as it is read", 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


def _start_at_terminal(send):
    """The sender on a pseudo-terminal that is its controlling terminal, as in a shell: (process,
    the terminal's master side, its slave side kept open to read the mode, what the terminal
    shows so far as a list of chunks, filled by a thread)."""
    master, slave = pty.openpty()

    def become_session():
        harness.restore_default_signals()
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen([str(send.binary)], env=harness.environment(send.env), stdin=slave,
                         stdout=slave, stderr=slave, preexec_fn=become_session)
    send.started.append(p)
    shown = []

    def copy():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if not data:
                return
            shown.append(data)
    threading.Thread(target=copy, daemon=True).start()
    return p, master, slave, shown


# How the typing ends: the end-of-file key after the last letter, or Ctrl+C.
TERMINAL_ENDS = [
    pytest.param(b"\x04", 0, ["E", "T"], id="ctrl-d"),
    pytest.param(b"\x03", 130, None, id="ctrl-c"),
]


@pytest.mark.parametrize("end, status, runs", TERMINAL_ENDS)
def test_keys_typed_at_a_terminal_are_keyed_as_typed(send, sound_server, work, figures, end,
                                                     status, runs):
    # Each key is heard as it is typed, without Enter, and echoed; Ctrl+D ends the input once
    # all has been keyed, Ctrl+C at once; either way the terminal is left in its own mode.
    def attempt():
        recorder = _stamped_recording()
        try:
            p, master, slave, shown = _start_at_terminal(send)
            try:
                harness.wait_until(lambda: b"Sound:" in b"".join(shown), 10, 0.01)
                time.sleep(1)
                typed = []
                for key in (b"e", b"t"):
                    os.write(master, key)
                    typed.append(time.monotonic())
                    time.sleep(1.5)
                os.write(master, end)
                got = p.wait(timeout=10)
                canonical = termios.tcgetattr(slave)[3] & termios.ICANON
            finally:
                os.close(master)
                os.close(slave)
            time.sleep(0.3)
        finally:
            recorder.stop()
        screen = b"".join(shown).decode(errors="replace")
        assert got == status, f"status {got}: {screen}"
        assert canonical, "the terminal was left without line editing"
        assert "et" in screen.replace("\r", "").replace("\n", ""), f"not echoed: {screen!r}"
        report, problems, rising = _heard_runs(recorder, work, "typed", wpm=20, tone=650)
        delays = [next((t for t in rising if t > k), float("inf")) - k for k in typed]
        figures(f"terminal ({'Ctrl+D' if status == 0 else 'Ctrl+C'}): each key heard "
                + ", ".join(f"{d:.3f}" for d in delays) + " s after it was typed")
        assert all(d <= 0.5 for d in delays), f"keys heard {delays} s after they were typed"
        if runs is not None:
            assert [r["text"] for r in report["runs"]] == runs
            assert not problems, "; ".join(problems)

    harness.retry("keys typed at a terminal", 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


# The prosigns' own codes, for the analysis's decoder, which knows characters only.
PROSIGNS = {".-.-.": "<AR>", "...-.-": "<SK>", "-.--.": "<KN>"}


@pytest.mark.parametrize("how", ["arguments", "standard-input"])
def test_prosigns_are_keyed_as_one_character(send, sound_server, record, work, monkeypatch, how):
    # "<AR>" and "<SK>" without a letter gap inside, from the command line and from a pipe that
    # delivers "<A" and "R> ..." in two writes: the exact timing shows any gap that should not be
    # there, or one that is missing.
    for code, name in PROSIGNS.items():
        monkeypatch.setitem(harness.morse_analysis.DECODE, code, name)

    def attempt():
        recorder = record(work / "prosigns.raw")
        if how == "arguments":
            status, err, _ = send.run("<AR> <SK> <kn>")
        else:
            p, errf, _, _ = _send_pieces(send, [(0, b"<A"), (0.5, b"R> <SK> <k"), (0.5, b"n>\n")])
            status, err = p.wait(timeout=30), errf.read_text()
        recorder.stop(tail=0.3)
        assert status == 0, f"status {status}: {err}"
        harness.heard(recorder.path, expect="<AR> <SK> <KN>", wpm=20, tone=650, multimon=False)

    harness.retry(f"prosigns from {how}", 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


# --weighting N: each mark longer by N * 0.012 dots, the gap after it as much shorter (20 wpm: a
# 60 ms dot); without it the settings file's "weighting". (option, the file's weighting, mark ms,
# gap ms)
WEIGHTINGS = [pytest.param(["--weighting", "50"], None, 96.0, 144.0, id="heavy"),
              pytest.param([], 50, 96.0, 144.0, id="from-the-settings-file"),
              pytest.param(["--weighting", "-25"], 50, 42.0, 198.0, id="light-over-the-file")]


@pytest.mark.parametrize("option, filed, mark_ms, gap_ms", WEIGHTINGS)
def test_weighting_is_heard(send, sound_server, record, work, figures, option, filed, mark_ms,
                            gap_ms):
    if filed is not None:
        (work / "settings.json").write_text(f'{{"weighting": {filed}}}\n')
    weighting = " ".join(option) or f"file {filed}"

    def attempt():
        recorder = record(work / "weighted.raw")
        status, err, _ = send.run(*option, "ee")
        recorder.stop(tail=0.3)
        assert status == 0, err
        x = np.fromfile(recorder.path, "<i2").astype(float) / 32768
        env = harness.morse_analysis.envelope(x, RATE)
        level = np.median(env[env > 0.5 * env.max()])
        ups, downs = harness.morse_analysis.crossings(env, 0.5 * level)
        marks = [(d - u) * 1000 / RATE for u, d in zip(ups, downs)]
        gaps = [(ups[i + 1] - downs[i]) * 1000 / RATE for i in range(len(ups) - 1)]
        figures(f"{weighting}: marks " + ", ".join(f"{m:.2f}" for m in marks)
                + " ms, gap " + ", ".join(f"{g:.2f}" for g in gaps) + " ms")
        assert len(marks) == 2 and all(abs(m - mark_ms) <= 0.5 for m in marks), marks
        assert len(gaps) == 1 and abs(gaps[0] - gap_ms) <= 0.5, gaps

    harness.retry(weighting, 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


# --- The analysis catches known faults ---------------------------------------------------------

@pytest.fixture(scope="module")
def paris_wav(build, tmp_path_factory):
    """"paris paris" at 20 wpm as clatterbox-send writes it with the default settings."""
    folder = tmp_path_factory.mktemp("paris")
    wav = folder / "paris.wav"
    subprocess.run([str(build.built(build.send)), "--wav", str(wav), "paris paris"], check=True,
                   env=harness.environment({"CLATTERBOX_CONFIG": str(folder / "settings.json")}))
    return wav


def test_analysis_allows_silence_around_the_sending(paris_wav, work):
    # Three seconds of silence before the tone and one after.
    padded = work / "padded.wav"
    subprocess.run(["sox", str(paris_wav), str(padded), "pad", "3", "1"], check=True)
    harness.heard(padded, expect="PARIS PARIS", wpm=20, tone=650)


def _dropout(x):
    # 3 ms of silence inside the first dash (P = .--.: the dash at 120..300 ms).
    y = x.copy()
    y[9600:9744] = 0
    return y


def _long_gap(x):
    # The first element gap 1 ms too long.
    return np.insert(x, 4000, np.zeros(48, "<i2"))


# (recording changed by, analysis arguments, what the analysis must say). The dropout is deep
# enough to split the dash in two: it shows as marks and gaps off.
FAULTS = [
    pytest.param(_dropout, dict(expect="PARIS PARIS", wpm=20, multimon=False),
                 "off by more than", id="dropout"),
    pytest.param(_long_gap, dict(expect="PARIS PARIS", wpm=20, multimon=False),
                 "off by more than", id="gap-1ms-long"),
    pytest.param(None, dict(expect="PARIS PARSS", wpm=20), "decoded", id="wrong-text"),
    pytest.param(None, dict(expect="PARIS PARIS", wpm=20, tone=652, multimon=False), "tone",
                 id="tone-2hz-off"),
]


@pytest.mark.parametrize("change, expect, says", FAULTS)
def test_analysis_catches(paris_wav, work, change, expect, says):
    recording = paris_wav
    if change is not None:
        with wave.open(str(paris_wav)) as w:
            params, x = w.getparams(), np.frombuffer(w.readframes(w.getnframes()), "<i2").copy()
        recording = work / "changed.wav"
        with wave.open(str(recording), "wb") as w:
            w.setparams(params)
            w.writeframes(change(x).astype("<i2").tobytes())
    _, problems = harness.morse_analysis.analyse(str(recording), **expect)
    print(f"the analysis found: {problems}")
    assert any(says in p for p in problems), f"the analysis missed it: {problems}"


# --- Stopping with a signal ----------------------------------------------------------------------

RATE, DASH = 48000, int(0.72 * 48000)


def _stop_while_keying(send, record, work, figures, sig, expected, text_on_stdin):
    """Sends zeros at 5 wpm, signals the sender 1.5 s into the sounding (into the first zero's
    second dash, unless the machine is slow), checks its status and how soon it stopped, and
    measures the recording: (whether the signal fell inside a dash, the fall from 90 % to silence
    in seconds)."""
    recorder = record(work / "stopped.raw")
    err = work / "stopped.err"
    with err.open("w") as f:
        if text_on_stdin:
            p = send.start("--wpm", "5", stdin=subprocess.PIPE, stderr=f)

            def feed():
                try:
                    p.stdin.write(b"0" * 10_000_000)
                    p.stdin.close()
                except BrokenPipeError:
                    pass
            threading.Thread(target=feed, daemon=True).start()
        else:
            p = send.start("--wpm", "5", "0" * 20, stderr=f)
    harness.wait_until(lambda: "Sound:" in err.read_text(), 10, 0.01)
    time.sleep(1.5)
    t0 = time.monotonic()
    p.send_signal(sig)
    try:
        status = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        status = "still running 10 s after the signal"
    took = time.monotonic() - t0
    recorder.stop(tail=0.3)
    assert status == expected
    assert took <= 2, f"took {took:.3f} s to stop"
    x = np.fromfile(recorder.path, "<i2").astype(float)
    loud = np.nonzero(np.abs(x) > 200)[0]
    assert len(loud), "nothing recorded"
    peak = np.abs(x).max()
    last = loud[-1]
    # The start of the last stretch of tone: back to the last silence of 2 ms or more.
    quiet = np.nonzero(np.diff(loud) > RATE // 500)[0]
    first = loud[quiet[-1] + 1] if len(quiet) else loud[0]
    # The fall from 90 % of the peak to silence: about 3.4 ms on the 5 ms raised-cosine ramp (less
    # up to half a period, where the sine's own peaks miss it), under 1 ms for a cut.
    fall = (last - np.nonzero(np.abs(x[first:last + 1]) > 0.9 * peak)[0][-1] - first) / RATE
    figures(f"{sig.name}: exit {status} {took:.3f} s after the signal; last dash sounded "
            f"{(last - first) / RATE:.3f} s of 0.72, fell from 90 % to silence in "
            f"{fall * 1000:.2f} ms")
    return last - first <= DASH - 480, fall


# SIGTERM with 10 MB of text on standard input, and Ctrl+C's SIGINT.
SIGNALS = [
    pytest.param(signal.SIGTERM, 143, True, id="sigterm"),
    pytest.param(signal.SIGINT, 130, False, id="sigint"),
]


@pytest.mark.parametrize("sig, status, text_on_stdin", SIGNALS)
def test_signal_stops_a_dash_with_its_fade(send, sound_server, record, work, figures, sig, status,
                                           text_on_stdin):
    # Where the signal happens to land in a gap between dashes the recording shows no cut, and
    # the case is tried again (up to four attempts, announced); a wrong status or a slow stop
    # fails at once.
    for attempt in range(1, 5):
        inside, fall = _stop_while_keying(send, record, work, figures, sig, status, text_on_stdin)
        if inside:
            assert fall >= 0.002, f"the tone was cut off (fell in {fall * 1000:.2f} ms)"
            return
        print(f"(attempt {attempt}: the signal fell between dashes, trying again)", flush=True)
    pytest.fail("the signal never fell inside a dash")


def test_sigterm_while_reading_the_text(send, sound_server, figures):
    # Standard input open and silent: nothing has been keyed, so the sender ends at once, without
    # waiting for the sound server to close a stream it has only just set up (over a second).
    p = send.start(stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    try:
        status = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = "still running"
    took = time.monotonic() - t0
    figures(f"reading: exit {status} {took:.3f} s after SIGTERM")
    assert status == 143
    assert took < 1, f"took {took:.3f} s to end"


def writing_beside(pid, folder):
    """Whether the process is writing a new file in `folder`: one it holds open there without a
    name yet (Linux's unnamed files show in /proc as "folder/#inode (deleted)"), or a temporary
    name beside the others."""
    unnamed = f"{folder}/#"
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(unnamed) and target.endswith(" (deleted)"):
                return True
    except OSError:
        return False  # ended meanwhile
    return any(".tmp-" in f for f in os.listdir(folder))


def test_sigterm_while_writing_a_wav_file_keeps_the_old_one(send, work, figures):
    # The new file is written beside the old one, which stays as it was when the signal stops the
    # writing; no temporary file is left. When the file is written before the signal comes, the
    # case is tried again (up to four attempts, announced).
    wav = work / "stopped.wav"
    for attempt in range(1, 5):
        wav.write_text("old")
        p = send.start("--wav", str(wav), "--wpm", "5", "0" * 400, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: p.poll() is not None or writing_beside(p.pid, work), 10, 0.001)
        held_old = wav.read_text() == "old"
        p.send_signal(signal.SIGTERM)
        status = p.wait()
        if status == 0:
            print(f"(wav: attempt {attempt}: written before the signal came, trying again)",
                  flush=True)
            continue
        left = sorted(f for f in os.listdir(work) if f.startswith("stopped.wav"))
        figures(f"wav: exit {status}; left {left}, holding {wav.read_text()!r}")
        assert status == 143
        assert held_old, "the old file was replaced while the new one was written"
        assert left == ["stopped.wav"]
        assert wav.read_text() == "old"
        return
    pytest.fail("the file was written before the signal every time")


# --- Nothing to hear -----------------------------------------------------------------------------

# Sound turned off, or no sound server at all (a socket that does not exist, no autospawn, no ALSA
# card): without --wav nothing can be heard or written, so the sender says why and exits 3 at once
# instead of waiting out the text ("paris paris" takes 6 s).
NO_SOUND = [
    pytest.param({"CLATTERBOX_NO_SOUND": "1"}, r"No sound \(turned off\)", id="sound-off"),
    pytest.param({"PULSE_SERVER": "unix:{work}/nonexistent",
                  "PULSE_CLIENTCONFIG": "{work}/client.conf"}, r"No sound \(.*", id="no-server"),
]


@pytest.mark.parametrize("env, line", NO_SOUND)
def test_nothing_to_hear_exits_3_at_once(send, sound_server, work, figures, request, env, line):
    (work / "client.conf").write_text("autospawn = no\n")
    status, err, took = send.run("paris paris", env={k: v.format(work=work) for k, v in env.items()})
    first = err.splitlines()[0] if err else ""
    figures(f'{request.node.callspec.id}: "{first}", status {status} after {took:.3f} s')
    assert status == 3
    assert took < 3, "waited out the text"
    assert re.fullmatch(line, first)


def test_wav_file_with_sound_off(send, work):
    wav = work / "off.wav"
    status, err, _ = send.run("--wav", str(wav), "paris paris", env={"CLATTERBOX_NO_SOUND": "1"})
    assert status == 0, err
    harness.heard(wav, expect="PARIS PARIS", wpm=20, tone=650)


# --- The silent clock ----------------------------------------------------------------------------

def test_silent_clock_keeps_real_time(build, figures):
    # E (0.24 s at 20 wpm) on the silent clock, started fresh, as its own test measures it
    # (GoogleTest prints the time each test took); the quickest of three runs, so that a busy
    # machine's delays do not count.
    test = build.dir / "tests" / "audio" / "audio_silent_clock_test"
    times = []
    for _ in range(3):
        out = subprocess.run([str(test), "--gtest_filter=SilentClockThread.SendsOnTheWallClock"],
                             capture_output=True, text=True).stdout
        found = re.search(r"^\[ *OK \] SilentClockThread.SendsOnTheWallClock \((\d+) ms\)$", out,
                          re.M)
        assert found, f"the silent clock's test did not pass:\n{out}"
        times.append(int(found[1]))
    figures(f"silent clock: E took {min(times)} ms (240 ms expected)")
    assert 220 <= min(times) < 400


# --- A 24-bit device -----------------------------------------------------------------------------

@pytest.mark.parametrize("sink_format", ["s24le", "s24-32le"])
def test_24_bit_sink_is_named_in_the_status(send, sound_servers, figures, sink_format):
    # SDL reports a sink in s24le or s24-32le as format 0; the status still names it. Only the
    # status line is checked, not how long the sender goes on without sound.
    server = sound_servers(f"format={sink_format}")
    _, err, _ = send.run("e", env=server.env, timeout=20)
    figures(f"{sink_format} sink: {err.splitlines()[0] if err else ''}")
    assert "No sound (unsupported sample format I24)" in err.splitlines()
