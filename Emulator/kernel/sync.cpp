#include "Emulator/kernel/sync.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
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
        if (pthread_cond_timedwait(&c->c, &l->m, &abs) == ETIMEDOUT) rc = -110;
    } else {
        pthread_cond_wait(&c->c, &l->m);
    }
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

void sigusr1_handler(int) {}
