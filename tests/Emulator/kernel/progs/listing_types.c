// The type each getdents64 record gives of its entry: a tmpfs folder holding
// one entry of each kind it holds (a file, a folder, a link, a dangling
// link, a second name of the file), and /dev/pts with a terminal open,
// which lists "." and ".." first as any folder does. With "mount" after the
// folder, the folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "io_setup.h"
#include "listing.h"

static void show_tmpfs(const char* dir) {
    char f[512], p[600];
    snprintf(f, sizeof f, "%s/kinds", dir);
    mkdir(f, 0755);
    snprintf(p, sizeof p, "%s/file", f);
    close(open(p, O_WRONLY | O_CREAT, 0644));
    char second[600];
    snprintf(second, sizeof second, "%s/second-name", f);
    link(p, second);
    snprintf(p, sizeof p, "%s/folder", f);
    mkdir(p, 0755);
    snprintf(p, sizeof p, "%s/link", f);
    symlink("file", p);
    snprintf(p, sizeof p, "%s/dangling", f);
    symlink("nothing", p);
    struct entry e[16];
    int n = list(f, e, 16);
    printf("a tmpfs folder, %d entries:\n", n);
    // "." and ".." first, as listed; the rest by name.
    for (int i = 0; i < n && i < 2; i++) printf("  %s %s\n", e[i].name, type_name(e[i].type));
    if (n > 2) qsort(e + 2, (size_t)(n - 2), sizeof e[0], by_name);
    for (int i = 2; i < n; i++) printf("  %s %s\n", e[i].name, type_name(e[i].type));
}

static void show_devpts(void) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        perror("posix_openpt");
        return;
    }
    const char* slave = ptsname(m);
    const char* num = slave ? strrchr(slave, '/') + 1 : "";
    struct entry e[256];
    int n = list("/dev/pts", e, 256);
    printf("/dev/pts:\n");
    for (int i = 0; i < n && i < 2; i++) printf("  %s %s\n", e[i].name, type_name(e[i].type));
    int found = 0, other = 0;
    for (int i = 2; i < n; i++) {
        if (strcmp(e[i].name, num) == 0) found = e[i].type == DT_CHR ? 1 : -1;
        // (Every entry past the two is a terminal, or ptmx: a device each.)
        if (e[i].type != DT_CHR) other++;
    }
    printf("  the terminal opened listed as chr %d, entries of another type %d\n", found, other);
    close(m);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    show_tmpfs(dir);
    show_devpts();
    return 0;
}
