"""A logger's text signs and settings side by side with Debian's cwdaemon: the same table of
datagrams (padded with a NUL and noise, speed steps "+" and "-", the half space "~", the prosign
signs "* < > !", a speed request between two texts, weighting, tune, two clients at once) sent to
cwdaemon and to clatterbox-send --listen through the same null sink, one recording each. Every
stretch of a recording is decoded and its marks and gaps measured: ours are judged to 0.5 ms
against the Keyer's timing, worked out here from the speed and weighting; cwdaemon's are printed
beside them, as a table.

Our run makes up to three announced attempts, as its timing goes through the sound server; a
fault of ours fails every attempt. cwdaemon's run is tried once more, announced, when its sound
broke up.
"""

import random
import time

import numpy as np

import harness
from harness import morse_analysis
from test_listen import ESC, Client, cwdaemon, marks_of, start_listening  # noqa: F401 (fixture)

RATE = 48000
ATTEMPTS = 3
WHY_RETRY = "the null sink now and then drops a few milliseconds on a busy machine"
TOLERANCE_MS = 0.5
WPM = 24  # both keyers start at 24 wpm and 650 Hz
QUIET = 1.2  # seconds of silence after each case, between its reply and the next case
REPLY_ROOM = 1.5  # seconds a reply may take beyond its message's length
REFERENCE_ATTEMPTS = 2
# cwdaemon's shortest elements here are a 15 ms dot and the 5 ms between its tune's two tones:
# anything shorter is a hole in its sound.
BROKEN_S = 0.004

# The signs of a logger's text, as cwdaemon keys them: its prosigns, and the half space, a silent
# gap of HALF_SPACE_DOTS dots where it stands. cwdaemon 0.10 adds 2.0 dots (100 ms at 24 wpm,
# 200 ms at 12 wpm, measured through this sound server), but after the letter that follows the
# "~": its "eee~eee" is heard EEEE~EE.
PROSIGNS = {"*": ("<AR>", ".-.-."), "<": ("<SK>", "...-.-"), ">": ("<BK>", "-...-.-"),
            "!": ("<SN>", "...-.")}
HALF_SPACE_DOTS = 2.0
DECODE = morse_analysis.DECODE | {code: name for name, code in PROSIGNS.values()}

# A logger's fixed-size buffer: what follows the NUL is whatever was there before.
NOISE = bytes(random.Random(26).randrange(256) for _ in range(70))


def padded(datagram):
    return datagram + b"\0" + NOISE


# Each case: its name, the datagrams (client, bytes) sent together, the replies each client
# must get, and what is heard: segments (text, wpm, weighting), a tune as ("tune", seconds).
# A segment's text is keyed as one stretch at its speed and weighting; "~" is the half space.
# The keyers keep what a case leaves in force (speed, weighting) until a later case sets it.
CASES = [
    # A short first sound: cwdaemon's first one after its stream opens is now and then broken.
    ("first sound", [(0, b"e^")], {0: [b"e"]}, [("e", WPM, 0)]),
    ("padded text", [(0, padded(b"test^"))], {0: [b"test"]}, [("test", WPM, 0)]),
    ("padded speed, then text", [(0, padded(ESC + b"230")), (0, padded(b"test^"))],
     {0: [b"test"]}, [("test", 30, 0)]),
    ("++test-- (steps of 2 wpm)", [(0, ESC + b"224"), (0, b"++test--^")], {0: [b"++test--"]},
     [("test", WPM + 4, 0)]),
    # After "--" the speed in force is 24 again.
    ("half space eee~eee", [(0, b"eee~eee^")], {0: [b"eee~eee"]}, [("eee~eee", WPM, 0)]),
    ("prosigns * < > !", [(0, b"* < > !^")], {0: [b"* < > !"]}, [("* < > !", WPM, 0)]),
    ("speed between two texts", [(0, b"test"), (0, ESC + b"230"), (0, b"test^")],
     {0: [b"test"]}, [("test", WPM, 0), ("test", 30, 0)]),
    ("weighting -50", [(0, ESC + b"224"), (0, ESC + b"7-50"), (0, b"rat^")], {0: [b"rat"]},
     [("rat", WPM, -50)]),
    ("weighting 0", [(0, ESC + b"70"), (0, b"rat^")], {0: [b"rat"]}, [("rat", WPM, 0)]),
    ("weighting +50", [(0, ESC + b"750"), (0, b"rat^")], {0: [b"rat"]}, [("rat", WPM, 50)]),
    ("tune 2 s", [(0, ESC + b"70"), (0, ESC + b"c2")], {}, [("tune", 2.0)]),
    ("two clients at once", [(0, b"cq^"), (1, b"test^")], {0: [b"cq"], 1: [b"test"]},
     [("cq", WPM, 0), ("test", WPM, 0)]),
]


# --- What is heard, worked out -------------------------------------------------------------------

def expected_elements(segments):
    """The marks and gaps the Keyer's timing gives for `segments`, alternating, mark first, in
    seconds; the last gap (silence to the end) is left out. A mark takes 0.012 * weighting dots
    from the gap after it; a space adds a word gap's 4 dots beyond the letter gap, a half space
    HALF_SPACE_DOTS."""
    elements = []  # [mark, gap, mark, gap, ...]

    def silence(seconds):
        if elements:
            elements[-1] += seconds

    for segment in segments:
        if segment[0] == "tune":
            elements += [segment[1], 3 * 1.2 / WPM]
            continue
        text, wpm, weighting = segment
        dot = 1.2 / wpm
        shift = 0.012 * weighting * dot
        for ch in text.upper():
            if ch == " ":
                silence(4 * dot)
            elif ch == "~":
                silence(HALF_SPACE_DOTS * dot)
            else:
                code = PROSIGNS[ch][1] if ch in PROSIGNS else morse_analysis.MORSE[ch]
                for i, symbol in enumerate(code):
                    mark = dot if symbol == "." else 3 * dot
                    gap = 3 * dot if i + 1 == len(code) else dot
                    elements += [mark + shift, gap - shift]
    return elements[:-1]


def expected_text(segments):
    """What `segments` decode as: letters in upper case, prosigns by name, a tune as [tune]."""
    out = []
    for segment in segments:
        if segment[0] == "tune":
            out.append("[tune]")
        else:
            out.append("".join(PROSIGNS[c][0] if c in PROSIGNS else c
                               for c in segment[0].upper()))
    return "".join(out)


def decode(elements, wpm, weighting):
    """Measured marks and gaps (seconds, alternating) as text, read at the case's first speed and
    weighting: each mark and gap is the kind whose length there it is nearest to on a log scale
    (so that cwdaemon's own weighting reads too), a mark of more than 10 dots being a tune; gaps
    end an element, a letter, a half space "~" or a word."""
    dot = 1.2 / wpm
    shift = 0.012 * weighting * dot
    marks = [(".", dot + shift), ("-", 3 * dot + shift)]
    gaps = [("", dot - shift), ("letter", 3 * dot - shift),
            ("~", (3 + HALF_SPACE_DOTS) * dot - shift), (" ", 7 * dot - shift)]
    text, code = "", ""
    for i, length in enumerate(elements):
        if i % 2 == 0:
            if length > 10 * dot:
                text += "[tune]"
            else:
                code += morse_analysis.nearest(length, marks)
            continue
        kind = morse_analysis.nearest(length, gaps)
        if kind:
            text += DECODE.get(code, "#") if code else ""
            code = ""
            text += "" if kind == "letter" else kind
    return text + (DECODE.get(code, "#") if code else "")


# --- Playing the table -------------------------------------------------------------------------

def case_seconds(segments):
    return sum(expected_elements(segments))


def play(port, record, recording):
    """Plays CASES to 127.0.0.1:port while recording: the recording, and per case the monotonic
    time its first datagram went and the replies each client got meanwhile (bytes, CR LF
    stripped)."""
    recorder = record(recording)
    sent_at, replies = [], []
    try:
        with Client(port) as first, Client(port) as second:
            clients = [first, second]
            for _, datagrams, expected, segments in CASES:
                sent_at.append(time.monotonic())
                for client, datagram in datagrams:
                    clients[client].send(datagram)
                # Every expected reply, or the message's length and some room when one is missing
                # (cwdaemon now and then leaves a text with a half space unanswered).
                harness.wait_until(
                    lambda: all(len([r for r in clients[c].replies if r[0] > sent_at[-1]])
                                >= len(want) for c, want in expected.items()),
                    case_seconds(segments) + REPLY_ROOM, 0.005)
                if not expected:
                    time.sleep(case_seconds(segments))
                time.sleep(QUIET)
            replies = [list(client.replies) for client in clients]
    finally:
        recorder.stop(tail=0.2)
    per_case = []
    for i, start in enumerate(sent_at):
        end = sent_at[i + 1] if i + 1 < len(sent_at) else float("inf")
        per_case.append({c: [data.removesuffix(b"\r\n") for t, data in got if start < t <= end]
                         for c, got in enumerate(replies)})
    return recorder.path, sent_at, per_case


def measured(recording, sent_at):
    """The marks of the recording split among the cases by time: per case its marks and gaps
    (seconds, alternating), none at all when nothing was heard. The recording's clock is set by
    its first mark, the first case's sound; a case's window starts 0.3 s before its datagrams
    went (its own sound comes later)."""
    x = np.fromfile(recording, "<i2").astype(float) / 32768
    marks = [(a / RATE, b / RATE) for a, b in marks_of(x)] if np.any(x) else []
    if not marks:
        return [[] for _ in sent_at]
    offset = marks[0][0] - sent_at[0]
    cases = []
    for i, start in enumerate(sent_at):
        lo = start + offset - 0.3
        hi = sent_at[i + 1] + offset - 0.3 if i + 1 < len(sent_at) else float("inf")
        mine = [m for m in marks if lo <= m[0] < hi]
        elements = []
        for j, (a, b) in enumerate(mine):
            elements.append(b - a)
            if j + 1 < len(mine):
                elements.append(mine[j + 1][0] - b)
        cases.append(elements)
    return cases


class ReferenceBroke(AssertionError):
    """cwdaemon's sound broke up (a mark or gap shorter than BROKEN_S) in some cases."""


# --- Figures and judging -----------------------------------------------------------------------

def figures_of(case, elements, replies):
    """One keyer's cell of the table for a case: decoded text, worst element error against the
    Keyer's timing, what the case is about, the replies."""
    name, _, _, segments = case
    first = segments[0]
    wpm, weighting = (WPM, 0) if first[0] == "tune" else first[1:]
    want = expected_elements(segments)
    cell = f"\"{decode(elements, wpm, weighting)}\""
    if len(elements) == len(want):
        worst = max((abs(g - w) for g, w in zip(elements, want)), default=0)
        cell += f" worst {worst * 1000:.1f} ms"
    else:
        cell += f" {(len(elements) + 1) // 2} marks of {(len(want) + 1) // 2}"
    marks, gaps = elements[0::2], elements[1::2]
    if name.startswith("weighting") and marks:
        dot = 1.2 / wpm
        letter = min((g for g in gaps if g + 0.012 * weighting * dot > 2 * dot), default=0)
        cell += (f", dot {min(marks) * 1000:.1f} dash {max(marks) * 1000:.1f} element gap "
                 f"{min(gaps) * 1000:.1f} letter gap {letter * 1000:.1f} ms" if gaps else "")
    elif name.startswith("half space") and gaps:
        cell += f", longest gap {max(gaps) / (1.2 / WPM):.2f} dots (a letter gap is 3)"
    elif name.startswith("tune") and marks:
        cell += (", marks " + " ".join(f"{m:.3f}" for m in marks[:4]) + " s"
                 + (f" and {len(marks) - 4} more" if len(marks) > 4 else ""))
    elif len(marks) >= 2:
        # The quickest mark with the gap after it is a dot and an element gap: two dots.
        period = min(m + g for m, g in zip(marks, gaps))
        cell += f", {2 * 1.2 / period:.1f} wpm"
    shown = "; ".join(f"client {c}: " + (",".join(r.decode(errors="replace") for r in got)
                                         or "none") for c, got in replies.items() if got
                      or c in case[2])
    return cell + (f"; {shown}" if shown else "")


def problems_of(case, elements, replies):
    """What is wrong with our keying of a case: every mark and gap against the Keyer's timing
    within TOLERANCE_MS, the decoded text, and each client's replies."""
    name, _, expected, segments = case
    first = segments[0]
    wpm, weighting = (WPM, 0) if first[0] == "tune" else first[1:]
    want = expected_elements(segments)
    problems = []
    text, want_text = decode(elements, wpm, weighting), expected_text(segments)
    if text != want_text:
        problems.append(f"{name}: heard \"{text}\", expected \"{want_text}\"")
    if len(elements) != len(want):
        problems.append(f"{name}: {(len(elements) + 1) // 2} marks, expected "
                        f"{(len(want) + 1) // 2}")
    else:
        for i, (got, ideal) in enumerate(zip(elements, want)):
            if abs(got - ideal) * 1000 > TOLERANCE_MS:
                problems.append(f"{name}: {'mark' if i % 2 == 0 else 'gap'} {i // 2 + 1} "
                                f"{got * 1000:.1f} ms, expected {ideal * 1000:.1f}")
    for client in (0, 1):
        got, want_replies = replies.get(client, []), expected.get(client, [])
        if got != want_replies:
            problems.append(f"{name}: client {client} got replies {got}, expected "
                            f"{want_replies}")
    return problems


def test_signs_and_settings_side_by_side_with_cwdaemon(send, cwdaemon, record, work, figures):
    t0 = time.monotonic()
    # Per case the first reading of cwdaemon's that did not break up, or else its last one.
    reference, whole = [None] * len(CASES), [False] * len(CASES)
    attempts = iter(range(1, REFERENCE_ATTEMPTS + 1))

    def reference_run():
        process, port = cwdaemon("-s", str(WPM), "-T", "650")
        try:
            # Each attempt's recording is kept, for a look at what broke.
            recording, sent_at, replies = play(port, record,
                                               work / f"cwdaemon{next(attempts)}.raw")
        finally:
            harness.stop_process(process)
        for i, (case, elements, got) in enumerate(zip(CASES, measured(recording, sent_at),
                                                      replies)):
            if whole[i]:
                continue
            holes = sum(1 for length in elements if length < BROKEN_S)
            whole[i] = not holes
            reference[i] = figures_of(case, elements, got) + (f" (broke up: {holes} holes)"
                                                              if holes else "")
        broken = [case[0] for case, ok in zip(CASES, whole) if not ok]
        if broken:
            raise ReferenceBroke(f"{len(broken)} cases broke up: {', '.join(broken)}")

    # libcw's tones break up now and then on a busy machine: tried once more, announced, for the
    # cases that broke; one broken both times is printed as it was heard, marked so.
    try:
        harness.retry("cwdaemon", REFERENCE_ATTEMPTS, reference_run, "its sound broke up")
    except ReferenceBroke as e:
        figures(f"(cwdaemon: {e} in all {REFERENCE_ATTEMPTS} attempts: "
                "printed as heard)")
    t1 = time.monotonic()
    ours = []

    def attempt():
        ours.clear()
        process, port, err = start_listening(send, work, args=("--wpm", str(WPM), "--tone", "650"))
        try:
            recording, sent_at, replies = play(port, record, work / "ours.raw")
        finally:
            harness.stop_process(process)
        faulty, problems = [], []
        for case, elements, got in zip(CASES, measured(recording, sent_at), replies):
            ours.append(figures_of(case, elements, got))
            found = problems_of(case, elements, got)
            faulty += [case[0]] if found else []
            problems += found
        # Every attempt's faults are printed: a retry announces only the cases.
        for problem in problems:
            figures(f"  {problem}")
        assert not faulty, f"{len(faulty)} of {len(CASES)} cases wrong: {', '.join(faulty)}"

    try:
        harness.retry("clatterbox-send", ATTEMPTS, attempt, WHY_RETRY)
    finally:
        figures("case | clatterbox-send (judged) | cwdaemon (printed)")
        for case, mine, theirs in zip(CASES, ours + ["not run"] * len(CASES), reference):
            figures(f"{case[0]} | {mine} | {theirs}")
        figures(f"cwdaemon {t1 - t0:.1f} s, clatterbox-send {time.monotonic() - t1:.1f} s")
