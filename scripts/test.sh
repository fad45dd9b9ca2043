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

# The tests serve on fixed loopback ports: local-server mode's 127.0.0.1:8080 and the end-to-end test's demo
# server. They run in a network namespace of their own, whose loopback nothing else on the machine reaches, so a
# demo left running (scripts/run.sh) or another checkout's tests cannot hold those ports. Only root can make one;
# anyone else gets the ports checked once, here, rather than every such test waiting for them in turn.
if unshare --net true 2>/dev/null; then
  # A new namespace's loopback interface starts down.
  private_net() { unshare --net bash -c 'ip link set lo up && exec "$@"' private_net "$@"; }
else
  e2e_port=$(sed -n 's/^DHV_E2E_PORT:[A-Z]*=//p' build/CMakeCache.txt)
  for port in 8080 "${e2e_port:-47616}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "scripts/test.sh: 127.0.0.1:$port is taken (is the demo still running?) and the tests cannot have a" \
        "loopback of their own here (unshare --net needs root): stop what listens there and run again" >&2
      exit 1
    fi
  done
  private_net() { "$@"; }
fi

cmake --build build -j "$jobs"
private_net xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  private_net ctest --test-dir build-asan -L core --output-on-failure -j "$jobs" --timeout 900

if [ -f frontend/package.json ]; then
  (cd frontend && npm test)
fi
