#!/usr/bin/env bash
# The start-up benchmark: the time from exec until the first screen is painted, for the bare WebKitGTK stack
# showing a trivial page from a custom scheme (dhv-startup-bare) and for the launcher's sign-in screen, each the
# median of warm runs (one warm-up run first), timed by dhv-startup-probe on the same display. Target: the launcher
# within 300 ms of the bare stack.
#
#   bash bench/startup.sh               # 9 runs of each
#   bash bench/startup.sh --runs N
#
# --build-dir DIR picks the build (default: build, configured with the default preset); --no-build skips
# building it. Runs in a private network namespace (the launcher's calls to the outside fail at once instead of
# waiting on the network) and under xvfb-run when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
build=1
runs=9
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --runs) runs="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "startup.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
args=(--build-dir "$build_dir" --no-build --runs "$runs")

if [ -z "${DHV_STARTUP_NETNS:-}" ]; then
  if [ "$build" = 1 ]; then
    cmake --preset default >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target dhv_launcher dhv-startup-probe dhv-startup-bare
  fi
  for ns in "unshare --net" "unshare --net --map-root-user"; do
    if $ns true 2>/dev/null; then
      exec env DHV_STARTUP_NETNS=1 $ns bash "$0" "${args[@]}"
    fi
  done
  echo "[startup] no private network namespace here: the launcher may wait on the network" >&2
  export DHV_STARTUP_NETNS=1
fi
if command -v ip >/dev/null 2>&1; then ip link set lo up 2>/dev/null || true; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "${args[@]}"
fi

probe="$build_dir/bench/dhv-startup-probe"
bare="$build_dir/bench/dhv-startup-bare"
for tool in "$probe" "$bare" "$build_dir/dhv_launcher"; do
  [ -x "$tool" ] || { echo "startup.sh: $tool is missing; build it first" >&2; exit 1; }
done

# A home of its own: no stored account (so the sign-in screen is the first screen), and the launcher's copy in a
# folder of its own, its install directory.
home=$(mktemp -d "${TMPDIR:-/tmp}/dhv-startup.XXXXXX")
trap 'rm -rf "$home"' EXIT
cp "$build_dir/dhv_launcher" "$home/dhv_launcher"
export HOME="$home" XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_CONFIG_HOME="$home/config"

# Prints the median of the runs of one program, in milliseconds; the first, warm-up run is not counted.
median_ms() {
  local times=() t
  "$probe" -- "$@" >/dev/null
  for _ in $(seq "$runs"); do
    t=$("$probe" -- "$@")
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f", m }'
}

bare_ms=$(median_ms "$bare")
launcher_ms=$(median_ms "$home/dhv_launcher")
gap=$((launcher_ms - bare_ms))
printf '%-62s %10s\n' "start-up, exec to first screen painted (median of $runs warm runs)" "ms"
printf '%-62s %10s\n' "bare WebKitGTK stack, trivial page from a custom scheme" "$bare_ms"
printf '%-62s %10s\n' "launcher, sign-in screen" "$launcher_ms"
printf '%-62s %10s\n' "launcher after the bare stack (target: at most 300)" "$gap"
