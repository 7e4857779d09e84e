# libkez++.so.1, the C++ layer's compiled library (CMake target kezxx, alias
# kez::kezxx): the bodies of the classes that read and write what peers send
# (kez::connection, kez::listener), compiled once here instead of into every
# program that includes their headers, so that a fix to them reaches C++
# programs with a package update of the library, as it reaches C programs.
# The small value types that gain from inlining (kez::builder, the readers,
# kez::bytes, the statuses, kez::message) stay in their headers.
#
# It links libkez.so.1 and exports only what cmake/exports-cxx.txt lists, all
# in the namespace kez and bound to the version node KEZXX_<major>.0; its
# users get C++20 and threads from the target (and from kez++.pc).
#
# The same objects also make kezxx_internal, a static library over
# kez_internal, for the tests, which reach the C library's internals (the
# seam) and so link that static library rather than libkez.so.1.

file(GLOB KEZXX_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cxx/*.cpp)
# kez::tls is OpenSSL's TLS 1.3 (Debian's libssl-dev). A build for a target
# without it (a cross build whose sysroot lacks it) gets kez::tls all the
# same, every context refused with a record that says why (tls_none.cpp).
find_package(OpenSSL 3.0 COMPONENTS SSL Crypto)
if(NOT OpenSSL_FOUND AND NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "OpenSSL 3 not found: scripts/install-deps installs libssl-dev")
endif()
if(OpenSSL_FOUND)
  list(FILTER KEZXX_SOURCES EXCLUDE REGEX "/tls_none[.]cpp$")
else()
  message(STATUS "OpenSSL 3 for ${CMAKE_SYSTEM_PROCESSOR} not found: kez::tls refuses every context")
  list(FILTER KEZXX_SOURCES EXCLUDE REGEX "/tls[.]cpp$")
endif()
add_library(kezxx_objects OBJECT ${KEZXX_SOURCES})
target_include_directories(kezxx_objects PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(kezxx_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  # Only what the headers mark KEZXX_EXPORT is visible (and the statuses'
  # error category, src/cxx/visible.h); the version script then keeps
  # exactly the names of cmake/exports-cxx.txt.
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(kezxx_objects PRIVATE _GNU_SOURCE)
# src/cxx/visible.h comes before anything else in every source, whatever
# order its includes take: it makes the statuses' error category visible.
target_compile_options(kezxx_objects PRIVATE -include ${PROJECT_SOURCE_DIR}/src/cxx/visible.h)
target_compile_features(kezxx_objects PUBLIC cxx_std_20)
target_link_libraries(kezxx_objects PUBLIC Threads::Threads)
if(OpenSSL_FOUND)
  target_link_libraries(kezxx_objects PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

add_library(kezxx SHARED $<TARGET_OBJECTS:kezxx_objects>)
target_include_directories(kezxx PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(kezxx PUBLIC kez Threads::Threads)
if(OpenSSL_FOUND)
  target_link_libraries(kezxx PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
target_compile_features(kezxx INTERFACE cxx_std_20)
set_target_properties(kezxx PROPERTIES
  OUTPUT_NAME kez++
  EXPORT_NAME kezxx
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# What cmake/exports-cxx.txt writes @MARK@ for: std::dynamic_extent (the
# largest size_t), uint64_t, size_t and std::chrono::milliseconds as the
# demangler spells them, which differ between 64-bit and 32-bit targets.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kezxx_export_marks "DYNAMIC_EXTENT=18446744073709551615ul" "U64=unsigned long"
    "SIZE_T=unsigned long" "MILLISECONDS=std::chrono::duration<long, std::ratio<1l, 1000l> >")
else()
  set(kezxx_export_marks "DYNAMIC_EXTENT=4294967295u" "U64=unsigned long long"
    "SIZE_T=unsigned int"
    "MILLISECONDS=std::chrono::duration<long long, std::ratio<1ll, 1000ll> >")
endif()
kez_link_exports(kezxx LIST ${CMAKE_CURRENT_LIST_DIR}/exports-cxx.txt
  NODE KEZXX_${PROJECT_VERSION_MAJOR}.0 CXX MARKS ${kezxx_export_marks})
unset(kezxx_export_marks)
if(NOT kez_clang_sanitized)
  target_link_options(kezxx PRIVATE -Wl,--no-undefined)
endif()
add_library(kez::kezxx ALIAS kezxx)

add_library(kezxx_internal STATIC $<TARGET_OBJECTS:kezxx_objects>)
target_link_libraries(kezxx_internal PUBLIC kez_internal Threads::Threads)
if(OpenSSL_FOUND)
  target_link_libraries(kezxx_internal PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
target_compile_features(kezxx_internal PUBLIC cxx_std_20)
