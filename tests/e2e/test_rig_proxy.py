"""The logging proxy in front of Debian's rigctld (tests/e2e/rig_proxy.py), which the keying tests
put between the program and the rig: every byte goes through both ways unchanged, each line is
logged with its direction in the order it passed and with its time, a connection's end passes on,
and the command line logs into a file until SIGTERM."""

import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from rig_proxy import Rigctld, RigProxy

HERE = Path(__file__).resolve().parent


def exchange(port, commands):
    """Sends each command on one connection and reads its answer: up to its RPRT line, or for a
    plain "t" (answered with the state alone) its one line."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for command in commands:
            s.sendall(command)
            answer = b""
            while not answer.endswith(b"\n") or (b"RPRT" not in answer and command != b"t\n"):
                data = s.recv(4096)
                assert data, f"connection ended after {answer!r}"
                answer += data
            answers.append(answer)
    return answers


@pytest.fixture
def rigctld():
    with Rigctld(ptt=True) as rig:
        yield rig


def test_lines_pass_unchanged_and_are_logged_in_order(rigctld, tmp_path):
    log = tmp_path / "rig.log"
    commands = [b"T 1\n", b"t\n", b"+T 0\n", b"+t\n"]
    direct = exchange(rigctld.port, commands)
    before = time.monotonic_ns()
    with RigProxy(rigctld.port, log_path=log) as proxy:
        through = exchange(proxy.port, commands)
        # What is left without a line end when the client closes is logged too.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
            s.sendall(b"T")
        assert proxy.wait_for("c2s", "T")
    assert through == direct == [b"RPRT 0\n", b"1\n", b"set_ptt: 0\nRPRT 0\n",
                                 b"get_ptt:\nPTT: 0\nRPRT 0\n"]
    logged = [(d, t) for _, d, t in proxy.lines()]
    assert logged == [("c2s", "T 1"), ("s2c", "RPRT 0"),
                      ("c2s", "t"), ("s2c", "1"),
                      ("c2s", "+T 0"), ("s2c", "set_ptt: 0"), ("s2c", "RPRT 0"),
                      ("c2s", "+t"), ("s2c", "get_ptt:"), ("s2c", "PTT: 0"), ("s2c", "RPRT 0"),
                      ("c2s", "T")]
    times = [ns for ns, _, _ in proxy.lines()]
    assert times == sorted(times) and before <= times[0] <= time.monotonic_ns()
    in_file = [line.split(" ", 2) for line in log.read_text().splitlines()]
    assert [(int(ns), d, t) for ns, d, t in in_file] == proxy.lines()


def test_a_refused_ptt_and_a_gone_rigctld(tmp_path):
    with Rigctld(ptt=False) as rig, RigProxy(rig.port) as proxy:
        assert exchange(proxy.port, [b"T 1\n"]) == [b"RPRT -1\n"]
        assert [(d, t) for _, d, t in proxy.lines()] == [("c2s", "T 1"), ("s2c", "RPRT -1")]
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
            s.sendall(b"T 0\n")
            assert s.recv(100) == b"RPRT -1\n"
            rig.stop()
            # rigctld's end is the client's end: it reads EOF, not a hang.
            assert s.recv(100) == b""
        # With nothing behind it, the proxy takes the connection and closes it at once.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
            assert s.recv(100) == b""


def test_command_line_logs_into_a_file_until_sigterm(rigctld, tmp_path):
    log = tmp_path / "rig.log"
    process = subprocess.Popen([sys.executable, str(HERE / "rig_proxy.py"), "--to",
                                str(rigctld.port), "--log", str(log)],
                               stderr=subprocess.PIPE, text=True)
    try:
        ready = process.stderr.readline()
        assert ready.startswith("listening on 127.0.0.1:"), ready
        port = int(ready.strip().rsplit(":", 1)[1])
        assert exchange(port, [b"T 1\n", b"T 0\n"]) == [b"RPRT 0\n", b"RPRT 0\n"]
        process.terminate()
        assert process.wait(10) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    lines = [line.split(" ", 2) for line in log.read_text().splitlines()]
    assert [(d, t) for _, d, t in lines] == [("c2s", "T 1"), ("s2c", "RPRT 0"),
                                             ("c2s", "T 0"), ("s2c", "RPRT 0")]
    assert all(ns.isdigit() for ns, _, _ in lines)
