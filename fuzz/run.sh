#!/bin/sh
# fuzz/run.sh <harness> <corpus dir> <seconds>
# Writes the harness's seed corpus into the corpus directory (kept between
# runs, so later runs start from what earlier ones found), fuzzes for the
# given time and prints libFuzzer's count of executions.  Any crash, leak,
# sanitizer report or broken invariant fails with the reproducer saved
# next to the corpus.
set -eu
exe=$1 corpus=$2 seconds=$3
mkdir -p "$corpus"
IC_FUZZ_WRITE_SEEDS="$corpus" "$exe" >/dev/null
log="$corpus.log"
set +e
"$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$corpus-" "$corpus" >"$log" 2>&1
rc=$?
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "$(basename "$exe"): ${runs:-?} executions in ${seconds} s, exit status $rc"
if [ $rc -ne 0 ]; then
  tail -n 60 "$log"
  exit 1
fi
