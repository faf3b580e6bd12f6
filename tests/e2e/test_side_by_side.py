"""The side-by-side benchmark's own reading and printing (bench/app/side_by_side.py): the CPU time
it reads from /proc against the kernel's own count, and its table where figures are missing or a
peer's is zero. Nothing is started and nothing is timed."""

import importlib.util
import os

import pytest

import harness

spec = importlib.util.spec_from_file_location(
    "side_by_side", harness.ROOT / "bench" / "app" / "side_by_side.py")
side_by_side = importlib.util.module_from_spec(spec)
spec.loader.exec_module(side_by_side)


def stat_line(comm, utime, stime, cutime, cstime):
    # Fields 3 to 52 of /proc/PID/stat, utime and stime at 14 and 15, the children's at 16 and 17.
    rest = ["S", "1", "1234", "1234", "0", "-1", "4194560", "100", "0", "0", "0",
            str(utime), str(stime), str(cutime), str(cstime)] + ["0"] * 35
    return f"1234 ({comm}) " + " ".join(rest) + "\n"


@pytest.mark.parametrize("comm", ["xcwcp", "a b", "x) S 1 2 (y", "))"])
def test_cpu_time_is_read_past_any_command_name_and_leaves_the_children_out(comm):
    tck = side_by_side.CLK_TCK
    line = stat_line(comm, 3 * tck, tck // 2, 1000 * tck, 1000 * tck)
    assert side_by_side.cpu_seconds(line) == pytest.approx(3.5)


def test_cpu_time_of_a_running_process_agrees_with_the_kernels_count():
    # Some CPU time of its own first, so that a reading of the wrong fields (nearly all zero or
    # counts of other things) cannot agree by chance.
    start = os.times()
    while os.times().user + os.times().system < start.user + start.system + 0.3:
        pass
    times = os.times()
    # Two clock ticks either way: the two reads are a moment apart.
    assert side_by_side.process_cpu(os.getpid()) == pytest.approx(
        times.user + times.system, abs=2 / side_by_side.CLK_TCK)


@pytest.mark.parametrize("ours, theirs, shown_ours, shown_theirs, shown_ratio", [
    ([0.6, 0.66, 0.7], [0.06, 0.061, 0.07], "0.660 (0.600–0.700)", "0.061 (0.060–0.070)",
     "10.8×"),
    ([0.5], [0.05], "0.500", "0.050", "10.0×"),
    ([], [0.05], "not measured", "0.050", "not measured"),
    ([0.5], [], "0.500", "not measured", "not measured"),
    ([0.01, 0.02], [0.0, 0.0], "0.015 (0.010–0.020)", "0.000 (0.000–0.000)", "not measured"),
])
def test_table_row_shows_median_range_and_ratio_or_says_not_measured(ours, theirs, shown_ours,
                                                                      shown_theirs, shown_ratio):
    text = side_by_side.table({"clatterbox": {"sending": ours}, "peer": {"sending": theirs}})
    row = next(line for line in text.splitlines() if "sound on" in line)
    assert row.split(" | ")[1:] == [shown_ours, shown_theirs, shown_ratio + " |"]
    # Every other figure was not measured at all, and each says so.
    for key, what, *_ in side_by_side.ROWS[1:]:
        line = next(line for line in text.splitlines() if what in line)
        assert line.count("not measured") == 3, line
