"""Packaging: the desktop entry and the AppStream metainfo as written, the .deb built from the build
tree, installed with apt, its program started under Xvfb and closed as a user would, then removed;
and the Windows zip when the Windows build exists. The package never stays installed.

Installing needs root (CI runs as root) or sudo."""

import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

import harness
import wine

ROOT = harness.ROOT
LINUX = ROOT / "packaging/linux"
APPSTREAM_ID = "io.github.clatterbox.clatterbox"
SUDO = [] if os.geteuid() == 0 else ["sudo"]
APT = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}

# What the package must install.
EXPECTED = [
    "/usr/bin/clatterbox",
    "/usr/bin/clatterbox-send",
    "/usr/share/applications/clatterbox.desktop",
    "/usr/share/icons/hicolor/48x48/apps/clatterbox.png",
    "/usr/share/icons/hicolor/128x128/apps/clatterbox.png",
    "/usr/share/icons/hicolor/256x256/apps/clatterbox.png",
    "/usr/share/icons/hicolor/scalable/apps/clatterbox.svg",
    f"/usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml",
    "/usr/share/doc/clatterbox/copyright",
    "/usr/share/man/man1/clatterbox.1.gz",
    "/usr/share/man/man1/clatterbox-send.1.gz",
]

# libSDL2 and the C++ runtime come from dpkg-shlibdeps (the linked libraries); the fonts and the
# OpenGL driver, which the program only opens at run time, from our own list.
DEPENDS = ["libsdl2-2.0-0", "libc6", "libstdc++6", "libfontconfig1", "fonts-dejavu-core",
           "fonts-noto-core", "libgl1", "libgl1-mesa-dri"]

PAGES = ["clatterbox", "clatterbox-send"]


def out(*cmd, **kw):
    """The command's standard output; the test fails with its output when it fails."""
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{' '.join(map(str, cmd))} exited {r.returncode}:\n{r.stdout}{r.stderr}"
    return r.stdout


def project_version():
    m = re.search(r"^project\(clatterbox VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert m, "no project version in CMakeLists.txt"
    return m.group(1)


VERSION = project_version()


def size(path):
    return f"{path.name} {path.stat().st_size} bytes"


# --- The desktop entry and the metainfo, as written -----------------------------------------

def test_desktop_entry_validates():
    # desktop-file-validate exits 0 on warnings; only its hints are acceptable here.
    r = subprocess.run(["desktop-file-validate", LINUX / "clatterbox.desktop"], capture_output=True, text=True)
    report = r.stdout + r.stderr
    assert r.returncode == 0 and all(": hint: " in line for line in report.splitlines()), report


def test_metainfo_validates():
    out("appstreamcli", "validate", "--no-net", LINUX / "clatterbox.metainfo.xml")


def test_metainfo_names_this_release_and_id():
    text = (LINUX / "clatterbox.metainfo.xml").read_text()
    releases = re.findall(r'<release version="([^"]*)"', text)
    assert releases and releases[0] == VERSION, \
        f"the metainfo's newest release is {releases[:1]}, the project version is {VERSION}"
    assert f"<id>{APPSTREAM_ID}</id>" in text


# --- The .deb, from the build tree ----------------------------------------------------------

@pytest.fixture(scope="module")
def deb(build):
    build.built(build.clatterbox)
    build.built(build.send)
    arch = out("dpkg", "--print-architecture").strip()
    path = build.dir / f"clatterbox_{VERSION}_{arch}.deb"
    path.unlink(missing_ok=True)
    out("cpack", "-G", "DEB", cwd=build.dir)
    assert path.is_file(), f"cpack made no {path.name}: {sorted(p.name for p in build.dir.glob('*.deb'))}"
    print(f"package: {size(path)}")
    return path


@pytest.fixture(scope="module")
def deb_contents(deb):
    return [re.sub(r"^\./", "/", line.split()[-1]) for line in out("dpkg-deb", "--contents", deb).splitlines()]


@pytest.fixture(scope="module")
def deb_tree(deb, tmp_path_factory):
    tree = tmp_path_factory.mktemp("deb")
    out("dpkg-deb", "-x", deb, tree)
    return tree


@pytest.mark.parametrize("field,value", [("Package", "clatterbox"), ("Version", VERSION),
                                         ("Section", "hamradio")])
def test_deb_field(deb, field, value):
    assert out("dpkg-deb", "--field", deb, field).strip() == value


def test_deb_depends(deb):
    depends = out("dpkg-deb", "--field", deb, "Depends").strip()
    # The package names alone, without version constraints.
    names = {d.strip().split(" ")[0] for d in depends.split(",")}
    assert not [d for d in DEPENDS if d not in names], f"Depends: {depends}"


def test_deb_holds_our_files_only(deb_contents):
    assert not [f for f in EXPECTED if f not in deb_contents], "the package lacks these"
    # Nothing but our own files: no static libraries, headers or test programs.
    foreign = [f for f in deb_contents if re.search(r"\.(a|h|hpp|cmake)$|/include/|/lib/", f)]
    assert not foreign, "the package holds files that are not Clatterbox's"


@pytest.mark.parametrize("px", [48, 128, 256])
def test_icon_is_the_size_its_folder_names(deb_tree, px):
    icon = deb_tree / f"usr/share/icons/hicolor/{px}x{px}/apps/clatterbox.png"
    assert out("identify", "-format", "%wx%h", icon) == f"{px}x{px}"


@pytest.mark.parametrize("page", PAGES)
def test_manual_page_formats_without_warning(deb_tree, page):
    text = out("zcat", deb_tree / f"usr/share/man/man1/{page}.1.gz")
    r = subprocess.run(["groff", "-man", "-ww", "-z"], input=text, capture_output=True, text=True)
    assert r.stdout + r.stderr == ""


def test_installed_tree_validates(deb_tree):
    # Desktop entry, icon and metainfo agree with each other.
    out("appstreamcli", "validate-tree", "--no-net", deb_tree)


# --- Install, run, remove ---------------------------------------------------------------------
# The tests below run in this order: the last one removes the package and checks what is left.

def is_installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "clatterbox"], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.endswith(" installed")


def purge():
    out(*SUDO, "apt-get", "purge", "-y", "-qq", "clatterbox", env=APT)


@pytest.fixture(scope="module")
def installed(deb):
    """The files dpkg lists for the installed package."""
    out(*SUDO, "apt-get", "install", "-y", "-qq", deb, env=APT)
    try:
        yield out("dpkg", "-L", "clatterbox").splitlines()
    finally:
        if is_installed():
            purge()


def test_install_puts_every_file_in_place(installed):
    assert not [f for f in EXPECTED if not os.path.exists(f)], "not on the system after installing"
    # The desktop's menu finds the entry in the system's applications folder.
    out("desktop-file-validate", "/usr/share/applications/clatterbox.desktop")
    assert shutil.which("clatterbox") == "/usr/bin/clatterbox"
    for page in PAGES:
        out("man", "-w", page)


def test_installed_sender_writes_a_wav_file(installed, tmp_path):
    # "e" at 20 wpm: a dot and a gap.
    out("/usr/bin/clatterbox-send", "--wav", tmp_path / "e.wav", "--wpm", "20", "e")
    assert (tmp_path / "e.wav").read_bytes()[:4] == b"RIFF"


def test_installed_program_opens_its_window_and_closes(installed, display, work):
    apps = harness.Apps(Path("/usr/bin/clatterbox"), work)
    try:
        app = apps.start(env={"CLATTERBOX_NO_SOUND": "1"})
        wid = app.window(30)
        classed = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^clatterbox$"],
                                 capture_output=True, text=True).stdout.split()
        assert str(wid) in classed, "the window's class is not clatterbox"
        title = out("xdotool", "getwindowname", str(wid)).strip()
        assert title == "Clatterbox"
        # Closed as a window manager does when the user clicks its close button: WM_DELETE_WINDOW
        # (xdotool windowclose would destroy the window instead of asking).
        app.close()
        status = app.wait(10)
        assert status is not None, f"the program did not end within 10 s of its window being closed"
        assert status == 0, app.stderr()
    finally:
        apps.stop_all()


def test_removal_leaves_no_file(installed, deb):
    purge()
    assert not is_installed(), "clatterbox is still installed"
    # Its folders may be shared with other packages; its files must be gone.
    left = [f for f in installed if os.path.exists(f) and not os.path.isdir(f)]
    assert not left, "still there after removing the package"
    print(f"package: {deb.name} built, installed, ran and removed cleanly")


# --- The Windows zip, when the Windows build exists (scripts/windows/build.sh) -----------------

TOP = f"clatterbox-{VERSION}-windows-x86_64"
ZIP_FILES = ["LICENSE.txt", "README.txt", "clatterbox-send.exe", "clatterbox.exe",
             "licenses/DearImGui.txt", "licenses/SDL2-components.txt", "licenses/SDL2.txt",
             "licenses/gcc-runtime.txt", "licenses/mingw-w64-runtime.txt",
             "licenses/nlohmann-json.txt", "licenses/stb.txt"]


@pytest.fixture(scope="module")
def windows_zip():
    if not wine.built():
        pytest.skip(f"no Windows build in {wine.BUILD}; the zip is not checked")
    return Path(out(ROOT / "scripts/windows/package.sh", wine.BUILD).strip())


@pytest.fixture(scope="module")
def zip_dir(windows_zip, tmp_path_factory):
    folder = tmp_path_factory.mktemp("zip")
    with zipfile.ZipFile(windows_zip) as z:
        z.extractall(folder)
    return folder / TOP


def test_zip_holds_what_it_should(windows_zip):
    print(f"package: {size(windows_zip)}")
    assert windows_zip.name == f"{TOP}.zip"
    with zipfile.ZipFile(windows_zip) as z:
        assert sorted(z.namelist()) == sorted(f"{TOP}/{f}" for f in ZIP_FILES)


def test_zip_text_files_end_lines_in_crlf(zip_dir):
    # Text files for Notepad.
    for f in ZIP_FILES:
        if f.endswith(".txt"):
            lines = (zip_dir / f).read_bytes().split(b"\n")[:-1]
            crlf = sum(line.endswith(b"\r") for line in lines)
            assert lines and crlf == len(lines), f"{f}: {crlf} of {len(lines)} lines end in CRLF"


@pytest.mark.parametrize("file,text", [
    ("README.txt", f"\nClatterbox {VERSION} for Windows"),  # at the start of a line
    ("licenses/SDL2.txt", "Sam Lantinga"),
    ("licenses/DearImGui.txt", "Omar Cornut"),
    ("licenses/gcc-runtime.txt", "GCC RUNTIME LIBRARY EXCEPTION"),
    ("LICENSE.txt", "Permission is hereby granted"),  # MIT
])
def test_zip_text_says(zip_dir, file, text):
    assert text in "\n" + (zip_dir / file).read_text(errors="replace")


def test_zip_readme_has_no_placeholder(zip_dir):
    assert "@VERSION@" not in (zip_dir / "README.txt").read_text()


@pytest.mark.parametrize("exe", ["clatterbox", "clatterbox-send"])
def test_zip_program_is_one_file_with_icon_and_version(zip_dir, exe, tmp_path):
    program = zip_dir / f"{exe}.exe"
    # One self-contained file: it imports only Windows' own DLLs.
    dlls = re.findall(r"DLL Name: (\S+)", out("x86_64-w64-mingw32-objdump", "-p", program))
    assert not [d for d in dlls if re.search(r"libstdc|libgcc|winpthread|sdl2|imgui", d, re.I)], \
        f"{exe}.exe needs DLLs that are not in the zip: {dlls}"
    # Its resources: the icon with its 256 pixel image, and the version information.
    ico = tmp_path / f"{exe}.ico"
    ico.write_bytes(subprocess.run(["wrestool", "-x", "-t", "14", program], capture_output=True).stdout)
    assert "--width=256 --height=256" in subprocess.run(["icotool", "-l", ico], capture_output=True,
                                                        text=True).stdout, f"{exe}.exe carries no 256x256 icon"
    raw = subprocess.run(["wrestool", "-x", "--raw", "-t", "16", program], capture_output=True).stdout
    words = " ".join(re.sub(r"[^ -~]", " ", raw.decode("utf-16-le", errors="ignore")).split())
    for entry in (f"FileVersion {VERSION}", "ProductName Clatterbox", f"OriginalFilename {exe}.exe"):
        assert entry in words, f"{exe}.exe's version information lacks {entry!r}: {words}"
