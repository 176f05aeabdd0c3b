#!/bin/sh
# Runs one compiler driver in place of the one CMake calls:
#   use-driver.sh DRIVER CMAKE_DRIVER ARGS...
# runs DRIVER ARGS.  Set as a target's CXX_COMPILER_LAUNCHER and
# CXX_LINKER_LAUNCHER ("sh;use-driver.sh;DRIVER"), it compiles and links
# that target alone with DRIVER, which must take the same arguments.
driver=$1
shift 2
exec "$driver" "$@"
