# ic_add_linux_library(<name> SOURCES ... [LIBS ...] [PATH_LIBS ...] [LINK_OPTIONS ...])
#
# A deliverable shared object lib<name>.so.1 whose soname is its file name.
# Exports are marked in the source (IC_EXPORT); everything else is hidden.
# --as-needed keeps NEEDED to the libraries whose functions are called.
#
# With the test suite, the same sources are also built once per code path
# (IC_PATHS) with that path pinned: lib<name>_scalar.so and
# lib<name>_avx2.so, test-only, never installed.  Tests that run per path
# link them instead of the shipped library (ic_add_test PER_PATH).
# PATH_LIBS are kernel libraries (ic_add_kernel_library): each pinned build
# links the kernel library pinned to its own path.  EXTRA_PATHS are paths
# beyond IC_PATHS that this library has (avx512 for bilinear on x86-64):
# pinned builds of those too, which the tests and the verifier find by
# their targets (IC_EXTRA_PATHS lists every path any library may have).
set(IC_PATHS scalar avx2)
set(IC_EXTRA_PATHS avx512)
function(ic_add_linux_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PATH_LIBS;EXTRA_PATHS;LINK_OPTIONS" ${ARGN})
  set(variants ${name})
  set(paths ${IC_PATHS} ${ARG_EXTRA_PATHS})
  if(IC_BUILD_TESTS)
    foreach(path IN LISTS paths)
      list(APPEND variants ${name}_${path})
    endforeach()
  endif()
  foreach(target IN LISTS variants)
    add_library(${target} SHARED ${ARG_SOURCES})
    string(REPLACE "${name}" "" suffix "${target}")
    set(kernels)
    foreach(lib IN LISTS ARG_PATH_LIBS)
      list(APPEND kernels ${lib}${suffix})
    endforeach()
    target_link_libraries(${target} PRIVATE ic_common ${kernels} ${ARG_LIBS})
    target_link_options(${target} PRIVATE ${ARG_LINK_OPTIONS}
      -Wl,--as-needed -Wl,--no-undefined -Wl,-z,now -Wl,-z,relro)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=return-type)
  endforeach()
  foreach(path IN LISTS paths)
    if(TARGET ${name}_${path})
      string(TOUPPER ${path} upper)
      target_compile_definitions(${name}_${path} PRIVATE IC_FORCE_${upper}=1)
      set_target_properties(${name}_${path} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/paths)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES VERSION 1 SOVERSION 1)
  # Two install components, the split of the Debian packages: runtime (the
  # .so.1 a program loads) and dev (everything a host builds against).
  install(TARGETS ${name} EXPORT imagecubeTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  ic_install_library_files(${name})
  ic_deliver(${name})
endfunction()

# ic_add_kernel_library(<name> SOURCES ... [LIBS ...] [EXTRA_PATHS ...])
#
# A static library of kernels that the exports of a shared library, and the
# project's other native code, link: position-independent, hidden, with the
# floating-point flags of every target.  With the test suite it is built
# once more per code path with that path pinned (<name>_scalar,
# <name>_avx2, as in ic_add_linux_library), since the choice of path is
# made in these sources.  IC_KERNEL_LIBRARY marks it, so that a harness
# that compiles a library's sources with its own definitions (fuzz/)
# compiles these too.
function(ic_add_kernel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXTRA_PATHS" ${ARGN})
  set(variants ${name})
  set(paths ${IC_PATHS} ${ARG_EXTRA_PATHS})
  if(IC_BUILD_TESTS)
    foreach(path IN LISTS paths)
      list(APPEND variants ${name}_${path})
    endforeach()
  endif()
  foreach(target IN LISTS variants)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ic_common PUBLIC ${ARG_LIBS})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=return-type)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON IC_KERNEL_LIBRARY ON)
  endforeach()
  foreach(path IN LISTS paths)
    if(TARGET ${name}_${path})
      string(TOUPPER ${path} upper)
      target_compile_definitions(${name}_${path} PRIVATE IC_FORCE_${upper}=1)
    endif()
  endforeach()
endfunction()

# The files a host builds against, beside lib<name>.so.1 and its lib<name>.so
# link: the library's public header and imagecube-<name>.pc.  The .pc file
# finds its prefix from its own location (${pcfiledir}), so an install with
# `cmake --install --prefix` elsewhere than the configured prefix still works.
set(IC_DESCRIPTION_binning "2x2 binning of float32 image cubes with a blank value")
set(IC_DESCRIPTION_bilinear "Bilinear resampling of float32 image cubes: translate, rotate, scale, tilt")
set(IC_DESCRIPTION_robustmean "Per-pixel sigma-clipped mean across the frames of a float32 image cube")
# The path from lib/pkgconfig back to the install prefix, for ${pcfiledir}.
function(ic_pc_relprefix out)
  file(RELATIVE_PATH rel /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p/)
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

function(ic_install_library_files name)
  set(header ${PROJECT_SOURCE_DIR}/include/imagecube/${name}.h)
  if(EXISTS ${header})
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/imagecube COMPONENT dev)
  endif()
  ic_pc_relprefix(IC_PC_RELPREFIX)
  set(IC_PC_NAME ${name})
  set(IC_PC_DESCRIPTION "${IC_DESCRIPTION_${name}}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/imagecube-library.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/imagecube-${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/imagecube-${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY IC_INSTALLED_LIBRARIES ${name})
endfunction()

# The CMake package of the Linux libraries, once all of them are defined:
# find_package(imagecube [COMPONENTS binning bilinear robustmean]) gives the
# imported targets imagecube::<name>.  The version file also rejects a
# package of the other word size (an i386 install seen by an x86-64 host).
function(ic_install_package)
  get_property(libs GLOBAL PROPERTY IC_INSTALLED_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  include(CMakePackageConfigHelpers)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/imagecube)
  install(EXPORT imagecubeTargets NAMESPACE imagecube:: DESTINATION ${dest} COMPONENT dev)
  set(IC_PACKAGE_LIBRARIES ${libs})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/imagecubeConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/imagecubeConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/imagecubeConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/imagecubeConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/imagecubeConfigVersion.cmake DESTINATION ${dest}
          COMPONENT dev)

  # imagecube.pc and imagecube/imagecube.h: everything at once.
  list(TRANSFORM libs PREPEND imagecube- OUTPUT_VARIABLE requires)
  list(JOIN requires " " IC_PC_REQUIRES)
  ic_pc_relprefix(IC_PC_RELPREFIX)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/imagecube.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/imagecube.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/imagecube.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  # The umbrella header names all three headers, so it ships only with all three.
  set(all TRUE)
  foreach(lib IN ITEMS binning bilinear robustmean)
    if(NOT lib IN_LIST libs OR NOT EXISTS ${PROJECT_SOURCE_DIR}/include/imagecube/${lib}.h)
      set(all FALSE)
    endif()
  endforeach()
  if(all)
    install(FILES ${PROJECT_SOURCE_DIR}/include/imagecube/imagecube.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/imagecube COMPONENT dev)
  endif()
endfunction()

# ic_deliver(<target>): scripts/build.sh copies its file into dist/<target tag>/.
function(ic_deliver target)
  ic_deliver_file("$<TARGET_FILE:${target}>")
endfunction()

# ic_deliver_file(<path>): the same for any file (a generator expression may
# name it), such as an import library or a header.
function(ic_deliver_file path)
  set_property(GLOBAL APPEND PROPERTY IC_DELIVERABLES "${path}")
endfunction()

# Writes the list of deliverables of this tree, once all targets exist.
function(ic_write_deliverables)
  get_property(files GLOBAL PROPERTY IC_DELIVERABLES)
  list(JOIN files "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.txt CONTENT "${content}\n")
endfunction()
