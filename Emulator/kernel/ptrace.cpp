// Tracing: a task traces another one, which stops at system calls, signal
// deliveries and events on its own thread (at points where its registers
// are all in its cpu state and it holds no lock), shows and takes registers
// and memory while stopped, and has its stops collected through wait; and
// process_vm_readv/writev, which share the access check.
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

namespace {

enum : int {
    PT_TRACEME = 0,
    PT_PEEKTEXT = 1,
    PT_PEEKDATA = 2,
    PT_POKETEXT = 4,
    PT_POKEDATA = 5,
    PT_CONT = 7,
    PT_KILL = 8,
    PT_SINGLESTEP = 9,
    PT_ATTACH = 16,
    PT_DETACH = 17,
    PT_SYSCALL = 24,
    PT_SETOPTIONS = 0x4200,
    PT_GETEVENTMSG = 0x4201,
    PT_GETSIGINFO = 0x4202,
    PT_SETSIGINFO = 0x4203,
    PT_GETREGSET = 0x4204,
    PT_SETREGSET = 0x4205,
    PT_SEIZE = 0x4206,
    PT_INTERRUPT = 0x4207,
    PT_LISTEN = 0x4208,
    PT_GETSIGMASK = 0x420a,
    PT_SETSIGMASK = 0x420b,
    PT_GET_SYSCALL_INFO = 0x420e,
};

constexpr uint32_t O_TRACESYSGOOD = 1, O_EXITKILL = 0x100000, O_SUSPEND_SECCOMP = 0x200000;
constexpr uint32_t O_VALID = 0xff | O_EXITKILL | O_SUSPEND_SECCOMP;
constexpr int EVENT_FORK = 1, EVENT_VFORK = 2, EVENT_CLONE = 3, EVENT_STOP = 128;
constexpr int NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_ARM_TLS = 0x401, NT_ARM_HW_BREAK = 0x402, NT_ARM_HW_WATCH = 0x403,
              NT_ARM_SYSTEM_CALL = 0x404;
constexpr int CHILD_TRAPPED = 4;
constexpr int PTRACE_RESUME_LISTEN = 3;
constexpr uint32_t AUDIT_ARCH_AARCH64 = 0xc00000b7;
// brk #0x7a5: the instruction a single step puts where the stepped one may
// go next (there is no hardware step: translated code runs until a trap).
constexpr uint32_t STEP_BRK = 0xd4200000u | (0x7a5u << 5);

struct exit_note {
    struct list link;
    int32_t pid, pgid, status;
    uint32_t uid;
};

bool kill_pending(struct task* t) { return (__atomic_load_n(&t->pending, __ATOMIC_SEQ_CST) & sig_mask(SIGKILL_)) != 0; }

siginfo_ trap_info(struct task* t, int code) {
    siginfo_ info{};
    info.signo = SIGTRAP_;
    info.code = code;
    info.kill.pid = t->pid;
    info.kill.uid = t->uid;
    return info;
}

// pids_lock held.
void link_tracer(struct task* tracee, struct task* tracer) {
    tracee->tracer = tracer;
    tracee->traced = 1;
    klist_add_tail(&tracer->tracees, &tracee->tracee_link);
}

}  // namespace

// pids_lock held; the tracee's stop (if any) ends with it resuming.
void ptrace_unlink(struct task* tracee) {
    klist_remove(&tracee->tracee_link);
    klist_init(&tracee->tracee_link);
    tracee->tracer = nullptr;
    tracee->traced = 0;
    tracee->ptrace_options = 0;
    tracee->ptrace_seized = 0;
    tracee->ptrace_resume = PTRACE_RESUME_CONT;
    __atomic_store_n(&tracee->ptrace_trap, PTRACE_TRAP_NONE, __ATOMIC_SEQ_CST);
}

// Linux's rule for attaching: the same job, and the caller's real ids
// are every one of the target's (or the caller is privileged).
bool ptrace_may_access(struct task* me, struct task* t) {
    if (me->group && me->group == t->group) return true;
    uint64_t tag = me->group ? me->group->job_tag : 0;
    if (tag && (!t->group || t->group->job_tag != tag)) return false;
    if (me->euid == 0) return true;
    if (t->not_dumpable) return false;
    return me->uid == t->uid && me->uid == t->euid && me->uid == t->suid && me->gid == t->gid &&
           me->gid == t->egid && me->gid == t->sgid;
}

namespace {

// Threads that ran into another thread's step wait here until a step
// ends somewhere (step_gen counts the ends).
struct lock step_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
struct cond step_cond = {PTHREAD_COND_INITIALIZER};
uint64_t step_gen;
// Counts the steps begun, each before its first word is written: a thread
// that saw a step word nobody's step owns tells from it whether a step
// may have written the word after it looked.
uint64_t step_arms;

// Writes one instruction word of t's while other threads of its process
// may run that code: the write path drops whatever was translated from the
// page, also by a thread that translated it while the word was written.
int code_write(struct task* t, uint64_t addr, const uint32_t* word) { return user_write_task_ptrace(t, addr, word, 4); }

// Puts back what a single step replaced: from the task's own thread, from
// its tracer while it is stopped, or from another thread holding its
// general lock (so that its memory stays). The step fields are the
// ptrace lock's, which must not be held here.
void step_disarm(struct task* t) {
    lock(&t->ptrace_lock);
    int n = t->ptrace_step_count;
    for (int i = n - 1; i >= 0; i--)
        code_write(t, t->ptrace_step_addr[i], &t->ptrace_step_orig[i]);
    t->ptrace_step_count = 0;
    unlock(&t->ptrace_lock);
    if (!n) return;
    lock(&step_lock);
    step_gen++;
    notify(&step_cond);
    unlock(&step_lock);
}

// Whether a thread of t's process other than t has a step breakpoint at pc.
bool other_step_at(struct task* t, uint64_t pc) {
    bool other = false;
    lock(&pids_lock);
    struct tgroup* g = t->group;
    for (list* l = g ? g->threads.next : nullptr; l && l != &g->threads && !other; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o == t) continue;
        lock(&o->ptrace_lock);
        for (int i = 0; i < o->ptrace_step_count; i++)
            if (o->ptrace_step_addr[i] == pc) other = true;
        unlock(&o->ptrace_lock);
    }
    unlock(&pids_lock);
    return other;
}

// Where the instruction at pc goes next: the following one, a branch's
// target, or both for a conditional branch.
int step_targets(struct task* t, uint64_t out[2]) {
    struct cpu_state* cpu = &t->cpu;
    uint64_t pc = cpu->pc;
    uint32_t insn;
    // (A debugger's read: a pc the process cannot fetch from steps into
    // the fault there.)
    if (user_read_task_ptrace(t, pc, &insn, 4)) return 0;
    out[0] = pc + 4;
    auto simm = [](uint32_t v, int bits) { return (int64_t)((uint64_t)v << (64 - bits)) >> (64 - bits); };
    if ((insn & 0x7c000000) == 0x14000000) {  // B, BL
        out[0] = pc + simm(insn & 0x3ffffff, 26) * 4;
        return 1;
    }
    if ((insn & 0xff9ffc1f) == 0xd61f0000) {  // BR, BLR, RET
        unsigned rn = (insn >> 5) & 31;
        out[0] = rn == 31 ? 0 : cpu->regs[rn];
        return 1;
    }
    if ((insn & 0xff000010) == 0x54000000 || (insn & 0x7e000000) == 0x34000000) {  // B.cond, CBZ, CBNZ
        out[1] = pc + simm((insn >> 5) & 0x7ffff, 19) * 4;
        return out[1] == out[0] ? 1 : 2;
    }
    if ((insn & 0x7e000000) == 0x36000000) {  // TBZ, TBNZ
        out[1] = pc + simm((insn >> 5) & 0x3fff, 14) * 4;
        return out[1] == out[0] ? 1 : 2;
    }
    return 1;
}

int64_t step_arm(struct task* t) {
    uint64_t to[2];
    int n = step_targets(t, to);
    if (n == 0) return -EIO;
    t->ptrace_step_count = 0;
    __atomic_add_fetch(&step_arms, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < n; i++) {
        uint32_t orig;
        // A target that is not mapped faults when reached: nothing to write.
        if (user_read_task(t, to[i], &orig, 4)) continue;
        if (code_write(t, to[i], &STEP_BRK)) continue;
        t->ptrace_step_addr[t->ptrace_step_count] = to[i];
        t->ptrace_step_orig[t->ptrace_step_count] = orig;
        t->ptrace_step_count++;
    }
    return 0;
}

// Makes the stop with the given wait status: the tracer is told, the task
// sleeps until resumed. The signal the tracer resumed with, or -1 when the
// task is not traced (any more). A SIGKILL during the stop ends the group.
// The thread whose exit_group ends its group (`ending_group`) still stops
// for its exit event while the others end.
int stop(int status, const siginfo_& info, bool ending_group = false) {
    struct task* t = current;
    // A step ends at the next stop, whatever made it.
    step_disarm(t);
    lock(&pids_lock);
    struct task* tracer = t->tracer;
    if (!tracer || kill_pending(t) || (t->group && t->group->doing_group_exit && !ending_group)) {
        unlock(&pids_lock);
        return -1;
    }
    lock(&t->ptrace_lock);
    t->ptrace_stopped = 1;
    t->ptrace_status = status;
    t->ptrace_stop_status = status;
    t->ptrace_info = info;
    t->ptrace_inject = 0;
    unlock(&t->ptrace_lock);
    // What of its process's signals it was to take goes to another thread
    // while it is stopped.
    if (t->sighand && t->group) {
        lock(&t->sighand->lock);
        hand_on_process_signals(t->group, ~0ull);
        unlock(&t->sighand->lock);
    }
    // Its wait looks again whatever; SIGCHLD comes only to a tracer that
    // neither ignores it nor asked not to hear of stops (SA_NOCLDSTOP), as
    // for a group's stop: else each stop, two for every traced call, would
    // run its handler or leave one pending while it is blocked.
    if (tracer->group) notify(&tracer->group->child_exit);
    bool tell = false;
    if (struct sighand* sh = tracer->sighand) {
        lock(&sh->lock);
        tell = sh->action[SIGCHLD_].handler != SIG_IGN_ && !(sh->action[SIGCHLD_].flags & SA_NOCLDSTOP_);
        unlock(&sh->lock);
    }
    if (tell) {
        siginfo_ ci{};
        ci.code = CHILD_TRAPPED;
        ci.child.pid = t->pid;
        ci.child.uid = t->uid;
        ci.child.status = (status >> 8) & 0x7f;
        send_process_signal(tracer, SIGCHLD_, ci);
    }
    unlock(&pids_lock);

    lock(&t->ptrace_lock);
    while (t->ptrace_stopped && !kill_pending(t)) {
        // Senders wake the registered condition; the time limit covers a
        // wake-up that raced with the registration.
        struct timespec to = {1, 0};
        wait_for_ignore_signals(&t->ptrace_cond, &t->ptrace_lock, &to);
    }
    bool killed = t->ptrace_stopped;
    t->ptrace_stopped = 0;
    t->ptrace_status = 0;
    t->ptrace_stop_status = 0;
    int inject = t->ptrace_inject;
    unlock(&t->ptrace_lock);
    if (killed) do_exit_group(SIGKILL_);
    // It takes its process's signals again: one that waited for it is
    // seen before the guest runs on.
    if (t->group && __atomic_load_n(&t->group->pending, __ATOMIC_SEQ_CST)) cpu_poke(&t->cpu);
    return inject;
}

void send_injected(int sig) {
    if (sig <= 0) return;
    struct task* t = current;
    siginfo_ info{};
    info.code = SI_USER_;
    info.kill.pid = t->pid;
    info.kill.uid = t->uid;
    lock(&pids_lock);
    send_signal(t, sig, info);
    unlock(&pids_lock);
}

int syscall_stop(int which) {
    struct task* t = current;
    int code = SIGTRAP_ | ((t->ptrace_options & O_TRACESYSGOOD) ? 0x80 : 0);
    // As on Linux's arm64, x7 tells the tracer entry (0) from exit (1)
    // during the stop and gets its own value back afterwards.
    uint64_t x7 = t->cpu.regs[7];
    t->cpu.regs[7] = which == 1 ? 0 : 1;
    t->ptrace_syscall_stop = (uint8_t)which;
    t->ptrace_eventmsg = (uint64_t)which;
    int sig = stop((code << 8) | 0x7f, trap_info(t, code));
    t->ptrace_syscall_stop = 0;
    t->cpu.regs[7] = x7;
    return sig;
}

}  // namespace

void ptrace_task_init(struct task* t) {
    t->traced = 0;
    t->ptrace_stopped = 0;
    t->ptrace_listening = 0;
    t->ptrace_listen_continues = 0;
    t->ptrace_let_go = 0;
    t->tracer = nullptr;
    klist_init(&t->tracees);
    klist_init(&t->tracee_link);
    klist_init(&t->ptrace_exits);
    t->ptrace_options = 0;
    t->ptrace_seized = 0;
    t->ptrace_resume = PTRACE_RESUME_CONT;
    t->ptrace_trap = PTRACE_TRAP_NONE;
    t->ptrace_syscall_stop = 0;
    t->ptrace_status = 0;
    t->ptrace_stop_status = 0;
    t->ptrace_inject = 0;
    t->ptrace_syscallno = -1;
    t->ptrace_eventmsg = 0;
    t->ptrace_exit_reported = 0;
    t->ptrace_step_count = 0;
}

bool ptrace_step_trap() {
    struct task* t = current;
    uint64_t pc = t->cpu.pc;
    uint64_t arms = __atomic_load_n(&step_arms, __ATOMIC_SEQ_CST);
    uint32_t insn;
    if (user_read(pc, &insn, 4)) return false;
    // The word was put back between the trap and here (a step ended or
    // was called off by another thread): it runs as it is now.
    if ((insn & 0xffe0001fu) != 0xd4200000u) return true;
    if (insn != STEP_BRK) return false;
    lock(&t->ptrace_lock);
    bool own = false;
    for (int i = 0; i < t->ptrace_step_count; i++) own |= t->ptrace_step_addr[i] == pc;
    unlock(&t->ptrace_lock);
    if (own) {
        step_disarm(t);
        // A task no longer traced runs on as if the step had never been.
        if (!t->traced) return true;
        siginfo_ info{};
        info.code = 2;  // TRAP_TRACE
        info.fault.addr = pc;
        lock(&pids_lock);
        send_signal(t, SIGTRAP_, info);
        unlock(&pids_lock);
        return true;
    }
    // Another thread of the process is stepping over code this one runs:
    // it runs on once that step has put the instruction back. A signal
    // ends the wait; the instruction is met again after its delivery.
    if (!other_step_at(t, pc)) {
        // That step may have ended since the trap: its word is back then.
        if (user_read(pc, &insn, 4)) return false;
        if (insn != STEP_BRK) return true;
        // A step word still, with no step there: the program's own, unless
        // a step began since the first look (the tracer may have stepped
        // the other thread on to this same place meanwhile). The
        // instruction is met again then and judged afresh.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        return __atomic_load_n(&step_arms, __ATOMIC_SEQ_CST) != arms;
    }
    for (;;) {
        lock(&step_lock);
        uint64_t gen = step_gen;
        unlock(&step_lock);
        if (!other_step_at(t, pc)) return true;
        lock(&step_lock);
        int r = 0;
        while (step_gen == gen && r != -EINTR) {
            // The time limit covers an end that came before the wait.
            struct timespec to = {1, 0};
            r = wait_for(&step_cond, &step_lock, &to);
        }
        unlock(&step_lock);
        if (r == -EINTR) return true;
    }
}

void ptrace_step_cancel() { step_disarm(current); }

// exec's new memory has none of the words a step wrote into the old one
// (called as the memory is replaced, with the general lock held).
void ptrace_exec_done(struct task* t) {
    lock(&t->ptrace_lock);
    t->ptrace_step_count = 0;
    unlock(&t->ptrace_lock);
}

int ptrace_syscall_entry(int n) {
    struct task* t = current;
    if (!t->traced || t->ptrace_resume != PTRACE_RESUME_SYSCALL) return n;
    t->ptrace_syscallno = n;
    send_injected(syscall_stop(1));
    return t->ptrace_syscallno;
}

void ptrace_syscall_exit() {
    struct task* t = current;
    if (!t->traced || t->ptrace_resume != PTRACE_RESUME_SYSCALL) return;
    send_injected(syscall_stop(2));
}

int ptrace_signal_stop(int sig, siginfo_* info) {
    struct task* t = current;
    siginfo_ shown = *info;
    shown.signo = sig;
    int r = stop((sig << 8) | 0x7f, shown);
    if (r < 0) return sig;
    if (r == 0) return 0;
    lock(&t->ptrace_lock);
    siginfo_ changed = t->ptrace_info;
    unlock(&t->ptrace_lock);
    if (changed.signo != r) {
        // Another signal than the one stopped for: it comes from the tracer.
        changed = {};
        changed.signo = r;
        changed.code = SI_USER_;
    }
    *info = changed;
    return r;
}

// After a stop of its tracer's in which the group's count of continues
// was `continues`: listening, if it was let go so; else running on in the
// group's stop, if it is in one. A SIGCONT that came meanwhile traps a
// seized tracee for its tracer all the same (an event stop) before it runs
// on, as the end of a listen does.
static void after_tracer_stop(struct task* t, uint32_t continues) {
    if (!t->group || !t->traced) return;
    bool listen = t->ptrace_resume == PTRACE_RESUME_LISTEN;
    if (listen) t->ptrace_resume = PTRACE_RESUME_CONT;
    lock(&t->group->lock);
    bool continued = t->group->continues != continues;
    if (listen) {
        t->ptrace_listening = 1;
        t->ptrace_listen_continues = continues;
    } else if (t->group->stopped) {
        t->ptrace_let_go = continues + 1;
    }
    bool ending = t->group->doing_group_exit;
    unlock(&t->group->lock);
    if (!listen && t->ptrace_seized && !ending && continued)
        __atomic_store_n(&t->ptrace_trap, PTRACE_TRAP_STOP, __ATOMIC_SEQ_CST);
}

// (`continues` is read with the stop's signal: a SIGCONT after it is seen.)
void ptrace_group_stop(int sig, uint32_t continues) {
    struct task* t = current;
    int status = t->ptrace_seized ? (((sig | EVENT_STOP << 8) << 8) | 0x7f) : ((sig << 8) | 0x7f);
    siginfo_ info{};
    info.signo = sig;
    // (Seized, the report is an event stop, whose siginfo says so.)
    info.code = t->ptrace_seized ? (sig | EVENT_STOP << 8) : SI_USER_;
    if (stop(status, info) < 0) return;
    after_tracer_stop(t, continues);
}

void ptrace_event(int event, uint64_t message) {
    struct task* t = current;
    if (!t->traced || !(t->ptrace_options & (1u << event))) return;
    t->ptrace_eventmsg = message;
    int code = SIGTRAP_ | event << 8;
    send_injected(stop((code << 8) | 0x7f, trap_info(t, code)));
}

void ptrace_group_exit_event(uint64_t status) {
    struct task* t = current;
    if (!t->traced || !(t->ptrace_options & (1u << 6)) || t->ptrace_exit_reported) return;
    t->ptrace_exit_reported = 1;
    // The SIGKILL that ends it is taken now (it may still wait on its
    // queue); one sent later ends the stop. The end is marked and its kills
    // are queued under pids_lock, but a thread may see the mark before its
    // own kill is queued: taken under that lock, the kill is there to be
    // taken, and the stop does not find it as one sent later (the thread
    // would end with no exit stop).
    lock(&pids_lock);
    if (t->sighand) {
        lock(&t->sighand->lock);
        discard_from(&t->queue, &t->pending, sig_mask(SIGKILL_));
        unlock(&t->sighand->lock);
    }
    unlock(&pids_lock);
    t->ptrace_eventmsg = status;
    int code = SIGTRAP_ | 6 << 8;
    stop((code << 8) | 0x7f, trap_info(t, code), true);
}

void ptrace_pending_traps() {
    struct task* t = current;
    // (One asked for during the stop is made next, before any signal.)
    while (__atomic_exchange_n(&t->ptrace_trap, PTRACE_TRAP_NONE, __ATOMIC_SEQ_CST) == PTRACE_TRAP_STOP) {
        if (!t->traced) return;
        // In its group's stop the trap shows the stop's signal, as Linux's.
        int code = SIGTRAP_ | EVENT_STOP << 8;
        siginfo_ info = trap_info(t, code);
        uint32_t continues = 0;
        if (t->group) {
            lock(&t->group->lock);
            if (t->group->stopped && !t->group->doing_group_exit) {
                info.signo = t->group->stop_signal;
                code = info.signo | EVENT_STOP << 8;
                info.code = code;
            }
            continues = t->group->continues;
            unlock(&t->group->lock);
        }
        int sig = stop((code << 8) | 0x7f, info);
        after_tracer_stop(t, continues);
        // A signal given with its resume is dropped, as from any event
        // stop, as on Linux. A call the interrupt broke off runs again
        // unless a signal is on its way, whose delivery decides.
        if (!signal_pending_unblocked(t)) restart_interrupted_call(t, true);
        if (sig < 0 || t->ptrace_listening) return;
    }
}

int ptrace_clone_event(struct task* parent, uint64_t clone_flags) {
    if (!parent->traced) return 0;
    int event = (clone_flags & 0x4000) ? EVENT_VFORK : (clone_flags & 0xff) != SIGCHLD_ ? EVENT_CLONE : EVENT_FORK;
    return (parent->ptrace_options & (1u << event)) ? event : 0;
}

void ptrace_attach_child(struct task* parent, struct task* child) {
    lock(&pids_lock);
    if (parent->tracer) {
        link_tracer(child, parent->tracer);
        child->ptrace_options = parent->ptrace_options;
        child->ptrace_seized = parent->ptrace_seized;
        child->ptrace_resume = PTRACE_RESUME_CONT;
        // The child stops before its first instruction: seized, in an
        // event stop; attached, for the SIGSTOP it starts with.
        if (child->ptrace_seized)
            child->ptrace_trap = PTRACE_TRAP_STOP;
        else
            deliver_signal(child, SIGSTOP_, siginfo_{});
    }
    unlock(&pids_lock);
}

void ptrace_report_exit(struct task* t, int status) {
    struct task* tracer = t->tracer;
    if (!tracer) return;
    // The tracer reaps a traced child of its own as a parent; any other
    // tracee's exit is kept for its wait.
    bool own_child = t->group && t->group->leader == t && t->parent && tracer->group &&
                     t->parent->group == tracer->group;
    ptrace_unlink(t);
    if (own_child) {
        t->ended_traced_by_parent = true;
        return;
    }
    auto* n = (exit_note*)calloc(1, sizeof(exit_note));
    if (n) {
        n->pid = t->pid;
        n->pgid = t->group ? t->group->pgid : 0;
        n->status = status;
        n->uid = t->uid;
        klist_add_tail(&tracer->ptrace_exits, &n->link);
    }
    if (tracer->group) notify(&tracer->group->child_exit);
    siginfo_ ci{};
    ci.code = (status & 0x7f) ? 2 : 1;
    ci.child.pid = t->pid;
    ci.child.uid = t->uid;
    ci.child.status = (status & 0x7f) ? (status & 0x7f) : (status >> 8) & 0xff;
    send_process_signal(tracer, SIGCHLD_, ci);
}

void ptrace_task_exit(struct task* t, int status) {
    // A main thread that ends while other threads of its process live on
    // stays traced, its end unreported until the last of them ends (or
    // never, when another thread's exec takes its pid): its pid is the
    // process's, which does not end before them.
    bool others = false;
    if (t->group && t->group->leader == t)
        for (list* l = t->group->threads.next; l != &t->group->threads && !others; l = l->next)
            others = klist_entry(l, struct task, group_links) != t;
    if (!others) ptrace_report_exit(t, status);
    while (!klist_empty(&t->tracees)) {
        struct task* c = klist_entry(t->tracees.next, struct task, tracee_link);
        bool kill = (c->ptrace_options & O_EXITKILL) != 0;
        ptrace_unlink(c);
        // A tracee left in the middle of a step gets its code back; its
        // general lock keeps its memory while the words are written.
        lock(&c->general_lock);
        step_disarm(c);
        unlock(&c->general_lock);
        lock(&c->ptrace_lock);
        c->ptrace_inject = 0;
        c->ptrace_stopped = 0;
        notify(&c->ptrace_cond);
        unlock(&c->ptrace_lock);
        // (One listening is let go too.)
        if (c->group) {
            lock(&c->group->lock);
            notify(&c->group->stopped_cond);
            unlock(&c->group->lock);
        }
        if (kill) send_signal(c, SIGKILL_, SIGINFO_NIL);
    }
    while (!klist_empty(&t->ptrace_exits)) {
        list* l = t->ptrace_exits.next;
        klist_remove(l);
        free(klist_entry(l, exit_note, link));
    }
}

bool ptrace_wait_report(int idtype, int id, siginfo_* info, int options, bool* any) {
    struct tgroup* mine = current->group;
    for (list* l = mine->threads.next; l != &mine->threads; l = l->next) {
        struct task* th = klist_entry(l, struct task, group_links);
        // (__WNOTHREAD: the calling thread's tracees only.)
        if ((options & 0x20000000) && th != current) continue;
        for (list* nl = th->ptrace_exits.next; nl != &th->ptrace_exits; nl = nl->next) {
            auto* n = klist_entry(nl, exit_note, link);
            if ((idtype == 1 && n->pid != id) || (idtype == 2 && n->pgid != id)) continue;
            *any = true;
            if (!(options & 4)) continue;  // WEXITED
            info->signo = SIGCHLD_;
            info->child.pid = n->pid;
            info->child.uid = n->uid;
            info->child.status = n->status;
            if (!(options & 0x1000000)) {  // WNOWAIT
                klist_remove(nl);
                free(n);
            }
            return true;
        }
        for (list* cl = th->tracees.next; cl != &th->tracees; cl = cl->next) {
            struct task* c = klist_entry(cl, struct task, tracee_link);
            if ((idtype == 1 && c->pid != id) || (idtype == 2 && (!c->group || c->group->pgid != id))) continue;
            *any = true;
            lock(&c->ptrace_lock);
            bool report = c->ptrace_stopped && c->ptrace_status;
            if (report) {
                info->signo = SIGCHLD_;
                info->code = CHILD_TRAPPED;
                info->child.pid = c->pid;
                info->child.uid = c->uid;
                info->child.status = c->ptrace_status;
                if (!(options & 0x1000000)) c->ptrace_status = 0;
            }
            unlock(&c->ptrace_lock);
            if (report) return true;
        }
    }
    return false;
}

// ---- the system call ----

namespace {

struct user_regs {
    uint64_t regs[31];
    uint64_t sp, pc, pstate;
};
static_assert(sizeof(user_regs) == 272);

struct user_fpsimd {
    vreg vregs[32];
    uint32_t fpsr, fpcr;
    uint32_t reserved[2];
};
static_assert(sizeof(user_fpsimd) == 528);

struct iovec_ {
    uint64_t base, len;
};

struct syscall_info {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error;
        } exit;
        uint8_t raw[64];
    };
};
static_assert(sizeof(syscall_info) == 88);

// The register set `type` of a stopped tracee, read into `buf` (its size
// returned) or, with `write`, taken from the first `len` bytes of `buf`.
int regset(struct task* t, int type, uint8_t* buf, size_t len, bool write, size_t* unit) {
    struct cpu_state* cpu = &t->cpu;
    switch (type) {
        case NT_PRSTATUS: {
            *unit = 8;
            user_regs r;
            memcpy(r.regs, cpu->regs, sizeof(r.regs));
            r.sp = cpu->sp;
            r.pc = cpu->pc;
            r.pstate = cpu->nzcv & 0xf0000000u;
            if (!write) {
                memcpy(buf, &r, sizeof(r));
                return sizeof(r);
            }
            memcpy(&r, buf, len < sizeof(r) ? len : sizeof(r));
            memcpy(cpu->regs, r.regs, sizeof(r.regs));
            cpu->sp = r.sp;
            cpu->pc = r.pc & GUEST_ADDR_MASK;
            cpu->nzcv = (uint32_t)r.pstate & 0xf0000000u;
            cpu->flag_n = (cpu->nzcv >> 31) & 1;
            cpu->flag_z = (cpu->nzcv >> 30) & 1;
            cpu->flag_c = (cpu->nzcv >> 29) & 1;
            cpu->flag_v = (cpu->nzcv >> 28) & 1;
            cpu->excl_addr = ~0ull;
            return sizeof(r);
        }
        case NT_PRFPREG: {
            *unit = 4;
            user_fpsimd f{};
            memcpy(f.vregs, cpu->vregs, sizeof(f.vregs));
            f.fpsr = cpu->fpsr;
            f.fpcr = cpu->fpcr;
            if (!write) {
                memcpy(buf, &f, sizeof(f));
                return sizeof(f);
            }
            memcpy(&f, buf, len < sizeof(f) ? len : sizeof(f));
            memcpy(cpu->vregs, f.vregs, sizeof(f.vregs));
            cpu->fpsr = f.fpsr;
            cpu->fpcr = f.fpcr;
            return sizeof(f);
        }
        case NT_ARM_TLS:
            *unit = 8;
            if (write) {
                if (len >= 8) memcpy(&cpu->tpidr_el0, buf, 8);
            } else {
                memcpy(buf, &cpu->tpidr_el0, 8);
            }
            return 8;
        case NT_ARM_SYSTEM_CALL:
            *unit = 4;
            if (write) {
                if (len >= 4) memcpy(&t->ptrace_syscallno, buf, 4);
            } else {
                memcpy(buf, &t->ptrace_syscallno, 4);
            }
            return 4;
        case NT_ARM_HW_BREAK:
        case NT_ARM_HW_WATCH: {
            // Debug architecture v8 with no breakpoint or watchpoint
            // registers: debuggers fall back to breakpoint instructions and
            // software watchpoints.
            *unit = 4;
            if (!write) {
                memset(buf, 0, 264);
                uint32_t info = 0x6 << 8;
                memcpy(buf, &info, 4);
            }
            return 264;
        }
        default: return -EINVAL;
    }
}

int64_t regset_request(struct task* t, bool write, int type, uint64_t iov_addr) {
    iovec_ iov;
    if (user_get(iov_addr, iov)) return -EFAULT;
    uint8_t buf[sizeof(user_fpsimd)] = {};
    size_t unit = 1;
    int size = regset(t, type, buf, 0, false, &unit);
    if (size < 0) return size;
    if (iov.len % unit) return -EINVAL;
    size_t n = iov.len < (uint64_t)size ? (size_t)iov.len : (size_t)size;
    if (write) {
        if (n && user_read(iov.base, buf, n)) return -EFAULT;
        regset(t, type, buf, n, true, &unit);
    } else if (n && user_write(iov.base, buf, n)) {
        return -EFAULT;
    }
    iov.len = n;
    return user_put(iov_addr, iov);
}

int64_t syscall_info_request(struct task* t, uint64_t size, uint64_t addr) {
    syscall_info si{};
    si.arch = AUDIT_ARCH_AARCH64;
    si.instruction_pointer = t->cpu.pc;
    si.stack_pointer = t->cpu.sp;
    size_t actual = offsetof(syscall_info, entry);
    bool sysgood = t->ptrace_info.code == (SIGTRAP_ | 0x80);
    if (sysgood && t->ptrace_syscall_stop == 1) {
        si.op = 1;
        si.entry.nr = (uint64_t)(int64_t)t->ptrace_syscallno;
        memcpy(si.entry.args, t->cpu.regs, sizeof(si.entry.args));
        actual = offsetof(syscall_info, entry.args) + sizeof(si.entry.args);
    } else if (sysgood && t->ptrace_syscall_stop == 2) {
        si.op = 2;
        si.exit.rval = (int64_t)t->cpu.regs[0];
        si.exit.is_error = si.exit.rval >= -4095 && si.exit.rval <= -1;
        actual = offsetof(syscall_info, exit.is_error) + 1;
    }
    size_t n = size < actual ? (size_t)size : actual;
    if (n && user_write(addr, &si, n)) return -EFAULT;
    return (int64_t)actual;
}

// Ends the stop of `t` (ptrace lock held) with the way and signal given.
int64_t resume(struct task* t, int how, int64_t sig) {
    if (sig < 0 || sig >= NUM_SIGS) return -EIO;
    t->ptrace_resume = (uint8_t)how;
    t->ptrace_inject = (int32_t)sig;
    t->ptrace_stopped = 0;
    notify(&t->ptrace_cond);
    return 0;
}

// A request on a tracee in a stop (its ptrace lock held).
int64_t on_stopped(struct task* t, int req, uint64_t addr, uint64_t data) {
    switch (req) {
        case PT_PEEKTEXT:
        case PT_PEEKDATA: {
            uint64_t word;
            if (user_read_task_ptrace(t, addr, &word, sizeof(word))) return -EIO;
            return user_put(data, word);
        }
        case PT_POKETEXT:
        case PT_POKEDATA:
            // A debugger's write reaches read-only code too; the write drops
            // the blocks translated from the page.
            return user_write_task_ptrace(t, addr, &data, sizeof(data)) ? -EIO : 0;
        case PT_CONT: return resume(t, PTRACE_RESUME_CONT, (int64_t)data);
        case PT_SINGLESTEP: {
            if ((int64_t)data < 0 || (int64_t)data >= NUM_SIGS) return -EIO;
            int64_t r = step_arm(t);
            return r < 0 ? r : resume(t, PTRACE_RESUME_CONT, (int64_t)data);
        }
        case PT_SYSCALL: return resume(t, PTRACE_RESUME_SYSCALL, (int64_t)data);
        case PT_LISTEN:
            // (Asked of an event stop: a group stop, or a trap, also once
            // the tracer's wait has collected its status.)
            if (!t->ptrace_seized || ((t->ptrace_stop_status >> 16) & 0xff) != EVENT_STOP) return -EIO;
            return resume(t, PTRACE_RESUME_LISTEN, 0);
        case PT_SETOPTIONS:
            if (data & ~(uint64_t)O_VALID) return -EINVAL;
            t->ptrace_options = (uint32_t)data;
            return 0;
        case PT_GETEVENTMSG: return user_put(data, t->ptrace_eventmsg);
        case PT_GETSIGINFO: {
            uint8_t buf[128] = {};
            memcpy(buf, &t->ptrace_info, sizeof(t->ptrace_info));
            return user_write(data, buf, sizeof(buf)) ? -EFAULT : 0;
        }
        case PT_SETSIGINFO: {
            uint8_t buf[128];
            if (user_read(data, buf, sizeof(buf))) return -EFAULT;
            memcpy(&t->ptrace_info, buf, sizeof(t->ptrace_info));
            return 0;
        }
        case PT_GETREGSET: return regset_request(t, false, (int)addr, data);
        case PT_SETREGSET: return regset_request(t, true, (int)addr, data);
        case PT_GETSIGMASK:
            if (addr != 8) return -EINVAL;
            return user_put(data, t->blocked);
        case PT_SETSIGMASK: {
            if (addr != 8) return -EINVAL;
            sigset_t_ set;
            if (user_get(data, set)) return -EFAULT;
            t->blocked = set & ~(sig_mask(SIGKILL_) | sig_mask(SIGSTOP_));
            return 0;
        }
        case PT_GET_SYSCALL_INFO: return syscall_info_request(t, addr, data);
        default: return -EIO;
    }
}

int64_t attach(int pid, bool seize, uint64_t addr, uint64_t data) {
    struct task* me = current;
    if (seize && (addr != 0 || (data & ~(uint64_t)O_VALID))) return -EIO;
    lock(&pids_lock);
    struct task* t = pid_get_task(pid);
    int64_t r = 0;
    if (!t || t->exiting || t->zombie || !t->group || !t->sighand)
        r = -ESRCH;
    else if (t->group == me->group || t->traced || t->pid == 1 || !ptrace_may_access(me, t))
        r = -EPERM;
    if (r == 0) {
        link_tracer(t, me);
        t->ptrace_seized = seize;
        t->ptrace_options = seize ? (uint32_t)data : 0;
        t->ptrace_resume = PTRACE_RESUME_CONT;
        if (!seize) {
            siginfo_ info{};
            info.code = SI_USER_;
            info.kill.pid = me->tgid;
            info.kill.uid = me->uid;
            send_signal(t, SIGSTOP_, info);
        }
    }
    unlock(&pids_lock);
    return r;
}

}  // namespace

int64_t sys_ptrace(int64_t request, int64_t pid_, int64_t addr_, int64_t data_) {
    struct task* me = current;
    int req = (int)request;
    uint64_t addr = (uint64_t)addr_, data = (uint64_t)data_;
    if (req == PT_TRACEME) {
        lock(&pids_lock);
        struct task* p = me->parent;
        uint64_t tag = me->group ? me->group->job_tag : 0;
        int r = 0;
        if (me->traced || !p || !p->group || p->exiting || (tag && p->group->job_tag != tag))
            r = -EPERM;
        else
            link_tracer(me, p);
        unlock(&pids_lock);
        return r;
    }
    if (req == PT_ATTACH || req == PT_SEIZE) return attach((int)pid_, req == PT_SEIZE, addr, data);

    lock(&pids_lock);
    struct task* t = pid_get_task((int)pid_);
    // Only the tracing thread itself may act on the tracee.
    if (!t || !t->traced || t->tracer != me || t->exiting) {
        unlock(&pids_lock);
        return -ESRCH;
    }
    if (req == PT_KILL) {
        send_signal(t, SIGKILL_, SIGINFO_NIL);
        // One held at its exit while its process ends takes no more
        // signals: it is let go to its end.
        lock(&t->ptrace_lock);
        if (t->ptrace_stopped && t->group && t->group->doing_group_exit) resume(t, PTRACE_RESUME_CONT, 0);
        unlock(&t->ptrace_lock);
        unlock(&pids_lock);
        return 0;
    }
    if (req == PT_INTERRUPT) {
        int64_t r = -EIO;
        if (t->ptrace_seized) {
            __atomic_store_n(&t->ptrace_trap, PTRACE_TRAP_STOP, __ATOMIC_SEQ_CST);
            task_interrupt_wait(t);
            // One listening looks at its trap under its group's lock.
            if (t->group) {
                lock(&t->group->lock);
                notify(&t->group->stopped_cond);
                unlock(&t->group->lock);
            }
            r = 0;
        }
        unlock(&pids_lock);
        return r;
    }
    lock(&t->ptrace_lock);
    if (!t->ptrace_stopped) {
        unlock(&t->ptrace_lock);
        unlock(&pids_lock);
        return -ESRCH;
    }
    int64_t r;
    if (req == PT_DETACH) {
        // The stop put back any step words: the tracee runs on as it is.
        ptrace_unlink(t);
        r = resume(t, PTRACE_RESUME_CONT, (int64_t)data);
        unlock(&t->ptrace_lock);
        unlock(&pids_lock);
        return r;
    }
    // While its ptrace lock is held the stopped tracee stays stopped (and
    // so alive) without pids_lock.
    unlock(&pids_lock);
    r = on_stopped(t, req, addr, data);
    unlock(&t->ptrace_lock);
    return r;
}

// ---- another process's memory ----

static int64_t vm_copy(int pid, uint64_t lvec, uint64_t lcount, uint64_t rvec, uint64_t rcount, uint64_t flags,
                       bool write) {
    if (flags) return -EINVAL;
    if (lcount > 1024 || rcount > 1024) return -EINVAL;
    iovec_* local = (iovec_*)calloc(lcount + rcount + 1, sizeof(iovec_));
    if (!local) return -ENOMEM;
    iovec_* remote = local + lcount;
    if ((lcount && user_read(lvec, local, lcount * sizeof(iovec_))) ||
        (rcount && user_read(rvec, remote, rcount * sizeof(iovec_)))) {
        free(local);
        return -EFAULT;
    }
    lock(&pids_lock);
    struct task* t = pid_get_task(pid);
    if (!t || t->exiting || !t->group) {
        unlock(&pids_lock);
        free(local);
        return -ESRCH;
    }
    if (!ptrace_may_access(current, t)) {
        unlock(&pids_lock);
        free(local);
        return -EPERM;
    }
    // The target's address space stays while its general lock is held,
    // and so does the target: its exit waits for the lock before it lets
    // the memory go and long before it can be reaped. The copy may fault
    // in the caller's own memory, so the table's lock is not kept for it.
    if (t != current) lock(&t->general_lock);
    unlock(&pids_lock);
    int64_t done = 0;
    int64_t err = 0;
    size_t li = 0, ri = 0;
    uint64_t loff = 0, roff = 0;
    char buf[4096];
    while (li < lcount && ri < rcount) {
        if (loff == local[li].len) {
            li++;
            loff = 0;
            continue;
        }
        if (roff == remote[ri].len) {
            ri++;
            roff = 0;
            continue;
        }
        uint64_t la = local[li].base + loff, ra = remote[ri].base + roff;
        uint64_t n = sizeof(buf) - (ra & 4095);  // one remote page at a time
        if (n > local[li].len - loff) n = local[li].len - loff;
        if (n > remote[ri].len - roff) n = remote[ri].len - roff;
        if (write) {
            if (user_read(la, buf, n)) {
                err = -EFAULT;
                break;
            }
            if (user_write_task(t, ra, buf, n)) {
                err = -EFAULT;
                break;
            }
        } else {
            if (user_read_task(t, ra, buf, n)) {
                err = -EFAULT;
                break;
            }
            if (user_write(la, buf, n)) {
                err = -EFAULT;
                break;
            }
        }
        done += (int64_t)n;
        loff += n;
        roff += n;
    }
    if (t != current) unlock(&t->general_lock);
    free(local);
    return done ? done : err;
}

int64_t sys_process_vm_readv(int64_t pid, int64_t lvec, int64_t lcount, int64_t rvec, int64_t rcount,
                             int64_t flags) {
    return vm_copy((int)pid, (uint64_t)lvec, (uint64_t)lcount, (uint64_t)rvec, (uint64_t)rcount, (uint64_t)flags,
                   false);
}

int64_t sys_process_vm_writev(int64_t pid, int64_t lvec, int64_t lcount, int64_t rvec, int64_t rcount,
                              int64_t flags) {
    return vm_copy((int)pid, (uint64_t)lvec, (uint64_t)lcount, (uint64_t)rvec, (uint64_t)rcount, (uint64_t)flags,
                   true);
}
