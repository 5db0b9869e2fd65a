// Host figures from Linux's /proc (the host's own counters).
#include "Emulator/kernel/host_stats.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/sysinfo.h>
#include <unistd.h>

// Reads the host's counters from /proc/stat, /proc/meminfo and sysinfo into plain structs returned
// by value. The three readers do not depend on one another. On failure the CPU and uptime readers
// return zeros, while the memory reader, the one with state between calls, falls back to its last
// complete reading and then to an estimate.
struct cpu_usage get_cpu_usage() {
    struct cpu_usage u = {};
    FILE* f = fopen("/proc/stat", "re");
    if (!f) return u;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    if (fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle) == 4) {
        u.user_ticks = user;
        u.nice_ticks = nice;
        u.system_ticks = system;
        u.idle_ticks = idle;
    }
    fclose(f);
    return u;
}

struct mem_usage get_mem_usage() {
    static std::mutex remembered_lock;
    static struct mem_usage remembered = {};
    static bool have_remembered = false;
    struct mem_usage m = {};
    FILE* f = fopen("/proc/meminfo", "re");
    bool ok = false;
    if (f) {
        char key[64];
        unsigned long long kb;
        int found = 0;
        while (fscanf(f, "%63s %llu kB\n", key, &kb) == 2) {
            // Every key sets its own bit, so found is 15 (1 + 2 + 4 + 8) once all four figures
            // were read. The whole key is compared, which keeps "Active(anon):" from passing for
            // "Active:".
            if (!strcmp(key, "MemTotal:")) m.total = kb * 1024, found |= 1;
            else if (!strcmp(key, "MemFree:")) m.free = kb * 1024, found |= 2;
            else if (!strcmp(key, "Active:")) m.active = kb * 1024, found |= 4;
            else if (!strcmp(key, "Inactive:")) m.inactive = kb * 1024, found |= 8;
        }
        fclose(f);
        ok = found == 15 && m.total != 0;
    }
    std::lock_guard<std::mutex> g(remembered_lock);
    if (ok) {
        remembered = m;
        have_remembered = true;
        return m;
    }
    fprintf(stderr, "WARNING: get_mem_usage: /proc/meminfo unreadable, using fallback\n");
    if (have_remembered) return remembered;
    struct sysinfo si;
    uint64_t total = 0;
    if (sysinfo(&si) == 0) total = (uint64_t)si.totalram * si.mem_unit;
    // With no total from sysinfo either, 4 GiB is assumed, which reports 1 GiB each as free,
    // active and inactive.
    if (total == 0) total = 4ull << 30;
    return {total, total / 4, total / 4, total / 4};
}

struct uptime_info get_uptime() {
    struct uptime_info u = {};
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        u.uptime_ticks = si.uptime;
        // sysinfo loads carry a 16-bit fraction already.
        u.load_1m = si.loads[0];
        u.load_5m = si.loads[1];
        u.load_15m = si.loads[2];
    }
    return u;
}
