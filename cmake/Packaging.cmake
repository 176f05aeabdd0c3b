# Debian packages of the x86-64 libraries, from the install components:
#   cpack -G DEB        (in the build tree)
#   libimagecube1       runtime: lib<name>.so.1, the three libraries
#   libimagecube-dev    dev: headers, lib<name>.so links, .pc files, the
#                       CMake package; depends on libimagecube1 of the same
#                       version
# Both install under /usr.  libimagecube1's Depends come from
# dpkg-shlibdeps (libc6, libstdc++6, libgcc-s1 as the objects need), and it
# ships a shlibs file and an ldconfig trigger.
if(NOT IC_TARGET_TAG STREQUAL linux-x86_64)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imagecube)
set(CPACK_PACKAGE_VENDOR "The imagecube developers")
set(CPACK_PACKAGE_CONTACT "The imagecube developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libimagecube1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The first line of a description is the package's synopsis.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "deterministic float32 kernels for image cubes - runtime libraries
libbilinear.so.1 (Translate, Rotate, Scale, Tilt_spectrum),
librobustmean.so.1 (Robust_mean, sigma_clip) and libbinning.so.1
(Binning2x2).  Every rounding step is fixed, so the same inputs give the
same bits on every target.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libimagecube-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "deterministic float32 kernels for image cubes - development files
The C headers, the lib<name>.so links, pkg-config files (imagecube.pc and
one per library) and the CMake package (find_package(imagecube)).")

include(CPack)
