#!/usr/bin/env bash
# The patch engine over a shaped link (bench/links.py): builds the tools, then runs it in a private network
# namespace, where the relay can take the launcher's local-server port 127.0.0.1:8080.
#
#   bash bench/links.sh                 # a 256 MiB game over 50 Mbit/s, 80 ms (a few minutes)
#   bash bench/links.sh --smoke         # a tiny game on a fast link, for CI
#   bash bench/links.sh --help          # the link's profile, sizes and other parameters
#
# --build-dir DIR picks the build (default: build, configured with the default preset); --no-build skips
# building it.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/private_net.sh
read_build_args "$@"

build_tools dhv-patch dhv-gen dhv-measure
enter_private_net "$0" "${args[@]}"

exec python3 bench/links.py "${args[@]}"
