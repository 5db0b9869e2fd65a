// Guest pipes: host pipes wrapped in ad-hoc descriptors with the host-file
// operations.
#include <fcntl.h>
#include <unistd.h>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

// Takes over host_fd only on success; on nullptr the host descriptor is still open and the caller
// must close it.
static struct fd* pipe_end(int host_fd) {
    struct fd* f = adhoc_fd_create(&hostfs_fdops);
    if (!f) return nullptr;
    f->real_fd = host_fd;
    f->type = (uint16_t)guest::S_IFIFO_;
    f->stat.mode = guest::S_IFIFO_ | 0660;
    f->stat.uid = current ? current->uid : 0;
    f->stat.gid = current ? current->gid : 0;
    f->stat.blksize = 4096;
    adhoc_take_host_identity(f);
    return f;
}

struct fd* pipe_reopen(struct fd* end, int flags) {
    // (Either end opens the pipe for the access asked, as on Linux.)
    const int acc = flags & guest::O_ACCMODE_;
    const int nonblock = flags & guest::O_NONBLOCK_;
    int host = hostfs_reopen_host(end->real_fd, acc | nonblock);
    if (host < 0) return ERR_PTR<struct fd>(host);
    struct fd* f = pipe_end(host);
    if (!f) {
        close(host);
        return ERR_PTR<struct fd>(-ENOMEM);
    }
    // Replaces the owner and host identity pipe_end just filled in, so the reopened descriptor
    // reports the same stat as the end it came from.
    f->stat = end->stat;
    f->flags = (uint32_t)(acc | nonblock);
    return f;
}

int64_t sys_pipe2(int64_t addr, int64_t flags) {
    if (flags & ~(int64_t)(guest::O_NONBLOCK_ | guest::O_CLOEXEC_)) {
        ziv_printk("FIXME unsupported pipe2 flags\n");
        return -EINVAL;
    }
    int p[2];
    // Host ends are close-on-exec whatever the guest asked; the guest's own O_CLOEXEC_ goes to
    // f_install with the flags.
    if (pipe2(p, O_CLOEXEC) < 0) return errno_map();
    struct fd* rd = pipe_end(p[0]);
    if (!rd) {
        close(p[0]);
        close(p[1]);
        return -ENOMEM;
    }
    rd->flags = guest::O_RDONLY_;
    struct fd* wr = pipe_end(p[1]);
    if (!wr) {
        fd_close(rd);
        close(p[1]);
        return -ENOMEM;
    }
    wr->flags = guest::O_WRONLY_;
    int r = f_install(rd, (int)flags);
    // Closes only wr, relying on f_install to have disposed of rd when it fails.
    if (r < 0) {
        fd_close(wr);
        return r;
    }
    int w = f_install(wr, (int)flags);
    if (w < 0) {
        // The read end is in the guest's table by now, so it is closed by number.
        f_close(r);
        return w;
    }
    int32_t fds[2] = {r, w};
    // If the copy fails, both numbers are withdrawn, or the guest would keep two open descriptors
    // it was never told about.
    if (user_write((uint64_t)addr, fds, sizeof(fds))) {
        f_close(r);
        f_close(w);
        return -EFAULT;
    }
    return 0;
}
