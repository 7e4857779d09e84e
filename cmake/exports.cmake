# Reads cmake/exports.txt, the one list of the names that libkez.so exports,
# and writes the linker's version script from it into the build tree.
#
#   KEZ_EXPORTS_FILE     the list (kind and name a line, '#' starts a comment)
#   KEZ_SYMBOL_VERSION   the version node every exported name is bound to
#   KEZ_VERSION_SCRIPT   the generated script
set(KEZ_EXPORTS_FILE ${CMAKE_CURRENT_LIST_DIR}/exports.txt)
set(KEZ_SYMBOL_VERSION KEZ_${PROJECT_VERSION_MAJOR}.0)
set(KEZ_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/kez.map)

# Editing the list reconfigures the build, which rewrites the script.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KEZ_EXPORTS_FILE})

file(STRINGS ${KEZ_EXPORTS_FILE} kez_export_lines)
set(kez_globals "")
set(kez_seen "")
foreach(line IN LISTS kez_export_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([FV])[ \t]+([A-Za-z_][A-Za-z0-9_]*)$")
    message(FATAL_ERROR "${KEZ_EXPORTS_FILE}: not a 'F name' or 'V name' line: '${line}'")
  endif()
  set(name ${CMAKE_MATCH_2})
  if(name IN_LIST kez_seen)
    message(FATAL_ERROR "${KEZ_EXPORTS_FILE}: ${name} is listed twice")
  endif()
  list(APPEND kez_seen ${name})
  string(APPEND kez_globals "    ${name};\n")
endforeach()
if(kez_seen STREQUAL "")
  message(FATAL_ERROR "${KEZ_EXPORTS_FILE} lists no names")
endif()

# file(CONFIGURE) rewrites the script only when its text changes, so an
# unrelated reconfigure does not relink the library.
file(CONFIGURE OUTPUT ${KEZ_VERSION_SCRIPT} @ONLY CONTENT
"/* Made from cmake/exports.txt when the build is configured; edit that list.
 * The names below, with C linkage, are the whole exported interface of
 * libkez.so, bound to the version node @KEZ_SYMBOL_VERSION@. Every other
 * symbol, the C++ runtime's template instances included, stays local. */
@KEZ_SYMBOL_VERSION@ {
  global:
@kez_globals@  local:
    *;
};
")
unset(kez_export_lines)
unset(kez_globals)
unset(kez_seen)
