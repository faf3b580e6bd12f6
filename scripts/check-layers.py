#!/usr/bin/env python3
"""Checks that every source under src/ includes only what its folder may: the layers of the README's
layout, the arrows pointing one way. Prints each include that crosses a layer the wrong way and
exits 1 when there is any."""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# The rows of the README's drawing, top to bottom: a folder may include the folders of the rows
# below its own, never its own row's others or a row above. The one exception: the sender, a
# program without a window, may not use the window's panels.
ROWS = [
    ["window", "sender"],
    ["ui"],
    ["audio", "listen"],
    ["keying"],
    ["settings", "net"],
    ["keyer", "platform"],
]
NOT_FOR = {"sender": {"ui"}}
MAY_INCLUDE = {
    folder: {below for row in ROWS[i + 1:] for below in row} - NOT_FOR.get(folder, set())
    for i, row in enumerate(ROWS)
    for folder in row
}

# Libraries that only some folders may use: the window toolkit draws only in ui and window, the
# audio library plays only in audio and runs the window only in window, JSON is read by hand.
LIBRARIES = {
    r"SDL[^/]*\.h": {"audio", "window"},
    r"imgui[^/]*\.h|backends/": {"ui", "window"},
    r"X11/": {"window"},
    r"vulkan/": {"window"},
    r"nlohmann/": set(),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)


def main() -> int:
    wrong = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(SRC).parts[0]
        allowed = MAY_INCLUDE.get(folder)
        if allowed is None:
            wrong.append(f"{path.relative_to(ROOT)}: folder {folder}/ has no place in the layers")
            continue
        for quote, name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            first = name.split("/")[0]
            if quote == '"' and first in MAY_INCLUDE and first != folder and first not in allowed:
                wrong.append(f"{path.relative_to(ROOT)}: includes {name} ({folder}/ may not use {first}/)")
            for pattern, users in LIBRARIES.items():
                if re.match(pattern, name) and folder not in users:
                    wrong.append(f"{path.relative_to(ROOT)}: includes <{name}>, which {folder}/ may not use")
    for line in wrong:
        print(line, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
