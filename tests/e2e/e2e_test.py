#!/usr/bin/env python3
"""The launcher tried as a player would: the real binary (linked with origins pointing at the demo server) in a real
window under Xvfb, driven through its web view with WebKitWebDriver. It signs in with a two-factor code, installs
the channel and watches the progress bar, presses Play and finds the fake umu-run started with the token, updates
to the next version reusing local chunks, and repairs a damaged file. A screenshot of every step goes to --out.
Runs itself under xvfb-run when there is no display."""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
EMAIL, PASSWORD, TOTP_CODE = "demo@duskhollow.test", "wayfarer", "246810"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        text = resp.read()
        return json.loads(text) if text else None


def wait_until(what, probe, timeout=30.0, interval=0.1):
    """Polls probe() until it gives a true value, which is returned; fails naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print("ok -", message, flush=True)


def processing(state):
    """The progress of a game state in the "Processing" phase of a patch run, else None."""
    phase = state["data"]["phase"] if state["type"] == "Patching" else None
    return phase if phase and phase["phase"] == "Processing" else None


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None):
        url = self.base + (f"/session/{self.sid}" if self.sid and path != "/session" else "") + path
        try:
            return http(method, url, {} if body is None and method == "POST" else body)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read().decode(errors='replace')}")

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        """The first visible element matching css, or None."""
        found = self.js("const e = [...document.querySelectorAll(arguments[0])].find(e => e.offsetParent !== null);"
                        "return e || null;", css)
        return found[ELEMENT] if found else None

    def visible(self, css):
        """Whether an element matching css is shown (no element handle, so a screen change cannot make it stale)."""
        return self.js("return [...document.querySelectorAll(arguments[0])].some(e => e.offsetParent !== null);", css)

    def button(self, text, css="button"):
        found = self.js("const e = [...document.querySelectorAll(arguments[0])]"
                        ".find(e => e.offsetParent !== null && e.textContent.trim() === arguments[1]);"
                        "return e || null;", css, text)
        return found[ELEMENT] if found else None

    def click(self, element):
        self.call("POST", f"/element/{element}/click")

    def type(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    @staticmethod
    def screenshot(path):
        """The display as the player sees it (WebKitWebDriver's own screenshot stalls under Xvfb without
        compositing; the window sits at the screen's origin without a window manager)."""
        subprocess.run(["import", "-window", "root", "-crop", "970x700+0+0", "+repage", path], check=True,
                       timeout=30)
        print("   screenshot", path, flush=True)


class Journey:
    def __init__(self, args, home):
        self.args = args
        self.home = home
        self.out = os.path.abspath(args.out)
        self.origin = f"http://127.0.0.1:{args.port}"
        self.app_dir = os.path.join(home, "app")  # the install directory: next to the executable
        self.umu_dir = os.path.join(home, "umu")
        self.demo_data = os.path.join(home, "demo")
        self.step = 0
        self.d = None

    def shot(self, name):
        self.step += 1
        self.d.screenshot(os.path.join(self.out, f"{self.step:02d}-{name}.png"))

    def states(self):
        return self.d.js("return window.__e2eStates.splice(0);")

    def action_button(self, text, timeout=60.0):
        return wait_until(f'the "{text}" button', lambda: self.d.button(text, "button.launcher-game-action"),
                          timeout)

    def version(self, name):
        with open(os.path.join(self.demo_data, "versions", name, "manifest.json"), encoding="utf-8") as f:
            return json.load(f)

    def run(self):
        d = self.d
        d.js("window.__e2eStates = [];"
             "window.__DHV_IPC__.listen('game_state_changed', s => window.__e2eStates.push(s));")

        # Sign in: password first, then the authenticator code the service asks for.
        email = wait_until("the sign-in form", lambda: d.find("#input-email"))
        self.shot("sign-in")
        d.type(email, EMAIL)
        d.type(d.find("#input-password"), PASSWORD)
        d.click(d.button("Login", ".login-actions-row button"))
        code = wait_until("the two-factor step", lambda: d.find("#input-verification-code"))
        d.type(code, TOTP_CODE)
        self.shot("two-factor")
        d.click(d.button("Verify", ".login-actions-row button"))

        # Install the channel and watch the progress bar move.
        install = self.action_button("Install")
        self.shot("signed-in")
        d.click(install)
        seen, bar = [], []

        def progressed():
            seen.extend(filter(None, map(processing, self.states())))
            shown = d.js("const b = document.querySelector('.progress-bar');"
                         "return b && [Number(b.dataset.percent), b.querySelector('.progress-bar-text')?.innerText];")
            if shown and 0 < shown[0] < 100 and shown[1]:
                bar.append(shown)
            return len({percent for percent, _ in bar}) >= 2

        wait_until("the progress bar to advance", progressed, 60, 0.05)
        self.shot("installing")
        check(True, f"the progress bar advanced: {bar[0][0]:.0f} % ({bar[0][1]!r}) then {bar[-1][0]:.0f} %"
                    f" ({bar[-1][1]!r})")
        play = self.action_button("Play", 120)
        seen.extend(filter(None, map(processing, self.states())))
        work = [self._work(s) for s in seen]
        check(work == sorted(work) and len(set(work)) >= 2, f"the progress advanced ({len(seen)} progress states)")
        first = self.version("1.0.0")
        for f in first["manifest"]:
            check_file = os.path.join(self.app_dir, "dhv", f["path"])
            if not os.path.isfile(check_file):
                raise AssertionError(f"{f['path']} was not installed")
        check(True, f"all {len(first['manifest'])} files of 1.0.0 are installed")
        self.shot("installed")

        # Play: the fake umu-run starts the game with the signed-in account's token.
        d.click(play)
        pid = wait_until("the game to start", lambda: self._game_pid(), 60)
        with open(os.path.join(self.umu_dir, str(pid), "argv"), "rb") as f:
            argv = f.read().decode().split("\0")[:-1]
        token = http("GET", self.origin + "/demo/state")["last_token"]
        check(argv[0].endswith("/dhv.exe") and argv[1:] == ["--token", token],
              "the game was started through umu-run with the account's token")
        wait_until("the game-running screen", lambda: not d.visible("button.launcher-game-action"), 10)
        self.shot("game-running")
        os.kill(pid, signal.SIGTERM)
        self.action_button("Play", 30)

        # The service offers the next version; a focus of the window refreshes the list and Update appears.
        published = self.readme_publish()
        check(published.startswith("{") and json.loads(published) == {"offered": "1.1.0"},
              f"the README's publish command offers 1.1.0 ({published})")
        d.js("window.dispatchEvent(new Event('focus'));")
        update = self.action_button("Update", 30)
        self.shot("update-offered")
        before = len(http("GET", self.origin + "/demo/state")["bundle_requests"])
        d.click(update)
        self.action_button("Play", 120)
        fetched = http("GET", self.origin + "/demo/state")["bundle_requests"][before:]
        nxt = self.version("1.1.0")
        old = {c["bundle_crc"] for f in first["manifest"] for c in f["chunks"]}
        new = {c["bundle_crc"] for f in nxt["manifest"] for c in f["chunks"]} - old
        # Changed and added files that hold chunks of 1.0.0: the launcher copies those from the files on disk.
        unchanged = {(f["path"], f["file_hash"]) for f in first["manifest"]}
        on_disk = {c["crc"] for f in first["manifest"] for c in f["chunks"]}
        local = sum(1 for f in nxt["manifest"] if (f["path"], f["file_hash"]) not in unchanged
                    for c in f["chunks"] if c["crc"] in on_disk)
        with open(os.path.join(self.home, "state", "dhv", "logs", "Duskhollow.log"), encoding="utf-8") as log:
            planned = [line for line in log if "Local chunks (dedup): " in line][-1]
        reused = int(planned.rsplit(":", 1)[1])
        check(fetched and set(fetched) <= new, f"the update fetched only bundles new in 1.1.0 ({len(set(fetched))} of"
                                               f" {len(new)} new, none of the {len(old)} of 1.0.0)")
        check(0 < reused <= local, f"the update planned {reused} chunks from files on disk ({local} available)")
        self._check_installed(nxt)
        self.shot("updated")

        # Damage a file on disk; Repair finds and mends it.
        victim = max(nxt["manifest"], key=lambda f: sum(c["length"] for c in f["chunks"]))
        path = os.path.join(self.app_dir, "dhv", victim["path"])
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            f.write(b"\xde\xad\xbe\xef" * 64)
        check(not self._same_as_demo("1.1.0", victim["path"]), f"{victim['path']} is damaged on disk")
        d.click(d.button("Repair", "button.launcher-game-action"))
        wait_until("the repair run", lambda: any(s["type"] == "Patching" for s in self.states()), 30)
        self.shot("repairing")
        self.action_button("Play", 120)
        check(self._same_as_demo("1.1.0", victim["path"]), f"Repair restored {victim['path']}")
        self.shot("repaired")

    def readme_publish(self):
        """Runs the publish command exactly as the README gives it, on this test's port; answers what curl printed."""
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            found = re.search(r"`(curl -X POST http://127\.0\.0\.1:)\d+(/demo/publish)`", f.read())
        if not found:
            raise AssertionError("the README gives no publish command")
        command = f"{found.group(1)}{self.args.port}{found.group(2)}"
        done = subprocess.run(shlex.split(command), capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError(f"{command} failed: {done.stderr}")
        return done.stdout

    @staticmethod
    def _work(p):
        return p["download"]["bytesCurrent"] + p["assembly"]["bytesCurrent"]

    def _game_pid(self):
        try:
            with open(os.path.join(self.umu_dir, "log"), encoding="utf-8") as f:
                games = [int(line.split()[0]) for line in f if line.split()[1:] == ["game"]]
        except FileNotFoundError:
            return None
        return games[-1] if games else None

    def _same_as_demo(self, version, rel):
        with open(os.path.join(self.app_dir, "dhv", rel), "rb") as a, \
                open(os.path.join(self.demo_data, "versions", version, "files", rel), "rb") as b:
            return a.read() == b.read()

    def _check_installed(self, version):
        game = os.path.join(self.app_dir, "dhv")
        for f in version["manifest"]:
            if not self._same_as_demo(version["version"], f["path"]):
                raise AssertionError(f"{f['path']} differs from {version['version']}")
        check(True, f"the game directory holds exactly the files of {version['version']}")
        wanted = {f["path"] for f in version["manifest"]}
        for root, dirs, files in os.walk(game):
            dirs[:] = [x for x in dirs if not x.startswith(".")]
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), game)
                if rel not in wanted and not rel.startswith("game.db"):
                    raise AssertionError(f"{rel} is left over from an older version")


def main():
    p = argparse.ArgumentParser()
    for name in ("--launcher", "--demo-server", "--port", "--umu-run", "--out"):
        p.add_argument(name, required=True)
    args = p.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)

    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        os.remove(os.path.join(args.out, old))
    home = tempfile.mkdtemp(prefix="dhv-e2e-")
    journey = Journey(args, home)
    os.makedirs(journey.app_dir)
    launcher = os.path.join(journey.app_dir, "dhv_launcher")
    shutil.copy2(args.launcher, launcher)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               DHV_LOCAL_SERVER="1", DHV_UMU_RUN=os.path.abspath(args.umu_run), FAKE_UMU_DIR=journey.umu_dir)
    os.makedirs(journey.umu_dir)

    demo_log = open(os.path.join(args.out, "demo-server.log"), "w")
    demo = subprocess.Popen([args.demo_server, "--port", args.port, "--data", journey.demo_data, "--files", "24",
                             "--max-file-kib", "768", "--rate-kib", "256", "--wait-for-port", "150"],
                            stdout=subprocess.PIPE, stderr=demo_log, text=True)
    driver_proc = None
    driver_log = open(os.path.join(args.out, "launcher-output.log"), "w")
    try:
        ready = demo.stdout.readline()
        check(ready.startswith("dhv-demo-server ready"), f"the demo server is up ({ready.strip()})")
        port = free_port()
        # The launcher inherits the driver's output: a file, so nothing it leaves behind holds CTest's pipe.
        driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                                       stdout=driver_log, stderr=driver_log)
        journey.d = d = Driver(port)
        wait_until("WebKitWebDriver", lambda: _alive(d), 10, 0.05)
        options = {"binary": launcher, "args": ["--automation"]}
        d.sid = d.call("POST", "/session", {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})[
            "sessionId"]
        journey.run()
    except BaseException:
        if journey.d and journey.d.sid:
            try:
                journey.d.screenshot(os.path.join(args.out, "failure.png"))
            except Exception:
                pass
        raise
    finally:
        log = os.path.join(home, "state", "dhv", "logs", "Duskhollow.log")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(args.out, "launcher.log"))
        if journey.d and journey.d.sid:
            try:
                journey.d.call("DELETE", "")
            except Exception:
                pass
        if driver_proc:
            launchers = _children(driver_proc.pid)
            driver_proc.terminate()
            driver_proc.wait(timeout=10)
            for pid in launchers:  # a launcher the session did not close
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        driver_log.close()
        demo.terminate()
        demo.wait(timeout=10)
        demo_log.close()
        shutil.rmtree(home, ignore_errors=True)  # also ends any fake game still running


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def _alive(d):
    try:
        d.call("GET", "/status")
        return True
    except Exception:
        return False


if __name__ == "__main__":
    main()
