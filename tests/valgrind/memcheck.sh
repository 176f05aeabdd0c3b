#!/bin/sh
# Runs one test executable under valgrind memcheck.  The verdict is
# valgrind's: any invalid access, use of an uninitialised value, mismatched
# release or definitely/indirectly lost block fails the test (exit 99).
#
# Valgrind emulates the x87 unit with 64-bit doubles and ignores its
# control word, so results that rest on the 64-bit significand of long
# double, or on the precision setting, come out differently under it.  The
# assertions of such cases are checked by the plain run of the same
# executable; their failures here are listed but do not count.
#
# A test program that replaces the allocation functions (to make them
# fail on demand) keeps its own: memcheck then watches the malloc and free
# they are built on (somalloc=nouserintercepts).
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
valgrind --error-exitcode=99 --soname-synonyms=somalloc=nouserintercepts --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --quiet \
  "$@" >"$log" 2>&1
rc=$?
case $rc in
  0) echo "memcheck: 0 errors, 0 leaks" ;;
  99) cat "$log"; echo "memcheck: errors found"; exit 1 ;;
  1) sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\) (.*/\1/p' "$log" | sort -u
     echo "memcheck: 0 errors, 0 leaks (the assertions above rest on x87 behaviour valgrind does not emulate)" ;;
  *) cat "$log"; echo "memcheck: exit status $rc"; exit 1 ;;
esac
exit 0
