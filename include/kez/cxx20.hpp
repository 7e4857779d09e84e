// The C++ layer is written in C++20 (concepts, std::span, consteval): a
// compiler set to an older standard is told so here, at once, rather than
// deep inside a header. C programs, and C++ below C++20, include kez.h.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "libkez's C++ layer (kez.hpp, kez/*.hpp) needs C++20: compile with -std=c++20 or later, or use the C interface, kez.h"
#endif
