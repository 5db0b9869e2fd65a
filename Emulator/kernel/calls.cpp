// Interrupt dispatch: system calls through the aarch64 table, page faults,
// undefined instructions, breakpoints, the periodic tick, and the common
// end of every interrupt (signals and job-control stops).
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/jit/zerudozu.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/socket.h"
#include "Emulator/kernel/task.h"

// Host errnos are Linux's on this host: the mapping is the identity.
int err_map(int host_errno) {
    if (host_errno <= 0 || host_errno > 4095) {
        ziv_printk("unknown error %d\n", host_errno);
        return -(host_errno | 0x1000);
    }
    return -host_errno;
}

int errno_map() {
    int e = errno;
    if (e == EPIPE && current) send_signal(current, SIGPIPE_, SIGINFO_NIL);
    return err_map(e);
}

std::atomic<uint64_t> ziv_guest_syscalls{0};
static std::atomic<void (*)()> g_timer_tick_hook{nullptr};
void ziv_set_timer_tick_hook(void (*hook)()) { g_timer_tick_hook = hook; }

int64_t syscall_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return -ENOSYS; }
int64_t syscall_silent_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return -ENOSYS; }
int64_t syscall_success_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return 0; }

// ---- handlers (defined with their subsystems) ----
#define H0(n) int64_t n();
#define H1(n) int64_t n(int64_t);
#define H2(n) int64_t n(int64_t, int64_t);
#define H3(n) int64_t n(int64_t, int64_t, int64_t);
#define H4(n) int64_t n(int64_t, int64_t, int64_t, int64_t);
#define H5(n) int64_t n(int64_t, int64_t, int64_t, int64_t, int64_t);
#define H6(n) int64_t n(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
H5(sys_setxattr) H5(sys_lsetxattr) H5(sys_fsetxattr) H4(sys_getxattr) H4(sys_lgetxattr) H4(sys_fgetxattr)
H3(sys_listxattr) H3(sys_llistxattr) H3(sys_flistxattr) H2(sys_removexattr) H2(sys_lremovexattr) H2(sys_fremovexattr)
H2(sys_getcwd) H2(sys_eventfd2) H1(sys_epoll_create) H3(sys_ioctl) H3(sys_ioprio_set)
H2(sys_ioprio_get) H2(sys_flock) H4(sys_mknodat) H3(sys_mkdirat) H3(sys_unlinkat) H3(sys_symlinkat) H5(sys_linkat)
H4(sys_renameat) H2(sys_truncate64) H2(sys_ftruncate64) H4(sys_fallocate) H3(sys_faccessat) H4(sys_faccessat2) H1(sys_chdir)
H1(sys_fchdir) H1(sys_chroot) H2(sys_fchmod) H3(sys_fchmodat) H5(sys_fchownat) H3(sys_fchown32) H4(sys_openat)
H2(sys_pipe2) H2(sys_memfd_create) H3(sys_lseek64) H3(sys_read) H3(sys_write) H3(sys_readv) H3(sys_writev) H4(sys_pread)
H4(sys_pwrite) H5(sys_preadv) H5(sys_pwritev) H4(sys_sendfile64) H6(sys_splice) H4(sys_tee) H4(sys_vmsplice)
H4(sys_readlinkat)
H1(sys_fsync) H0(sys_sync) H1(sys_syncfs) H4(sys_sync_file_range) H2(sys_timerfd_create) H4(sys_timerfd_settime) H2(sys_timerfd_gettime) H4(sys_utimensat)
H2(sys_capget) H2(sys_capset) H1(sys_personality) H1(sys_exit) H1(sys_exit_group) H4(sys_waitid)
H1(sys_set_tid_address) H6(sys_futex) H2(sys_set_robust_list) H3(sys_get_robust_list) H2(sys_nanosleep)
H3(sys_setitimer) H2(sys_getitimer) H3(sys_timer_create) H2(sys_timer_gettime) H1(sys_timer_getoverrun) H4(sys_timer_settime)
H1(sys_timer_delete) H2(sys_clock_settime) H2(sys_clock_gettime) H2(sys_clock_getres) H4(sys_clock_nanosleep)
H4(sys_ptrace) H2(sys_sched_setparam) H3(sys_sched_setscheduler) H1(sys_sched_getscheduler) H2(sys_sched_getparam)
H3(sys_sched_setaffinity) H3(sys_sched_getaffinity) H0(sys_sched_yield) H1(sys_sched_get_priority_max)
H2(sys_kill) H2(sys_tkill) H3(sys_tgkill) H2(sys_sigaltstack) H2(sys_rt_sigsuspend) H4(sys_rt_sigaction)
H4(sys_rt_sigprocmask) H2(sys_rt_sigpending) H4(sys_rt_sigtimedwait) H3(sys_rt_sigqueueinfo) H4(sys_rt_tgsigqueueinfo) H0(sys_rt_sigreturn) H3(sys_setpriority)
H2(sys_getpriority) H3(sys_reboot) H2(sys_setregid) H1(sys_setgid) H2(sys_setreuid) H1(sys_setuid)
H3(sys_setresuid) H3(sys_getresuid) H3(sys_setresgid) H3(sys_getresgid) H1(sys_times) H2(sys_setpgid)
H1(sys_getpgid) H1(sys_getsid) H0(sys_setsid) H2(sys_getgroups) H2(sys_setgroups) H1(sys_uname)
H2(sys_sethostname) H2(sys_getrlimit64) H2(sys_setrlimit64) H2(sys_getrusage) H1(sys_umask) H2(sys_prctl)
H2(sys_gettimeofday) H2(sys_settimeofday) H0(sys_getpid) H0(sys_getppid) H0(sys_getuid32) H0(sys_geteuid32)
H0(sys_getgid32) H0(sys_getegid32) H0(sys_gettid) H1(sys_sysinfo) H1(sys_brk) H2(sys_munmap) H5(sys_mremap)
H5(sys_clone) H3(sys_execve) H5(sys_execveat) H6(sys_mmap64) H4(sys_fadvise64) H3(sys_mprotect) H3(sys_msync)
H2(sys_mlock) H3(sys_mincore) H3(sys_madvise) H6(sys_mbind) H4(sys_wait4) H4(sys_prlimit64) H5(sys_renameat2)
H3(sys_getrandom) H2(sys_membarrier) H6(sys_copy_file_range) H6(sys_preadv2) H6(sys_pwritev2) H2(sys_pidfd_open) H4(sys_pidfd_send_signal)
H2(sys_clone3) H3(sys_close_range) H4(sys_fchmodat2) H1(sys_inotify_init1) H3(sys_inotify_add_watch)
H2(sys_inotify_rm_watch) H3(sys_dup3) H6(sys_process_vm_readv) H6(sys_process_vm_writev)

// Adapts a handler of any arity to the table's six-argument form, so no call
// goes through a function pointer of the wrong type.
template <auto F> struct adapt;
template <typename R, typename... A, R (*F)(A...)> struct adapt<F> {
    template <size_t... I> static int64_t call_impl(const int64_t* a, std::index_sequence<I...>) {
        return (int64_t)F(static_cast<A>(a[I])...);
    }
    static int64_t call(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5) {
        const int64_t a[6] = {a0, a1, a2, a3, a4, a5};
        return call_impl(a, std::index_sequence_for<A...>{});
    }
};
#define S(f) adapt<f>::call

H3(sys_socket) H4(sys_socketpair) H3(sys_bind) H2(sys_listen) H3(sys_accept) H3(sys_connect) H3(sys_getsockname)
H3(sys_getpeername) H6(sys_sendto) H6(sys_recvfrom) H5(sys_setsockopt) H5(sys_getsockopt) H2(sys_shutdown)
H3(sys_sendmsg) H3(sys_recvmsg) H4(sys_accept4) H4(sys_sendmmsg) H5(sys_recvmmsg)

syscall_t syscall_table[syscall_table_size];

static void fill_table() {
    syscall_t* t = syscall_table;
    t[5] = S(sys_setxattr);
    t[6] = S(sys_lsetxattr);
    t[7] = S(sys_fsetxattr);
    t[8] = S(sys_getxattr);
    t[9] = S(sys_lgetxattr);
    t[10] = S(sys_fgetxattr);
    t[11] = S(sys_listxattr);
    t[12] = S(sys_llistxattr);
    t[13] = S(sys_flistxattr);
    t[14] = S(sys_removexattr);
    t[15] = S(sys_lremovexattr);
    t[16] = S(sys_fremovexattr);
    t[17] = S(sys_getcwd);
    t[19] = S(sys_eventfd2);
    t[20] = S(sys_epoll_create);
    t[21] = S(sys_epoll_ctl);
    t[22] = S(sys_epoll_pwait);
    t[23] = S(sys_dup);
    t[24] = S(sys_dup3);
    t[25] = S(sys_fcntl);
    t[26] = S(sys_inotify_init1);
    t[27] = S(sys_inotify_add_watch);
    t[28] = S(sys_inotify_rm_watch);
    t[29] = S(sys_ioctl);
    t[30] = S(sys_ioprio_set);
    t[31] = S(sys_ioprio_get);
    t[32] = S(sys_flock);
    t[33] = S(sys_mknodat);
    t[34] = S(sys_mkdirat);
    t[35] = S(sys_unlinkat);
    t[36] = S(sys_symlinkat);
    t[37] = S(sys_linkat);
    t[38] = S(sys_renameat);
    t[39] = S(sys_umount2);
    t[40] = S(sys_mount);
    t[43] = S(sys_statfs_arm64);
    t[44] = S(sys_fstatfs_arm64);
    t[45] = S(sys_truncate64);
    t[46] = S(sys_ftruncate64);
    t[47] = S(sys_fallocate);
    t[48] = S(sys_faccessat);
    t[49] = S(sys_chdir);
    t[50] = S(sys_fchdir);
    t[51] = S(sys_chroot);
    t[52] = S(sys_fchmod);
    t[53] = S(sys_fchmodat);
    t[54] = S(sys_fchownat);
    t[55] = S(sys_fchown32);
    t[56] = S(sys_openat);
    t[57] = S(sys_close);
    t[59] = S(sys_pipe2);
    t[61] = S(sys_getdents64);
    t[62] = S(sys_lseek64);
    t[63] = S(sys_read);
    t[64] = S(sys_write);
    t[65] = S(sys_readv);
    t[66] = S(sys_writev);
    t[67] = S(sys_pread);
    t[68] = S(sys_pwrite);
    t[69] = S(sys_preadv);
    t[70] = S(sys_pwritev);
    t[71] = S(sys_sendfile64);
    t[72] = S(sys_pselect);
    t[73] = S(sys_ppoll);
    t[75] = S(sys_vmsplice);
    t[76] = S(sys_splice);
    t[77] = S(sys_tee);
    t[78] = S(sys_readlinkat);
    t[79] = S(sys_fstatat64);
    t[80] = S(sys_fstat64);
    t[81] = S(sys_sync);
    t[84] = S(sys_sync_file_range);
    t[267] = S(sys_syncfs);
    t[82] = t[83] = S(sys_fsync);
    t[85] = S(sys_timerfd_create);
    t[86] = S(sys_timerfd_settime);
    t[87] = S(sys_timerfd_gettime);
    t[88] = S(sys_utimensat);
    t[90] = S(sys_capget);
    t[91] = S(sys_capset);
    t[92] = S(sys_personality);
    t[93] = S(sys_exit);
    t[94] = S(sys_exit_group);
    t[95] = S(sys_waitid);
    t[96] = S(sys_set_tid_address);
    t[98] = S(sys_futex);
    t[99] = S(sys_set_robust_list);
    t[100] = S(sys_get_robust_list);
    t[101] = S(sys_nanosleep);
    t[102] = S(sys_getitimer);
    t[103] = S(sys_setitimer);
    t[107] = S(sys_timer_create);
    t[108] = S(sys_timer_gettime);
    t[109] = S(sys_timer_getoverrun);
    t[110] = S(sys_timer_settime);
    t[111] = S(sys_timer_delete);
    t[112] = S(sys_clock_settime);
    t[113] = S(sys_clock_gettime);
    t[114] = S(sys_clock_getres);
    t[115] = S(sys_clock_nanosleep);
    t[116] = S(sys_syslog);
    t[117] = S(sys_ptrace);
    t[118] = S(sys_sched_setparam);
    t[119] = S(sys_sched_setscheduler);
    t[120] = S(sys_sched_getscheduler);
    t[121] = S(sys_sched_getparam);
    t[122] = S(sys_sched_setaffinity);
    t[123] = S(sys_sched_getaffinity);
    t[124] = S(sys_sched_yield);
    t[125] = t[126] = S(sys_sched_get_priority_max);
    t[128] = S(sys_restart_syscall);
    t[129] = S(sys_kill);
    t[130] = S(sys_tkill);
    t[131] = S(sys_tgkill);
    t[132] = S(sys_sigaltstack);
    t[133] = S(sys_rt_sigsuspend);
    t[134] = S(sys_rt_sigaction);
    t[135] = S(sys_rt_sigprocmask);
    t[136] = S(sys_rt_sigpending);
    t[137] = S(sys_rt_sigtimedwait);
    t[138] = S(sys_rt_sigqueueinfo);
    t[139] = S(sys_rt_sigreturn);
    t[140] = S(sys_setpriority);
    t[141] = S(sys_getpriority);
    t[142] = S(sys_reboot);
    t[143] = S(sys_setregid);
    t[144] = S(sys_setgid);
    t[145] = S(sys_setreuid);
    t[146] = S(sys_setuid);
    t[147] = S(sys_setresuid);
    t[148] = S(sys_getresuid);
    t[149] = S(sys_setresgid);
    t[150] = S(sys_getresgid);
    t[153] = S(sys_times);
    t[154] = S(sys_setpgid);
    t[155] = S(sys_getpgid);
    t[156] = S(sys_getsid);
    t[157] = S(sys_setsid);
    t[158] = S(sys_getgroups);
    t[159] = S(sys_setgroups);
    t[160] = S(sys_uname);
    t[161] = S(sys_sethostname);
    t[163] = S(sys_getrlimit64);
    t[164] = S(sys_setrlimit64);
    t[165] = S(sys_getrusage);
    t[166] = S(sys_umask);
    t[167] = S(sys_prctl);
    t[169] = S(sys_gettimeofday);
    t[170] = S(sys_settimeofday);
    t[172] = S(sys_getpid);
    t[173] = S(sys_getppid);
    t[174] = S(sys_getuid32);
    t[175] = S(sys_geteuid32);
    t[176] = S(sys_getgid32);
    t[177] = S(sys_getegid32);
    t[178] = S(sys_gettid);
    t[179] = S(sys_sysinfo);
    t[198] = S(sys_socket);
    t[199] = S(sys_socketpair);
    t[200] = S(sys_bind);
    t[201] = S(sys_listen);
    t[202] = S(sys_accept);
    t[203] = S(sys_connect);
    t[204] = S(sys_getsockname);
    t[205] = S(sys_getpeername);
    t[206] = S(sys_sendto);
    t[207] = S(sys_recvfrom);
    t[208] = S(sys_setsockopt);
    t[209] = S(sys_getsockopt);
    t[210] = S(sys_shutdown);
    t[211] = S(sys_sendmsg);
    t[212] = S(sys_recvmsg);
    t[240] = S(sys_rt_tgsigqueueinfo);
    t[242] = S(sys_accept4);
    t[243] = S(sys_recvmmsg);
    t[269] = S(sys_sendmmsg);
    t[214] = S(sys_brk);
    t[215] = S(sys_munmap);
    t[216] = S(sys_mremap);
    t[220] = S(sys_clone);
    t[221] = S(sys_execve);
    t[281] = S(sys_execveat);
    t[222] = S(sys_mmap64);
    t[223] = S(sys_fadvise64);
    t[226] = S(sys_mprotect);
    t[227] = S(sys_msync);
    t[228] = S(sys_mlock);
    t[232] = S(sys_mincore);
    t[233] = S(sys_madvise);
    t[235] = S(sys_mbind);
    t[260] = S(sys_wait4);
    t[261] = S(sys_prlimit64);
    t[270] = S(sys_process_vm_readv);
    t[271] = S(sys_process_vm_writev);
    t[276] = S(sys_renameat2);
    t[278] = S(sys_getrandom);
    t[283] = S(sys_membarrier);
    t[285] = S(sys_copy_file_range);
    t[286] = S(sys_preadv2);
    t[287] = S(sys_pwritev2);
    t[279] = S(sys_memfd_create);
    t[291] = S(sys_statx);
    t[424] = S(sys_pidfd_send_signal);
    t[434] = S(sys_pidfd_open);
    t[435] = S(sys_clone3);
    t[436] = S(sys_close_range);
    t[439] = S(sys_faccessat2);
    t[452] = S(sys_fchmodat2);

    const int stubs[] = {0,   1,   2,   3,   4,   18,  41,  42,  58,  60,  74,  89,  97,
                         104, 105, 106, 127, 151, 152, 162, 168, 171, 213, 217, 218, 219, 224,
                         225, 229, 230, 231, 234, 236, 237, 238, 239, 241, 277, 280, 282, 284, 288, 289,
                         290, 437, 438};
    for (int n : stubs) t[n] = syscall_stub;
    for (int n = 180; n <= 197; n++) t[n] = syscall_stub;
    for (int n = 262; n <= 275; n++)
        if (n != 267 && n != 269 && n != 270 && n != 271) t[n] = syscall_stub;
    for (int n = 428; n <= 433; n++) t[n] = syscall_stub;
    for (int n = 442; n <= 451; n++) t[n] = syscall_stub;
    for (int n = 292; n <= 423; n++) t[n] = syscall_silent_stub;
    for (int n = 425; n <= 427; n++) t[n] = syscall_silent_stub;
    t[440] = t[441] = syscall_silent_stub;
}

static struct table_init {
    table_init() { fill_table(); }
} table_init_;

// ---- the end of every interrupt ----

void finish_interrupt() {
    // After a stop the thread looks at its signals again before it runs
    // on: one handed to it while it was stopped found it in the stop's wait,
    // and the call it goes back to would sleep through it.
    for (bool waited = true; waited;) {
        if (__atomic_load_n(&current->ptrace_trap, __ATOMIC_SEQ_CST)) ptrace_pending_traps();
        // (One listening takes no signal until its tracer has seen it again.)
        if (!current->ptrace_listening) {
            receive_signals();
            // (A trap asked for meanwhile is made before the signals left.)
            if (current->traced && __atomic_load_n(&current->ptrace_trap, __ATOMIC_SEQ_CST)) continue;
        }
        struct tgroup* g = current->group;
        if (!g) break;
        lock(&g->lock);
        waited = false;
        while (!g->doing_group_exit) {
            struct task* t = current;
            if (t->ptrace_listening) {
                // Listening ends with a SIGCONT sent since the listen
                // (which traps it for its tracer before it is seen), with
                // PTRACE_INTERRUPT (its trap is made next), or when its
                // tracer lets it go; SIGKILL ends it too.
                bool continued = g->continues != t->ptrace_listen_continues;
                if (continued || !t->traced || __atomic_load_n(&t->ptrace_trap, __ATOMIC_SEQ_CST) ||
                    (__atomic_load_n(&t->pending, __ATOMIC_SEQ_CST) & sig_mask(SIGKILL_))) {
                    t->ptrace_listening = 0;
                    if (continued && t->traced) __atomic_store_n(&t->ptrace_trap, PTRACE_TRAP_STOP, __ATOMIC_SEQ_CST);
                    waited = true;
                    if (t->traced) break;
                    continue;
                }
                waited = true;
                wait_for_ignore_signals(&g->stopped_cond, &g->lock, nullptr);
                continue;
            }
            if (!g->stopped) break;
            // Let run on in this stop by its tracer.
            if (t->traced && t->ptrace_let_go == g->continues + 1) break;
            __atomic_store_n(&t->in_group_stop, true, __ATOMIC_SEQ_CST);
            waited = true;
            if (group_stop_entered(t)) {
                // The last thread in tells the parent (the group's lock
                // let go for pids_lock, which comes first).
                int sig = (g->group_exit_code >> 8) & 0xff;
                uint32_t continues = g->continues;
                unlock(&g->lock);
                lock(&pids_lock);
                lock(&g->lock);
                bool same = g->stopped && g->continues == continues && !g->doing_group_exit;
                unlock(&g->lock);
                if (same) notify_parent_stopped(g, sig);
                unlock(&pids_lock);
                lock(&g->lock);
                continue;
            }
            if (t->traced) {
                // A traced thread's tracer is told of its stop in the
                // group's (each traced thread's own), and says how it goes
                // on: listening, running on, or untraced and stopped.
                int sig = g->stop_signal;
                uint32_t continues = g->continues;
                unlock(&g->lock);
                ptrace_group_stop(sig, continues);
                lock(&g->lock);
                continue;
            }
            wait_for_ignore_signals(&g->stopped_cond, &g->lock, nullptr);
        }
        __atomic_store_n(&current->in_group_stop, false, __ATOMIC_SEQ_CST);
        // A wake for the stop that came while it was in it is spent.
        if (waited) __atomic_store_n(&current->stop_interrupt, 0, __ATOMIC_SEQ_CST);
        unlock(&g->lock);
    }
    // A timed call made again goes on through restart_syscall, named in x8
    // now that no stop is left before it runs.
    struct task* t = current;
    if (t->last_syscall.rewound_timed) {
        t->last_syscall.rewound_timed = false;
        if (t->last_syscall.rewound && t->cpu.pc + 4 == t->last_syscall.pc) t->cpu.regs[8] = 128;
    }
}

static void resume() {
    struct cpu_state* cpu = &current->cpu;
    if (cpu->fault_insn_pc && cpu->pc == cpu->fault_block_pc) cpu->pc = cpu->fault_insn_pc;
    cpu->fault_insn_pc = 0;
    finish_interrupt();
}

static int systrace = -1;

// read, write and fstat of host-backed files of up to a page go straight to
// the host: they dominate the system calls of typical programs. Returns
// false when the call is to take the ordinary way.
static bool host_fast_path(struct task* t, int n, int64_t* result) {
    if (n != 63 && n != 64 && n != 80) return false;
    struct cpu_state* cpu = &t->cpu;
    const uint64_t count = cpu->regs[2];
    if (n != 80 && count > 4096) return false;
    fd_ref f(f_get((int)cpu->regs[0]));
    if (!f || f->ops != &hostfs_fdops || f->real_fd < 0) return false;
    // A descriptor not opened for the transfer is refused the ordinary
    // way, before its buffer is looked at.
    const uint32_t acc = f->flags & guest::O_ACCMODE_;
    if ((n == 63 && acc == guest::O_WRONLY_) || (n == 64 && acc == guest::O_RDONLY_)) return false;
    // A write under RLIMIT_FSIZE is held to it the ordinary way (the
    // host's limit is not the guest's).
    if (n == 64 && __atomic_load_n(&t->group->limits[1].cur, __ATOMIC_RELAXED) != UINT64_MAX) return false;
    if (n == 80) {
        if (is_adhoc_fd(f.get())) return false;  // pipes keep their own metadata
        if (!f->mount || f->mount->fs != &hostfs) return false;  // metafs keeps its own too
        struct stat st;
        if (fstat(f->real_fd, &st) < 0) {
            int e = errno_map();
            if (e == -EPERM) return false;
            *result = e;
            return true;
        }
        statbuf sb{};
        statbuf_from_host(&sb, &st);
        if (S_ISREG(st.st_mode) && f->mount && f->mount->fs == &hostfs) return false;  // /dev names
        guest::stat64 g = stat_convert_arm64(sb);
        *result = user_write(cpu->regs[1], &g, sizeof(g)) ? -EFAULT : 0;
        return true;
    }
    // A buffer the process cannot wholly use (a short count, or EFAULT with
    // nothing moved) goes the ordinary way.
    if (count && user_accessible(cpu->regs[1], count, n == 63) < count) return false;
    char buf[4096];
    ssize_t r;
    if (n == 63) {
        if (f->type == guest::S_IFDIR_) return false;
        // An empty pipe's or socket's wait is the ordinary read's
        // (await_host_input).
        const bool stream = f->type == guest::S_IFIFO_ || f->type == guest::S_IFSOCK_;
        if (stream && !(fd_getflags(f.get()) & guest::O_NONBLOCK_)) {
            struct pollfd p = {f->real_fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) return false;
        }
        r = host_blocking_call_errno(SYS_read, f->real_fd, (long)buf, count);
        if (r < 0) {
            int e = errno_map();
            if (e == -EPERM) return false;
            *result = e;
            return true;
        }
        if (r > 0 && user_write(cpu->regs[1], buf, (size_t)r)) {
            *result = -EFAULT;
            return true;
        }
        *result = r;
        return true;
    }
    if (count && user_read(cpu->regs[1], buf, count)) {
        *result = -EFAULT;
        return true;
    }
    r = host_blocking_call_errno(SYS_write, f->real_fd, (long)buf, count);
    if (r < 0) {
        int e = errno_map();
        if (e == -EPERM) return false;
        *result = e;
        return true;
    }
    *result = r;
    return true;
}

static bool one_host_call(int n) {
    switch (n) {
        case 63:   // read
        case 64:   // write
        case 202:  // accept
        case 242:  // accept4
        case 203:  // connect
        case 206:  // sendto
        case 207:  // recvfrom
        case 211:  // sendmsg
        case 212:  // recvmsg
            return true;
        default: return false;
    }
}

// A call a signal broke off (-EINTR): whether a handler with SA_RESTART
// makes it again. Reads and writes (readv, writev and preadv2/pwritev2 on
// the file's own offset too), a blocking open (a FIFO's), futex waits,
// flock, a record lock's wait (fcntl), waits for children (wait4, waitid),
// sendfile, splice, tee and vmsplice, and the socket calls (recvmmsg and
// sendmmsg too, recvmmsg with a timeout of its own or not) are, as on
// Linux (and a call that marked its own EINTR so), but not one on a socket
// with a timeout for its direction: that answers EINTR after a handler and
// after a stop alike.
// The sleeps, poll, select, epoll and the waits for a signal are not: they
// answer EINTR. One whose host call was never tried is made again all the
// same.
static void note_interrupted(struct task* t, int n) {
    // accept, accept4, recvfrom, recvmsg, recvmmsg; sendto, sendmsg, connect, sendmmsg
    const bool receives = n == 202 || n == 242 || n == 207 || n == 212 || n == 243;
    const bool sends = n == 206 || n == 211 || n == 203 || n == 269;
    const bool reads = n == 63 || n == 65 || n == 286;   // read, readv, preadv2
    const bool writes = n == 64 || n == 66 || n == 287;  // write, writev, pwritev2
    const bool splices = n == 75 || n == 76 || n == 77;  // vmsplice, splice, tee
    bool again = t->last_syscall.restart || reads || writes || n == 56 || n == 98 || n == 32 || n == 71 || n == 25 ||
                 n == 95 || n == 260 || receives || sends || splices;
    if (!t->last_syscall.unstarted && (reads || writes || receives || sends) &&
        socket_has_timeout((int)t->last_syscall.x0, reads || receives)) {
        again = false;
        t->last_syscall.no_restart = true;
    }
    t->last_syscall.restart = t->last_syscall.unstarted || again;
}

// What Linux's kernel holds in x0 of a call a signal broke off until the
// signal is taken, as its tracer reads it at the call's exit stop: how the
// call may go on. -512 (ERESTARTSYS): made again unless a handler without
// SA_RESTART runs; -514 (ERESTARTNOHAND): made again only if no handler
// runs; -516 (ERESTART_RESTARTBLOCK): goes on through restart_syscall for
// what is left of its time if no handler runs; -4: answers EINTR whatever
// comes (epoll_pwait, sigtimedwait, a socket with a timeout).
static int64_t interrupted_note(struct task* t, int n) {
    enum { ERESTARTSYS_ = 512, ERESTARTNOHAND_ = 514, ERESTART_RESTARTBLOCK_ = 516 };
    const int b = t->restart_block.number;
    const int timed = b && (n == b || n == 128) ? b : 0;
    const int what = timed ? timed : n;
    if (what == 22 || what == 137 || t->last_syscall.no_restart || (n == 128 && !timed)) return -EINTR;
    if (timed) return -ERESTART_RESTARTBLOCK_;
    return t->last_syscall.restart ? -ERESTARTSYS_ : -ERESTARTNOHAND_;
}

static void handle_syscall() {
    struct task* t = current;
    struct cpu_state* cpu = &t->cpu;
    int n = (int)(uint32_t)cpu->regs[8];
    if (t->traced) n = ptrace_syscall_entry(n);
    t->last_syscall.number = n;
    t->last_syscall.x0 = cpu->regs[0];
    t->last_syscall.pc = cpu->pc;
    t->last_syscall.restart = false;
    t->last_syscall.interrupted = false;
    t->last_syscall.unstarted = false;
    t->last_syscall.no_restart = false;
    t->last_syscall.rewound = false;
    t->last_syscall.rewound_timed = false;
    if (n != 128) t->restart_block.number = 0;
    int64_t result = 0;
    if (n == -1) {
        // A call the tracer skipped: x0 stays as the tracer left it.
    } else if (host_fast_path(t, n, &result)) {
        if (result == -EINTR) note_interrupted(t, n);
        int32_t low = (int32_t)(uint32_t)result;
        cpu->regs[0] = low >= -4095 && low <= -1 ? (uint64_t)(int64_t)low : (uint64_t)result;
    } else if (n < 0 || n >= syscall_table_size || !syscall_table[n]) {
        ziv_printk("%d(%s) missing syscall %d\n", t->pid, t->comm, n);
        result = -ENOSYS;
        cpu->regs[0] = (uint64_t)result;
    } else {
        if (syscall_table[n] == syscall_stub) ziv_printk("%d(%s) stub syscall %d\n", t->pid, t->comm, n);
        if (systrace < 0) {
            const char* e = getenv("ZIV_SYSTRACE");
            systrace = e && e[0] == '1';
        }
        uint64_t a[6];
        memcpy(a, cpu->regs, sizeof(a));
        uint64_t start = systrace ? monotonic_ns() : 0;
        // A host allocation that fails inside a call fails the call, not the
        // app (thread exits unwind with a forced unwind, which this lets by).
        try {
            result = syscall_table[n]((int64_t)a[0], (int64_t)a[1], (int64_t)a[2], (int64_t)a[3], (int64_t)a[4],
                                      (int64_t)a[5]);
        } catch (const std::bad_alloc&) {
            result = -ENOMEM;
        } catch (const std::length_error&) {
            result = -ENOMEM;
        }
        t = current;
        cpu = &t->cpu;
        if (systrace)
            fprintf(stderr, "[sc] %ld.%06ld pid=%d n=%d(%llx,%llx,%llx,%llx,%llx,%llx) = 0x%llx\n",
                    (long)(start / 1000000000ull), (long)(start / 1000 % 1000000), t->pid, n,
                    (unsigned long long)a[0], (unsigned long long)a[1], (unsigned long long)a[2],
                    (unsigned long long)a[3], (unsigned long long)a[4], (unsigned long long)a[5],
                    (unsigned long long)result);
        // A call whose host call was never tried is made again whatever
        // the handler says, as if the signal had come before it: only the
        // calls that are one host call (not one that had done part of its
        // work, as sendfile's read before its write). (epoll_wait is never
        // made again, as on Linux.)
        if (t->last_syscall.unstarted && !one_host_call(n)) t->last_syscall.unstarted = false;
        if (result == -EINTR)
            note_interrupted(t, n);
        else
            t->last_syscall.restart = false;
        if (n != 139) {
            int32_t low = (int32_t)(uint32_t)result;
            if (low >= -4095 && low <= -1)
                cpu->regs[0] = (uint64_t)(int64_t)low;
            else
                cpu->regs[0] = (uint64_t)result;
        }
    }
    if (t->exiting || !t->group) {
        current = nullptr;
        pthread_exit(nullptr);
    }
    t->last_syscall.interrupted = n != 139 && (int64_t)cpu->regs[0] == -EINTR;
    if (t->traced) {
        // The exit stop shows the note in x0; the thread goes on with
        // -EINTR and the restart decided here. A tracer that wrote x0
        // meanwhile decided the answer itself: the call is not made again.
        const int64_t note = t->last_syscall.interrupted && n >= 0 ? interrupted_note(t, n) : 0;
        if (note) cpu->regs[0] = (uint64_t)note;
        ptrace_syscall_exit();
        if (note && (int64_t)cpu->regs[0] == note) {
            cpu->regs[0] = (uint64_t)(int64_t)-EINTR;
        } else if (note) {
            t->last_syscall.interrupted = false;
            t->last_syscall.restart = false;
            t->last_syscall.unstarted = false;
        }
    }
    __atomic_add_fetch(&t->group->syscall_count, 1, __ATOMIC_SEQ_CST);
    ziv_guest_syscalls++;
    if (n != 22 && n != 73 && n != 95 && n != 98 && n != 101) {
        uint64_t now = monotonic_ns();
        t->last_active = now;
        t->group->last_active = now;
    }
    if (t->group->doing_group_exit) do_exit(t->group->group_exit_code);
    finish_interrupt();
}

static thread_local struct {
    uint64_t pc, fault;
    int pid;
    bool write;
    int count;
    uint64_t cuts;
} stuck;

static void handle_page_fault() {
    struct task* t = current;
    struct cpu_state* cpu = &t->cpu;
    uint64_t addr = cpu->fault_addr;
    bool write = cpu->fault_is_write;
    struct mem* mem = t->mem;
    // A page that a cut under way takes faults until the host file is cut:
    // what it is then (past the end, or grown again) decides.
    const uint64_t cuts = mem_cut_wait(mem, addr);
    if (cpu->fault_unaligned) {
        // An exclusive or atomic access that no single host access can
        // make: an alignment fault, as the hardware raises.
        cpu->fault_unaligned = 0;
        siginfo_ info{};
        info.code = 1;  // BUS_ADRALN
        info.fault.addr = addr;
        if (cpu->fault_insn_pc && cpu->pc == cpu->fault_block_pc) cpu->pc = cpu->fault_insn_pc;
        cpu->fault_insn_pc = 0;
        deliver_fault_signal(t, SIGBUS_, info);
        finish_interrupt();
        return;
    }
    // A pc the process cannot fetch from is the fault (a page without
    // PROT_EXEC included).
    read_wrlock(&mem->lock);
    void* code = mem_ptr(mem, cpu->pc, MEM_READ);
    const bool fetch = cpu->pc != 0 && (!code || !mmu_page_executable(&mem->mmu, cpu->pc));
    read_wrunlock(&mem->lock);
    if (fetch) {
        addr = cpu->pc;
        write = false;
    }
    // Another thread may have mapped it, or copy-on-write, stack growth or a
    // lazy commit resolves it now: run the instruction again.
    read_wrlock(&mem->lock);
    void* p = mem_ptr(mem, addr, write ? MEM_WRITE : MEM_READ);
    if (p && fetch && !mmu_page_executable(&mem->mmu, addr)) p = nullptr;
    int reason = p ? 0 : mem_segv_reason(mem, addr);
    // A page the process may touch whose host page cannot be: a file map's
    // page past the file's end, SIGBUS (BUS_ADRERR) as on Linux (a store into
    // a private one that a fork shared finds no bytes to copy, and no
    // pointer).
    // (So is a page of a file map's reservation that got no entry because
    // its host page cannot be read, where the page allows the access.)
    const bool past_file = (p || (write && mem_pt(mem, PAGE(addr)) && (mem_pt(mem, PAGE(addr))->flags & P_WRITE)) ||
                            mem_file_reserved(mem, addr, write ? P_WRITE : fetch ? P_EXEC : P_READ)) &&
                           !mem_host_readable(mem, addr);
    // Blocks translated while the page had bytes, and the chains into them,
    // go: once the file grows over the page its new bytes are translated.
    if (past_file && addr == cpu->pc) zerudozu_invalidate_page(mem->mmu.zerudozu, PAGE(addr));
    read_wrunlock(&mem->lock);
    if (p && !past_file) {
        // A retry that faults the same way over and over, with nothing
        // delivered between, is a loop the guest never leaves.
        // (Not while files are being cut: each cut may refuse the page to
        // the retry once more.)
        if (stuck.pc == cpu->pc && stuck.pid == t->pid && stuck.fault == addr && stuck.write == write &&
            stuck.cuts == cuts) {
            stuck.count++;
        } else {
            stuck = {cpu->pc, addr, t->pid, write, 1, cuts};
        }
        if (stuck.count > (cpu->pc < 4096 ? 16 : 256)) {
            ziv_printk("%d keeps faulting on 0x%llx at 0x%llx (%s): killed\n", t->pid, (unsigned long long)addr,
                       (unsigned long long)cpu->pc, write ? "write" : "read");
            do_exit_group(SIGSEGV_);
        }
        resume();
        return;
    }
    // A store into a private page that a fork shared is refused its copy
    // while a cut takes the page (the page still has its bytes): a cut
    // begun since the look above is waited for, and the store runs again.
    if (write && !p && !past_file && mem_cut_wait(mem, addr) != cuts) {
        resume();
        return;
    }
    // A signal lets the guest change what it does next.
    stuck = {};
    static int trace = -1;
    if (trace < 0) trace = getenv("ZIV_EXEC_TRACE") != nullptr;
    if (trace)
    {
        ziv_printk("%d page fault on 0x%llx at 0x%llx (%s)\n", t->pid, (unsigned long long)addr,
                   (unsigned long long)cpu->pc, write ? "write" : "read");
        ziv_printk("  x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx\n", (unsigned long long)cpu->regs[0],
                   (unsigned long long)cpu->regs[1], (unsigned long long)cpu->regs[2], (unsigned long long)cpu->regs[3]);
        ziv_printk("  sp=0x%llx x29=0x%llx x30=0x%llx x8=0x%llx\n", (unsigned long long)cpu->sp,
                   (unsigned long long)cpu->regs[29], (unsigned long long)cpu->regs[30], (unsigned long long)cpu->regs[8]);
    }
    siginfo_ info{};
    info.code = reason;
    info.fault.addr = addr;
    cpu->fault_addr = addr;
    if (cpu->fault_insn_pc && cpu->pc == cpu->fault_block_pc) cpu->pc = cpu->fault_insn_pc;
    cpu->fault_insn_pc = 0;
    if (past_file) info.code = 2;  // BUS_ADRERR
    deliver_fault_signal(t, past_file ? SIGBUS_ : SIGSEGV_, info);
    finish_interrupt();
}

void handle_interrupt(int interrupt) {
    struct task* t = current;
    struct cpu_state* cpu = &t->cpu;
    switch (interrupt) {
        case 128: handle_syscall(); return;
        case 13: handle_page_fault(); return;
        case 6: {
            uint32_t insn = 0;
            user_read(cpu->pc, &insn, 4);
            ziv_printk("%d illegal instruction at 0x%llx: insn=0x%08x\n", t->pid, (unsigned long long)cpu->pc, insn);
            siginfo_ info{};
            info.code = 1;  // ILL_ILLOPC
            info.fault.addr = cpu->pc;
            deliver_fault_signal(t, SIGILL_, info);
            finish_interrupt();
            return;
        }
        case 3: {
            if (ptrace_step_trap()) {
                finish_interrupt();
                return;
            }
            // Forced as a fault's signal is, but sent: a tracer sees it.
            force_fault_signal(t, SIGTRAP_);
            siginfo_ info{};
            info.code = 1;  // TRAP_BRKPT
            info.fault.addr = cpu->pc;
            lock(&pids_lock);
            send_signal(t, SIGTRAP_, info);
            unlock(&pids_lock);
            finish_interrupt();
            return;
        }
        case 1: {
            siginfo_ info{};
            info.code = 2;
            lock(&pids_lock);
            send_signal(t, SIGTRAP_, info);
            unlock(&pids_lock);
            finish_interrupt();
            return;
        }
        case 32:
            if (auto h = g_timer_tick_hook.load()) h();
            finish_interrupt();
            return;
        default:
            ziv_printk("EXIT[unhandled-int]: pid=%d interrupt=%d\n", t->pid, interrupt);
            do_exit(interrupt << 8);
    }
}
