// The type each getdents64 record gives of an entry of a folder kept on
// disk, against the type lstat gives of the same name: a folder holding one
// entry of each kind (a file, a folder, a link, a FIFO, a bound local
// socket), and /dev, whose devices may be kept as plain files; then every
// entry of each further folder named.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "listing.h"

// The folder's records sorted by name; their count, -1 when it cannot be
// opened.
static int list_sorted(const char* path, struct entry* out, int max) {
    int n = list(path, out, max);
    if (n > 0) qsort(out, (size_t)n, sizeof out[0], by_name);
    return n;
}

static const char* lstat_type(const char* dir, const char* name) {
    char p[1024];
    snprintf(p, sizeof p, "%s/%s", dir, name);
    struct stat st;
    if (lstat(p, &st) != 0) return "none";
    return type_name(IFTODT(st.st_mode));
}

int main(int argc, char** argv) {
    const char* base = argc > 1 ? argv[1] : ".";
    char dir[512], p[600];
    snprintf(dir, sizeof dir, "%s/kinds", base);
    mkdir(base, 0755);
    if (mkdir(dir, 0755) != 0) {
        perror("mkdir");
        return 1;
    }
    snprintf(p, sizeof p, "%s/file", dir);
    close(open(p, O_WRONLY | O_CREAT, 0644));
    snprintf(p, sizeof p, "%s/folder", dir);
    mkdir(p, 0755);
    snprintf(p, sizeof p, "%s/link", dir);
    symlink("folder", p);
    snprintf(p, sizeof p, "%s/fifo", dir);
    if (mkfifo(p, 0644) != 0) perror("mkfifo");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s/socket", dir);
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) perror("bind");

    struct entry e[16];
    int n = list_sorted(dir, e, 16);
    printf("a folder on disk, %d entries (listed, then lstat):\n", n);
    for (int i = 0; i < n; i++) printf("  %s %s %s\n", e[i].name, type_name(e[i].type), lstat_type(dir, e[i].name));

    // Every entry of /dev as lstat has it, whatever /dev holds.
    static struct entry d[4096];
    int m = list_sorted("/dev", d, 4096), differ = 0;
    const char* null_type = "absent";
    for (int i = 0; i < m; i++) {
        if (strcmp(type_name(d[i].type), lstat_type("/dev", d[i].name)) != 0) {
            printf("  /dev/%s listed %s, lstat %s\n", d[i].name, type_name(d[i].type), lstat_type("/dev", d[i].name));
            differ++;
        }
        if (strcmp(d[i].name, "null") == 0) null_type = type_name(d[i].type);
    }
    printf("/dev: null listed as %s, entries listed otherwise than lstat has them %d\n", null_type, differ);
    for (int i = 2; i < argc; i++) {
        n = list_sorted(argv[i], e, 16);
        printf("%s, %d entries:\n", argv[i], n);
        for (int j = 0; j < n; j++) printf("  %s %s %s\n", e[j].name, type_name(e[j].type), lstat_type(argv[i], e[j].name));
    }
    close(s);
    return 0;
}
