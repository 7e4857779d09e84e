// Whether this process runs inside tests/ns-run's private mount, IPC and
// network namespaces: tests, benchmarks and fuzz targets that reach
// /var/run or "/kezdbgQ" refuse to run anywhere else, so that they never
// touch the host's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

namespace kez::test {

inline bool isolated() {
    const char *v = std::getenv("KEZ_TEST_ISOLATED");
    return v != nullptr && v[0] == '1';
}

// Whether |id| is mapped in this process's user namespace, by its map
// (/proc/self/uid_map or gid_map: lines of "INNER OUTER COUNT"). Outside a
// user namespace the map covers every id.
inline bool id_mapped(const char *map, uint32_t id) {
    std::ifstream in(map);
    if (!in) return true;  // no user namespaces on this kernel: every id is real
    uint64_t inner = 0, outer = 0, count = 0;
    while (in >> inner >> outer >> count)
        if (id >= inner && id - inner < count) return true;
    return false;
}

// Why this process cannot become every user of |uids| and group of |gids|
// (ids its user namespace does not map), or "" when it can. tests/ns-run
// maps only root for a caller with no subordinate ids.
inline std::string unmapped_ids(std::initializer_list<uid_t> uids,
                                std::initializer_list<gid_t> gids) {
    std::string missing;
    for (uid_t u : uids)
        if (!id_mapped("/proc/self/uid_map", u)) missing += " uid " + std::to_string(u);
    for (gid_t g : gids)
        if (!id_mapped("/proc/self/gid_map", g)) missing += " gid " + std::to_string(g);
    if (missing.empty()) return "";
    return "this user namespace does not map" + missing +
           ": the caller of tests/ns-run has no subordinate ids (/etc/subuid, /etc/subgid) "
           "or no newuidmap (package uidmap)";
}

}  // namespace kez::test
