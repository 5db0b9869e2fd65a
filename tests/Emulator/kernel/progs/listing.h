// A folder's getdents64 records, for the listing programs: each entry's
// name and the type its record gives.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct entry {
    char name[256];
    int type;
};

static const char* type_name(int t) {
    switch (t) {
        case DT_FIFO: return "fifo";
        case DT_CHR: return "chr";
        case DT_DIR: return "dir";
        case DT_BLK: return "blk";
        case DT_REG: return "reg";
        case DT_LNK: return "lnk";
        case DT_SOCK: return "sock";
        case DT_UNKNOWN: return "unknown";
        default: return "?";
    }
}

static int by_name(const void* a, const void* b) {
    return strcmp(((const struct entry*)a)->name, ((const struct entry*)b)->name);
}

// The folder's records in the order given; their count, -1 when it cannot
// be opened.
static int list(const char* path, struct entry* out, int max) {
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    char buf[4096];
    int n = 0;
    long got;
    while ((got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            if (n < max) {
                snprintf(out[n].name, sizeof out[n].name, "%s", d->d_name);
                out[n].type = d->d_type;
                n++;
            }
            off += d->d_reclen;
        }
    }
    close(fd);
    return n;
}
