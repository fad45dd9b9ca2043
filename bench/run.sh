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

build_dir=build
build=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; args+=("$1" "$2"); shift 2 ;;
    --no-build) build=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ -z "${DHV_BENCH_NETNS:-}" ]; then
  if [ "$build" = 1 ]; then
    cmake --preset default >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target dhv-patch dhv-gen dhv-measure dhv-bench-micro dhv-http-get
  fi
  # Root gets a plain network namespace; anyone else one inside a user namespace where they are root.
  for ns in "unshare --net" "unshare --net --map-root-user"; do
    if $ns true 2>/dev/null; then
      exec env DHV_BENCH_NETNS=1 $ns bash "$0" --no-build "${args[@]}"
    fi
  done
  echo "[bench] no private network namespace here: using 127.0.0.1:8080 of the machine" >&2
else
  # A new namespace's loopback interface starts down.
  if command -v ip >/dev/null 2>&1; then
    ip link set lo up
  else
    python3 - <<'PY'
import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
req = struct.pack("16sH14x", b"lo", 0)
flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
PY
  fi
fi

exec python3 bench/run.py "${args[@]}"
