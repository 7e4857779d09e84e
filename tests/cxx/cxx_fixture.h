// The IPC fixture of the C++ layer's tests: the library's own Linux transport
// registered. Each case starts from the endpoint settings of a fresh process
// (tests/support/kez_test.cpp), whatever an earlier case set.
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
};

}  // namespace ipc_test
