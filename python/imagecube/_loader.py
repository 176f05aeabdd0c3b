"""Finding and loading the native x86-64 libraries.

Search order for lib<name>.so.1 (for the tool's own core, internal to the
package, the unversioned libimagecube_core.so), first hit wins:

1. the directories given to ``imagecube.set_library_path()``, or, when that
   was never called, those in the environment variable
   ``IMAGECUBE_LIBRARY_PATH`` (separated by ``os.pathsep``).  When either is
   set, only those directories are searched, so a test or a host knows which
   build it is calling;
2. otherwise the package's own ``_lib/`` directory, where an installed
   package (``pip install .``) holds the libraries it was built with;
3. then, when the package sits in a checkout, its ``dist/linux-x86_64/``
   (written by ``scripts/build.sh``), then ``build/linux-x86_64/<name>/``;
4. then the system's dynamic loader by soname (``LD_LIBRARY_PATH``, the
   ld.so cache), which finds an install made with ``cmake --install`` or
   the Debian package.

A library that none of these yields raises LibraryNotFoundError, which
lists every place tried and why it failed.
"""

import ctypes
import os
import threading

ENV_VAR = "IMAGECUBE_LIBRARY_PATH"

_BUNDLED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib")
_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The tool's native core: no soname version, built in build/<target>/core/.
CORE = "imagecube_core"

_lock = threading.Lock()
_loaded = {}
_override = None


class LibraryNotFoundError(OSError):
    """None of the searched places held a loadable library; the message
    lists each place tried and why it failed."""


def set_library_path(dirs):
    """Pin the directories the libraries are loaded from.

    Parameters
    ----------
    dirs : str, os.PathLike, iterable of them, or None
        From now on, search only these directories (in order) for
        lib<name>.so.1, ahead of and instead of ``IMAGECUBE_LIBRARY_PATH``
        and the default places.  None restores the default search.

    Notes
    -----
    The libraries already loaded are forgotten, so the next call loads
    from the new places; arrays and results obtained before stay valid.
    """
    global _override
    with _lock:
        if dirs is None:
            _override = None
        elif isinstance(dirs, (str, os.PathLike)):
            _override = [os.fspath(dirs)]
        else:
            _override = [os.fspath(d) for d in dirs]
        _loaded.clear()


def _file_name(name):
    return "lib%s.so" % name if name == CORE else "lib%s.so.1" % name


def _candidates(name):
    soname = _file_name(name)
    if _override is not None:
        return [os.path.join(d, soname) for d in _override], False
    env = os.environ.get(ENV_VAR)
    if env:
        dirs = [d for d in env.split(os.pathsep) if d]
        return [os.path.join(d, soname) for d in dirs], False
    dirs = [_BUNDLED]
    # An installed package's grandparent is no checkout: look there only
    # when it is one.
    if os.path.isfile(os.path.join(_REPO, "CMakeLists.txt")):
        dirs += [os.path.join(_REPO, "dist", "linux-x86_64"),
                 os.path.join(_REPO, "build", "linux-x86_64", "core" if name == CORE else name)]
    return [os.path.join(d, soname) for d in dirs], True


def load(name):
    """The ctypes.CDLL of lib<name>.so.1, loaded once.  CDLL (not PyDLL)
    releases the GIL for the duration of every call."""
    with _lock:
        lib = _loaded.get(name)
        if lib is not None:
            return lib
        paths, use_system = _candidates(name)
        tried = []
        for path in paths:
            if not os.path.exists(path):
                tried.append("%s (no such file)" % path)
                continue
            try:
                lib = ctypes.CDLL(path)
                break
            except OSError as e:
                tried.append("%s (%s)" % (path, e))
        else:
            lib = None
            soname = _file_name(name)
            if use_system:
                try:
                    lib = ctypes.CDLL(soname)
                except OSError as e:
                    tried.append("the system loader for %s (%s)" % (soname, e))
            if lib is None:
                source = "" if use_system else " (from %s)" % (
                    "set_library_path()" if _override is not None else ENV_VAR)
                raise LibraryNotFoundError(
                    "cannot load %s%s; looked in:\n  %s\n"
                    "Install the package (pip install .), build the libraries "
                    "(see the README), or set %s to the directory holding the "
                    "x86-64 %s." % (soname, source, "\n  ".join(tried), ENV_VAR, soname))
        _loaded[name] = lib
        return lib
