// Guest threads (tasks), processes (thread groups), the pid table with its
// sessions and process groups, signals, and the kernel-wide declarations
// the system-call handlers share.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>

#include "Emulator/jit/cpu.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/sync.h"

struct mm;
struct mem;
struct fdtable;
struct fs_info;
struct tty;
struct timer;

// Signals are 1 to 64 (SIGRTMAX); a table indexed by number has one more.
constexpr int NUM_SIGS = 65;
constexpr int MAX_PID = 32768;
typedef uint64_t sigset_t_;
inline sigset_t_ sig_mask(int sig) { return 1ull << (sig - 1); }

enum {
    SIGHUP_ = 1, SIGINT_ = 2, SIGQUIT_ = 3, SIGILL_ = 4, SIGTRAP_ = 5, SIGABRT_ = 6, SIGBUS_ = 7, SIGFPE_ = 8,
    SIGKILL_ = 9, SIGUSR1_ = 10, SIGSEGV_ = 11, SIGUSR2_ = 12, SIGPIPE_ = 13, SIGALRM_ = 14, SIGTERM_ = 15,
    SIGSTKFLT_ = 16, SIGCHLD_ = 17, SIGCONT_ = 18, SIGSTOP_ = 19, SIGTSTP_ = 20, SIGTTIN_ = 21, SIGTTOU_ = 22,
    SIGURG_ = 23, SIGXCPU_ = 24, SIGXFSZ_ = 25, SIGVTALRM_ = 26, SIGPROF_ = 27, SIGWINCH_ = 28, SIGIO_ = 29,
    SIGPWR_ = 30, SIGSYS_ = 31,
};

constexpr int SI_KERNEL_ = 0x80;
constexpr int SI_USER_ = 0;
constexpr int SI_TIMER_ = -2;
constexpr int SI_TKILL_ = -6;

// The front of the guest's siginfo that the kernel keeps per signal.
struct siginfo_ {
    int32_t signo;
    int32_t err;
    int32_t code;
    int32_t pad;
    union {
        struct {
            int32_t pid;
            uint32_t uid;
        } kill;
        struct {
            int32_t pid;
            uint32_t uid;
            int32_t status;
            int32_t pad;
            int64_t utime;
            int64_t stime;
        } child;
        struct {
            uint64_t addr;
        } fault;
        struct {
            int32_t tid;
            int32_t overrun;
            uint64_t value;
        } timer;
        uint8_t raw[32];
    };
};
static_assert(sizeof(siginfo_) == 48);  // 40 plus the child times of SIGCHLD
extern const siginfo_ SIGINFO_NIL;

struct sigaction_ {
    uint64_t handler;
    uint32_t flags;
    uint64_t restorer;
    sigset_t_ mask;
};
constexpr uint64_t SIG_DFL_ = 0, SIG_IGN_ = 1;
constexpr uint32_t SA_NOCLDSTOP_ = 1, SA_NOCLDWAIT_ = 2, SA_SIGINFO_ = 4, SA_ONSTACK_ = 0x08000000,
                   SA_RESTART_ = 0x10000000, SA_NODEFER_ = 0x40000000, SA_RESETHAND_ = 0x80000000;

struct sighand {
    uint32_t refcount;
    sigaction_ action[NUM_SIGS];
    uint64_t altstack;
    uint32_t altstack_size;
    struct lock lock;
};

struct sigqueue {
    struct list link;
    siginfo_ info;
    // Queued by a POSIX timer's firing, not by a sender that gave a timer's
    // code: only such a record counts the timer's overruns or goes with it.
    bool timer_record;
};

struct vfork_info {
    bool done;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

struct task {
    struct cpu_state cpu;
    struct mm* mm;
    struct mem* mem;
    pthread_t thread;
    bool has_thread;
    // In a host call that may wait (read as sleeping, as a kernel wait).
    bool in_host_wait;
    // In a kernel condition wait, set only once its look at the signals is
    // done, right before it sleeps (waiting_on is set before that look, for
    // the senders that wake it, and then the task may still be waiting for
    // its signal lock, not asleep in the wait).
    bool in_cond_wait;
    // The host's id of the thread that runs it (0 until that thread runs):
    // a task marked as waiting sleeps only while the host has that thread
    // asleep.
    int32_t host_tid;
    struct tgroup* group;
    struct list group_links;
    // In pid_tasks while a pid names the task (pids_lock).
    struct list pid_links;
    int32_t pid, tgid;
    uint32_t uid, gid, euid, egid, suid, sgid;
    uint32_t ngroups;
    uint32_t groups[32];
    // The builtin this task runs in place of a guest program (offload.h).
    const void* offload_entry;
    char comm[16];
    uint8_t not_dumpable;
    // The thread's nice value, -20..19 (atomic: others set and read it).
    // A thread or process made takes its maker's.
    int8_t nice;
    // The thread's scheduling policy (SCHED_OTHER, SCHED_BATCH or
    // SCHED_IDLE: 0, 3, 5) and whether a thread or process it makes starts
    // over (SCHED_RESET_ON_FORK). Kept and read back only, as the nice value.
    uint8_t sched_policy;
    uint8_t sched_reset_on_fork;
    // The thread's I/O priority as ioprio_set left it (class << 13 | data;
    // 0: none set). Kept and read back only: the host's own are left alone.
    uint16_t ioprio;
    // The CPUs sched_setaffinity left the thread (bit i: CPU i), when
    // affinity_set; else every one the guest is shown. A thread or process
    // made takes its maker's (pids_lock).
    uint8_t affinity_set;
    uint64_t affinity[16];
    struct fdtable* files;
    struct fs_info* fs;
    struct sighand* sighand;
    // The actions an ended leader held, kept (referenced) until its record
    // goes, for /proc to show (pids_lock).
    struct sighand* ended_sighand;
    sigset_t_ blocked, pending, waiting;
    struct list queue;
    struct cond pause;
    sigset_t_ saved_mask;
    bool has_saved_mask;
    // In a futex wait (atomic): read as sleeping, as the marks above.
    uint8_t futex_waiting;
    int futex_pipe[2];
    uint64_t last_active;
    struct lock ptrace_lock;
    struct cond ptrace_cond;
    uint8_t traced;
    uint8_t ptrace_stopped;
    siginfo_ ptrace_info;
    // The rest of the tracing state (ptrace.cpp). The links and the
    // tracer are guarded by pids_lock, the stop's fields by ptrace_lock;
    // what only the tracee's own thread reads while it runs (the way it was
    // resumed, the options) is written while it is stopped.
    struct task* tracer;
    struct list tracees;         // on the tracer: the tasks it traces
    struct list tracee_link;
    struct list ptrace_exits;    // on the tracer: exits of tracees it is not the parent of
    uint32_t ptrace_options;
    uint8_t ptrace_seized;
    uint8_t ptrace_resume;       // PTRACE_RESUME_*
    uint8_t ptrace_trap;         // a stop to make at the next safe point (PTRACE_TRAP_*)
    uint8_t ptrace_syscall_stop; // 1 at a system-call entry stop, 2 at its exit stop
    int32_t ptrace_status;       // wait status of the stop, until a wait collects it
    int32_t ptrace_stop_status;  // the same until the stop ends (what kind of stop it is)
    int32_t ptrace_inject;       // signal the tracer resumed the stop with
    int32_t ptrace_syscallno;    // the call a system-call stop is at (the tracer may change it)
    uint64_t ptrace_eventmsg;
    uint8_t ptrace_exit_reported;  // its exit stop is made (a thread ends once)
    // Listening (PTRACE_LISTEN): held, though not in its tracer's stop,
    // until a SIGCONT (one sent since ptrace_listen_continues, the group's
    // count then) or PTRACE_INTERRUPT traps it again for its tracer (g->lock).
    uint8_t ptrace_listening;
    uint32_t ptrace_listen_continues;
    // The group stop its tracer let it run on in (the group's count of
    // continues then, plus one; 0: none): it does not stop for it again
    // (g->lock).
    uint32_t ptrace_let_go;
    // A single step: breakpoint instructions written where the stepped
    // instruction can go next, and the words they replaced (ptrace_lock).
    uint64_t ptrace_step_addr[2];
    uint32_t ptrace_step_orig[2];
    uint8_t ptrace_step_count;
    struct task* parent;
    struct list children;
    struct list siblings;
    uint64_t clear_tid;
    uint64_t robust_list;
    struct {
        int32_t number;
        uint64_t x0;
        uint64_t pc;
        bool restart;
        bool interrupted;  // it answered -EINTR
        bool unstarted;    // ...because of a signal that came before its host call began
        bool no_restart;   // ...and is not made again after a stop either
        // Made again for no handler (its pc back on the svc), until it runs:
        // its answer, its x8 and whether it was to go on with SA_RESTART.
        bool rewound;
        bool rewound_restart;
        uint64_t rewound_x8;
        // A timed one, rewound to go on through restart_syscall: x8 names
        // that only as the thread runs again, after every stop.
        bool rewound_timed;
    } last_syscall;
    // A timed call that a signal broke off, for restart_syscall to go on
    // with until the end it had (number 0: none; cleared by the next call).
    struct {
        int32_t number;
        int64_t args[6];
        uint64_t deadline;  // host monotonic ns
    } restart_block;
    int32_t exit_code;
    bool zombie, exiting, mm_release_deferred;
    uint8_t exit_started;  // atomic
    struct vfork_info* vfork;
    int32_t exit_signal;
    // The signal it asked to get when the thread that made it ends
    // (PR_SET_PDEATHSIG; 0: none). Never passed on to a new task.
    int32_t pdeath_signal;
    // The host's counts of its thread's voluntary and forced switches as it
    // began its end, for /proc to show once that thread is gone.
    unsigned long ended_switches[2];
    // It ended traced by its parent, whose wait takes it whatever its exit
    // signal (its trace is gone by then).
    bool ended_traced_by_parent;
    // The exec count of its parent's process when it was made (its
    // creator's for a thread or a sibling): a parent that has run another
    // program since is told of its end with SIGCHLD, whatever its exit
    // signal.
    uint32_t parent_exec_count;
    struct lock general_lock;
    uint64_t last_fork_ns;
    double fork_heat;
    int sockrestart_waits;
    struct list sockrestart_link;
    bool sockrestart_restart;
    struct {
        struct cond* cond;
        struct lock* lock;
    } waiting_on;
    struct lock waiting_lock;
    // A stop of its group that another thread took interrupts what this
    // thread waits for (set by that thread, atomic; taken at its next look
    // at its signals).
    uint8_t stop_interrupt;
    // In its group's stop (g->lock).
    bool in_group_stop;
    // The group's stop under way waits for this thread to enter it
    // (g->lock).
    bool stop_owed;
};

struct rusage_time {
    int64_t sec, usec;
};
struct rusage_ {
    rusage_time utime, stime;
    int64_t counters[7];
};
static_assert(sizeof(rusage_) == 88);

struct posix_timer {
    struct timer* timer;
    int32_t timer_id;
    struct tgroup* group;
    int32_t pid;  // the thread SIGEV_THREAD_ID names (0: the process is signalled)
    int32_t signo;
    uint64_t value;
    // Firings while its record still waited on a queue, since that record
    // was queued (atomic): a timer queues one record at a time, and the
    // record taken carries the count.
    int32_t overruns;
    // The count the record taken last carried (timer_getoverrun).
    int32_t overrun_last;
};

struct tgroup {
    struct list threads;
    struct task* leader;
    rusage_time ru_utime, ru_stime;
    // The most its memory had resident when a thread ended or an exec let
    // it go, in KiB (atomic): the process's maxrss as far as it is known.
    uint64_t maxrss;
    int32_t sid, pgid;
    struct list session;
    struct list pgroup;
    bool stopped;
    // The threads the stop under way still waits for, once they are
    // counted; the stop is whole (and reported to the parent) when the
    // last has entered it (g->lock).
    bool stop_counted, stop_whole;
    uint32_t stop_left;
    // Counts the SIGCONTs (and SIGKILLs) that ended a stop (g->lock).
    uint32_t continues;
    // The signal of the group's last stop, as its tracers are shown it:
    // the parent's wait uses up group_exit_code, not this (g->lock).
    int stop_signal;
    // A SIGCONT ended a stop of it that no wait with WCONTINUED has
    // reported yet (g->lock).
    bool continued;
    struct cond stopped_cond;
    struct tty* tty;
    // The interval timer and the POSIX timer slots, guarded by timers_lock
    // rather than the group's lock: a timer's callback runs holding the
    // timer's lock and takes pids_lock, and holders of pids_lock take the
    // group's lock, so a timer's lock is never taken under the group's.
    struct lock timers_lock;
    struct timer* itimer;
    // The CPU-time interval timers, ITIMER_VIRTUAL's and ITIMER_PROF's: the
    // process's CPU time (user only for the first) at which each expires
    // and its interval, in ns (0: not armed), and whether the group is on
    // the list the sampler looks at (all guarded by the sampler's lock,
    // time.cpp).
    uint64_t cpu_itimer_at[2], cpu_itimer_every[2];
    bool cpu_itimer_listed;
    // The POSIX timers, each apart (its callback holds its address), in a
    // table that grows; a null slot is free. Ids count on from 0 and none
    // is handed out twice while the process lives. The table (not the
    // timers' settings) is guarded by timer_table_lock as well, a leaf
    // lock: the thread that takes a timer's record holds a sighand lock
    // and looks the timer up under it.
    struct posix_timer** posix_timers;
    uint32_t posix_timer_slots;
    int32_t next_timer_id;
    struct lock timer_table_lock;
    struct {
        uint64_t cur, max;
    } limits[16];
    bool doing_group_exit;
    int32_t group_exit_code;
    // The code of the thread that began its end last, once every thread has
    // begun it (under pids_lock): the process's own where no group exit
    // set one, as Linux decides it, by the order in which the threads began
    // to end, not the order they finished.
    bool last_code_set;
    int32_t last_code;
    // Takes in the orphans of its descendants instead of init
    // (PR_SET_CHILD_SUBREAPER); kept across exec, not given to children.
    bool child_subreaper;
    // The thread that execs while the others end (they end as in a group
    // exit, it does not).
    struct task* exec_task;
    // The programs it has run after the one it was made with (atomic).
    uint32_t exec_count;
    // Its threads that were let go while stuck in a host call, when its
    // end or an exec could wait for them no longer (pids_lock). Each runs
    // on in its own record, which names this group and is never freed:
    // the group is kept, linked to nothing, once its process goes.
    uint32_t detached;
    // Signals sent to the process rather than to one of its threads, until
    // a thread takes them (guarded by the sighand lock its threads share).
    sigset_t_ pending;
    struct list queue;
    rusage_ children_rusage;
    struct cond child_exit;
    uint32_t personality;
    uint32_t syscall_count;  // atomic
    uint64_t last_active;
    uint64_t job_tag;
    struct lock lock;
};

struct pid_slot {
    int32_t id;
    struct task* task;
    struct list session;
    struct list pgroup;
};

extern thread_local struct task* current;
extern struct lock pids_lock;
extern std::atomic<int64_t> ziv_live_guest_procs;

// pid table (caller holds pids_lock)
// Every task a pid names, as pid_get_task_zombie finds them, for a walk of
// the tasks there are rather than of every pid.
extern struct list pid_tasks;
struct pid_slot* pid_get(int id);
struct task* pid_get_task(int id);
struct task* pid_get_task_zombie(int id);

struct task* task_create_(struct task* parent);
void task_destroy(struct task* t);
// Takes a task out of its parent's children and frees its pid, leaving its
// record as it is (pids_lock held).
void task_unlink(struct task* t);
// pids_lock held: a thread of the group that execs with its leader gone
// takes the leader's pid and its place under the parent.
void task_become_leader(struct task* t);
int task_start(struct task* t);
[[noreturn]] void task_run_current();
void update_thread_name();
int task_setsid(struct task* t);
void task_leave_session(struct task* t);
// No process of the group has a parent in another group of the same
// session (pids_lock held): no shell is left that would continue it from a
// stop. Processes that have ended, and children of init, do not count.
bool pgroup_orphaned(int32_t pgid);
int current_pid();
uint64_t monotonic_ns();

// Boot (init.cpp).
extern uint32_t console_major, console_minor;
struct fs_ops;
int mount_root(const struct fs_ops* fs, const char* host_path);
int start_first_process();
struct task* construct_task(struct task* parent);
int adopt_new_init_child();
// Undoes adopt_new_init_child for a child that never started: its group,
// memory, descriptors, folders and signal handlers go with it.
void discard_new_init_child(struct task* t);
// The two halves of that, shared with a clone that fails.
void unstarted_task_leave_group(struct task* t, struct tgroup* own);
void unstarted_task_destroy(struct task* t, struct mm* m, struct fdtable* files, struct fs_info* fs, struct sighand* sh,
                            const char* why);
void set_console_device(uint32_t major, uint32_t minor);
int create_stdio(const char* path, uint32_t major, uint32_t minor);
int create_piped_stdio();

// Kernel log (log.cpp).
void ziv_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ziv_vprintk(const char* fmt, va_list args);
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern void (*die_handler)(const char* msg);
// The log's own sink: every complete line is also handed here (null: none).
extern void (*ziv_log_sink)(const char* line, size_t len);
int64_t sys_syslog(int64_t type, int64_t buf, int64_t len);

// System description as uname(2) gives it (resource.cpp).
struct utsname_ {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(utsname_) == 390);
void do_uname(utsname_* u);

// Errors (calls.cpp).
int err_map(int host_errno);
int errno_map();
typedef int64_t (*syscall_t)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
extern syscall_t syscall_table[];
constexpr int syscall_table_size = 453;
int64_t syscall_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
int64_t syscall_silent_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
int64_t syscall_success_stub(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
extern std::atomic<uint64_t> ziv_guest_syscalls;
void ziv_set_timer_tick_hook(void (*hook)());

// Signals (signal.cpp).
void deliver_signal(struct task* t, int sig, siginfo_ info);
void deliver_signal_unlocked(struct task* t, int sig, siginfo_ info);
// A fault's signal: never left blocked or ignored.
void deliver_fault_signal(struct task* t, int sig, siginfo_ info);
// Only the unblocking: for a fault's signal that is sent (a tracer sees it).
void force_fault_signal(struct task* t, int sig);
// A signal to the one thread (tkill, a fault, SIGPIPE of its write).
void send_signal(struct task* t, int sig, siginfo_ info);
// A signal to the process `t` is a thread of (kill of a pid or a process
// group, timers, a child's end): pending for the process, taken by its
// leader unless the leader blocks it, else by another thread that does not
// block it or waits for it (pids_lock held).
void send_process_signal(struct task* t, int sig, siginfo_ info);
// The pending signals the task may take: its own and the process's that
// are not left to the leader.
sigset_t_ signal_pending_set(struct task* t);
// The process's pending signals of `sigs` that the thread meant to take
// them no longer takes go to one that does (pids_lock and the sighand lock
// held).
void hand_on_process_signals(struct tgroup* g, sigset_t_ sigs);
int send_group_signal(int pgid, int sig, siginfo_ info);
void receive_signals();
// The thread enters its group's stop (g->lock held): true when it was the
// last the stop waited for, which makes the stop whole.
bool group_stop_entered(struct task* t);
// The parent of a group whose stop is whole learns of it (pids_lock held).
void notify_parent_stopped(struct tgroup* g, int sig);
// The group's stop is over (g->lock held): nothing is owed to it any more.
void group_stop_ended(struct tgroup* g);
// What a thread does at the end of each interrupt before guest code runs
// again: the traps asked for, its signals, its group's stop.
void finish_interrupt();
// Wakes the task from a kernel wait or a blocking host call as a signal
// would (for a stop asked for from outside).
void task_interrupt_wait(struct task* t);
// After a wake that delivered nothing: a call it interrupted runs again,
// as when nothing had come (a timed one for the time it had left). After
// a stop (`stopped`), sigtimedwait, epoll_wait and a call on a socket with
// a timeout answer EINTR instead, as Linux's do.
void restart_interrupted_call(struct task* t, bool stopped);
// A timed call that answers -EINTR notes how to go on: its arguments and
// when it was to end.
void note_restart(int number, const int64_t args[6], uint64_t deadline);
int64_t sys_restart_syscall();
// The timed calls a restart goes on with, until `deadline` (host monotonic).
int64_t sleep_on_until(uint64_t deadline, int64_t rem, int number);
// An exec deletes the process's POSIX timers (none of the group's locks held).
void exec_delete_posix_timers(struct tgroup* g);
// Drops the records a POSIX timer queued that wait (pids_lock not held;
// also as the timer is set again, as Linux does).
void discard_timer_signals(struct tgroup* g, int32_t timer_id);
// The firing of a POSIX timer, for itself and the `missed` expiries before
// it: while the record it queued last still waits on a queue of the group
// or of one of its threads, each counts an overrun in `*overruns`;
// otherwise it sends a new record, to thread `t` or (to_process) to t's
// process, with the missed ones counted (pids_lock held).
void posix_timer_fired(struct task* t, int sig, siginfo_ info, bool to_process, int32_t* overruns, uint64_t missed);
// A record of one of the group's POSIX timers was taken: it carries the
// overruns counted since it was queued (sighand lock held).
void posix_timer_record_taken(struct tgroup* g, siginfo_* info);
// Ends the group's POSIX timers as its last thread ends and frees them
// (no lock held, nothing else reaches the group).
void free_posix_timers(struct tgroup* g);
int64_t futex_wait_on(const int64_t args[6], uint64_t deadline);
int64_t epoll_pwait_on(const int64_t args[6], uint64_t deadline);
struct sighand* sighand_new();
struct sighand* sighand_copy(struct sighand* s);
void sighand_release(struct sighand* s);
void sigmask_set_temp(sigset_t_ mask);
int user_get_sigset(uint64_t addr, uint64_t size, sigset_t_* out);
bool signal_pending_unblocked(struct task* t);
// Every record of `sigs` leaves the queue and its pending set (the
// sighand lock held).
void discard_from(struct list* queue, sigset_t_* pending, sigset_t_ sigs);
// A host system call of the current task that may block: a signal for the
// task (or a stop) breaks it off with -EINTR, however close to the call it
// came, while one that would not wait is made still. One not begun is
// noted, so that the guest's read, write or socket call is made again after
// a handler, SA_RESTART or not: it never began. Answers the raw result
// (-errno on failure). On a thread other than the task's own, signals do
// not stop it.
long host_blocking_call(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);
// A host wait inside a call of the current task that goes on after it (the
// call looks again at what it waits for): -EINTR when a signal for the
// task breaks it off or came before it began.
long host_wait_call(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);
// Set on a helper thread that acts for `current` (an output relay) without
// being its thread: the task's signals do not break off its calls.
extern thread_local bool works_for_current;
// The same with the libc convention: -1 and errno on failure.
long host_blocking_call_errno(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);

// Tracing (ptrace.cpp). Stops are made on the tracee's own thread with no
// kernel lock held; each returns when the tracer resumes it (or ends the
// process when it is killed meanwhile).
enum { PTRACE_RESUME_CONT = 0, PTRACE_RESUME_SYSCALL = 1 };
enum { PTRACE_TRAP_NONE = 0, PTRACE_TRAP_STOP = 1 };
void ptrace_task_init(struct task* t);
// Before the system call's table lookup: the number to run (-1: skip it).
int ptrace_syscall_entry(int n);
void ptrace_syscall_exit();
// A signal about to be delivered to a traced task: what the tracer lets
// through (0: nothing).
int ptrace_signal_stop(int sig, siginfo_* info);
// A stop signal the tracee takes part in a group stop for.
void ptrace_group_stop(int sig, uint32_t continues);
// An event stop when the tracer asked for the event (PTRACE_O_* bit).
void ptrace_event(int event, uint64_t message);
// The exit event of a thread that ends with its group (the one whose
// exit_group ends it, once the end is settled and the others are sent
// their SIGKILLs, and each of those), or that another thread's exec ends.
void ptrace_group_exit_event(uint64_t status);
// Stops that were asked for from outside (the start of an attached child,
// PTRACE_INTERRUPT).
void ptrace_pending_traps();
// A breakpoint trap of the current task: true when it was a single step's
// (the tracer is then told as Linux tells it; a task no longer traced runs
// on), or another thread's step (it runs on once that step is over), or
// the instruction is no breakpoint any more; false for the program's own.
bool ptrace_step_trap();
// The words a single step of the current task wrote are put back (before
// its memory goes).
void ptrace_step_cancel();
// exec replaces the memory a single step had written into (general lock
// held).
void ptrace_exec_done(struct task* t);
// Which event a clone reports (0: none).
int ptrace_clone_event(struct task* parent, uint64_t clone_flags);
// A new task made by a clone that reports an event: traced by the parent's
// tracer.
void ptrace_attach_child(struct task* parent, struct task* child);
// pids_lock held: the tracee is let go by its tracer.
void ptrace_unlink(struct task* tracee);
// Whether `me` may look into and change the memory of `t` (and trace it).
bool ptrace_may_access(struct task* me, struct task* t);
// pids_lock held: the exiting task's tracing ends (its tracer learns of the
// exit) and the tasks it traced are let go.
void ptrace_task_exit(struct task* t, int status);
// The end of a tracee for its tracer's wait (pids_lock held); for a main
// thread that ended before the rest of its process, once that ends.
void ptrace_report_exit(struct task* t, int status);
// pids_lock held: a stop or exit of one of the caller's tracees, as wait
// reports them; true when reported. `any` is set when there is a tracee
// the wait can wait for.
bool ptrace_wait_report(int idtype, int id, siginfo_* info, int options, bool* any);

// Exit (exit.cpp).
[[noreturn]] void do_exit(int status);
[[noreturn]] void do_exit_group(int status);
// For exec: every other thread of the caller's group ends and leaves it
// (the caller becomes the leader if it was not); -EAGAIN when the group is
// ending already.
int exec_end_other_threads();
extern void (*exit_hook)(struct task* t, int status);
int do_wait(int idtype, int id, siginfo_* info, rusage_* ru, int options);

// Fork (fork.cpp).
void vfork_notify(struct task* t);

// Exec (exec.cpp).
int do_execve(const char* path, size_t argc, const char* argv_block, const char* envp_block);

// Resources (resource.cpp).
uint64_t rlimit(int resource);
int get_random(void* buf, size_t len);
void rusage_get_current(rusage_time* user, rusage_time* sys);
// The process's times (its ended threads' and every live thread's), and
// its reaped children's.
void rusage_of_process(rusage_time* user, rusage_time* sys);
void rusage_of_group(struct tgroup* g, rusage_time* user, rusage_time* sys);
// The processors the guest is shown: ZIV_FAKE_NCPU's number where it is
// set, else the host's online ones; 1 to 1024.
unsigned guest_cpu_count();
// The capabilities Linux gives a process that started as root: all of them
// while its effective uid is 0, the permitted set while any of its uids is
// (pids_lock held, or t current).
constexpr uint64_t kAllCapabilities = (1ull << 41) - 1;  // up to CAP_CHECKPOINT_RESTORE
void task_capabilities(const struct task* t, uint64_t* effective, uint64_t* permitted);
// The CPUs t may run on, bit i for CPU i (pids_lock held).
void task_cpus(struct task* t, uint64_t mask[16]);
// Takes an ended group off the CPU-time timers' list (not under pids_lock:
// the sampler takes it under its own lock).
void cpu_itimers_forget(struct tgroup* g);
// Has the sampler watch the current process's CPU time when its
// RLIMIT_CPU is finite (after the limit changes, and as a process made
// with a finite one first runs).
void cpu_limit_watch();
// For another process's limit: the sampler's lock, taken before pids_lock,
// and the watch of a group found alive under both.
void cpu_sampler_lock();
void cpu_sampler_unlock();
void cpu_sampler_watch_locked(struct tgroup* g);
void rusage_of_children(rusage_time* user, rusage_time* sys);
struct mm;
// Raises the group's maxrss to what the memory has resident now (and the
// most any reading of it saw), and gives it.
uint64_t note_resident_peak(struct tgroup* g, struct mm* m);

// Futexes.
int futex_wake(uint64_t addr, int count);
// Marks the robust futexes a dying (or exec'ing) thread still holds (see
// futex.cpp).
void futex_robust_release(struct task* t);

// Memory (mmap.cpp).
struct mm* mm_new();
struct mm* mm_copy(struct mm* src);
struct mm* mm_retain(struct mm* m);
void mm_release_from(struct mm* m, const char* caller);
void mm_release(struct mm* m);

void mem_lock_write_backoff(struct mem* m);

// Guest memory helpers for system calls.
template <typename T> inline int user_get(uint64_t addr, T& out) { return user_read(addr, &out, sizeof(T)) ? -14 : 0; }
template <typename T> inline int user_put(uint64_t addr, const T& v) { return user_write(addr, &v, sizeof(T)) ? -14 : 0; }
