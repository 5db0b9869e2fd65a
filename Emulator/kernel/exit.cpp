// Thread and process exit, reaping and the wait family.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"
#include "Emulator/kernel/timer.h"

void (*exit_hook)(struct task* t, int status) = nullptr;
void pidfd_notify_exit(int pid);

[[noreturn]] static void end_thread() {
    current = nullptr;
    pthread_exit(nullptr);
}

static void release_group(struct tgroup* g) {
    while (!klist_empty(&g->queue)) {
        list* l = g->queue.next;
        klist_remove(l);
        free(klist_entry(l, struct sigqueue, link));
    }
    cond_destroy(&g->child_exit);
    cond_destroy(&g->stopped_cond);
    lock_destroy(&g->lock);
    lock_destroy(&g->timers_lock);
    lock_destroy(&g->timer_table_lock);
    free(g);
}

[[noreturn]] static void shutdown_system() {
    // Init ended: every other task is ended and the mounts are taken down.
    for (int round = 0; round < 2; round++) {
        bool any = false;
        for (int p = 2; p <= MAX_PID; p++) {
            struct task* t = pid_get_task(p);
            if (t) {
                deliver_signal(t, round ? SIGKILL_ : SIGTERM_, SIGINFO_NIL);
                any = true;
            }
        }
        if (!any) break;
        unlock(&pids_lock);
        sleep(1);
        lock(&pids_lock);
    }
    unlock(&pids_lock);
    lock(&mounts_lock);
    while (!klist_empty(&mounts)) {
        struct mount* m = klist_entry(mounts.next, struct mount, mounts);
        m->refcount = 0;
        mount_remove(m);
    }
    unlock(&mounts_lock);
    _exit(0);
}

static bool whole_stopped(struct tgroup* m) {
    lock(&m->lock);
    bool stopped = m->stopped && m->stop_whole;
    unlock(&m->lock);
    return stopped;
}

// A group that an exit has left orphaned with a stopped member would stay
// stopped for ever, no shell being left to continue it: the stopped members
// are sent SIGHUP, then every member SIGCONT, from the kernel. A member
// that runs keeps running: Linux hangs up only the stopped ones (pids_lock
// held).
static void hang_up_if_orphaned_stopped(int32_t pgid) {
    struct pid_slot* s = pid_get(pgid);
    if (!s || !pgroup_orphaned(pgid)) return;
    bool stopped = false;
    for (list* l = s->pgroup.next; !stopped && l != &s->pgroup; l = l->next)
        stopped = whole_stopped(klist_entry(l, struct tgroup, pgroup));
    if (!stopped) return;
    // (A SIGHUP leaves a stopped member stopped, so the one pass sees each
    // member as it was.)
    for (list* l = s->pgroup.next; l != &s->pgroup; l = l->next) {
        struct tgroup* m = klist_entry(l, struct tgroup, pgroup);
        if (m->leader && whole_stopped(m)) send_process_signal(m->leader, SIGHUP_, SIGINFO_NIL);
    }
    for (list* l = s->pgroup.next; l != &s->pgroup; l = l->next) {
        struct tgroup* m = klist_entry(l, struct tgroup, pgroup);
        if (m->leader) send_process_signal(m->leader, SIGCONT_, SIGINFO_NIL);
    }
}

// The group of `other` (a child, or the ending process's own group through
// its parent) was tied to its session by the process `g` that ends: one in
// another group of the same session (pids_lock held).
static bool tied_by(struct tgroup* other, struct tgroup* g) {
    return other && other->pgid != g->pgid && other->sid == g->sid;
}

// A live thread of the nearest process above `g` (through its parents)
// that takes in orphans, or nullptr (pids_lock held).
static struct task* subreaper_above(struct tgroup* g) {
    for (struct task* p = g->leader ? g->leader->parent : nullptr; p && p->pid != 1 && p->group;
         p = p->group->leader ? p->group->leader->parent : nullptr) {
        struct tgroup* a = p->group;
        if (!a->child_subreaper || a->doing_group_exit) continue;
        for (list* l = a->threads.next; l != &a->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (!o->exiting) return o;
        }
    }
    return nullptr;
}

// What a parent's SIGCHLD tells of a child that ended with wait status
// `st`, as Linux fills it: how it ended, and its exit code or the signal
// that ended it.
static siginfo_ child_end_info(int st, int32_t pid, uint32_t uid) {
    siginfo_ info{};
    info.code = (st & 0x7f) ? ((st & 0x80) ? 3 : 2) : 1;  // CLD_DUMPED, CLD_KILLED, CLD_EXITED
    info.child.pid = pid;
    info.child.uid = uid;
    info.child.status = (st & 0x7f) ? (st & 0x7f) : (st >> 8) & 0xff;
    return info;
}

// Whether the process of `parent` keeps no zombies: its SIGCHLD is ignored,
// or its action for it has SA_NOCLDWAIT. Its children then go as they end,
// and its waits answer ECHILD once none is left (pids_lock held).
static bool keeps_no_zombies(struct task* parent) {
    struct sighand* sh = parent ? parent->sighand : nullptr;
    if (!sh) return false;
    const struct sigaction_& a = sh->action[SIGCHLD_];
    return a.handler == SIG_IGN_ || (a.flags & SA_NOCLDWAIT_);
}

// Whether the SIGCHLD of `parent`'s process is ignored: a child that goes
// as it ends then sends it none at all, not even one left pending while
// it is blocked, for a handler put in later to run for a child that is
// gone (pids_lock held).
static bool ignores_sigchld(struct task* parent) {
    struct sighand* sh = parent ? parent->sighand : nullptr;
    return sh && sh->action[SIGCHLD_].handler == SIG_IGN_;
}

// An orphan that had ended already when `reaper` took it in: the reaper
// is told as a parent is of a child's end.
static void tell_adopter_of_end(struct task* reaper, struct task* c) {
    struct tgroup* cg = c->group;
    if (!cg || !reaper->group) return;
    notify(&reaper->group->child_exit);
    if (ignores_sigchld(reaper)) return;
    int st = cg->doing_group_exit ? cg->group_exit_code : c->exit_code;
    send_process_signal(reaper, SIGCHLD_, child_end_info(st, c->pid, c->uid));
}

// An ended process goes for good: its pid, its group, its places in its
// session and process group (pids_lock held).
static void release_zombie(struct task* leader) {
    struct tgroup* g = leader->group;
    task_leave_session(leader);
    klist_remove(&g->pgroup);
    ziv_live_guest_procs.fetch_sub(1);
    // A thread left in a host call (detached when it did not end in time,
    // the leader or another) may still return into its record and its
    // group, whenever the process goes (its parent's wait, or at once), and
    // look at the group and its leader on its way out: both are kept,
    // linked to nothing and without the pid, as an exec keeps such a
    // leader.
    if (__atomic_load_n(&leader->mm_release_deferred, __ATOMIC_SEQ_CST) || g->detached) {
        task_unlink(leader);
        return;
    }
    leader->group = nullptr;
    release_group(g);
    task_destroy(leader);
}

// The host's counts of the switches of the ending thread (its own), kept
// for /proc once the thread is gone.
static void note_switches(struct task* t) {
    if (struct rusage ru; getrusage(RUSAGE_THREAD, &ru) == 0) {
        t->ended_switches[0] = (unsigned long)ru.ru_nvcsw;
        t->ended_switches[1] = (unsigned long)ru.ru_nivcsw;
    }
}

void do_exit(int status) {
    struct task* t = current;
    note_switches(t);
    if (t->exiting) end_thread();
    if (t->traced) {
        // (A thread its group's end or another thread's exec ends stops
        // too, and the end waits for it.)
        if (t->group && t->group->doing_group_exit)
            ptrace_group_exit_event((uint64_t)status);
        else
            ptrace_event(6, (uint64_t)status);
    }
    __atomic_store_n(&t->exit_started, 1, __ATOMIC_SEQ_CST);
    // Before the thread's end is seen (its tid word cleared, which a thread
    // left may wait for): the last to begin its end, whichever finishes
    // last, gives the process its code.
    // Whether no other thread of the process had begun its end when this
    // one did: threads share the memory, so only the last to end (and exec)
    // needs the resident peak sampled, which walks the whole page table.
    bool last_to_end = true;
    if (struct tgroup* g = t->group) {
        lock(&pids_lock);
        bool last = true;
        for (list* l = g->threads.next; l != &g->threads && last; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o != t && !__atomic_load_n(&o->exit_started, __ATOMIC_SEQ_CST)) last = false;
        }
        if (last) {
            g->last_code_set = true;
            g->last_code = status;
        }
        last_to_end = last;
        unlock(&pids_lock);
    }
    // (Before the host's faults are blocked: the walk's guarded accesses
    // need a page without bytes to fault as ever.)
    futex_robust_release(t);
    if (t->group && t->group->doing_group_exit) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGBUS);
        sigaddset(&s, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    if (t->clear_tid) {
        uint32_t zero = 0;
        if (user_write(t->clear_tid, &zero, 4) == 0) futex_wake(t->clear_tid, 1);
    }
    // Threads that share the memory would meet a step's words.
    ptrace_step_cancel();
    // The memory, descriptors and folders are unhooked under the task's own
    // lock, which /proc holds while it looks at another task's, and let go
    // after: a reader sees them whole or not at all.
    lock(&t->general_lock);
    struct mm* m = t->mm;
    t->mm = nullptr;
    t->mem = nullptr;
    struct fdtable* files = t->files;
    t->files = nullptr;
    struct fs_info* fs = t->fs;
    t->fs = nullptr;
    unlock(&t->general_lock);
    if (m && t->group && last_to_end) note_resident_peak(t->group, m);
    if (m) mm_release_from(m, "do_exit");
    // (A thread detached on its way here keeps mm_release_deferred: its
    // record is kept for its host thread, which runs on in it.)
    if (files) fdtable_release(files);
    if (fs) fs_info_release(fs);
    for (int& p : t->futex_pipe) {
        if (p >= 0) close(p);
        p = -1;
    }
    t->exit_code = status;
    struct tgroup* g = t->group;
    rusage_time u, s;
    rusage_get_current(&u, &s);
    lock(&g->lock);
    g->ru_utime.sec += u.sec;
    g->ru_utime.usec += u.usec;
    g->ru_stime.sec += s.sec;
    g->ru_stime.usec += s.usec;
    unlock(&g->lock);

    lock(&pids_lock);
    t->exiting = true;
    // A stop under way waits no more for this thread: the others may all
    // be in it now, and then this is the last (not when the group ends, or
    // nothing of it is left to stop).
    lock(&g->lock);
    bool others = false;
    for (list* l = g->threads.next; !others && l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        others = o != t && !o->exiting;
    }
    int stop_sig = (g->group_exit_code >> 8) & 0xff;
    bool stop_whole = group_stop_entered(t) && others && g->stopped && !g->doing_group_exit;
    unlock(&g->lock);
    if (stop_whole) notify_parent_stopped(g, stop_sig);
    ptrace_task_exit(t, status);
    if (t->sighand) {
        lock(&t->sighand->lock);
        // What it was to take of the process's signals goes to a thread
        // that lives on.
        hand_on_process_signals(g, ~0ull);
        while (!klist_empty(&t->queue)) {
            list* l = t->queue.next;
            klist_remove(l);
            free(klist_entry(l, struct sigqueue, link));
        }
        unlock(&t->sighand->lock);
        // (A process's leader keeps its hold on the actions until it is
        // reaped: its /proc stat shows them while it is a zombie, as
        // Linux's does. Nothing else reads them there.)
        if (t == g->leader)
            t->ended_sighand = t->sighand;
        else
            sighand_release(t->sighand);
    }
    t->sighand = nullptr;

    // Reaper for the children: a live thread of the group, else init.
    struct task* reaper = nullptr;
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o != t && !o->exiting) {
            reaper = o;
            break;
        }
    }
    // (The process ends with this thread: its children leave it, for the
    // nearest ancestor that takes in orphans, else init.)
    bool process_ends = !reaper;
    if (!reaper) reaper = subreaper_above(g);
    if (!reaper) reaper = pid_get_task(1);
    while (!klist_empty(&t->children)) {
        struct task* c = klist_entry(t->children.next, struct task, siblings);
        klist_remove(&c->siblings);
        c->parent = reaper;
        // (A process that takes in another's children hears of their ends
        // with SIGCHLD, and waits for them without __WCLONE.)
        if (process_ends) c->exit_signal = SIGCHLD_;
        if (reaper) klist_add_head(&reaper->children, &c->siblings);
        if (process_ends && tied_by(c->group, g)) hang_up_if_orphaned_stopped(c->group->pgid);
        // A child process whose threads asked for a signal at their
        // parent's death gets it now: the thread that made the process ends,
        // whether its own process lives on or not. (A thread's parent is its
        // process's: one of this process's own threads is not asked.)
        if (c->group && c->group != g && !c->zombie) {
            for (list* l = c->group->threads.next; l != &c->group->threads; l = l->next) {
                struct task* o = klist_entry(l, struct task, group_links);
                if (!o->pdeath_signal || o->exiting) continue;
                siginfo_ info{};
                info.code = SI_USER_;
                info.kill.pid = t->tgid;
                info.kill.uid = t->uid;
                send_process_signal(o, o->pdeath_signal, info);
            }
        }
        // A child that has ended already is the new parent's to reap: it is
        // told so as it would have been of the end itself.
        if (process_ends && reaper && reaper->pid != 1 && c->zombie) tell_adopter_of_end(reaper, c);
        // (One that keeps no zombies lets it go at once.)
        if (process_ends && reaper && c->zombie && c->group && keeps_no_zombies(reaper)) release_zombie(c);
    }
    klist_remove(&t->group_links);

    bool release = false;
    if (klist_empty(&g->threads)) {
        // The group's timers stop before it becomes a zombie, and not under
        // pids_lock: a callback runs holding its timer's lock and takes
        // pids_lock to signal, so freeing (which takes the timer's lock)
        // under pids_lock would wait for it forever. With no threads left
        // nothing else reaches the group meanwhile.
        struct timer* itimer = g->itimer;
        g->itimer = nullptr;
        const bool cpu_timers = __atomic_load_n(&g->cpu_itimer_listed, __ATOMIC_ACQUIRE);
        if (itimer || g->posix_timer_slots || cpu_timers) {
            unlock(&pids_lock);
            if (itimer) timer_free(itimer);
            free_posix_timers(g);
            if (cpu_timers) cpu_itimers_forget(g);
            lock(&pids_lock);
        }
        struct task* leader = g->leader;
        // A process whose main thread ended first ends with the code of its
        // last thread, as Linux reports it: the parent's wait, its SIGCHLD
        // and the tracer's report all read this one.
        if (g->last_code_set)
            leader->exit_code = g->last_code;
        else if (leader != t)
            leader->exit_code = t->exit_code;
        if (leader != t && leader->traced)
            ptrace_report_exit(leader, g->doing_group_exit ? g->group_exit_code : leader->exit_code);
        if (!leader->zombie) {
            struct task* parent = leader->parent;
            if (!parent) {
                struct task* init = pid_get_task(1);
                if (t->pid != 1 && init) {
                    parent = init;
                    leader->parent = init;
                    klist_add_head(&init->children, &leader->siblings);
                } else {
                    shutdown_system();
                }
            }
            leader->zombie = true;
            if (parent->group) notify(&parent->group->child_exit);
            pidfd_notify_exit(leader->pid);
            // A parent that keeps no zombies is left none, but for a child
            // it traces (it reaps that one as its tracer) and a child with
            // another exit signal than SIGCHLD. (A handler with
            // SA_NOCLDWAIT still gets the SIGCHLD.) A parent that has run
            // another program since the child was made is sent SIGCHLD
            // whatever the child asked (that was for the old program), and
            // keeps it or not by that; its wait still takes it as the
            // child asked.
            int sig = leader->exit_signal;
            if (sig != SIGCHLD_ && parent->group &&
                leader->parent_exec_count != __atomic_load_n(&parent->group->exec_count, __ATOMIC_SEQ_CST))
                sig = SIGCHLD_;
            release = sig == SIGCHLD_ && !leader->ended_traced_by_parent && keeps_no_zombies(parent);
            if (release && ignores_sigchld(parent)) sig = 0;
            if (sig) {
                // (Of the process, also when its leader ended first and
                // another thread is the last: the parent knows it by that
                // pid, and under SA_NOCLDWAIT this is all it is told.)
                siginfo_ info = child_end_info(leader->exit_code, leader->pid, leader->uid);
                info.child.utime = g->ru_utime.sec * 100 + g->ru_utime.usec / 10000;
                info.child.stime = g->ru_stime.sec * 100 + g->ru_stime.usec / 10000;
                send_process_signal(parent, sig, info);
            }
            // Its own group loses it (it is a zombie now, and counts no
            // more): a parent in another group of the session tied it.
            if (tied_by(parent->group, g)) hang_up_if_orphaned_stopped(g->pgid);
            if (exit_hook) exit_hook(t, status);
        }
    }
    vfork_notify(t);
    bool is_leader = g->leader == t;
    if (release || !is_leader) current = nullptr;
    // (The group goes with its leader: this thread's own record goes last,
    // its host thread still being on its way out.)
    if (release) release_zombie(g->leader);
    if (!is_leader) task_destroy(t);
    unlock(&pids_lock);
    end_thread();
}

// Waits until the group's other threads have left it (it has `threads`
// with the caller), poking those that sit in host calls; threads that do
// not leave in time are detached (they end after their call). Called and
// returns without pids_lock.
static void wait_for_other_threads(struct task* t, struct tgroup* g, int threads) {
    int budget = 10 * threads;
    if (budget < 1000) budget = 1000;
    if (budget > 4500) budget = 4500;
    budget += 500;
    int waited = 0;
    while (true) {
        lock(&pids_lock);
        int others = 0, started = 0, held = 0;
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o == t) continue;
            others++;
            if (__atomic_load_n(&o->exit_started, __ATOMIC_SEQ_CST)) started++;
            if (__atomic_load_n(&o->ptrace_stopped, __ATOMIC_SEQ_CST)) held++;
        }
        if (others == 0) {
            unlock(&pids_lock);
            return;
        }
        // One its tracer holds in its exit stop is not stuck: the wait
        // starts again once the tracer lets it go.
        if (held) waited = 0;
        // Poke threads that sit in host calls.
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o != t && !o->exiting) {
                cpu_poke(&o->cpu);
                if (o->has_thread) pthread_kill(o->thread, SIGUSR1);
            }
        }
        if (waited >= budget && !(started == others && waited < 30000)) {
            // Detach threads that do not leave; they end after their call.
            int detached = 0;
            for (list* l = g->threads.next; l != &g->threads;) {
                list* next = l->next;
                struct task* o = klist_entry(l, struct task, group_links);
                if (o != t && !o->exiting) {
                    o->exiting = true;
                    klist_remove(&o->group_links);
                    if (o->sighand) sighand_release(o->sighand);
                    o->sighand = nullptr;
                    o->mm_release_deferred = true;
                    g->detached++;
                    detached++;
                }
                l = next;
            }
            if (detached) ziv_printk("[zIV][SAFETY-VALVE] pid=%d leaked %d stuck threads, mm_release deferred\n", t->pid, detached);
            unlock(&pids_lock);
            return;
        }
        unlock(&pids_lock);
        usleep(10000);
        waited += 10;
    }
}

// The threads of a group in a stop go on, to their end, once their
// SIGKILLs are queued (the stop was ended with the exit noted).
static void end_stop(struct tgroup* g) {
    lock(&g->lock);
    notify(&g->stopped_cond);
    unlock(&g->lock);
}

void do_exit_group(int status) {
    struct task* t = current;
    note_switches(t);
    if (t->exiting) end_thread();
    struct tgroup* g = t->group;
    lock(&pids_lock);
    lock(&g->lock);
    bool already = g->doing_group_exit;
    if (already)
        status = g->group_exit_code;
    else {
        g->doing_group_exit = true;
        g->group_exit_code = status;
    }
    g->stopped = false;
    group_stop_ended(g);
    unlock(&g->lock);
    // The SIGKILLs go with the group's lock let go: a thread that takes a
    // stop signal takes that lock under its sighand lock. (pids_lock keeps
    // the list of threads as it is.) A stop ends once they are queued.
    int threads = 0;
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        threads++;
        // (Not to a thread that execs while the others end: it lives on.
        // Nor again from a thread that takes the kill of an end already
        // under way: that one queued it to all, and a second one would let
        // go a thread its tracer holds at its exit.)
        if (!already && o != t && o != g->exec_task) deliver_signal(o, SIGKILL_, SIGINFO_NIL);
    }
    end_stop(g);
    unlock(&pids_lock);
    // The exit stop comes with the end settled, as on Linux: a tracer that
    // holds the thread there holds a process that ends with this code,
    // whatever another thread tries meanwhile (an exec fails).
    if (!already) ptrace_group_exit_event((uint64_t)status);
    if (already || threads <= 1) do_exit(status);
    wait_for_other_threads(t, g, threads);
    do_exit(status);
}

int exec_end_other_threads() {
    struct task* t = current;
    struct tgroup* g = t->group;
    lock(&pids_lock);
    lock(&g->lock);
    if (g->doing_group_exit) {
        // The group is ending already (or another thread execs): so does
        // this thread, on its way out of the call.
        unlock(&g->lock);
        unlock(&pids_lock);
        return -EAGAIN;
    }
    int threads = 0;
    for (list* l = g->threads.next; l != &g->threads; l = l->next) threads++;
    if (threads > 1) {
        // The others end as in a group exit, all but this thread, which
        // goes on into the new image; each leaves with status 0 (what a
        // tracer of it sees, as on Linux), also one that calls exit_group
        // meanwhile.
        g->doing_group_exit = true;
        g->group_exit_code = 0;
        g->exec_task = t;
        g->stopped = false;
        group_stop_ended(g);
        unlock(&g->lock);
        // (As in a group exit, with the group's lock let go.)
        for (list* l = g->threads.next; l != &g->threads; l = l->next) {
            struct task* o = klist_entry(l, struct task, group_links);
            if (o != t) deliver_signal(o, SIGKILL_, SIGINFO_NIL);
        }
        end_stop(g);
        unlock(&pids_lock);
        wait_for_other_threads(t, g, threads);
        lock(&pids_lock);
        lock(&g->lock);
        g->doing_group_exit = false;
        g->group_exit_code = 0;
        g->exec_task = nullptr;
    }
    unlock(&g->lock);
    // A thread other than the leader takes the leader's place (the leader
    // ended with the others, or before).
    if (g->leader != t) task_become_leader(t);
    unlock(&pids_lock);
    return 0;
}

int64_t sys_exit(int64_t code) { do_exit(((int)code & 0xff) << 8); }
int64_t sys_exit_group(int64_t code) { do_exit_group(((int)code & 0xff) << 8); }

// ---- wait ----

static bool reap_if_needed(struct task* leader, siginfo_* info, rusage_* ru, int options) {
    struct tgroup* g = leader->group;
    if (!g) return false;
    if (options & 2) {  // WUNTRACED
        lock(&g->lock);
        // (Once every thread has stopped, as the parent is told; WNOWAIT
        // leaves it to be reported again. A parent that traces the child
        // has it reported as its tracer.)
        struct task* tracer = leader->traced ? leader->tracer : nullptr;
        bool tracing = tracer && tracer->group == current->group;
        if (g->stopped && g->stop_whole && g->group_exit_code && !tracing) {
            info->child.status = g->group_exit_code;
            if (!(options & 0x1000000)) g->group_exit_code = 0;
            unlock(&g->lock);
            info->signo = SIGCHLD_;
            return true;
        }
        unlock(&g->lock);
    }
    if ((options & 8) && !leader->zombie) {  // WCONTINUED
        lock(&g->lock);
        bool continued = g->continued;
        if (continued && !(options & 0x1000000)) g->continued = false;
        unlock(&g->lock);
        if (continued) {
            info->child.status = 0xffff;
            info->signo = SIGCHLD_;
            return true;
        }
    }
    // Stops for a tracer are reported to the tracer (ptrace_wait_report).
    if (!(options & 4) || !leader->zombie) return false;
    lock(&g->lock);
    int status = g->doing_group_exit ? g->group_exit_code : leader->exit_code;
    rusage_ usage{};
    // (Its times and its maxrss count its own reaped children's too.)
    const rusage_time u = {g->ru_utime.sec + g->children_rusage.utime.sec, g->ru_utime.usec + g->children_rusage.utime.usec};
    const rusage_time s = {g->ru_stime.sec + g->children_rusage.stime.sec, g->ru_stime.usec + g->children_rusage.stime.usec};
    usage.utime = {u.sec + u.usec / 1000000, u.usec % 1000000};
    usage.stime = {s.sec + s.usec / 1000000, s.usec % 1000000};
    usage.counters[0] = std::max((int64_t)__atomic_load_n(&g->maxrss, __ATOMIC_RELAXED), g->children_rusage.counters[0]);
    unlock(&g->lock);
    info->child.status = status;
    if (!(options & 0x1000000)) {
        struct tgroup* mine = current->group;
        lock(&mine->lock);
        mine->children_rusage.utime.sec += usage.utime.sec;
        mine->children_rusage.utime.usec += usage.utime.usec;
        mine->children_rusage.stime.sec += usage.stime.sec;
        mine->children_rusage.stime.usec += usage.stime.usec;
        mine->children_rusage.counters[0] = std::max(mine->children_rusage.counters[0], usage.counters[0]);
        unlock(&mine->lock);
    }
    if (ru) *ru = usage;
    if (!(options & 0x1000000)) release_zombie(leader);
    info->signo = SIGCHLD_;
    return true;
}

int do_wait(int idtype, int id, siginfo_* info, rusage_* ru, int options) {
    constexpr int NOTHREAD = 0x20000000, ALL = 0x40000000, CLONE = (int)0x80000000;
    if (idtype > 2 || (options & ~(1 | 2 | 4 | 8 | 0x1000000 | NOTHREAD | ALL | CLONE))) return -EINVAL;
    lock(&pids_lock);
    uint64_t timeout_ms = 1000;
    while (true) {
        bool any = false;
        struct tgroup* mine = current->group;
        if (ptrace_wait_report(idtype, id, info, options, &any)) {
            unlock(&pids_lock);
            return 0;
        }
        auto consider = [&](struct task* c) -> bool {
            if (!c->group || c->group->leader != c) return false;
            // A "clone" child (its exit signal is not SIGCHLD) is waited
            // for with __WCLONE only, the others without it; __WALL takes
            // both, and so does its tracer's wait.
            bool clone_child = c->exit_signal != SIGCHLD_;
            bool tracing = (c->traced && c->tracer && c->tracer->group == mine) || c->ended_traced_by_parent;
            if (!(options & ALL) && !tracing && clone_child != ((options & CLONE) != 0)) return false;
            // __WNOTHREAD: the children of the calling thread only.
            if ((options & NOTHREAD) && c->parent != current) return false;
            // A child that has ended is none of a wait's that does not
            // report ends (WEXITED): it is not waited for.
            if (c->zombie && !(options & 4)) return false;
            any = true;
            info->child.pid = c->pid;
            info->child.uid = c->uid;
            return reap_if_needed(c, info, ru, options);
        };
        if (idtype == 1) {
            struct task* c = pid_get_task_zombie(id);
            if (c && c->parent && c->parent->group == mine) {
                if (consider(c)) {
                    unlock(&pids_lock);
                    return 0;
                }
            }
        } else {
            for (list* l = mine->threads.next; l != &mine->threads; l = l->next) {
                struct task* th = klist_entry(l, struct task, group_links);
                if ((options & NOTHREAD) && th != current) continue;
                for (list* cl = th->children.next; cl != &th->children;) {
                    list* next = cl->next;
                    struct task* c = klist_entry(cl, struct task, siblings);
                    if (idtype == 2 && (!c->group || c->group->pgid != id)) {
                        cl = next;
                        continue;
                    }
                    if (consider(c)) {
                        unlock(&pids_lock);
                        return 0;
                    }
                    cl = next;
                }
            }
        }
        if (!any) {
            unlock(&pids_lock);
            return -ECHILD;
        }
        info->child.pid = 0;
        info->child.uid = 0;
        if (options & 1) {
            info->signo = SIGCHLD_;
            unlock(&pids_lock);
            return 0;
        }
        struct timespec to = {(time_t)(timeout_ms / 1000), 0};
        int r = wait_for(&mine->child_exit, &pids_lock, &to);
        if (r == -ETIMEDOUT) {
            timeout_ms = timeout_ms * 2 > 4000 ? 4000 : timeout_ms * 2;
        } else {
            timeout_ms = 1000;
        }
        if (current->exiting || !current->group) {
            unlock(&pids_lock);
            return -EINTR;
        }
        uint64_t now = monotonic_ns();
        current->last_active = now;
        current->group->last_active = now;
        if (r == -EINTR) {
            // Search once more, then report the interruption; but a wait
            // left with no child to wait for says so, as when the signal
            // was of the end of the last (one that went at its end, its
            // parent keeping no zombies).
            unlock(&pids_lock);
            int again = do_wait(idtype, id, info, ru, options | 1);
            if (again == 0 && info->child.pid) return 0;
            if (again == -ECHILD) return -ECHILD;
            return -EINTR;
        }
    }
}

int64_t sys_wait4(int64_t pid_, int64_t status_addr, int64_t options, int64_t ru_addr) {
    if (options & 0x1000000) return -EINVAL;
    int pid = (int)pid_;
    int idtype, id = 0;
    if (pid > 0) {
        idtype = 1;
        id = pid;
    } else if (pid == -1) {
        idtype = 0;
    } else if (pid == 0) {
        idtype = 2;
        id = current->group->pgid;
    } else {
        idtype = 2;
        id = -pid;
    }
    siginfo_ info{};
    rusage_ ru{};
    int err = do_wait(idtype, id, &info, &ru, (int)options | 4);
    if (err < 0) return err;
    if (info.child.pid == 0) return 0;
    if (status_addr && user_put((uint64_t)status_addr, info.child.status)) return -EFAULT;
    if (ru_addr) {
        uint8_t buf[144] = {};
        memcpy(buf, &ru, sizeof(ru));
        if (user_write((uint64_t)ru_addr, buf, sizeof(buf))) return -EFAULT;
    }
    return info.child.pid;
}

int64_t sys_waitid(int64_t idtype, int64_t id, int64_t infop, int64_t options) {
    siginfo_ info{};
    int err = do_wait((int)idtype, (int)id, &info, nullptr, (int)options);
    if (err < 0) return err;
    if (info.child.pid == 0) return 0;
    int d = info.child.status;
    int code, status;
    if (info.code == 4) {  // CLD_TRAPPED: a stop for the caller as tracer
        code = 4;
        status = (d >> 8) & 0xffff;
    } else if ((d & 0xff) == 0x7f) {
        code = 5;
        status = (d >> 8) & 0xff;
    } else if (d == 0xffff) {
        code = 6;
        status = 18;
    } else if (d & 0x7f) {
        code = (d & 0x80) ? 3 : 2;
        status = d & 0x7f;
    } else {
        code = 1;
        status = (d >> 8) & 0xff;
    }
    info.signo = SIGCHLD_;
    info.code = code;
    info.child.status = status;
    if (infop) {
        uint8_t buf[128] = {};
        memcpy(buf, &info, 40);
        if (user_write((uint64_t)infop, buf, sizeof(buf))) return -EFAULT;
    }
    return 0;
}
