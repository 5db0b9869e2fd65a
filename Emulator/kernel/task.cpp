// Tasks, the pid table, sessions and process groups, and the task loop that
// alternates between translated code and the kernel.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/jit/tlb.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

thread_local struct task* current;
struct lock pids_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
std::atomic<int64_t> ziv_live_guest_procs{0};

static struct pid_slot pids[MAX_PID + 1];
struct list pid_tasks = {&pid_tasks, &pid_tasks};
static int last_pid = 0;
static struct task* last_destroyed = nullptr;

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static bool slot_free(struct pid_slot* s) {
    return s->task == nullptr && klist_empty(&s->session) && klist_empty(&s->pgroup);
}

struct pid_slot* pid_get(int id) {
    if (id < 0 || id > MAX_PID) return nullptr;
    struct pid_slot* s = &pids[id];
    if (s->session.next == nullptr) klist_init(&s->session);
    if (s->pgroup.next == nullptr) klist_init(&s->pgroup);
    if (slot_free(s)) return nullptr;
    return s;
}

struct task* pid_get_task_zombie(int id) {
    struct pid_slot* s = pid_get(id);
    return s ? s->task : nullptr;
}

struct task* pid_get_task(int id) {
    struct task* t = pid_get_task_zombie(id);
    return t && !t->zombie ? t : nullptr;
}

// Slot for a pid, initialised (for adding lists).
static struct pid_slot* pid_slot_raw(int id) {
    struct pid_slot* s = &pids[id];
    if (s->session.next == nullptr) klist_init(&s->session);
    if (s->pgroup.next == nullptr) klist_init(&s->pgroup);
    s->id = id;
    return s;
}

struct task* task_create_(struct task* parent) {
    struct task* t = (struct task*)calloc(1, sizeof(struct task));
    if (!t) return nullptr;
    if (parent) memcpy((void*)t, (const void*)parent, sizeof(struct task));
    lock(&pids_lock);
    int pid = last_pid;
    int tries = 0;
    do {
        pid = pid >= MAX_PID ? 1 : pid + 1;
        if (++tries > MAX_PID) {
            unlock(&pids_lock);
            free(t);
            return nullptr;
        }
    } while (!slot_free(pid_slot_raw(pid)));
    last_pid = pid;
    t->pid = pid;
    pid_slot_raw(pid)->task = t;
    klist_add_tail(&pid_tasks, &t->pid_links);
    __atomic_store_n(&t->exit_started, 0, __ATOMIC_SEQ_CST);
    t->cpu.excl_addr = ~0ull;
    t->cpu.poke_flag = 0;
    t->cpu.poke_flag_ptr = &t->cpu.poke_flag;
    t->futex_waiting = 0;
    t->last_active = monotonic_ns();
    klist_init(&t->children);
    klist_init(&t->siblings);
    t->parent = parent;
    if (parent) klist_add_head(&parent->children, &t->siblings);
    t->zombie = t->exiting = t->mm_release_deferred = false;
    unlock(&pids_lock);

    t->pending = 0;
    klist_init(&t->queue);
    t->clear_tid = t->robust_list = 0;
    t->futex_pipe[0] = t->futex_pipe[1] = -1;
    t->sockrestart_waits = 0;
    klist_init(&t->sockrestart_link);
    t->sockrestart_restart = false;
    t->waiting_on.cond = nullptr;
    t->waiting_on.lock = nullptr;
    t->ended_sighand = nullptr;
    t->stop_interrupt = 0;
    t->pdeath_signal = 0;
    t->in_group_stop = false;
    t->stop_owed = false;
    t->has_thread = false;
    t->in_host_wait = false;
    t->in_cond_wait = false;
    t->host_tid = 0;
    t->ended_switches[0] = t->ended_switches[1] = 0;
    klist_init(&t->group_links);
    lock_init(&t->general_lock);
    lock_init(&t->waiting_lock);
    cond_init(&t->pause);
    lock_init(&t->ptrace_lock);
    cond_init(&t->ptrace_cond);
    // Tracing is not inherited (a tracer that follows forks attaches the
    // child itself).
    ptrace_task_init(t);
    return t;
}

void task_unlink(struct task* t) {
    klist_remove(&t->siblings);
    struct pid_slot* s = pid_slot_raw(t->pid);
    if (s->task == t) {
        s->task = nullptr;
        klist_remove(&t->pid_links);
    }
    if (t->ended_sighand) {
        sighand_release(t->ended_sighand);
        t->ended_sighand = nullptr;
    }
}

void task_destroy(struct task* t) {
    task_unlink(t);
    cond_destroy(&t->pause);
    cond_destroy(&t->ptrace_cond);
    memset((void*)t, 0, sizeof(struct task));
    // The exiting host thread may still touch its record: keep the most
    // recently destroyed one allocated.
    free(last_destroyed);
    last_destroyed = t;
}

void task_become_leader(struct task* t) {
    struct tgroup* g = t->group;
    struct task* old = g->leader;
    if (old == t) return;
    struct pid_slot* own = pid_slot_raw(t->pid);
    if (own->task == t) own->task = nullptr;
    pid_slot_raw(old->pid)->task = t;
    klist_remove(&old->pid_links);
    t->pid = old->pid;
    klist_remove(&t->siblings);
    t->parent = old->parent;
    if (t->parent) klist_add_head(&t->parent->children, &t->siblings);
    t->exit_signal = SIGCHLD_;
    t->parent_exec_count = old->parent_exec_count;
    g->leader = t;
    // A tracer of the old leader hears nothing of its end: the pid goes on.
    if (old->tracer) ptrace_unlink(old);
    // The old leader's children went to the group's live threads when it
    // ended. A leader left in a host call (detached when it did not end in
    // time) may still touch its record: that one is kept.
    if (old->mm_release_deferred)
        klist_remove(&old->siblings);
    else
        task_destroy(old);
}

int current_pid() { return current ? current->pid : -1; }

void update_thread_name() {
    char name[16];
    char pid[12];
    int pl = snprintf(pid, sizeof(pid), "-%d", current->pid);
    int room = 15 - pl;
    if (room < 0) room = 0;
    snprintf(name, sizeof(name), "%.*s%s", room, current->comm, pid);
    pthread_setname_np(pthread_self(), name);
}

static thread_local struct tlb* thread_tlb;

static void task_thread_cleanup(void*) {
    if (thread_tlb) {
        tlb_detach(thread_tlb);
        tlb_free(thread_tlb);
        thread_tlb = nullptr;
    }
    struct task* t = current;
    if (t && __atomic_load_n(&t->mm_release_deferred, __ATOMIC_SEQ_CST) && t->mm) {
        lock(&t->general_lock);
        struct mm* m = t->mm;
        t->mm = nullptr;
        t->mem = nullptr;
        unlock(&t->general_lock);
        ziv_printk("[zIV][DEFERRED-RELEASE] pid=%d mm_release from cleanup handler, mm=%p refcount_before=%u\n",
                   t->pid, (void*)m, m->refcount);
        mm_release_from(m, "cleanup_handler");
        // (Last: the record may be freed once this is seen cleared.)
        __atomic_store_n(&t->mm_release_deferred, false, __ATOMIC_SEQ_CST);
    }
}

void handle_interrupt(int interrupt);

void task_run_current() {
    thread_tlb = tlb_new();
    if (!thread_tlb) die("could not allocate TLB");
    if (current && current->group) cpu_limit_watch();
    pthread_cleanup_push(task_thread_cleanup, nullptr);
    while (current && current->group && current->mem) {
        if (current->group->doing_group_exit) do_exit(current->group->group_exit_code);
        struct mem* mem = current->mem;
        read_wrlock_behind_writers(&mem->lock);
        thread_tlb->poke_flag = current->cpu.poke_flag_ptr;  // (set when the task was made)
        tlb_attach(thread_tlb, &mem->mmu);
        tlb_refresh(thread_tlb, &mem->mmu);
        int interrupt = cpu_run_to_interrupt(&current->cpu, thread_tlb);
        tlb_detach(thread_tlb);
        read_wrunlock(&mem->lock);
        handle_interrupt(interrupt);
    }
    pthread_cleanup_pop(1);
    pthread_exit(nullptr);
}

static void* task_thread(void* arg) {
    current = (struct task*)arg;
    __atomic_store_n(&current->host_tid, (int32_t)gettid(), __ATOMIC_RELAXED);
    update_thread_name();
    // A traced new task makes its first stop before its first instruction;
    // one made as its group stops enters the stop first.
    bool stopping = false;
    if (struct tgroup* g = current->group) {
        lock(&g->lock);
        stopping = g->stopped;
        unlock(&g->lock);
    }
    if (current->traced || stopping) finish_interrupt();
    task_run_current();
}

int task_start(struct task* t) {
    static pthread_attr_t attr;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 1 << 20);
    });
    t->has_thread = true;
    int err = pthread_create(&t->thread, &attr, task_thread, t);
    if (err) {
        t->has_thread = false;
        return err == EAGAIN ? -EAGAIN : -ENOMEM;
    }
    return 0;
}

// ---- sessions and process groups (pids_lock held) ----

int task_setsid(struct task* t) {
    struct tgroup* g = t->group;
    int p = g->leader->pid;
    if (g->pgid == p || g->sid == p) return -EPERM;
    task_leave_session(t);
    klist_remove(&g->pgroup);
    klist_add_head(&pid_slot_raw(p)->session, &g->session);
    g->sid = p;
    klist_add_head(&pid_slot_raw(p)->pgroup, &g->pgroup);
    g->pgid = p;
    return p;
}

void task_leave_session(struct task* t) {
    struct tgroup* g = t->group;
    klist_remove(&g->session);
    if (g->tty) {
        lock(&ttys_lock);
        struct pid_slot* s = pid_slot_raw(g->sid);
        if (klist_empty(&s->session)) {
            lock(&g->tty->lock);
            g->tty->session = 0;
            unlock(&g->tty->lock);
        }
        tty_release(g->tty);
        unlock(&ttys_lock);
        g->tty = nullptr;
    }
}

bool pgroup_orphaned(int32_t pgid) {
    struct pid_slot* s = pid_get(pgid);
    for (list* l = s ? s->pgroup.next : nullptr; s && l != &s->pgroup; l = l->next) {
        struct tgroup* g = klist_entry(l, struct tgroup, pgroup);
        struct task* leader = g->leader;
        if (!leader || leader->zombie) continue;
        struct task* parent = leader->parent;
        if (!parent || parent->tgid == 1 || !parent->group) continue;
        if (parent->group->pgid != pgid && parent->group->sid == g->sid) return false;
    }
    return true;
}

int64_t sys_setsid() {
    lock(&pids_lock);
    int r = task_setsid(current);
    unlock(&pids_lock);
    return r;
}

int64_t sys_setpgid(int64_t pid_, int64_t pgid_) {
    int pid = (int)pid_, pgid = (int)pgid_;
    lock(&pids_lock);
    int err;
    if (pid == 0) pid = current->pid;
    if (pgid == 0) pgid = pid;
    struct pid_slot* s = pid_get(pid);
    struct task* t = s ? s->task : nullptr;
    if (!t || !t->group) {
        err = -ESRCH;
        goto out;
    }
    {
        struct tgroup* g = t->group;
        if (pgid != pid) {
            struct pid_slot* ps = pid_get(pgid);
            if (!ps || klist_empty(&ps->pgroup) ||
                klist_entry(ps->pgroup.next, struct tgroup, pgroup)->sid != g->sid) {
                err = -EPERM;
                goto out;
            }
        }
        if (t != current && t->parent != current && !(t->group == current->group)) {
            err = -ESRCH;
            goto out;
        }
        if (g->sid == g->leader->pid) {
            err = -EPERM;
            goto out;
        }
        if (g->pgid == pgid) {
            err = 0;
            goto out;
        }
        klist_remove(&g->pgroup);
        klist_add_head(&pid_slot_raw(pgid)->pgroup, &g->pgroup);
        g->pgid = pgid;
        err = 0;
    }
out:
    unlock(&pids_lock);
    return err;
}

int64_t sys_setpgrp() { return sys_setpgid(0, 0); }

int64_t sys_getpgid(int64_t pid) {
    if (pid == 0) return current->group->pgid;
    lock(&pids_lock);
    // (One that has ended is there until it is reaped.)
    struct task* t = pid_get_task_zombie((int)pid);
    int r = t && t->group ? t->group->pgid : -ESRCH;
    unlock(&pids_lock);
    return r;
}

int64_t sys_getpgrp() { return current->group->pgid; }

int64_t sys_getsid(int64_t pid) {
    if (pid == 0) return current->group->sid;
    lock(&pids_lock);
    struct task* t = pid_get_task_zombie((int)pid);
    int r = t && t->group ? t->group->sid : -ESRCH;
    unlock(&pids_lock);
    return r;
}

// ---- hooks the page table and locks call ----

struct task* ziv_current_task() { return current; }
struct mem* ziv_task_mem(struct task* t) { return t ? t->mem : nullptr; }
int ziv_task_pid(struct task* t) { return t ? t->pid : -1; }
int ziv_current_pid() { return current_pid(); }
uint64_t ziv_task_stack_limit(struct task* t) {
    if (!t || !t->group) return UINT64_MAX;
    return t->group->limits[3].cur;
}

// A stop a tracer asked for, or its group's stop, interrupts waits as a
// signal does.
bool signal_pending_unblocked(struct task* t) {
    return (signal_pending_set(t) & ~__atomic_load_n(&t->blocked, __ATOMIC_SEQ_CST)) != 0 ||
           __atomic_load_n(&t->ptrace_trap, __ATOMIC_SEQ_CST) != 0 ||
           __atomic_load_n(&t->stop_interrupt, __ATOMIC_SEQ_CST) != 0;
}

static bool task_woken(void* t) { return signal_pending_unblocked(static_cast<struct task*>(t)); }

// What a call that may wait waits for on its first argument's file, so
// that it can tell whether it would wait; 0 for calls that are not begun
// at all once a signal came.
static short waits_for(long nr) {
    switch (nr) {
        case SYS_read:
        case SYS_recvfrom:
        case SYS_recvmsg:
        case SYS_accept4: return POLLIN;
        case SYS_write:
        case SYS_sendto:
        case SYS_sendmsg:
        case SYS_connect: return POLLOUT;
        default: return 0;
    }
}

thread_local bool works_for_current = false;

// The signals of a task stop only its own thread's waits: a helper thread
// working for it (an output relay) is not woken for them and must not
// touch its call's state.
static struct task* own_task() { return works_for_current ? nullptr : current; }

long host_blocking_call(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    struct task* t = own_task();
    const short events = waits_for(nr);
    if (t) __atomic_store_n(&t->in_host_wait, true, __ATOMIC_RELAXED);
    long r = host_call_unless_woken(t ? task_woken : nullptr, t, events ? (int)a1 : -1, events, nr, a1, a2, a3, a4,
                                    a5, a6);
    if (t) __atomic_store_n(&t->in_host_wait, false, __ATOMIC_RELAXED);
    if (r == -513) {
        // A call tried in its form that cannot wait, which would have
        // waited, is one a signal broke off as it began to wait: made again
        // only as the handler says (SA_RESTART), as on Linux. One that has
        // no such form was never tried: it is made again after the handler
        // whatever the handler says, as if the signal had come before it.
        if (!events) t->last_syscall.unstarted = true;
        return -EINTR;
    }
    return r;
}

long host_wait_call(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    struct task* t = own_task();
    if (t) __atomic_store_n(&t->in_host_wait, true, __ATOMIC_RELAXED);
    long r = host_call_unless_woken(t ? task_woken : nullptr, t, -1, 0, nr, a1, a2, a3, a4, a5, a6);
    if (t) __atomic_store_n(&t->in_host_wait, false, __ATOMIC_RELAXED);
    return r == -513 ? -EINTR : r;
}

long host_blocking_call_errno(long nr, long a1, long a2, long a3, long a4, long a5, long a6) {
    long r = host_blocking_call(nr, a1, a2, a3, a4, a5, a6);
    if (r < 0 && r >= -4095) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

int ziv_wait_signal_check(struct lock* held) {
    struct task* t = current;
    if (!t || !t->sighand) return 0;
    bool take = held != &t->sighand->lock;
    if (take) lock(&t->sighand->lock);
    bool p = (signal_pending_set(t) & ~t->blocked) != 0 || __atomic_load_n(&t->ptrace_trap, __ATOMIC_SEQ_CST) != 0 ||
             __atomic_load_n(&t->stop_interrupt, __ATOMIC_SEQ_CST) != 0;
    if (take) unlock(&t->sighand->lock);
    return p ? -EINTR : 0;
}

void ziv_wait_set_asleep(bool asleep) {
    if (struct task* t = current) __atomic_store_n(&t->in_cond_wait, asleep, __ATOMIC_RELAXED);
}

void ziv_wait_set_waiting(struct cond* c, struct lock* l) {
    struct task* t = current;
    if (!t) return;
    lock(&t->waiting_lock);
    t->waiting_on.cond = c;
    t->waiting_on.lock = l;
    unlock(&t->waiting_lock);
}
