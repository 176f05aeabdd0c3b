#!/bin/sh
# Builds everything (scripts/build.sh), then runs the whole suite on every
# target, native, i386 and Win32 under wine, as one ctest run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

# Create the wine prefix once, before tests run in parallel.
IC_WINEPREFIX="$root/build/wineprefix"
export IC_WINEPREFIX
[ -d "$IC_WINEPREFIX" ] || "$root/cmake/wine-run.sh" wineboot -i >/dev/null 2>&1 || true

jobs=$(nproc 2>/dev/null || echo 2)
cd "$root/build"
exec ctest --output-on-failure -j "$jobs" "$@"
