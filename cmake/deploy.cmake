# What a host needs beside the library: the sysctl drop-in that lets the log
# queue hold its 2000 messages, the collector's systemd unit, bash completion
# for the kez tool and the manual pages kez(1) and libkez(3).
#
#   <sysctldir>/60-kez.conf                 (systemd's sysctldir, else lib/sysctl.d)
#   <systemdsystemunitdir>/kez-log.service  (systemd's unit dir, else lib/systemd/system)
#   <completionsdir>/kez                    (bash-completion's, else share/bash-completion/completions)
#   <mandir>/man1/kez.1.gz, <mandir>/man3/libkez.3.gz  (when scdoc is found)
#
# A system directory that lies under the prefix of the .pc file that names it
# is taken relative to that prefix, so that it lands under any install prefix.
# One outside it (Debian's /lib/systemd/system) is used as it is when the
# install prefix is that prefix, and its usual place under the prefix
# otherwise, where systemd looks too (/usr/local/lib/systemd/system).

find_package(PkgConfig QUIET)

function(kez_system_dir out module variable fallback)
  set(dir ${fallback})
  if(PKG_CONFIG_FOUND)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=${variable} ${module}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=prefix ${module}
      OUTPUT_VARIABLE pc_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND IS_ABSOLUTE "${value}")
      cmake_path(IS_PREFIX pc_prefix "${value}" NORMALIZE under_prefix)
      if(pc_prefix AND under_prefix)
        file(RELATIVE_PATH dir ${pc_prefix} ${value})
      elseif(CMAKE_INSTALL_PREFIX STREQUAL pc_prefix)
        set(dir ${value})
      endif()
    endif()
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

kez_system_dir(kez_unitdir systemd systemdsystemunitdir lib/systemd/system)
kez_system_dir(kez_sysctldir systemd sysctldir lib/sysctl.d)
kez_system_dir(kez_completionsdir bash-completion completionsdir
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(KEZ_INSTALL_SYSTEMDUNITDIR ${kez_unitdir}
    CACHE STRING "Where kez-log.service goes, under the prefix unless absolute")
set(KEZ_INSTALL_SYSCTLDIR ${kez_sysctldir}
    CACHE STRING "Where the sysctl drop-in goes, under the prefix unless absolute")
set(KEZ_INSTALL_BASHCOMPLETIONDIR ${kez_completionsdir}
    CACHE STRING "Where the bash completion of kez goes, under the prefix unless absolute")
mark_as_advanced(KEZ_INSTALL_SYSTEMDUNITDIR KEZ_INSTALL_SYSCTLDIR KEZ_INSTALL_BASHCOMPLETIONDIR)

set(KEZ_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
# The unit runs the kez tool where it is installed. The build tree's copy
# (checked by the tests) names the configured prefix; the installed one is
# written at install time, so that it names the prefix of the install
# (`cmake --install --prefix DIR`), which may differ.
set(KEZ_TOOL_INSTALLED ${CMAKE_INSTALL_FULL_BINDIR}/kez)
configure_file(${KEZ_DIST_DIR}/kez-log.service.in ${PROJECT_BINARY_DIR}/kez-log.service @ONLY)
set(KEZ_UNIT ${PROJECT_BINARY_DIR}/kez-log.service)

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(kez_tool_at_install "${CMAKE_INSTALL_BINDIR}/kez")
else()
  set(kez_tool_at_install "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kez")
endif()
set(kez_installed_unit ${PROJECT_BINARY_DIR}/install-unit/kez-log.service)
install(CODE "set(KEZ_TOOL_INSTALLED \"${kez_tool_at_install}\")
  configure_file(\"${KEZ_DIST_DIR}/kez-log.service.in\" \"${kez_installed_unit}\" @ONLY)"
  COMPONENT tools)
install(FILES ${kez_installed_unit} DESTINATION ${KEZ_INSTALL_SYSTEMDUNITDIR} COMPONENT tools)
install(FILES ${KEZ_DIST_DIR}/60-kez.conf DESTINATION ${KEZ_INSTALL_SYSCTLDIR} COMPONENT tools)
install(FILES ${KEZ_DIST_DIR}/kez.bash DESTINATION ${KEZ_INSTALL_BASHCOMPLETIONDIR}
  RENAME kez COMPONENT tools)

# Manual pages, from their scdoc sources under man/, into <build>/man (where
# `man -M` finds them), installed compressed. Without scdoc a build and its
# install go on without them.
find_program(KEZ_SCDOC scdoc)
set(KEZ_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(KEZ_MAN_PAGES "")
if(KEZ_SCDOC)
  foreach(page kez.1:tools libkez.3:development)
    string(REPLACE ":" ";" page ${page})
    list(GET page 0 name)
    list(GET page 1 component)
    string(REGEX REPLACE ".*\\." "" section ${name})
    set(roff ${KEZ_MAN_DIR}/man${section}/${name})
    add_custom_command(OUTPUT ${roff} ${roff}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KEZ_MAN_DIR}/man${section}
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && gzip -9nc \"$2\" > \"$2.gz\""
        ${KEZ_SCDOC} ${PROJECT_SOURCE_DIR}/man/${name}.scd ${roff}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${name}.scd
      COMMENT "Writing the manual page ${name}"
      VERBATIM)
    install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
      COMPONENT ${component})
    list(APPEND KEZ_MAN_PAGES ${roff})
  endforeach()
  add_custom_target(kez_man ALL DEPENDS ${KEZ_MAN_PAGES})
else()
  message(STATUS "scdoc not found: the manual pages are not built")
endif()
unset(kez_unitdir)
unset(kez_tool_at_install)
unset(kez_installed_unit)
unset(kez_sysctldir)
unset(kez_completionsdir)
