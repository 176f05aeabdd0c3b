# ic_add_linux_library(<name> SOURCES ... [LIBS ...])
#
# A deliverable shared object lib<name>.so.1 whose soname is its file name.
# Exports are marked in the source (IC_EXPORT); everything else is hidden.
# --as-needed keeps NEEDED to the libraries whose functions are called.
function(ic_add_linux_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ic_common ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES VERSION 1 SOVERSION 1)
  target_link_options(${name} PRIVATE
    -Wl,--as-needed -Wl,--no-undefined -Wl,-z,now -Wl,-z,relro)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror=return-type)
  install(TARGETS ${name} EXPORT imagecubeTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  ic_deliver(${name})
endfunction()

# ic_deliver(<target>): scripts/build.sh copies its file into dist/<target tag>/.
function(ic_deliver target)
  set_property(GLOBAL APPEND PROPERTY IC_DELIVERABLES "$<TARGET_FILE:${target}>")
endfunction()

# Writes the list of deliverables of this tree, once all targets exist.
function(ic_write_deliverables)
  get_property(files GLOBAL PROPERTY IC_DELIVERABLES)
  list(JOIN files "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.txt CONTENT "${content}\n")
endfunction()
