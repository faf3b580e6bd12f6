#!/usr/bin/python3
"""Checks a screenshot of the window for crisp separators: the two panel edges and the vertical
separators of the controls and of the status line are each one pixel in the toolkit's separator
colour, never a line spread over two pixels at half contrast.

  separator_check.py SCREENSHOT.png    prints what it found; a FAIL line and status 1 for a fault
"""
import subprocess
import sys

import numpy as np

SEPARATOR = (69, 70, 82)  # the dark theme's separator, half transparent, over PANEL_FILL
BLURRED = (49, 51, 60)  # the same line half a pixel off: two pixels at half its contrast
PANEL = (28, 31, 37)  # PANEL_FILL


def load(path):
    w, h = map(int, subprocess.check_output(["identify", "-format", "%w %h", path]).split())
    raw = subprocess.check_output(["convert", path, "-depth", "8", "rgb:-"])
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).astype(int)


def near(rgb, part):
    return np.abs(part - np.array(rgb)).max(axis=-1) <= 1


def columns_with_runs(mask, length=10):
    """Columns of `mask` holding at least `length` set pixels one under the other."""
    found = []
    for x in range(1, mask.shape[1] - 1):
        run = best = 0
        for v in mask[:, x]:
            run = run + 1 if v else 0
            best = max(best, run)
        if best >= length:
            found.append(x)
    return found


def leave_out_tooltips(name, top, crisp, blurred):
    """A tooltip's border has the separator colour too: its box, from its top to its bottom border
    (horizontal runs of that colour with the same ends), is left out of both masks."""
    borders = {}
    for y in range(crisp.shape[0]):
        row = np.concatenate(([0], crisp[y].astype(int), [0]))
        change = np.flatnonzero(np.diff(row))
        for x0, x1 in zip(change[::2], change[1::2]):
            if x1 - x0 >= 20:
                borders.setdefault((int(x0), int(x1)), []).append(y)
    for (x0, x1), ys in borders.items():
        crisp[min(ys):max(ys) + 1, x0:x1] = False
        blurred[min(ys):max(ys) + 1, x0:x1] = False
        print(f"{name}: a tooltip at x {x0}..{x1 - 1}, y {top + min(ys)}..{top + max(ys)} left out")


def check(img):
    h = img.shape[0]
    problems = []
    # Panel edges: one whole row in the separator colour at the bottom of the top panel and one at
    # the top of the bottom panel; no row mostly in the blurred colour.
    full = [y for y in range(h) if near(SEPARATOR, img[y]).all()]
    print(f"panel edges at y = {full}")
    if len(full) != 2 or full[0] > h // 4 or full[1] < h * 3 // 4:
        problems.append(f"rows {full} in the separator colour: expected one at the top panel's "
                        "edge and one at the bottom panel's")
    blurred_rows = [y for y in range(h) if near(BLURRED, img[y]).mean() > 0.5]
    if blurred_rows:
        problems.append(f"rows {blurred_rows} in the blurred colour {BLURRED}")
    if len(full) != 2:
        return problems
    # Vertical separators: columns with at least 10 separator-coloured pixels one under the other
    # inside the top or the bottom panel; at least two in each (idle: two in the controls, two in
    # the status line), each one pixel wide with the panel's fill on both sides.
    for name, (top, bottom) in (("top panel", (0, full[0])), ("bottom panel", (full[1] + 1, h))):
        part = img[top:bottom]
        crisp_mask, blurred_mask = near(SEPARATOR, part), near(BLURRED, part)
        leave_out_tooltips(name, top, crisp_mask, blurred_mask)
        crisp = columns_with_runs(crisp_mask)
        blurred = columns_with_runs(blurred_mask)
        print(f"{name}: separators at x = {crisp}")
        if blurred:
            problems.append(f"{name}: columns {blurred} in the blurred colour {BLURRED}")
        if len(crisp) < 2 or any(x + 1 in crisp for x in crisp):
            problems.append(f"{name}: separator columns {crisp}, expected at least two, "
                            "each one pixel wide")
        for x in crisp:
            on = crisp_mask[:, x]
            if not (near(PANEL, part[on, x - 1]).all() and near(PANEL, part[on, x + 1]).all()):
                problems.append(f"{name}: the separator at x = {x} has no panel fill beside it")
    return problems


def main():
    problems = check(load(sys.argv[1]))
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
