#!/bin/sh
# The README's Python install, run as written (its shell blocks, with HOME
# pointing into the scratch folder): a fresh venv, pip install with and
# without the extras, then the package used from outside the checkout with
# no PYTHONPATH and no LD_LIBRARY_PATH; and its pip wheel command, whose
# wheel must carry the libraries and a platform tag.  Then the one-line
# messages of setup.py in a venv that lacks numpy, and in one that has
# numpy but not wheel.  pip builds in the source folder, so it builds a
# copy of the checkout's files (tracked and new, not ignored): the checkout
# stays as it was.
set -eu
name=python_install
. "$(dirname "$0")/common.sh"

mkdir "$tmp/src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$tmp/src"
else
  (cd "$root" && tar --exclude=./build --exclude='./build-*' --exclude=./dist --exclude=./.git -cf - .) |
    tar -xf - -C "$tmp/src"
fi

# No index and no local wheels: everything must come from the system's
# site packages, and a command that would download fails at once.
PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1
export PIP_NO_CACHE_DIR PIP_DISABLE_PIP_VERSION_CHECK PIP_NO_INDEX
unset PIP_FIND_LINKS
clean() { env -u PYTHONPATH -u IMAGECUBE_LIBRARY_PATH -u LD_LIBRARY_PATH -u LD_PRELOAD "$@"; }

# The shell blocks of the README's "Python package" paragraph, verbatim.
sed -n '/^\*\*Python package\.\*\*/,/^\*\*Debian packages/p' "$tmp/src/README.md" |
  sed -n '/^```sh$/,/^```$/p' | grep -v '^```' >"$tmp/readme.sh"
grep -q 'venv --system-site-packages ~/imagecube-env$' "$tmp/readme.sh" &&
  grep -q '^~/imagecube-env/bin/pip install ' "$tmp/readme.sh" &&
  grep -q '^~/imagecube-env/bin/pip wheel .*-w wheels ' "$tmp/readme.sh" ||
  { cat "$tmp/readme.sh"; echo "python_install: the README's install commands are not" \
      "the venv ~/imagecube-env, pip install and pip wheel -w wheels" >&2; exit 1; }
mkdir "$tmp/home"
(cd "$tmp/src" && clean HOME="$tmp/home" sh -eux "$tmp/readme.sh") >"$tmp/pip.log" 2>&1 ||
  { cat "$tmp/pip.log"; echo "python_install: the README's install commands failed" >&2; exit 1; }
venv=$tmp/home/imagecube-env
py=$venv/bin/python

# From outside the checkout and the copy, with nothing pointing at either.
cd "$tmp"
got=$(clean "$py" -c "import imagecube; print(imagecube.__version__)") || say "import failed"
[ "$got" = "$version" ] || say "__version__ is '$got', CMakeLists.txt says '$version'"

clean "$py" - "$venv" <<'PY' || say "the installed package does not work"
import os, sys
import numpy as np
import imagecube
from imagecube import _loader

venv = os.path.realpath(sys.argv[1])
assert os.path.realpath(imagecube.__file__).startswith(venv + os.sep), imagecube.__file__
# One outlier among five samples: one pass at kappa 1.5 rejects it
# (it lies 2 population standard deviations out), the rest average 2.
cube = np.array([1, 2, 3, 2, 12], dtype=np.float32).reshape(5, 1, 1)
got = imagecube.robust_mean(cube, kappa=1.5, niter=1)
assert got.tolist() == [[2.0]], got
assert imagecube.binning2x2(np.ones((2, 2), np.float32), blank=-1).tolist() == [[1.0]]
assert imagecube.translate(np.ones((1, 3), np.float32), (0, 1)).tolist() == [[0, 1, 1]]
bundled = os.path.join(os.path.dirname(os.path.realpath(imagecube.__file__)), "_lib")
for name in ("bilinear", "binning", "robustmean", _loader.CORE):
    path = os.path.realpath(_loader.load(name)._name)
    assert os.path.dirname(path) == bundled, (name, path)
# The stack's native band pass is the one that ran, not the numpy fallback.
from imagecube.stack import _schedule
assert _schedule._native_clip_available()
PY

# The console command, on three small FITS frames (1, 2 and 3 everywhere:
# nothing is clipped, the mean is 2).
if [ -f "$tmp/src/python/imagecube/cli.py" ]; then
  clean "$venv/bin/imagecube" --help >"$tmp/help.txt" 2>&1 || { cat "$tmp/help.txt"; say "imagecube --help failed"; }
  mkdir "$tmp/fits"
  clean "$py" -c '
import sys
import numpy as np
from astropy.io import fits
for v in (1, 2, 3):
    fits.PrimaryHDU(np.full((4, 5), v, np.float32)).writeto("%s/f%d.fits" % (sys.argv[1], v))
' "$tmp/fits"
  (cd "$tmp/fits" && clean "$venv/bin/imagecube" combine f1.fits f2.fits f3.fits -o out.fits)     >"$tmp/combine.txt" 2>&1 || { cat "$tmp/combine.txt"; say "imagecube combine failed"; }
  clean "$py" -c '
import sys
from astropy.io import fits
data = fits.getdata(sys.argv[1])
assert data.shape == (4, 5) and (data == 2).all(), data
' "$tmp/fits/out.fits" || say "imagecube combine wrote a wrong out.fits"
fi

# The README's wheel: a platform wheel for any Python 3, the libraries inside.
wheel=$(ls "$tmp/src/wheels"/imagecube-*.whl 2>/dev/null || true)
case "$wheel" in
  */imagecube-"$version"-py3-none-linux_x86_64.whl) ;;
  *) say "wheel is '$wheel', want imagecube-$version-py3-none-linux_x86_64.whl" ;;
esac
if [ -n "$wheel" ]; then
  "$py" - "$wheel" <<'PY' || say "the wheel lacks files"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
want = {"imagecube/_lib/lib%s.so.1" % n for n in ("bilinear", "binning", "robustmean")}
want |= {"imagecube/_lib/libimagecube_core.so", "imagecube/stack/__init__.py"}
want |= {"imagecube/__init__.py", "imagecube/_loader.py", "imagecube/_version.py"}
missing = want - names
assert not missing, sorted(missing)
PY
fi

# An interpreter without numpy (Debian's python3 in a venv that does not see
# the system's packages), then one with numpy but without wheel: pip
# install must stop at setup.py's one line that names the interpreter, not
# at setuptools' "invalid command 'bdist_wheel'".
/usr/bin/python3 -m venv "$tmp/bare"
expect_refusal() {  # what is missing, the line's text
  clean "$tmp/bare/bin/pip" install --no-build-isolation "$tmp/src" >"$tmp/bare.log" 2>&1 &&
    { say "pip install without $1 succeeded"; return; }
  grep -qF "imagecube: $2" "$tmp/bare.log" && ! grep -q "bdist_wheel\|Traceback" "$tmp/bare.log" ||
    { cat "$tmp/bare.log"; say "pip install without $1 does not end in setup.py's line"; }
}
expect_refusal numpy "numpy cannot be imported by $tmp/bare/bin/python"
mkdir "$tmp/numpy-only"
ln -s "$(/usr/bin/python3 -c 'import os, numpy; print(os.path.dirname(numpy.__file__))')" \
  "$tmp/numpy-only/numpy"
echo "$tmp/numpy-only" >"$(echo "$tmp"/bare/lib/python3*/site-packages)/numpy-only.pth"
expect_refusal wheel "the wheel package, which pip needs to build imagecube, cannot be imported by $tmp/bare/bin/python"

[ $fail -eq 0 ] && echo "python_install: imagecube $version ok"
exit $fail
