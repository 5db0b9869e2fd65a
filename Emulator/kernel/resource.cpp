// Identity, limits, resource usage, scheduling, random bytes, prctl,
// reboot, and the calls that describe the system.
#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/abi.h"
#include "Emulator/fs/fs.h"
#include "Emulator/kernel/host_stats.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

int64_t sys_getpid() { return current->tgid; }
int64_t sys_gettid() { return current->pid; }
int64_t sys_getppid() {
    lock(&pids_lock);
    struct task* leader = current->group ? current->group->leader : current;
    int r = leader && leader->parent ? leader->parent->tgid : 0;
    unlock(&pids_lock);
    return r;
}
int64_t sys_getuid32() { return current->uid; }
int64_t sys_geteuid32() { return current->euid; }
int64_t sys_getgid32() { return current->gid; }
int64_t sys_getegid32() { return current->egid; }

static bool privileged() { return current->euid == 0; }

int64_t sys_setuid(int64_t id_) {
    uint32_t id = (uint32_t)id_;
    struct task* t = current;
    if (privileged()) {
        t->uid = t->suid = t->euid = id;
    } else {
        if (id != t->uid && id != t->suid) return -EPERM;
        t->euid = id;
    }
    return 0;
}

static int set_ids(uint32_t* real, uint32_t* eff, uint32_t* saved, int64_t r, int64_t e, int64_t s) {
    auto allowed = [&](int64_t v) {
        return (int32_t)v == -1 || (uint32_t)v == *real || (uint32_t)v == *eff || (uint32_t)v == *saved;
    };
    if (!privileged() && (!allowed(r) || !allowed(e) || !allowed(s))) return -EPERM;
    if ((int32_t)r != -1) *real = (uint32_t)r;
    if ((int32_t)e != -1) *eff = (uint32_t)e;
    if ((int32_t)s != -1) *saved = (uint32_t)s;
    return 0;
}

int64_t sys_setreuid(int64_t r, int64_t e) { return set_ids(&current->uid, &current->euid, &current->suid, r, e, -1); }
int64_t sys_setresuid(int64_t r, int64_t e, int64_t s) {
    return set_ids(&current->uid, &current->euid, &current->suid, r, e, s);
}
int64_t sys_getresuid(int64_t r, int64_t e, int64_t s) {
    if (user_put((uint64_t)r, current->uid) || user_put((uint64_t)e, current->euid) || user_put((uint64_t)s, current->suid))
        return -EFAULT;
    return 0;
}
int64_t sys_setgid(int64_t id_) {
    uint32_t id = (uint32_t)id_;
    struct task* t = current;
    if (privileged()) {
        t->gid = t->sgid = t->egid = id;
    } else {
        if (id != t->gid && id != t->sgid) return -EPERM;
        t->egid = id;
    }
    return 0;
}
int64_t sys_setregid(int64_t r, int64_t e) { return set_ids(&current->gid, &current->egid, &current->sgid, r, e, -1); }
int64_t sys_setresgid(int64_t r, int64_t e, int64_t s) {
    return set_ids(&current->gid, &current->egid, &current->sgid, r, e, s);
}
int64_t sys_getresgid(int64_t r, int64_t e, int64_t s) {
    if (user_put((uint64_t)r, current->gid) || user_put((uint64_t)e, current->egid) || user_put((uint64_t)s, current->sgid))
        return -EFAULT;
    return 0;
}

int64_t sys_getgroups(int64_t size, int64_t list) {
    struct task* t = current;
    if (size == 0) return t->ngroups;
    if (size < (int64_t)t->ngroups) return -EINVAL;
    if (user_write((uint64_t)list, t->groups, t->ngroups * 4)) return -EFAULT;
    return t->ngroups;
}

int64_t sys_setgroups(int64_t n, int64_t list) {
    if (n < 0 || n > 32) return -EINVAL;
    uint32_t g[32];
    if (n && user_read((uint64_t)list, g, (size_t)n * 4)) return -EFAULT;
    memcpy(current->groups, g, (size_t)n * 4);
    current->ngroups = (uint32_t)n;
    return 0;
}

void task_capabilities(const struct task* t, uint64_t* effective, uint64_t* permitted) {
    *effective = t->euid == 0 ? kAllCapabilities : 0;
    *permitted = t->uid == 0 || t->euid == 0 || t->suid == 0 ? kAllCapabilities : 0;
}

// The capabilities, as /proc/<pid>/status shows them (task_capabilities);
// none inheritable.
int64_t sys_capget(int64_t header, int64_t data) {
    constexpr uint32_t kV1 = 0x19980330, kV2 = 0x20071026, kV3 = 0x20080522;
    uint32_t version;
    if (user_get((uint64_t)header, version)) return -EFAULT;
    if (version != kV1 && version != kV2 && version != kV3) {
        // Unknown: the version this kernel speaks is written back, as a
        // probe with no records asks for.
        if (user_put((uint64_t)header, kV3)) return -EFAULT;
        return data ? -EINVAL : 0;
    }
    if (!data) return 0;
    int32_t pid;
    if (user_get((uint64_t)header + 4, pid)) return -EFAULT;
    if (pid < 0) return -EINVAL;
    lock(&pids_lock);
    struct task* t = pid ? pid_get_task(pid) : current;
    uint64_t e = 0, p = 0;
    if (t) task_capabilities(t, &e, &p);
    unlock(&pids_lock);
    if (!t) return -ESRCH;
    // {effective, permitted, inheritable}, the low 32 bits, then (past
    // the first version) the high ones.
    const uint32_t records[6] = {(uint32_t)e, (uint32_t)p, 0, (uint32_t)(e >> 32), (uint32_t)(p >> 32), 0};
    return user_write((uint64_t)data, records, version == kV1 ? 12 : 24) ? -EFAULT : 0;
}
int64_t sys_capset(int64_t, int64_t) { return 0; }

int64_t sys_personality(int64_t p) {
    if ((uint32_t)p == 0x40000 || (uint32_t)p == 0xffffffff) return current->group->personality;
    return -EINVAL;
}

uint64_t rlimit(int resource) {
    if (resource < 0 || resource > 15) die("invalid resource %d", resource);
    struct tgroup* g = current->group;
    lock(&g->lock);
    uint64_t v = g->limits[resource].cur;
    unlock(&g->lock);
    return v;
}

int64_t sys_getrlimit64(int64_t resource, int64_t addr) {
    if (resource < 0 || resource > 15) return -EINVAL;
    struct tgroup* g = current->group;
    lock(&g->lock);
    guest::rlimit r = {g->limits[resource].cur, g->limits[resource].max};
    unlock(&g->lock);
    return user_put((uint64_t)addr, r) ? -EFAULT : 0;
}

int64_t sys_setrlimit64(int64_t resource, int64_t addr) {
    if (resource < 0 || resource > 15) return -EINVAL;
    guest::rlimit r;
    if (user_get((uint64_t)addr, r)) return -EFAULT;
    if (r.cur > r.max) return -EINVAL;
    struct tgroup* g = current->group;
    if (!privileged() && r.max > g->limits[resource].max) return -EPERM;
    lock(&g->lock);
    g->limits[resource].cur = r.cur;
    g->limits[resource].max = r.max;
    unlock(&g->lock);
    if (resource == 0) cpu_limit_watch();
    return 0;
}

// Another process's limits: its ids must all be the caller's, or the
// caller privileged, as Linux has it.
int64_t sys_prlimit64(int64_t pid_, int64_t resource, int64_t new_addr, int64_t old_addr) {
    const int32_t pid = (int32_t)pid_;
    if (resource < 0 || resource > 15 || pid < 0) return -EINVAL;
    if (pid == 0 || pid == current->tgid) {
        if (old_addr) {
            int err = (int)sys_getrlimit64(resource, old_addr);
            if (err < 0) return err;
        }
        if (new_addr) return sys_setrlimit64(resource, new_addr);
        return 0;
    }
    guest::rlimit want{};
    if (new_addr) {
        if (user_get((uint64_t)new_addr, want)) return -EFAULT;
        if (want.cur > want.max) return -EINVAL;
    }
    // (The sampler's lock first: a CPU limit set on a live group puts it on
    // the sampler's list under pids_lock, before its exit can look.)
    const bool cpu = new_addr && resource == 0;
    if (cpu) cpu_sampler_lock();
    lock(&pids_lock);
    struct task* t = pid_get_task(pid);
    int64_t err = 0;
    guest::rlimit was{};
    if (!t || !t->group) {
        err = -ESRCH;
    } else if (!privileged() && (t->uid != current->uid || t->euid != current->uid || t->suid != current->uid ||
                                 t->gid != current->gid || t->egid != current->gid || t->sgid != current->gid)) {
        err = -EPERM;
    } else {
        struct tgroup* g = t->group;
        lock(&g->lock);
        was = {g->limits[resource].cur, g->limits[resource].max};
        if (new_addr && !privileged() && want.max > was.max) {
            err = -EPERM;
        } else if (new_addr) {
            g->limits[resource].cur = want.cur;
            g->limits[resource].max = want.max;
        }
        unlock(&g->lock);
        if (!err && cpu && (want.cur != UINT64_MAX || want.max != UINT64_MAX) && !klist_empty(&g->threads))
            cpu_sampler_watch_locked(g);
    }
    unlock(&pids_lock);
    if (cpu) cpu_sampler_unlock();
    if (err) return err;
    return old_addr && user_put((uint64_t)old_addr, was) ? -EFAULT : 0;
}

static uint64_t raise_to(uint64_t* peak, uint64_t now) {
    uint64_t seen = __atomic_load_n(peak, __ATOMIC_RELAXED);
    while (seen < now && !__atomic_compare_exchange_n(peak, &seen, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return seen > now ? seen : now;
}

uint64_t note_resident_peak(struct tgroup* g, struct mm* m) {
    if (m) {
        read_wrlock(&m->mem.lock);
        const uint64_t pages = mem_resident_pages(&m->mem);
        read_wrunlock(&m->mem.lock);
        const uint64_t peak = raise_to(&m->peak_resident, pages);
        raise_to(&g->maxrss, peak * (PAGE_SIZE / 1024));
    }
    return __atomic_load_n(&g->maxrss, __ATOMIC_RELAXED);
}

void rusage_get_current(rusage_time* user, rusage_time* sys) {
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) < 0) memset(&ru, 0, sizeof(ru));
    *user = {ru.ru_utime.tv_sec, ru.ru_utime.tv_usec};
    *sys = {ru.ru_stime.tv_sec, ru.ru_stime.tv_usec};
}

// A live thread's user and system times: the caller's as the host counts
// them for its thread, another's from its host thread's line of the
// host's /proc (in clock ticks).
static void thread_times(struct task* o, rusage_time* u, rusage_time* s) {
    if (o == current) {
        rusage_get_current(u, s);
        return;
    }
    *u = *s = {0, 0};
    const int32_t host_tid = __atomic_load_n(&o->host_tid, __ATOMIC_RELAXED);
    if (host_tid <= 0) return;
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)host_tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long ut, st;
    // (After the name: the state, then ten fields before utime and stime.)
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return;
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    *u = {(int64_t)(ut / hz), (int64_t)(ut % hz) * 1000000 / hz};
    *s = {(int64_t)(st / hz), (int64_t)(st % hz) * 1000000 / hz};
}

static rusage_time normalized(rusage_time t) { return {t.sec + t.usec / 1000000, t.usec % 1000000}; }

// The process's times, as Linux's RUSAGE_SELF and times() give them: what
// its ended threads left in the group and every live thread's.
void rusage_of_process(rusage_time* user, rusage_time* sys) { rusage_of_group(current->group, user, sys); }

void rusage_of_group(struct tgroup* g, rusage_time* user, rusage_time* sys) {
    lock(&g->lock);
    rusage_time u = g->ru_utime, s = g->ru_stime;
    unlock(&g->lock);
    lock(&pids_lock);
    for (list* l = g->threads.next; l != &g->threads; l = l->next) {
        struct task* o = klist_entry(l, struct task, group_links);
        if (o->exiting) continue;
        rusage_time tu, ts;
        thread_times(o, &tu, &ts);
        u.sec += tu.sec, u.usec += tu.usec;
        s.sec += ts.sec, s.usec += ts.usec;
    }
    unlock(&pids_lock);
    *user = normalized(u);
    *sys = normalized(s);
}

// What the process's reaped children (and theirs) took, normalized.
void rusage_of_children(rusage_time* user, rusage_time* sys) {
    lock(&current->group->lock);
    *user = normalized(current->group->children_rusage.utime);
    *sys = normalized(current->group->children_rusage.stime);
    unlock(&current->group->lock);
}

int64_t sys_getrusage(int64_t who, int64_t addr) {
    uint8_t buf[144] = {};
    rusage_ ru{};
    if (who == 0 || who == 1) {  // RUSAGE_SELF, RUSAGE_THREAD
        if (who == 0)
            rusage_of_process(&ru.utime, &ru.stime);
        else
            rusage_get_current(&ru.utime, &ru.stime);
        ru.counters[0] = (int64_t)note_resident_peak(current->group, current->mm);
    } else if (who == -1) {
        lock(&current->group->lock);
        ru = current->group->children_rusage;
        unlock(&current->group->lock);
        ru.utime.sec += ru.utime.usec / 1000000;
        ru.utime.usec %= 1000000;
        ru.stime.sec += ru.stime.usec / 1000000;
        ru.stime.usec %= 1000000;
    } else {
        return -EINVAL;
    }
    memcpy(buf, &ru, sizeof(ru));
    return user_write((uint64_t)addr, buf, sizeof(buf)) ? -EFAULT : 0;
}

int64_t sys_sched_yield() {
    sched_yield();
    return 0;
}
// ---- nice values ----
// Kept per thread, as Linux keeps them, and read back by getpriority and
// /proc/<pid>/stat; the host threads' own priorities are left alone (a
// host thread once lowered could not be raised again without privilege).

namespace {
constexpr int kPrioProcess = 0, kPrioPgrp = 1, kPrioUser = 2, kRlimitNice = 13;

// Whether the caller may change t's scheduling (nice value, policy, CPUs):
// privileged, or its effective uid is t's real or effective one.
bool may_change(const struct task* t) {
    const uint32_t euid = current->euid;
    return euid == 0 || t->uid == euid || t->euid == euid;
}

// Whether the caller may lower t's nice value to `nice`: privileged, or
// t's RLIMIT_NICE allows it (a limit of n allows values down to 20 - n).
bool may_lower_nice(const struct task* t, int nice) {
    return current->euid == 0 ||
           (t->group && (uint64_t)(20 - nice) <= __atomic_load_n(&t->group->limits[kRlimitNice].cur, __ATOMIC_RELAXED));
}

// Calls fn on every thread `which` and `who` name (pids_lock held); false
// when `which` is unknown.
template <typename Fn> bool each_prio_target(int which, int32_t who, Fn fn) {
    switch (which) {
    case kPrioProcess:
        if (who == 0) {
            fn(current);
        } else if (struct task* t = pid_get_task_zombie(who)) {
            fn(t);
        }
        return true;
    case kPrioPgrp: {
        const int32_t pgid = who ? who : current->group->pgid;
        for (list* at = pid_tasks.next; at != &pid_tasks; at = at->next) {
            struct task* t = klist_entry(at, struct task, pid_links);
            if (t->group && t->group->pgid == pgid) fn(t);
        }
        return true;
    }
    case kPrioUser: {
        const uint32_t uid = who ? (uint32_t)who : current->uid;
        for (list* at = pid_tasks.next; at != &pid_tasks; at = at->next) {
            struct task* t = klist_entry(at, struct task, pid_links);
            if (t->uid == uid) fn(t);
        }
        return true;
    }
    default:
        return false;
    }
}
}  // namespace

int64_t sys_setpriority(int64_t which, int64_t who, int64_t raw_value) {
    const int32_t value = (int32_t)raw_value;  // an int: the register's upper half is not part of it
    const int nice = value < -20 ? -20 : value > 19 ? 19 : value;
    int64_t result = -ESRCH;
    lock(&pids_lock);
    const bool known = each_prio_target((int)which, (int32_t)who, [&](struct task* t) {
        if (!may_change(t)) {
            result = -EPERM;
            return;
        }
        if (nice < __atomic_load_n(&t->nice, __ATOMIC_RELAXED) && !may_lower_nice(t, nice)) {
            result = -EACCES;
            return;
        }
        if (result == -ESRCH) result = 0;
        __atomic_store_n(&t->nice, (int8_t)nice, __ATOMIC_RELAXED);
    });
    unlock(&pids_lock);
    return known ? result : -EINVAL;
}

// As the system call answers: 20 - the lowest nice value of those named
// (1..40), which the C library turns back into a nice value.
int64_t sys_getpriority(int64_t which, int64_t who) {
    int64_t result = -ESRCH;
    lock(&pids_lock);
    const bool known = each_prio_target((int)which, (int32_t)who, [&](struct task* t) {
        const int64_t v = 20 - __atomic_load_n(&t->nice, __ATOMIC_RELAXED);
        if (v > result) result = v;
    });
    unlock(&pids_lock);
    return known ? result : -EINVAL;
}
// I/O priorities name their targets as nice values do, counted from 1.
int64_t sys_ioprio_set(int64_t which, int64_t who, int64_t raw) {
    const uint32_t ioprio = (uint32_t)raw;
    // (The level is the data's low 3 bits; the bits above it are hints.)
    const uint32_t cls = (ioprio >> 13) & 7, level = ioprio & 7;
    const uint32_t euid = current->euid;
    if (ioprio > 0xffff || cls > 3 || (cls == 0 && level)) return -EINVAL;
    if (cls == 1 && euid != 0) return -EPERM;  // the real-time class
    int64_t result = -ESRCH;
    lock(&pids_lock);
    const bool known = each_prio_target((int)which - 1, (int32_t)who, [&](struct task* t) {
        if (result != 0 && result != -ESRCH) return;  // Linux stops at the first refusal
        if (euid != 0 && t->uid != euid && t->uid != current->uid) {
            result = -EPERM;
            return;
        }
        __atomic_store_n(&t->ioprio, (uint16_t)ioprio, __ATOMIC_RELAXED);
        result = 0;
    });
    unlock(&pids_lock);
    return known ? result : -EINVAL;
}

// One thread's priority as it stands; of several, the best of them, where
// one with none set counts as the default (best effort, level 4).
int64_t sys_ioprio_get(int64_t which, int64_t who) {
    constexpr int64_t kDefault = 2 << 13 | 4;
    int64_t result = -ESRCH;
    lock(&pids_lock);
    const bool known = each_prio_target((int)which - 1, (int32_t)who, [&](struct task* t) {
        const int64_t v = __atomic_load_n(&t->ioprio, __ATOMIC_RELAXED);
        if (result == -ESRCH) {
            result = v;
            return;
        }
        const int64_t a = result >> 13 ? result : kDefault, b = v >> 13 ? v : kDefault;
        result = a < b ? a : b;
    });
    unlock(&pids_lock);
    return known ? result : -EINVAL;
}
// The policies of ordinary threads: SCHED_OTHER, SCHED_BATCH and
// SCHED_IDLE, all with priority 0. (The real-time ones are not offered.)
namespace {
constexpr int64_t kResetOnFork = 0x40000000;
bool ordinary_policy(int64_t policy) { return policy == 0 || policy == 3 || policy == 5; }

// The thread a pid names for the scheduling calls, or the error
// (pids_lock held); `change` checks that the caller may change it.
int64_t sched_target(int64_t pid, bool change, struct task** out) {
    if ((int32_t)pid < 0) return -EINVAL;
    struct task* t = (int32_t)pid ? pid_get_task((int32_t)pid) : current;
    if (!t) return -ESRCH;
    if (change && !may_change(t)) return -EPERM;
    *out = t;
    return 0;
}

int64_t set_policy(int64_t pid, int64_t raw_policy, int64_t param, bool keep_policy) {
    int64_t policy = (int32_t)raw_policy;  // an int
    int32_t prio;
    if (!param) return -EINVAL;
    if (user_get((uint64_t)param, prio)) return -EFAULT;
    const bool reset = !keep_policy && (policy & kResetOnFork);
    if (!keep_policy) policy &= ~kResetOnFork;
    if ((!keep_policy && !ordinary_policy(policy)) || prio != 0) return -EINVAL;
    lock(&pids_lock);
    struct task* t = nullptr;
    int64_t err = sched_target(pid, true, &t);
    if (!err && !keep_policy) {
        // Leaving SCHED_IDLE takes what lowering the nice value to where it
        // stands would take.
        if (t->sched_policy == 5 && policy != 5 && !may_lower_nice(t, __atomic_load_n(&t->nice, __ATOMIC_RELAXED)))
            err = -EPERM;
        else {
            t->sched_policy = (uint8_t)policy;
            t->sched_reset_on_fork = reset;
        }
    }
    unlock(&pids_lock);
    return err;
}
}  // namespace

int64_t sys_sched_setscheduler(int64_t pid, int64_t policy, int64_t param) { return set_policy(pid, policy, param, false); }
int64_t sys_sched_setparam(int64_t pid, int64_t param) { return set_policy(pid, 0, param, true); }

int64_t sys_sched_getscheduler(int64_t pid) {
    lock(&pids_lock);
    struct task* t = nullptr;
    int64_t r = sched_target(pid, false, &t);
    if (!r) r = t->sched_policy | (t->sched_reset_on_fork ? kResetOnFork : 0);
    unlock(&pids_lock);
    return r;
}

int64_t sys_sched_getparam(int64_t pid, int64_t param) {
    if (!param) return -EINVAL;
    lock(&pids_lock);
    struct task* t = nullptr;
    const int64_t err = sched_target(pid, false, &t);
    unlock(&pids_lock);
    if (err) return err;
    return user_put((uint64_t)param, (int32_t)0) ? -EFAULT : 0;
}

int64_t sys_sched_get_priority_max(int64_t policy) { return ordinary_policy(policy) ? 0 : -EINVAL; }

unsigned guest_cpu_count() {
    if (const char* fake = getenv("ZIV_FAKE_NCPU")) {
        char* end;
        const long n = strtol(fake, &end, 10);
        if (*fake && *end == '\0' && n > 0) return n > 1024 ? 1024 : (unsigned)n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 1024 ? 1024 : (unsigned)n;
}

static void all_cpus(uint64_t mask[16]) {
    const unsigned n = guest_cpu_count();
    for (unsigned i = 0; i < 16; i++) mask[i] = n >= (i + 1) * 64 ? ~0ull : n > i * 64 ? (1ull << (n - i * 64)) - 1 : 0;
}

void task_cpus(struct task* t, uint64_t mask[16]) {
    all_cpus(mask);
    if (t->affinity_set)
        for (unsigned i = 0; i < 16; i++) mask[i] &= t->affinity[i];
}

// The CPUs a thread may run on are kept and read back (nproc counts
// them); the host threads' own are left alone, as their priorities are.
int64_t sys_sched_setaffinity(int64_t pid, int64_t size, int64_t addr) {
    if (size < 0) return -EINVAL;
    uint64_t want[16] = {};
    const size_t bytes = (size_t)size < sizeof(want) ? (size_t)size : sizeof(want);
    if (user_read((uint64_t)addr, want, bytes)) return -EFAULT;
    uint64_t online[16];
    all_cpus(online);
    bool any = false;
    for (unsigned i = 0; i < 16; i++) any |= (want[i] &= online[i]) != 0;
    lock(&pids_lock);
    struct task* t = (int32_t)pid ? pid_get_task((int32_t)pid) : current;
    int64_t result = 0;
    if (!t)
        result = -ESRCH;
    else if (!may_change(t))
        result = -EPERM;
    else if (!any)
        result = -EINVAL;
    else {
        memcpy(t->affinity, want, sizeof(want));
        t->affinity_set = 1;
    }
    unlock(&pids_lock);
    return result;
}

// As Linux answers: the mask's bytes in whole words of 64 bits, from a
// buffer that holds them all.
int64_t sys_sched_getaffinity(int64_t pid, int64_t size, int64_t addr) {
    const unsigned n = guest_cpu_count();
    const size_t bytes = (n + 63) / 64 * 8;
    if (size < 0 || (size_t)size < bytes || size % 8) return -EINVAL;
    uint64_t mask[16];
    lock(&pids_lock);
    struct task* t = (int32_t)pid ? pid_get_task((int32_t)pid) : current;
    if (t) task_cpus(t, mask);
    unlock(&pids_lock);
    if (!t) return -ESRCH;
    if (user_write((uint64_t)addr, mask, bytes)) return -EFAULT;
    return (int64_t)bytes;
}

int get_random(void* buf, size_t len) {
    char* p = (char*)buf;
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int64_t sys_getrandom(int64_t buf, int64_t len, int64_t) {
    if ((uint64_t)len > 1048576) return -EIO;
    char* tmp = (char*)malloc((size_t)len ? (size_t)len : 1);
    if (!tmp) return -ENOMEM;
    if (get_random(tmp, (size_t)len) < 0) {
        free(tmp);
        return -EIO;
    }
    int fail = user_write((uint64_t)buf, tmp, (size_t)len);
    free(tmp);
    return fail ? -EFAULT : len;
}

int64_t sys_prctl(int64_t option, int64_t value) {
    switch (option) {
        case 1:  // PR_SET_PDEATHSIG
            if (value < 0 || value >= NUM_SIGS) return -EINVAL;
            current->pdeath_signal = (int32_t)value;
            return 0;
        case 2: {  // PR_GET_PDEATHSIG
            int32_t sig = current->pdeath_signal;
            return user_write((uint64_t)value, &sig, sizeof sig) ? -EFAULT : 0;
        }
        case 3: return current->not_dumpable ? 0 : 1;
        case 4:
            if ((uint64_t)value > 1) return -EINVAL;
            current->not_dumpable = !value;
            return 0;
        case 15: {
            char name[16] = {};
            if (user_read_string((uint64_t)value, name, 15)) return -EFAULT;
            name[15] = 0;
            memcpy(current->comm, name, 16);
            if (current->has_thread) update_thread_name();
            return 0;
        }
        case 16:
            return user_write((uint64_t)value, current->comm, 16) ? -EFAULT : 0;
        case 8: return 0;
        case 36:  // PR_SET_CHILD_SUBREAPER
            current->group->child_subreaper = value != 0;
            return 0;
        case 37: {  // PR_GET_CHILD_SUBREAPER
            int32_t on = current->group->child_subreaper;
            return user_write((uint64_t)value, &on, sizeof on) ? -EFAULT : 0;
        }
        default: return -EINVAL;
    }
}

int64_t sys_reboot(int64_t magic, int64_t magic2, int64_t cmd) {
    if (!privileged()) return -EPERM;
    uint32_t m2 = (uint32_t)magic2;
    if ((uint32_t)magic == 0xfee1dead && (m2 == 85072278 || m2 == 369367448 || m2 == 537993216 || m2 == 672274793))
        return ((uint32_t)cmd == 0 || (uint32_t)cmd == 0x89abcdef) ? 0 : -EPERM;
    return -EINVAL;
}

// ---- system description ----

void do_uname(utsname_* u) {
    memset(u, 0, sizeof(*u));
    strcpy(u->sysname, "Linux");
    struct utsname h;
    if (uname(&h) == 0) snprintf(u->nodename, 65, "%.64s", h.nodename);
    strcpy(u->release, "4.20.0-ziv");
    snprintf(u->version, 65, "%s %s %s", "#1 SMP", __DATE__, __TIME__);
    strcpy(u->machine, "aarch64");
    strcpy(u->domainname, "(none)");
}

int64_t sys_uname(int64_t addr) {
    utsname_ u;
    do_uname(&u);
    return user_put((uint64_t)addr, u) ? -EFAULT : 0;
}

int64_t sys_sethostname(int64_t, int64_t) { return -EPERM; }

int64_t sys_sysinfo(int64_t addr) {
    struct {
        int64_t uptime;
        uint64_t loads[3];
        uint64_t totalram, freeram, sharedram, bufferram, totalswap, freeswap;
        uint16_t procs, pad;
        uint32_t pad2;
        uint64_t totalhigh, freehigh;
        uint32_t mem_unit;
        char pad3[4];
    } info{};
    static_assert(sizeof(info) == 112);
    struct uptime_info up = get_uptime();
    info.uptime = (int64_t)up.uptime_ticks;
    info.loads[0] = up.load_1m;
    info.loads[1] = up.load_5m;
    info.loads[2] = up.load_15m;
    uint64_t total = get_mem_usage().total;
    if (total > (4ull << 30)) total = 4ull << 30;
    info.totalram = total;
    int64_t used = __atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST);
    if (used < 0) used = 0;
    uint64_t u = (uint64_t)used * 4096;
    info.freeram = u > total ? 0 : total - u;
    info.mem_unit = 1;
    // The whole record is written: a guest passing a buffer whose first word
    // happens to look like a previous result still gets every field.
    return user_put((uint64_t)addr, info) ? -EFAULT : 0;
}
