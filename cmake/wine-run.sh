#!/bin/sh
# Runs a Win32 console program under wine, headless and quiet, in the
# project's own prefix so a developer's ~/.wine is left alone.
: "${WINEPREFIX:=${IC_WINEPREFIX:-$HOME/.cache/imagecube-wine}}"
export WINEPREFIX
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEARCH=win32
export WINEDEBUG=-all
export DISPLAY=
exec wine "$@"
