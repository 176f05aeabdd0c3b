#!/bin/sh
# Runs the verifier for one export on one target, TestFloat style:
#
#   ic-model gen      cases            (host)
#   ic-model needs    libm arguments   (host; Rotate and Tilt_spectrum)
#   ic-check libm     libm results     (target: its own cos, sin, tan)
#   ic-model expect   expected bits    (host)
#   ic-check run      replay, compare  (target)
#
# usage: run.sh <ic-model> <emulator|none> <ic-check> <linux|win32> <export>
#               <quick|deep|N> <workdir> [seed] [jobs]
#
# quick is the level inside the test suite, deep is 10^6 cases, N any count.
# The cases are cut into chunks of at most 25000 that run `jobs` at a time.
# It prints the cases, the mismatches and the time, shows the first reports
# of a mismatch, and fails when there is one.
set -eu

if [ "${1:-}" = "--chunk" ]; then
  model=$2 emu=$3 check=$4 variant=$5 export=$6 seed=$7 work=$8 first=$9
  shift 9
  count=$1
  dir=$work/chunk-$first
  mkdir -p "$dir"
  run_check() { if [ "$emu" = none ]; then "$check" "$@"; else "$emu" "$check" "$@"; fi; }
  status=0
  {
    "$model" gen "$export" "$seed" "$first" "$count" "$dir/cases" &&
    libm=- &&
    case $export in
      Rotate|Tilt_spectrum)
        "$model" needs "$dir/cases" "$dir/needs" &&
        run_check libm "$dir/needs" "$dir/libm" &&
        libm=$dir/libm ;;
    esac &&
    "$model" expect "$variant" "$dir/cases" "$libm" "$dir/expect" &&
    run_check run "$dir/cases" "$dir/expect" 10 "$first"
  } > "$dir/log" 2>&1 || status=$?
  line=$(grep '^checked ' "$dir/log" | tail -n 1 || true)
  if [ "$status" -eq 77 ]; then
    mv "$dir/log" "$work/skipped.log"
    rm -rf "$dir"
    exit 0
  fi
  if [ "$status" -ne 0 ]; then
    mv "$dir/log" "$work/failed-$first.log"
    [ -n "$line" ] || line="checked 0 cases, 1 mismatches (pipeline failed with status $status)"
  fi
  echo "$line" > "$work/summary-$first"
  rm -rf "$dir"
  exit 0
fi

[ $# -ge 7 ] || {
  echo "usage: run.sh <ic-model> <emulator|none> <ic-check> <linux|win32> <export> <quick|deep|N> <workdir> [seed] [jobs]" >&2
  exit 2
}
model=$1 emu=$2 check=$3 variant=$4 export=$5 level=$6 work=$7
seed=${8:-20261222}
jobs=${9:-1}

case $level in
  quick) total=20000 ;;
  deep) total=1000000 ;;
  *) total=$level ;;
esac
chunk=25000
[ "$total" -lt "$chunk" ] && chunk=$total

work=$work/$export
rm -rf "$work"
mkdir -p "$work"
start=$(date +%s)

self=$(cd "$(dirname "$0")" && pwd)/run.sh
first=0
while [ "$first" -lt "$total" ]; do
  n=$chunk
  [ $((first + n)) -gt "$total" ] && n=$((total - first))
  echo "$first $n"
  first=$((first + n))
done | xargs -P "$jobs" -L 1 sh "$self" --chunk "$model" "$emu" "$check" "$variant" "$export" "$seed" "$work"

if [ -f "$work/skipped.log" ]; then
  cat "$work/skipped.log"
  exit 77
fi

cases=0 bad=0
for s in "$work"/summary-*; do
  [ -f "$s" ] || continue
  set -- $(sed 's/[^0-9 ]//g' "$s")
  cases=$((cases + $1)) bad=$((bad + $2))
done
elapsed=$(( $(date +%s) - start ))
for f in "$work"/failed-*.log; do
  [ -f "$f" ] || continue
  sed -n '1,60p' "$f"
  break
done
echo "$export ($variant): $cases cases, $bad mismatches, ${elapsed} s (seed $seed)"
[ "$bad" -eq 0 ] && [ "$cases" -eq "$total" ]
