#!/usr/bin/env bash
# Builds everything and runs every test: the formatting check, core suites, the same core suites under ASan+UBSan,
# the interface's lint and tests, the real-window tests under Xvfb and the benchmark smoke. What CI runs.
# Its builds treat every compiler warning as an error; a build by hand (`cmake --preset default`) does not.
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

bash scripts/check_format.sh

cmake --preset default -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L core --output-on-failure -j "$jobs" --timeout 900

if [ -f frontend/package.json ]; then
  (cd frontend && npm test)
fi
