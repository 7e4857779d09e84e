# Cross build for s390x with Debian's g++-s390x-linux-gnu, run under qemu-s390x-static.
set(KEZ_CROSS_TRIPLET s390x-linux-gnu)
set(KEZ_CROSS_PROCESSOR s390x)
set(KEZ_CROSS_DEB_ARCH s390x)
set(KEZ_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
