#!/usr/bin/env python3
"""The CTest emulator of the Windows serial-port test: runs the program under Wine with two COM
ports that are pseudo-terminals of this machine (links in the prefix's dosdevices folder) and the
modem-lines shim preloaded into Wine, so that the Windows code's DTR and RTS reach the shim's log.

Usage: wine_com_ports.py SHIM WINE_RUN DEFAULT_PREFIX PROGRAM.exe ARGS...

The program finds the ports in CLATTERBOX_TEST_PORTS ("COM105=/dev/pts/5,COM106=/dev/pts/6"), the
log in MODEM_LINES_LOG, and unplugs a port by making a file named after it in the folder
CLATTERBOX_TEST_UNPLUG: its pseudo-terminal's other side is closed, then the file removed."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PORTS = 2


def main() -> int:
    shim, wine_run, default_prefix, *command = sys.argv[1:]
    if any(arg.startswith("--gtest_list_tests") for arg in command):
        os.execv(wine_run, [wine_run, default_prefix, *command])
    prefix = os.environ.get("WINEPREFIX", default_prefix)
    dosdevices = os.path.join(prefix, "dosdevices")
    work = tempfile.mkdtemp(prefix="clatterbox-com-")
    masters = {}
    links = {}
    try:
        for _ in range(PORTS):
            master, slave = os.openpty()
            tty = os.ttyname(slave)
            os.close(slave)
            # The pty's number is unique while we hold it, so parallel runs never share a name.
            name = f"COM{100 + int(tty.rsplit('/', 1)[1])}"
            link = os.path.join(dosdevices, name.lower())
            fresh = f"{link}.{os.getpid()}"
            os.symlink(tty, fresh)
            os.replace(fresh, link)
            masters[name] = master
            links[name] = (link, tty)
        stop = threading.Event()

        def unplug_on_request():
            while not stop.is_set():
                for name in os.listdir(work):
                    if name in masters:
                        os.close(masters.pop(name))
                        os.unlink(os.path.join(work, name))
                time.sleep(0.002)

        watcher = threading.Thread(target=unplug_on_request, daemon=True)
        watcher.start()
        preload = " ".join(p for p in (shim, os.environ.get("LD_PRELOAD", "")) if p)
        env = dict(os.environ, LD_PRELOAD=preload,
                   MODEM_LINES_LOG=os.path.join(work, "lines.log"),
                   CLATTERBOX_TEST_PORTS=",".join(f"{n}={t}" for n, (_, t) in links.items()),
                   CLATTERBOX_TEST_UNPLUG=work)
        status = subprocess.run([wine_run, default_prefix, *command], env=env).returncode
        stop.set()
        watcher.join()
        return status
    finally:
        for link, tty in links.values():
            if os.path.islink(link) and os.readlink(link) == tty:
                os.unlink(link)
        for master in masters.values():
            os.close(master)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
