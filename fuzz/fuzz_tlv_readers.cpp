// The TLV readers over arbitrary bytes, walked element by element as a
// careful caller walks a received message: before every head and every value
// the harness checks that the bytes lie within the message, then reads them
// with get_tl, get_numeric_bytes, the typed readers or kez_parse_tlv_data,
// and checks each result against its own decoding of the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "host/host.h"
#include "kez.h"
#include "seam.h"

namespace {

using kez::fuzz::be;

template <typename T>
using typed_reader = kez_status_t (*)(uint8_t **, uint32_t *, T *);

// Reads one number element from |head| with the typed reader of T's width:
// a length other than the width is refused with the value left untouched
// and the cursor at the value.
template <typename T>
void typed(uint8_t *head, uint32_t length, typed_reader<T> reader) {
    constexpr T untouched = static_cast<T>(0x5A5A5A5A5A5A5A5Aull);
    uint8_t *cursor = head;
    uint32_t tag = 0;
    T value = untouched;
    kez_status_t st = reader(&cursor, &tag, &value);
    CHECK(tag == be(head, 4));
    if (length == sizeof(T)) {
        CHECK(st == KEZ_SUCCESS);
        CHECK(cursor == head + 8 + sizeof(T));
        CHECK(value == be(head + 8, sizeof(T)));
    } else {
        CHECK(st == KEZ_ERROR_INVALID_PARM);
        CHECK(cursor == head + 8);
        CHECK(value == untouched);
    }
}

}  // namespace

KEZ_FUZZ_SET_UP()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the copies in this message fail: bit 0
    // makes the first copy find no memory.
    const uint8_t script = data[0];
    ++data;
    --size;

    // The message in a block of exactly its size, so a read past its end is
    // caught by the address checker.
    uint8_t *msg = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(msg, data, size);
    uint8_t *const end = msg + size;
    uint8_t *cursor = msg;
    bool fail_copy = script & 1;

    while (end - cursor >= 8) {
        uint8_t *head = cursor;
        uint32_t tag = 0, length = 0;
        CHECK(get_tl(&cursor, &tag, &length) == KEZ_SUCCESS);
        CHECK(cursor == head + 8);
        CHECK(tag == be(head, 4) && length == be(head + 4, 4));
        if (length > static_cast<uint64_t>(end - cursor)) break;  // runs past the end: refused

        switch (tag % 4) {
        case 0: {  // a number whose width the length gives
            uint64_t v = get_numeric_bytes(&cursor, length);
            if (length == 1 || length == 2 || length == 4 || length == 8) {
                CHECK(v == be(head + 8, length));
                CHECK(cursor == head + 8 + length);
            } else {
                CHECK(v == UINT64_MAX);
                CHECK(cursor == head + 8);
                cursor += length;
            }
            break;
        }
        case 1: {  // a byte string taken into a copy of its own
            uint8_t *copy = nullptr;
            uint32_t copied = 0xFFFFFFFFu;
            if (fail_copy) kez::seam::fail_alloc(1);
            kez_status_t st = kez_parse_tlv_data(length, cursor, &copy, &copied);
            kez::seam::fail_alloc(0);
            if (length == 0) {
                CHECK(st == KEZ_SUCCESS && copy == nullptr && copied == 0);
            } else if (fail_copy) {
                CHECK(st == KEZ_ERROR_NO_RESOURCES && copy == nullptr && copied == 0xFFFFFFFFu);
                fail_copy = false;
            } else {
                CHECK(st == KEZ_SUCCESS && copy != nullptr && copied == length);
                CHECK(std::memcmp(copy, cursor, length) == 0);
                // A second value for the same destination is a duplicate.
                uint8_t *first = copy;
                CHECK(kez_parse_tlv_data(length, cursor, &copy, &copied) == KEZ_ERROR_TLV_DATA);
                CHECK(copy == first && copied == length);
                CHECK(kez_free_z(&copy, &copied) == KEZ_SUCCESS);
                CHECK(copy == nullptr && copied == 0);
            }
            cursor += length;
            break;
        }
        case 2:  // skipped
            cursor += length;
            break;
        default: {  // a typed reader of the width the tag names, from the head
            switch ((tag >> 2) % 4) {
            case 0: typed<uint8_t>(head, length, get_tlv_uint8); break;
            case 1: typed<uint16_t>(head, length, get_tlv_uint16); break;
            case 2: typed<uint32_t>(head, length, get_tlv_uint32); break;
            default: typed<uint64_t>(head, length, get_tlv_uint64); break;
            }
            cursor = head + 8 + length;
            break;
        }
        }
    }
    CHECK(cursor <= end);
    std::free(msg);
    return 0;
}
