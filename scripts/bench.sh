#!/bin/sh
# Measures every export against its peers, one thread, the same cubes, then
# the resampling exports over a sweep of everyday parameters and data, and
# writes bench/results.md and docs/benchmark.png.  See bench/README.md.
#
# Builds what it needs into its own trees (incremental on a re-run):
#   $IC_BENCH_BUILD/linux-x86_64, $IC_BENCH_BUILD/linux-i386
#     (default build-bench/), only the libraries and their scalar-path
#     twins; the drivers, the cubes (about 370 MiB) and the raw figures.
# Settings (environment): IC_BENCH_BUILD, IC_BENCH_CPU (the CPU to pin to;
# default the idlest one this process may use), BENCH_REPS (default 11),
# BENCH_REPS_LARGE (5), BENCH_REPS_SLOW (3, astropy on the large stack),
# BENCH_SWEEP_REPS (21, rounds of the sweep), BENCH_PASSES (3, passes over
# the headline measurements) and
# BENCH_HUGEPAGES (1; 0 keeps the drivers off transparent huge pages).
# IC_BENCH_SOURCE=HEAD measures the libraries of the last commit (extracted
# into $IC_BENCH_BUILD/head/src, trees in $IC_BENCH_BUILD/head/) instead of
# the work tree, so that edits in progress neither break nor colour the run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

work=${IC_BENCH_BUILD:-$root/build-bench}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$work/data" "$work/out" "$work/raw"

src=$root
trees=$work
if [ "${IC_BENCH_SOURCE:-}" = HEAD ]; then
  src="$work/head/src"
  trees="$work/head"
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive HEAD | tar -x -C "$src"
fi

# The libraries, natively and for i386, each also with its scalar path
# pinned (<tree>/paths/lib<name>_scalar.so), and natively with its AVX2
# path pinned: what a CPU without AVX-512 gets.
libs="bilinear bilinear_scalar bilinear_avx2 binning binning_scalar binning_avx2"
libs="$libs robustmean robustmean_scalar robustmean_avx2"
for target in linux-x86_64 linux-i386; do
  toolchain=""
  [ "$target" != linux-x86_64 ] && toolchain="-DCMAKE_TOOLCHAIN_FILE=$src/cmake/toolchains/$target.cmake"
  # shellcheck disable=SC2086 # $toolchain is one word or none
  cmake -S "$src" -B "$trees/$target" -DCMAKE_BUILD_TYPE=Release $toolchain >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$trees/$target" -j "$jobs" --target $libs >/dev/null
done

# The floating-point flags of the libraries' build (cmake/FloatingPoint.cmake),
# for the counting build of the sweep.
fp_flags="-ffp-contract=off -fno-fast-math"

# What the rounding tests cost: the resampling library with every test
# removed (timing only, not bit-exact, never shipped), built as the shipped
# one is, timed beside it on the headline cubes.
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 -O3 -DNDEBUG -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden $fp_flags \
  -DIC_TIMING_NO_TESTS -I"$src/common" -I"$src/include" "$src"/bilinear/*.cpp \
  -o "$work/libbilinear_no_tests.so" -lm

# The drivers: the same source for both word sizes.
driver_flags="-std=c99 -O2"
# shellcheck disable=SC2086 # the flags are words
cc $driver_flags -Wall -Wextra -o "$work/driver" "$root/bench/driver.c" -ldl -lm
# shellcheck disable=SC2086
cc -m32 $driver_flags -Wall -Wextra -o "$work/driver32" "$root/bench/driver.c" -ldl -lm

# The cubes, written once; the generator is seeded, so a rewrite gives the
# same bits.  Regenerated when the driver source is newer.
if [ ! -f "$work/data/stack-64x1024x1024.cube" ] || [ ! -f "$work/data/sky-4x1024x1024.cube" ] ||
   [ -n "$(find "$root/bench/driver.c" -newer "$work/data/stack-64x1024x1024.cube")" ]; then
  echo "bench: writing the cubes to $work/data"
  "$work/driver" gen "$work/data"
fi

. "$root/scripts/bench-pin.sh"

# Every library the threaded peers could reach is held to one thread.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

lib() { # tree, library name, scalar, avx2, shipped or no-tests (shipped but bilinear)
  if [ "$3" = no-tests ] && [ "$2" = bilinear ]; then
    echo "$work/libbilinear_no_tests.so"
  elif [ "$3" = scalar ] || [ "$3" = avx2 ]; then
    echo "$trees/$1/paths/lib$2_$3.so"
  else
    echo "$trees/$1/$2/lib$2.so.1"
  fi
}
run_ours() { # label, driver, tree, variant, save or -, measurement
  save=-
  [ "$5" = save ] && save="$work/out"
  # shellcheck disable=SC2086
  $pin "$work/$2" run "$work/data" "$1" "$(lib "$3" bilinear "$4")" \
    "$(lib "$3" binning "$4")" "$(lib "$3" robustmean "$4")" "$save" "$6"
}

# The peers with Debian's python3 (python3-numpy, -scipy, -astropy,
# -opencv).  OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where the machine sets
# them for old OpenBLAS builds, would slow a current numpy: unset here only.
run_peers() { # measurement
  # shellcheck disable=SC2086 # $pin is words or none
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $pin /usr/bin/python3 "$root/bench/peers.py" \
    "$work/data" "$work/out" "$1"
}

# Measurement by measurement, every contender in turn, so that a change in
# the machine's load over the run shifts them all alike rather than one.
# The native build runs first: the peers' agreement is taken against its
# saved output.
# A contender that fails (a crash in a library under work, a missing
# module) is named in the report and makes the script fail at the end, after
# everything else has been measured.
# The AVX2 path's pinned build is timed where the CPU has AVX2 and FMA.
avx2=no
grep -q ' avx2 ' /proc/cpuinfo && grep -q ' fma ' /proc/cpuinfo && avx2=yes
runs_for() { # measurement: the builds timed on it, one a line
  echo "native driver linux-x86_64 shipped save"
  echo "scalar driver linux-x86_64 scalar -"
  [ "$avx2" = yes ] && echo "avx2 driver linux-x86_64 avx2 -"
  case $1 in
    Translate/* | Rotate/* | Scale/* | Tilt_spectrum/*) echo "no-tests driver linux-x86_64 no-tests -" ;;
  esac
  echo "i386 driver32 linux-i386 shipped -"
  echo "i386-scalar driver32 linux-i386 scalar -"
}
raw="$work/raw"
: > "$raw/ours.tsv"
: > "$raw/peers.tsv"
: > "$raw/failed.txt"
# The machine runs in phases up to twice apart that last from seconds to
# minutes, longer than all the calls of one contender: so the whole round
# of measurements runs BENCH_PASSES times (the scalar builds once), and the
# report takes each contender's fastest pass.
passes=${BENCH_PASSES:-3}
pass=1
while [ "$pass" -le "$passes" ]; do
  for m in $("$work/driver" list); do
    echo "bench: $m (pass $pass of $passes)" >&2
    [ "$pass" = 1 ] && rm -f "$work/out/$(echo "$m" | tr / -).f32"
    runs_for "$m" | while read -r run; do
      case "$pass:$run" in
        1:*) ;;
        *scalar*) continue ;;
        *" save") run="${run% save} -" ;; # the first pass saved the output
      esac
      # shellcheck disable=SC2086 # five words
      run_ours $run "$m" >> "$raw/ours.tsv" || echo "${run%% *} $m" >> "$raw/failed.txt"
    done
    run_peers "$m" >> "$raw/peers.tsv" || echo "peers $m" >> "$raw/failed.txt"
  done
  pass=$((pass + 1))
done

# The parameter sweep: every resampling export at the parameters of
# `driver sweep-cases` on three kinds of data, ours (shipped, x86-64) beside
# cv2.warpAffine, every case once a round, round after round (peers.py), so
# that a slow phase of the machine falls on every case alike.  Then the same
# cases once through a counting build of the library (never shipped), for
# the lanes its fast path handed to the reference, by cause.
"$work/driver" sweep-cases > "$raw/sweep-cases.tsv"
echo "bench: the sweep" >&2
# shellcheck disable=SC2086 # $pin is words or none
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $pin /usr/bin/python3 "$root/bench/peers.py" \
  "$work/data" --sweep "$raw/sweep-cases.tsv" --ours "$(lib linux-x86_64 bilinear shipped)" \
  > "$raw/sweep.tsv" || echo "sweep" >> "$raw/failed.txt"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 -O2 -fPIC -shared -fvisibility=hidden $fp_flags -DIC_COUNT_HANDBACKS \
  -I"$src/common" -I"$src/include" "$src"/bilinear/*.cpp \
  -o "$work/libbilinear_counting.so" -lm
"$work/driver" handbacks "$work/data" "$work/libbilinear_counting.so" > "$raw/handbacks.tsv" ||
  echo "handbacks" >> "$raw/failed.txt"

versions=$(/usr/bin/python3 -c '
import platform, numpy, scipy, astropy, cv2
print(platform.python_version(), numpy.__version__, scipy.__version__, astropy.__version__, cv2.__version__)')
# shellcheck disable=SC2086 # five words
set -- $versions
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ "$src" = "$root" ] &&
   [ -n "$(git -C "$root" status --porcelain -- bilinear binning robustmean common include cmake CMakeLists.txt 2>/dev/null)" ]; then
  commit="$commit, work tree with uncommitted library changes"
fi
cat > "$raw/info.txt" <<EOT
date=$(date -u '+%Y-%m-%d %H:%M UTC')
commit=$commit
cpu=$(sed -n 's/^model name[^:]*: *//p' /proc/cpuinfo | head -n 1), $(nproc --all) CPUs, $(uname -r)
avx2=$avx2
pinned=$cpu
load=$load
compiler=$(c++ --version | head -n 1), libraries built Release as scripts/build.sh does
driver_flags=cc $driver_flags (x86-64) and -m32 (i386)
python=$1
numpy=$2
scipy=$3
astropy=$4
opencv=$5
EOT

/usr/bin/python3 "$root/bench/report.py" "$raw" "$root/bench/results.md" "$root/docs/benchmark.png"
cat "$root/bench/results.md"
echo "bench: wrote bench/results.md and docs/benchmark.png (raw figures in $raw)"
if [ -s "$raw/failed.txt" ]; then
  echo "bench: FAILED:" >&2
  cat "$raw/failed.txt" >&2
  exit 1
fi
