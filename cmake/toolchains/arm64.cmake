# Cross build for arm64 with Debian's g++-aarch64-linux-gnu, run under qemu-aarch64-static.
set(KEZ_CROSS_TRIPLET aarch64-linux-gnu)
set(KEZ_CROSS_PROCESSOR aarch64)
set(KEZ_CROSS_DEB_ARCH arm64)
set(KEZ_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
