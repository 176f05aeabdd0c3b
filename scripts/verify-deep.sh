#!/bin/sh
# The verifier's deep level: 10^6 generated cases per export on every
# target that has been built (scripts/build.sh), each replayed against that
# target's libraries on each code path and compared bit for bit with the
# reference model.
#
# usage: scripts/verify-deep.sh [build-root] [cases] [seed]
#   build-root  the trees to use (default: build, as scripts/build.sh makes)
#   cases       cases per export and target (default 1000000)
#   seed        generator seed (default 20261222)
# Prints, per target and export, the cases, the mismatches and the time;
# exits non-zero if any export has a mismatch.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${1:-$root/build}
cases=${2:-1000000}
seed=${3:-20261222}
jobs=$(nproc 2>/dev/null || echo 2)

: "${IC_WINEPREFIX:=$builds/wineprefix}"
export IC_WINEPREFIX

status=0
ran=0
for target in linux-x86_64 linux-i386 windows-i686; do
  conf=$builds/$target/verify/verify.conf
  [ -f "$conf" ] || { echo "$target: not built, skipped"; continue; }
  model= emulator= checks= variant= exports=
  . "$conf"
  # every code path: the shipped libraries (ic-check) and each pinned one
  for check in $checks; do
    path=$(basename "$check" .exe)
    for e in $exports; do
      printf '%s %s ' "$target" "$path"
      rc=0
      sh "$root/verify/run.sh" "$model" "$emulator" "$check" "$variant" "$e" "$cases" \
         "$builds/$target/verify/deep-$path" "$seed" "$jobs" || rc=$?
      [ $rc -eq 0 ] || [ $rc -eq 77 ] || status=1
      ran=1
    done
  done
done
[ $ran -eq 1 ] || { echo "nothing to verify: run scripts/build.sh first" >&2; exit 2; }
exit $status
