// The installed header from C++: C linkage, no exceptions across the
// interface, records laid out as C lays them out.
#include <kez.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(noexcept(kez_success(KEZ_SUCCESS)), "the C interface never throws");
static_assert(noexcept(kez_ipc_read_message(0, nullptr)), "the C interface never throws");
static_assert(std::is_standard_layout<kez_ipc_ctx>::value, "kez_ipc_ctx is a C record");
static_assert(std::is_standard_layout<kez_ipc_ops>::value, "kez_ipc_ops is a C record");
static_assert(std::is_same<kez_status_t, uint32_t>::value, "status codes are 32-bit");

int main() {
    if (!kez_success(KEZ_SUCCESS) || kez_success(KEZ_ERROR_TLV) ||
        std::strcmp(kez_status_string(KEZ_ERROR_IPC_TIMEOUT), "KEZ_ERROR_IPC_TIMEOUT") != 0) {
        std::fprintf(stderr, "status codes read wrong through the installed library\n");
        return 1;
    }
    std::printf("the installed header works from C++\n");
    return 0;
}
