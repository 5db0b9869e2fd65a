// Linked with --wrap for the kernel's adhoc_fd_create: a test makes the next
// allocations of host-backed descriptors fail, as they do when memory runs out.
#include "Emulator/fs/fs.h"

#include <atomic>

std::atomic<int> gFailHostDescriptors{0};

extern "C" struct fd* __real__Z15adhoc_fd_createPK6fd_ops(const struct fd_ops* ops);

extern "C" struct fd* __wrap__Z15adhoc_fd_createPK6fd_ops(const struct fd_ops* ops) {
    if (ops == &hostfs_fdops) {
        int left = gFailHostDescriptors.load();
        while (left > 0)
            if (gFailHostDescriptors.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return __real__Z15adhoc_fd_createPK6fd_ops(ops);
}
