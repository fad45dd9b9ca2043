#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and a Node.js the interface's
# build supports. Safe to run again: when nothing is missing it changes nothing and needs neither root nor the
# network.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates python3 curl clang-format
  libsqlite3-dev sqlite3 libzstd-dev zstd libxxhash-dev xxhash libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsodium-dev libbrotli-dev brotli zlib1g-dev libfmt-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev libfuse3-dev fuse3
  xvfb xauth imagemagick minisign chromium iproute2
  nginx casync zsync
)

installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null || true; } |
  awk '$NF == "installed" && $(NF-1) == "ok" { printf "%s ", $1 }')"
missing=()
for p in "${PKGS[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's build tools (Vite 7) need Node.js 20.19 or newer (22.12 or newer on the 22 line); Debian 12's
# own nodejs is 18. When the Node.js on PATH is older, a supported one comes from the npm registry into
# .tools/node, and scripts/node_path.sh puts it first on PATH.
NODE_VERSION=22.23.3
NPM_VERSION=10.9.11
. scripts/node_path.sh
if ! dhv_node_supported node; then
  echo "Node.js $(node --version 2>/dev/null || echo '(none)') is older than the interface's build needs;" \
    "installing Node.js $NODE_VERSION from the npm registry into .tools/node" >&2
  rm -rf .tools/node
  npm install --prefix .tools/node --no-save --no-audit --no-fund --loglevel=error \
    "node@$NODE_VERSION" "npm@$NPM_VERSION"
  . scripts/node_path.sh
  dhv_node_supported node || { echo "The Node.js in .tools/node does not run." >&2; exit 1; }
fi
