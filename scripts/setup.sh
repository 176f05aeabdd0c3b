#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test every target.
# Idempotent: does nothing when everything is present.
set -eu

packages="cmake g++ g++-multilib g++-mingw-w64-i686 g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 wine wine32:i386
  googletest libmpfr-dev libgmp-dev python3 python3-numpy python3-scipy python3-astropy
  python3-opencv python3-matplotlib python3-dask python3-distributed python3-tqdm python3-ccdproc pkg-config valgrind libc6-dbg:i386 clang libclang-rt-14-dev
  python3-venv python3-pip python3-setuptools python3-wheel python3-pytest dpkg-dev fakeroot"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi
[ -z "$missing" ] && [ $need_i386 -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root="sudo"
else
  echo "setup: missing packages:$missing" >&2
  echo "setup: run as root:" >&2
  echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y$missing" >&2
  exit 1
fi

echo "setup: installing$missing"
[ $need_i386 -eq 1 ] && $as_root dpkg --add-architecture i386
$as_root apt-get update -qq
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $missing
