// Names below the folder a program works in (its first argument): set
// `dir`, then at("name") is "dir/name". The last eight a thread made stay
// valid at once.
#pragma once
#include <stdio.h>

static const char* dir;

static const char* at(const char* name) {
    static __thread char paths[8][512];
    static __thread int next;
    char* p = paths[next++ % 8];
    snprintf(p, 512, "%s/%s", dir, name);
    return p;
}
