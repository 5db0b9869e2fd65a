// Character devices by major number, and the memory devices of major 1.
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

// Opening a device happens in up to two steps. dev_open picks a driver by major, points the
// descriptor at its operation table and calls its open hook; for major 1 that hook looks up the
// minor and swaps in the chosen device's table. The memory devices keep no state per open, so
// their constant tables are shared and a descriptor can later be recognised by a table or handler
// address.
static ssize_t null_read(struct fd*, void*, size_t) { return 0; }
static ssize_t null_write(struct fd*, const void*, size_t size) { return (ssize_t)size; }
static int64_t null_lseek(struct fd*, int64_t, int) { return 0; }
static int ready_poll(struct fd*) { return guest::POLLIN_ | guest::POLLOUT_; }
static ssize_t zero_read(struct fd*, void* buf, size_t size) {
    memset(buf, 0, size);
    return (ssize_t)size;
}
static ssize_t full_write(struct fd*, const void*, size_t) { return -ENOSPC; }
// All or nothing: a failed get_random becomes -EIO, never a short count.
static ssize_t random_read(struct fd*, void* buf, size_t size) {
    return get_random(buf, size) == 0 ? (ssize_t)size : -EIO;
}
// The 4 must match what random_ioctl copies to arg.
static ssize_t random_ioctl_size(int cmd) { return (uint32_t)cmd == 0x80045200u ? 4 : -1; }
static int random_ioctl(struct fd*, int cmd, void* arg) {
    if ((uint32_t)cmd != 0x80045200u) return -ENOTTY;
    int32_t n = 4096;
    memcpy(arg, &n, 4);
    return 0;
}
static int null_open(int, int, struct fd*) { return 0; }

static const struct dev_ops null_dev = {null_open, {.read = null_read, .write = null_write, .lseek = null_lseek, .poll = ready_poll}};
static const struct dev_ops zero_dev = {null_open, {.read = zero_read, .write = null_write, .lseek = null_lseek, .poll = ready_poll}};
static const struct dev_ops full_dev = {null_open, {.read = zero_read, .write = full_write, .lseek = null_lseek, .poll = ready_poll}};
static const struct dev_ops random_dev = {
    null_open, {.read = random_read, .write = null_write, .lseek = null_lseek, .poll = ready_poll,
                .ioctl_size = random_ioctl_size, .ioctl = random_ioctl}};

// Compares the table, not the read handler, because full_dev shares zero_read and would match too.
bool dev_maps_as_anonymous(const struct fd* f) { return f->ops == &zero_dev.fd; }

// Compares handlers, so a device wired to null_read or null_write is covered at once; neither may
// ever touch its buffer.
bool dev_ignores_buffer(const struct fd* f, bool write) {
    return f->ops && (write ? f->ops->write == null_write : f->ops->read == null_read);
}

static const struct dev_ops* mem_dev_for(int minor) {
    switch (minor) {
        case 3: return &null_dev;
        case 5: return &zero_dev;
        case 7: return &full_dev;
        case 8:
        case 9: return &random_dev;
        default: return nullptr;
    }
}

static int mem_open(int, int minor, struct fd* f) {
    const struct dev_ops* d = mem_dev_for(minor);
    if (!d) return -ENXIO;
    f->ops = &d->fd;
    return d->open ? d->open(1, minor, f) : 0;
}

// The empty table is only a placeholder until mem_open replaces it.
static const struct dev_ops mem_dev = {mem_open, {}};
static const struct dev_ops dyn_dev = {dyn_open_char, {}};
extern const struct dev_ops tty_dev;

static const struct dev_ops* char_dev_for(int major) {
    switch (major) {
        case 1: return &mem_dev;
        case 4:
        case 5:
        case 128:
        case 136: return &tty_dev;
        case 240: return &dyn_dev;
        default: return nullptr;
    }
}

int dev_open(int major, int minor, int kind, struct fd* f) {
    if (major < 0 || major > 255) return -ENXIO;
    // No block devices exist.
    const struct dev_ops* d = kind == DEV_CHAR ? char_dev_for(major) : nullptr;
    if (!d) return -ENXIO;
    // Must precede the open hook: for major 1, minor 5, mem_open replaces this with zero_dev's
    // table, which a later assignment would overwrite.
    f->ops = &d->fd;
    return d->open ? d->open(major, minor, f) : 0;
}
