#!/bin/sh
# A stand-in for umu-run in tests. Every run records its argv (NUL-separated), its exact environment at exec time
# and its working directory under $FAKE_UMU_DIR/<pid>/, then appends "<pid> <first argument>" to $FAKE_UMU_DIR/log.
#   createprefix: creates the prefix layout chosen by FAKE_UMU_LAYOUT ("pfx", the default, "root" or "none"),
#                 writes FAKE_UMU_STDERR_LINES numbered lines to stderr ("err 1", "err 2", ...), optionally
#                 FAKE_UMU_FLOOD bytes to stderr and then to stdout, leaves a helper behind that holds both streams
#                 open for FAKE_UMU_LINGER seconds (then touches $FAKE_UMU_DIR/lingered), and exits with
#                 FAKE_UMU_EXIT (default 0).
#   anything else: the game; it stays until it is killed (SIGTERM) or $FAKE_UMU_DIR is removed, or, as a game that
#                 fails at once, exits with FAKE_UMU_GAME_EXIT or is killed by the signal FAKE_UMU_GAME_SIGNAL.
# /proc keeps the environment this process was started with, whatever the shell changes afterwards.
PATH=/usr/bin:/bin
rec="$FAKE_UMU_DIR/$$"
mkdir -p "$rec"
cat "/proc/$$/environ" > "$rec/env"
for a in "$@"; do printf '%s\0' "$a"; done > "$rec/argv"
pwd -P > "$rec/cwd"

if [ "$1" = "createprefix" ]; then
  case "${FAKE_UMU_LAYOUT:-pfx}" in
    pfx) mkdir -p "$WINEPREFIX/pfx/drive_c" ;;
    root) mkdir -p "$WINEPREFIX/drive_c" ;;
  esac
  i=1
  while [ "$i" -le "${FAKE_UMU_STDERR_LINES:-0}" ]; do
    echo "err $i" >&2
    i=$((i + 1))
  done
  if [ -n "$FAKE_UMU_FLOOD" ]; then
    head -c "$FAKE_UMU_FLOOD" /dev/zero | tr '\0' e >&2
    head -c "$FAKE_UMU_FLOOD" /dev/zero | tr '\0' o
  fi
  if [ -n "$FAKE_UMU_LINGER" ]; then
    (sleep "$FAKE_UMU_LINGER"; touch "$FAKE_UMU_DIR/lingered") &
  fi
  echo "$$ createprefix" >> "$FAKE_UMU_DIR/log"
  exit "${FAKE_UMU_EXIT:-0}"
fi

echo "$$ game" >> "$FAKE_UMU_DIR/log"
if [ -n "$FAKE_UMU_GAME_SIGNAL" ]; then kill -s "$FAKE_UMU_GAME_SIGNAL" $$; fi
if [ -n "$FAKE_UMU_GAME_EXIT" ]; then exit "$FAKE_UMU_GAME_EXIT"; fi
# Also ends once the test's directory is gone, so a game a test forgot never outlives it for long.
while [ -d "$FAKE_UMU_DIR" ]; do sleep 0.05; done
