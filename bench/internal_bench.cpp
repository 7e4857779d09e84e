// Benchmarks that need the library's internals: the frame checksum beside a
// memcpy of the same bytes, and the heap allocations that building, reading,
// sending and receiving a message make, counted through the heap seam and
// compared with what the library's contract allows.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host/host.h"
#include "ipc/ipc.h"
#include "kez.h"
#include "seam.h"
#include "wire.h"

namespace {

using kez::bench::fail;
namespace seam = kez::seam;

// ---- Frame checksum ------------------------------------------------------

constexpr size_t kMiB = 1 << 20;

const std::vector<uint8_t> &payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(kMiB + 64);
        uint32_t x = 12345;
        for (auto &b : v) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return v;
    }();
    return bytes;
}

// The checksum must equal the plain byte sum's for every length and
// alignment around the vector width, and for the whole 1 MiB.
bool checksum_agrees(benchmark::State &state) {
    const uint8_t *p = payload().data();
    for (size_t offset = 0; offset < 32; ++offset)
        for (size_t n = 0; n < 300; ++n)
            if (kez::ipc::frame_checksum(p + offset, static_cast<uint32_t>(n)) !=
                kez::test::checksum(p + offset, n)) {
                fail(state, "the frame checksum differs from the byte sum at offset " +
                                std::to_string(offset) + ", length " + std::to_string(n));
                return false;
            }
    if (kez::ipc::frame_checksum(p, kMiB) != kez::test::checksum(p, kMiB)) {
        fail(state, "the frame checksum of 1 MiB differs from the byte sum");
        return false;
    }
    return true;
}

void checksum_library(benchmark::State &state) {
    if (!checksum_agrees(state)) return;
    const uint8_t *p = payload().data();
    for (auto _ : state) {
        uint8_t c = kez::ipc::frame_checksum(p, kMiB);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// The read-only work of the checksum written plainly: every byte added into
// a 32-bit sum, which the compiler vectorises at -O3.
__attribute__((noinline)) uint8_t byte_sum(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<uint8_t>(~sum);
}

void checksum_bytesum(benchmark::State &state) {
    const uint8_t *p = payload().data();
    if (byte_sum(p, kMiB) != kez::test::checksum(p, kMiB)) {
        fail(state, "the byte sum differs from the checksum");
        return;
    }
    for (auto _ : state) {
        uint8_t c = byte_sum(p, kMiB);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void checksum_memcpy(benchmark::State &state) {
    const uint8_t *p = payload().data();
    std::vector<uint8_t> out(kMiB);
    for (auto _ : state) {
        std::memcpy(out.data(), p, kMiB);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(out.data(), p, kMiB) != 0) fail(state, "memcpy did not copy");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// ---- Allocations ---------------------------------------------------------

// The number of the library's heap blocks that |f| takes, or -1 when it fails.
template <typename F>
long allocs_of(F f) {
    long before = seam::alloc_calls();
    if (!f()) return -1;
    return seam::alloc_calls() - before;
}

// Runs |op| (which returns its block count, or -1 on failure) and reports
// the largest count per call as the counter "allocs"; more than |allowed|
// fails the benchmark.
template <typename Op>
void count_allocations(benchmark::State &state, long allowed, Op op) {
    long most = 0;
    for (auto _ : state) {
        long n = op();
        if (n < 0) {
            fail(state, "the operation failed");
            return;
        }
        if (n > most) most = n;
    }
    state.counters["allocs"] = static_cast<double>(most);
    state.counters["allowed"] = static_cast<double>(allowed);
    if (most > allowed)
        fail(state, "took " + std::to_string(most) + " heap blocks where " +
                        std::to_string(allowed) + " are allowed");
}

constexpr int kGroups = 8;
constexpr uint32_t kValueLen = 64;

// 8 groups of four 32-bit numbers and a 64-byte value, into a presized
// builder buffer: no block at all.
bool build_message(uint8_t *buffer) {
    static const uint8_t value[kValueLen] = {1, 2, 3};
    uint8_t *buf = buffer;
    uint8_t *cursor = buffer + 4;
    bool ok = true;
    for (int g = 0; g < kGroups; ++g) {
        for (uint32_t k = 0; k < 4; ++k)
            ok &= put_tlv_uint32(&buf, &cursor, k, k * 3) == KEZ_SUCCESS;
        ok &= put_tlv_data(&buf, &cursor, 9, kValueLen, value) == KEZ_SUCCESS;
    }
    return ok && buf == buffer;
}

uint8_t *new_builder(uint32_t size) {
    auto *b = static_cast<uint8_t *>(std::calloc(1, size));
    uint8_t *p = b;
    put4bytes(&p, size);
    return b;
}

void allocs_build(benchmark::State &state) {
    uint8_t *b = new_builder(1024);
    count_allocations(state, 0, [&] { return allocs_of([&] { return build_message(b); }); });
    std::free(b);
}

// Reading it back takes exactly one block per value copy.
void allocs_read(benchmark::State &state) {
    uint8_t *b = new_builder(1024);
    build_message(b);
    const uint8_t *msg = b + 4;
    count_allocations(state, kGroups, [&] {
        uint8_t *copy[kGroups] = {};
        uint32_t len[kGroups] = {};
        long n = allocs_of([&] {
            uint8_t *cursor = const_cast<uint8_t *>(msg);
            bool ok = true;
            for (int g = 0; g < kGroups; ++g) {
                uint32_t tag, v, l;
                for (int k = 0; k < 4; ++k) ok &= get_tlv_uint32(&cursor, &tag, &v) == KEZ_SUCCESS;
                ok &= get_tl(&cursor, &tag, &l) == KEZ_SUCCESS;
                ok &= kez_parse_tlv_data(l, cursor, &copy[g], &len[g]) == KEZ_SUCCESS;
                cursor += l;
            }
            return ok;
        });
        for (int g = 0; g < kGroups; ++g) kez_free_z(&copy[g], &len[g]);
        return n;
    });
    std::free(b);
}

// Building 1 MiB of 4 KiB values from a 4-byte header takes one block per
// growth step, and the step count follows from the 256-byte rounding.
void allocs_growth(benchmark::State &state) {
    constexpr uint32_t kElement = 4096, kTotal = 1 << 20;
    long steps = 0;
    for (long cap = 4, used = 4, done = 0; done < kTotal; done += kElement) {
        long need = 8 + kElement;
        if (cap - used < need) {
            cap = (used + need + 256) / 256 * 256;
            ++steps;
        }
        used += need;
    }
    std::vector<uint8_t> value(kElement, 0x5A);
    count_allocations(state, steps, [&] {
        uint8_t *b = new_builder(4);
        uint8_t *cursor = b + 4;
        long n = allocs_of([&] {
            bool ok = true;
            for (uint32_t done = 0; done < kTotal; done += kElement)
                ok &= put_tlv_data(&b, &cursor, 1, kElement, value.data()) == KEZ_SUCCESS;
            return ok;
        });
        uint32_t used = static_cast<uint32_t>(cursor - b);
        kez_free_z(&b, &used);
        return n;
    });
}

// A send takes the frame's block; a receive takes the frame buffer, the
// queue node, its data and the copy handed out.
void allocs_exchange(benchmark::State &state, bool receive) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        fail(state, "socketpair failed");
        return;
    }
    kez_clear_debug_level(0xFFFFFFFFu);
    kez_ipc_ctx a{sv[0], KEZC_TO_KEZS_SYNC, nullptr};
    kez_ipc_ctx b{sv[1], KEZC_TO_KEZS_SYNC, nullptr};
    uint8_t *req = new_builder(104);
    uint8_t *cursor = req + 4;
    static const uint8_t value[92] = {7};
    put_tlv_data(&req, &cursor, 0x42, sizeof value, value);
    if (!receive) {
        count_allocations(state, 1, [&] {
            long n = allocs_of([&] { return kez_linux_ipc_send(&a, req, 104) == KEZ_SUCCESS; });
            uint8_t sink[105];
            return ::read(sv[1], sink, sizeof sink) == 105 ? n : -1;
        });
    } else {
        count_allocations(state, 4, [&] {
            if (kez_linux_ipc_send(&a, req, 104) != KEZ_SUCCESS) return -1L;
            uint8_t *msg = nullptr;
            int32_t len = 0;
            long n = allocs_of([&] {
                return kez_linux_ipc_receive(&b, 1000, &msg, &len) == KEZ_SUCCESS && len == 100 &&
                       std::memcmp(msg, req + 4, 100) == 0;
            });
            uint32_t size = len > 0 ? static_cast<uint32_t>(len) : 0;
            kez_free_z(&msg, &size);
            return n;
        });
    }
    std::free(req);
    ::close(sv[0]);
    ::close(sv[1]);
}

void allocs_send(benchmark::State &state) { allocs_exchange(state, false); }
void allocs_receive(benchmark::State &state) { allocs_exchange(state, true); }

}  // namespace

BENCHMARK(checksum_library)->Unit(benchmark::kMicrosecond);
BENCHMARK(checksum_memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(checksum_bytesum)->Unit(benchmark::kMicrosecond);
BENCHMARK(allocs_build)->Iterations(1000)->Repetitions(1);
BENCHMARK(allocs_read)->Iterations(1000)->Repetitions(1);
BENCHMARK(allocs_growth)->Iterations(3)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(allocs_send)->Iterations(100)->Repetitions(1);
BENCHMARK(allocs_receive)->Iterations(20)->Repetitions(1)->Unit(benchmark::kMillisecond);

// Send and receive log (at level off), and the log sink opens the queue.
int main(int argc, char **argv) {
    return kez::bench::run_main(argc, argv, {.isolated = true, .log_queue = true});
}
