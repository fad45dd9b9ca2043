# Sourced by the scripts: puts the Node.js that scripts/deps.sh brought into .tools/node (when the system's is
# too old for the interface's build) first on PATH, and defines dhv_node_supported.

_dhv_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node/node_modules/.bin"
if [ -x "$_dhv_node_bin/node" ] && [ -x "$_dhv_node_bin/npm" ]; then
  case ":$PATH:" in
    *":$_dhv_node_bin:"*) ;;
    *) export PATH="$_dhv_node_bin:$PATH" ;;
  esac
fi
unset _dhv_node_bin

# True when the given node runs and is a version Vite 7 supports: 20.19+, 22.12+ or 23 and later.
dhv_node_supported() {
  local v major minor
  v=$("$1" --version 2>/dev/null) || return 1
  v=${v#v}
  major=${v%%.*}
  minor=${v#*.}
  minor=${minor%%.*}
  case "$major$minor" in *[!0-9]*|"") return 1 ;; esac
  if [ "$major" -eq 20 ]; then [ "$minor" -ge 19 ]; return; fi
  if [ "$major" -eq 22 ]; then [ "$minor" -ge 12 ]; return; fi
  [ "$major" -ge 23 ]
}
