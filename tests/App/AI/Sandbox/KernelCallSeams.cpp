// Linked with --wrap for two kernel calls, so that tests can stage what
// another program or a shortage would do at a given moment:
// - adhoc_fd_create: the next allocations of host-backed descriptors fail,
//   as they do when memory runs out;
// - generic_statat: right after a status query finds a given path absent,
//   a file appears there, as one made by a guest program just then would.
#include "Emulator/fs/fs.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

std::atomic<int> gFailHostDescriptors{0};
std::mutex gAppearMu;
std::string gAppearAfterCheck;

extern "C" struct fd* __real__Z15adhoc_fd_createPK6fd_ops(const struct fd_ops* ops);
extern "C" int __real__Z14generic_statatP2fdPKcP7statbufb(struct fd* at, const char* path, statbuf* out, bool follow);

extern "C" struct fd* __wrap__Z15adhoc_fd_createPK6fd_ops(const struct fd_ops* ops) {
    if (ops == &hostfs_fdops) {
        int left = gFailHostDescriptors.load();
        while (left > 0)
            if (gFailHostDescriptors.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return __real__Z15adhoc_fd_createPK6fd_ops(ops);
}

extern "C" int __wrap__Z14generic_statatP2fdPKcP7statbufb(struct fd* at, const char* path, statbuf* out, bool follow) {
    const int r = __real__Z14generic_statatP2fdPKcP7statbufb(at, path, out, follow);
    if (r != -2) return r;
    {
        std::lock_guard<std::mutex> g(gAppearMu);
        if (gAppearAfterCheck.empty() || gAppearAfterCheck != path) return r;
        gAppearAfterCheck.clear();
    }
    struct fd* f = generic_openat(at, path, guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_, 0600);
    if (!IS_ERR(f)) {
        static const char text[] = "theirs\n";
        if (f->ops && f->ops->write) f->ops->write(f, text, strlen(text));
        fd_close(f);
    }
    return r;
}
