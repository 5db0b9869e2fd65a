// Waiting on several open files at once: emulated files announce readiness
// with poll_wakeup, host-backed files are watched by the host's epoll.
#pragma once

#include <cstdint>
#include "Emulator/fs/fs.h"

// Declares the set of watched files and the calls that fill, wake, wait on and destroy it. Each
// entry is linked twice, into its set through `entries` and into its file through `fds`, so a wait
// can walk the files and a wakeup can find the sets.
struct poll_entry {
    struct fd* fd;
    int fd_no;
    struct list entries;
    uint32_t types;
    uint64_t info;
    // Bits already told to an edge-triggered watcher; only others make it report again.
    uint32_t fired;
    bool disabled;
    struct poll* poll;
    struct list fds;
};

struct poll {
    struct list entries;
    int ep;  // host epoll descriptor
    // Both -1 while `waiters` is 0.
    int notify_pipe[2];
    int waiters;
    // Removed entries, kept allocated because a sleeping waiter may still receive their addresses.
    struct list retired;
    struct lock lock;
};

constexpr uint32_t EPOLLONESHOT_ = 1u << 30;
constexpr uint32_t EPOLLET_ = 1u << 31;

struct poll* poll_create();
bool poll_has_fd(struct poll* p, struct fd* f, int fd_no);
int poll_add_fd(struct poll* p, struct fd* f, int fd_no, uint32_t types, uint64_t info);
int poll_del_fd(struct poll* p, struct fd* f, int fd_no);
int poll_mod_fd(struct poll* p, struct fd* f, int fd_no, uint32_t types, uint64_t info);
void poll_cleanup_fd(struct fd* f);
void poll_wakeup(struct fd* f, uint32_t events);
// Returns 1 for an entry that counts towards poll_wait's result.
typedef int (*poll_callback_t)(void* context, uint32_t events, uint64_t info);
int poll_wait(struct poll* p, poll_callback_t cb, void* context, struct timespec* timeout);
void poll_destroy(struct poll* p);

int64_t sys_pselect(int64_t nfds, int64_t rd, int64_t wr, int64_t ex, int64_t timeout, int64_t mask);
int64_t sys_ppoll(int64_t fds, int64_t nfds, int64_t timeout, int64_t mask, int64_t mask_size);
int64_t sys_poll(uint64_t fds, uint64_t nfds, int64_t timeout_ms);
int64_t sys_epoll_create(int64_t flags);
int64_t sys_epoll_ctl(int64_t epfd, int64_t op, int64_t fd, int64_t event);
int64_t sys_epoll_pwait(int64_t epfd, int64_t events, int64_t maxevents, int64_t timeout, int64_t mask,
                        int64_t mask_size);
