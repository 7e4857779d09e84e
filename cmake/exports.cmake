# kez_link_exports(<target> LIST <file> NODE <node> [CXX] [MARKS <MARK=TEXT>...])
#
# Links the shared library <target> so that it exports exactly the names of
# the list <file>, each bound to the version node <node>; every other
# symbol, the C++ runtime's template instances and the pieces of static
# archives pulled in included, stays local.
#
# The list holds one name a line, '#' starting a comment: its kind and its
# name ('F name' a function, 'V name' a variable, with C linkage), or with
# CXX the name as the demangler spells it, in the namespace kez, where each
# @MARK@ stands for the TEXT of a MARK=TEXT (the spelling of a type that
# differs between targets). A line of another form, a name listed twice or
# an empty list stops the configure.
#
# The linker's version script, <build dir>/<output name>.map, is made from the
# list when the build is configured; editing the list reconfigures the
# build. The list, the node, the marks and CXX stay on <target> as the
# properties KEZ_EXPORT_LIST, KEZ_EXPORT_NODE, KEZ_EXPORT_MARKS and
# KEZ_EXPORT_CXX, where the export check (tests/interface) reads them.
function(kez_link_exports target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CXX" "LIST;NODE" "MARKS")
  if(NOT arg_LIST OR NOT arg_NODE OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kez_link_exports(${target}): needs LIST and NODE, takes CXX and MARKS")
  endif()
  get_target_property(library ${target} OUTPUT_NAME)
  if(NOT library)
    set(library ${target})
  endif()
  set(script ${CMAKE_BINARY_DIR}/${library}.map)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${arg_LIST})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_LIST})

  file(STRINGS ${arg_LIST} lines)
  set(globals "")
  set(seen "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(arg_CXX)
      foreach(mark IN LISTS arg_MARKS)
        string(FIND "${mark}" "=" at)
        string(SUBSTRING "${mark}" 0 ${at} mark_name)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${mark}" ${at} -1 mark_text)
        string(REPLACE "@${mark_name}@" "${mark_text}" line "${line}")
      endforeach()
      if(line MATCHES "@")
        message(FATAL_ERROR "${arg_LIST}: a mark that no MARKS entry gives: '${line}'")
      endif()
      if(NOT line MATCHES "^kez::")
        message(FATAL_ERROR "${arg_LIST}: not a name in the namespace kez: '${line}'")
      endif()
      set(name "${line}")
      set(entry "      \"${line}\";\n")
    else()
      if(NOT line MATCHES "^([FV])[ \t]+([A-Za-z_][A-Za-z0-9_]*)$")
        message(FATAL_ERROR "${arg_LIST}: not a 'F name' or 'V name' line: '${line}'")
      endif()
      set(name ${CMAKE_MATCH_2})
      set(entry "    ${name};\n")
    endif()
    if(name IN_LIST seen)
      message(FATAL_ERROR "${arg_LIST}: ${name} is listed twice")
    endif()
    list(APPEND seen "${name}")
    string(APPEND globals "${entry}")
  endforeach()
  if(seen STREQUAL "")
    message(FATAL_ERROR "${arg_LIST} lists no names")
  endif()

  if(arg_CXX)
    set(spelling "as the demangler spells them")
    set(globals "    extern \"C++\" {\n${globals}    };\n")
  else()
    set(spelling "with C linkage")
  endif()
  # file(CONFIGURE) rewrites the script only when its text changes, so an
  # unrelated reconfigure does not relink the library.
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT
"/* Made from @shown@ when the build is configured; edit that list.
 * The names below, @spelling@, are the whole exported interface
 * of lib@library@.so, bound to the version node @arg_NODE@. Every other symbol
 * stays local. */
@arg_NODE@ {
  global:
@globals@  local:
    *;
};
")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${script}
    # Static archives pulled in (libgcc pieces) export nothing through us.
    -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES
    KEZ_EXPORT_LIST ${arg_LIST}
    KEZ_EXPORT_NODE ${arg_NODE}
    KEZ_EXPORT_MARKS "${arg_MARKS}"
    KEZ_EXPORT_CXX ${arg_CXX})
endfunction()
