# Install rules: the shared library with its soname and development links,
# the public header, a pkg-config file and a CMake package, all placed by
# GNUInstallDirs and relocatable, so `cmake --install BUILD --prefix PREFIX`
# gives a working tree under any PREFIX.
#
#   <libdir>/libkez.so.1.0.0, libkez.so.1, libkez.so
#   <libdir>/libkez++.so.1.0.0, libkez++.so.1, libkez++.so (the C++ layer's
#                library)
#   <includedir>/kez.h, kez.hpp, kez/*.hpp (the C++ layer's headers) and
#                kez/wire/*.hpp (the wire facts: the frame, the peer
#                pairs, the byte order, the log record)
#   <libdir>/pkgconfig/kez.pc, kez++.pc
#   <libdir>/cmake/kez/kezConfig.cmake, kezConfigVersion.cmake,
#                      kezTargets.cmake, kezTargets-<config>.cmake
#   <libdir>/wireshark/plugins/kez.lua   (with the kez tool)
#
# Components: "runtime" holds the versioned library and its soname link;
# "cxxruntime" the same of libkez++; "development" holds everything a build
# needs on top of them; "tools" the kez tool and what goes with it.

include(CMakePackageConfigHelpers)

set(KEZ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kez
    CACHE STRING "Where the CMake package files go, under the prefix")
set(KEZ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where kez.pc goes, under the prefix")
mark_as_advanced(KEZ_INSTALL_CMAKEDIR KEZ_INSTALL_PKGCONFIGDIR)

install(TARGETS kez EXPORT kezTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)
install(TARGETS kezxx EXPORT kezTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT cxxruntime
    NAMELINK_COMPONENT development)
# The target's include directory in the installed tree is its
# INSTALL_INTERFACE entry, <includedir>.
install(FILES ${PROJECT_SOURCE_DIR}/include/kez.h ${PROJECT_SOURCE_DIR}/include/kez.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kez/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kez
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")

# CMake package: find_package(kez) gives the imported targets kez::kez and
# kez::kezxx.
install(EXPORT kezTargets
  NAMESPACE kez::
  DESTINATION ${KEZ_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kezConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kezConfig.cmake
  INSTALL_DESTINATION ${KEZ_INSTALL_CMAKEDIR})
# The soname changes with the major version, so only a matching major
# version satisfies a request.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/kezConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/kezConfig.cmake
    ${PROJECT_BINARY_DIR}/kezConfigVersion.cmake
  DESTINATION ${KEZ_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config files, kez.pc and kez++.pc. Their prefix is the one the tree is
# installed under, written when it is installed (`cmake --install BUILD
# --prefix PREFIX` gives PREFIX, a package /usr), so that the flags they give
# name the real directories. Relative directories are taken under that
# prefix; absolute ones are kept as given.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KEZ_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KEZ_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# A 32-bit target's programs need 64-bit time to build against kez.h.
list(TRANSFORM KEZ_TIME64_DEFINITIONS PREPEND " -D" OUTPUT_VARIABLE kez_pc_defines)
string(REPLACE ";" "" KEZ_PC_CFLAGS "${kez_pc_defines}")
unset(kez_pc_defines)
# The prefix stays a mark in the configured files until the install.
set(KEZ_PC_PREFIX "@KEZ_INSTALLED_PREFIX@")
foreach(pc kez kez++)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
endforeach()
if(IS_ABSOLUTE "${KEZ_INSTALL_PKGCONFIGDIR}")
  set(kez_pc_dest "${KEZ_INSTALL_PKGCONFIGDIR}")
else()
  set(kez_pc_dest "\${CMAKE_INSTALL_PREFIX}/${KEZ_INSTALL_PKGCONFIGDIR}")
endif()
foreach(pc kez kez++)
  install(CODE "
    set(KEZ_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${kez_pc_dest}\" TYPE FILE
      FILES \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${pc}.pc\")"
    COMPONENT development)
endforeach()
unset(kez_pc_dest)

# The Wireshark dissector goes with the tool, into the folder of Lua plugins
# that Wireshark and tshark load by themselves at their start: for the /usr
# prefix on Debian /usr/lib/<multiarch>/wireshark/plugins ("Global Lua
# Plugins" in `tshark -G folders`). Under another prefix Wireshark does not
# look there; `-X lua_script:<prefix>/<libdir>/wireshark/plugins/kez.lua`
# loads it for one run.
set(KEZ_INSTALL_WIRESHARKDIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
    CACHE STRING "Where the Wireshark dissector kez.lua goes, under the prefix unless absolute")
mark_as_advanced(KEZ_INSTALL_WIRESHARKDIR)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/wireshark/kez.lua)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kez.lua
    DESTINATION ${KEZ_INSTALL_WIRESHARKDIR} COMPONENT tools)
endif()

# The host's side: the collector's unit, the sysctl drop-in, completion and
# the manual pages.
include(${CMAKE_CURRENT_LIST_DIR}/deploy.cmake)

# The Python package kez (python/kez) where Debian's Python finds it, with
# _tree.py, which names this tree's library relative to the package, so that
# the package loads the library of its own tree, as the tool does.
set(KEZ_INSTALL_PYTHONDIR lib/python3/dist-packages
    CACHE STRING "Where the Python package kez goes, under the prefix")
mark_as_advanced(KEZ_INSTALL_PYTHONDIR)
file(GLOB KEZ_PYTHON_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/kez/*.py)
list(APPEND KEZ_PYTHON_FILES ${PROJECT_SOURCE_DIR}/python/kez/py.typed)
file(RELATIVE_PATH kez_python_to_lib /kez-root/${KEZ_INSTALL_PYTHONDIR}/kez
     /kez-root/${CMAKE_INSTALL_LIBDIR})
file(WRITE ${PROJECT_BINARY_DIR}/python/_tree.py
  "\"\"\"Written by the install: this tree's library, relative to the package.\"\"\"\n"
  "LIBRARY = \"${kez_python_to_lib}/libkez.so.${PROJECT_VERSION_MAJOR}\"\n")
# _facts.py: the status codes, waits, limits, debug words and IPC tables of
# kez.h, read from it whenever it changes by the package's own reader
# (kez/_header.py), for the package to read (and type checkers to see); in
# the build tree at python/_facts.py.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/python/_facts.py
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/python/kez/_header.py
            ${PROJECT_SOURCE_DIR}/include/kez.h ${PROJECT_BINARY_DIR}/python/_facts.py
    DEPENDS ${PROJECT_SOURCE_DIR}/include/kez.h ${PROJECT_SOURCE_DIR}/python/kez/_header.py
    COMMENT "Reading the Python package's facts from kez.h" VERBATIM)
  set(KEZ_PYTHON_INTERFACE ${PROJECT_BINARY_DIR}/python/_facts.py)
  add_custom_target(kez_python_interface ALL DEPENDS ${KEZ_PYTHON_INTERFACE})
  list(APPEND KEZ_PYTHON_FILES ${KEZ_PYTHON_INTERFACE})
  # kez-python(3), the package's reference, written from its docstrings
  # (read as text by kez/_reference.py) and rendered as the other pages are.
  if(KEZ_SCDOC)
    file(GLOB kez_python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/kez/*.py)
    set(kez_python_page ${KEZ_MAN_DIR}/man3/kez-python.3)
    add_custom_command(OUTPUT ${kez_python_page} ${kez_python_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KEZ_MAN_DIR}/man3
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/python/kez/_reference.py
              ${PROJECT_BINARY_DIR}/python/kez-python.3.scd
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && gzip -9nc \"$2\" > \"$2.gz\""
        ${KEZ_SCDOC} ${PROJECT_BINARY_DIR}/python/kez-python.3.scd ${kez_python_page}
      DEPENDS ${kez_python_sources}
      COMMENT "Writing the manual page kez-python.3"
      VERBATIM)
    add_custom_target(kez_python_man ALL DEPENDS ${kez_python_page})
    install(FILES ${kez_python_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT python)
    unset(kez_python_page)
    unset(kez_python_sources)
  endif()
endif()
install(FILES ${KEZ_PYTHON_FILES} ${PROJECT_BINARY_DIR}/python/_tree.py
  DESTINATION ${KEZ_INSTALL_PYTHONDIR}/kez COMPONENT python)
unset(kez_python_to_lib)
