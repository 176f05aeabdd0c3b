"""Builds the Python package with the native x86-64 libraries inside it.

`pip install .` and `pip wheel .` run a library-only CMake build of this
checkout (Release, tests off) under build/python/, install its runtime
component (lib<name>.so.1 of the three libraries, stripped) and the tool's
own core (libimagecube_core.so, component python) and put those files in
imagecube/_lib/, the first place the package loads them from.  An
installed package therefore needs neither PYTHONPATH nor LD_LIBRARY_PATH.

The version is the one in CMakeLists.txt, written into the built package's
imagecube/_version.py.  Everything else is declared in pyproject.toml.
"""

import importlib.util
import os
import runpy
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("bilinear", "binning", "robustmean")


def _check_interpreter():
    """Stop in one line when this interpreter cannot build or use the
    package; otherwise pip goes on to fail far from the cause (setuptools'
    "invalid command 'bdist_wheel'", or a download of numpy retried
    offline)."""
    interpreter = "%s (Python %d.%d)" % (sys.executable, *sys.version_info[:2])
    fix = ("make the venv from Debian's python3, which has it: /usr/bin/python3 -m venv "
           "--system-site-packages ENV")
    try:
        import numpy  # noqa: F401
    except ImportError:
        raise SystemExit("imagecube: numpy cannot be imported by %s; %s (apt-get install "
                         "python3-numpy)" % (interpreter, fix))
    # setuptools 70.1 and later carry bdist_wheel; before, the wheel package does.
    if (importlib.util.find_spec("wheel") is None
            and importlib.util.find_spec("setuptools.command.bdist_wheel") is None):
        raise SystemExit("imagecube: the wheel package, which pip needs to build imagecube, "
                         "cannot be imported by %s; %s (apt-get install python3-wheel)"
                         % (interpreter, fix))


_check_interpreter()

from setuptools import Distribution, setup  # noqa: E402
from setuptools.command.build_py import build_py  # noqa: E402
CORE = "libimagecube_core.so"  # internal to the package: no soname version

# The same reader the package uses in a checkout, so both see one version.
VERSION = runpy.run_path(os.path.join(ROOT, "python", "imagecube", "_version.py"))[
    "version_of_checkout"](ROOT)


def _run(cmd, log):
    with open(log, "a", encoding="utf-8") as f:
        f.write("$ %s\n" % " ".join(cmd))
        f.flush()
        done = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read()[-8000:])
        raise SystemExit("imagecube: %s failed (exit %d); the whole log is %s"
                         % (cmd[0], done.returncode, log))


class BuildWithLibraries(build_py):
    """build_py, then the native libraries and the version file."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "imagecube")
        self._build_libraries(os.path.join(package, "_lib"))
        with open(os.path.join(package, "_version.py"), "w", encoding="utf-8") as f:
            f.write('"""Written by setup.py from CMakeLists.txt."""\n\n'
                    "__version__ = %r\n" % VERSION)

    def _build_libraries(self, dest):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("imagecube: cmake (3.25 or later) and a C++17 compiler are "
                             "needed to build the libraries; on Debian: apt-get install "
                             "cmake g++")
        temp = os.path.abspath(self.get_finalized_command("build").build_temp)
        tree = os.path.join(temp, "native")
        stage = os.path.join(temp, "stage")
        log = os.path.join(temp, "native.log")
        os.makedirs(temp, exist_ok=True)
        shutil.rmtree(stage, ignore_errors=True)
        _run([cmake, "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
              "-DIC_BUILD_TESTS=OFF", "-DCMAKE_INSTALL_LIBDIR=lib"], log)
        _run([cmake, "--build", tree, "--parallel", str(os.cpu_count() or 2)], log)
        for component in ("runtime", "python"):
            _run([cmake, "--install", tree, "--prefix", stage, "--component", component,
                  "--strip"], log)
        os.makedirs(dest, exist_ok=True)
        for soname in ["lib%s.so.1" % name for name in LIBRARIES] + [CORE]:
            src = os.path.join(stage, "lib", soname)
            if not os.path.isfile(src):
                raise SystemExit("imagecube: the build installed no %s (see %s)" % (src, log))
            # A copy, not a link: a wheel holds files only.
            shutil.copyfile(src, os.path.join(dest, soname))
            os.chmod(os.path.join(dest, soname), 0o755)


class BinaryDistribution(Distribution):
    """Holds native code, though no extension module: installed into
    platlib, in a wheel that is not pure."""

    def has_ext_modules(self):
        return True


commands = {"build_py": BuildWithLibraries}

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: pip then installs without one
    pass
else:
    class PlatformWheel(bdist_wheel):
        """A wheel for this platform, for any Python 3: the libraries are
        loaded with ctypes, so they do not depend on the interpreter's ABI."""

        def get_tag(self):
            return ("py3", "none") + tuple(super().get_tag()[2:])

    commands["bdist_wheel"] = PlatformWheel


setup(
    version=VERSION,
    cmdclass=commands,
    distclass=BinaryDistribution,
    # Beside the CMake trees (build/<target>/), not among them.
    options={"build": {"build_base": os.path.join("build", "python")},
             "egg_info": {"egg_base": os.path.join("build", "python")}},
)
