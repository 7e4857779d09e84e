# Writes the header probe: a C file that holds one variable of each named
# enumeration of kez.h (each line that begins "enum NAME {"), so that the
# enumerators and their values appear in the probe's debug information and
# thus in its ABI description.
#   cmake -DHEADER=include/kez.h -DOUT=header_probe.c -P header_probe.cmake
file(STRINGS ${HEADER} lines REGEX "^enum [A-Za-z_][A-Za-z0-9_]* {")
set(text "/* Made from kez.h by header_probe.cmake: one variable of each enumeration. */\n#include \"kez.h\"\n\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^enum ([A-Za-z_][A-Za-z0-9_]*) {.*" "\\1" name "${line}")
  string(APPEND text "enum ${name} kez_probe_${name};\n")
endforeach()
if(NOT lines)
  message(FATAL_ERROR "${HEADER} declares no enumeration")
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "${text}" @ONLY)
