// Every test hook of the library, in one place: failure injection and
// observation for the heap and the host calls, a virtual clock for the
// transport's pauses and waits, the log tap, and the process-wide counters
// and waits that tests preset. Linked into the library but never exported;
// the shipped library never calls any of these itself, so with none of them
// called it behaves exactly as without them.
//
// Each hook is defined beside the state it reaches: the heap, host calls and
// clock in src/host/host.cpp, the log tap in src/log/sink.cpp, the counters
// and the send wait in the layers that own them.
#pragma once

#include <mqueue.h>
#include <sys/types.h>

#include <cstdint>

namespace kez::seam {

// --- The heap (every block of the library passes through host::zalloc) ---

// Makes the |n|th call of zalloc from now on fail (1 = the next one); with
// |sticky| every call from that one on fails. 0 turns failure off.
void fail_alloc(long n, bool sticky = false) noexcept;
// Number of zalloc calls since the counter was last reset.
long alloc_calls() noexcept;
void reset_alloc_calls() noexcept;
// Called with each block just before release frees it (null: none).
using release_observer = void (*)(void *block);
void on_release(release_observer observer) noexcept;

// --- Host calls ---

// The host calls that a test can make fail.
enum class Call : uint8_t { socket, connect, setsockopt, poll, mq_send, count_ };
// Makes the next |times| calls of |which| fail with |err|, without making
// them (0 turns it off).
void fail_call(Call which, int err, int times = 1) noexcept;
// Called with the arguments of every ubel_mq_open before it opens (null:
// none). It may lower the attributes, so that a test can have the library
// create its queue where the host's limits refuse the full size.
using mq_open_observer = void (*)(const char *name, int oflag, mode_t mode, struct mq_attr *attr);
void on_mq_open(mq_open_observer observer) noexcept;
// Called with the arguments of wex_set_mutex_block / wex_unset_mutex_block.
using lock_wait_observer = void (*)(void *mutex, const char *function, int line);
void on_lock_wait(lock_wait_observer set, void (*unset)()) noexcept;

// --- The clock ---

// With the virtual clock on, the host layer's pauses return at once and
// advance a virtual time by their length, a wait for a descriptor that is
// not ready at once returns its time-out and advances the time by it, and
// the monotonic time the transport reads is the virtual one. For fuzzing and
// for tests of long waits; off at load.
void use_virtual_clock(bool on) noexcept;
// The virtual time in microseconds (it starts at 0 and only grows).
uint64_t virtual_now_us() noexcept;

// --- The log sink ---

// Sees every call of kez_platform_debug, passing or not, with its flags and
// its formatted text, before the sink does anything else (null: none).
using log_tap = void (*)(uint32_t flags, const char *text);
void set_log_tap(log_tap tap) noexcept;
// Puts the sink back as it is at load: frees a pending partial line, closes
// the queue, forgets the last record, its repeat count and any reported
// failure.
void reset_log() noexcept;

// --- Process-wide counters and waits ---

// Sets the transaction counter, so that the next kez_get_trans_id() returns
// |value| + 1 (wrapping).
void set_trans_counter(uint32_t value) noexcept;
// How long one send may wait for room in a socket buffer, in milliseconds.
uint32_t send_wait_ms() noexcept;
void set_send_wait_ms(uint32_t ms) noexcept;
// The stall of the frame bound, for reading and writing one frame alike: a
// frame is given up when this long passes with no byte of it moving, or
// once it has taken this long plus its size at KEZ_IPC_FRAME_MIN_RATE
// (KEZ_IPC_FRAME_STALL_MS at load).
void set_frame_stall_ms(uint32_t ms) noexcept;
// The bound of a whole open, in milliseconds (KEZ_IPC_OPEN_WAIT_MS at load).
void set_open_wait_ms(uint32_t ms) noexcept;
// The count that spaces out the first-error record of the local connect's
// retries.
uint32_t connect_errors() noexcept;
void set_connect_errors(uint32_t value) noexcept;

}  // namespace kez::seam
