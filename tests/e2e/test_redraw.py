"""Pictures redrawn in part are the pictures redrawn whole: tests/window/redraw_check opens two
real displays on a display path, one redrawing only what changed and one every picture whole,
gives both the same frames of the window sending (typed text keyed, key edges, lever swings, the
tape scrolling, status changes), and compares them pixel for pixel after each picture; it names
the first pixel that differs. Under an Xvfb of its own wide enough for two windows side by side,
at scale 1 (1080x720), 2 (760x520 points, 1520x1040 pixels) and 1.5; on OpenGL with the
picture kept in the window's back buffer (llvmpipe under X11) and in a framebuffer object (every
other driver), and on Vulkan, which stands behind --direct3d on Linux (test_windows.py runs the
check on Direct3D 11 under Wine).
"""

import subprocess

import pytest

import harness


@pytest.fixture(scope="module")
def wide_display():
    xvfb = harness.Display(screen="3100x1100x24")
    yield xvfb
    xvfb.stop()


# Scale 1.5 puts clip rectangles between pixels, which the OpenGL path first puts on the whole
# pixels its scissor takes. Where the picture is kept matters to OpenGL only.
@pytest.mark.parametrize("path, kept, scale, size", [
    ("opengl", "window", "1", "1080x720"),
    ("opengl", "window", "2", "760x520"),
    ("opengl", "window", "1.5", "760x520"),
    ("opengl", "framebuffer", "1", "1080x720"),
    ("opengl", "framebuffer", "2", "760x520"),
    ("vulkan", None, "1", "1080x720"),
    ("vulkan", None, "2", "760x520"),
    ("vulkan", None, "1.5", "760x520"),
])
def test_partial_redraws_match_whole_ones(build, wide_display, work, figures, path, kept, scale,
                                          size):
    check = build.built(build.dir / "tests" / "window" / "redraw_check")
    run = subprocess.run([str(check), "--path", path, *(["--kept", kept] if kept else []),
                          "--scale", scale, "--size", size, "--seconds", "5", "--save", str(work)],
                         env=harness.environment(wide_display.env), capture_output=True,
                         text=True, timeout=120)
    figures(f"{kept}: {run.stdout.strip()}" if kept else run.stdout.strip())
    assert run.returncode == 0, run.stderr
