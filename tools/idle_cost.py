#!/usr/bin/python3
"""The cost of an idle window: CPU seconds per second of the program and of the PulseAudio server
its stream is on, the window open and nothing sent, over a stretch after a settling time. Measures
Clatterbox and, beside it on the same display and server, any other program given (xcwcp), one
after the other, and prints a line per program. Runnable by hand; the end-to-end tests use
`measure`.

    tools/idle_cost.py [--seconds 30] [--settle 6] [--peer xcwcp] build/bin/clatterbox
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / "tests" / "e2e")]

import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU of process `pid` (all its threads) so far, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def measure(pids, seconds):
    """CPU seconds per second of each of `pids` over `seconds` of wall time."""
    before = [cpu_seconds(pid) for pid in pids]
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    return [(cpu_seconds(pid) - b) / wall for pid, b in zip(pids, before)]


def stream_count(server):
    """The sink inputs (playing streams) the server has."""
    listed = server.pactl("list", "short", "sink-inputs").stdout.decode()
    return len([line for line in listed.splitlines() if line.strip()])


def run_one(args, env, server, settle, seconds):
    """Starts `args` with `env`, waits for its window and stream, lets it settle, measures."""
    process = harness.subprocess.Popen(args, env=env, stdout=harness.subprocess.DEVNULL,
                                       stderr=harness.subprocess.DEVNULL)
    try:
        # Any program's window (xcwcp's class is its own): the stream is what is waited for.
        harness.wait_until(lambda: stream_count(server) > 0, 20)
        time.sleep(settle)
        streams = stream_count(server)
        program, sound = measure([process.pid, server.pid], seconds)
        return program, sound, streams
    finally:
        harness.stop_process(process)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=6.0)
    parser.add_argument("--peer", action="append", default=[])
    options = parser.parse_args()
    display = harness.Display()
    server = harness.SoundServer()
    config = Path(harness.tempfile.mkdtemp(prefix="clatterbox-idle.")) / "settings.json"
    try:
        env = harness.environment(display.env | server.env | {"CLATTERBOX_CONFIG": str(config)})
        quiet = measure([server.pid], options.seconds / 3)[0]
        print(f"sound server with no stream: {quiet:.4f} CPU-s/s", flush=True)
        for args in [[options.program], *[[peer] for peer in options.peer]]:
            program, sound, streams = run_one(args, env, server, options.settle, options.seconds)
            print(f"{Path(args[0]).name}: idle {program:.4f} CPU-s/s, sound server {sound:.4f} "
                  f"({streams} stream(s) open), together {program + sound:.4f}", flush=True)
    finally:
        server.stop()
        display.stop()


if __name__ == "__main__":
    main()
