#!/bin/sh
# Builds every target and collects the deliverables in dist/:
#   dist/linux-i386/    libbilinear.so.1 librobustmean.so.1 libbinning.so.1
#   dist/windows-i686/  robust_mean.dll
#   dist/linux-x86_64/  the Linux libraries for 64-bit hosts
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

jobs=$(nproc 2>/dev/null || echo 2)
for target in linux-x86_64 linux-i386 windows-i686; do
  build="$root/build/$target"
  toolchain=""
  [ "$target" != linux-x86_64 ] && toolchain="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/$target.cmake"
  extra=""
  # The i386 test programs also run under valgrind memcheck.
  [ "$target" = linux-i386 ] && extra="-DIC_VALGRIND=ON"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $toolchain $extra >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$root/dist/$target"
  mkdir -p "$root/dist/$target"
  for f in $(cat "$build/deliverables.txt" 2>/dev/null); do
    cp -P "$f" "$root/dist/$target/"
  done
done

# Native checking trees, never copied to dist/ (their libraries carry a
# sanitizer runtime): the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (gcc); the fuzz
# harnesses (clang, IC_FUZZ).  binning and bilinear link with
# -nodefaultlibs, so the runtimes are named as standard libraries.
checking_tree() {
  tree=$1 flags=$2 libs=$3
  shift 3
  cmake -S "$root" -B "$root/build/$tree" -DCMAKE_BUILD_TYPE=Release -DIC_SANITIZE=ON \
    -DIC_TEST_PREFIX="$tree" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="$libs" "$@" >/dev/null
  cmake --build "$root/build/$tree" -j "$jobs"
}
checking_tree linux-x86_64-asan \
  "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g" "-lasan -lubsan" \
  -DIC_SANITIZE_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
checking_tree linux-x86_64-tsan "-fsanitize=thread -g" "-ltsan"
checking_tree linux-x86_64-fuzz "" "" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DIC_BUILD_TESTS=OFF -DIC_FUZZ=ON

# The ctest project that runs every tree with one summary.
cat > "$root/build/CTestTestfile.cmake" <<EOT
subdirs("linux-x86_64" "linux-i386" "windows-i686" "linux-x86_64-asan" "linux-x86_64-tsan" "linux-x86_64-fuzz")
EOT
echo "build: deliverables in $root/dist"
