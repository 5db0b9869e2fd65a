// Host CPU, memory and uptime figures for procfs and sysinfo.
#pragma once

#include <cstdint>

struct cpu_usage {
    uint64_t user_ticks;
    uint64_t system_ticks;
    uint64_t idle_ticks;
    uint64_t nice_ticks;
};

struct mem_usage {
    uint64_t total;
    uint64_t free;
    uint64_t active;
    uint64_t inactive;
};

struct uptime_info {
    uint64_t uptime_ticks;  // seconds since host boot
    uint64_t load_1m;       // 16.16 fixed point
    uint64_t load_5m;
    uint64_t load_15m;
};

struct cpu_usage get_cpu_usage();
struct mem_usage get_mem_usage();
struct uptime_info get_uptime();
