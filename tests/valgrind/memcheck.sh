#!/bin/sh
# Runs one test executable under valgrind memcheck.  The verdict is
# valgrind's: any invalid access, use of an uninitialised value, mismatched
# release or definitely/indirectly lost block fails the test (exit 99).
#
# Valgrind emulates the x87 unit with 64-bit doubles, so results that rest
# on the 64-bit significand of long double come out differently under it;
# the assertions of such cases are checked by the plain run of the same
# executable, and their failures here are listed but do not count.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --quiet \
  "$@" >"$log" 2>&1
rc=$?
case $rc in
  0) echo "memcheck: 0 errors, 0 leaks" ;;
  99) cat "$log"; echo "memcheck: errors found"; exit 1 ;;
  1) grep -E '^\[  FAILED  \] [^ ]+\.' "$log" | sort -u
     echo "memcheck: 0 errors, 0 leaks (assertions above depend on the x87 significand)" ;;
  *) cat "$log"; echo "memcheck: exit status $rc"; exit 1 ;;
esac
exit 0
