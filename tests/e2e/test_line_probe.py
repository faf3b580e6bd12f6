"""The keying probe's analysis (tools/line_probe.py) on made-up logs and tones: the shim log's
reader and its bad lines, the tone's 50 % points, the pairing of line edges with them, the marks at
the Keyer's timing, the PTT lead and tail, and how the lines were left. No program runs here: the
figures the keying tests judge come from these functions, so a fault in them must show on data
whose answer is known.
"""

import numpy as np
import pytest

import harness  # noqa: F401 (puts tools/ on the path)
import line_probe
import sync_probe
import morse_analysis

PORT = "/dev/pts/7"
T0 = 1000.0  # monotonic seconds of the first mark


def keyed(text, wpm, overall=None, t0=T0):
    """The marks (start, end) of `text` keyed at the Keyer's timing from `t0`."""
    ideal = morse_analysis.ideal_timing(wpm, overall)
    marks, t = [], t0
    for w, word in enumerate(text.upper().split()):
        if w:
            t += ideal["word_gap"] - ideal["letter_gap"]
        for c, ch in enumerate(word):
            if c:
                t += ideal["letter_gap"] - ideal["element_gap"]
            for element in morse_analysis.MORSE[ch]:
                length = ideal["dot"] if element == "." else ideal["dash"]
                marks.append((t, t + length))
                t += length + ideal["element_gap"]
    return marks


def log_of(marks, key="dtr", ptt=None, lead=0.05, tail=0.2, close=True):
    """A shim log of the marks keyed on `key`, with PTT on `ptt` from `lead` before the first to
    `tail` after the last: opened (both lines up, as the kernel leaves them) and dropped at once."""
    lines = {"dtr": False, "rts": False}
    out = []

    def event(t, kind, **change):
        lines.update(change)
        out.append(f"{round(t * 1e9)} {kind} {int(lines['dtr'])} {int(lines['rts'])} {PORT}")

    start = marks[0][0] - (lead if ptt else 0) - 1.0
    event(start, "open", dtr=True, rts=True)
    event(start + 0.0002, "set", dtr=False, rts=False)
    if ptt:
        event(marks[0][0] - lead, "set", **{ptt: True})
    for on, off in marks:
        event(on, "set", **{key: True})
        event(off, "set", **{key: False})
    if ptt:
        event(marks[-1][1] + tail, "set", **{ptt: False})
    if close:
        event(marks[-1][1] + tail + 0.5, "close", dtr=False, rts=False)
    return "\n".join(out) + "\n"


def tone_of(marks, start, seconds, rate=48000, hz=650.0, ramp=0.005):
    """A recording of the marks: a sine whose raised-cosine ramps have their middles (the 50 %
    points) at each mark's start and end; sample 0 at the monotonic instant `start`."""
    t = start + np.arange(int(seconds * rate)) / rate
    env = np.zeros(t.size)
    for on, off in marks:
        rise = np.clip((t - (on - ramp / 2)) / ramp, 0, 1)
        fall = np.clip(((off + ramp / 2) - t) / ramp, 0, 1)
        env = np.maximum(env, np.minimum(0.5 - 0.5 * np.cos(np.pi * rise),
                                         0.5 - 0.5 * np.cos(np.pi * fall)))
    return 0.4 * env * np.sin(2 * np.pi * hz * (t - start))


# --- The log ------------------------------------------------------------------------------------

def test_log_lines_are_read_with_their_path_and_states():
    events = line_probe.parse_log("5000000001 open 1 1 /dev/pts/7\n"
                                  "5000200000 set 0 1 /tmp/a port\n"
                                  "\n"
                                  "5001000000 fail 0 1 /dev/pts/7\n")
    assert [(e.event, e.dtr, e.rts, e.path) for e in events] == [
        ("open", True, True, "/dev/pts/7"), ("set", False, True, "/tmp/a port"),
        ("fail", False, True, "/dev/pts/7")]
    assert events[0].t == pytest.approx(5.000000001, abs=1e-12)


@pytest.mark.parametrize("text, says", [
    ("5000 set 0 1\n", "line 1: five fields expected"),
    ("5000 set 0 1 /dev/pts/7\n5001 raise 1 1 /dev/pts/7\n", "line 2: unknown event 'raise'"),
    ("5000 set 2 1 /dev/pts/7\n", "a line state other than 0 or 1"),
    ("-5000 set 0 1 /dev/pts/7\n", "not a count of nanoseconds"),
    ("5.5 set 0 1 /dev/pts/7\n", "not a count of nanoseconds"),
    ("5000 set 0 1 /dev/pts/7\n4000 set 0 0 /dev/pts/7\n", "the times go backwards"),
])
def test_a_bad_log_line_is_named(text, says):
    with pytest.raises(line_probe.LogError, match=says):
        line_probe.parse_log(text)


def test_a_failed_port_keys_nothing_from_then_on():
    events = line_probe.parse_log("1000 open 1 1 p\n2000 set 0 0 p\n3000 set 1 1 p\n"
                                  "4000 fail 1 1 p\n5000 set 1 1 p\n")
    assert [(d, r) for _, d, r in line_probe.states(events)] == [
        (True, True), (False, False), (True, True), (False, False), (False, False)]
    assert line_probe.line_edges(events, "dtr", since=2e-6) == [(3e-6, True), (4e-6, False)]


@pytest.mark.parametrize("text, raised", [
    ("1000000 open 1 1 p\n1200000 set 0 1 p\n1300000 set 0 0 p\n", 0.3),
    ("1000000 open 1 1 p\n1200000 set 0 1 p\n", None),  # RTS never dropped
])
def test_the_open_raise_is_timed_until_both_lines_are_down(text, raised):
    t_open, settled = line_probe.opened(line_probe.parse_log(text))
    assert t_open == pytest.approx(1e-3)
    if raised is None:
        assert settled is None
    else:
        assert (settled - t_open) * 1000 == pytest.approx(raised)


# --- The tone and the pairing --------------------------------------------------------------------

def test_tone_edges_are_the_ramps_middles():
    marks = keyed("paris", 40)
    start = T0 - 0.5
    edges = line_probe.tone_edges(tone_of(marks, start, 3.0), start)
    expected = sorted([(m[0], True) for m in marks] + [(m[1], False) for m in marks])
    assert [r for _, r in edges] == [r for _, r in expected]
    worst = max(abs(a[0] - b[0]) for a, b in zip(edges, expected))
    assert worst < 20e-6, f"{worst * 1e6:.1f} us off"


def monitor_reads(rate, seconds, seed=1):
    """Reads of 1 ms as parec returns them from a monitor delivering `rate` samples a second of
    the monotonic clock from T0, in blocks of 6 ms (as PulseAudio's null sink mixes), each read
    returning 0.1 to 2 ms after its block was delivered: (samples up to each read's end, its
    stamp)."""
    rng = np.random.default_rng(seed)
    ends, stamps = [], []
    block = int(0.006 * rate)
    for first in range(0, int(seconds * rate), block):
        delivered = T0 + (first + block) / rate
        late = rng.uniform(0.0001, 0.002)
        for k in range(1, 7):
            ends.append(min(first + k * block // 6, first + block))
            stamps.append(delivered + late + k * 1e-5)
    return np.array(ends), np.array(stamps)


# (the monitor's rate, the recording's seconds): a null sink 250 ppm fast as measured here, a
# sound card a little slow, one exact.
@pytest.mark.parametrize("rate, seconds", [(48012.0, 12.0), (47995.0, 6.0), (48000.0, 6.0)])
def test_the_monitors_clock_is_measured_from_the_reads(rate, seconds):
    # Each sample's instant, as the tone's edges take it, at the start, the middle and the end:
    # taken at exactly 48000 a second the start of a 12 s recording from a sink 250 ppm fast is
    # 3 ms early.
    ends, stamps = monitor_reads(rate, seconds)
    start, measured = sync_probe.sample_clock(ends, stamps)
    for n in (0, ends[-1] // 2, ends[-1]):
        off = start + n / measured - (T0 + n / rate)
        assert 0 <= off < 0.0002, f"sample {n} placed {off * 1000:+.3f} ms from its delivery"


def test_a_recording_too_short_for_a_rate_takes_the_nominal_one():
    # One block: its reads alone would give millions of samples a second.
    ends, stamps = monitor_reads(48012.0, 0.003)
    start, measured = sync_probe.sample_clock(ends, stamps)
    assert measured == sync_probe.RATE
    assert start == pytest.approx(min(stamps - ends / sync_probe.RATE), abs=1e-9)
    assert sync_probe.sample_clock([], []) == (0.0, sync_probe.RATE)


def test_pairing_is_one_to_one_by_direction_within_the_limit():
    tone = [(1.000, True), (1.060, False), (2.000, True)]
    line = [(1.001, True), (1.002, True),  # two rises near one tone rise: one is unmatched
            (1.059, False), (1.500, True),  # a rise with no tone rise near it
            (2.010, False)]  # a fall where the tone rose
    offsets, unmatched_line, unmatched_tone = line_probe.pair(line, tone, limit=0.05)
    assert [round(o * 1000, 3) for o in offsets] == [1.0, -1.0]
    assert unmatched_line == [(1.002, True), (1.5, True), (2.010, False)]
    assert unmatched_tone == [(2.000, True)]


def test_a_whole_shift_is_measured_edge_for_edge_not_against_neighbours():
    # At 40 wpm a dot and a gap are 30 ms: keyed 60 ms early, most edges sit near a neighbour's.
    marks = keyed("paris", 40)
    early = [(a - 0.060, b - 0.060) for a, b in marks]
    start = T0 - 0.5
    tone = line_probe.tone_edges(tone_of(marks, start, 3.0), start)
    d = line_probe.measure(line_probe.parse_log(log_of(early)), tone, 40, None, "dtr", "none")
    assert d["edges"]["paired_by"] == "order" and d["edges"]["count"] == 28
    assert d["edges"]["worst_ms"] == pytest.approx(-60, abs=0.03)
    assert d["edges"]["median_ms"] == pytest.approx(-60, abs=0.03)


def test_a_missing_mark_falls_back_to_the_nearest_edges():
    marks = keyed("paris", 20)
    start = T0 - 0.5
    tone = line_probe.tone_edges(tone_of(marks, start, 6.0), start)
    d = line_probe.measure(line_probe.parse_log(log_of(marks[:5] + marks[6:])), tone, 20, None,
                           "dtr", "none")
    e = d["edges"]
    assert e["paired_by"] == "nearest" and e["count"] == 26
    assert e["unmatched_line"] == 0 and e["unmatched_tone"] == 2


# --- The figures of a whole run -----------------------------------------------------------------

MEASURED = [
    pytest.param(20, None, id="20wpm"),
    pytest.param(40, None, id="40wpm"),
    pytest.param(20, 10, id="farnsworth-20-10"),
]


@pytest.mark.parametrize("wpm, overall", MEASURED)
def test_exact_keying_measures_as_exact(wpm, overall):
    marks = keyed("paris", wpm, overall)
    events = line_probe.parse_log(log_of(marks, key="dtr", ptt="rts"))
    start = T0 - 0.5
    tone = line_probe.tone_edges(tone_of(marks, start, marks[-1][1] - start + 0.5), start)
    d = line_probe.measure(events, tone, wpm, overall, "dtr", "rts")
    assert d["open_raised_ms"] == pytest.approx(0.2)
    assert d["key"]["text"] == "PARIS" and d["key"]["marks"] == 14
    assert d["key"]["worst_abs_ms"] < 1e-3
    assert d["edges"]["count"] == 28 and d["edges"]["unmatched_line"] == 0
    assert d["edges"]["unmatched_tone"] == 0 and abs(d["edges"]["worst_ms"]) < 0.03
    assert d["first_tone_at"] == pytest.approx(T0, abs=3e-5)
    [window] = d["ptt"]["windows"]
    assert window["marks"] == 14 and d["ptt"]["marks_outside"] == 0
    assert window["lead_ms"] == pytest.approx(50) and window["tail_ms"] == pytest.approx(200)
    r = d["release"]
    assert not r["key_down_at_end"] and not r["ptt_on_at_end"] and r["closed"]
    assert r["ptt_after_key_ms"] == pytest.approx(200)


def test_a_late_edge_shows_in_the_edges_and_in_the_timing():
    marks = keyed("paris", 20)
    start = T0 - 0.5
    tone = line_probe.tone_edges(tone_of(marks, start, 6.0), start)
    late = list(marks)
    late[3] = (late[3][0], late[3][1] + 0.0015)  # the key lifts 1.5 ms after the tone's fall
    d = line_probe.measure(line_probe.parse_log(log_of(late)), tone, 20, None, "dtr", "none")
    assert d["edges"]["worst_ms"] == pytest.approx(1.5, abs=0.03)
    assert d["key"]["worst_abs_ms"] == pytest.approx(1.5, abs=1e-3)
    assert "ptt" not in d


def test_a_settling_offset_and_a_single_late_edge_are_told_apart():
    # The edges 0.9 ms late for the first half, 0.3 ms for the rest, as a heard time that settles
    # mid-run; one fall (the fourth mark's) 1.5 ms later still, as a line thread woken late.
    marks = keyed("paris", 20)
    start = T0 - 0.5
    tone = line_probe.tone_edges(tone_of(marks, start, 6.0), start)
    shift = [0.0009 if k < 7 else 0.0003 for k in range(len(marks))]
    keyed_late = [(a + s, b + s) for (a, b), s in zip(marks, shift)]
    settling = line_probe.measure(line_probe.parse_log(log_of(keyed_late)), tone, 20, None,
                                  "dtr", "none")["edges"]
    assert settling["first_ms"] == pytest.approx(0.9, abs=0.03)
    assert settling["last_ms"] == pytest.approx(0.3, abs=0.03)
    assert abs(settling["alone_ms"]) < 0.05
    keyed_late[3] = (keyed_late[3][0], keyed_late[3][1] + 0.0015)
    alone = line_probe.measure(line_probe.parse_log(log_of(keyed_late)), tone, 20, None, "dtr",
                               "none")["edges"]
    assert alone["alone_ms"] == pytest.approx(1.5, abs=0.03)
    assert alone["worst_ms"] == pytest.approx(2.4, abs=0.03)


def test_a_mark_before_ptt_is_counted_outside():
    marks = keyed("e e", 20)
    text = log_of(marks[1:], key="dtr", ptt="rts", close=False)
    early = (f"{round(marks[0][0] * 1e9)} set 1 0 {PORT}\n"
             f"{round(marks[0][1] * 1e9)} set 0 0 {PORT}\n")
    head, rest = text.split("\n", 2)[:2], text.split("\n", 2)[2]
    events = line_probe.parse_log("\n".join(head) + "\n" + early + rest)
    d = line_probe.measure(events, None, 20, None, "dtr", "rts")
    assert d["ptt"]["marks_outside"] == 1 and d["ptt"]["windows"][0]["marks"] == 1


@pytest.mark.parametrize("tail, expect", [
    # A key stuck down to the end of the log: the longest key-down runs to the last event.
    ("2000000000 set 1 1 p\n3500000000 set 1 1 p\n",
     dict(key_down_at_end=True, ptt_on_at_end=True, longest_key_down_s=1.5)),
    # The port pulled out while keyed: a failed port keys nothing.
    ("2000000000 set 1 1 p\n2300000000 fail 1 1 p\n",
     dict(key_down_at_end=False, ptt_on_at_end=False, longest_key_down_s=0.3, failed=True)),
    # The PTT dropped before the key: a negative delay.
    ("2000000000 set 1 1 p\n2100000000 set 1 0 p\n2150000000 set 0 0 p\n",
     dict(key_down_at_end=False, ptt_after_key_ms=-50.0, longest_ptt_on_s=0.1)),
    # PTT off its tail after the key, then on again for a lead that a stop cut short: the drop
    # after the key is the first one, and the later stretch is told apart.
    ("2000000000 set 1 1 p\n2100000000 set 0 1 p\n2300000000 set 0 0 p\n"
     "4000000000 set 0 1 p\n4018000000 set 0 0 p\n",
     dict(ptt_on_at_end=False, ptt_after_key_ms=200.0, ptt_unkeyed_ms=18.0)),
])
def test_release_tells_how_the_lines_were_left(tail, expect):
    events = line_probe.parse_log("1000000000 open 1 1 p\n1000100000 set 0 0 p\n" + tail)
    r = line_probe.release(events, "dtr", "rts")
    assert {k: r[k] for k in expect} == pytest.approx(expect)


def test_a_line_still_being_written_is_left_for_the_next_read(tmp_path):
    log = tmp_path / "lines.log"
    log.write_text("1000 open 1 1 p\n2000 set 0 0 p\n3000 se")
    assert [e.event for e in line_probe.read_log(log)] == ["open", "set"]
    log.write_text("1000 open 1 1 p\n2000 set 0 0 p\n3000 set 1 0 p\n4000 close 0 0 q\n")
    assert [e.event for e in line_probe.read_log(log, "p")] == ["open", "set", "set"]
