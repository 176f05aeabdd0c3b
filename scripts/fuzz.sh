#!/bin/sh
# The long fuzz run: every harness in fuzz/ for SECONDS each, all at once
# (one process per harness), on the corpus the earlier runs have grown.
#   scripts/fuzz.sh SECONDS [BUILD_DIR]     default build/linux-x86_64-fuzz
# Prints the executions of each harness; fails if any of them found a
# crash, a sanitizer report or a broken invariant (the reproducer is kept
# as BUILD_DIR/corpus/<harness>-crash-*).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: scripts/fuzz.sh SECONDS [BUILD_DIR]}
build=${2:-$root/build/linux-x86_64-fuzz}
"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DIC_BUILD_TESTS=OFF -DIC_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

status=0
pids=""
for exe in "$build"/bin/fuzz_*; do
  name=$(basename "$exe")
  sh "$root/fuzz/run.sh" "$exe" "$build/corpus/$name" "$seconds" >"$build/$name.result" 2>&1 &
  pids="$pids $!"
done
for pid in $pids; do
  wait "$pid" || status=1
done
for exe in "$build"/bin/fuzz_*; do
  head -n 1 "$build/$(basename "$exe").result"
done
[ $status -eq 0 ] || echo "fuzz: findings, see $build/*.result"
exit $status
