# Sourced by the benchmark scripts. `read_build_args ARGS...` sets build_dir (--build-dir DIR, default build,
# also kept among the arguments), build (0 with --no-build, else 1) and args (the arguments to pass on).
read_build_args() {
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
}

# `build_tools TARGET...` configures the default preset and builds the targets in build_dir, unless --no-build
# was given or this is already the run inside the namespace.
build_tools() {
  if [ -z "${DHV_BENCH_NETNS:-}" ] && [ "$build" = 1 ]; then
    cmake --preset default >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target "$@"
  fi
}

# `enter_private_net SCRIPT ARGS...` runs SCRIPT again with ARGS (and
# --no-build) in a private network namespace, where nginx can take the launcher's local-server port
# 127.0.0.1:8080 without meeting anything else on the machine, and never returns; inside that namespace it
# brings the loopback interface up and returns. Where no namespace can be made, it warns and returns.
enter_private_net() {
  local script="$1"
  shift
  if [ -z "${DHV_BENCH_NETNS:-}" ]; then
    # Root gets a plain network namespace; anyone else one inside a user namespace where they are root.
    for ns in "unshare --net" "unshare --net --map-root-user"; do
      if $ns true 2>/dev/null; then
        exec env DHV_BENCH_NETNS=1 $ns bash "$script" --no-build "$@"
      fi
    done
    echo "[bench] no private network namespace here: using 127.0.0.1:8080 of the machine" >&2
    return
  fi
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
}
