#!/bin/sh
# The Win32 deliverables as scripts/build.sh copies them into
# dist/windows-i686/, and a MinGW host built against them as the README
# shows (header and import library only), then run under wine with the DLL
# beside it.
#   mingw_host_test.sh DELIVERABLES_LIST C_COMPILER WINE_RUNNER
set -eu
list=$1 cc=$2 wine_run=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/dist" "$tmp/host"
for f in $(cat "$list"); do
  cp -P "$f" "$tmp/dist/"
done
for f in robust_mean.dll librobust_mean.dll.a robust_mean.def robustmean.h; do
  [ -f "$tmp/dist/$f" ] || { ls "$tmp/dist" >&2; echo "mingw_host: no $f among the deliverables" >&2; exit 1; }
done
grep -q "Robust_mean @1" "$tmp/dist/robust_mean.def" ||
  { echo "mingw_host: robust_mean.def does not give Robust_mean @1" >&2; exit 1; }

"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I "$tmp/dist" "$here/mingw_host.c" \
  -L "$tmp/dist" -lrobust_mean -o "$tmp/host/host.exe"
cp "$tmp/dist/robust_mean.dll" "$tmp/host/"
cd "$tmp/host"
sh "$wine_run" ./host.exe
