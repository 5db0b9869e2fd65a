// Terminals: the line discipline, termios, window size, job control, and
// the driver contract with whoever shows the output.
#pragma once

#include <cstdint>
#include "Emulator/fs/fs.h"

struct tty;

struct tty_driver_ops {
    int (*init)(struct tty* tty);
    int (*open)(struct tty* tty);
    int (*close)(struct tty* tty);
    int (*write)(struct tty* tty, const void* buf, size_t len, bool blocking);
    int (*ioctl)(struct tty* tty, int cmd, void* arg);
    void (*cleanup)(struct tty* tty);
    // A reader is about to sleep with no input to take: output the driver
    // holds back to gather it can go on now (optional; t->lock is held).
    void (*reader_waiting)(struct tty* tty);
};

struct tty_driver {
    const struct tty_driver_ops* ops;
    int major;
    struct tty** ttys;
    int limit;
};

struct tty {
    uint32_t refcount;
    struct tty_driver* driver;
    bool hung_up;
    bool opened_once;
    char buf[4096];
    bool line_end[4096];
    size_t bufsize;
    uint8_t packet_status;
    struct cond input_ready;
    struct cond input_space;
    guest::winsize winsize;
    guest::termios termios;
    int type;
    int num;
    int32_t session;
    int32_t fg_pgid;
    struct list fds;
    struct lock fds_lock;
    struct lock lock;
    struct {
        struct tty* other;
        uint16_t mode;
        uint32_t uid, gid;
        bool locked;
        bool packet_mode;
        bool other_closed;  // (a master's) every open of its slave closed
    } pty;
};

#define TTY_RESERVED ((struct tty*)1)

extern struct tty_driver* tty_drivers[256];
extern struct lock ttys_lock;
extern struct tty_driver pty_master, pty_slave;

struct tty* tty_get(struct tty_driver* driver, int major, int minor);
void tty_release(struct tty* tty);
int tty_open(struct tty* tty, struct fd* f);
ssize_t tty_input(struct tty* tty, const char* bytes, size_t len, bool blocking);
int tty_set_winsize(struct tty* tty, guest::winsize ws);
void tty_hangup(struct tty* tty);
// Wakes the readers and pollers of `tty` to look at it again (called and
// returns with its lock held, let go meanwhile).
void tty_wake(struct tty* tty);
int tty_device_open(int major, int minor, struct fd* f);

int ptmx_open(struct fd* f);
struct tty* pty_open_internal(struct tty_driver* driver);
bool pty_is_master(struct tty* tty);
// Initial termios of every new terminal.
void tty_apply_defaults(struct tty* tty);
