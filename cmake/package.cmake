# Debian packages, made by CPack from the install components (`make package`
# configures a build for the /usr prefix and runs cpack there):
#
#   libkez1     "runtime": the shared library and its soname link
#   libkez++1   "cxxruntime": the C++ layer's library, libkez++.so.1, and its
#               soname link
#   libkez-dev  "development": the headers, the development link, kez.pc,
#               the CMake package and libkez(3); the examples (C, C++ and
#               Python) with the example service's socket-activation units,
#               in usr/share/doc/libkez-dev/examples
#   kez-tools   "tools": the kez tool, kez(1), its completion, the unit, the
#               sysctl drop-in and the Wireshark dissector, where Wireshark
#               loads Lua plugins
#   python3-kez "python": the Python package kez, which loads libkez.so.1
#
# Each carries the copyright (the MIT licence) and a Debian changelog under
# usr/share/doc/PACKAGE. The package version is the project's version.

set(KEZ_MAINTAINER "libkez developers <libkez@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
mark_as_advanced(KEZ_MAINTAINER)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kez)
set(CPACK_PACKAGE_VENDOR "The libkez developers")
set(CPACK_PACKAGE_CONTACT ${KEZ_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below has its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime cxxruntime development tools python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kez)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kez-tools links libkez.so.1 of this build, which no installed package has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(kez_exact "(= ${PROJECT_VERSION})")

# Packages for another machine (a cross build). dpkg-shlibdeps looks up the
# libraries the programs load in the dpkg database, which holds none of
# another machine's; the dependencies are taken instead from the shlibs
# files of the packages that hold them: the C and C++ runtimes (Multi-Arch
# packages, of one version on every architecture, so the build machine's own
# files say it) and libsystemd0 for the target, unpacked with it under
# KEZ_CROSS_ROOT.
set(kez_tools_depends "")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KEZ_CROSS_DEB_ARCH})
  # kez_shlibs_depends(OUT SHLIBS_FILE LIBRARY...): the dependencies that
  # SHLIBS_FILE gives the libraries LIBRARY (as "libc 6"), appended to OUT.
  function(kez_shlibs_depends out file)
    file(STRINGS ${file} lines)
    set(depends ${${out}})
    foreach(library ${ARGN})
      string(REGEX REPLACE "([+.])" "\\\\\\1" pattern "${library}")
      foreach(line ${lines})
        if(line MATCHES "^${pattern} (.+)$")
          list(APPEND depends "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endforeach()
    set(${out} ${depends} PARENT_SCOPE)
  endfunction()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE kez_build_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(kez_info /var/lib/dpkg/info)
  set(kez_runtimes "")
  kez_shlibs_depends(kez_runtimes ${kez_info}/libc6:${kez_build_arch}.shlibs "libc 6" "libm 6")
  kez_shlibs_depends(kez_runtimes ${kez_info}/libgcc-s1:${kez_build_arch}.shlibs "libgcc_s 1")
  kez_shlibs_depends(kez_runtimes ${kez_info}/libstdc++6:${kez_build_arch}.shlibs "libstdc++ 6")
  list(REMOVE_DUPLICATES kez_runtimes)
  set(kez_systemd "")
  kez_shlibs_depends(kez_systemd ${KEZ_CROSS_ROOT}/DEBIAN/libsystemd0/shlibs "libsystemd 0")
  list(JOIN kez_runtimes ", " CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
  list(JOIN kez_systemd ", " kez_systemd)
  set(kez_tools_depends ", ${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}, ${kez_systemd}")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkez1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg's ldconfig trigger updates the library cache. CPack adds maintainer
# scripts that call ldconfig too, for any package with a library under
# /usr/lib, unless the package brings scripts of its own; this one has
# nothing else for them to do.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "common base library of the kez service stack
libkez is the shared library that every process of the kez service stack
links: client applications, the service, device daemons and the management
client. It gives them one set of status codes, a debug log sink that posts
to a POSIX message queue, a TLV message codec, and an IPC transport of
checksummed frames over Unix-domain sockets or TCP.")

set(CPACK_DEBIAN_CXXRUNTIME_PACKAGE_NAME libkez++1)
set(CPACK_DEBIAN_CXXRUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CXXRUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/triggers)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_CXXRUNTIME_PACKAGE_DEPENDS "libkez1 ${kez_exact}, ${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}")
else()
  set(CPACK_DEBIAN_CXXRUNTIME_PACKAGE_DEPENDS "libkez1 ${kez_exact}")
endif()
set(CPACK_DEBIAN_CXXRUNTIME_DESCRIPTION "C++ layer of the kez service stack's common base library
libkez++ is the compiled part of the C++20 layer over libkez: the code of
its connections and listeners, which read and write the frames that peers
send. C++ programs of the kez service stack link it beside libkez, so that
an update of this package mends them as an update of libkez1 mends the C
programs.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkez-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkez1 ${kez_exact}, libkez++1 ${kez_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "common base library of the kez service stack (development files)
libkez is the shared library that every process of the kez service stack
links. This package holds what a program needs to build against it: the C
header kez.h, the C++ headers kez.hpp and kez/, the pkg-config files kez.pc
and kez++.pc, the CMake package kez and the manual page libkez(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kez-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libkez1 ${kez_exact}, libkez++1 ${kez_exact}${kez_tools_depends}")
# Maintainer scripts: the sysctl drop-in applied on install, the collector's
# unit enabled and started as Debian's helpers do, stopped on removal.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/kez-tools/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/kez-tools/prerm ${PROJECT_SOURCE_DIR}/dist/debian/kez-tools/postrm)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "log collector and message tools of the kez service stack
The kez tool collects the log records that every process of the kez service
stack posts to its message queue, forwards them to the system journal, and
decodes the stack's messages and frames. This package also holds the
systemd unit that runs the collector from boot and the sysctl drop-in that
lets the log queue hold its 2000 messages.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kez)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libkez1 ${kez_exact}, python3:any")
# Byte-compiled on install and removed before removal, as Debian's Python
# packages are (py3compile and py3clean come with python3).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/debian/python3-kez/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/python3-kez/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package of the kez service stack's library
The Python package kez gives scripts around the kez service stack
(management clients, test rigs, probes, log tools) the stack's library
through ctypes: its status codes as exceptions, its TLV message builder and
readers, its IPC connections and listeners, and a logging handler that posts
to the stack's log queue.")

# usr/share/doc/PACKAGE/copyright in the machine-readable form, the licence
# text from LICENSE; changelog.gz, a Debian changelog of this version whose
# date is that of the version's entry in CHANGELOG.md.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kez_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" kez_match "${kez_license}")
set(kez_copyright_holder ${CMAKE_MATCH_1})
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" kez_license "${kez_license}")
string(REGEX REPLACE "\n$" "" kez_license "${kez_license}")
string(REGEX REPLACE "\n\n" "\n.\n" kez_license "${kez_license}")
string(REGEX REPLACE "\n" "\n " kez_license "${kez_license}")
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md kez_release
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
if(NOT kez_release)
  message(FATAL_ERROR "CHANGELOG.md has no entry '## [${PROJECT_VERSION}] - DATE'")
endif()
string(REGEX REPLACE ".* - " "" kez_release_date "${kez_release}")
execute_process(COMMAND date -u -R -d "${kez_release_date} 00:00:00"
  OUTPUT_VARIABLE kez_release_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(kez_doc ${PROJECT_BINARY_DIR}/debian-doc)
file(WRITE ${kez_doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libkez

Files: *
Copyright: ${kez_copyright_holder}
License: MIT

License: MIT
 ${kez_license}
")
file(WRITE ${kez_doc}/changelog
"kez (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; CHANGELOG.md in the source lists what it holds.

 -- ${KEZ_MAINTAINER}  ${kez_release_date}
")
execute_process(COMMAND gzip -9nf ${kez_doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime cxxruntime development tools python)
  string(TOUPPER ${component} upper)
  install(FILES ${kez_doc}/copyright ${kez_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The examples as the README and the guides show them, and the socket unit
# and service unit that start examples/server.cpp at its first client: not
# installed as units (they name a program the package does not hold), but
# beside the example, to be copied to /etc/systemd/system as they say.
file(GLOB kez_examples ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.cpp
  ${PROJECT_SOURCE_DIR}/examples/*.py)
install(FILES ${kez_examples} ${PROJECT_SOURCE_DIR}/dist/kez-example-server.socket
  ${PROJECT_SOURCE_DIR}/dist/kez-example-server.service
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples
  COMPONENT development EXCLUDE_FROM_ALL)
unset(kez_examples)

include(CPack)
unset(kez_exact)
unset(kez_tools_depends)
unset(kez_license)
unset(kez_match)
unset(kez_release)
unset(kez_release_date)
unset(kez_doc)
