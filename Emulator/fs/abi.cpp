/*
 * Translates open flags and file status between the x86_64 host and the aarch64 guest. Status goes
 * through two steps: statbuf_from_host fills the kernel's neutral statbuf, then stat_convert_arm64
 * or statx_convert builds the record the guest reads. A file system that fills a statbuf itself
 * can share the second step. Flags are mapped one at a time, and the assertions stop the build if
 * a value believed to be shared differs.
 */
#include "Emulator/fs/abi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace guest {

// The flags that share their bits between the guest and an x86_64 host.
static_assert(O_WRONLY_ == O_WRONLY && O_RDWR_ == O_RDWR);
static_assert(O_CREAT_ == O_CREAT && O_EXCL_ == O_EXCL && O_NOCTTY_ == O_NOCTTY);
static_assert(O_TRUNC_ == O_TRUNC && O_APPEND_ == O_APPEND && O_NONBLOCK_ == O_NONBLOCK);
static_assert(O_CLOEXEC_ == O_CLOEXEC && O_NOATIME_ == O_NOATIME && O_PATH_ == O_PATH);
// The ones that do not: aarch64 swaps O_DIRECTORY/O_NOFOLLOW with O_DIRECT/O_LARGEFILE.
#if defined(__x86_64__)
static_assert(O_DIRECTORY == 0200000 && O_NOFOLLOW == 0400000 && O_DIRECT == 040000);
#endif
static_assert(S_IFMT_ == S_IFMT && S_IFDIR_ == S_IFDIR && S_IFLNK_ == S_IFLNK);

// Bits not tested here, such as O_CLOEXEC_ and O_DIRECT_, are dropped. A plain copy would go
// wrong: the guest's O_DIRECTORY_ is 040000, which the host reads as O_DIRECT.
int open_flags_to_host(uint32_t f) {
    int h = 0;
    h |= (int)(f & O_ACCMODE_);
    if (f & O_CREAT_) h |= O_CREAT;
    if (f & O_EXCL_) h |= O_EXCL;
    if (f & O_TRUNC_) h |= O_TRUNC;
    if (f & O_APPEND_) h |= O_APPEND;
    if (f & O_NONBLOCK_) h |= O_NONBLOCK;
    if (f & O_NOFOLLOW_) h |= O_NOFOLLOW;
    if (f & O_DIRECTORY_) h |= O_DIRECTORY;
    if (f & O_PATH_) h |= O_PATH;
    return h;
}

// Creation flags such as O_CREAT are left out of the result. The host's O_DIRECT, 040000, comes
// back as 0200000.
uint32_t open_flags_from_host(int h) {
    uint32_t f = (uint32_t)(h & O_ACCMODE);
    if (h & O_APPEND) f |= O_APPEND_;
    if (h & O_NONBLOCK) f |= O_NONBLOCK_;
    if (h & O_DIRECT) f |= O_DIRECT_;
    if (h & O_DSYNC) f |= O_DSYNC_;
    if (h & O_NOATIME) f |= O_NOATIME_;
    if (h & O_PATH) f |= O_PATH_;
    return f;
}

} // namespace guest

// Major 8, minor 259 (0x103) becomes 0x100803: the minor's low byte stays at the bottom and the
// rest moves above bit 20.
static uint64_t host_dev_to_guest(dev_t d) {
    return guest::dev_make(major(d), minor(d));
}

void statbuf_from_host(statbuf* out, const struct stat* st) {
    out->dev = host_dev_to_guest(st->st_dev);
    out->inode = st->st_ino;
    out->mode = st->st_mode;
    out->nlink = (uint32_t)st->st_nlink;
    out->uid = st->st_uid;
    out->gid = st->st_gid;
    out->rdev = host_dev_to_guest(st->st_rdev);
    out->size = (uint64_t)st->st_size;
    out->blksize = (uint32_t)st->st_blksize;
    out->blocks = (uint64_t)st->st_blocks;
    out->atime = (uint32_t)st->st_atim.tv_sec;
    out->atime_nsec = (uint32_t)st->st_atim.tv_nsec;
    out->mtime = (uint32_t)st->st_mtim.tv_sec;
    out->mtime_nsec = (uint32_t)st->st_mtim.tv_nsec;
    out->ctime = (uint32_t)st->st_ctim.tv_sec;
    out->ctime_nsec = (uint32_t)st->st_ctim.tv_nsec;
}

guest::stat64 stat_convert_arm64(const statbuf& sb) {
    // Zeroed first so that the padding and unused words reach the guest as zero.
    guest::stat64 s{};
    s.dev = sb.dev;
    s.ino = sb.inode;
    s.mode = sb.mode;
    s.nlink = sb.nlink;
    s.uid = sb.uid;
    s.gid = sb.gid;
    s.rdev = sb.rdev;
    s.size = (int64_t)sb.size;
    s.blksize = (int32_t)sb.blksize;
    s.blocks = (int64_t)sb.blocks;
    s.atime = sb.atime;
    s.atime_nsec = sb.atime_nsec;
    s.mtime = sb.mtime;
    s.mtime_nsec = sb.mtime_nsec;
    s.ctime = sb.ctime;
    s.ctime_nsec = sb.ctime_nsec;
    return s;
}

guest::statx statx_convert(const statbuf& sb) {
    // The birth time and attributes have no source in statbuf and stay zero.
    guest::statx x{};
    x.mask = 0x7ff;
    x.blksize = sb.blksize;
    x.nlink = sb.nlink;
    x.uid = sb.uid;
    x.gid = sb.gid;
    x.mode = (uint16_t)sb.mode;
    x.ino = sb.inode;
    x.size = sb.size;
    x.blocks = sb.blocks;
    x.atime = {sb.atime, sb.atime_nsec, 0};
    x.ctime = {sb.ctime, sb.ctime_nsec, 0};
    x.mtime = {sb.mtime, sb.mtime_nsec, 0};
    x.rdev_major = guest::dev_major(sb.rdev);
    x.rdev_minor = guest::dev_minor(sb.rdev);
    // The low 32 bits hold the 12 bits of the major and the low 20 of the minor.
    x.dev_major = guest::dev_major(sb.dev & 0xffffffff);
    x.dev_minor = guest::dev_minor(sb.dev & 0xffffffff);
    return x;
}
