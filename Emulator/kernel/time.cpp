// Clocks, sleeps, the interval timer, POSIX timers and timer descriptors.
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/kernel/task.h"
#include "Emulator/kernel/timer.h"

static int host_clock(int64_t clock, clockid_t* out) {
    switch (clock) {
        case 0:
        case 5: *out = CLOCK_REALTIME; return 0;
        case 1:
        case 4:
        case 6:
        case 7: *out = CLOCK_MONOTONIC; return 0;
        default: return -EINVAL;
    }
}

static guest::timespec to_guest(struct timespec t) { return {t.tv_sec, t.tv_nsec}; }
static struct timespec from_guest(guest::timespec t) { return {(time_t)t.sec, (long)t.nsec}; }

// The CPU clocks. Each guest thread runs on a host thread of its own, so a
// thread's clock is its host thread's; a process's adds the times its
// exited threads left in the group to every live thread's clock.
static uint64_t process_cpu_ns(struct tgroup* g) {
    lock(&g->lock);
    uint64_t ns = (uint64_t)(g->ru_utime.sec + g->ru_stime.sec) * 1000000000ull +
                  (uint64_t)(g->ru_utime.usec + g->ru_stime.usec) * 1000ull;
    unlock(&g->lock);
    lock(&pids_lock);
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o->exiting) continue;
        clockid_t c = CLOCK_THREAD_CPUTIME_ID;
        if (o != current && (!o->has_thread || pthread_getcpuclockid(o->thread, &c) != 0)) continue;
        struct timespec t;
        if (clock_gettime(c, &t) == 0) ns += (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
    }
    unlock(&pids_lock);
    return ns;
}

static int cpu_clock(int64_t clock, struct timespec* ts) {
    if (clock == 3) return clock_gettime(CLOCK_THREAD_CPUTIME_ID, ts) < 0 ? errno_map() : 0;
    const uint64_t ns = process_cpu_ns(current->group);
    *ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
    return 0;
}

int64_t sys_clock_gettime(int64_t clock, int64_t tp) {
    if (clock < 0 || clock > 7) return -EINVAL;
    struct timespec ts;
    if (clock == 2 || clock == 3) {
        if (int err = cpu_clock(clock, &ts)) return err;
    } else {
        clockid_t c;
        if (host_clock(clock, &c) < 0) return -EINVAL;
        if (clock_gettime(c, &ts) < 0) return errno_map();
    }
    return user_put((uint64_t)tp, to_guest(ts)) ? -EFAULT : 0;
}

int64_t sys_clock_getres(int64_t clock, int64_t res) {
    struct timespec ts = {0, 1};
    clockid_t c;
    if (clock != 2 && clock != 3) {
        if (host_clock(clock, &c) < 0) return -EINVAL;
        clock_getres(c, &ts);
    }
    if (!res) return 0;
    return user_put((uint64_t)res, to_guest(ts)) ? -EFAULT : 0;
}

int64_t sys_clock_settime(int64_t, int64_t) { return -EPERM; }
int64_t sys_settimeofday(int64_t, int64_t) { return -EPERM; }

int64_t sys_gettimeofday(int64_t tv, int64_t tz) {
    struct timeval t;
    struct timezone z = {0, 0};
    gettimeofday(&t, nullptr);
    if (tv && user_put((uint64_t)tv, guest::timeval{t.tv_sec, t.tv_usec})) return -EFAULT;
    if (tz && user_write((uint64_t)tz, &z, 8)) return -EFAULT;
    return 0;
}

// The ticks since boot, and in the record (when one is given) the
// process's own times, then its reaped children's, in ticks.
int64_t sys_times(int64_t buf) {
    struct timespec up;
    clock_gettime(CLOCK_BOOTTIME, &up);
    const int64_t elapsed = (int64_t)up.tv_sec * 100 + up.tv_nsec / 10000000;
    if (!buf) return elapsed;
    rusage_time u, s, cu, cs;
    rusage_of_process(&u, &s);
    rusage_of_children(&cu, &cs);
    auto ticks = [](rusage_time t) { return t.sec * 100 + t.usec / 10000; };
    int64_t out[4] = {ticks(u), ticks(s), ticks(cu), ticks(cs)};
    return user_write((uint64_t)buf, out, sizeof(out)) ? -EFAULT : elapsed;
}

// Broken off, a sleep with a `number` to go on with notes its end for a
// restart (one to an end of the clock's needs none: it runs again as it
// was asked).
static int nanosleep_interruptible(int64_t s, int64_t ns, uint64_t rem, int number) {
    uint64_t start = monotonic_ns();
    int64_t total = s * 1000000000ll + ns;
    if (total <= 0) return 0;
    struct lock l;
    struct cond c;
    lock_init(&l);
    cond_init(&c);
    lock(&l);
    int64_t remaining = total;
    int result = 0;
    while (remaining > 0) {
        struct timespec to = {(time_t)(remaining / 1000000000ll), (long)(remaining % 1000000000ll)};
        int r = wait_for(&c, &l, &to);
        remaining = total - (int64_t)(monotonic_ns() - start);
        if (r == -EINTR) {
            result = -EINTR;
            break;
        }
        if (r == -ETIMEDOUT) break;
    }
    unlock(&l);
    cond_destroy(&c);
    lock_destroy(&l);
    if (result == -EINTR && number) {
        const int64_t args[6] = {(int64_t)rem, 0, 0, 0, 0, 0};
        note_restart(number, args, start + (uint64_t)total);
    }
    if (rem) {
        int64_t left = result == -EINTR && remaining > 0 ? remaining : 0;
        if (user_put(rem, guest::timespec{left / 1000000000ll, left % 1000000000ll})) return -EFAULT;
    }
    return result;
}

int64_t sleep_on_until(uint64_t deadline, int64_t rem, int number) {
    uint64_t now = monotonic_ns();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return nanosleep_interruptible((int64_t)(left / 1000000000ull), (int64_t)(left % 1000000000ull), (uint64_t)rem,
                                   number);
}

int64_t sys_nanosleep(int64_t req_addr, int64_t rem) {
    guest::timespec req;
    if (user_get((uint64_t)req_addr, req)) return -EFAULT;
    if (req.sec < 0 || req.nsec < 0 || req.nsec >= 1000000000) return -EINVAL;
    if (req.sec == 0 && req.nsec <= 50000) {
        sched_yield();
        if (rem && user_put((uint64_t)rem, guest::timespec{0, 0})) return -EFAULT;
        return 0;
    }
    return nanosleep_interruptible(req.sec, req.nsec, (uint64_t)rem, 101);
}

int64_t sys_clock_nanosleep(int64_t clock, int64_t flags, int64_t req_addr, int64_t rem) {
    guest::timespec req;
    if (user_get((uint64_t)req_addr, req)) return -EFAULT;
    clockid_t c;
    if (clock < 0 || host_clock(clock, &c) < 0) return -EINVAL;
    if (flags & 1) {
        struct timespec now;
        clock_gettime(c, &now);
        int64_t d = (req.sec - now.tv_sec) * 1000000000ll + (req.nsec - now.tv_nsec);
        if (d <= 0) return 0;
        return nanosleep_interruptible(d / 1000000000ll, d % 1000000000ll, 0, 0);
    }
    return nanosleep_interruptible(req.sec, req.nsec, (uint64_t)rem, 115);
}

// ---- interval timer ----

// (The group lives while its timers do: they stop when its last thread
// ends.)
static void itimer_notify(void* data) {
    struct tgroup* g = (struct tgroup*)data;
    siginfo_ info{};
    // The interval timer's SIGALRM comes from the kernel, as Linux's does;
    // only POSIX timers' records carry a timer's code.
    info.code = SI_KERNEL_;
    lock(&pids_lock);
    if (g->leader) send_process_signal(g->leader, SIGALRM_, info);
    unlock(&pids_lock);
}

// ---- the CPU-time interval timers ----
// ITIMER_VIRTUAL counts the process's user time and sends SIGVTALRM,
// ITIMER_PROF its user and system time and sends SIGPROF. The host has no
// timer on the sum of a set of its threads' clocks, so one sampler thread
// looks at the processes with one armed every few milliseconds (Linux
// looks at them on its ticks, which are as far apart) and sends the
// signal of each that has run its time. Lock order: the sampler's lock,
// then pids_lock and a group's locks.

namespace {
constexpr uint64_t kCpuTimerTickNs = 4000000;
struct cpu_itimer_list {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    std::vector<struct tgroup*> more;
    bool sampler_started = false;
};
cpu_itimer_list& cpu_itimers() {
    static cpu_itimer_list* l = new cpu_itimer_list();  // never destroyed: the sampler outlives exit
    return *l;
}

uint64_t rusage_ns(rusage_time t) { return (uint64_t)t.sec * 1000000000ull + (uint64_t)t.usec * 1000ull; }

// The group's CPU time: user only for kind 0 (the host's per-thread
// accounting, in clock ticks), else user and system.
uint64_t group_cpu_ns(struct tgroup* g, int kind) {
    if (kind != 0) return process_cpu_ns(g);
    rusage_time u, s;
    rusage_of_group(g, &u, &s);
    return rusage_ns(u);
}

// The group's user and system time, read once for a look of the sampler
// (the CPU limit and ITIMER_PROF both want it).
struct cpu_look {
    struct tgroup* g;
    uint64_t ns = 0;
    bool read = false;
    uint64_t total() {
        if (!read) ns = process_cpu_ns(g), read = true;
        return ns;
    }
};

// RLIMIT_CPU, as Linux keeps it: at the hard limit SIGKILL; at the soft
// one SIGXCPU, and the soft limit a second further on while it is below
// the hard one, so that SIGXCPU comes every second until then. False when
// the process has no limit to watch.
bool check_cpu_limit(struct tgroup* g, cpu_look& look) {
    constexpr uint64_t kNever = UINT64_MAX / 1000000000ull;
    lock(&g->lock);
    const uint64_t soft = g->limits[0].cur, hard = g->limits[0].max;
    unlock(&g->lock);
    if (soft >= kNever && hard >= kNever) return false;
    const uint64_t cpu = look.total();
    int sig = 0;
    if (hard < kNever && cpu >= hard * 1000000000ull) {
        sig = SIGKILL_;
    } else if (soft < kNever && cpu >= soft * 1000000000ull) {
        sig = SIGXCPU_;
        if (soft < hard) {
            lock(&g->lock);
            if (g->limits[0].cur == soft) g->limits[0].cur = soft + 1;
            unlock(&g->lock);
        }
    }
    if (sig) {
        siginfo_ info{};
        info.code = SI_KERNEL_;
        lock(&pids_lock);
        if (g->leader) send_process_signal(g->leader, sig, info);
        unlock(&pids_lock);
    }
    return true;
}

void* cpu_itimer_sampler(void*);

// Puts the group on the sampler's list, starting the sampler the first
// time (lock held); false when no thread could be made for it.
bool list_group(cpu_itimer_list& l, struct tgroup* g) {
    if (g->cpu_itimer_listed) return true;
    if (!l.sampler_started) {
        pthread_t th;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int err = pthread_create(&th, &attr, cpu_itimer_sampler, nullptr);
        pthread_attr_destroy(&attr);
        if (err) return false;
        l.sampler_started = true;
    }
    l.more.push_back(g);
    __atomic_store_n(&g->cpu_itimer_listed, true, __ATOMIC_RELEASE);
    pthread_cond_signal(&l.wake);
    return true;
}

void* cpu_itimer_sampler(void*) {
    pthread_setname_np(pthread_self(), "cpu-itimers");
    cpu_itimer_list& l = cpu_itimers();
    pthread_mutex_lock(&l.mu);
    for (;;) {
        if (l.more.empty()) {
            pthread_cond_wait(&l.wake, &l.mu);
            continue;
        }
        for (size_t i = 0; i < l.more.size();) {
            struct tgroup* g = l.more[i];
            cpu_look look{g};
            const bool limited = check_cpu_limit(g, look);
            for (int kind = 0; kind < 2; kind++) {
                if (!g->cpu_itimer_at[kind]) continue;
                if ((kind == 0 ? group_cpu_ns(g, 0) : look.total()) < g->cpu_itimer_at[kind]) continue;
                // As Linux's: one signal a look, the next expiry an interval
                // on from this one's.
                g->cpu_itimer_at[kind] = g->cpu_itimer_every[kind] ? g->cpu_itimer_at[kind] + g->cpu_itimer_every[kind] : 0;
                siginfo_ info{};
                info.code = SI_KERNEL_;
                lock(&pids_lock);
                if (g->leader) send_process_signal(g->leader, kind == 0 ? SIGVTALRM_ : SIGPROF_, info);
                unlock(&pids_lock);
            }
            if (!g->cpu_itimer_at[0] && !g->cpu_itimer_at[1] && !limited) {
                __atomic_store_n(&g->cpu_itimer_listed, false, __ATOMIC_RELEASE);
                l.more.erase(l.more.begin() + (long)i);
            } else {
                i++;
            }
        }
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += (long)kCpuTimerTickNs;
        if (until.tv_nsec >= 1000000000l) until.tv_sec++, until.tv_nsec -= 1000000000l;
        pthread_mutex_unlock(&l.mu);
        // (Not a timed wait on the condition: that sleeps on the realtime
        // clock, which can be set.)
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        pthread_mutex_lock(&l.mu);
    }
    return nullptr;
}

guest::timeval ns_to_timeval(uint64_t ns) { return {(int64_t)(ns / 1000000000ull), (int64_t)(ns % 1000000000ull / 1000)}; }
uint64_t timeval_ns(guest::timeval v) { return (uint64_t)v.sec * 1000000000ull + (uint64_t)v.usec * 1000ull; }

// Sets (when `set`) and reads the process's CPU-time timer of `kind`;
// *old gets what was set before: the interval and the CPU time left.
int cpu_itimer(int kind, const guest::timeval* set, guest::timeval old[2]) {
    struct tgroup* g = current->group;
    cpu_itimer_list& l = cpu_itimers();
    pthread_mutex_lock(&l.mu);
    const uint64_t at = g->cpu_itimer_at[kind], every = g->cpu_itimer_every[kind];
    // (Read only where it is needed: the user time is read from a file per
    // thread. Taken under the sampler's lock, as the sampler takes it.)
    const uint64_t now = at || set ? group_cpu_ns(g, kind) : 0;
    // An expiry passed but not yet seen by the sampler reads as one tick left.
    old[0] = ns_to_timeval(every);
    old[1] = ns_to_timeval(!at ? 0 : at > now ? at - now : kCpuTimerTickNs);
    if (set) {
        const uint64_t value = timeval_ns(set[1]);
        g->cpu_itimer_every[kind] = timeval_ns(set[0]);
        g->cpu_itimer_at[kind] = value ? now + value : 0;
        if (value && !list_group(l, g)) {
            g->cpu_itimer_at[kind] = at, g->cpu_itimer_every[kind] = every;
            pthread_mutex_unlock(&l.mu);
            return -EAGAIN;
        }
    }
    pthread_mutex_unlock(&l.mu);
    return 0;
}
}  // namespace

void cpu_limit_watch() {
    struct tgroup* g = current->group;
    if (__atomic_load_n(&g->cpu_itimer_listed, __ATOMIC_ACQUIRE)) return;
    lock(&g->lock);
    const bool limited = g->limits[0].cur != UINT64_MAX || g->limits[0].max != UINT64_MAX;
    unlock(&g->lock);
    if (!limited) return;
    cpu_itimer_list& l = cpu_itimers();
    pthread_mutex_lock(&l.mu);
    list_group(l, g);
    pthread_mutex_unlock(&l.mu);
}

void cpu_sampler_lock() { pthread_mutex_lock(&cpu_itimers().mu); }
void cpu_sampler_unlock() { pthread_mutex_unlock(&cpu_itimers().mu); }
void cpu_sampler_watch_locked(struct tgroup* g) { list_group(cpu_itimers(), g); }

void cpu_itimers_forget(struct tgroup* g) {
    cpu_itimer_list& l = cpu_itimers();
    pthread_mutex_lock(&l.mu);
    for (size_t i = 0; i < l.more.size(); i++)
        if (l.more[i] == g) {
            l.more.erase(l.more.begin() + (long)i);
            break;
        }
    g->cpu_itimer_at[0] = g->cpu_itimer_at[1] = 0;
    __atomic_store_n(&g->cpu_itimer_listed, false, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&l.mu);
}

static bool timeval_valid(guest::timeval v) { return v.sec >= 0 && v.usec >= 0 && v.usec < 1000000; }

int64_t sys_setitimer(int64_t which, int64_t new_addr, int64_t old_addr) {
    if (which < 0 || which > 2) return -EINVAL;
    guest::timeval v[2];
    if (user_read((uint64_t)new_addr, v, sizeof(v))) return -EFAULT;
    if (!timeval_valid(v[0]) || !timeval_valid(v[1])) return -EINVAL;
    if (which != 0) {
        guest::timeval o[2];
        if (int err = cpu_itimer((int)which - 1, v, o)) return err;
        return old_addr && user_write((uint64_t)old_addr, o, sizeof(o)) ? -EFAULT : 0;
    }
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    if (!g->itimer) g->itimer = timer_new(CLOCK_REALTIME, itimer_notify, g);
    struct timer_spec spec = {{(time_t)v[1].sec, (long)v[1].usec * 1000}, {(time_t)v[0].sec, (long)v[0].usec * 1000}};
    struct timer_spec old{};
    timer_set(g->itimer, spec, &old);
    unlock(&g->timers_lock);
    if (old_addr) {
        if (old.value.tv_sec < 0) old.value = {0, 0};
        guest::timeval o[2] = {{old.interval.tv_sec, old.interval.tv_nsec / 1000}, {old.value.tv_sec, old.value.tv_nsec / 1000}};
        if (user_write((uint64_t)old_addr, o, sizeof(o))) return -EFAULT;
    }
    return 0;
}

static guest::timespec remaining_of(struct timer* t);

// An interval timer's interval and time left.
int64_t sys_getitimer(int64_t which, int64_t addr) {
    if (which < 0 || which > 2) return -EINVAL;
    guest::timeval o[2] = {};
    if (which != 0) {
        cpu_itimer((int)which - 1, nullptr, o);
        return user_write((uint64_t)addr, o, sizeof(o)) ? -EFAULT : 0;
    }
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    if (which == 0 && g->itimer) {
        lock(&g->itimer->lock);
        const guest::timespec left = remaining_of(g->itimer);
        const bool periodic = g->itimer->active && timespec_positive(g->itimer->interval);
        o[0] = {g->itimer->interval.tv_sec, g->itimer->interval.tv_nsec / 1000};
        unlock(&g->itimer->lock);
        o[1] = {left.sec, left.nsec / 1000};
        // A periodic timer at its expiry, before it is set on to the
        // next, is still running, as Linux's is (a one-shot's is over).
        if (periodic && !o[1].sec && !o[1].usec) o[1].usec = 1;
    }
    unlock(&g->timers_lock);
    return user_write((uint64_t)addr, o, sizeof(o)) ? -EFAULT : 0;
}

// ---- POSIX timers ----

static void posix_timer_callback(void* data) {
    auto* pt = (struct posix_timer*)data;
    if (!pt->group) return;
    lock(&pids_lock);
    // SIGEV_THREAD_ID names a thread; SIGEV_SIGNAL signals the process.
    struct task* t = pt->pid ? pid_get_task(pt->pid) : pt->group->leader;
    // A thread the timer named that has ended takes nothing, nor a task of
    // another process that came to have its id.
    if (t && t->group == pt->group) {
        // One record at a time: a firing while the last still waits only
        // counts, and the record carries the count when it is taken.
        siginfo_ info{};
        info.code = SI_TIMER_;
        info.timer.tid = pt->timer_id;
        info.timer.overrun = 0;
        info.timer.value = pt->value;
        posix_timer_fired(t, pt->signo, info, pt->pid == 0, &pt->overruns, pt->timer->missed);
    }
    unlock(&pids_lock);
}

// The timer of `id` in the group's table, or null (timer_table_lock held).
static struct posix_timer* timer_of(struct tgroup* g, int64_t id) {
    if (id < 0 || id > INT32_MAX) return nullptr;
    for (uint32_t i = 0; i < g->posix_timer_slots; i++)
        if (g->posix_timers[i] && g->posix_timers[i]->timer_id == id) return g->posix_timers[i];
    return nullptr;
}

void posix_timer_record_taken(struct tgroup* g, siginfo_* info) {
    lock(&g->timer_table_lock);
    if (struct posix_timer* pt = timer_of(g, info->timer.tid)) {
        int32_t n = __atomic_exchange_n(&pt->overruns, 0, __ATOMIC_RELAXED);
        info->timer.overrun = n;
        __atomic_store_n(&pt->overrun_last, n, __ATOMIC_RELAXED);
    }
    unlock(&g->timer_table_lock);
}

// Puts a new timer in the group's table under the next free id: -EAGAIN
// past the process's pending-signal limit (each timer keeps a record of its
// own), -ENOMEM without memory (timers_lock held).
static int add_posix_timer(struct tgroup* g, struct posix_timer* pt) {
    uint32_t live = 0, free_slot = UINT32_MAX;
    for (uint32_t i = 0; i < g->posix_timer_slots; i++) {
        if (g->posix_timers[i])
            live++;
        else if (free_slot == UINT32_MAX)
            free_slot = i;
    }
    if (live >= g->limits[11].cur || live >= (uint32_t)INT32_MAX) return -EAGAIN;
    lock(&g->timer_table_lock);
    if (free_slot == UINT32_MAX) {
        uint32_t slots = g->posix_timer_slots ? g->posix_timer_slots * 2 : 8;
        auto* table = (struct posix_timer**)realloc(g->posix_timers, slots * sizeof(*g->posix_timers));
        if (!table) {
            unlock(&g->timer_table_lock);
            return -ENOMEM;
        }
        for (uint32_t i = g->posix_timer_slots; i < slots; i++) table[i] = nullptr;
        free_slot = g->posix_timer_slots;
        g->posix_timers = table;
        g->posix_timer_slots = slots;
    }
    // Ids count on, past those still in use once they wrap.
    int32_t id = g->next_timer_id;
    while (timer_of(g, id)) id = id == INT32_MAX ? 0 : id + 1;
    g->next_timer_id = id == INT32_MAX ? 0 : id + 1;
    pt->timer_id = id;
    g->posix_timers[free_slot] = pt;
    unlock(&g->timer_table_lock);
    return 0;
}

// Takes the timer out of the table (timers_lock held).
static void remove_posix_timer(struct tgroup* g, struct posix_timer* pt) {
    lock(&g->timer_table_lock);
    for (uint32_t i = 0; i < g->posix_timer_slots; i++)
        if (g->posix_timers[i] == pt) g->posix_timers[i] = nullptr;
    unlock(&g->timer_table_lock);
}

int64_t sys_timer_create(int64_t clock, int64_t sevp, int64_t id_addr) {
    clockid_t c;
    if (host_clock(clock, &c) < 0) return -EINVAL;
    struct {
        uint64_t value;
        int32_t signo;
        int32_t notify;
        int32_t tid;
        int32_t pad[11];
    } ev{};
    static_assert(sizeof(ev) == 64);
    if (sevp) {
        if (user_get((uint64_t)sevp, ev)) return -EFAULT;
        // SIGEV_SIGNAL 0, SIGEV_NONE 1, SIGEV_THREAD 2 (a signal to the
        // process, as SIGEV_SIGNAL), SIGEV_THREAD_ID 4 (a thread of this
        // process).  Every form but SIGEV_NONE needs a signal number.
        if (ev.notify == 4) {
            lock(&pids_lock);
            struct task* named = pid_get_task(ev.tid);
            bool ok = named && named->group == current->group;
            unlock(&pids_lock);
            if (!ok) return -EINVAL;
        } else if (ev.notify == 2) {
            ev.notify = 0;
        } else if (ev.notify != 0 && ev.notify != 1) {
            return -EINVAL;
        }
        if (ev.notify != 1 && (ev.signo <= 0 || ev.signo >= NUM_SIGS)) return -EINVAL;
    } else {
        ev.signo = SIGALRM_;
        ev.notify = 0;
    }
    struct tgroup* g = current->group;
    auto* pt = (struct posix_timer*)calloc(1, sizeof(struct posix_timer));
    if (!pt) return -ENOMEM;
    pt->signo = ev.signo;
    pt->value = ev.value;
    pt->group = ev.notify == 1 ? nullptr : g;
    pt->pid = ev.notify == 4 ? ev.tid : 0;
    pt->timer = timer_new(c, posix_timer_callback, pt);
    if (!pt->timer) {
        free(pt);
        return -ENOMEM;
    }
    lock(&g->timers_lock);
    int err = add_posix_timer(g, pt);
    // Without a sigevent the signal's value is the timer's id.
    if (!err && !sevp) pt->value = (uint64_t)pt->timer_id;
    if (!err && user_put((uint64_t)id_addr, pt->timer_id)) {
        remove_posix_timer(g, pt);
        err = -EFAULT;
    }
    unlock(&g->timers_lock);
    if (err) {
        // (Never armed: no callback runs.)
        timer_free(pt->timer);
        free(pt);
    }
    return err;
}

static struct posix_timer* timer_slot(int64_t id) {
    struct tgroup* g = current->group;
    lock(&g->timer_table_lock);
    struct posix_timer* pt = timer_of(g, id);
    unlock(&g->timer_table_lock);
    return pt;
}

static guest::timespec remaining_of(struct timer* t) {
    if (!t->active) return {0, 0};
    struct timespec left = timespec_subtract(t->end, timespec_now(t->clock));
    if (!timespec_positive(left)) return {0, 0};
    return to_guest(left);
}

int64_t sys_timer_settime(int64_t id, int64_t flags, int64_t new_addr, int64_t old_addr) {
    guest::timespec v[2];
    if (user_read((uint64_t)new_addr, v, sizeof(v))) return -EFAULT;
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    struct posix_timer* pt = timer_slot(id);
    if (!pt) {
        unlock(&g->timers_lock);
        return -EINVAL;
    }
    struct timer_spec spec = {from_guest(v[1]), from_guest(v[0])};
    if ((flags & 1) && (spec.value.tv_sec || spec.value.tv_nsec)) {
        spec.value = timespec_subtract(spec.value, timespec_now(pt->timer->clock));
        if (!timespec_positive(spec.value)) spec.value = {0, 1};
    }
    // Setting the timer again drops the record of its last arming that
    // still waits, and the overruns counted for it, as Linux does.
    unlock(&g->timers_lock);
    discard_timer_signals(g, pt->timer_id);
    lock(&g->timers_lock);
    pt = timer_slot(id);
    if (!pt) {
        unlock(&g->timers_lock);
        return -EINVAL;
    }
    __atomic_store_n(&pt->overruns, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&pt->overrun_last, 0, __ATOMIC_RELAXED);
    struct timer_spec old{};
    timer_set(pt->timer, spec, &old);
    unlock(&g->timers_lock);
    if (old_addr) {
        if (!timespec_positive(old.value)) old.value = {0, 0};
        guest::timespec o[2] = {to_guest(old.interval), to_guest(old.value)};
        if (user_write((uint64_t)old_addr, o, sizeof(o))) return -EFAULT;
    }
    return 0;
}

int64_t sys_timer_gettime(int64_t id, int64_t addr) {
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    struct posix_timer* pt = timer_slot(id);
    if (!pt) {
        unlock(&g->timers_lock);
        return -EINVAL;
    }
    lock(&pt->timer->lock);
    guest::timespec o[2] = {to_guest(pt->timer->interval), remaining_of(pt->timer)};
    unlock(&pt->timer->lock);
    unlock(&g->timers_lock);
    return user_write((uint64_t)addr, o, sizeof(o)) ? -EFAULT : 0;
}

int64_t sys_timer_getoverrun(int64_t id) {
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    struct posix_timer* pt = timer_slot(id);
    int64_t r = pt ? __atomic_load_n(&pt->overrun_last, __ATOMIC_RELAXED) : -EINVAL;
    unlock(&g->timers_lock);
    return r;
}

// Stops and frees a timer taken out of its table, with the records it
// queued that wait (no lock held).
static void end_posix_timer(struct tgroup* g, struct posix_timer* pt) {
    // Freeing the timer waits for a callback that is running; after it no
    // callback queues another record.
    timer_free(pt->timer);
    if (g) discard_timer_signals(g, pt->timer_id);
    free(pt);
}

int64_t sys_timer_delete(int64_t id) {
    struct tgroup* g = current->group;
    lock(&g->timers_lock);
    struct posix_timer* pt = timer_slot(id);
    if (!pt) {
        unlock(&g->timers_lock);
        return -EINVAL;
    }
    remove_posix_timer(g, pt);
    unlock(&g->timers_lock);
    end_posix_timer(g, pt);
    return 0;
}

// Takes every timer out of the group's table: the table, its slots in
// `*slots` (timers_lock held).
static struct posix_timer** take_posix_timers(struct tgroup* g, uint32_t* slots) {
    lock(&g->timer_table_lock);
    struct posix_timer** table = g->posix_timers;
    *slots = g->posix_timer_slots;
    g->posix_timers = nullptr;
    g->posix_timer_slots = 0;
    unlock(&g->timer_table_lock);
    return table;
}

void exec_delete_posix_timers(struct tgroup* g) {
    lock(&g->timers_lock);
    uint32_t slots;
    struct posix_timer** table = take_posix_timers(g, &slots);
    unlock(&g->timers_lock);
    // (Ended outside the timers' lock, as timer_delete ends them; the ids
    // count on.)
    for (uint32_t i = 0; i < slots; i++)
        if (table[i]) end_posix_timer(g, table[i]);
    free(table);
}

void free_posix_timers(struct tgroup* g) {
    lock(&g->timers_lock);
    uint32_t slots;
    struct posix_timer** table = take_posix_timers(g, &slots);
    unlock(&g->timers_lock);
    // No thread is left to take a record: the queue goes with the group.
    for (uint32_t i = 0; i < slots; i++)
        if (table[i]) end_posix_timer(nullptr, table[i]);
    free(table);
}

// ---- timer descriptors ----

static ssize_t timerfd_read(struct fd* f, void* buf, size_t size) {
    if (size < 8) return -EINVAL;
    lock(&f->lock);
    while (f->timerfd.expirations == 0) {
        if (fd_getflags(f) & guest::O_NONBLOCK_) {
            unlock(&f->lock);
            return -EAGAIN;
        }
        int r = wait_for(&f->cond, &f->lock, nullptr);
        if (r == -EINTR) {
            unlock(&f->lock);
            return -EINTR;
        }
    }
    memcpy(buf, &f->timerfd.expirations, 8);
    f->timerfd.expirations = 0;
    unlock(&f->lock);
    return 8;
}

static int timerfd_poll(struct fd* f) { return __atomic_load_n(&f->timerfd.expirations, __ATOMIC_SEQ_CST) ? guest::POLLIN_ : 0; }

static int timerfd_close(struct fd* f) {
    if (f->timerfd.timer) timer_free(f->timerfd.timer);
    f->timerfd.timer = nullptr;
    return 0;
}

// (Linux copies a timerfd's count out as far as the buffer takes it.)
static const struct fd_ops timerfd_ops = {
    .read = timerfd_read, .poll = timerfd_poll, .close = timerfd_close, .record = 8, .record_in_part = true};

static void timerfd_callback(void* data) {
    struct fd* f = (struct fd*)data;
    lock(&f->lock);
    f->timerfd.expirations++;
    notify(&f->cond);
    unlock(&f->lock);
    poll_wakeup(f, guest::POLLIN_);
}

int64_t sys_timerfd_create(int64_t clock, int64_t flags) {
    clockid_t c;
    if (host_clock(clock, &c) < 0) return -EINVAL;
    struct fd* f = adhoc_fd_create(&timerfd_ops);
    if (!f) return -ENOMEM;
    f->timerfd.timer = timer_new(c, timerfd_callback, f);
    if (!f->timerfd.timer) {
        fd_close(f);
        return -ENOMEM;
    }
    f->stat.mode = 0600;
    f->flags = guest::O_RDWR_;  // (as Linux opens it; it has no write)
    return f_install(f, (int)flags);
}

int64_t sys_timerfd_settime(int64_t fdn, int64_t flags, int64_t new_addr, int64_t old_addr) {
    if (flags >= 2 || flags < 0) return -EINVAL;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (f->ops != &timerfd_ops) return -EINVAL;
    guest::timespec v[2];
    if (user_read((uint64_t)new_addr, v, sizeof(v))) return -EFAULT;
    struct timer_spec spec = {from_guest(v[1]), from_guest(v[0])};
    if ((flags & 1) && (spec.value.tv_sec || spec.value.tv_nsec)) {
        spec.value = timespec_subtract(spec.value, timespec_now(f->timerfd.timer->clock));
        if (!timespec_positive(spec.value)) spec.value = {0, 1};
    }
    // Not under the descriptor's lock: the expiry callback takes it while
    // holding the timer's.
    struct timer_spec old{};
    timer_set(f->timerfd.timer, spec, &old);
    if (old_addr) {
        if (!timespec_positive(old.value)) old.value = {0, 0};
        guest::timespec o[2] = {to_guest(old.interval), to_guest(old.value)};
        if (user_write((uint64_t)old_addr, o, sizeof(o))) return -EFAULT;
    }
    return 0;
}

int64_t sys_timerfd_gettime(int64_t fdn, int64_t addr) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (f->ops != &timerfd_ops) return -EINVAL;
    lock(&f->timerfd.timer->lock);
    guest::timespec o[2] = {to_guest(f->timerfd.timer->interval), remaining_of(f->timerfd.timer)};
    unlock(&f->timerfd.timer->lock);
    return user_write((uint64_t)addr, o, sizeof(o)) ? -EFAULT : 0;
}
