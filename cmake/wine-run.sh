#!/bin/sh
# Runs a Win32 console program under wine, headless and quiet, in the
# project's own prefix so a developer's ~/.wine is left alone.
: "${WINEPREFIX:=${IC_WINEPREFIX:-$HOME/.cache/imagecube-wine}}"
export WINEPREFIX
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEARCH=win32
export WINEDEBUG=-all
export DISPLAY=
# Under heavy parallel load wine itself now and then dies of SIGSEGV while
# it starts (seen once in a full ctest run, at 0.12 s, before any output).
# A fault of the program it runs never ends wine that way: wine reports it
# as an unhandled exception and exits with a code.  So a SIGSEGV death is
# retried, twice at most; every other outcome is the program's.
tries=0
while :; do
  rc=0
  wine "$@" || rc=$?
  if [ $rc -ne 139 ] || [ $tries -ge 2 ]; then
    exit $rc
  fi
  tries=$((tries + 1))
  echo "wine-run: wine died of SIGSEGV while running $1; retrying" >&2
done
