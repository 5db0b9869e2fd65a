// Guest signals: handler tables, queueing, delivery on the guest stack with
// the aarch64 frame, sigreturn, masks, alternate stacks, waits and kill.
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/offload.h"
#include "Emulator/kernel/task.h"

const siginfo_ SIGINFO_NIL = {0, 0, SI_KERNEL_, 0, {}};

enum { NR_EPOLL_PWAIT = 22, NR_FUTEX = 98, NR_NANOSLEEP = 101, NR_CLOCK_NANOSLEEP = 115,
       NR_RESTART_SYSCALL = 128, NR_SIGTIMEDWAIT = 137 };

static bool is_valid(int sig) { return sig >= 1 && sig < NUM_SIGS; }

static bool default_ignored(int sig) {
    return sig == SIGCHLD_ || sig == SIGCONT_ || sig == SIGURG_ || sig == SIGWINCH_ || sig == SIGIO_;
}

struct sighand* sighand_new() {
    auto* s = (struct sighand*)calloc(1, sizeof(struct sighand));
    if (!s) return nullptr;
    s->refcount = 1;
    lock_init(&s->lock);
    return s;
}

struct sighand* sighand_copy(struct sighand* src) {
    struct sighand* s = sighand_new();
    if (!s) return nullptr;
    lock(&src->lock);
    memcpy(s->action, src->action, sizeof(s->action));
    unlock(&src->lock);
    return s;
}

void sighand_release(struct sighand* s) {
    if (__atomic_sub_fetch(&s->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    lock_destroy(&s->lock);
    free(s);
}

static void poke_thread(struct task* t) {
    if (t->has_thread && !pthread_equal(t->thread, pthread_self())) pthread_kill(t->thread, SIGUSR1);
}

// Wakes the condition the task sleeps on (sighand lock held; let go and
// taken again).
static void wake_waiter(struct task* t) {
    unlock(&t->sighand->lock);
    // The waiter is notified under its own lock, so that the wake-up cannot
    // fall between its look at the pending set and its sleep. The waiter
    // takes the registration lock while holding its own, so its own is only
    // tried here; while it is busy the registration lock is let go.
    lock(&t->waiting_lock);
    while (true) {
        struct cond* c = t->waiting_on.cond;
        struct lock* l = t->waiting_on.lock;
        if (!c) break;
        if (!l || pthread_equal(l->owner, pthread_self())) {
            notify(c);
            break;
        }
        if (trylock(l)) {
            notify(c);
            unlock(l);
            break;
        }
        unlock(&t->waiting_lock);
        sched_yield();
        lock(&t->waiting_lock);
        if (t->waiting_on.cond != c || t->waiting_on.lock != l) continue;
    }
    unlock(&t->waiting_lock);
    lock(&t->sighand->lock);
}

// Makes another task look at its signals: out of a blocking host call or a
// kernel wait (sighand lock held; let go and taken again).
static void wake_for_signal(struct task* t) {
    if (t == current) return;
    poke_thread(t);
    wake_waiter(t);
}

// A record of the signal on a queue and its pending set; false when one
// below 32 is pending there already (those are not queued twice).
// Set on the thread that sends a POSIX timer's record while it sends it.
static thread_local bool sending_timer_record;

static bool enqueue(struct list* queue, sigset_t_* pending, int sig, siginfo_ info) {
    if (!is_valid(sig)) die("sig >= 1 && sig < NUM_SIGS");
    if (sig < 32 && (*pending & sig_mask(sig))) return false;
    auto* q = (struct sigqueue*)calloc(1, sizeof(struct sigqueue));
    if (!q) return false;
    info.signo = sig;
    q->info = info;
    q->timer_record = sending_timer_record;
    __atomic_or_fetch(pending, sig_mask(sig), __ATOMIC_SEQ_CST);
    klist_add_tail(queue, &q->link);
    return true;
}

// The signals an instruction raises.
static constexpr sigset_t_ SYNCHRONOUS = (1ull << (SIGILL_ - 1)) | (1ull << (SIGTRAP_ - 1)) | (1ull << (SIGBUS_ - 1)) |
                                         (1ull << (SIGFPE_ - 1)) | (1ull << (SIGSEGV_ - 1)) | (1ull << (SIGSYS_ - 1));

// The signal of `set` taken next from a pending set: one of those first,
// then the lowest number, as Linux takes them.
static int next_signal(sigset_t_ pending, sigset_t_ set) {
    sigset_t_ p = pending & set;
    if (p & SYNCHRONOUS) p &= SYNCHRONOUS;
    return p ? __builtin_ctzll(p) + 1 : 0;
}

// The first record of the next signal of `set` leaves the queue (its
// pending bit goes with the last record of it).
static int take_from(struct list* queue, sigset_t_* pending, sigset_t_ set, siginfo_* info, bool* timer_record) {
    while (int sig = next_signal(__atomic_load_n(pending, __ATOMIC_SEQ_CST), set)) {
        struct sigqueue* first = nullptr;
        bool more = false;
        for (list* l = queue->next; l != queue && !more; l = l->next) {
            auto* q = klist_entry(l, struct sigqueue, link);
            if (q->info.signo != sig) continue;
            if (first)
                more = true;
            else
                first = q;
        }
        if (!more) __atomic_and_fetch(pending, ~sig_mask(sig), __ATOMIC_SEQ_CST);
        // (A bit with no record left is only cleared.)
        if (!first) continue;
        klist_remove(&first->link);
        *info = first->info;
        *timer_record = first->timer_record;
        free(first);
        return sig;
    }
    return 0;
}

// Whether the thread still takes signals sent to its process: not once it
// ends, alone or with the group (unless it is the thread that execs).
static bool takes_process_signals(struct task* t) {
    if (!t || __atomic_load_n(&t->exiting, __ATOMIC_SEQ_CST) || __atomic_load_n(&t->zombie, __ATOMIC_SEQ_CST) ||
        !__atomic_load_n(&t->sighand, __ATOMIC_SEQ_CST))
        return false;
    struct tgroup* g = t->group;
    return g && !(__atomic_load_n(&g->doing_group_exit, __ATOMIC_SEQ_CST) && t != g->exec_task);
}

// Those it takes now: every one it neither blocks nor waits for; none
// while its tracer holds it stopped (another thread takes them meanwhile,
// and SIGKILL reaches it all the same).
static sigset_t_ process_signals_taken(struct task* t) {
    if (!takes_process_signals(t) || __atomic_load_n(&t->ptrace_stopped, __ATOMIC_SEQ_CST)) return 0;
    return ~(__atomic_load_n(&t->blocked, __ATOMIC_SEQ_CST) & ~__atomic_load_n(&t->waiting, __ATOMIC_SEQ_CST));
}

// The process's pending signals this thread may take when its mask lets
// them by: the leader all, another thread those the leader does not take.
static sigset_t_ process_pending_for(struct task* t) {
    // A thread that has ended reads nothing of its group first: a detached
    // one may outlive it, and the leader it would look at may be gone after
    // another thread's exec.
    if (!takes_process_signals(t)) return 0;
    struct tgroup* g = t->group;
    sigset_t_ p = __atomic_load_n(&g->pending, __ATOMIC_SEQ_CST);
    if (!p) return 0;
    if (g->leader != t) p &= ~process_signals_taken(g->leader);
    return p;
}

sigset_t_ signal_pending_set(struct task* t) {
    return __atomic_load_n(&t->pending, __ATOMIC_SEQ_CST) | process_pending_for(t);
}

// The first record on the thread's own queue of a fault the mask lets by:
// one the kernel raised (its code is above 0), whatever the number of a
// signal a sender sent meanwhile, since the instruction that faulted
// cannot go on without it (sighand lock held).
static int take_fault(struct task* t, sigset_t_ set, siginfo_* info) {
    set &= SYNCHRONOUS;
    if (!(__atomic_load_n(&t->pending, __ATOMIC_SEQ_CST) & set)) return 0;
    struct sigqueue* fault = nullptr;
    for (list* l = t->queue.next; l != &t->queue && !fault; l = l->next) {
        auto* q = klist_entry(l, struct sigqueue, link);
        if (q->info.code > 0 && (set & sig_mask(q->info.signo))) fault = q;
    }
    if (!fault) return 0;
    int sig = fault->info.signo;
    bool more = false;
    for (list* l = t->queue.next; l != &t->queue && !more; l = l->next)
        more = l != &fault->link && klist_entry(l, struct sigqueue, link)->info.signo == sig;
    if (!more) __atomic_and_fetch(&t->pending, ~sig_mask(sig), __ATOMIC_SEQ_CST);
    klist_remove(&fault->link);
    *info = fault->info;
    free(fault);
    return sig;
}

// The next signal of `set` for the thread: its own first, then one of its
// process's (sighand lock held).
static int dequeue_signal(struct task* t, sigset_t_ set, siginfo_* info) {
    bool timer_record = false;
    int sig = take_from(&t->queue, &t->pending, set, info, &timer_record);
    if (!sig) {
        sigset_t_ shared = set & process_pending_for(t);
        if (shared) sig = take_from(&t->group->queue, &t->group->pending, shared, info, &timer_record);
    }
    if (sig && timer_record && t->group) posix_timer_record_taken(t->group, info);
    return sig;
}

// The thread of the group that takes the signal now: the leader first
// (pids_lock and the sighand lock held).
static struct task* thread_to_take(struct tgroup* g, int sig) {
    if (process_signals_taken(g->leader) & sig_mask(sig)) return g->leader;
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (process_signals_taken(o) & sig_mask(sig)) return o;
    }
    return nullptr;
}

void hand_on_process_signals(struct tgroup* g, sigset_t_ sigs) {
    sigs &= __atomic_load_n(&g->pending, __ATOMIC_SEQ_CST);
    for (int sig = 1; sigs && sig < NUM_SIGS; sig++) {
        if (!(sigs & sig_mask(sig))) continue;
        sigs &= ~sig_mask(sig);
        struct task* o = thread_to_take(g, sig);
        if (!o) continue;
        wake_for_signal(o);
        cpu_poke(&o->cpu);
    }
}

// What of its process's pending signals the thread takes now, read before a
// change of its mask or of what it waits for (sighand lock held, so no
// sender queues one meanwhile): none pending, and nothing can be stranded.
static sigset_t_ taken_before_change(struct task* t) {
    struct tgroup* g = t->group;
    return g && __atomic_load_n(&g->pending, __ATOMIC_SEQ_CST) ? process_signals_taken(t) : 0;
}

// After such a change (no lock held): the pending ones the thread took and
// takes no more go to a thread that takes them now, as a sender would have
// chosen; else nothing wakes that thread for them.
static void hand_on_lost(struct task* t, sigset_t_ taken_before) {
    struct tgroup* g = t->group;
    if (!taken_before || !g || !t->sighand) return;
    sigset_t_ lost = taken_before & ~process_signals_taken(t) & __atomic_load_n(&g->pending, __ATOMIC_SEQ_CST);
    if (!lost) return;
    lock(&pids_lock);
    lock(&t->sighand->lock);
    hand_on_process_signals(g, lost);
    unlock(&t->sighand->lock);
    unlock(&pids_lock);
}

void deliver_signal_unlocked(struct task* t, int sig, siginfo_ info) {
    if (!enqueue(&t->queue, &t->pending, sig, info)) return;
    if ((t->blocked & sig_mask(sig)) && !(t->waiting & sig_mask(sig)) && sig != SIGKILL_ && sig != SIGSTOP_) return;
    wake_for_signal(t);
}

void task_interrupt_wait(struct task* t) {
    if (!t->sighand || t == current) return;
    lock(&t->sighand->lock);
    poke_thread(t);
    wake_waiter(t);
    unlock(&t->sighand->lock);
    cpu_poke(&t->cpu);
}

// The call a restart_syscall goes on with: its own number, or the one it
// goes on with itself.
static int timed_call(struct task* t) {
    int n = t->last_syscall.number;
    int b = t->restart_block.number;
    return b && (n == b || n == NR_RESTART_SYSCALL) ? b : 0;
}

void restart_interrupted_call(struct task* t, bool stopped) {
    if (!t->last_syscall.interrupted || t->cpu.pc != t->last_syscall.pc) return;
    int n = t->last_syscall.number;
    int timed = timed_call(t);
    // (Nothing to go on with: the call answered EINTR for that.)
    if (n == NR_RESTART_SYSCALL && !timed) return;
    int what = timed ? timed : n;
    if (stopped && (what == NR_SIGTIMEDWAIT || what == NR_EPOLL_PWAIT || (!timed && t->last_syscall.no_restart))) {
        t->last_syscall.interrupted = false;
        return;
    }
    t->last_syscall.rewound = true;
    t->last_syscall.rewound_restart = t->last_syscall.restart;
    t->last_syscall.rewound_x8 = t->cpu.regs[8];
    t->cpu.pc -= 4;
    t->cpu.regs[0] = t->last_syscall.x0;
    // A timed call goes on for what was left of its time, as Linux's
    // restart does: x8 names restart_syscall afterwards there too, but not
    // yet in the stops the thread may make first (a tracer reads the
    // call's own number in them, as on Linux).
    t->last_syscall.rewound_timed = timed != 0;
    t->last_syscall.restart = false;
    t->last_syscall.interrupted = false;
}

void note_restart(int number, const int64_t args[6], uint64_t deadline) {
    struct task* t = current;
    t->restart_block.number = number;
    memcpy(t->restart_block.args, args, sizeof(t->restart_block.args));
    t->restart_block.deadline = deadline;
}

void deliver_signal(struct task* t, int sig, siginfo_ info) {
    if (!t->sighand) return;
    lock(&t->sighand->lock);
    deliver_signal_unlocked(t, sig, info);
    unlock(&t->sighand->lock);
    cpu_poke(&t->cpu);
}

// The faulting instruction runs again after the signal: one blocked or
// ignored would leave the thread faulting there for ever, so it takes its
// default action instead, as Linux forces it. (sighand lock held.)
static void force_fault_signal_unlocked(struct task* t, int sig) {
    if ((t->blocked & sig_mask(sig)) || t->sighand->action[sig].handler == SIG_IGN_) {
        t->sighand->action[sig].handler = SIG_DFL_;
        t->blocked &= ~sig_mask(sig);
    }
}

void force_fault_signal(struct task* t, int sig) {
    if (!t->sighand) return;
    lock(&t->sighand->lock);
    force_fault_signal_unlocked(t, sig);
    unlock(&t->sighand->lock);
}

void deliver_fault_signal(struct task* t, int sig, siginfo_ info) {
    if (!t->sighand) return;
    lock(&t->sighand->lock);
    force_fault_signal_unlocked(t, sig);
    deliver_signal_unlocked(t, sig, info);
    unlock(&t->sighand->lock);
    cpu_poke(&t->cpu);
}

// A traced task stops for ignored signals too: the tracer sees them. A
// blocked one stays pending, since the action may change before it is
// taken (or it is waited for); one ignored then is thrown away at take.
static bool dropped(struct sighand* sh, int sig, bool traced, bool blocked) {
    uint64_t handler = sh->action[sig].handler;
    return sig != SIGKILL_ && sig != SIGSTOP_ && !traced && !blocked &&
           (handler == SIG_IGN_ || (handler == SIG_DFL_ && default_ignored(sig)));
}

// Whether a live thread of the group blocks the signal (pids_lock held).
static bool blocked_by_a_thread(struct tgroup* g, int sig) {
    auto blocks = [sig](struct task* o) {
        return o && !__atomic_load_n(&o->exiting, __ATOMIC_SEQ_CST) && __atomic_load_n(&o->sighand, __ATOMIC_SEQ_CST) &&
               (__atomic_load_n(&o->blocked, __ATOMIC_SEQ_CST) & sig_mask(sig));
    };
    if (blocks(g->leader)) return true;
    for (list* l = g->threads.next; l != &g->threads; l = l->next)
        if (blocks(klist_entry(l, struct task, group_links))) return true;
    return false;
}

static constexpr sigset_t_ STOP_SIGNALS =
    (1ull << (SIGSTOP_ - 1)) | (1ull << (SIGTSTP_ - 1)) | (1ull << (SIGTTIN_ - 1)) | (1ull << (SIGTTOU_ - 1));

// Every record of `sigs` leaves the queue and its pending set.
void discard_from(struct list* queue, sigset_t_* pending, sigset_t_ sigs) {
    if (!(__atomic_load_n(pending, __ATOMIC_SEQ_CST) & sigs)) return;
    for (list* l = queue->next; l != queue;) {
        list* next = l->next;
        auto* q = klist_entry(l, struct sigqueue, link);
        if (sigs & sig_mask(q->info.signo)) {
            klist_remove(l);
            free(q);
        }
        l = next;
    }
    __atomic_and_fetch(pending, ~sigs, __ATOMIC_SEQ_CST);
}

// The records of a POSIX timer that no thread has taken yet go with the
// timer (timer_delete, or an exec that ends the program that made it): a
// new program must not die of an alarm the old one had blocked.
static void discard_timer_records(struct list* queue, sigset_t_* pending, int32_t timer_id) {
    sigset_t_ emptied = 0;
    for (list* l = queue->next; l != queue;) {
        list* next = l->next;
        auto* q = klist_entry(l, struct sigqueue, link);
        if (q->timer_record && q->info.timer.tid == timer_id) {
            emptied |= sig_mask(q->info.signo);
            klist_remove(l);
            free(q);
        }
        l = next;
    }
    for (list* l = queue->next; emptied && l != queue; l = l->next)
        emptied &= ~sig_mask(klist_entry(l, struct sigqueue, link)->info.signo);
    if (emptied) __atomic_and_fetch(pending, ~emptied, __ATOMIC_SEQ_CST);
}

static bool has_timer_record(struct list* queue, int32_t timer_id) {
    for (list* l = queue->next; l != queue; l = l->next) {
        auto* q = klist_entry(l, struct sigqueue, link);
        if (q->timer_record && q->info.timer.tid == timer_id) return true;
    }
    return false;
}

void posix_timer_fired(struct task* t, int sig, siginfo_ info, bool to_process, int32_t* overruns, uint64_t missed) {
    struct tgroup* g = t->group;
    struct sighand* sh = t->sighand;
    if (!g || !sh) return;
    // Looked for and counted under the lock the thread that takes the
    // record holds, so that a record taken meanwhile loses no firing.
    lock(&sh->lock);
    bool waits = has_timer_record(&g->queue, info.timer.tid);
    for (list* l = g->threads.next; !waits && l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o->sighand) waits = has_timer_record(&o->queue, info.timer.tid);
    }
    // (The count stops at INT32_MAX.)
    uint64_t n = waits ? (uint64_t)__atomic_load_n(overruns, __ATOMIC_RELAXED) + 1 + missed : missed;
    __atomic_store_n(overruns, (int32_t)(n < INT32_MAX ? n : INT32_MAX), __ATOMIC_RELAXED);
    unlock(&sh->lock);
    if (waits) return;
    sending_timer_record = true;
    if (to_process)
        send_process_signal(t, sig, info);
    else
        send_signal(t, sig, info);
    sending_timer_record = false;
}

void discard_timer_signals(struct tgroup* g, int32_t timer_id) {
    lock(&pids_lock);
    struct sighand* sh = nullptr;
    for (list* l = g->threads.next; !sh && l != &g->threads; l = l->next)
        sh = klist_entry(l, struct task, group_links)->sighand;
    if (sh) {
        lock(&sh->lock);
        discard_timer_records(&g->queue, &g->pending, timer_id);
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o->sighand) discard_timer_records(&o->queue, &o->pending, timer_id);
        }
        unlock(&sh->lock);
    }
    unlock(&pids_lock);
}

// A SIGCONT sent throws away the stop signals that wait, for the process
// and each of its threads, and a stop signal a waiting SIGCONT: the later
// one says whether the process runs (pids_lock and the sighand lock held).
static void discard_overruled(struct tgroup* g, int sig) {
    sigset_t_ sigs = sig == SIGCONT_ ? STOP_SIGNALS : (STOP_SIGNALS & sig_mask(sig)) ? sig_mask(SIGCONT_) : 0;
    if (!sigs || !g) return;
    discard_from(&g->queue, &g->pending, sigs);
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o->sighand) discard_from(&o->queue, &o->pending, sigs);
    }
}

static void notify_parent(struct tgroup* g, int code, int status);

// SIGCONT and SIGKILL end a group stop. The parent hears of a SIGCONT's:
// CLD_CONTINUED once every thread had stopped, else the stop it never heard
// of, as CLD_STOPPED with no signal, as Linux tells it; a wait with
// WCONTINUED reports it either way (pids_lock held). A SIGCONT ends the
// stop before it is queued (its sender holds the sighand lock, which comes
// before the group's), and traps each seized thread for its tracer (an
// event stop) then too, running or stopped: as on Linux, the trap comes
// before the SIGCONT is seen, since a thread takes no signal while a trap
// is asked of it.
struct group_continued {
    bool continued, whole;
};
static struct group_continued end_group_stop(struct tgroup* g, int sig) {
    lock(&g->lock);
    struct group_continued c = {sig == SIGCONT_ && g->stopped && !g->doing_group_exit, g->stop_whole};
    g->stopped = false;
    group_stop_ended(g);
    g->continues++;
    if (c.continued) g->continued = true;
    // The traps are asked for before the new count is seen: a thread
    // listening sees the count, asks its trap itself and makes it, and a
    // trap asked after that would be a second one for the same SIGCONT.
    for (list* l = sig == SIGCONT_ ? g->threads.next : &g->threads; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o->traced && o->ptrace_seized && !o->exiting)
            __atomic_store_n(&o->ptrace_trap, PTRACE_TRAP_STOP, __ATOMIC_SEQ_CST);
    }
    notify(&g->stopped_cond);
    unlock(&g->lock);
    return c;
}
// (Neither lock held.)
static void group_stop_over(struct tgroup* g, int sig, struct group_continued c) {
    for (list* l = sig == SIGCONT_ ? g->threads.next : &g->threads; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (!o->traced || !o->ptrace_seized || o->exiting) continue;
        task_interrupt_wait(o);
        cpu_poke(&o->cpu);
    }
    if (c.continued) notify_parent(g, c.whole ? 6 : 5, c.whole ? SIGCONT_ : 0);  // CLD_CONTINUED, CLD_STOPPED
}
static void continue_group(struct tgroup* g, int sig) {
    if ((sig != SIGCONT_ && sig != SIGKILL_) || !g) return;
    group_stop_over(g, sig, end_group_stop(g, sig));
}

void group_stop_ended(struct tgroup* g) {
    g->stop_counted = false;
    g->stop_whole = false;
    g->stop_left = 0;
}

bool group_stop_entered(struct task* t) {
    struct tgroup* g = t->group;
    if (!g->stop_counted || !t->stop_owed) return false;
    t->stop_owed = false;
    if (--g->stop_left) return false;
    g->stop_whole = true;
    // (A continue before this stop is no longer reported.)
    g->continued = false;
    return true;
}

void notify_parent_stopped(struct tgroup* g, int sig) { notify_parent(g, 5 /* CLD_STOPPED */, sig); }

// The parent learns that the child stopped or went on (pids_lock held):
// its wait looks again, and SIGCHLD says how, whatever the child's exit
// signal, unless the parent asked not to hear of stops or ignores SIGCHLD
// (then none is left pending while it is blocked either, for a handler
// put in later to run for a stop reported long ago).
static void notify_parent(struct tgroup* g, int code, int status) {
    struct task* leader = g->leader;
    if (!leader || !leader->parent || !leader->parent->group) return;
    struct task* parent = leader->parent;
    notify(&parent->group->child_exit);
    struct sighand* sh = parent->sighand;
    if (!sh || sh->action[SIGCHLD_].handler == SIG_IGN_ || (sh->action[SIGCHLD_].flags & SA_NOCLDSTOP_)) return;
    siginfo_ info{};
    info.code = code;
    info.child.pid = leader->pid;
    info.child.uid = leader->uid;
    info.child.status = status;
    info.child.utime = g->ru_utime.sec * 100 + g->ru_utime.usec / 10000;
    info.child.stime = g->ru_stime.sec * 100 + g->ru_stime.usec / 10000;
    send_process_signal(parent, SIGCHLD_, info);
}

// A process whose end has begun takes no more signals (one whose other
// threads end only for an exec does: a kill then ends it).
static bool group_ending(struct tgroup* g) {
    return g && __atomic_load_n(&g->doing_group_exit, __ATOMIC_SEQ_CST) && !g->exec_task;
}

void send_signal(struct task* t, int sig, siginfo_ info) {
    if (!is_valid(sig) || t->zombie || t->exiting || !t->sighand || group_ending(t->group)) return;
    native_offload_forward_signal(t, sig);
    lock(&t->sighand->lock);
    // (Its senders of a stop signal or SIGCONT hold pids_lock.)
    discard_overruled(t->group, sig);
    bool cont = sig == SIGCONT_ && t->group;
    struct group_continued c = {};
    if (cont) c = end_group_stop(t->group, sig);
    bool drop = dropped(t->sighand, sig, t->traced, (t->blocked & sig_mask(sig)) != 0);
    if (!drop) deliver_signal_unlocked(t, sig, info);
    unlock(&t->sighand->lock);
    if (!drop) cpu_poke(&t->cpu);
    if (cont)
        group_stop_over(t->group, sig, c);
    else
        continue_group(t->group, sig);
}

void send_process_signal(struct task* to, int sig, siginfo_ info) {
    struct tgroup* g = to->group;
    // (A child's exit signal past the last sends nothing.)
    if (!is_valid(sig) || !g || group_ending(g)) return;
    // A live thread, for the sighand lock they all share (the leader may
    // have ended alone): none, and the process has ended.
    struct task* any = process_signals_taken(g->leader) ? g->leader : nullptr;
    for (list* l = g->threads.next; !any && l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (!o->exiting && o->sighand) any = o;
    }
    if (!any) return;
    native_offload_forward_signal(any, sig);
    struct sighand* sh = any->sighand;
    lock(&sh->lock);
    discard_overruled(g, sig);
    struct group_continued c = {};
    if (sig == SIGCONT_) c = end_group_stop(g, sig);
    struct task* target = thread_to_take(g, sig);
    if (sig == SIGKILL_) {
        // Every thread has it as it is sent, not only the one that would
        // take it: a thread the kill reaches while another one ends (the
        // main thread in another thread's exec) would take it with it, and
        // the sender's own thread does not go on into its next call.
        if (!target) target = any;
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o != target && !o->exiting && o->sighand == sh) deliver_signal_unlocked(o, sig, info);
        }
        deliver_signal_unlocked(target, sig, info);
    } else if (dropped(sh, sig, to->traced || (target && target->traced), blocked_by_a_thread(g, sig))) {
        target = nullptr;
    } else if (!enqueue(&g->queue, &g->pending, sig, info)) {
        target = nullptr;
    } else if (target) {
        // One that every thread blocks waits for the first to unblock it.
        wake_for_signal(target);
    }
    unlock(&sh->lock);
    if (target) cpu_poke(&target->cpu);
    if (sig == SIGKILL_)
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o != target && !o->exiting) cpu_poke(&o->cpu);
        }
    if (sig == SIGCONT_)
        group_stop_over(g, sig, c);
    else
        continue_group(g, sig);
}

int send_group_signal(int pgid, int sig, siginfo_ info) {
    lock(&pids_lock);
    struct pid_slot* s = pid_get(pgid);
    if (!s || klist_empty(&s->pgroup)) {
        unlock(&pids_lock);
        return -ESRCH;
    }
    for (list* l = s->pgroup.next; l != &s->pgroup; l = l->next) {
        struct tgroup* g = klist_entry(l, struct tgroup, pgroup);
        if (g->leader) send_process_signal(g->leader, sig, info);
    }
    unlock(&pids_lock);
    return 0;
}

void sigmask_set_temp(sigset_t_ mask) {
    struct task* t = current;
    lock(&t->sighand->lock);
    sigset_t_ before = taken_before_change(t);
    t->saved_mask = t->blocked;
    t->has_saved_mask = true;
    t->blocked = mask & ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    unlock(&t->sighand->lock);
    hand_on_lost(t, before);
}

int user_get_sigset(uint64_t addr, uint64_t size, sigset_t_* out) {
    if (size < 8 || size % 8) return -EINVAL;
    if (user_read(addr, out, 8)) return -EFAULT;
    return 0;
}

// ---- the frame ----

namespace {
// The frame as arm64 Linux lays it out: the handler's sp is its siginfo,
// the ucontext follows; above it, a frame record (x29, x30) that x29 points
// at, for unwinders.
constexpr size_t FRAME_SIZE = 4688;

struct frame_layout {
    uint8_t info[128];
    // ucontext at 0x80
    uint64_t uc_flags;
    uint64_t uc_link;
    uint64_t ss_sp;
    uint32_t ss_flags, pad1;
    uint64_t ss_size;
    uint64_t sigmask;
    uint8_t sigmask_pad[128];
    // sigcontext at 0x130
    uint64_t fault_address;
    uint64_t regs[31];
    uint64_t sp;
    uint64_t pc;
    uint64_t pstate;
    uint64_t pad2;
    // fpsimd record at 0x250
    uint32_t fp_magic, fp_size;
    uint32_t fpsr, fpcr;
    vreg vregs[32];
    uint32_t end_magic, end_size;
    uint8_t rest[FRAME_SIZE - 0x468];
};
static_assert(offsetof(frame_layout, uc_flags) == 0x80);
static_assert(offsetof(frame_layout, sigmask) == 0xa8);
static_assert(offsetof(frame_layout, fault_address) == 0x130);
static_assert(offsetof(frame_layout, sp) == 0x230);
static_assert(offsetof(frame_layout, fp_magic) == 0x250);
static_assert(offsetof(frame_layout, vregs) == 0x260);
static_assert(offsetof(frame_layout, end_magic) == 0x460);
static_assert(sizeof(frame_layout) == FRAME_SIZE);

// The frame and its record above it, written with one store.
struct frame_with_record {
    frame_layout frame;
    uint64_t fp, lr;
};
static_assert(sizeof(frame_with_record) == FRAME_SIZE + 16);

uint32_t altstack_flags(struct sighand* sh, uint64_t sp) {
    bool on = sh->altstack && sp > sh->altstack && sp <= sh->altstack + sh->altstack_size;
    if (on) return sh->altstack ? 1 : 3;
    return sh->altstack ? 0 : 2;
}
}  // namespace

// Delivers one signal to a handler (sighand lock held).
static void setup_frame(struct task* t, int sig, struct sigaction_* act, const siginfo_& info) {
    struct cpu_state* cpu = &t->cpu;
    struct sighand* sh = t->sighand;
    // A call made again for no handler before a stop, whose thread takes a
    // signal with a handler as the stop ends (one that was sent while it
    // was stopped), has not run again yet: it answers as broken off by
    // this handler, not as made again, and keeps its own x8 (a loop that
    // loaded it once would call restart_syscall for ever).
    if (t->last_syscall.rewound && cpu->pc + 4 == t->last_syscall.pc) {
        cpu->pc = t->last_syscall.pc;
        cpu->regs[0] = (uint64_t)(int64_t)-EINTR;
        cpu->regs[8] = t->last_syscall.rewound_x8;
        t->last_syscall.restart = t->last_syscall.rewound_restart;
        t->last_syscall.rewound = false;
        t->last_syscall.rewound_timed = false;
    }
    // A timed call that a handler broke off answers EINTR, SA_RESTART or
    // not, as on Linux; one whose host call was never tried is made again.
    if (((act->flags & SA_RESTART_) || t->last_syscall.unstarted) && t->last_syscall.restart && cpu->pc == t->last_syscall.pc && !timed_call(t)) {
        cpu->pc -= 4;
        cpu->regs[0] = t->last_syscall.x0;
        t->last_syscall.restart = false;
    }
    uint32_t sigreturn = vdso_symbol("__kernel_rt_sigreturn");
    if (!sigreturn) die("sigreturn not found in vdso, this should never happen");
    uint64_t ret = (t->mm ? t->mm->vdso : 0) + sigreturn;
    auto* whole = (frame_with_record*)calloc(1, sizeof(frame_with_record));
    if (!whole) return;
    frame_layout* fr = &whole->frame;
    whole->fp = cpu->regs[29];
    whole->lr = cpu->regs[30];
    memcpy(fr->info, &info, sizeof(info));
    fr->ss_sp = sh->altstack;
    fr->ss_flags = altstack_flags(sh, cpu->sp);
    fr->ss_size = sh->altstack_size;
    fr->sigmask = t->blocked;
    fr->fault_address = cpu->fault_addr;
    memcpy(fr->regs, cpu->regs, sizeof(fr->regs));
    fr->sp = cpu->sp;
    fr->pc = cpu->pc;
    fr->pstate = cpu->nzcv & 0xf0000000u;
    fr->fp_magic = 0x46508001;
    fr->fp_size = 0x210;
    fr->fpsr = cpu->fpsr;
    fr->fpcr = cpu->fpcr;
    memcpy(fr->vregs, cpu->vregs, sizeof(fr->vregs));

    uint64_t sp = cpu->sp;
    if ((act->flags & SA_ONSTACK_) && sh->altstack) {
        uint64_t top = sh->altstack + sh->altstack_size;
        if (!(sp > sh->altstack && sp < top)) sp = top;
    }
    uint64_t record = (sp - 16) & ~15ull;
    uint64_t frame = record - FRAME_SIZE;

    int fail = user_write(frame, whole, sizeof(frame_with_record));
    free(whole);
    if (fail) {
        ziv_printk("failed to install frame for %d at %#llx\n", sig, (unsigned long long)frame);
        // The call's restart was decided for this signal: none is left for
        // the SIGSEGV's handler to make.
        t->last_syscall.restart = false;
        t->last_syscall.interrupted = false;
        // The thread stays where it was, with its mask, and takes a SIGSEGV
        // of the kernel's (forced through a block or an ignore, as a fault
        // is). One for SIGSEGV itself would fail the same way for ever: that
        // one ends the group.
        if (sig == SIGSEGV_) {
            t->sighand->action[SIGSEGV_].handler = SIG_DFL_;
            t->blocked &= ~sig_mask(SIGSEGV_);
        }
        force_fault_signal_unlocked(t, SIGSEGV_);
        deliver_signal_unlocked(t, SIGSEGV_, SIGINFO_NIL);
        if (act->flags & SA_RESETHAND_) *act = {};
        return;
    }

    cpu->regs[0] = (uint64_t)sig;
    cpu->regs[1] = frame;
    cpu->regs[2] = frame + offsetof(frame_layout, uc_flags);
    cpu->regs[29] = record;
    cpu->pc = act->handler;
    cpu->sp = frame;
    cpu->regs[30] = ret;
    cpu->excl_addr = ~0ull;

    if (!(act->flags & SA_NODEFER_)) t->blocked |= sig_mask(sig);
    t->blocked |= act->mask;
    t->blocked &= ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    if (act->flags & SA_RESETHAND_) *act = {};
}

// Every other thread of the group enters the stop too: woken out of its
// wait or its host call, and out of guest code (pids_lock held).
static void stop_other_threads(struct task* t) {
    struct tgroup* g = t->group;
    // The stop is whole once every live thread has entered it: each is
    // counted now (a thread made meanwhile joins it as it is made, one that
    // ends first is let off as it ends). Those already waiting in it are
    // woken to be counted in.
    lock(&g->lock);
    if (g->stopped && !g->stop_counted && !g->doing_group_exit) {
        g->stop_counted = true;
        g->stop_whole = false;
        g->stop_left = 0;
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            o->stop_owed = !o->exiting && !o->zombie && o->sighand;
            if (o->stop_owed) g->stop_left++;
            // (A new stop: a traced thread's tracer is told of it.)
            o->ptrace_let_go = 0;
        }
        notify(&g->stopped_cond);
    }
    unlock(&g->lock);
    lock(&t->sighand->lock);
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        // (One already in the stop has nothing to be woken from.)
        if (o == t || o->exiting || o->zombie || !o->sighand || __atomic_load_n(&o->in_group_stop, __ATOMIC_SEQ_CST))
            continue;
        __atomic_store_n(&o->stop_interrupt, 1, __ATOMIC_SEQ_CST);
        wake_for_signal(o);
    }
    unlock(&t->sighand->lock);
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o != t && !o->exiting && !o->zombie && o->sighand) cpu_poke(&o->cpu);
    }
}

// Ends the group for a signal whose default action terminates.
[[noreturn]] static void terminate_with(int sig) { do_exit_group(sig); }

void receive_signals() {
    struct task* t = current;
    if (!t || !t->sighand) return;
    struct tgroup* g = t->group;
    bool was_stopped = false;
    if (g) {
        lock(&g->lock);
        was_stopped = g->stopped;
        unlock(&g->lock);
    }
    struct sighand* sh = t->sighand;
    lock(&sh->lock);
    // A trap asked of it comes first (its caller makes it, then calls
    // again).
    if (t->traced && __atomic_load_n(&t->ptrace_trap, __ATOMIC_SEQ_CST)) {
        unlock(&sh->lock);
        return;
    }
    // Woken for a stop another thread took: the call it left goes on as
    // after a stop of its own.
    bool stop_woken = __atomic_exchange_n(&t->stop_interrupt, 0, __ATOMIC_SEQ_CST) != 0;
    sigset_t_ taken_before = taken_before_change(t);
    sigset_t_ mask = t->blocked;
    if (t->has_saved_mask) {
        mask = t->blocked & t->saved_mask;
        t->blocked = t->saved_mask;
        t->has_saved_mask = false;
    }
    int fatal = 0;
    bool framed = false, stopped = stop_woken;
    // A fault first, then the thread's own signals, then its process's;
    // each pass takes the first that the mask (as it is after the last
    // frame) lets by.
    while (true) {
        if (t->traced && __atomic_load_n(&t->ptrace_trap, __ATOMIC_SEQ_CST)) break;
        siginfo_ info;
        int sig = take_fault(t, ~mask, &info);
        if (!sig) sig = dequeue_signal(t, ~mask, &info);
        if (!sig) break;
        if (sig == SIGKILL_) {
            fatal = SIGKILL_;
            break;
        }
        if (t->traced) {
            // The tracer sees the signal first and says what is delivered.
            unlock(&sh->lock);
            sig = ptrace_signal_stop(sig, &info);
            lock(&sh->lock);
            if (sig == 0) {
                // Nothing delivered: the call goes on as after a stop.
                stopped = true;
                continue;
            }
            if (sig == SIGKILL_) {
                fatal = SIGKILL_;
                break;
            }
            if (mask & sig_mask(sig)) {
                deliver_signal_unlocked(t, sig, info);
                continue;
            }
        }
        struct sigaction_* act = &sh->action[sig];
        if (sig == SIGSTOP_ || (act->handler == SIG_DFL_ &&
                                (sig == SIGTSTP_ || sig == SIGTTIN_ || sig == SIGTTOU_))) {
            if (sig != SIGSTOP_ && g) {
                // A terminal's stop signals do not stop a process of an
                // orphaned group: nothing would continue it. They are
                // thrown away. (The groups are looked at under pids_lock,
                // which is taken before a sighand lock.)
                unlock(&sh->lock);
                lock(&pids_lock);
                bool orphaned = pgroup_orphaned(g->pgid);
                unlock(&pids_lock);
                lock(&sh->lock);
                if (orphaned) continue;
            }
            stopped = true;
            if (g) {
                // (Not once the group ends: its exit code stays.) A traced
                // thread stops the group as any other does: its parent
                // hears of the stop and of the continue. Its tracer is told
                // as it enters the stop, and lets it run on or listen; a
                // stop signal taken after it ran on stops it again.
                lock(&g->lock);
                if (!g->doing_group_exit) {
                    g->stopped = true;
                    g->group_exit_code = (sig << 8) | 0x7f;
                    g->stop_signal = sig;
                    t->in_group_stop = true;
                    t->ptrace_let_go = 0;
                }
                unlock(&g->lock);
            }
            continue;
        }
        if (act->handler == SIG_IGN_) continue;
        if (act->handler == SIG_DFL_) {
            if (default_ignored(sig)) continue;
            fatal = sig;
            break;
        }
        setup_frame(t, sig, act, info);
        framed = true;
        // Records queued meanwhile (a failed frame) are seen by the next pass.
        mask = t->blocked;
    }
    unlock(&sh->lock);
    // The mask put back after a temporary one, or a handler's, may block
    // what this thread was to take.
    hand_on_lost(t, taken_before);
    // A call left for no handler goes on: for a signal that another
    // thread of the process took first, one ignored when taken, a stop
    // and its continue, or a tracer's stop, there was nothing to run.
    if (!framed) restart_interrupted_call(t, stopped);
    t->last_syscall.interrupted = false;
    if (fatal) terminate_with(fatal);
    if (g) {
        lock(&g->lock);
        bool now_stopped = g->stopped;
        unlock(&g->lock);
        // The parent learns of the stop from the last thread to enter it.
        if (!was_stopped && now_stopped) {
            lock(&pids_lock);
            stop_other_threads(t);
            unlock(&pids_lock);
        }
    }
}

// ---- system calls ----

// A frame rt_sigreturn cannot use ends in a SIGSEGV at the stack, forced
// through a block or an ignore. As on arm64 Linux: a frame off its 16-byte
// alignment or past the address space is not read; one that is read takes
// its mask if that is readable and each register as read, 0 where it is
// not (the fault's address is then the sp so read). The code is
// SEGV_MAPERR only with no map at or above the address, and the call
// answers 0 (in x0: this call's answer is not written there for it).
static int64_t bad_sigreturn(struct task* t) {
    struct cpu_state* cpu = &t->cpu;
    uint64_t sp = cpu->sp;
    if (!(sp & 15) && sp + FRAME_SIZE <= MEM_PAGES * PAGE_SIZE && sp + FRAME_SIZE > sp) {
        uint64_t mask;
        if (!user_get(sp + offsetof(frame_layout, sigmask), mask)) {
            sigset_t_ before = 0;
            lock(&t->sighand->lock);
            before = taken_before_change(t);
            t->blocked = mask & ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
            unlock(&t->sighand->lock);
            hand_on_lost(t, before);
        }
        auto word = [sp](size_t at) {
            uint64_t v;
            return user_get(sp + at, v) ? 0 : v;
        };
        for (int i = 0; i < 31; i++) cpu->regs[i] = word(offsetof(frame_layout, regs) + 8 * i);
        cpu->sp = word(offsetof(frame_layout, sp));
        cpu->pc = word(offsetof(frame_layout, pc));
        cpu->nzcv = (uint32_t)word(offsetof(frame_layout, pstate)) & 0xf0000000u;
        cpu->flag_n = (cpu->nzcv >> 31) & 1;
        cpu->flag_z = (cpu->nzcv >> 30) & 1;
        cpu->flag_c = (cpu->nzcv >> 29) & 1;
        cpu->flag_v = (cpu->nzcv >> 28) & 1;
    }
    uint64_t addr = cpu->sp;
    bool above = false;
    if (PAGE(addr) < MEM_PAGES) {
        struct mem* mem = t->mem;
        read_wrlock(&mem->lock);
        above = mem_segv_reason(mem, addr) == 2 || mem_first_mapped(mem, PAGE(addr), MEM_PAGES) < MEM_PAGES;
        read_wrunlock(&mem->lock);
    }
    siginfo_ info{};
    info.code = above ? 2 : 1;  // SEGV_ACCERR, SEGV_MAPERR
    info.fault.addr = addr;
    deliver_fault_signal(t, SIGSEGV_, info);
    cpu->regs[0] = 0;
    return 0;
}

// The FP/SIMD record among the records a returning handler's frame keeps
// after its registers, or null where they cannot be taken as they stand:
// each record is a magic and a size; the FP/SIMD record must come once and
// whole, a fault's ESR record is passed over, and a magic of 0 with a size
// of 0 ends them.  Anything else (no FP/SIMD record, a kind this kernel
// does not know, an end marker with a size, records past the area) is a
// frame the handler damaged, which ends in a SIGSEGV rather than in
// registers the thread never saved.
static const uint8_t* usable_fp_record(const frame_layout* fr) {
    constexpr uint32_t FPSIMD_MAGIC = 0x46508001, FPSIMD_SIZE = 0x210, ESR_MAGIC = 0x45535201, ESR_SIZE = 16;
    const uint8_t* area = reinterpret_cast<const uint8_t*>(&fr->fp_magic);
    constexpr size_t AREA = FRAME_SIZE - offsetof(frame_layout, fp_magic);
    const uint8_t* fp = nullptr;
    for (size_t at = 0; AREA - at >= 8;) {
        uint32_t magic, size;
        memcpy(&magic, area + at, 4);
        memcpy(&size, area + at + 4, 4);
        if (magic == 0) return size == 0 ? fp : nullptr;
        if (magic == FPSIMD_MAGIC && size == FPSIMD_SIZE && !fp)
            fp = area + at;
        else if (magic != ESR_MAGIC || size != ESR_SIZE)
            return nullptr;
        if (size > AREA - at) return nullptr;
        at += size;
    }
    return nullptr;
}

int64_t sys_rt_sigreturn() {
    struct task* t = current;
    struct cpu_state* cpu = &t->cpu;
    auto* fr = (frame_layout*)malloc(sizeof(frame_layout));
    if (!fr) return -ENOMEM;
    uint64_t old_sp = cpu->sp;
    if ((old_sp & 15) || old_sp + FRAME_SIZE > MEM_PAGES * PAGE_SIZE || old_sp + FRAME_SIZE < old_sp ||
        user_read(old_sp, fr, sizeof(frame_layout))) {
        free(fr);
        return bad_sigreturn(t);
    }
    const uint8_t* fp_record = usable_fp_record(fr);
    if (!fp_record) {
        free(fr);
        return bad_sigreturn(t);
    }
    memcpy(cpu->regs, fr->regs, sizeof(cpu->regs));
    cpu->sp = fr->sp;
    cpu->pc = fr->pc;
    cpu->nzcv = (uint32_t)fr->pstate & 0xf0000000u;
    cpu->flag_n = (cpu->nzcv >> 31) & 1;
    cpu->flag_z = (cpu->nzcv >> 30) & 1;
    cpu->flag_c = (cpu->nzcv >> 29) & 1;
    cpu->flag_v = (cpu->nzcv >> 28) & 1;
    memcpy(&cpu->fpsr, fp_record + 8, 4);
    memcpy(&cpu->fpcr, fp_record + 12, 4);
    memcpy(cpu->vregs, fp_record + 16, sizeof(cpu->vregs));
    struct sighand* sh = t->sighand;
    lock(&sh->lock);
    bool on_alt = sh->altstack && old_sp > sh->altstack && old_sp <= sh->altstack + sh->altstack_size;
    if (!on_alt && fr->ss_size >= 6144) {
        sh->altstack = fr->ss_sp;
        sh->altstack_size = (uint32_t)fr->ss_size;
    }
    sigset_t_ before = taken_before_change(t);
    t->blocked = fr->sigmask & ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    unlock(&sh->lock);
    hand_on_lost(t, before);
    free(fr);
    return (int64_t)cpu->regs[0];
}

int64_t sys_rt_sigaction(int64_t sig, int64_t act_addr, int64_t old_addr, int64_t size) {
    struct {
        uint64_t handler, flags, restorer, mask;
    } in, out;
    if (act_addr && user_get((uint64_t)act_addr, in)) return -EFAULT;
    if (!is_valid((int)sig) || sig == SIGKILL_ || sig == SIGSTOP_) return -EINVAL;
    struct sighand* sh = current->sighand;
    lock(&sh->lock);
    sigaction_ old = sh->action[sig];
    if (act_addr) {
        sh->action[sig].handler = in.handler;
        sh->action[sig].flags = (uint32_t)in.flags;
        sh->action[sig].restorer = in.restorer;
        sh->action[sig].mask = in.mask;
    }
    unlock(&sh->lock);
    if (old_addr) {
        out = {old.handler, old.flags, old.restorer, old.mask};
        if (user_put((uint64_t)old_addr, out)) return -EFAULT;
        if (size > 8) {
            static const uint8_t zeros[128] = {};
            uint64_t extra = (uint64_t)size - 8;
            if (extra > sizeof(zeros)) extra = sizeof(zeros);
            if (user_write((uint64_t)old_addr + 32, zeros, extra)) return -EFAULT;
        }
    }
    return 0;
}

int64_t sys_rt_sigprocmask(int64_t how, int64_t set_addr, int64_t old_addr, int64_t size) {
    if (size < 8 || size % 8) return -EINVAL;
    sigset_t_ set = 0;
    if (set_addr && user_read((uint64_t)set_addr, &set, 8)) return -EFAULT;
    struct task* t = current;
    if (old_addr) {
        sigset_t_ old = t->blocked;
        if (user_write((uint64_t)old_addr, &old, 8)) return -EFAULT;
    }
    if (!set_addr) return 0;
    lock(&t->sighand->lock);
    sigset_t_ before = taken_before_change(t);
    switch (how) {
        case 0: t->blocked |= set; break;
        case 1: t->blocked &= ~set; break;
        case 2: t->blocked = set; break;
        default: unlock(&t->sighand->lock); return -EINVAL;
    }
    t->blocked &= ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    unlock(&t->sighand->lock);
    hand_on_lost(t, before);
    return 0;
}

int64_t sys_rt_sigpending(int64_t addr, int64_t size) {
    if (size < 8 || size % 8) return -EINVAL;
    // The process's pending signals are pending in each of its threads.
    struct task* t = current;
    sigset_t_ p = (t->pending | (t->group ? __atomic_load_n(&t->group->pending, __ATOMIC_SEQ_CST) : 0)) & t->blocked;
    return user_write((uint64_t)addr, &p, 8) ? -EFAULT : 0;
}

int64_t sys_sigaltstack(int64_t ss_addr, int64_t old_addr) {
    struct task* t = current;
    struct sighand* sh = t->sighand;
    struct {
        uint64_t sp;
        int32_t flags;
        int32_t pad;
        uint64_t size;
    } ss;
    lock(&sh->lock);
    if (old_addr) {
        ss = {sh->altstack, (int32_t)altstack_flags(sh, t->cpu.sp), 0, sh->altstack_size};
        if (user_put((uint64_t)old_addr, ss)) {
            unlock(&sh->lock);
            return -EFAULT;
        }
    }
    if (ss_addr) {
        uint64_t sp = t->cpu.sp;
        if (sh->altstack && sp > sh->altstack && sp <= sh->altstack + sh->altstack_size) {
            unlock(&sh->lock);
            return -EPERM;
        }
        if (user_get((uint64_t)ss_addr, ss)) {
            unlock(&sh->lock);
            return -EFAULT;
        }
        if (ss.flags & 2) {
            sh->altstack = 0;
        } else if (ss.size < 6144) {
            unlock(&sh->lock);
            return -ENOMEM;
        } else {
            sh->altstack = ss.sp;
            sh->altstack_size = (uint32_t)ss.size;
        }
    }
    unlock(&sh->lock);
    return 0;
}

int64_t sys_rt_sigsuspend(int64_t mask_addr, int64_t size) {
    sigset_t_ mask;
    int err = user_get_sigset((uint64_t)mask_addr, (uint64_t)size, &mask);
    if (err < 0) return err;
    struct task* t = current;
    lock(&t->sighand->lock);
    sigset_t_ before = taken_before_change(t);
    t->saved_mask = t->blocked;
    t->has_saved_mask = true;
    t->blocked = mask & ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    if (before) {
        // (The wait looks at what is pending before it sleeps.)
        unlock(&t->sighand->lock);
        hand_on_lost(t, before);
        lock(&t->sighand->lock);
    }
    while (wait_for(&t->pause, &t->sighand->lock, nullptr) != -EINTR) {
    }
    unlock(&t->sighand->lock);
    return -EINTR;
}

// The wait, for `timeout` (none: no end); broken off, it notes its end for
// a restart.
static int64_t sigtimedwait_for(int64_t set_addr, int64_t info_addr, const struct timespec* timeout, int64_t size) {
    sigset_t_ set;
    int err = user_get_sigset((uint64_t)set_addr, (uint64_t)size, &set);
    if (err < 0) return err;
    // SIGKILL and SIGSTOP are never waited for: they kill or stop the
    // waiter as ever.
    set &= ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
    struct timespec ts;
    if (timeout) ts = *timeout;
    struct task* t = current;
    lock(&t->sighand->lock);
    t->waiting = set;
    uint64_t deadline = timeout ? monotonic_ns() + (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec : 0;
    // A stop of the group ends the wait when nothing it waits for is there.
    auto stop_came = [t] { return __atomic_load_n(&t->stop_interrupt, __ATOMIC_SEQ_CST) != 0; };
    while (!(signal_pending_set(t) & set)) {
        if (stop_came()) break;
        // Another signal the thread takes ends the wait, also one that came
        // before it began (after the thread last looked at its signals): its
        // arrival found no sleeper to wake.
        if (signal_pending_set(t) & ~t->blocked & ~set) break;
        struct timespec left, *lp = nullptr;
        if (timeout) {
            uint64_t now = monotonic_ns();
            if (now >= deadline) {
                sigset_t_ before = taken_before_change(t);
                t->waiting = 0;
                unlock(&t->sighand->lock);
                hand_on_lost(t, before);
                return -EAGAIN;
            }
            left = {(time_t)((deadline - now) / 1000000000ull), (long)((deadline - now) % 1000000000ull)};
            lp = &left;
        }
        int r = wait_for_ignore_signals(&t->pause, &t->sighand->lock, lp);
        if (r == -ETIMEDOUT) {
            sigset_t_ before = taken_before_change(t);
            t->waiting = 0;
            unlock(&t->sighand->lock);
            hand_on_lost(t, before);
            return -EAGAIN;
        }
    }
    siginfo_ info{};
    int found = dequeue_signal(t, set, &info);
    // A second record of what it waited for may be another thread's now.
    sigset_t_ before = taken_before_change(t);
    t->waiting = 0;
    unlock(&t->sighand->lock);
    hand_on_lost(t, before);
    if (!found) {
        const int64_t args[6] = {set_addr, info_addr, 0, size, 0, 0};
        if (timeout) note_restart(NR_SIGTIMEDWAIT, args, deadline);
        return -EINTR;
    }
    if (info_addr) {
        uint8_t buf[128] = {};
        memcpy(buf, &info, sizeof(info));
        if (user_write((uint64_t)info_addr, buf, sizeof(buf))) return -EFAULT;
    }
    return found;
}

int64_t sys_rt_sigtimedwait(int64_t set_addr, int64_t info_addr, int64_t timeout_addr, int64_t size) {
    struct timespec ts, *timeout = nullptr;
    if (timeout_addr) {
        guest::timespec g;
        if (user_get((uint64_t)timeout_addr, g)) return -EFAULT;
        ts = {(time_t)g.sec, (long)g.nsec};
        timeout = &ts;
    }
    return sigtimedwait_for(set_addr, info_addr, timeout, size);
}

// What is left of a timed call's time, the time before it ended.
static struct timespec time_left(uint64_t deadline) {
    uint64_t now = monotonic_ns();
    uint64_t left = deadline > now ? deadline - now : 0;
    return {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
}

int64_t sys_restart_syscall() {
    struct task* t = current;
    int number = t->restart_block.number;
    int64_t a[6];
    memcpy(a, t->restart_block.args, sizeof(a));
    uint64_t deadline = t->restart_block.deadline;
    t->restart_block.number = 0;
    struct timespec left = time_left(deadline);
    switch (number) {
        case NR_NANOSLEEP:
        case NR_CLOCK_NANOSLEEP: return sleep_on_until(deadline, a[0], number);
        case NR_SIGTIMEDWAIT: return sigtimedwait_for(a[0], a[1], &left, a[3]);
        case NR_FUTEX: return futex_wait_on(a, deadline);
        case NR_EPOLL_PWAIT: return epoll_pwait_on(a, deadline);
        default: return -EINTR;
    }
}

static bool may_signal(struct task* target) {
    struct task* c = current;
    return c->euid == 0 || c->uid == target->uid || c->euid == target->uid || c->uid == target->suid ||
           c->euid == target->suid;
}

// kill (to_thread false) signals processes; tkill and tgkill one thread.
// The record is the sender's (given) or says who sent it.
static int do_kill(int pid, int sig, int tgid, bool to_thread, const siginfo_* given = nullptr) {
    if (sig < 0 || sig >= NUM_SIGS) return -EINVAL;
    if (pid == 0) pid = -current->group->pgid;
    siginfo_ info{};
    info.code = SI_USER_;
    info.kill.pid = current->tgid;
    info.kill.uid = current->uid;
    if (given) info = *given;
    lock(&pids_lock);
    int r;
    if (pid == -1) {
        // Every process but init and the caller's own, those not yet
        // reaped included. As on Linux, one it may not signal counts as
        // found and makes no error: only finding none does.
        bool found = false;
        for (int p = 2; p <= MAX_PID; p++) {
            struct task* t = pid_get_task_zombie(p);
            if (!t || !t->group || t->group->leader != t || t->group == current->group) continue;
            found = true;
            if (may_signal(t)) send_process_signal(t, sig, info);
        }
        r = found ? 0 : -ESRCH;
    } else if (pid < -1) {
        // A group with no member (a pid that leads none) is not there.
        struct pid_slot* s = pid_get(-pid);
        bool found = false, sent = false;
        for (list* l = s ? s->pgroup.next : nullptr; s && l != &s->pgroup; l = l->next) {
            struct tgroup* g = klist_entry(l, struct tgroup, pgroup);
            if (!g->leader) continue;
            found = true;
            if (!may_signal(g->leader)) continue;
            send_process_signal(g->leader, sig, info);
            sent = true;
        }
        r = sent ? 0 : found ? -EPERM : -ESRCH;
    } else {
        // A process that has ended is there until it is reaped: it takes
        // the signal (and does nothing with it) as Linux's does.
        struct task* t = pid_get_task_zombie(pid);
        if (!t || (tgid && t->tgid != tgid))
            r = -ESRCH;
        else if (!may_signal(t))
            r = -EPERM;
        else {
            if (to_thread)
                send_signal(t, sig, info);
            else
                send_process_signal(t, sig, info);
            r = 0;
        }
    }
    unlock(&pids_lock);
    return r;
}

static bool job_allows(int target) {
    uint64_t tag = current->group ? current->group->job_tag : 0;
    if (!tag) return true;
    if (target <= 1) return false;
    lock(&pids_lock);
    struct task* t = pid_get_task_zombie(target);
    bool ok = t && t->group && t->group->job_tag == tag;
    unlock(&pids_lock);
    return ok;
}

int64_t sys_kill(int64_t pid, int64_t sig) {
    int p = (int)pid;
    if (current->group && current->group->job_tag) {
        int target = p == 0 ? current->pid : p < 0 ? -p : p;
        if (p == -1 || !job_allows(target)) return -EPERM;
    }
    return do_kill(p, (int)sig, 0, false);
}

int64_t sys_tkill(int64_t tid, int64_t sig) {
    if (!job_allows((int)tid)) return -EPERM;
    if ((int)tid < 1) return -EINVAL;
    return do_kill((int)tid, (int)sig, 0, true);
}

int64_t sys_tgkill(int64_t tgid, int64_t tid, int64_t sig) {
    if (current->group && current->group->job_tag && ((int)tid < 2 || !job_allows((int)tid))) return -EPERM;
    if ((int)tgid < 1 || (int)tid < 1) return -EINVAL;
    return do_kill((int)tid, (int)sig, (int)tgid, true);
}

// A signal with a record the sender wrote (sigqueue, and its form for one
// thread). Only a signal a thread sends itself may claim to come from kill
// or tkill, or from the kernel.
static int64_t queue_with_info(int64_t tgid, int64_t tid, int64_t sig, int64_t info_addr, bool to_thread) {
    siginfo_ info;
    if (user_get((uint64_t)info_addr, info)) return -EFAULT;
    int target = to_thread ? (int)tid : (int)tgid;
    // The form for one thread checks its ids before the rule; the other
    // finds no process for a pid below 1 after it, as Linux does.
    if (to_thread && ((int)tgid < 1 || (int)tid < 1)) return -EINVAL;
    if ((info.code >= 0 || info.code == SI_TKILL_) && target != current->pid) return -EPERM;
    if (target < 1) return -ESRCH;
    if (!job_allows(target)) return -EPERM;
    info.signo = (int32_t)sig;
    return do_kill(target, (int)sig, to_thread ? (int)tgid : 0, to_thread, &info);
}

int64_t sys_rt_sigqueueinfo(int64_t tgid, int64_t sig, int64_t info_addr) {
    return queue_with_info(tgid, 0, sig, info_addr, false);
}

int64_t sys_rt_tgsigqueueinfo(int64_t tgid, int64_t tid, int64_t sig, int64_t info_addr) {
    return queue_with_info(tgid, tid, sig, info_addr, true);
}

int pidfd_process(int fdn, bool* ended);

// kill through a pidfd: the process it was opened on, never a later one
// given the same pid. One that has ended takes the signal and does nothing
// with it until it is reaped; after that it is not there.
int64_t sys_pidfd_send_signal(int64_t pidfd, int64_t sig, int64_t info_addr, int64_t flags) {
    if (flags) return -EINVAL;
    bool ended;
    const int pid = pidfd_process((int)pidfd, &ended);
    if (pid < 0) return pid;
    siginfo_ info;
    if (info_addr) {
        if (user_get((uint64_t)info_addr, info)) return -EFAULT;
        if (info.signo != (int32_t)sig) return -EINVAL;
        if ((info.code >= 0 || info.code == SI_TKILL_) && pid != current->tgid) return -EPERM;
    }
    if (!job_allows(pid)) return -EPERM;
    if (ended) {
        if (sig < 0 || sig >= NUM_SIGS) return -EINVAL;
        lock(&pids_lock);
        struct task* t = pid_get_task_zombie(pid);
        const bool zombie = t && t->zombie;
        unlock(&pids_lock);
        return zombie ? 0 : -ESRCH;
    }
    return do_kill(pid, (int)sig, 0, false, info_addr ? &info : nullptr);
}
