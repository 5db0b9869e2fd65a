// clone, clone3, the vfork wait, and the fork admission controls (guard and
// rate limiter).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

namespace {
constexpr uint64_t K_CLONE_VM = 0x100, K_CLONE_FS = 0x200, K_CLONE_FILES = 0x400, K_CLONE_SIGHAND = 0x800,
                   K_CLONE_VFORK = 0x4000, K_CLONE_PARENT = 0x8000, K_CLONE_THREAD = 0x10000, K_CLONE_SETTLS = 0x80000,
                   K_CLONE_PARENT_SETTID = 0x100000, K_CLONE_CHILD_CLEARTID = 0x200000,
                   K_CLONE_CHILD_SETTID = 0x1000000, K_CLONE_REFUSED = 0xfe823000;

std::atomic<int32_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)> g_fork_guard{nullptr};
struct lock fork_rate_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
uint32_t rate_limit = 0, rate_burst = 0;
double tokens = 0;
uint64_t refill_ns = 0;
std::atomic<bool> rate_initialised{false};
std::atomic<uint64_t> st_delayed{0}, st_let_through{0}, st_delay_ns{0};
}  // namespace

std::atomic<uint64_t> ziv_guest_forks{0};

void ziv_set_fork_guard(int32_t (*guard)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)) { g_fork_guard = guard; }

void ziv_set_fork_rate_limit(uint32_t limit, uint32_t burst) {
    if (burst == 0) burst = limit;
    lock(&fork_rate_lock);
    rate_limit = limit;
    rate_burst = burst;
    tokens = burst;
    refill_ns = monotonic_ns();
    unlock(&fork_rate_lock);
    rate_initialised = true;
    ziv_printk("[zIV][ForkRate] limit=%u/s burst=%u\n", limit, burst);
}

void ziv_fork_rate_stats(uint64_t* delayed, uint64_t* let_through, uint64_t* delay_ns) {
    if (delayed) *delayed = st_delayed;
    if (let_through) *let_through = st_let_through;
    if (delay_ns) *delay_ns = st_delay_ns;
}

static void fork_rate_admit(struct task* t) {
    if (!rate_initialised.exchange(true)) {
        const char* env = getenv("ZIV_FORK_RATE");
        unsigned a = 0, b = 0;
        if (env && *env && sscanf(env, "%u,%u", &a, &b) >= 1) {
            lock(&fork_rate_lock);
            rate_limit = a;
            rate_burst = b ? b : a;
            tokens = rate_burst;
            refill_ns = monotonic_ns();
            unlock(&fork_rate_lock);
            ziv_printk("[zIV][ForkRate] limit=%u/s burst=%u\n", rate_limit, rate_burst);
        }
    }
    uint64_t now = monotonic_ns();
    if (t->last_fork_ns && (double)(now - t->last_fork_ns) / 1e9 < 8) {
        double d = (double)(now - t->last_fork_ns) / 1e9;
        t->fork_heat = t->fork_heat / (1 + 2 * d) + 1;
    } else {
        t->fork_heat = 1;
    }
    t->last_fork_ns = now;
    lock(&fork_rate_lock);
    if (rate_limit == 0) {
        unlock(&fork_rate_lock);
        return;
    }
    tokens = std::min(tokens + (double)(now - refill_ns) / 1e9 * rate_limit, (double)rate_burst);
    refill_ns = now;
    if (tokens >= 1) {
        tokens -= 1;
        unlock(&fork_rate_lock);
        return;
    }
    if (t->fork_heat < 12) {
        unlock(&fork_rate_lock);
        st_let_through++;
        return;
    }
    tokens -= 1;
    uint64_t delay = (uint64_t)(-(tokens / rate_limit) * 1e9);
    unlock(&fork_rate_lock);
    if (delay >= 1) {
        if (delay > 500000000) delay = 500000000;
        struct timespec ts = {(time_t)(delay / 1000000000), (long)(delay % 1000000000)};
        nanosleep(&ts, nullptr);
        t->last_fork_ns = monotonic_ns();
        st_delayed++;
        st_delay_ns += delay;
    }
}

void vfork_notify(struct task* t) {
    lock(&t->general_lock);
    if (t->vfork) {
        pthread_mutex_lock(&t->vfork->mutex);
        t->vfork->done = true;
        pthread_cond_broadcast(&t->vfork->cond);
        pthread_mutex_unlock(&t->vfork->mutex);
    }
    unlock(&t->general_lock);
}

static struct tgroup* group_copy(struct tgroup* src, struct task* leader) {
    auto* g = (struct tgroup*)malloc(sizeof(struct tgroup));
    if (!g) return nullptr;
    memcpy((void*)g, (const void*)src, sizeof(*g));
    klist_init(&g->threads);
    klist_init(&g->session);
    klist_init(&g->pgroup);
    klist_init(&g->queue);
    g->pending = 0;
    g->itimer = nullptr;
    g->cpu_itimer_at[0] = g->cpu_itimer_at[1] = g->cpu_itimer_every[0] = g->cpu_itimer_every[1] = 0;
    g->cpu_itimer_listed = false;
    // A child's timers start again, ids from 0.
    g->posix_timers = nullptr;
    g->posix_timer_slots = 0;
    g->next_timer_id = 0;
    g->doing_group_exit = false;
    g->group_exit_code = 0;
    g->last_code_set = false;
    g->last_code = 0;
    g->child_subreaper = false;
    g->exec_task = nullptr;
    g->exec_count = 0;
    g->detached = 0;
    // A stop of the parent under way is not the child's.
    g->stopped = false;
    g->stop_counted = g->stop_whole = false;
    g->stop_left = 0;
    g->continues = 0;
    g->continued = false;
    g->stop_signal = 0;
    memset(&g->children_rusage, 0, sizeof(g->children_rusage));
    g->ru_utime = g->ru_stime = {0, 0};
    g->maxrss = 0;
    g->last_active = monotonic_ns();
    g->syscall_count = 0;
    lock_init(&g->lock);
    lock_init(&g->timers_lock);
    lock_init(&g->timer_table_lock);
    cond_init(&g->child_exit);
    cond_init(&g->stopped_cond);
    g->leader = leader;
    return g;
}

static struct pid_slot* slot_of(int id) {
    // pid_get only returns occupied slots; a group's own pid slot is.
    return pid_get(id);
}

// A task that never ran leaves its group: the group itself goes with it
// when it was the task's own (none for a thread, which joined its maker's).
void unstarted_task_leave_group(struct task* t, struct tgroup* own) {
    lock(&pids_lock);
    if (t->tracer) ptrace_unlink(t);
    klist_remove(&t->group_links);
    if (own) {
        klist_remove(&own->session);
        klist_remove(&own->pgroup);
        if (own->tty) {
            lock(&ttys_lock);
            tty_release(own->tty);
            unlock(&ttys_lock);
        }
        ziv_live_guest_procs.fetch_sub(1);
        lock_destroy(&own->lock);
        lock_destroy(&own->timers_lock);
        lock_destroy(&own->timer_table_lock);
        free(own);
    }
    // (Its pid still finds it until it is destroyed: without a group /proc
    // takes it for gone.)
    t->group = nullptr;
    unlock(&pids_lock);
}

// Then it gives back its memory, descriptors, folders and signal handlers
// (each maybe shared with its maker) and its record.
void unstarted_task_destroy(struct task* t, struct mm* m, struct fdtable* files, struct fs_info* fs, struct sighand* sh,
                            const char* why) {
    // Unhooked under the task's lock, as at an exit: /proc may be looking.
    lock(&t->general_lock);
    t->mm = nullptr;
    t->mem = nullptr;
    t->files = nullptr;
    t->fs = nullptr;
    unlock(&t->general_lock);
    if (m) mm_release_from(m, why);
    if (files) fdtable_release(files);
    if (fs) fs_info_release(fs);
    if (sh) sighand_release(sh);
    lock(&pids_lock);
    task_destroy(t);
    unlock(&pids_lock);
}

int64_t sys_clone(int64_t flags_, int64_t stack, int64_t parent_tid, int64_t tls, int64_t child_tid) {
    uint64_t flags = (uint64_t)flags_;
    if (flags & K_CLONE_REFUSED) {
        ziv_printk("FIXME unimplemented clone flags 0x%x\n", (unsigned)(flags & K_CLONE_REFUSED));
        return -EINVAL;
    }
    if ((flags & K_CLONE_SIGHAND) && !(flags & K_CLONE_VM)) return -EINVAL;
    if ((flags & K_CLONE_THREAD) && !(flags & K_CLONE_SIGHAND)) return -EINVAL;
    struct task* parent = current;
    // (Init has no parent to share: a sibling of it would be reaped by none.)
    if ((flags & K_CLONE_PARENT) && parent->tgid == 1) return -EINVAL;
    if (!(flags & K_CLONE_THREAD)) {
        auto guard = g_fork_guard.load();
        if (guard) {
            int32_t r = guard(flags, (uint64_t)stack, (uint64_t)parent_tid, (uint64_t)tls, (uint64_t)child_tid);
            if (r < 0) return r;
        }
        fork_rate_admit(parent);
    }
    struct task* t = task_create_(parent);
    if (!t) return -ENOMEM;
    t->vfork = nullptr;
    t->has_thread = false;
    t->in_host_wait = false;
    t->host_tid = 0;
    if (stack) t->cpu.sp = (uint64_t)stack;
    // SCHED_RESET_ON_FORK: the new thread starts without the flag and with
    // no nice value below 0 (its policy stays: none of ours is real-time).
    if (t->sched_reset_on_fork) {
        t->sched_reset_on_fork = 0;
        if (t->nice < 0) t->nice = 0;
    }
    int err = 0;
    struct mm* m = nullptr;
    struct fdtable* files = nullptr;
    struct fs_info* fs = nullptr;
    struct sighand* sh = nullptr;
    struct tgroup* g = nullptr;
    if (flags & K_CLONE_VM)
        m = mm_retain(parent->mm);
    else
        m = mm_copy(parent->mm);
    if (!m) {
        err = -ENOMEM;
        goto fail;
    }
    t->mm = m;
    t->mem = &m->mem;
    t->cpu.mmu = &m->mem.mmu;
    if (flags & K_CLONE_FILES) {
        files = parent->files;
        __atomic_add_fetch(&files->refcount, 1, __ATOMIC_SEQ_CST);
    } else {
        files = fdtable_copy(parent->files);
        if (IS_ERR(files)) {
            err = (int)PTR_ERR(files);
            files = nullptr;
            goto fail;
        }
    }
    t->files = files;
    if (flags & K_CLONE_FS) {
        fs = parent->fs;
        __atomic_add_fetch(&fs->refcount, 1, __ATOMIC_SEQ_CST);
    } else if (!(fs = fs_info_copy(parent->fs))) {
        err = -ENOMEM;
        goto fail;
    }
    t->fs = fs;
    if (flags & K_CLONE_SIGHAND) {
        sh = parent->sighand;
        __atomic_add_fetch(&sh->refcount, 1, __ATOMIC_SEQ_CST);
    } else if (!(sh = sighand_copy(parent->sighand))) {
        err = -ENOMEM;
        goto fail;
    }
    t->sighand = sh;

    lock(&pids_lock);
    lock(&parent->group->lock);
    // (Set with its link to its parent, under pids_lock: a parent that
    // ends meanwhile hands it on with SIGCHLD, which a later write would
    // undo.)
    t->exit_signal = (int32_t)(flags & 0xff);
    if (flags & K_CLONE_THREAD) {
        t->group = parent->group;
        t->tgid = parent->tgid;
    } else {
        g = group_copy(parent->group, t);
        if (!g) {
            unlock(&parent->group->lock);
            unlock(&pids_lock);
            err = -ENOMEM;
            goto fail;
        }
        struct pid_slot* ss = slot_of(g->sid);
        struct pid_slot* ps = slot_of(g->pgid);
        if (ss) klist_add_head(&ss->session, &g->session);
        if (ps) klist_add_head(&ps->pgroup, &g->pgroup);
        if (g->tty) {
            lock(&g->tty->lock);
            g->tty->refcount++;
            unlock(&g->tty->lock);
        }
        t->group = g;
        t->tgid = t->pid;
        ziv_live_guest_procs.fetch_add(1);
        // A sibling of the caller: its parent is the caller's, and it ends
        // with the caller's own exit signal, whatever the call asks; for
        // that parent it was made in the program the caller was.
        struct task* leader = parent->group->leader;
        t->parent_exec_count = __atomic_load_n(&parent->group->exec_count, __ATOMIC_SEQ_CST);
        if ((flags & K_CLONE_PARENT) && leader && leader->parent) {
            klist_remove(&t->siblings);
            t->parent = leader->parent;
            klist_add_head(&t->parent->children, &t->siblings);
            t->exit_signal = leader->exit_signal;
            t->parent_exec_count = leader->parent_exec_count;
        }
    }
    klist_add_head(&t->group->threads, &t->group_links);
    // A thread made as its group stops joins the stop: the stop is not
    // whole until it has entered it too (it does before its first
    // instruction).
    if ((flags & K_CLONE_THREAD) && t->group->stopped && t->group->stop_counted && !t->group->doing_group_exit) {
        t->stop_owed = true;
        t->group->stop_left++;
    }
    unlock(&parent->group->lock);
    unlock(&pids_lock);

    if (flags & K_CLONE_SETTLS) t->cpu.tpidr_el0 = (uint64_t)tls;
    if (flags & K_CLONE_CHILD_SETTID) {
        if (user_write_task(t, (uint64_t)child_tid, &t->pid, 4)) {
            err = -EFAULT;
            goto fail_group;
        }
    }
    if (flags & K_CLONE_PARENT_SETTID) {
        if (user_write((uint64_t)parent_tid, &t->pid, 4)) {
            err = -EFAULT;
            goto fail_group;
        }
    }
    t->clear_tid = (flags & K_CLONE_CHILD_CLEARTID) ? (uint64_t)child_tid : 0;
    t->cpu.regs[0] = 0;
    {
        struct vfork_info vf;
        if (flags & K_CLONE_VFORK) {
            vf.done = false;
            pthread_cond_init(&vf.cond, nullptr);
            pthread_mutex_init(&vf.mutex, nullptr);
            t->vfork = &vf;
        }
        // A tracer that follows this kind of clone traces the child from
        // its first instruction on.
        int event = ptrace_clone_event(parent, flags);
        if (event) ptrace_attach_child(parent, t);
        int pid = t->pid;
        err = task_start(t);
        if (err < 0) {
            lock(&t->general_lock);
            t->vfork = nullptr;
            unlock(&t->general_lock);
            goto fail_group;
        }
        ziv_guest_forks++;
        if (event) ptrace_event(event, (uint64_t)pid);
        if (flags & K_CLONE_VFORK) {
            // The wait ends at a kill too (the group ending, or another
            // thread's exec ending this one); the child goes on alone.
            struct task* self = current;
            pthread_mutex_lock(&vf.mutex);
            while (!vf.done && !self->exiting && !(self->pending & sig_mask(SIGKILL_)) &&
                   !(self->group && self->group->doing_group_exit)) {
                struct timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_nsec += 20 * 1000 * 1000;
                if (until.tv_nsec >= 1000000000) {
                    until.tv_sec++;
                    until.tv_nsec -= 1000000000;
                }
                pthread_cond_timedwait(&vf.cond, &vf.mutex, &until);
            }
            const bool done = vf.done;
            pthread_mutex_unlock(&vf.mutex);
            // The child may have exited and been reaped: do not touch it.
            lock(&pids_lock);
            struct task* c = pid_get_task_zombie(pid);
            if (c == t) {
                lock(&t->general_lock);
                t->vfork = nullptr;
                unlock(&t->general_lock);
            }
            unlock(&pids_lock);
            pthread_cond_destroy(&vf.cond);
            pthread_mutex_destroy(&vf.mutex);
            if (done) ptrace_event(5, (uint64_t)pid);  // vfork done
        }
        return pid;
    }

fail_group:
    unstarted_task_leave_group(t, g);
fail:
    unstarted_task_destroy(t, m, files, fs, sh, "clone");
    return err;
}

int64_t sys_clone3(int64_t args_addr, int64_t size) {
    if (size < 64) return -EINVAL;
    uint64_t a[11] = {};
    size_t n = (size_t)size < sizeof(a) ? (size_t)size : sizeof(a);
    if (user_read((uint64_t)args_addr, a, n)) return -EFAULT;
    uint64_t flags = a[0], child_tid = a[2], parent_tid = a[3], exit_signal = a[4], stack = a[5],
             stack_size = a[6], tls = a[7];
    if (exit_signal >= NUM_SIGS) return -EINVAL;
    return sys_clone((int64_t)(flags | exit_signal), stack ? (int64_t)(stack + stack_size) : 0, (int64_t)parent_tid,
                     (int64_t)tls, (int64_t)child_tid);
}
