# Cross build for armhf with Debian's g++-arm-linux-gnueabihf, run under qemu-arm-static.
set(KEZ_CROSS_TRIPLET arm-linux-gnueabihf)
set(KEZ_CROSS_PROCESSOR armv7l)
set(KEZ_CROSS_DEB_ARCH armhf)
set(KEZ_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
# 64-bit time and file offsets, as Debian's 32-bit ports build: struct
# timespec is then two 64-bit fields, as kez.h requires (the tree's own
# CMakeLists.txt sets the same for every 32-bit build; here they reach what
# else is built with this file, GoogleTest among it, so that the tests and
# their framework agree on time_t and off_t).
set(kez_time64 "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${kez_time64}")
# GCC notes at every std::vector of records that the argument passing of
# such types changed in GCC 7.1 (-Wpsabi): it concerns mixing code built by
# GCC 6 and earlier, which no build of this tree does.
set(CMAKE_CXX_FLAGS_INIT "${kez_time64} -Wno-psabi")
