#!/usr/bin/env python3
"""The demo server stops on SIGTERM while it is still waiting for one of its ports: first the local-server port,
then its own account-service port. Whoever started it (scripts/run.sh, the end-to-end test) must not be left
waiting for the whole --wait-for-port time."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOCAL_SERVER_PORT = 8080
WAIT_FOR_PORT = 600  # what the demo server would sit out if the signal waited too
STOP_WITHIN = 30


def hold(port):
    """A listening socket on 127.0.0.1:port, or None when something else holds the port already (just as good)."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    s.listen()
    return s


def stop_while_waiting(demo_server, port, data):
    """Starts the demo server on `port`, sends SIGTERM once it is past start-up, and answers its exit code and
    what it printed."""
    demo = subprocess.Popen([demo_server, "--port", str(port), "--data", data, "--files", "1", "--max-file-kib",
                             "4", "--wait-for-port", str(WAIT_FOR_PORT)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Both versions are built after the stop signals are blocked and before the first port is bound.
        built = os.path.join(data, "versions", "1.1.0", "manifest.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(built):
            if demo.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the demo server did not build its versions: {demo.communicate()}")
            time.sleep(0.05)
        demo.send_signal(signal.SIGTERM)
        out, err = demo.communicate(timeout=STOP_WITHIN)
        return demo.returncode, out, err
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the demo server was still waiting for its port {STOP_WITHIN} s after SIGTERM")
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()


def check_stopped(what, result):
    code, out, err = result
    if code != 0 or "ready" in out:
        raise AssertionError(f"waiting for {what}: exit {code}, printed {out!r}, {err!r}")
    print(f"ok - the demo server stops on SIGTERM while waiting for {what}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--demo-server", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="dhv-demo-stop-") as data:
        service = hold(0)
        port = service.getsockname()[1]
        local = hold(LOCAL_SERVER_PORT)
        check_stopped("the local-server port", stop_while_waiting(args.demo_server, port, os.path.join(data, "a")))
        if local:
            local.close()
        # The local-server port is free now: the patch server starts, then the account service waits.
        check_stopped("its account-service port",
                      stop_while_waiting(args.demo_server, port, os.path.join(data, "b")))
        service.close()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL -", e, file=sys.stderr)
        sys.exit(1)
