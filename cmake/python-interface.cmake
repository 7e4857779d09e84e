# cmake -DHEADER=include/kez.h -DOUT=.../_interface.py -P python-interface.cmake
#
# Writes the Python package's view of kez.h: every status code of
# KEZ_STATUS_MAP by name, and the transport's waits and limits, so that the
# package reads them instead of scanning the library's names or writing the
# numbers again. Made at build time whenever kez.h changes; installed in the
# package beside _tree.py.
file(READ ${HEADER} header)
string(FIND "${header}" "#define KEZ_STATUS_MAP(X)" start)
if(start LESS 0)
  message(FATAL_ERROR "${HEADER} defines no KEZ_STATUS_MAP")
endif()
string(SUBSTRING "${header}" ${start} -1 map)
string(FIND "${map}" "\n\n" end)
string(SUBSTRING "${map}" 0 ${end} map)
string(REGEX MATCHALL "X\\((KEZ_[A-Z0-9_]+), (0x[0-9A-F]+), ([a-z0-9_]+)\\)" rows "${map}")
if(NOT rows)
  message(FATAL_ERROR "no rows in KEZ_STATUS_MAP of ${HEADER}")
endif()

set(text "\"\"\"Made by the build from kez.h: the status codes and the transport's bounds.\"\"\"\n\n")
string(APPEND text "#: Every status code by name, in KEZ_STATUS_MAP's order.\n")
string(APPEND text "STATUS_CODES: dict[str, int] = {\n")
foreach(row IN LISTS rows)
  string(REGEX MATCH "X\\((KEZ_[A-Z0-9_]+), (0x[0-9A-F]+), ([a-z0-9_]+)\\)" _ "${row}")
  string(APPEND text "    \"${CMAKE_MATCH_1}\": ${CMAKE_MATCH_2},\n")
endforeach()
string(APPEND text "}\n\n")

string(APPEND text "#: The transport's waits (ms) and limits, as kez.h names them.\n")
foreach(name KEZ_IPC_SEND_WAIT_MS KEZ_IPC_OPEN_WAIT_MS KEZ_IPC_FRAME_STALL_MS
        KEZ_IPC_FRAME_MIN_RATE KEZ_IPC_MSG_MIN_PAYLOAD KEZ_IPC_MSG_MAX_PAYLOAD)
  string(REGEX MATCH "#define ${name} (0x[0-9A-Fa-f]+|[0-9]+)u" _ "${header}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${HEADER} defines no ${name}")
  endif()
  string(APPEND text "${name} = ${CMAKE_MATCH_1}\n")
endforeach()

# Written only when it changes, so that what depends on it is not remade.
file(CONFIGURE OUTPUT ${OUT} CONTENT "${text}" @ONLY)
