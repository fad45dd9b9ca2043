#!/usr/bin/env python3
"""Starts the launcher binary under WebKitWebDriver and checks the real window: its title and size, the embedded
page, a command answered through the bridge, an event delivered to the page, the permission set and the log file.
Usage: real_window_test.py <dhv_launcher> <screenshot.png>. Runs itself under xvfb-run when there is no display."""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        url = self.base + (f"/session/{self.sid}" if self.sid and path != "/session" else "") + path
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return json.load(resp)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read().decode(errors='replace')}")

    def invoke(self, name, args=None):
        """Calls window.__DHV_IPC__.invoke in the page; returns ("ok", value) or ("err", error)."""
        script = (
            "const [name, args, done] = arguments;"
            "window.__DHV_IPC__.invoke(name, args).then(v => done(['ok', v]), e => done(['err', e]));"
        )
        return tuple(self.call("POST", "/execute/async", {"script": script, "args": [name, args or {}]}))


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message)


@contextlib.contextmanager
def launcher_session(launcher, extra_env=None):
    """Starts the launcher under WebKitWebDriver in a home of its own; yields the driver and the home folder, and
    ends the launcher and the driver afterwards."""
    home = tempfile.mkdtemp(prefix="dhv-window-")
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               **(extra_env or {}))
    port = free_port()
    # In a process group of its own, so the launcher it starts can be ended with it (below).
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
    d = Driver(port)
    try:
        for _ in range(100):
            try:
                d.call("GET", "/status")
                break
            except Exception:
                time.sleep(0.05)
        options = {"binary": launcher, "args": ["--automation"]}
        session = d.call("POST", "/session", {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})
        d.sid = session["sessionId"]
        yield d, home
    finally:
        if d.sid:
            try:
                d.call("DELETE", "")
            except Exception:
                pass
        driver_proc.terminate()
        driver_proc.wait(timeout=10)
        # A launcher whose session did not close outlives the driver with its window open, and would hold CTest's
        # output pipe until the test times out.
        try:
            os.killpg(driver_proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(home, ignore_errors=True)


def main():
    launcher, screenshot = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    with launcher_session(launcher) as (d, home):
        check(d.call("GET", "/url") == "dhv://localhost/index.html", "the window shows the embedded start page")
        rect = d.call("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (970, 700), f"the window is 970 x 700 ({rect})")
        check(d.invoke("plugin:window|title") == ("ok", "Duskhollow Launcher"), "the window title")
        check(d.invoke("plugin:window|inner_size") == ("ok", {"width": 970, "height": 700}), "the inner size")
        check(d.call("POST", "/execute/sync", {"script": "return !!document.getElementById('root')", "args": []}),
              "the page has its root element")

        log_dir = os.path.join(home, "state", "dhv", "logs")
        check(d.invoke("get_log_dir_path") == ("ok", log_dir), "a command answers its JSON through the bridge")
        check(d.invoke("Patch") == ("err", "Command Patch not found"), "an unknown command is rejected")
        check(d.invoke("set_streamer_mode", {"enabled": "true"})[0] == "err", "an ill-typed argument is rejected")

        deep_script = (
            "const done = arguments[0];"
            "const text = '{\"cmd\":\"get_log_dir_path\",\"args\":' + '['.repeat(100000) + ']'.repeat(100000) + '}';"
            "window.webkit.messageHandlers.dhv.postMessage(text).then(r => done(JSON.parse(r)), e => done(String(e)));"
        )
        check(d.call("POST", "/execute/async", {"script": deep_script, "args": []})
              == {"ok": False, "error": "Invalid IPC message"},
              "a message nested 100,000 levels deep is refused, not walked")
        check(d.invoke("get_log_dir_path") == ("ok", log_dir), "the bridge still answers after a deep message")

        event_script = (
            "const done = arguments[0];"
            "const stop = window.__DHV_IPC__.listen('window_test', p => { stop(); done(p); });"
            "window.__DHV_IPC__.invoke('plugin:event|emit', {event: 'window_test', payload: {n: 7}});"
        )
        check(d.call("POST", "/execute/async", {"script": event_script, "args": []}) == {"n": 7},
              "an event reaches the page's listener")

        check(d.invoke("plugin:updater|check") == ("err", "Command plugin:updater|check not allowed by ACL"),
              "the self-update plug-in is refused")
        check(d.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})[0] == "err",
              "a file URL is refused by the opener scope")
        check(d.invoke("plugin:window|set_size", {"width": 10, "height": 10})[0] == "err", "resizing is refused")
        check(d.invoke("plugin:log|log", {"level": 0, "message": "bad"})[0] == "err", "log level 0 is refused")
        check(d.invoke("plugin:log|log", {"level": 3, "message": "hello from the page", "location": "test"})
              == ("ok", None), "the page's log call is accepted")

        # The interface forwards its console to the log, naming the function that called the console (WebKit's
        # stacks have no "Error" first line, unlike Chromium's).
        d.call("POST", "/execute/sync", {"script": "function dhvConsoleProbe() { console.warn('probe from the page');"
                                                   " return 1; } return dhvConsoleProbe();", "args": []})

        # The display as the player would see it (the window sits at the screen's origin without a window manager).
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        subprocess.run(["import", "-window", "root", "-crop", "970x700+0+0", "+repage", screenshot], check=True,
                       timeout=30)
        with open(screenshot, "rb") as f:
            check(f.read(8).startswith(b"\x89PNG"), f"screenshot written to {screenshot}")

        def log_text():
            with open(os.path.join(log_dir, "Duskhollow.log"), encoding="utf-8") as f:
                return f.read()

        for _ in range(50):  # the page sends its console lines without waiting for them
            text = log_text()
            if "probe from the page" in text:
                break
            time.sleep(0.1)
        probe = [line for line in text.splitlines() if line.endswith("] probe from the page")]
        check(len(probe) == 1 and "[WARN][webview:dhvConsoleProbe" in probe[0],
              f"a console line is logged at its caller's place ({probe})")
        check("[INFO][webview:test] hello from the page\n" in text, "the page's log line is in the log file")
        check("[INFO][dhv_patcher_app_lib] Install directory: " in text, "the set-up hook logged to the file")
        d.call("POST", "/execute/sync", {"script": "window.location.href = 'http://127.0.0.1:9/elsewhere';",
                                         "args": []})
        time.sleep(0.3)
        check(d.call("GET", "/url") == "dhv://localhost/index.html", "navigation away from our scheme is refused")


if __name__ == "__main__":
    main()
