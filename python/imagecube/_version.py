"""The package's version: the one the C libraries, their .pc files and
CMake package carry, stated once in CMakeLists.txt's project() call.

In a checkout it is read from there.  An installed package holds a copy of
this module that the build wrote with the version filled in (setup.py), so
it reads nothing at import.
"""

import os
import re

_PROJECT = re.compile(r"^\s*project\s*\(\s*imagecube\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)",
                      re.IGNORECASE | re.MULTILINE)


def version_of_checkout(root):
    """The version in `root`/CMakeLists.txt; ValueError if it states none."""
    path = os.path.join(root, "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        m = _PROJECT.search(f.read())
    if m is None:
        raise ValueError("%s has no project(imagecube VERSION x.y.z)" % path)
    return m.group(1)


def _checkout():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


try:
    __version__ = version_of_checkout(_checkout())
except (OSError, ValueError):
    # Neither installed by the build nor inside a checkout.
    __version__ = "0+unknown"
