#!/usr/bin/env python3
"""Starts the launcher binary as a player would and photographs its window from about 50 ms after it maps until the
first screen is drawn: no frame in between may be light (the toolkit's grey or an empty white page); the window
shows the interface's dark background until the page has painted. The frames are written as PNG files.
Usage: first_frames_test.py <dhv_launcher> <output folder>. Runs itself under xvfb-run when there is no display."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

WIDTH, HEIGHT = 970, 700
TITLE = "Duskhollow Launcher"
SAMPLE_STEP = 7  # every 7th pixel is enough to tell a uniform fill from a drawn screen


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message)


def find_window():
    """The launcher's top-level window id once it is mapped and viewable, else None."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if f'"{TITLE}"' in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                return wid
    return None


def grab():
    """The window's area of the screen (the window sits at the origin without a window manager), as RGB bytes."""
    out = subprocess.run(["import", "-window", "root", "-crop", f"{WIDTH}x{HEIGHT}+0+0", "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, check=True, timeout=30).stdout
    if len(out) != WIDTH * HEIGHT * 3:
        raise AssertionError(f"a screenshot of {len(out)} bytes")
    return out


def classify(rgb):
    """"light" when (nearly) all the window is light, as the toolkit's grey or an empty page, "dark" when it is (nearly)
    all the dark background, else "screen" (the sign-in card alone covers almost half the window with light
    parchment)."""
    step = 3 * SAMPLE_STEP
    reds, greens, blues = rgb[0::step], rgb[1::step], rgb[2::step]
    total = len(reds)
    light = dark = 0
    for r, g, b in zip(reds, greens, blues):
        luma = (299 * r + 587 * g + 114 * b) // 1000
        if luma > 150:
            light += 1
        elif luma < 40:
            dark += 1
    if light * 10 >= total * 9:
        return "light"
    if dark * 100 >= total * 98:
        return "dark"
    return "screen"


def write_png(path, rgb):
    rows = b"".join(b"\x00" + rgb[y * WIDTH * 3:(y + 1) * WIDTH * 3] for y in range(HEIGHT))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def main():
    launcher, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    home = tempfile.mkdtemp(prefix="dhv-frames-")
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    started = time.monotonic()
    proc = subprocess.Popen([launcher], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    frames = []  # (milliseconds after the window mapped, kind, rgb)
    try:
        mapped = None
        while time.monotonic() - started < 30:
            if proc.poll() is not None:
                raise AssertionError(f"the launcher ended with status {proc.returncode} before its window mapped")
            if find_window():
                mapped = time.monotonic()
                break
            time.sleep(0.01)
        if mapped is None:
            raise AssertionError("the window did not map within 30 s")
        print(f"# the window mapped {int((mapped - started) * 1000)} ms after start")
        time.sleep(max(0.0, mapped + 0.05 - time.monotonic()))
        while time.monotonic() - mapped < 20:
            at = int((time.monotonic() - mapped) * 1000)
            rgb = grab()
            kind = classify(rgb)
            frames.append((at, kind, rgb))
            if kind == "screen":
                break
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)

    for i, (at, kind, rgb) in enumerate(frames):
        write_png(os.path.join(out_dir, f"{i:03d}-{at:05d}ms-{kind}.png"), rgb)
    print(f"# {len(frames)} frames in {out_dir}: " + ", ".join(f"{at} ms {kind}" for at, kind, _ in frames))
    check(frames and frames[-1][1] == "screen", "the first screen was drawn")
    light = [f"{at} ms" for at, kind, _ in frames if kind == "light"]
    check(not light, f"no light frame between the window's mapping and the first screen (light at: {light})")


if __name__ == "__main__":
    main()
