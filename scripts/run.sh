#!/usr/bin/env bash
# Builds the launcher and starts it (under xvfb-run when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default
cmake --build build -j "$(nproc)"
if [ ! -x build/launcher/dhv_launcher ] && [ ! -x build/dhv_launcher ]; then
  echo "The launcher executable is not built yet." >&2
  exit 1
fi
exe=$(ls build/launcher/dhv_launcher build/dhv_launcher 2>/dev/null | head -n1)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$@"
fi
exec "$exe" "$@"
