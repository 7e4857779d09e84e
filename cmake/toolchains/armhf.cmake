# Cross build for armhf with Debian's g++-arm-linux-gnueabihf, run under qemu-arm-static.
set(KEZ_CROSS_TRIPLET arm-linux-gnueabihf)
set(KEZ_CROSS_PROCESSOR armv7l)
set(KEZ_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
