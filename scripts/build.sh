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
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release $toolchain >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$root/dist/$target"
  mkdir -p "$root/dist/$target"
  for f in $(cat "$build/deliverables.txt" 2>/dev/null); do
    cp -P "$f" "$root/dist/$target/"
  done
done

# The ctest project that runs all three trees with one summary.
cat > "$root/build/CTestTestfile.cmake" <<EOT
subdirs("linux-x86_64" "linux-i386" "windows-i686")
EOT
echo "build: deliverables in $root/dist"
