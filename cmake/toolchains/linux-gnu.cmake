# What the three cross toolchains share: Debian's cross compiler for
# KEZ_CROSS_TRIPLET, its sysroot /usr/<triplet> (where Debian's cross libc
# lives), and qemu-user as the emulator of the built programs. No binfmt
# handler is assumed: every test that starts a target program names the
# emulator, with -L pointing it at the sysroot's dynamic loader and libraries.
#
# Included by the toolchain files beside it, after they set
# KEZ_CROSS_TRIPLET (e.g. s390x-linux-gnu), KEZ_CROSS_PROCESSOR (the value of
# CMAKE_SYSTEM_PROCESSOR), KEZ_CROSS_DEB_ARCH (Debian's name for it) and
# KEZ_CROSS_QEMU (qemu-user's).
# KEZ_CROSS_ROOT, where given, holds more of the target's libraries, unpacked
# from Debian's packages by scripts/cross-sysroot (the kez tool's libsystemd).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KEZ_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${KEZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KEZ_CROSS_TRIPLET}-g++)

set(KEZ_CROSS_SYSROOT /usr/${KEZ_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KEZ_CROSS_SYSROOT})
# The test builds of the configure read this file again, in the same
# process: they get the root too, so the environment stays as set here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEZ_CROSS_ROOT)
set(kez_cross_pkgconfig "")
set(kez_cross_libs "")
if(KEZ_CROSS_ROOT AND EXISTS ${KEZ_CROSS_ROOT}/usr/lib/${KEZ_CROSS_TRIPLET})
  list(APPEND CMAKE_FIND_ROOT_PATH ${KEZ_CROSS_ROOT})
  set(kez_cross_pkgconfig ${KEZ_CROSS_ROOT}/usr/lib/${KEZ_CROSS_TRIPLET}/pkgconfig:)
  set(kez_cross_libs ${KEZ_CROSS_ROOT}/lib/${KEZ_CROSS_TRIPLET}:${KEZ_CROSS_ROOT}/usr/lib/${KEZ_CROSS_TRIPLET})
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KEZ_CROSS_ROOT}/usr/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KEZ_CROSS_ROOT}/usr/include)
  # The libraries that those libraries load, found when a program links,
  # whatever linker flags a build is given.
  set(CMAKE_C_STANDARD_LIBRARIES -Wl,-rpath-link,${kez_cross_libs})
  set(CMAKE_CXX_STANDARD_LIBRARIES -Wl,-rpath-link,${kez_cross_libs})
endif()
# Programs (python3, nm's host side) are the build machine's; libraries,
# headers and packages only the target's, so that no x86-64 library is ever
# linked into a target program.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KEZ_CROSS_QEMU_PATH qemu-${KEZ_CROSS_QEMU}-static)
if(NOT KEZ_CROSS_QEMU_PATH)
  set(KEZ_CROSS_QEMU_PATH qemu-${KEZ_CROSS_QEMU}-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KEZ_CROSS_QEMU_PATH} -L ${KEZ_CROSS_SYSROOT})
if(kez_cross_libs)
  # The target's loader finds those libraries through the emulated program's
  # own environment.
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${kez_cross_libs})
endif()

# pkg-config looks at the target's .pc files only (the architecture-free ones
# of /usr/share included), never at the build machine's.
# A .pc file's directories are the target's own (/usr/lib/TRIPLET), which
# the searches above find under KEZ_CROSS_ROOT.
set(ENV{PKG_CONFIG_LIBDIR} ${kez_cross_pkgconfig}/usr/lib/${KEZ_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
