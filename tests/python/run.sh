#!/bin/sh
# Runs the binding's unittest modules with Debian's python3 (the one with
# numpy, scipy and astropy; a python3 earlier on PATH may lack them).
#   run.sh PATTERN "LIBRARY_DIRS" "LIBRARIES"
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
PYTHONPATH="$root/python:$here"
IMAGECUBE_LIBRARY_PATH=$2
IC_TEST_LIBRARIES=$3
PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH IMAGECUBE_LIBRARY_PATH IC_TEST_LIBRARIES PYTHONDONTWRITEBYTECODE
exec /usr/bin/python3 -m unittest discover -s "$here" -t "$here" -p "$1" -v
