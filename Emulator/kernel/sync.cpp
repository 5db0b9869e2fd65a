#include "Emulator/kernel/sync.h"

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The C library's assertion report (declared here because NDEBUG builds
// hide it).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

uint8_t ziv_verbose_trace_enabled = 0;

static struct lock fchdir_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

[[noreturn]] static void sync_fatal(const char* what, const char* where) {
    fprintf(stderr, "%s: %s failed\n", where, what);
    abort();
}
// Lock-count checks: a failure is a logic error in the caller, so the
// process stops with the standard assertion report.
#define SYNC_CHECK(cond, text, where) \
    do {                              \
        if (!(cond)) __assert_fail(text, "sync", __LINE__, where); \
    } while (0)

void lock_init(struct lock* l) {
    pthread_mutex_init(&l->m, nullptr);
    l->owner = 0;
}

void lock_destroy(struct lock* l) { pthread_mutex_destroy(&l->m); }

void lock(struct lock* l) {
    pthread_mutex_lock(&l->m);
    l->owner = pthread_self();
}

void unlock(struct lock* l) {
    l->owner = 0;
    pthread_mutex_unlock(&l->m);
}

bool trylock(struct lock* l) {
    if (pthread_mutex_trylock(&l->m) != 0) return false;
    l->owner = pthread_self();
    return true;
}

void wrlock_init(struct wrlock* l) {
    if (pthread_rwlock_init(&l->l, nullptr) != 0) {
        fprintf(stderr, "wrlock_init: pthread_rwlock_init failed\n");
        abort();
    }
    l->val = 0;
    l->file = nullptr;
    l->line = 0;
    l->pid = 0;
    l->writer_turns = 0;
    l->nudge_readers = nullptr;
    l->nudge_arg = nullptr;
}

void wrlock_destroy(struct wrlock* l) { pthread_rwlock_destroy(&l->l); }

void read_wrlock(struct wrlock* l) {
    if (pthread_rwlock_rdlock(&l->l) != 0) sync_fatal("pthread_rwlock_rdlock", "read_wrlock");
    SYNC_CHECK(__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) >= 0, "lock->val >= 0", "read_wrlock");
    __atomic_add_fetch(&l->val, 1, __ATOMIC_ACQ_REL);
}

void read_wrunlock(struct wrlock* l) {
    SYNC_CHECK(__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) > 0, "lock->val > 0", "read_wrunlock");
    __atomic_sub_fetch(&l->val, 1, __ATOMIC_ACQ_REL);
    if (pthread_rwlock_unlock(&l->l) != 0) sync_fatal("pthread_rwlock_unlock", "read_wrunlock");
}

constexpr uint32_t kWriterWaiting = 1;
constexpr uint32_t kWritersWaitingMask = 0xffff;
constexpr uint32_t kWriterTurn = 1u << 16;

void read_wrlock_behind_writers(struct wrlock* l) {
    uint32_t turns = __atomic_load_n(&l->writer_turns, __ATOMIC_SEQ_CST);
    if (__builtin_expect((turns & kWritersWaitingMask) != 0, 0)) {
        // One turn of writers is enough: the next writer to come waits for
        // this reader to be nudged out again, so readers and writers take
        // turns instead of either side starving the other.
        uint32_t first_turn = turns >> 16;
        while ((turns & kWritersWaitingMask) != 0 && (turns >> 16) == first_turn) {
            syscall(SYS_futex, &l->writer_turns, FUTEX_WAIT_PRIVATE, turns, nullptr, nullptr, 0);
            turns = __atomic_load_n(&l->writer_turns, __ATOMIC_SEQ_CST);
        }
    }
    read_wrlock(l);
}

static void write_taken(struct wrlock* l, const char* file, int line, const char* where) {
    SYNC_CHECK(__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) == 0, "lock->val == 0", where);
    __atomic_store_n(&l->val, -1, __ATOMIC_RELEASE);
    l->file = file;
    l->line = line;
    l->pid = ziv_current_pid();
}

int write_wrtrylock(struct wrlock* l, const char* file, int line) {
    int err = pthread_rwlock_trywrlock(&l->l);
    if (err == EBUSY || err == EDEADLK) return EBUSY;
    if (err != 0) sync_fatal("pthread_rwlock_trywrlock", "write_wrtrylock");
    write_taken(l, file, line, "write_wrtrylock");
    return 0;
}

void __write_wrlock(struct wrlock* l, const char* file, int line) {
    // Writers back off instead of blocking inside the host lock, so a reader
    // that is about to take the lock again never queues behind a writer.
    int err = pthread_rwlock_trywrlock(&l->l);
    if (__builtin_expect(err != 0, 0)) {
        if (err != EBUSY && err != EDEADLK) sync_fatal("pthread_rwlock_trywrlock", "__write_wrlock");
        // Readers that run translated code hold the lock until they stop:
        // they are nudged to stop, and find this writer waiting when they
        // come back for the lock (read_wrlock_behind_writers).
        __atomic_add_fetch(&l->writer_turns, kWriterWaiting, __ATOMIC_SEQ_CST);
        long delay_ns = 1000;
        for (;;) {
            if (l->nudge_readers) l->nudge_readers(l->nudge_arg);
            struct timespec ts = {0, delay_ns};
            nanosleep(&ts, nullptr);
            if (delay_ns < 100000) delay_ns *= 2;
            err = pthread_rwlock_trywrlock(&l->l);
            if (err == 0) break;
            if (err != EBUSY && err != EDEADLK) sync_fatal("pthread_rwlock_trywrlock", "__write_wrlock");
        }
        // One writer waiting fewer, one turn more, in one step: a reader
        // never sees the count drop without the turn.
        __atomic_add_fetch(&l->writer_turns, kWriterTurn - kWriterWaiting, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &l->writer_turns, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    write_taken(l, file, line, "__write_wrlock");
}

void write_wrunlock(struct wrlock* l) {
    SYNC_CHECK(__atomic_load_n(&l->val, __ATOMIC_ACQUIRE) == -1, "lock->val == -1", "write_wrunlock");
    l->file = nullptr;
    l->line = 0;
    l->pid = 0;
    __atomic_store_n(&l->val, 0, __ATOMIC_RELEASE);
    if (pthread_rwlock_unlock(&l->l) != 0) sync_fatal("pthread_rwlock_unlock", "write_wrunlock");
}

void cond_init(struct cond* c) { pthread_cond_init(&c->c, nullptr); }
void cond_destroy(struct cond* c) { pthread_cond_destroy(&c->c); }
void notify(struct cond* c) { pthread_cond_broadcast(&c->c); }
void notify_once(struct cond* c) { pthread_cond_signal(&c->c); }

int wait_for_ignore_signals(struct cond* c, struct lock* l, const struct timespec* timeout) {
    ziv_wait_set_waiting(c, l);
    int rc = 0;
    l->owner = 0;
    if (timeout) {
        struct timespec abs;
        clock_gettime(CLOCK_REALTIME, &abs);
        abs.tv_sec += timeout->tv_sec;
        abs.tv_nsec += timeout->tv_nsec;
        if (abs.tv_nsec >= 1000000000) {
            abs.tv_sec++;
            abs.tv_nsec -= 1000000000;
        }
        ziv_wait_set_asleep(true);
        if (pthread_cond_timedwait(&c->c, &l->m, &abs) == ETIMEDOUT) rc = -110;
    } else {
        ziv_wait_set_asleep(true);
        pthread_cond_wait(&c->c, &l->m);
    }
    ziv_wait_set_asleep(false);
    l->owner = pthread_self();
    ziv_wait_set_waiting(nullptr, nullptr);
    return rc;
}

int wait_for(struct cond* c, struct lock* l, const struct timespec* timeout) {
    // Registered before the check: a sender that finds the waiting
    // condition wakes it under the same lock, so no signal falls between.
    ziv_wait_set_waiting(c, l);
    if (ziv_wait_signal_check(l) != 0) {
        ziv_wait_set_waiting(nullptr, nullptr);
        return -4;
    }
    int rc = wait_for_ignore_signals(c, l, timeout);
    if (rc == -110) return rc;
    if (ziv_wait_signal_check(l) != 0) return -4;
    return 0;
}

void ziv_set_verbose_trace(bool on) { ziv_verbose_trace_enabled = on ? 1 : 0; }

void lock_fchdir(int host_fd) {
    lock(&fchdir_lock);
    if (fchdir(host_fd) != 0) perror("fchdir");
}

void unlock_fchdir() { unlock(&fchdir_lock); }

// A wake-up (SIGUSR1) that comes after a thread has looked at its signals
// but before its blocking host call has begun would be spent on nothing, and
// the call would sleep through it. Blocking calls go through this stub: the
// handler marks the thread as woken, and a wake-up that lands between the
// stub's look at the mark and its system call instruction moves the thread
// past the call, which then answers -513 (not begun) instead of sleeping.
extern "C" long ziv_cp_syscall(volatile int* woken, long nr, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" char ziv_cp_begin[], ziv_cp_end[], ziv_cp_cancel[];
#if defined(__x86_64__)
asm(R"(
    .text
    .globl ziv_cp_syscall
    .hidden ziv_cp_syscall
    .type ziv_cp_syscall,@function
ziv_cp_syscall:
    mov %rdi, %r11
    mov %rsi, %rax
    mov %rdx, %rdi
    mov %rcx, %rsi
    mov %r8, %rdx
    mov %r9, %r10
    mov 8(%rsp), %r8
    mov 16(%rsp), %r9
    .globl ziv_cp_begin
    .hidden ziv_cp_begin
ziv_cp_begin:
    cmpl $0, (%r11)
    jne ziv_cp_cancel
    syscall
    .globl ziv_cp_end
    .hidden ziv_cp_end
ziv_cp_end:
    ret
    .globl ziv_cp_cancel
    .hidden ziv_cp_cancel
ziv_cp_cancel:
    mov $-513, %rax
    ret
    .size ziv_cp_syscall, .-ziv_cp_syscall
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .globl ziv_cp_syscall
    .hidden ziv_cp_syscall
    .type ziv_cp_syscall,%function
ziv_cp_syscall:
    mov x9, x0
    mov x8, x1
    mov x0, x2
    mov x1, x3
    mov x2, x4
    mov x3, x5
    mov x4, x6
    mov x5, x7
    .globl ziv_cp_begin
    .hidden ziv_cp_begin
ziv_cp_begin:
    ldr w10, [x9]
    cbnz w10, ziv_cp_cancel
    svc #0
    .globl ziv_cp_end
    .hidden ziv_cp_end
ziv_cp_end:
    ret
    .globl ziv_cp_cancel
    .hidden ziv_cp_cancel
ziv_cp_cancel:
    mov x0, #-513
    ret
    .size ziv_cp_syscall, .-ziv_cp_syscall
)");
#else
#error "blocking host calls need a stub for this host"
#endif

static thread_local volatile int host_woken;

static void sigusr1_handler(int, siginfo_t*, void* context) {
    host_woken = 1;
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    auto pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    if (pc >= (uintptr_t)ziv_cp_begin && pc < (uintptr_t)ziv_cp_end)
        uc->uc_mcontext.gregs[REG_RIP] = (greg_t)(uintptr_t)ziv_cp_cancel;
#else
    auto pc = (uintptr_t)uc->uc_mcontext.pc;
    if (pc >= (uintptr_t)ziv_cp_begin && pc < (uintptr_t)ziv_cp_end) uc->uc_mcontext.pc = (uintptr_t)ziv_cp_cancel;
#endif
}

void install_sigusr1_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = sigusr1_handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, nullptr);
}

// A call on a description of a file of its own, opened through
// /proc/self/fd with `flags`: -1 (errno EOPNOTSUPP) when it cannot be
// opened.
static long call_on_own_description(int fd, int flags, long nr, long a2, long a3) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int own = open(path, flags | O_CLOEXEC);
    if (own < 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    long r = syscall(nr, own, a2, a3);
    const int e = errno;
    close(own);
    errno = e;
    return r;
}

namespace {
// A wake-up of the thread's own (SIGUSR1, as a guest signal's), for a call
// made with a reason to stop waiting that has no form that cannot wait:
// should it wait after all (another thread took the connection or the
// bytes a poll saw, a connect finds the backlog full), nothing else would
// break it off, the reason's own wake-up having come before the call.
// Armed, it comes at once and again until it is disarmed.
struct own_wakeup {
    timer_t id{};
    bool made = false;
    ~own_wakeup() {
        if (made) timer_delete(id);
    }
    bool set(bool on) {
        if (!made) {
            if (!on) return true;
            struct sigevent ev;
            memset(&ev, 0, sizeof(ev));
            ev.sigev_notify = SIGEV_THREAD_ID;
            ev.sigev_signo = SIGUSR1;
            ev._sigev_un._tid = gettid();
            if (timer_create(CLOCK_MONOTONIC, &ev, &id) != 0) return false;
            made = true;
        }
        struct itimerspec when{};
        if (on) {
            when.it_value.tv_nsec = 100 * 1000;
            when.it_interval.tv_nsec = 1000 * 1000;
        }
        return timer_settime(id, 0, &when, nullptr) == 0;
    }
};
thread_local own_wakeup own_wake;
}  // namespace

// The call made through the stub with the thread's own wake-up armed: it
// answers at once, or EINTR if it began to wait. -513 when the wake-up
// cannot be had.
static long call_with_own_wakeup(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    for (;;) {
        if (!own_wake.set(true)) return -513;
        host_woken = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        long r = ziv_cp_syscall(&host_woken, nr, a1, a2, a3, a4, a5, a6);
        own_wake.set(false);
        if (r != -513) return r;
        // (The wake-up came before the call began: it is made again.)
    }
}

// With a reason to stop waiting, the call made so that it cannot wait:
// its form that answers EAGAIN instead where it has one, else made only
// if its file polls ready (a connect, which no poll foretells, at once),
// with a wake-up of its own that breaks it off should it wait after all.
// -513 when it would wait (a call that would not, on a file that never
// waits, is made as it is and answers as it would: EAGAIN on a
// non-blocking file).
static long call_without_waiting(int fd, short events, long nr, long a1, long a2, long a3, long a4, long a5,
                                 long a6) {
    const int fl = fcntl(fd, F_GETFL);
    bool nonblocking = fl >= 0 && (fl & O_NONBLOCK);
    long r = -EOPNOTSUPP;
    switch (nr) {
        case SYS_recvfrom:
        case SYS_sendto:
            nonblocking = nonblocking || (a4 & MSG_DONTWAIT);
            r = syscall(nr, a1, a2, a3, a4 | MSG_DONTWAIT, a5, a6);
            break;
        case SYS_recvmsg:
        case SYS_sendmsg:
            nonblocking = nonblocking || (a3 & MSG_DONTWAIT);
            r = syscall(nr, a1, a2, a3 | MSG_DONTWAIT, a4, a5, a6);
            break;
        case SYS_read:
        case SYS_write: {
            struct stat st;
            // (A file's reads and writes never wait for long.)
            if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
                long q = syscall(nr, a1, a2, a3, a4, a5, a6);
                return q == -1 ? -errno : q;
            }
            struct iovec v = {reinterpret_cast<void*>(a2), (size_t)a3};
            r = syscall(nr == SYS_read ? SYS_preadv2 : SYS_pwritev2, a1, &v, 1, -1L, -1L, RWF_NOWAIT);
            if (r == -1 && errno == EOPNOTSUPP && S_ISFIFO(st.st_mode)) {
                // A pipe opened by a path (a named FIFO, or a pipe reopened
                // through /proc/self/fd) takes no RWF_NOWAIT: the call goes
                // through a non-blocking description of the same pipe of its
                // own, so that a write longer than the room writes what fits
                // and a read another reader emptied first answers EAGAIN,
                // instead of waiting after a poll said ready. (A FIFO with
                // no reader cannot be opened so: the write below answers
                // EPIPE at once.)
                r = call_on_own_description(fd, (nr == SYS_read ? O_RDONLY : O_WRONLY) | O_NONBLOCK, nr, a2, a3);
            } else if (r == -1 && errno == EOPNOTSUPP && S_ISCHR(st.st_mode) && isatty(fd)) {
                // A terminal writes nothing while a signal is pending, room
                // or not. It reads what it has (fewer bytes than VMIN asks
                // for too, which a poll does not call ready), through a
                // non-blocking description of its own so that a read
                // another reader emptied first answers EAGAIN. (Opening a
                // pseudo-terminal's master makes a new one: that one is
                // read after a poll.)
                if (nr == SYS_write) return -513;
                const bool master = major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
                if (!master) r = call_on_own_description(fd, O_RDONLY | O_NONBLOCK | O_NOCTTY, nr, a2, a3);
            }
            break;
        }
        default: break;
    }
    if (r == -1) r = -errno;
    if (r == -EOPNOTSUPP || r == -EINVAL) {
        // (A call that cannot wait is simply made: a wake-up that came
        // meanwhile must not turn it into an EINTR.)
        if (nonblocking) {
            long q = syscall(nr, a1, a2, a3, a4, a5, a6);
            return q == -1 ? -errno : q;
        }
        if (nr != SYS_connect) {
            struct pollfd p = {fd, events, 0};
            int n;
            do n = ::poll(&p, 1, 0);
            while (n < 0 && errno == EINTR);
            if (n == 0) return -513;
        }
        return call_with_own_wakeup(nr, a1, a2, a3, a4, a5, a6);
    }
    if (r == -EAGAIN && !nonblocking) return -513;
    return r;
}

long host_call_unless_woken(bool (*woken)(void*), void* arg, int fd, short events, long nr, long a1, long a2,
                            long a3, long a4, long a5, long a6) {
    for (;;) {
        host_woken = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (woken && woken(arg)) {
            // An open waits only for a FIFO's other end, which no poll
            // foretells and no flag forbids without changing what it opens:
            // it is made, and broken off should it wait.
            if (nr == SYS_openat || nr == SYS_openat2) return call_with_own_wakeup(nr, a1, a2, a3, a4, a5, a6);
            // The call is made only if it does not wait; one that would is
            // not begun.
            if (fd < 0 || !events) return -513;
            return call_without_waiting(fd, events, nr, a1, a2, a3, a4, a5, a6);
        }
        long r = ziv_cp_syscall(&host_woken, nr, a1, a2, a3, a4, a5, a6);
        if (r == -513) continue;  // woken as it went in: the look above decides
        if (r == -EINTR && woken && woken(arg)) return r;
        if (r == -EINTR) continue;  // (a wake-up with no reason)
        return r;
    }
}
