#!/bin/sh
# Installs a build tree into a fresh prefix and builds outside hosts against
# it, the ways a user would: pkg-config with the plain compiler, and a CMake
# project with find_package.  Both run; the C host is compiled as C99 and as
# C++ with -Wall -Wextra -pedantic -Werror.
#
#   install_test.sh BUILD_DIR TARGET_TAG TOOLCHAIN_FILE|- "LIBS"
set -eu
build=$1 tag=$2 toolchain=$3 libs=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
m=""
[ "$tag" = linux-i386 ] && m=-m32

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail=0
say() { echo "install: $*" >&2; fail=1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }

# Layout: the versioned object, the development link, header and .pc file.
for l in $libs; do
  [ -f "$prefix/lib/lib$l.so.1" ] && [ ! -L "$prefix/lib/lib$l.so.1" ] || say "no lib/lib$l.so.1"
  [ "$(readlink "$prefix/lib/lib$l.so" 2>/dev/null)" = "lib$l.so.1" ] || say "lib/lib$l.so is not a link to lib$l.so.1"
  [ -f "$prefix/include/imagecube/$l.h" ] || say "no include/imagecube/$l.h"
  [ -f "$prefix/lib/pkgconfig/imagecube-$l.pc" ] || say "no lib/pkgconfig/imagecube-$l.pc"
done
for f in imagecubeConfig.cmake imagecubeConfigVersion.cmake imagecubeTargets.cmake; do
  [ -f "$prefix/lib/cmake/imagecube/$f" ] || say "no lib/cmake/imagecube/$f"
done
[ $fail -eq 0 ] || exit 1

defs="" pcs="" cxxlibs=""
for l in $libs; do
  defs="$defs -DIC_HAVE_$(echo "$l" | tr a-z A-Z)=1"
  pcs="$pcs imagecube-$l"
done

# pkg-config: only this prefix is searched, so nothing else can satisfy it.
PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs $pcs)
strict="-Wall -Wextra -pedantic -Werror"
run() { LD_LIBRARY_PATH=$prefix/lib "$@" || say "$* failed"; }

gcc $m -std=c99 $strict $defs "$here/host.c" -o "$tmp/host_c" $flags || say "C host does not build"
run "$tmp/host_c"
g++ $m -std=c++17 $strict $defs -x c++ "$here/host.c" -x none -o "$tmp/host_cxx" $flags ||
  say "C host does not build as C++"
run "$tmp/host_cxx"
case " $libs " in *" robustmean "*)
  g++ $m -std=c++17 $strict "$here/host_clip.cpp" -o "$tmp/host_clip" $(pkg-config --cflags --libs imagecube-robustmean) ||
    say "C++ sigma_clip host does not build"
  run "$tmp/host_clip"
esac
case " $libs " in *" binning "*" bilinear "*" robustmean "*|*" binning "*" robustmean "*" bilinear "*)
  [ -f "$prefix/include/imagecube/imagecube.h" ] || say "no include/imagecube/imagecube.h"
  [ "$(pkg-config --libs imagecube | wc -w)" -ge 4 ] || say "imagecube.pc does not pull in all three libraries"
esac

# find_package: the consumer project and the shipped C example, built with
# the same toolchain as the tree.  Their build rpath points into the prefix,
# so they run without LD_LIBRARY_PATH.
tc=""
[ "$toolchain" != - ] && tc="-DCMAKE_TOOLCHAIN_FILE=$toolchain"
cmake -S "$here/consumer" -B "$tmp/consumer" $tc -DCMAKE_PREFIX_PATH="$prefix" \
  -DIC_LIBS="$(echo $libs | tr ' ' ';')" >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; say "find_package consumer does not build"; }
[ -x "$tmp/consumer/host" ] && { "$tmp/consumer/host" || say "find_package host failed"; }
[ -x "$tmp/consumer/host_clip" ] && { "$tmp/consumer/host_clip" || say "find_package host_clip failed"; }

# A version the package does not offer must not be found.
mkdir -p "$tmp/v2"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES NONE)\nfind_package(imagecube 2 REQUIRED)\n' >"$tmp/v2/CMakeLists.txt"
cmake -S "$tmp/v2" -B "$tmp/v2/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 && say "find_package(imagecube 2) succeeded"

if [ -f "$root/examples/c/CMakeLists.txt" ] && [ -f "$prefix/include/imagecube/imagecube.h" ]; then
  cmake -S "$root/examples/c" -B "$tmp/example" $tc -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/example.log" 2>&1 &&
    cmake --build "$tmp/example" >>"$tmp/example.log" 2>&1 || { cat "$tmp/example.log"; say "examples/c does not build"; }
  [ -x "$tmp/example/host" ] && { "$tmp/example/host" >/dev/null || say "examples/c host failed"; }
fi

[ $fail -eq 0 ] && echo "install: $tag ok ($libs)"
exit $fail
