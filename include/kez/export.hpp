// KEZXX_EXPORT marks what libkez++.so.1 exports: the classes and functions
// of the C++ layer whose bodies are compiled into that library rather than
// into every program that includes their headers. Everything else the
// library holds stays hidden; cmake/exports-cxx.txt lists what it exports.
#pragma once

#if defined(__GNUC__)
#define KEZXX_EXPORT __attribute__((visibility("default")))
#else
#define KEZXX_EXPORT
#endif
