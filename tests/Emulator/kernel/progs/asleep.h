// Waits for another task to be asleep, for the programs that check what a
// task blocked in a call sees.
#pragma once
#include <stdio.h>
#include <string.h>
#include <time.h>

// Waits (bounded) until the task at /proc/`where` sleeps, as it does
// inside its wait.
static int asleep_at(const char* where) {
    char path[96], buf[256];
    snprintf(path, sizeof path, "/proc/%s/stat", where);
    for (int i = 0; i < 4000; i++) {
        FILE* f = fopen(path, "r");
        if (f) {
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = 0;
            const char* p = strrchr(buf, ')');
            if (p && p[1] == ' ' && p[2] == 'S') return 1;
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, 0);
    }
    return 0;
}
