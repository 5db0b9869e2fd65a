// Names below the folder a program works in (its first argument): set
// `dir`, then at("name") is "dir/name". The last four stay valid at once.
#pragma once
#include <stdio.h>

static char dir[256];

static const char* at(const char* name) {
    static char paths[4][512];
    static int next;
    char* p = paths[next++ % 4];
    snprintf(p, 512, "%s/%s", dir, name);
    return p;
}
