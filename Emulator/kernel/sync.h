// Kernel locking primitives: an owner-recording mutex, a reader/writer lock
// with a reader count and writer record, conditions whose waits a guest
// signal can interrupt.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

struct lock {
    pthread_mutex_t m;
    pthread_t owner;  // informational; 0 when free
};

struct wrlock {
    pthread_rwlock_t l;
    int32_t val;       // 0 free, -1 writer, n > 0 readers (atomic)
    const char* file;  // current writer's source file
    int32_t line;
    int32_t pid;
    // Writers that found the lock held and wait for it (low 16 bits), and
    // the number of such waits that ended with the lock taken (high 16
    // bits, wrapping): the word readers at read_wrlock_behind_writers sleep
    // on (atomic).
    uint32_t writer_turns;
    // Called while a writer waits (null: nothing to do): asks readers that
    // hold the lock for long to let it go.
    void (*nudge_readers)(void* arg);
    void* nudge_arg;
};

struct cond {
    pthread_cond_t c;
};

void lock_init(struct lock* l);
void lock_destroy(struct lock* l);
void lock(struct lock* l);
void unlock(struct lock* l);
// true when taken.
bool trylock(struct lock* l);

void wrlock_init(struct wrlock* l);
void wrlock_destroy(struct wrlock* l);
void read_wrlock(struct wrlock* l);
void read_wrunlock(struct wrlock* l);
// The read side for a holder that keeps it for long stretches and lets go
// of it when nudged (the run of translated code): while a writer waits, it
// first waits for that writer to have taken the lock, so that a writer is
// never starved by such holders taking the lock again one after another.
// Short holders use read_wrlock (they may already hold the read side).
void read_wrlock_behind_writers(struct wrlock* l);
// Takes the write side with the back-off spin (never blocks in the host
// lock); while it waits, the lock's readers are nudged.
void __write_wrlock(struct wrlock* l, const char* file, int line);
// 0 taken, EBUSY when held; any other host failure is fatal.
int write_wrtrylock(struct wrlock* l, const char* file, int line);
void write_wrunlock(struct wrlock* l);
#define write_wrlock(l) __write_wrlock((l), __FILE__, __LINE__)

void cond_init(struct cond* c);
void cond_destroy(struct cond* c);
void notify(struct cond* c);
void notify_once(struct cond* c);
// Caller holds l. 0 when woken, -EINTR (-4) when an unblocked signal is
// pending, -ETIMEDOUT (-110) when the relative timeout passed.
int wait_for(struct cond* c, struct lock* l, const struct timespec* timeout);
int wait_for_ignore_signals(struct cond* c, struct lock* l, const struct timespec* timeout);

// Verbose tracing of the memory diagnostics.
extern uint8_t ziv_verbose_trace_enabled;
void ziv_set_verbose_trace(bool on);

// Brackets host calls that need the process working directory.
void lock_fchdir(int host_fd);
void unlock_fchdir();

// Installs the host SIGUSR1 handler that wakes threads out of blocking host
// calls (see host_call_unless_woken).
void install_sigusr1_handler();
// Makes host system call `nr`, which may wait, unless `woken(arg)` says the
// thread has a reason to stop waiting: looked at before the call and after
// each host EINTR, with no gap a SIGUSR1 sent after that reason came could
// fall into. With a reason, the call is still made, in its form that cannot
// wait: a socket call with MSG_DONTWAIT, a read or write of a pipe with
// RWF_NOWAIT (of a pipe opened by a path, which takes no RWF_NOWAIT,
// through a non-blocking description of its own, and so is a terminal's
// read; a terminal's write is not begun, as Linux's writes nothing with a
// signal pending), a regular file's as it is. Only a call without such a
// form (an accept, a pseudo-terminal master's read) falls back to a poll:
// made, through the wake-safe stub, if `fd` polls ready for `events`, with
// a wake-up of the thread's own armed that breaks it off (-EINTR) should it
// wait after all, as when another thread took what the poll saw; a connect
// is made so at once, and so is an open (openat, openat2, whatever `fd` and
// `events`), which waits only for a FIFO's other end. One that would wait
// is not begun (-513), and so is every other call when `fd` is -1 or
// `events` 0; on a non-blocking file it
// answers EAGAIN as it would. -EINTR when the call was broken off with a reason; a host
// EINTR without one, the call is made again.
// Answers the kernel's raw result (-errno on failure). `woken` null: the
// call is made, and made again after each host EINTR.
long host_call_unless_woken(bool (*woken)(void*), void* arg, int fd, short events, long nr, long a1 = 0, long a2 = 0,
                            long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);

// ---- Provided by the kernel's task and signal code ----
// -EINTR (-4) when the current task has a pending signal it does not block,
// else 0 (also without a current task).  `held` is the lock the caller
// holds; the check takes the task's sighand lock unless it is that lock.
int ziv_wait_signal_check(struct lock* held);
// Records (c, l) as the current task's waiting condition, or clears it with
// (nullptr, nullptr); does nothing without a current task.
void ziv_wait_set_waiting(struct cond* c, struct lock* l);
// Marks the current task as asleep in its condition wait, or no more so
// (what /proc reads as sleeping); does nothing without a current task.
void ziv_wait_set_asleep(bool asleep);
// Guest pid of the current task, -1 without one.
int ziv_current_pid();
