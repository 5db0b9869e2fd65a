// Futexes (waiters sleep on a private pipe per task, so that a wait can be
// timed and interrupted) and the thread-address calls.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

namespace {
// One futex exists per (mem, addr) pair in use. Its refcount counts the calls working on it plus
// the waiters in its queue, so it stays allocated as long as either needs it. All fields are
// guarded by futex_lock.
struct futex {
    uint32_t refcount;
    struct mem* mem;
    uint64_t addr;
    struct list queue;
    struct list chain;
};
// Lives on the stack of futex_wait and is linked into a futex's queue from there, so futex_wait
// must not return while it is still linked.
struct waiter {
    struct list link;
    // A requeue changes this under futex_lock, so the reference to drop at the end is the one
    // named here, not the futex the wait began on.
    struct futex* f;
    struct task* task;
};
struct list buckets[4096];
struct lock futex_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

struct list* bucket_of(struct mem* mem, uint64_t addr) {
    // Only the low 12 bits pick the bucket: with the same mem, 0x1000 and 0x2000 share one. That
    // is why the lookup compares both mem and addr.
    struct list* b = &buckets[((uintptr_t)mem ^ addr) & 0xfff];
    // The static array starts zeroed, so a null next marks a bucket not used yet. Callers hold
    // futex_lock, which keeps two threads from initialising it at once.
    if (!b->next) klist_init(b);
    return b;
}

// futex_lock held on return (unless null).
struct futex* futex_get_locked(struct mem* mem, uint64_t addr) {
    // The caller takes futex_lock first and releases it itself, also after a null result. A
    // missing futex is created, so even a wake with no waiters gets one. Each successful get needs
    // a matching futex_put_locked.
    struct list* b = bucket_of(mem, addr);
    for (list* l = b->next; l != b; l = l->next) {
        auto* f = klist_entry(l, struct futex, chain);
        if (f->mem == mem && f->addr == addr) {
            f->refcount++;
            return f;
        }
    }
    auto* f = (struct futex*)calloc(1, sizeof(struct futex));
    if (!f) return nullptr;
    f->refcount = 1;
    f->mem = mem;
    f->addr = addr;
    klist_init(&f->queue);
    klist_add_head(b, &f->chain);
    return f;
}

void futex_put_locked(struct futex* f) {
    if (--f->refcount == 0) {
        // Each queued waiter holds a reference, so a count of zero with a non-empty queue means
        // the counting is broken.
        if (!klist_empty(&f->queue)) die("list_empty(&futex->queue)");
        klist_remove(&f->chain);
        free(f);
    }
}

int load_word(struct mem* mem, uint64_t addr, uint32_t* out) {
    // Runs with futex_lock held in the wait and requeue paths, which sets the order: futex_lock
    // first, then mem->lock.
    read_wrlock(&mem->lock);
    int r = mem_read(mem, addr, out, 4);
    read_wrunlock(&mem->lock);
    return r;
}

void wake_waiter(struct waiter* w) {
    // The waiter's reference is not dropped here; futex_wait does that once it runs again. The
    // null next tells it that it has already been unlinked.
    klist_remove(&w->link);
    w->link.next = nullptr;
    if (w->task->futex_pipe[1] >= 0) {
        // The write result can be ignored: the pipe is non-blocking, and if it is full it is
        // readable anyway, so the poll in futex_wait still returns.
        char b = 1;
        (void)!write(w->task->futex_pipe[1], &b, 1);
    }
}

// Wakes up to n waiters of f and moves up to n2 further waiters to f2.
int wakelike(struct futex* f, int n, struct futex* f2, int n2) {
    // Waiters leave from the front and join at the tail, so the longest waiting go first. With 5
    // waiters, n = 1 and n2 = 3, one wakes, three move, one stays and the result is 4. A null f2
    // means wake only.
    int woken = 0, moved = 0;
    while (!klist_empty(&f->queue) && woken < n) {
        auto* w = klist_entry(f->queue.next, struct waiter, link);
        wake_waiter(w);
        woken++;
    }
    while (f2 && !klist_empty(&f->queue) && moved < n2) {
        auto* w = klist_entry(f->queue.next, struct waiter, link);
        klist_remove(&w->link);
        // The caller's own reference plus this waiter's make at least two. The waiter's reference
        // moves with it to f2, so both counts must change together with w->f.
        if (f->refcount <= 1) die("futex->refcount > 1");
        f->refcount--;
        f2->refcount++;
        w->f = f2;
        klist_add_tail(&f2->queue, &w->link);
        moved++;
    }
    return woken + moved;
}

int futex_wait(uint64_t addr, uint32_t val, const struct timespec* timeout) {
    struct task* t = current;
    struct mem* mem = t->mem;
    // The lock is held from before the word is read until the waiter is queued. A futex_wake in
    // between would otherwise find an empty queue and its wake would be lost.
    lock(&futex_lock);
    struct futex* f = futex_get_locked(mem, addr);
    if (!f) {
        unlock(&futex_lock);
        return -ENOMEM;
    }
    uint32_t cur;
    if (load_word(mem, addr, &cur)) {
        futex_put_locked(f);
        unlock(&futex_lock);
        return -EFAULT;
    }
    if (cur != val) {
        futex_put_locked(f);
        unlock(&futex_lock);
        return -EAGAIN;
    }
    // The pipe is made at the task's first wait and kept for later ones. After a failure both ends
    // go back to -1, so the next wait tries again.
    if (t->futex_pipe[0] < 0) {
        if (pipe2(t->futex_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
            t->futex_pipe[0] = t->futex_pipe[1] = -1;
            futex_put_locked(f);
            unlock(&futex_lock);
            return -ENOMEM;
        }
    }
    char drain[64];
    // A wake that came just as an earlier wait timed out can leave a byte behind, which would end
    // this wait at once. Draining before futex_lock is released cannot swallow the byte of a wake
    // meant for this wait.
    while (read(t->futex_pipe[0], drain, sizeof(drain)) > 0) {
    }
    struct waiter w = {{}, f, t};
    klist_add_tail(&f->queue, &w.link);
    unlock(&futex_lock);
    // A fixed end time keeps the repeated polls below from stretching the timeout. The 0 for no
    // timeout is never compared, as the loop tests timeout itself.
    uint64_t deadline = timeout ? monotonic_ns() + (uint64_t)timeout->tv_sec * 1000000000ull + (uint64_t)timeout->tv_nsec : 0;
    __atomic_store_n(&t->futex_waiting, 1, __ATOMIC_RELAXED);
    int result;
    while (true) {
        // Each poll lasts at most 100 ms, so a group exit, a pending signal or a changed word is
        // noticed even when no byte arrives.
        int ms = 100;
        if (timeout) {
            uint64_t now = monotonic_ns();
            if (now >= deadline) {
                result = -ETIMEDOUT;
                break;
            }
            uint64_t left = deadline - now;
            // poll counts whole milliseconds, so the rest is slept off separately. With 2,700,000
            // ns left, poll gets 2 ms; the next round has at most 700,000 ns, sleeps that and
            // polls once with 0 before the deadline test ends the wait.
            if (left < 1000000) {
                struct timespec s = {0, (long)left};
                nanosleep(&s, nullptr);
                ms = 0;
            } else if (left / 1000000 < 100) {
                ms = (int)(left / 1000000);
            }
        }
        struct pollfd p = {t->futex_pipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) {
            while (read(t->futex_pipe[0], drain, sizeof(drain)) > 0) {
            }
            result = 0;
            break;
        }
        if (t->group && t->group->doing_group_exit) {
            result = -EINTR;
            break;
        }
        if (signal_pending_unblocked(t)) {
            result = -EINTR;
            break;
        }
        if (load_word(mem, addr, &cur)) {
            result = -EFAULT;
            break;
        }
        // A changed word counts as a wake, even if nobody called futex_wake.
        if (cur != val) {
            result = 0;
            break;
        }
    }
    __atomic_store_n(&t->futex_waiting, 0, __ATOMIC_RELAXED);
    lock(&futex_lock);
    // After a timeout, signal or fault the waiter may still be queued, and must be unlinked before
    // its stack frame goes away. The test needs futex_lock, since a wake or requeue may be
    // changing the link.
    if (w.link.next) klist_remove(&w.link);
    futex_put_locked(w.f);
    unlock(&futex_lock);
    return result;
}
}  // namespace

int futex_wake(uint64_t addr, int count) {
    struct mem* mem = current->mem;
    if (!mem) return 0;
    lock(&futex_lock);
    // With no waiters this makes a fresh futex, wakes nobody, and the put below frees it again,
    // giving 0.
    struct futex* f = futex_get_locked(mem, addr);
    if (!f) {
        unlock(&futex_lock);
        return -ENOMEM;
    }
    int r = wakelike(f, count, nullptr, 0);
    futex_put_locked(f);
    unlock(&futex_lock);
    return r;
}

int64_t futex_wait_on(const int64_t args[6], uint64_t deadline) {
    // Takes up an interrupted wait with the time left until the original deadline, so repeated
    // signals do not lengthen it. A deadline already past gives a zero timeout: the word is still
    // checked first, giving -EAGAIN if it changed and normally -ETIMEDOUT if not.
    uint64_t now = monotonic_ns();
    uint64_t left = deadline > now ? deadline - now : 0;
    struct timespec ts = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
    int r = futex_wait((uint64_t)args[0], (uint32_t)args[2], &ts);
    if (r == -EINTR) note_restart(98, args, deadline);
    return r;
}

int64_t sys_futex(int64_t uaddr, int64_t op, int64_t val, int64_t timeout_or_val2, int64_t uaddr2, int64_t val3) {
    // The two flag bits are stripped to get the command: op 393 is 9 + 128 + 256, so cmd is 9. Bit
    // 256 is looked at again below to choose the clock.
    int cmd = (int)op & ~(128 | 256);
    struct mem* mem = current->mem;
    switch (cmd) {
        case 0:
        case 9: {
            struct timespec ts, *timeout = nullptr;
            if (timeout_or_val2) {
                guest::timespec g;
                if (user_get((uint64_t)timeout_or_val2, g)) return -EFAULT;
                ts = {(time_t)g.sec, (long)g.nsec};
                if (cmd == 9) {
                    struct timespec now;
                    clock_gettime((op & 256) ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
                    // Command 9 gives an end time, while futex_wait takes a span. From 10.9 s to
                    // 12.1 s this is 2 s minus 800,000,000 ns, so 1 s and 200,000,000 ns. An end
                    // already past becomes 0.
                    int64_t d = (ts.tv_sec - now.tv_sec) * 1000000000ll + (ts.tv_nsec - now.tv_nsec);
                    if (d < 0) d = 0;
                    ts = {(time_t)(d / 1000000000ll), (long)(d % 1000000000ll)};
                }
                timeout = &ts;
            }
            // Taken before the wait, so that time already spent waiting counts when the call is
            // restarted.
            uint64_t deadline = timeout ? monotonic_ns() + (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec : 0;
            int r = futex_wait((uint64_t)uaddr, (uint32_t)val, timeout);
            // A wait for a span goes on for what is left of it; one to an
            // end of the clock runs again as it was asked.
            if (r == -EINTR && timeout && cmd == 0) {
                const int64_t args[6] = {uaddr, op, val, timeout_or_val2, uaddr2, val3};
                note_restart(98, args, deadline);
            }
            return r;
        }
        case 1:
        case 10: return futex_wake((uint64_t)uaddr, (int)val);
        case 3:
        case 4: {
            // For command 4 the comparison and the move happen under one hold of futex_lock, so no
            // other wait, wake or requeue comes between them.
            lock(&futex_lock);
            if (cmd == 4) {
                uint32_t cur;
                if (load_word(mem, (uint64_t)uaddr, &cur)) {
                    unlock(&futex_lock);
                    return -EFAULT;
                }
                if (cur != (uint32_t)val3) {
                    unlock(&futex_lock);
                    return -EAGAIN;
                }
            }
            struct futex* f = futex_get_locked(mem, (uint64_t)uaddr);
            struct futex* f2 = f ? futex_get_locked(mem, (uint64_t)uaddr2) : nullptr;
            if (!f || !f2) {
                if (f) futex_put_locked(f);
                unlock(&futex_lock);
                return -ENOMEM;
            }
            // In this command the fourth argument is a count, the most waiters to move, not a
            // pointer to a time.
            int r = wakelike(f, (int)val, f2, (int)(uint32_t)timeout_or_val2);
            futex_put_locked(f2);
            futex_put_locked(f);
            unlock(&futex_lock);
            return r;
        }
        case 5: {
            // val3 packs four fields, the two 12-bit arguments being signed (0xfff is -1). For
            // 0x14001003, opc is 1, cmpc is 4, oparg is 1 and cmparg is 3: add 1 to the word at
            // uaddr2, and wake its waiters too if the old value was above 3.
            uint32_t v3 = (uint32_t)val3;
            int32_t oparg = (int32_t)(v3 << 8) >> 20;
            int32_t cmparg = (int32_t)(v3 << 20) >> 20;
            int opc = (v3 >> 28) & 7, cmpc = (v3 >> 24) & 15;
            // The top bit makes oparg a shift count, so 5 becomes 32. A bad count is refused
            // before the word is touched.
            if (v3 & 0x80000000u) {
                if (oparg > 31 || oparg < 0) return -EINVAL;
                oparg = 1 << oparg;
            }
            struct word_op {
                int opc;
                uint32_t oparg;
                bool known;
            } wop = {opc, (uint32_t)oparg, true};
            auto update = [](uint32_t* p, void* a) -> uint32_t {
                word_op* w = static_cast<word_op*>(a);
                switch (w->opc) {
                    case 0: return __atomic_exchange_n(p, w->oparg, __ATOMIC_SEQ_CST);
                    case 1: return __atomic_fetch_add(p, w->oparg, __ATOMIC_SEQ_CST);
                    case 2: return __atomic_fetch_or(p, w->oparg, __ATOMIC_SEQ_CST);
                    // Clears the bits of oparg: 7 with oparg 2 becomes 5.
                    case 3: return __atomic_fetch_and(p, ~w->oparg, __ATOMIC_SEQ_CST);
                    case 4: return __atomic_fetch_xor(p, w->oparg, __ATOMIC_SEQ_CST);
                }
                // Touched, as Linux faults in the word before it looks at the op.
                w->known = false;
                return *(volatile uint32_t*)p;
            };
            uint32_t old;
            // mem->lock is released before futex_lock is taken. Holding both here would reverse
            // the order used by futex_wait and could deadlock.
            read_wrlock(&mem->lock);
            const int fault = mem_update_word(mem, (uint64_t)uaddr2, update, &wop, &old);
            read_wrunlock(&mem->lock);
            if (fault) return -EFAULT;
            if (!wop.known) return -ENOSYS;
            // The comparison is signed and uses the value from before the update.
            int32_t o = (int32_t)old;
            bool hit;
            switch (cmpc) {
                case 0: hit = o == cmparg; break;
                case 1: hit = o != cmparg; break;
                case 2: hit = o < cmparg; break;
                case 3: hit = o <= cmparg; break;
                case 4: hit = o > cmparg; break;
                case 5: hit = o >= cmparg; break;
                default: return -ENOSYS;
            }
            lock(&futex_lock);
            struct futex* f = futex_get_locked(mem, (uint64_t)uaddr);
            if (!f) {
                unlock(&futex_lock);
                return -ENOMEM;
            }
            int r = wakelike(f, (int)val, nullptr, 0);
            futex_put_locked(f);
            if (hit) {
                // The waiters on uaddr are woken whatever the comparison says; those on uaddr2
                // only on a hit. If this get fails, the count of those already woken is still
                // returned.
                struct futex* f2 = futex_get_locked(mem, (uint64_t)uaddr2);
                if (f2) {
                    r += wakelike(f2, (int)(uint32_t)timeout_or_val2, nullptr, 0);
                    futex_put_locked(f2);
                }
            }
            unlock(&futex_lock);
            return r;
        }
        default:
            ziv_printk("SYS_FUTEX: unsupported op=%d (cmd=%d) uaddr=%#x val=%d uaddr2=%#x val3=%#x pid=%d comm=%s\n",
                       (int)op, cmd, (unsigned)uaddr, (int)val, (unsigned)uaddr2, (unsigned)val3, current->pid,
                       current->comm);
            return -EINVAL;
    }
}

int64_t sys_set_tid_address(int64_t addr) {
    // The address is only stored, not checked. The pid doubles as the thread id here, as it does
    // in robust_owner_died.
    current->clear_tid = (uint64_t)addr;
    return current->pid;
}

namespace {
// The three masks split the 32-bit word without overlap: two flag bits and 30 bits of owner id.
constexpr uint32_t FUTEX_WAITERS_ = 0x80000000u, FUTEX_OWNER_DIED_ = 0x40000000u, FUTEX_TID_MASK_ = 0x3fffffffu;
// A list that does not come back to its head (or is longer than any
// program's) stops the walk here.
constexpr int ROBUST_LIST_LIMIT = 2048;

// The robust futex at uaddr whose owner t is dying: the word keeps its
// waiters bit, gets the owner-died bit and loses the owner, and one waiter
// is woken to take it over. The pending entry (a lock or unlock t was in
// the middle of) that is already free wakes a waiter too, which t's
// unlock may not have reached. False when the word cannot be read or
// written: the walk stops there.
bool robust_owner_died(struct task* t, uint64_t uaddr, bool pi, bool pending) {
    if (uaddr & 3) return false;
    struct mem* mem = t->mem;
    struct death {
        uint32_t tid;
        bool pending_free;
    } d = {(uint32_t)t->pid, pending && !pi};
    auto update = [](uint32_t* p, void* a) -> uint32_t {
        const death* d = static_cast<death*>(a);
        uint32_t v = __atomic_load_n(p, __ATOMIC_SEQ_CST);
        // Other threads may change the word meanwhile. A failed exchange reloads v, so ownership
        // is tested again before the next try, and a word t does not own is left alone. For tid
        // 42, 0x8000002a becomes 0xc0000000.
        for (;;) {
            if ((v & FUTEX_TID_MASK_) != d->tid) return v;
            const uint32_t died = (v & FUTEX_WAITERS_) | FUTEX_OWNER_DIED_;
            if (__atomic_compare_exchange_n(p, &v, died, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return v;
        }
    };
    uint32_t old;
    read_wrlock(&mem->lock);
    const int fault = mem_update_word(mem, uaddr, update, &d, &old);
    read_wrunlock(&mem->lock);
    if (fault) return false;
    // old is the word before the update, so its waiters bit decides whether to wake. futex_wake
    // takes futex_lock and looks in current->mem, so mem->lock must be free by now and t must be
    // current or share its mem.
    if (old == 0 && d.pending_free)
        futex_wake(uaddr, 1);
    else if ((old & FUTEX_TID_MASK_) == d.tid && !pi && (old & FUTEX_WAITERS_))
        futex_wake(uaddr, 1);
    return true;
}
}  // namespace

// The list the threads library keeps of the robust mutexes a thread holds
// (set_robust_list): a head {first entry, offset of an entry's futex word
// from the entry, the entry being locked or unlocked}, entries linked
// through their first word back to the head, the low bit of each link
// telling a priority-inheriting futex. Walked once, when the thread exits
// or execs.
void futex_robust_release(struct task* t) {
    const uint64_t head = t->robust_list;
    // Cleared before the walk, so a second call finds nothing to do.
    t->robust_list = 0;
    if (!head || !t->mem) return;
    uint64_t first, pending_link;
    int64_t offset;
    if (user_get(head, first) || user_get(head + 8, offset) || user_get(head + 16, pending_link)) return;
    const uint64_t pending = pending_link & ~1ull;
    uint64_t entry = first & ~1ull;
    bool pi = first & 1;
    // An empty list links straight back to the head, so the loop body does not run.
    for (int left = ROBUST_LIST_LIMIT; entry != head;) {
        uint64_t next;
        // The next link is read before the entry's word is given up, because another thread may
        // then take the mutex and free or reuse the entry. If the read fails, this entry is still
        // handled before the walk stops.
        const bool lost = user_get(entry, next) != 0;
        // The pending entry is left for the call after the loop, which also covers the already
        // free case. The offset may be negative: entry 0x1000 with offset -32 has its word at
        // 0xfe0.
        if (entry != pending && !robust_owner_died(t, entry + (uint64_t)offset, pi, false)) return;
        if (lost) return;
        entry = next & ~1ull;
        pi = next & 1;
        // Reaching the limit still lets the pending entry be handled, unlike the returns above.
        if (--left == 0) break;
    }
    if (pending) robust_owner_died(t, pending + (uint64_t)offset, pending_link & 1, true);
}

int64_t sys_set_robust_list(int64_t head, int64_t len) {
    // 24 is the size of the three 8-byte head fields that futex_robust_release reads. The head
    // itself is not read until then.
    if (len != 24) return -EINVAL;
    current->robust_list = (uint64_t)head;
    return 0;
}

int64_t sys_get_robust_list(int64_t pid, int64_t head_out, int64_t len_out) {
    if (pid != current->pid) return -EPERM;
    // The length is written to the caller as a full 8 bytes.
    uint64_t len = 24;
    if (user_put((uint64_t)head_out, current->robust_list) || user_put((uint64_t)len_out, len)) return -EFAULT;
    return 0;
}
