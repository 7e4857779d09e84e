// The IPC fixture of the C++ layer's tests: the library's own Linux transport
// registered, and the client pair's protocol set back to the local socket
// after each case.
#pragma once

#include <kez.hpp>

#include "../ipc/ipc_fixture.h"

namespace ipc_test {

class CxxTransport : public Ipc {
protected:
    void SetUp() override {
        Ipc::SetUp();
        ASSERT_FALSE(kez::use_linux_transport().error);
    }
    void TearDown() override {
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_LOCAL);
        Ipc::TearDown();
    }
};

}  // namespace ipc_test
