#!/bin/sh
# cpack -G DEB from a library-only tree, the two packages' control fields
# and contents, then both extracted into a scratch root (dpkg -x) and the C
# example built against it with pkg-config and with find_package.
set -eu
name=deb
. "$(dirname "$0")/common.sh"
libs="bilinear binning robustmean"

{ cmake -S "$root" -B "$tmp/tree" -DCMAKE_BUILD_TYPE=Release -DIC_BUILD_TESTS=OFF &&
  cmake --build "$tmp/tree" -j "$(nproc 2>/dev/null || echo 2)" &&
  (cd "$tmp/tree" && cpack -G DEB -B "$tmp/out"); } >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; echo "deb: the library-only build or cpack failed" >&2; exit 1; }

run=$tmp/out/libimagecube1_${version}-1_amd64.deb
dev=$tmp/out/libimagecube-dev_${version}-1_amd64.deb
for f in "$run" "$dev"; do
  [ -f "$f" ] || { ls "$tmp/out" >&2; echo "deb: no $(basename "$f")" >&2; exit 1; }
done

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$run" Package)" = libimagecube1 ] || say "runtime package is named $(field "$run" Package)"
[ "$(field "$dev" Package)" = libimagecube-dev ] || say "dev package is named $(field "$dev" Package)"
case ", $(field "$run" Depends), " in
  *", libc6 (>= "*) ;;
  *) say "libimagecube1 Depends '$(field "$run" Depends)' lacks libc6" ;;
esac
case ", $(field "$run" Depends), " in
  *", libstdc++6 (>= "*) ;;
  *) say "libimagecube1 Depends '$(field "$run" Depends)' lacks libstdc++6" ;;
esac
case ", $(field "$dev" Depends), " in
  *", libimagecube1 (= $version-1), "*) ;;
  *) say "libimagecube-dev Depends '$(field "$dev" Depends)' lacks libimagecube1 (= $version-1)" ;;
esac
# The shlibs file, so that hosts packaged for Debian depend on this version.
dpkg-deb --ctrl-tarfile "$run" | tar -xOf - ./shlibs >"$tmp/shlibs" 2>/dev/null || true
for l in $libs; do
  grep -qx "lib$l 1 libimagecube1 (= $version-1)" "$tmp/shlibs" || say "no shlibs line for lib$l"
done

# The split: the runtime package holds the .so.1 files and nothing else,
# the dev package everything else; no file is in both.
dpkg-deb --fsys-tarfile "$run" | tar -tf - | grep -v '/$' | sort >"$tmp/run.list"
dpkg-deb --fsys-tarfile "$dev" | tar -tf - | grep -v '/$' | sort >"$tmp/dev.list"
printf './usr/lib/lib%s.so.1\n' $libs | sort >"$tmp/run.want"
cmp -s "$tmp/run.list" "$tmp/run.want" || { diff "$tmp/run.want" "$tmp/run.list" >&2 || true; say "libimagecube1 holds other files"; }
for f in ./usr/include/imagecube/imagecube.h ./usr/lib/pkgconfig/imagecube.pc \
         ./usr/lib/cmake/imagecube/imagecubeConfig.cmake; do
  grep -qx "$f" "$tmp/dev.list" || say "libimagecube-dev lacks $f"
done
for l in $libs; do
  for f in ./usr/include/imagecube/$l.h ./usr/lib/lib$l.so ./usr/lib/pkgconfig/imagecube-$l.pc; do
    grep -qx "$f" "$tmp/dev.list" || say "libimagecube-dev lacks $f"
  done
done
[ -z "$(comm -12 "$tmp/run.list" "$tmp/dev.list")" ] || say "files in both packages"

# A scratch root as an install of both packages would leave it.
dpkg -x "$run" "$tmp/root"
dpkg -x "$dev" "$tmp/root"
usr=$tmp/root/usr
PKG_CONFIG_LIBDIR=$usr/lib/pkgconfig PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
cc -std=c99 -Wall -Wextra -pedantic -Werror "$root/examples/c/host.c" \
  $(pkg-config --cflags --libs imagecube) -o "$tmp/host" || say "examples/c/host.c does not build with pkg-config"
if [ -x "$tmp/host" ]; then
  LD_LIBRARY_PATH=$usr/lib "$tmp/host" >"$tmp/host.out" || say "the pkg-config host failed"
  LD_LIBRARY_PATH=$usr/lib ldd "$tmp/host" | grep -q "$usr/lib/librobustmean.so.1" ||
    say "the host does not load the packaged librobustmean.so.1"
fi
cmake -S "$root/examples/c" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$usr" >"$tmp/example.log" 2>&1 &&
  cmake --build "$tmp/example" >>"$tmp/example.log" 2>&1 ||
  { cat "$tmp/example.log"; say "examples/c does not build with find_package"; }
[ -x "$tmp/example/host" ] && { "$tmp/example/host" >/dev/null || say "the find_package host failed"; }

[ $fail -eq 0 ] && echo "deb: libimagecube1 and libimagecube-dev $version-1 ok"
exit $fail
