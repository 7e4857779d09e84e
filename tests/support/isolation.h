// Whether this process runs inside tests/ns-run's private mount, IPC and
// network namespaces: tests, benchmarks and fuzz targets that reach
// /var/run or "/kezdbgQ" refuse to run anywhere else, so that they never
// touch the host's.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Why a process of |uid| and |gid| cannot run the program at |path| (a
// folder on its way that other users may not enter, as root's home is on
// Debian, where root's clone of the tree then lies), or "" when it can, or
// when this process cannot become that user at all (unmapped_ids says so).
inline std::string unrunnable_by(uid_t uid, gid_t gid, const char *path) {
    const pid_t child = ::fork();
    if (child < 0) return "";
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
        _exit(::access(path, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) return "";
    return std::string("uid ") + std::to_string(uid) + " cannot run " + path +
           ": a folder on its way is closed to other users (a tree in root's home); "
           "run the suite from a tree that every user may enter";
}

}  // namespace kez::test
