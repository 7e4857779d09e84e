# What the three cross toolchains share: Debian's cross compiler for
# KEZ_CROSS_TRIPLET, its sysroot /usr/<triplet> (where Debian's cross libc
# lives), and qemu-user as the emulator of the built programs. No binfmt
# handler is assumed: every test that starts a target program names the
# emulator, with -L pointing it at the sysroot's dynamic loader and libraries.
#
# Included by the toolchain files beside it, after they set
# KEZ_CROSS_TRIPLET (e.g. s390x-linux-gnu), KEZ_CROSS_PROCESSOR (the value of
# CMAKE_SYSTEM_PROCESSOR) and KEZ_CROSS_QEMU (qemu-user's name for it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KEZ_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${KEZ_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KEZ_CROSS_TRIPLET}-g++)

set(KEZ_CROSS_SYSROOT /usr/${KEZ_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KEZ_CROSS_SYSROOT})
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

# pkg-config looks at the target's .pc files only (the architecture-free ones
# of /usr/share included), never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KEZ_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
