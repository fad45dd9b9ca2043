#!/usr/bin/env bash
# A newcomer's first run, on one machine: builds the development configuration (its account service and web site
# are http://127.0.0.1:47615, a loopback-only deviation from the shipped https origins), starts the demo server
# (a fake account service with a demo account, and a synthetic game channel served in local-server mode on
# 127.0.0.1:8080), and opens the launcher, under xvfb-run when there is no display. When the launcher exits, the
# demo server is stopped. Play goes through a real umu-run when one is on PATH, else through the demo's stand-in.
# Arguments are passed to the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
port=47615
bash scripts/deps.sh
. scripts/node_path.sh
# The interface's npm packages, when they are missing or older than the lock file (the build only checks).
if [ -f frontend/package.json ] &&
  ! cmake -DFRONTEND_DIR="$root/frontend" -P src/shell/tools/check_npm_packages.cmake >/dev/null 2>&1; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
cmake --preset dev
cmake --build build-dev -j "$(nproc)" --target dhv_launcher dhv-demo-server

data="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/dhv-demo"
mkdir -p "$data"
ready="$data/ready"
rm -f "$ready"
build-dev/dhv-demo-server --port "$port" --data "$data" --rate-kib 1024 >"$ready" &
demo_pid=$!
stop_demo() {
  kill "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" 2>/dev/null || true
}
trap stop_demo EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 600); do
  grep -q '^dhv-demo-server ready' "$ready" 2>/dev/null && break
  if ! kill -0 "$demo_pid" 2>/dev/null; then
    echo "The demo server did not start (see its messages above)." >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^dhv-demo-server ready' "$ready" || { echo "The demo server did not get ready in time." >&2; exit 1; }

export DHV_LOCAL_SERVER=1
if ! command -v umu-run >/dev/null 2>&1; then
  export DHV_UMU_RUN="$root/demo/umu-run"
fi
cat <<EOF

  Duskhollow launcher, development build against the demo server on http://127.0.0.1:$port
  Sign in with   demo@duskhollow.test / wayfarer
  Two-factor:    authenticator code 246810 (e-mail code 135790, backup code DEMO-0001)
  Next version:  curl -X POST http://127.0.0.1:$port/demo/publish   (then focus the window, or wait a minute)
  Game files:    $root/build-dev/dhv      Log: ${XDG_STATE_HOME:-${HOME:-/tmp}/.local/state}/dhv/logs/Duskhollow.log

EOF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" build-dev/dhv_launcher "$@"
else
  build-dev/dhv_launcher "$@"
fi
