# Sourced by the packaging tests: the checkout, a scratch folder removed on
# exit, the version CMakeLists.txt states, and say(), which reports a
# failure and lets the test go on to the next check.  Expects $name.
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
say() { echo "$name: $*" >&2; fail=1; }
version=$(sed -n 's/^project(imagecube VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "$name: no version in $root/CMakeLists.txt" >&2; exit 1; }
