// The C++20 layer over libkez's C interface: statuses as std::error_code,
// owning messages that wipe themselves, a builder whose appends are inline,
// a bounded reader, connections and listeners that close themselves, and a
// format-checked log call.
//
// The code that reads and writes what peers send (kez::connection,
// kez::listener, kez::server) is compiled once, in libkez++.so.1, which a
// C++ program links beside libkez.so.1 (pkg-config kez++, the CMake target
// kez::kezxx); the small value types (statuses, messages, the builder, the
// reader) are inline here. libkez.so.1 itself exports only the C interface.
// Nothing throws unless the caller asks for it with result::get(). Every block that the layer takes
// comes from the library's heap (kez_linux_mem_alloc) and goes back through it, so that the
// library's zeroizing release and its C callers can take any of them over.
//
// Where it differs from the C interface, it is for speed alone: a
// kez::connection of the Linux transport reads its frames without the C
// reader's 1 ms pause before each read (it waits in its reads, under the
// socket's receive time-out, or with poll, and reads each payload straight
// into the message it hands out), and kez::builder doubles
// its block as it grows where the C builder adds 256 bytes; the bytes on the
// wire, the statuses and the log records are the C interface's.
//
// One header for the whole layer; each concept also has a header of its own
// under kez/, for a program that wants only part of it. kez/wire/ holds the
// facts of the wire that the compiled library is built from too (the frame
// and its bound, the peer pairs, the byte order, the log record), which
// this header does not include.
#pragma once

#include "kez/cxx20.hpp"

#if __cplusplus >= 202002L  // else the one error above says what is wrong

#include "kez/builder.hpp"
#include "kez/connection.hpp"
#include "kez/listener.hpp"
#include "kez/log.hpp"
#include "kez/message.hpp"
#include "kez/reader.hpp"
#include "kez/status.hpp"
#endif
