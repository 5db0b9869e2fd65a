// Event counters (eventfd), process descriptors (pidfd) and inotify
// descriptors that accept watches but never report events.
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/kernel/task.h"

static bool nonblocking(struct fd* f) { return (fd_getflags(f) & guest::O_NONBLOCK_) != 0; }

static ssize_t eventfd_read(struct fd* f, void* buf, size_t size) {
    // The counter moves as 8 raw bytes, so a shorter buffer is refused before the lock is taken. A
    // larger one still yields exactly 8.
    if (size < 8) return -EINVAL;
    lock(&f->lock);
    // Tested again after each wake, because another reader may have emptied the counter first.
    while (f->eventfd.val == 0) {
        if (nonblocking(f)) {
            unlock(&f->lock);
            return -EAGAIN;
        }
        if (wait_for(&f->cond, &f->lock, nullptr) == -EINTR) {
            unlock(&f->lock);
            return -EINTR;
        }
    }
    // Semaphore mode hands out one unit per read, otherwise the read drains the counter. With val
    // 5, the first returns 1 and leaves 4, the second returns 5 and leaves 0.
    uint64_t taken = f->eventfd.semaphore ? 1 : f->eventfd.val;
    memcpy(buf, &taken, 8);
    f->eventfd.val -= taken;
    // Readers and writers sleep on the same cond, so each side rechecks its own condition on
    // waking.
    notify(&f->cond);
    unlock(&f->lock);
    poll_wakeup(f, guest::POLLOUT_);
    return 8;
}

static ssize_t eventfd_write(struct fd* f, const void* buf, size_t size) {
    if (size < 8) return -EINVAL;
    uint64_t v;
    memcpy(&v, buf, 8);
    // This value exceeds the counter's ceiling even when val is 0, so a blocking write would wait
    // forever.
    if (v == UINT64_MAX) return -EINVAL;
    lock(&f->lock);
    // The ceiling is UINT64_MAX - 1. With val at the ceiling, adding 1 gives UINT64_MAX and fails
    // the first test. Adding 3 wraps round to 1, which passes the first test and is caught by the
    // second.
    while (f->eventfd.val + v > 0xfffffffffffffffeull || f->eventfd.val + v < f->eventfd.val) {
        if (nonblocking(f)) {
            unlock(&f->lock);
            return -EAGAIN;
        }
        if (wait_for(&f->cond, &f->lock, nullptr) == -EINTR) {
            unlock(&f->lock);
            return -EINTR;
        }
    }
    f->eventfd.val += v;
    notify(&f->cond);
    unlock(&f->lock);
    poll_wakeup(f, guest::POLLIN_);
    return 8;
}

static int eventfd_poll(struct fd* f) {
    uint64_t v = __atomic_load_n(&f->eventfd.val, __ATOMIC_SEQ_CST);
    int r = 0;
    if (v) r |= guest::POLLIN_;
    // Writable means that at least 1 more fits. A larger write can still block or return EAGAIN.
    if (v < 0xfffffffffffffffeull) r |= guest::POLLOUT_;
    return r;
}

static const struct fd_ops eventfd_ops = {
    .read = eventfd_read, .write = eventfd_write, .poll = eventfd_poll, .record = 8};

int64_t sys_eventfd2(int64_t initval, int64_t flags) {
    constexpr int64_t kSemaphore = 1;
    if (flags & ~(int64_t)(guest::O_CLOEXEC_ | guest::O_NONBLOCK_ | kSemaphore)) return -EINVAL;
    struct fd* f = adhoc_fd_create(&eventfd_ops);
    if (!f) return -ENOMEM;
    // Only the low 32 bits count, so an initval of -1 starts the counter at 4294967295.
    f->eventfd.val = (uint32_t)initval;
    f->eventfd.semaphore = (flags & kSemaphore) != 0;
    f->stat.mode = 0600;
    f->flags = guest::O_RDWR_;
    return f_install(f, (int)flags);
}

// ---- pidfd ----

static struct lock pidfds_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
// Circular list whose head points at itself when empty. pidfds_lock guards its links.
static struct list pidfds = {&pidfds, &pidfds};

static int pidfd_poll(struct fd* f) { return __atomic_load_n(&f->pidfd.exited, __ATOMIC_SEQ_CST) ? guest::POLLIN_ : 0; }
static int pidfd_close(struct fd* f) {
    lock(&pidfds_lock);
    // Unlinking under the lock keeps pidfd_notify_exit from walking onto a descriptor that is
    // being closed.
    klist_remove(&f->pidfd.link);
    unlock(&pidfds_lock);
    return 0;
}
static const struct fd_ops pidfd_ops = {.poll = pidfd_poll, .close = pidfd_close};

int64_t sys_pidfd_open(int64_t pid, int64_t flags) {
    if (flags != 0 && flags != (int64_t)guest::O_NONBLOCK_) return -EINVAL;
    lock(&pids_lock);
    struct task* t = pid_get_task((int)pid);
    if (!t) {
        unlock(&pids_lock);
        return -ESRCH;
    }
    // Only a thread group's leader can be named; the id of another thread in the group gets
    // EINVAL.
    if (!t->group || t->group->leader != t) {
        unlock(&pids_lock);
        return -EINVAL;
    }
    unlock(&pids_lock);
    struct fd* f = adhoc_fd_create(&pidfd_ops);
    if (!f) return -ENOMEM;
    // Just the number is kept, not the task, so t is not used once pids_lock is released.
    f->pidfd.pid = (int32_t)pid;
    f->pidfd.exited = 0;
    f->flags = guest::O_RDWR_ | (uint32_t)flags;  // (read and write answer EINVAL)
    lock(&pidfds_lock);
    klist_add_tail(&pidfds, &f->pidfd.link);
    unlock(&pidfds_lock);
    return f_install(f, (int)flags | (int)guest::O_CLOEXEC_);
}

// The process a pidfd names, or EBADF for a descriptor that is none (and
// ESRCH once that process has ended: what its pid names now is another's).
int pidfd_process(int fdn, bool* ended) {
    fd_ref f(f_get(fdn));
    // The ops pointer serves as the type tag and must match before the pidfd fields are read.
    if (!f || f->ops != &pidfd_ops) return -EBADF;
    *ended = __atomic_load_n(&f->pidfd.exited, __ATOMIC_SEQ_CST) != 0;
    return f->pidfd.pid;
}

void pidfd_notify_exit(int pid) {
    lock(&pidfds_lock);
    // The walk goes on after a match, since several descriptors may name the same pid. exited is
    // set before the wakeup so that a woken poller sees it.
    for (list* l = pidfds.next; l != &pidfds; l = l->next) {
        struct fd* f = klist_entry(l, struct fd, pidfd.link);
        if (f->pidfd.pid == pid) {
            __atomic_store_n(&f->pidfd.exited, 1, __ATOMIC_SEQ_CST);
            poll_wakeup(f, guest::POLLIN_);
        }
    }
    unlock(&pidfds_lock);
}

// ---- inotify ----

static ssize_t inotify_read(struct fd* f, void*, size_t) {
    if (nonblocking(f)) return -EAGAIN;
    lock(&f->lock);
    // No event ever arrives, so any wakeup other than an interruption goes back to waiting.
    while (wait_for(&f->cond, &f->lock, nullptr) != -EINTR) {
    }
    unlock(&f->lock);
    return -EINTR;
}
static int inotify_poll(struct fd*) { return 0; }
static const struct fd_ops inotify_ops = {.read = inotify_read, .poll = inotify_poll};

int64_t sys_inotify_init1(int64_t flags) {
    if (flags & ~(int64_t)(guest::O_CLOEXEC_ | guest::O_NONBLOCK_)) return -EINVAL;
    struct fd* f = adhoc_fd_create(&inotify_ops);
    if (!f) return -ENOMEM;
    f->stat.mode = 0600;
    return f_install(f, (int)flags);
}

// Every watch gets the same descriptor, 1. The path and mask are ignored, so a bad path is not
// reported.
int64_t sys_inotify_add_watch(int64_t fdn, int64_t, int64_t) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (f->ops != &inotify_ops) return -EINVAL;
    return 1;
}

// Nothing was recorded when the watch was added, so any watch number is accepted.
int64_t sys_inotify_rm_watch(int64_t fdn, int64_t) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (f->ops != &inotify_ops) return -EINVAL;
    return 0;
}
