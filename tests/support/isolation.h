// Whether this process runs inside tests/ns-run's private mount, IPC and
// network namespaces: tests, benchmarks and fuzz targets that reach
// /var/run or "/kezdbgQ" refuse to run anywhere else, so that they never
// touch the host's.
#pragma once

#include <cstdlib>

namespace kez::test {

inline bool isolated() {
    const char *v = std::getenv("KEZ_TEST_ISOLATED");
    return v != nullptr && v[0] == '1';
}

}  // namespace kez::test
