/*
 * Checks the layer that forwards the kez_ipc_* calls to whatever operations were registered. Fake
 * operations note their slot in a shared variable and return a value built from their arguments,
 * so a swapped slot or a dropped argument shows in the result. The registration lives in the
 * process-wide kez_ipc_vec, which the fixture releases after each test. The last test covers the
 * names and validity of the type numbers and needs no registration.
 */
#include "kez_test.h"

namespace {

// Operations that record which slot was reached and return a kMarker that is
// no status code, so pass-through is visible.
int reached = 0;
constexpr uint32_t kMarker = 0xC0FFEE00;

// The sum shows all three arguments: (1, "n", &ctx) gives 1 + 1 + 1 = 3 above the marker, while
// (7, null, null) gives 7.
uint32_t op_init(uint32_t type, const char *name, kez_ipc_ctx **ctx) {
    reached = 1;
    return kMarker + type + (name != nullptr) + (ctx != nullptr);
}
// The comma operator notes the slot first and then yields the value on its right as the result.
uint32_t op_cleanup(kez_ipc_ctx **) { return reached = 2, kMarker + 2; }
uint32_t op_open(uint32_t, const char *, kez_ipc_ctx **) { return reached = 3, kMarker + 3; }
uint32_t op_close(kez_ipc_ctx **) { return reached = 4, kMarker + 4; }
uint32_t op_send(kez_ipc_ctx *, const uint8_t *, uint32_t length) {
    return reached = 5, kMarker + length;
}
uint32_t op_receive(kez_ipc_ctx *, uint32_t timeout, uint8_t **, int32_t *) {
    return reached = 6, kMarker + timeout;
}

class IpcVector : public ::testing::Test {
protected:
    void TearDown() override {
        kez::host::release(kez_ipc_vec);
        // The next test must start unregistered, and a pointer left here would refer to a released
        // block.
        kez_ipc_vec = nullptr;
        reached = 0;
    }

    // Calls every dispatcher; returns their results in slot order.
    std::vector<uint32_t> dispatch_all() {
        // Made-up addresses, good only for comparison: a dispatcher that followed one would most
        // likely crash.
        kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1234);
        uint8_t *msg = reinterpret_cast<uint8_t *>(0x5678);
        int32_t len = 77;
        // A braced list is evaluated in order, so afterwards the shared slot number names the last
        // operation that ran.
        std::vector<uint32_t> r = {
            kez_ipc_init(1, "n", &ctx), kez_ipc_cleanup(&ctx),
            kez_ipc_open(1, "n", &ctx), kez_ipc_close(&ctx),
            kez_ipc_send(ctx, msg, 9),  kez_ipc_receive(ctx, 11, &msg, &len),
        };
        // The dispatchers never write through the out arguments themselves.
        EXPECT_EQ(reinterpret_cast<kez_ipc_ctx *>(0x1234), ctx);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(0x5678), msg);
        EXPECT_EQ(77, len);
        return r;
    }
};

const std::vector<uint32_t> kNotRegistered(6, KEZ_ERROR_IPC_NOT_REGISTERED);

TEST_F(IpcVector, UnregisteredEveryDispatcherRefuses) {
    EXPECT_EQ(kNotRegistered, dispatch_all());
    EXPECT_EQ(0, reached);
}

TEST_F(IpcVector, RegisteredPassesArgumentsAndResultsThrough) {
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(op_init, op_cleanup, op_open, op_close, op_send, op_receive));
    EXPECT_EQ((std::vector<uint32_t>{kMarker + 3, kMarker + 2, kMarker + 3, kMarker + 4,
                                     kMarker + 9, kMarker + 11}),
              dispatch_all());
    EXPECT_EQ(kMarker + 7, kez_ipc_init(7, nullptr, nullptr));
}

TEST_F(IpcVector, EmptySlotRefusesOnlyItsDispatcher) {
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(op_init, op_cleanup, op_open, op_close, op_send, nullptr));
    auto r = dispatch_all();
    EXPECT_EQ(KEZ_ERROR_IPC_NOT_REGISTERED, r[5]);
    EXPECT_EQ(kMarker + 9, r[4]);
    // The send in slot 5 ran last, so the receive was refused without reaching any operation.
    EXPECT_EQ(5, reached);
}

TEST_F(IpcVector, AllNullRegistrationSucceedsAndRefusesEverything) {
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The record exists even with all slots empty, so the refusals here come from the check of
    // each slot and not from a missing record.
    EXPECT_NE(nullptr, kez_ipc_vec);
    EXPECT_EQ(kNotRegistered, dispatch_all());
}

TEST_F(IpcVector, SecondRegistrationReplacesTheWholeRecord) {
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(op_init, op_cleanup, op_open, op_close, op_send, op_receive));
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(nullptr, nullptr, op_open, nullptr, nullptr, nullptr));
    auto r = dispatch_all();
    EXPECT_EQ(kMarker + 3, r[2]);
    // Once the open result is checked, it is overwritten with the refusal, so one comparison
    // covers the other five slots.
    r[2] = KEZ_ERROR_IPC_NOT_REGISTERED;
    EXPECT_EQ(kNotRegistered, r);
}

TEST_F(IpcVector, FailedRegistrationLeavesTheProcessUnregistered) {
    kez::test::HeapSeam seam;
    ASSERT_STATUS(KEZ_SUCCESS,
                  kez_register_ipc_cb(op_init, op_cleanup, op_open, op_close, op_send, op_receive));
    // Fails the first allocation of the second registration. The earlier operations are not kept
    // as a fallback: the pointer is null afterwards.
    seam.fail(1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES,
                  kez_register_ipc_cb(op_init, op_cleanup, op_open, op_close, op_send, op_receive));
    EXPECT_EQ(nullptr, kez_ipc_vec);
    EXPECT_EQ(kNotRegistered, dispatch_all());
}

// A valid type is returned as itself and an invalid one as 0. 0x80000001 is type 1 with the top
// bit set, and 0xFFFFFFFF is -1 when read as signed, so a masked or signed range check would be
// caught.
TEST(IpcType, NamesAndValidity) {
    struct {
        uint32_t type;
        const char *name;
        uint32_t valid;
    } cases[] = {
        {0, "invalid IPC type", 0},
        {1, "sync KEZC to KEZS", 1},
        {2, "async KEZC to KEZS", 2},
        {3, "sync KEZM to KEZS", 3},
        {4, "async KEZM to KEZS", 4},
        {5, "sync KEZS to KEZD", 5},
        {6, "async KEZS to KEZD", 6},
        {7, "async KEZS to KEZC", 7},
        {kez::test::kPastTheLastType, "invalid IPC type", 0},
        {0x80000001, "invalid IPC type", 0},
        {0xFFFFFFFF, "invalid IPC type", 0},
    };
    for (auto c : cases) {
        EXPECT_STREQ(c.name, kez_ipc_type_string(c.type)) << c.type;
        EXPECT_EQ(c.valid, kez_ipc_validate_type(c.type)) << c.type;
    }
}

}  // namespace
