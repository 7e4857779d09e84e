# Cross build for armhf with Debian's g++-arm-linux-gnueabihf, run under qemu-arm-static.
set(KEZ_CROSS_TRIPLET arm-linux-gnueabihf)
set(KEZ_CROSS_PROCESSOR armv7l)
set(KEZ_CROSS_DEB_ARCH armhf)
set(KEZ_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
# GCC notes at every std::vector of records that the argument passing of
# such types changed in GCC 7.1 (-Wpsabi): it concerns mixing code built by
# GCC 6 and earlier, which no build of this tree does.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
