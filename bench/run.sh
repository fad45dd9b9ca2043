#!/usr/bin/env bash
# The side-by-side benchmark of the patch engine: builds the tools, then runs bench/run.py in a private
# network namespace, where nginx can take the launcher's local-server port 127.0.0.1:8080 without meeting
# anything else on the machine.
#
#   bash bench/run.sh                 # the full benchmark (a 2 GiB game; a few minutes)
#   bash bench/run.sh --smoke         # a tiny game, for CI
#   bash bench/run.sh --help          # sizes and other parameters
#
# --build-dir DIR picks the build (default: build, configured with the default preset); --no-build skips
# building it.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/private_net.sh
read_build_args "$@"

build_tools dhv-patch dhv-gen dhv-measure dhv-bench-micro dhv-http-get
enter_private_net "$0" "${args[@]}"

exec python3 bench/run.py "${args[@]}"
