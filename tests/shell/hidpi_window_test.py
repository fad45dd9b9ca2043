#!/usr/bin/env python3
"""The window on a HiDPI desktop whose work area cannot hold it: an Xvfb screen of 1280 x 1024 at GDK_SCALE=2 gives
640 x 512 logical pixels. The window shrinks to fit and zooms its web view by the same factor, so the page still
lays out its whole 970 x 700 surface and its bottom row is on screen; the factor is logged at Info.
Usage: hidpi_window_test.py <dhv_launcher>. Starts its own Xvfb of that size."""
import os
import sys
import time

sys.dont_write_bytecode = True  # no cache folder left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_window_test import check, launcher_session  # noqa: E402

SCREEN = (1280, 1024)
SCALE = 2


def main():
    launcher = os.path.abspath(sys.argv[1])
    if os.environ.get("DHV_HIDPI_XVFB") != "1":
        os.environ["DHV_HIDPI_XVFB"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24", sys.executable]
                  + sys.argv)

    logical = (SCREEN[0] // SCALE, SCREEN[1] // SCALE)
    with launcher_session(launcher, {"GDK_SCALE": str(SCALE)}) as (d, home):
        rect = d.call("GET", "/window/rect")
        check(rect["width"] < logical[0] and rect["height"] < logical[1],
              f"the window fits the {logical[0]} x {logical[1]} work area ({rect})")
        check(abs(rect["width"] / rect["height"] - 970 / 700) < 0.01, "the window keeps the surface's proportions")
        measure = ("const e = document.querySelector('.app-surface'); if (!e) return null;"
                   "const s = e.getBoundingClientRect(); return [innerWidth, innerHeight, s.width, s.bottom];")
        for _ in range(100):  # the interface mounts a moment after the window shows
            page = d.call("POST", "/execute/sync", {"script": measure, "args": []})
            if page is not None:
                break
            time.sleep(0.05)
        check(page[0] == 970 and 700 <= page[1] <= 702, f"the page still lays out 970 x 700 ({page})")
        check(abs(page[2] - 970) < 0.5 and page[3] <= page[1], "the whole surface, its bottom row included, is on screen")

        log = os.path.join(home, "state", "dhv", "logs", "Duskhollow.log")
        expected = f"window and page zoomed by {rect['width'] / 970:.3f}"
        for _ in range(50):
            with open(log, encoding="utf-8") as f:
                lines = [line for line in f if expected in line]
            if lines:
                break
            time.sleep(0.1)
        check(len(lines) == 1 and "[INFO]" in lines[0], f"the zoom factor is logged at Info ({lines})")


if __name__ == "__main__":
    main()
