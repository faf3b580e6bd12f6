"""The window listening for a logger (clatterbox --listen) under Xvfb with the null sink: datagrams
key a message that shows on the tape and is heard with exact timing, the top row says where it
listens, the reply comes once the message has been keyed, and "break" within 50 ms when the abort
or Escape cuts it off (the delays printed); a port held elsewhere starts nothing
(message, error box, exit 2); a flood of 10,000 datagrams a second for 10 s (text, malformed
requests, random bytes) with the frames, the input-to-frame time, the memory and the sound timing
measured meanwhile; tlf's CQ message through the window. Never on port 6789, which a system
cwdaemon may hold.
"""

import multiprocessing
import random
import socket
import subprocess
import threading
import time

import numpy as np

import harness
from tlf import free_udp_port, tlf  # noqa: F401 (tlf is a fixture)

MUTED = (150, 156, 166)
SENT = (196, 201, 208)


def placed_window(clatterbox, *args):
    """The window at the screen's top left corner, so its areas are where the tests look."""
    app = clatterbox(*args)
    app.window()
    subprocess.run(["xdotool", "windowmove", str(app.wid), "0", "0"], capture_output=True)
    assert harness.wait_until(lambda: "Listening on" in app.stderr() or "--listen" not in args,
                              10), app.stderr()
    time.sleep(0.5)
    return app


def listening_window(clatterbox):
    port = free_udp_port()
    app = placed_window(clatterbox, "--listen", f"127.0.0.1:{port}")
    assert f"Listening on 127.0.0.1:{port}" in app.stderr()
    return app, port


def client():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def rightmost(wid, x, y, w, h, rgb):
    """The rightmost column of the area holding a pixel near that colour (-1: none)."""
    data = harness.x11(harness.x11_tool.area, wid, x, y, w, h) or b""
    stride = len(data) // h if h else 0
    r, g, b = rgb
    found = -1
    for row in range(h):
        line = data[row * stride: row * stride + 4 * w]
        for col in range(w - 1, found, -1):
            i = 4 * col
            if abs(line[i + 2] - r) <= 40 and abs(line[i + 1] - g) <= 40 and abs(line[i] - b) <= 40:
                found = col
                break
    return found


def tape_text(wid):
    """The letters of the tape's first line in the sent colour, read back from the dots and bars
    drawn under them (decoded with the analysis's table), without spaces: "" when it shows none.
    Measured against the line's own shortest mark and gap, so the drawing's scale does not
    matter."""
    x, y, w, h = TAPE_LINE
    data = harness.x11(harness.x11_tool.area, wid, x, y, w, h) or b""
    stride = len(data) // h

    def sent(row, col):
        i = row * stride + 4 * col
        return all(abs(data[i + k] - v) <= 40 for k, v in ((2, SENT[0]), (1, SENT[1]), (0, SENT[2])))

    # The row through the middle of the codes: the one with the most sent-colour pixels.
    row = max(range(h), key=lambda r: sum(sent(r, c) for c in range(w)))
    runs, start = [], None
    for col in range(w + 1):
        on = col < w and sent(row, col)
        if on and start is None:
            start = col
        elif not on and start is not None:
            runs.append((start, col))
            start = None
    if not runs:
        return ""
    shortest = min(b - a for a, b in runs)
    gaps = [runs[i + 1][0] - runs[i][1] for i in range(len(runs) - 1)]
    element_gap = min(gaps) if gaps else 0
    text, code = "", ""
    for i, (a, b) in enumerate(runs):
        code += "-" if b - a > 1.75 * shortest else "."
        if i == len(runs) - 1 or gaps[i] > 1.5 * element_gap:
            text += harness.morse_analysis.DECODE.get(code, "#")
            code = ""
    return text


def frame_intervals(display, wid, area, seconds):
    """Polls the area every 2 ms for `seconds`: the times between its changes. On an area that
    every frame changes, these are the frame times."""
    intervals = []
    start = last_change = time.monotonic()
    last = harness.x11_tool.area(display, wid, *area)
    while (now := time.monotonic()) - start < seconds:
        current = harness.x11_tool.area(display, wid, *area)
        if current != last:
            intervals.append(now - last_change)
            last, last_change = current, now
        time.sleep(0.002)
    return intervals


def up_to_the_last_gap(raw):
    """The recording (raw s16le mono at 48000 Hz) cut before its last mark's rise: a recording
    stopped while the sending goes on ends inside a mark, which the analysis would measure as a
    short one. Written beside it; returns the new path."""
    analysis = harness.morse_analysis
    x, rate = analysis.load(str(raw), 48000, 1)
    env = analysis.envelope(x, rate)
    peak = float(np.max(env))
    plateau = float(np.median(env[env > 0.5 * peak]))
    ups, _ = analysis.crossings(env, 0.5 * plateau)
    cut = int(ups[-1] - 0.01 * rate) if ups else x.size
    samples = np.fromfile(raw, "<i2")[:cut]
    out = raw.with_name(raw.stem + "-cut.raw")
    samples.tofile(out)
    return out


def status_kb(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


# The second row of the top panel (the sound status at its right end) and the tape's first line,
# in the window's coordinates at its initial 1080 x 720.
STATUS_ROW = (0, 36, 1080, 30)
TAPE_LINE = (14, 342, 1050, 80)
# The status line: the count of waiting characters and the notice of those left out.
STATUS_LINE = (0, 700, 1080, 10)


def test_top_row_says_where_it_listens(clatterbox, sound_server, figures):
    plain = placed_window(clatterbox)
    plain_end = rightmost(plain.wid, *STATUS_ROW, MUTED)
    plain.close()
    assert plain.wait(10) == 0
    app, port = listening_window(clatterbox)
    end = rightmost(app.wid, *STATUS_ROW, MUTED)
    harness.screenshot(app.wid, app.dir / "listening.png")
    figures(f"sound status ends at x = {plain_end} without listening, {end} with")
    # "· Listening on 127.0.0.1:NNNNN" is some 200 points of muted text more.
    assert plain_end > 300 and end > plain_end + 150, (plain_end, end)


def test_port_held_elsewhere_starts_nothing(clatterbox, sound_server, work, figures):
    # Another keyer (here a plain socket) holds the port: the message on stderr and in the box,
    # no window, exit status 2.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]

        def boxed():
            app = clatterbox("--listen", str(port), name="held")
            box = harness.message_box()
            if not box:
                state = app.process.poll()
                app.stop()
                assert box, (f"no error box (process {'running' if state is None else 'ended'}"
                             f" with {state}); stderr: {app.stderr()!r}")
            return app, box

        # Once in a CI run the box did not show within 20 s on the busy machine; the program is
        # started again, and said so, with what became of the first one.
        app, box = harness.retry("the error box", 2, boxed, "the machine may have been busy")
        harness.screenshot(box, work / "box.png")
        assert not harness.window_of(app.pid, 0.5), "a window opened"
        subprocess.run(["xdotool", "windowfocus", str(box)], capture_output=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        status = app.wait(20)
    figures(f"port held: status {status}, stderr {app.stderr()!r}")
    assert status == 2
    assert app.stderr() == f"clatterbox: cannot listen on 127.0.0.1:{port}: Address already in use\n"


def test_message_is_keyed_shown_heard_and_answered(clatterbox, sound_server, record, work,
                                                    figures):
    # The null sink now and then drops a few milliseconds on this busy machine: up to three
    # attempts, each failure announced; a fault of ours fails every one.
    def attempt():
        app, port = listening_window(clatterbox)
        empty_tape = tape_text(app.wid)
        recorder = record(work / "message.raw")
        c = client()
        c.settimeout(15)
        sent_at = time.monotonic()
        c.sendto(b"paris paris^", ("127.0.0.1", port))
        reply, _ = c.recvfrom(512)
        replied = time.monotonic() - sent_at
        recorder.stop(tail=0.3)
        tape = tape_text(app.wid)
        app.close()
        assert app.wait(10) == 0
        assert reply == b"paris paris\r\n", reply
        report = harness.heard(recorder.path, expect="PARIS PARIS", wpm=20, tone=650)
        # 96 dot units of 60 ms: from the first mark's start to the end of the last letter gap,
        # when the message has been keyed.
        keying = 96 * 0.060
        figures(f"reply {replied:.3f} s after the datagram; the message keys for {keying:.3f} s "
                f"with its last letter gap, so the reply came {replied - keying:.3f} s after it; "
                f"worst timing errors {report['worst_ms']} ms")
        figures(f'tape: "{empty_tape}" before, "{tape}" after')
        # The reply goes once the last letter gap has been rendered, in the sound server's
        # callback. The message's first and last buffers are rendered when the server asks for
        # them, and its requests are not evenly spaced: one device buffer (512 frames, 10.7 ms)
        # either way is the server's pacing, not ours. A reply at the datagram's arrival would be
        # 5.7 s early. (cwdaemon's own replies come up to 9 ms before the message's length.)
        assert replied > keying - 512 / 48000, "replied before the message was keyed"
        assert replied < keying + 1.5, "the reply came late"
        assert (empty_tape, tape) == ("", "PARISPARIS")

    harness.retry("a message through the window", 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


def test_abort_and_escape_answer_break_at_once(clatterbox, sound_server, figures):
    # A message whose reply waits, cut off by the logger's abort, by the abort with the next
    # message right behind it, or by Escape in the window: "break" within 50 ms of it (the delay
    # printed), then the next message's own reply. A busy machine may hold the window up for some
    # tens of milliseconds now and then: up to three attempts, each failure announced.
    cases = [("the abort", None), ("the abort", b"eeee^"), ("Escape", None)]

    def attempt():
        app, port = listening_window(clatterbox)
        app.focus()
        problems = []
        for how, behind in cases:
            c = client()
            c.settimeout(5)
            c.sendto(b"paris paris^", ("127.0.0.1", port))
            time.sleep(0.5)
            if how == "Escape":
                stopped = harness.x11(harness.x11_tool.press_key, "Escape")
            else:
                stopped = time.monotonic()
                c.sendto(b"\x1b4", ("127.0.0.1", port))
            if behind:
                c.sendto(behind, ("127.0.0.1", port))
            try:
                reply = c.recvfrom(512)[0]
                late = time.monotonic() - stopped
                after = c.recvfrom(512)[0] if behind else None
            except socket.timeout:
                reply, late, after = None, None, None
            c.close()
            what = how + (" with a message behind it" if behind else "")
            figures(f"{what}: {reply!r} " + (f"{late * 1000:.1f} ms after it" if reply else "")
                    + (f", then {after!r}" if behind else ""))
            if reply != b"break\r\n" or late > 0.05:
                problems.append(f"{what}: {reply!r}" + (f" after {late * 1000:.1f} ms" if reply
                                                        else ""))
            if behind and after != behind.rstrip(b"^") + b"\r\n":
                problems.append(f"{what}: then {after!r}")
            time.sleep(0.3)
        app.close()
        assert app.wait(10) == 0
        assert not problems, "; ".join(problems)

    harness.retry("break at once", 3, attempt,
                  "a busy machine may hold the window up for some tens of milliseconds")


# cwdaemon's signs in a text become x: its speed steps (+ and -) and half space (~) would change
# the timing, and its prosigns (* < > !) show no code on the card while they are keyed, which the
# watch below would take for a stalled frame.
STEPLESS = bytes.maketrans(b"+-~*<>!", b"xxxxxxx")


def flood_datagrams(count=4096):
    """What the flood sends, made before it starts: text, malformed requests and random bytes
    (never a request that changes the speed, tone or queue, nor a sign of cwdaemon's in a text,
    so the sound keeps one timing)."""
    rng = random.Random(16)
    texts = [b"cq test de ab1cd", b"5nn 14", b"tu 73", b"\x1b2xx", b"\x1b3-5", b"\x1bg101",
             b"\x1b71000", b"\x1bz", b"\x1b9", b"\x1b2"]
    pool = []
    for _ in range(count):
        if rng.random() < 0.5:
            pool.append(rng.choice(texts))
        else:
            data = rng.randbytes(rng.randrange(1, 300)).translate(STEPLESS)
            pool.append(b"x" + data[1:] if data[0] == 0x1B else data)
    return pool


def flood(port, seconds, rate):
    """Sends `rate` datagrams a second for `seconds`, paced in steps of 10 ms. The datagrams are
    made beforehand, so that a busy machine slows the sending only by the sending itself.
    Returns how many were sent and in how long."""
    pool = flood_datagrams()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", port)
    tried = sent = 0
    batch = rate // 100
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for k in range(tried, tried + batch):
            try:
                s.sendto(pool[k % len(pool)], target)
                sent += 1
            except OSError:
                pass
        tried += batch
        ahead = (tried / rate) - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()
    return sent, time.monotonic() - start


def test_flood_keeps_frames_sound_and_memory(clatterbox, sound_server, record, work, figures):
    def attempt():
        problems = []
        app, port = listening_window(clatterbox)
        rss_before = status_kb(app.pid, "VmRSS")
        recorder = record(work / "flood.raw")
        # A process of its own, so that the pollers below never hold up its sending.
        context = multiprocessing.get_context("fork")
        result = context.Queue()
        sender = context.Process(target=lambda: result.put(flood(port, 10, 10000)))
        sender.start()
        # The "On the air" card's code changes at every element while sending: a stalled frame
        # shows as a long unchanged stretch. Meanwhile the frame times: the status line changes in
        # every frame while the flood's text comes in (the count of waiting characters, then, with
        # the buffer full, the notice's count of those left out).
        watched = {}
        watcher = threading.Thread(target=lambda: watched.update(
            card=harness.x11(harness.x11_tool.watch, app.wid, 220, 240, 190, 20, 9)))
        watcher.start()
        time.sleep(1)
        frames = harness.x11(frame_intervals, app.wid, STATUS_LINE, 6)
        watcher.join()
        changes, longest = watched["card"]
        sent, took = result.get(timeout=30)
        sender.join()
        peak = status_kb(app.pid, "VmHWM")
        rss = status_kb(app.pid, "VmRSS")
        # The recording ends before the abort, which cuts the character being keyed; its last mark,
        # cut by its end, is left out (up_to_the_last_gap).
        recorder.stop(tail=1.0)
        c = client()
        c.settimeout(10)
        c.sendto(b"\x1b4", ("127.0.0.1", port))
        time.sleep(0.3)
        # Still listening and answering. The abort answers "break" first when the flood left a
        # message with a reply waiting (its text may end in a caret).
        c.sendto(b"e^", ("127.0.0.1", port))
        try:
            reply = c.recvfrom(512)[0]
            if reply == b"break\r\n":
                reply = c.recvfrom(512)[0]
        except socket.timeout:
            reply = None
        notes = app.stderr().splitlines()
        app.close()
        status = app.wait(10)

        figures(f"flood: {sent} datagrams in {took:.2f} s ({sent / took:.0f} a second)")
        figures(f"flood: on-the-air card {changes} changes in 9 s, longest unchanged "
                f"{longest:.3f} s")
        figures(f"flood: resident {rss_before // 1024} MB before, {rss // 1024} MB after, "
                f"peak {peak // 1024} MB; {len(notes)} lines on stderr")
        if sent < 90000:
            problems.append(f"only {sent} datagrams sent")
        if changes < 20 or longest >= 0.5:
            problems.append(f"frames stalled: card unchanged for {longest:.3f} s")
        frames.sort()
        if frames:
            median, p99 = frames[len(frames) // 2], frames[int(len(frames) * 0.99)]
            figures(f"flood: {len(frames)} frames in 6 s, frame time median {median * 1000:.1f} ms, "
                    f"99th percentile {p99 * 1000:.1f} ms, longest {frames[-1] * 1000:.1f} ms")
        # The window asks for a frame every 15 ms while sending; a frame held up by the flood
        # shows as a long one.
        if len(frames) < 100 or frames[-1] > 0.25:
            problems.append(f"frames: {len(frames)} in 6 s, longest "
                            f"{(frames or [0])[-1] * 1000:.1f} ms")
        if peak - rss_before > 64 * 1024:
            problems.append(f"memory grew by {(peak - rss_before) // 1024} MB")
        if reply != b"e\r\n":
            problems.append(f"reply after the flood: {reply!r}")
        if status != 0:
            problems.append(f"close status {status}")
        if len(notes) > 200:
            problems.append(f"{len(notes)} lines on stderr")
        # What was heard is what the flood's text and random bytes had: not one known text, but
        # every element exact.
        try:
            report = harness.heard(up_to_the_last_gap(recorder.path), wpm=20, tone=650,
                                   multimon=False)
            figures(f"flood: heard {report['marks']} marks, worst timing errors "
                    f"{report['worst_ms']} ms")
        except AssertionError as e:
            problems.append(f"the sound during the flood: {e}")
        assert not problems, "; ".join(problems)

    harness.retry("a flood of datagrams", 2, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


def test_tlf_cq_through_the_window(clatterbox, sound_server, record, tlf, work, figures):  # noqa: F811
    def attempt():
        app, port = listening_window(clatterbox)
        recorder = record(work / "tlf.raw")
        logger = tlf(port, speed=20, tone=700)
        # tlf's start-up requests (reset, tone, volume, speed, ...) come before its main screen.
        time.sleep(0.5)
        empty_tape = tape_text(app.wid)
        logger.cq()
        # "CQ DE AB1CD TEST" at 20 wpm: 138 dot units, 8.3 s.
        time.sleep(9.5)
        recorder.stop(tail=0.3)
        tape = tape_text(app.wid)
        harness.screenshot(app.wid, work / "tlf.png")
        logger.stop()
        app.close()
        assert app.wait(10) == 0
        figures(f'tlf: tape "{empty_tape}" before F1, "{tape}" after')
        assert (empty_tape, tape) == ("", logger.message.replace(" ", ""))
        harness.heard(recorder.path, expect=logger.message, wpm=20, tone=700)

    harness.retry("tlf through the window", 3, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")
