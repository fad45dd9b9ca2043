#!/usr/bin/env python3
"""Starts the launcher binary under WebKitWebDriver and checks the real window: its title and size, the embedded
page, a command answered through the bridge, an event delivered to the page, the permission set, the log file and
a middle click on a link; then, on its own, that a killed web process brings the page back, and then an error page.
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
        self.pid = None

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


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def wait_until(what, probe, timeout=60.0):
    """Polls probe() until it gives a true value, which is returned; a probe that raises counts as not yet (the
    driver has no page to answer from while a web process is replaced)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except (AssertionError, OSError):
            pass
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def descendants(root):
    """The processes below `root`: pid -> command name."""
    children, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
        names[int(entry)] = name
    found, todo = {}, [root]
    while todo:
        for pid in children.get(todo.pop(), []):
            found[pid] = names[pid]
            todo.append(pid)
    return found


def web_processes(root):
    return {pid for pid, name in descendants(root).items() if name.startswith("WebKitWebProces")}


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message)


@contextlib.contextmanager
def launcher_session(launcher, extra_env=None):
    """Starts the launcher under WebKitWebDriver in a home of its own; yields the driver (whose `pid` is the
    driver's process, above the launcher's) and the home folder, and ends the launcher and the driver afterwards."""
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
        d.pid = driver_proc.pid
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


def screen_mean(path):
    """The mean brightness of the window's area on the display, from 0 to 1, with a screenshot kept at `path`."""
    subprocess.run(["import", "-window", "root", "-crop", "970x700+0+0", "+repage", path], check=True, timeout=30)
    out = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"], check=True,
                         timeout=30, capture_output=True, text=True).stdout
    return float(out)


def check_web_process_deaths(launcher, screenshot):
    """Kills the page's web process of a launcher running on its own (the driver ends its session when the page
    dies): the page is loaded again and starts over, three times within a minute; a fourth death brings the plain
    error page of the assets."""
    home = tempfile.mkdtemp(prefix="dhv-crash-")
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    log_file = os.path.join(home, "state", "dhv", "logs", "Duskhollow.log")
    proc = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL, start_new_session=True)

    def log_text():
        try:
            with open(log_file, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # Every start of the page asks for an update check, which the launcher logs: a count of page starts.
    def page_starts():
        return log_text().count("Skipping update check: not running from an AppImage")

    killed = set()

    def kill_web_process():
        starts = page_starts()
        pid = wait_until("a web process", lambda: sorted(web_processes(proc.pid) - killed))[0]
        os.kill(pid, signal.SIGKILL)
        killed.add(pid)
        return starts

    try:
        # The sign-in screen is light; the window's own background and the error page are near black.
        def sign_in_shown(name):
            return screen_mean(screenshot.replace(".png", f"-{name}.png")) > 0.15

        wait_until("the page's start", lambda: page_starts() >= 1)
        wait_until("the sign-in screen", lambda: sign_in_shown("before-kill"))
        for n in range(1, 4):
            starts = kill_web_process()
            wait_until(f"the page's start after kill {n}", lambda: page_starts() > starts)
            check(log_text().count("The web process ended (it crashed or was killed): loading the page again") == n,
                  f"kill {n}: the web process's end is logged and the page starts again")
        check(wait_until("the sign-in screen", lambda: sign_in_shown("after-kills")), "the sign-in screen is back")

        kill_web_process()
        wait_until("the error page", lambda: "again within a minute: showing the error page" in log_text())
        check(wait_until("the error page's dark screen", lambda: not sign_in_shown("error-page")),
              "the plain error page shows")
        check(proc.poll() is None, "the launcher is still running")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)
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

        def shows(css):
            return d.call("POST", "/execute/sync", {"script": "return !!document.querySelector(arguments[0])",
                                                    "args": [css]})

        # A middle click asks for a new window; it gets the same scheme check as a plain click.
        wait_until("the sign-in screen", lambda: shows("#login-form"))
        link = d.call("POST", "/execute/sync", {"script": (
            "const a = document.createElement('a'); a.href = 'tel:+100'; a.textContent = 'call';"
            "a.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999;font-size:40px';"
            "document.body.appendChild(a); return a;"), "args": []})[ELEMENT]
        d.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
            "pointerType": "mouse"}, "actions": [{"type": "pointerMove", "origin": {ELEMENT: link}, "x": 0, "y": 0},
                                                 {"type": "pointerDown", "button": 1},
                                                 {"type": "pointerUp", "button": 1}]}]})
        wait_until("the refusal of the tel: link in the log",
                   lambda: 'Refused navigation to "tel:+100"' in log_text(), timeout=20)
        check("Failed to open" not in log_text(), "a middle-clicked tel: link is refused, not opened")

    check_web_process_deaths(launcher, screenshot)


if __name__ == "__main__":
    main()
