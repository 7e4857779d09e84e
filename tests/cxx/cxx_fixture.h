// The IPC fixture of the C++ layer's tests: the library's own Linux transport
// registered, and the client pair's protocol set back to the local socket
// and its port to what it was after each case, so that no case sees what an
// earlier one in the same process set.
#pragma once

#include <kez.hpp>

#include "../ipc/ipc_fixture.h"

namespace ipc_test {

class CxxTransport : public Ipc {
protected:
    void SetUp() override {
        Ipc::SetUp();
        client_port_ = get_kez_ipc_kezc_port();
        ASSERT_FALSE(kez::use_linux_transport().error);
    }
    void TearDown() override {
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_LOCAL);
        set_kez_ipc_kezc_port(client_port_);
        Ipc::TearDown();
    }

private:
    uint16_t client_port_ = 0;
};

}  // namespace ipc_test
