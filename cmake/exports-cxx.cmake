# Reads cmake/exports-cxx.txt, the one list of the names that libkez++.so
# exports (each as the demangler spells it), and writes the linker's version
# script from it into the build tree.
#
#   KEZXX_EXPORTS_FILE     the list (one name a line, '#' starts a comment)
#   KEZXX_SYMBOL_VERSION   the version node every exported name is bound to
#   KEZXX_VERSION_SCRIPT   the generated script
set(KEZXX_EXPORTS_FILE ${CMAKE_CURRENT_LIST_DIR}/exports-cxx.txt)
set(KEZXX_SYMBOL_VERSION KEZXX_${PROJECT_VERSION_MAJOR}.0)
set(KEZXX_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/kez++.map)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KEZXX_EXPORTS_FILE})

# std::dynamic_extent, the largest size_t, and uint64_t, as the demangler
# writes them.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KEZXX_DYNAMIC_EXTENT 18446744073709551615ul)
  set(KEZXX_U64 "unsigned long")
else()
  set(KEZXX_DYNAMIC_EXTENT 4294967295u)
  set(KEZXX_U64 "unsigned long long")
endif()
# size_t and std::chrono::milliseconds (@SIZE_T@, @MILLISECONDS@), which
# differ between 64-bit and 32-bit targets in the same way.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KEZXX_SIZE_T "unsigned long")
  set(KEZXX_MILLISECONDS "std::chrono::duration<long, std::ratio<1l, 1000l> >")
else()
  set(KEZXX_SIZE_T "unsigned int")
  set(KEZXX_MILLISECONDS "std::chrono::duration<long long, std::ratio<1ll, 1000ll> >")
endif()

file(STRINGS ${KEZXX_EXPORTS_FILE} kezxx_export_lines)
set(kezxx_globals "")
set(kezxx_seen "")
foreach(line IN LISTS kezxx_export_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE "@DYNAMIC_EXTENT@" "${KEZXX_DYNAMIC_EXTENT}" line "${line}")
  string(REPLACE "@SIZE_T@" "${KEZXX_SIZE_T}" line "${line}")
  string(REPLACE "@MILLISECONDS@" "${KEZXX_MILLISECONDS}" line "${line}")
  string(REPLACE "@U64@" "${KEZXX_U64}" line "${line}")
  if(NOT line MATCHES "^kez::")
    message(FATAL_ERROR "${KEZXX_EXPORTS_FILE}: not a name in the namespace kez: '${line}'")
  endif()
  if(line IN_LIST kezxx_seen)
    message(FATAL_ERROR "${KEZXX_EXPORTS_FILE}: ${line} is listed twice")
  endif()
  list(APPEND kezxx_seen "${line}")
  string(APPEND kezxx_globals "      \"${line}\";\n")
endforeach()
if(kezxx_seen STREQUAL "")
  message(FATAL_ERROR "${KEZXX_EXPORTS_FILE} lists no names")
endif()

file(CONFIGURE OUTPUT ${KEZXX_VERSION_SCRIPT} @ONLY CONTENT
"/* Made from cmake/exports-cxx.txt when the build is configured; edit that
 * list. The names below, as the demangler spells them, are the whole
 * exported interface of libkez++.so, bound to the version node
 * @KEZXX_SYMBOL_VERSION@. Every other symbol stays local. */
@KEZXX_SYMBOL_VERSION@ {
  global:
    extern \"C++\" {
@kezxx_globals@    };
  local:
    *;
};
")
unset(kezxx_export_lines)
unset(kezxx_globals)
unset(kezxx_seen)
