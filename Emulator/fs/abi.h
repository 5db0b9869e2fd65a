// The guest's side of the host boundary: aarch64 Linux numbers and record
// layouts, and the one place where they are converted to and from the host's.
//
// The host is x86_64 Linux. Its errno values equal aarch64 Linux's, but its
// open flags do not (O_DIRECTORY, O_NOFOLLOW, O_DIRECT and O_LARGEFILE sit at
// other bits), and its stat record has another layout, so every guest record
// is written field by field from the host's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace guest {

// Open flags (aarch64 Linux, asm-generic/fcntl.h with the arm64 overrides).
constexpr uint32_t O_ACCMODE_ = 03;
constexpr uint32_t O_RDONLY_ = 0;
constexpr uint32_t O_WRONLY_ = 01;
constexpr uint32_t O_RDWR_ = 02;
constexpr uint32_t O_CREAT_ = 0100;
constexpr uint32_t O_EXCL_ = 0200;
constexpr uint32_t O_NOCTTY_ = 0400;
constexpr uint32_t O_TRUNC_ = 01000;
constexpr uint32_t O_APPEND_ = 02000;
constexpr uint32_t O_NONBLOCK_ = 04000;
constexpr uint32_t O_DSYNC_ = 010000;
constexpr uint32_t O_DIRECTORY_ = 040000;
constexpr uint32_t O_NOFOLLOW_ = 0100000;
constexpr uint32_t O_DIRECT_ = 0200000;
constexpr uint32_t O_LARGEFILE_ = 0400000;
constexpr uint32_t O_NOATIME_ = 01000000;
constexpr uint32_t O_CLOEXEC_ = 02000000;
constexpr uint32_t O_PATH_ = 010000000;
constexpr uint32_t O_TMPFILE_ = 020000000 | O_DIRECTORY_;

constexpr int AT_FDCWD_ = -100;
constexpr int AT_SYMLINK_NOFOLLOW_ = 0x100;
constexpr int AT_REMOVEDIR_ = 0x200;
constexpr int AT_EACCESS_ = 0x200;
constexpr int AT_SYMLINK_FOLLOW_ = 0x400;
constexpr int AT_NO_AUTOMOUNT_ = 0x800;
constexpr int AT_EMPTY_PATH_ = 0x1000;

constexpr unsigned RENAME_NOREPLACE_ = 1, RENAME_EXCHANGE_ = 2, RENAME_WHITEOUT_ = 4;

// fallocate's modes.
constexpr int FALLOC_FL_KEEP_SIZE_ = 1, FALLOC_FL_PUNCH_HOLE_ = 2, FALLOC_FL_COLLAPSE_RANGE_ = 8,
              FALLOC_FL_ZERO_RANGE_ = 0x10, FALLOC_FL_INSERT_RANGE_ = 0x20, FALLOC_FL_UNSHARE_RANGE_ = 0x40;

// File types.
constexpr uint32_t S_IFMT_ = 0170000;
constexpr uint32_t S_IFSOCK_ = 0140000;
constexpr uint32_t S_IFLNK_ = 0120000;
constexpr uint32_t S_IFREG_ = 0100000;
constexpr uint32_t S_IFBLK_ = 0060000;
constexpr uint32_t S_IFDIR_ = 0040000;
constexpr uint32_t S_IFCHR_ = 0020000;
constexpr uint32_t S_IFIFO_ = 0010000;

constexpr uint32_t POLLIN_ = 0x1, POLLPRI_ = 0x2, POLLOUT_ = 0x4, POLLERR_ = 0x8, POLLHUP_ = 0x10,
                   POLLNVAL_ = 0x20;

// aarch64 `struct stat` (asm-generic layout).
struct stat64 {
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t pad1;
    int64_t size;
    int32_t blksize;
    int32_t pad2;
    int64_t blocks;
    int64_t atime, atime_nsec;
    int64_t mtime, mtime_nsec;
    int64_t ctime, ctime_nsec;
    uint32_t unused[2];
};
static_assert(sizeof(stat64) == 128);
static_assert(offsetof(stat64, mode) == 16);
static_assert(offsetof(stat64, size) == 48);
static_assert(offsetof(stat64, blksize) == 56);
static_assert(offsetof(stat64, blocks) == 64);
static_assert(offsetof(stat64, atime) == 72);

struct statx_timestamp {
    int64_t sec;
    uint32_t nsec;
    int32_t reserved;
};
struct statx {
    uint32_t mask;
    uint32_t blksize;
    uint64_t attributes;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint16_t spare0;
    uint64_t ino;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    statx_timestamp atime, btime, ctime, mtime;
    uint32_t rdev_major, rdev_minor;
    uint32_t dev_major, dev_minor;
    uint64_t spare2[14];
};
static_assert(sizeof(statx) == 256);
static_assert(offsetof(statx, ino) == 32);
static_assert(offsetof(statx, atime) == 64);
static_assert(offsetof(statx, rdev_major) == 128);

// getdents64 record header; the name follows, NUL-terminated, unpadded.
struct dirent64_head {
    uint64_t ino;
    int64_t off;
    uint16_t reclen;
    uint8_t type;
} __attribute__((packed));
static_assert(sizeof(dirent64_head) == 19);
// A record's type of a folder (0 is unknown: the caller stats the name).
constexpr uint8_t DT_DIR_ = 4;
// A record's type of a file of `mode`: its kind's bits, shifted down, as
// Linux numbers both (DT_FIFO 1, DT_CHR 2, DT_DIR 4, DT_BLK 6, DT_REG 8,
// DT_LNK 10, DT_SOCK 12).
constexpr uint8_t dt_of_mode(uint32_t mode) { return (uint8_t)((mode & S_IFMT_) >> 12); }
static_assert(dt_of_mode(S_IFDIR_) == DT_DIR_);

struct statfs64 {
    uint64_t type, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, flags;
    uint64_t spare[4];
};
static_assert(sizeof(statfs64) == 120);

struct termios {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[19];
};
static_assert(sizeof(termios) == 36);

struct winsize {
    uint16_t row, col, xpixel, ypixel;
};
static_assert(sizeof(winsize) == 8);

struct timespec {
    int64_t sec;
    int64_t nsec;
};
struct timeval {
    int64_t sec;
    int64_t usec;
};

struct iovec {
    uint64_t base;
    uint64_t len;
};

// fcntl F_GETLK/F_SETLK record (aarch64 `struct flock`).
struct flock {
    int16_t type;
    int16_t whence;
    int32_t pad0;
    int64_t start;
    int64_t len;
    int32_t pid;
    int32_t pad1;
};
static_assert(sizeof(flock) == 32);

// Packed record of the 64-bit lock commands.
struct flock64_packed {
    int16_t type;
    int16_t whence;
    int64_t start;
    int64_t len;
    int32_t pid;
} __attribute__((packed));
static_assert(sizeof(flock64_packed) == 24);

struct rlimit {
    uint64_t cur, max;
};

// Guest open flags -> host open flags (only the flags the host should see).
int open_flags_to_host(uint32_t flags);
// Host status flags (F_GETFL) -> guest flags.
uint32_t open_flags_from_host(int flags);

// Linux encoding of a device number.
inline uint64_t dev_make(uint32_t major, uint32_t minor) {
    return (minor & 0xff) | ((uint64_t)(major & 0xfff) << 8) | ((uint64_t)(minor >> 8) << 20);
}
inline uint32_t dev_major(uint64_t dev) { return (dev >> 8) & 0xfff; }
inline uint32_t dev_minor(uint64_t dev) { return (uint32_t)(((dev >> 20) << 8) | (dev & 0xff)); }

} // namespace guest

// The kernel's stat record: what every file system fills.
struct statbuf {
    uint64_t dev;
    uint64_t inode;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    uint32_t blksize;
    uint64_t blocks;
    uint32_t atime, atime_nsec;
    uint32_t mtime, mtime_nsec;
    uint32_t ctime, ctime_nsec;
};

struct stat;
// Host stat -> kernel record (device numbers re-encoded for the guest).
void statbuf_from_host(statbuf* out, const struct stat* st);
guest::stat64 stat_convert_arm64(const statbuf& sb);
guest::statx statx_convert(const statbuf& sb);
