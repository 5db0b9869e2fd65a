// Pseudo-terminals (/dev/ptmx and /dev/pts) and the devpts file system.
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/tty.h"
#include "Emulator/kernel/task.h"

// Makes pairs of joined terminals and shows the slaves as numbered files in a file system.
// ptmx_open reserves a number and gets a master for it, and pty_master_init builds the slave under
// the same number; from then on, what one end writes is the other end's input. The link between
// the ends is the pair of pty.other pointers, cleared when an end is cleaned up. The devpts half
// holds no list of its own: it reads the slave table, whose slots ttys_lock guards.
static struct tty* pty_master_ttys[4096];
// A slot is null (free), TTY_RESERVED (number taken, terminal not yet made) or a terminal. Code
// that wants a terminal has to rule out the first two before following the pointer.
static struct tty* pty_slave_ttys[4096];

// A slave is made only by pty_master_init, so the slave driver's own init slot refuses with this.
static int pty_return_eio(struct tty*) { return -EIO; }

// Serves both ends: writing to one is typing at the other, so the bytes go through the other end's
// input handling. Once the link is cut, it answers EIO.
static int pty_write(struct tty* t, const void* buf, size_t len, bool blocking) {
    struct tty* other = t->pty.other;
    if (!other) return -EIO;
    ssize_t r = tty_input(other, (const char*)buf, len, blocking);
    return r < 0 ? (int)r : (int)len;
}

// The master's flags are zeroed so that its side passes bytes unprocessed, while the slave gets
// the usual terminal defaults.
static int pty_master_init(struct tty* master) {
    master->termios.iflag = 0;
    master->termios.oflag = 0;
    master->termios.lflag = 0;
    struct tty* s = (struct tty*)calloc(1, sizeof(struct tty));
    if (!s) return -ENOMEM;
    s->driver = &pty_slave;
    s->type = 136;
    s->num = master->num;
    klist_init(&s->fds);
    tty_apply_defaults(s);
    lock_init(&s->lock);
    lock_init(&s->fds_lock);
    cond_init(&s->input_ready);
    cond_init(&s->input_space);
    // This one reference is the master's; pty_master_cleanup gives it up.
    s->refcount = 1;
    s->pty.other = master;
    master->pty.other = s;
    // pty_slave_open refuses the slave until an ioctl on the master clears this.
    s->pty.locked = true;
    s->pty.uid = current ? current->euid : 0;
    s->pty.gid = current ? current->egid : 0;
    s->pty.mode = 0620;
    // Replaces the reservation take_number left in the slot, so the name now resolves.
    pty_slave_ttys[master->num] = s;
    return 0;
}

static int pty_master_ioctl(struct tty* t, int cmd, void* arg) {
    int32_t v;
    memcpy(&v, arg, 4);
    switch ((uint32_t)cmd) {
        case 0x5420: t->pty.packet_mode = v != 0; return 0;
        // The lock flag is kept on the slave, though it is set through the master; with the slave
        // gone, the command succeeds and changes nothing.
        case 0x40045431:
            if (t->pty.other) t->pty.other->pty.locked = v != 0;
            return 0;
        case 0x80045430:
            v = t->num;
            memcpy(arg, &v, 4);
            return 0;
        case 0x80045438:
            v = t->pty.packet_mode ? 1 : 0;
            memcpy(arg, &v, 4);
            return 0;
        default: return -ENOTTY;
    }
}

// The slave is hung up and both links are cut before the master's reference is dropped. If that
// was the last one, pty_slave_cleanup then finds no master to touch; s must not be used after the
// release.
static void pty_master_cleanup(struct tty* master) {
    struct tty* s = master->pty.other;
    if (!s) return;
    lock(&s->lock);
    tty_hangup(s);
    s->pty.other = nullptr;
    unlock(&s->lock);
    master->pty.other = nullptr;
    tty_release(s);
}

static int pty_slave_open(struct tty* s) {
    if (!s->pty.other || s->pty.locked) return -EIO;
    // Undoes the mark the last close of the slave left on the master.
    __atomic_store_n(&s->pty.other->pty.other_closed, false, __ATOMIC_SEQ_CST);
    return 0;
}

// The last close of the slave leaves the master as it is, its readers and
// pollers woken to find the slave gone (EIO once what it wrote is read);
// the slave opened again talks to it anew.
static int pty_slave_close(struct tty* s) {
    // The count still includes the descriptor being closed: that one and the master's make 2, and
    // a slave with a session has one more, 3.
    uint32_t expect = s->session ? 3 : 2;
    if (s->refcount == expect && s->pty.other) {
        struct tty* m = s->pty.other;
        lock(&m->lock);
        __atomic_store_n(&m->pty.other_closed, true, __ATOMIC_SEQ_CST);
        tty_wake(m);
        unlock(&m->lock);
    }
    return 0;
}

static void pty_slave_cleanup(struct tty* s) {
    struct tty* m = s->pty.other;
    if (m) {
        lock(&m->lock);
        tty_hangup(m);
        m->pty.other = nullptr;
        unlock(&m->lock);
    }
}

static const struct tty_driver_ops pty_master_ops = {
    pty_master_init, pty_return_eio, nullptr, pty_write, pty_master_ioctl, pty_master_cleanup, nullptr,
};
static const struct tty_driver_ops pty_slave_ops = {
    pty_return_eio, pty_slave_open, pty_slave_close, pty_write, nullptr, pty_slave_cleanup, nullptr,
};

struct tty_driver pty_master = {&pty_master_ops, 128, pty_master_ttys, 4096};
struct tty_driver pty_slave = {&pty_slave_ops, 136, pty_slave_ttys, 4096};

// The constructor runs during static initialisation, so both drivers are registered before main
// starts.
static struct register_ptys {
    register_ptys() {
        tty_drivers[128] = &pty_master;
        tty_drivers[136] = &pty_slave;
    }
} register_ptys_;

// Takes the lowest free number: with 0 and 1 in use and 2 free, it returns 2. The reservation
// keeps a second opener off the number after the lock is dropped; the caller must fill the slot or
// call give_back.
static int take_number() {
    lock(&ttys_lock);
    for (int i = 0; i < 4096; i++) {
        if (pty_slave_ttys[i] == nullptr) {
            pty_slave_ttys[i] = TTY_RESERVED;
            unlock(&ttys_lock);
            return i;
        }
    }
    unlock(&ttys_lock);
    return -ENOSPC;
}

static void give_back(int n) {
    lock(&ttys_lock);
    // Only a bare reservation is cleared; a terminal that has already taken the slot stays.
    if (pty_slave_ttys[n] == TTY_RESERVED) pty_slave_ttys[n] = nullptr;
    unlock(&ttys_lock);
}

extern const struct dev_ops tty_dev;

int ptmx_open(struct fd* f) {
    int n = take_number();
    if (n < 0) return n;
    struct tty* m = tty_get(&pty_master, 128, n);
    if (IS_ERR(m)) {
        give_back(n);
        return (int)PTR_ERR(m);
    }
    f->ops = &tty_dev.fd;
    int err = tty_open(m, f);
    if (err < 0) {
        lock(&ttys_lock);
        tty_release(m);
        unlock(&ttys_lock);
    }
    return err;
}

// Makes a terminal with the caller's driver and no master. The driver is pointed at the slave
// table, so the terminal shares the slaves' numbering and appears in devpts; failure comes back as
// an error pointer.
struct tty* pty_open_internal(struct tty_driver* driver) {
    int n = take_number();
    if (n < 0) return ERR_PTR<struct tty>(n);
    driver->ttys = pty_slave_ttys;
    driver->limit = 4096;
    driver->major = 136;
    struct tty* t = tty_get(driver, 136, n);
    if (IS_ERR(t)) {
        give_back(n);
        return t;
    }
    t->pty.uid = current ? current->euid : 0;
    t->pty.gid = current ? current->egid : 0;
    t->pty.mode = 0620;
    // Like any new terminal it belongs to no session yet: it becomes a
    // session's controlling terminal when that session's leader opens it
    // (without O_NOCTTY) or asks for it with TIOCSCTTY.
    return t;
}

// ---- devpts ----

static int parse_num(const char* path) {
    // The empty path is the root, -1. Errors are below that (-ENOENT is -2), which is why callers
    // test for n < -1. "/7" gives 7 if that slot holds a terminal.
    if (path[0] == '\0') return -1;
    if (path[0] != '/' || path[1] == '\0') return -ENOENT;
    long v = 0;
    for (const char* p = path + 1; *p; p++) {
        if (*p < '0' || *p > '9') return -ENOENT;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so a long string of digits cannot overflow v.
        if (v > 0x7fffffff) return -ENOENT;
    }
    if (v > 4095) return -ENOENT;
    // Read without ttys_lock, so the terminal may be gone by the time the number is used;
    // fill_stat and set_attr look again under the lock.
    struct tty* t = pty_slave_ttys[v];
    if (!t || t == TTY_RESERVED) return -ENOENT;
    return (int)v;
}

static int fill_stat(int num, statbuf* out) {
    if (num == -1) {
        out->mode = 0x41ed;
        out->inode = 1;
        return 0;
    }
    lock(&ttys_lock);
    struct tty* t = pty_slave_ttys[num];
    if (!t || t == TTY_RESERVED) {
        unlock(&ttys_lock);
        return -ENOENT;
    }
    // ttys_lock is taken before the terminal's own lock, here and in set_attr; keep that order, or
    // two threads could deadlock.
    lock(&t->lock);
    out->mode = guest::S_IFCHR_ | t->pty.mode;
    out->uid = t->pty.uid;
    out->gid = t->pty.gid;
    // The root has inode 1, so terminal 0 gets 3. devpts_readdir computes the same number.
    out->inode = (uint64_t)num + 3;
    out->rdev = guest::dev_make(136, (uint32_t)num);
    unlock(&t->lock);
    unlock(&ttys_lock);
    return 0;
}

static int devpts_readdir(struct fd* f, dir_entry* out);
static const struct fd_ops devpts_fdops = {.readdir = devpts_readdir};

static struct fd* devpts_open(struct mount*, const char* path, int, int) {
    int n = parse_num(path);
    if (n < -1) return ERR_PTR<struct fd>(n);
    struct fd* f = fd_create(&devpts_fdops);
    if (!f) return ERR_PTR<struct fd>(-ENOMEM);
    // The descriptor keeps just the number and takes no reference to the terminal.
    f->devpts.num = n;
    return f;
}

static int devpts_stat(struct mount*, const char* path, statbuf* out) {
    int n = parse_num(path);
    if (n < -1) return n;
    return fill_stat(n, out);
}

static int devpts_fstat(struct fd* f, statbuf* out) {
    // A descriptor with a terminal attached is described by that terminal's number, any other by
    // the number devpts_open stored.
    if (f->type == guest::S_IFCHR_ && f->tty.tty) return fill_stat(f->tty.tty->num, out);
    return fill_stat(f->devpts.num, out);
}

static int set_attr(int num, int attr, uint64_t value) {
    // Changes to the root, and of size, are accepted without storing anything.
    if (num == -1 || attr == ATTR_SIZE) return 0;
    lock(&ttys_lock);
    struct tty* t = pty_slave_ttys[num];
    if (!t || t == TTY_RESERVED) {
        unlock(&ttys_lock);
        return -ENOENT;
    }
    lock(&t->lock);
    if (attr == ATTR_UID) t->pty.uid = (uint32_t)value;
    if (attr == ATTR_GID) t->pty.gid = (uint32_t)value;
    if (attr == ATTR_MODE) t->pty.mode = (uint16_t)value;
    unlock(&t->lock);
    unlock(&ttys_lock);
    return 0;
}

static int devpts_setattr(struct mount*, const char* path, int attr, uint64_t value) {
    int n = parse_num(path);
    if (n < -1) return n;
    return set_attr(n, attr, value);
}

static int devpts_fsetattr(struct fd* f, int attr, uint64_t value) {
    int n = (f->type == guest::S_IFCHR_ && f->tty.tty) ? f->tty.tty->num : f->devpts.num;
    return set_attr(n, attr, value);
}

// The reverse of parse_num: the root gives the empty string, terminal 7 gives "/7".
static int devpts_getpath(struct fd* f, char* buf) {
    int n = (f->type == guest::S_IFCHR_ && f->tty.tty) ? f->tty.tty->num : f->devpts.num;
    if (n == -1)
        buf[0] = '\0';
    else
        snprintf(buf, MAX_PATH, "/%d", n);
    return 0;
}

// The folder lists "." and ".." first (both the root's, inode 1, as at the
// root of any mount), then each terminal a name can reach: offset 0 and 1
// are the two, 2 + n the terminal numbered n.
static int devpts_readdir(struct fd* f, dir_entry* out) {
    if (f->devpts.num != -1) die("fd->devpts.num == -1");
    if (f->offset < 2) {
        out->inode = 1;
        snprintf(out->name, sizeof(out->name), "%s", f->offset == 0 ? "." : "..");
        out->type = guest::DT_DIR_;
        f->offset++;
        return 1;
    }
    lock(&ttys_lock);
    for (uint64_t i = f->offset - 2; i < 4096; i++) {
        // (A number taken for a terminal still being made names nothing yet.)
        if (pty_slave_ttys[i] && pty_slave_ttys[i] != TTY_RESERVED) {
            unlock(&ttys_lock);
            out->inode = i + 3;
            snprintf(out->name, sizeof(out->name), "%d", (int)i);
            out->type = guest::dt_of_mode(guest::S_IFCHR_);
            // One past the entry just given: after terminal 5 the offset is 8, and the next call
            // starts its scan at 8 - 2 = 6.
            f->offset = i + 3;
            return 1;
        }
    }
    unlock(&ttys_lock);
    // Puts the next scan's start at 4096, so further calls keep answering 0.
    f->offset = 4096 + 2;
    return 0;
}

const struct fs_ops devptsfs = {
    .name = "devpts",
    .magic = 0x1cd1,
    .open = devpts_open,
    .stat = devpts_stat,
    .fstat = devpts_fstat,
    .setattr = devpts_setattr,
    .fsetattr = devpts_fsetattr,
    .getpath = devpts_getpath,
};
