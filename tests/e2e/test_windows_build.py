"""The Windows build, cross-built with mingw-w64 by scripts/windows/build.sh once per run (CTest runs
this module first for every test that needs the Windows programs), and what the programs import."""

import re
import subprocess
import time

import pytest

from wine import BUILD, PROGRAMS, ROOT

# Windows' own DLLs: nothing else may be imported.
SYSTEM_DLLS = {"kernel32", "user32", "gdi32", "advapi32", "shell32", "ole32", "oleaut32", "imm32",
               "setupapi", "version", "winmm", "msvcrt", "opengl32", "d3dcompiler_47", "ws2_32"}


def test_build():
    start = time.monotonic()
    subprocess.run([ROOT / "scripts/windows/build.sh", BUILD], check=True)
    print(f"windows: build took {time.monotonic() - start:.0f} s")
    for program in PROGRAMS:
        exe = BUILD / "bin" / program
        print(f"windows: {exe} {exe.stat().st_size} bytes")


@pytest.mark.parametrize("program", PROGRAMS)
def test_imports_only_system_dlls(program):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", BUILD / "bin" / program],
                          capture_output=True, text=True, check=True).stdout
    dlls = re.findall(r"DLL Name: (\S+)", dump)
    assert dlls and not [d for d in dlls if d.lower().removesuffix(".dll") not in SYSTEM_DLLS], dlls
