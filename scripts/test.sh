#!/usr/bin/env bash
# Builds everything and runs every test: core suites, the same core suites under ASan+UBSan, the interface's tests,
# the real-window tests under Xvfb and the benchmark smoke. What CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
. scripts/node_path.sh
jobs=$(nproc)
# The interface's npm packages, once for the whole run: the launcher build bundles the interface from them, and
# its own tests run on them at the end.
if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi

cmake --preset default
cmake --build build -j "$jobs"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

cmake --preset asan
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L core --output-on-failure -j "$jobs" --timeout 900

if [ -f frontend/package.json ]; then
  (cd frontend && npm test)
fi
