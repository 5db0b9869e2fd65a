// pwritev2 with RWF_APPEND writes at the file's end whatever offset it is
// given, and moves the file's position only when it is given none (-1), as
// on Linux 4.16 and later; without the flag the offset is where it writes.
// Each folder named is one run: with "mount" after the first, that one is a
// tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io_setup.h"

#ifndef RWF_APPEND
#define RWF_APPEND 0x10
#endif

static long R(long r) { return r < 0 ? -errno : r; }

// pwritev2 of the text, cut into two entries at its middle.
static long put(int fd, const char* text, off_t off, int flags) {
    const size_t n = strlen(text);
    struct iovec v[2] = {{(void*)text, n / 2}, {(void*)(text + n / 2), n - n / 2}};
    return R(pwritev2(fd, v, 2, off, flags));
}

static const char* contents(int fd) {
    static char b[64];
    const long n = pread(fd, b, sizeof b - 1, 0);
    b[n < 0 ? 0 : n] = 0;
    return b;
}

static void run(const char* dir) {
    char path[512];
    snprintf(path, sizeof path, "%s/appended", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (write(fd, "abc", 3) != 3) perror("write");
    lseek(fd, 1, SEEK_SET);
    static const struct {
        const char* text;
        off_t off;
        int flags;
    } cases[] = {
        {"XY", 0, RWF_APPEND}, {"Z", -1, RWF_APPEND}, {"Q", 0, 0}, {"pastend", 100, RWF_APPEND}, {"", 0, RWF_APPEND},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
        const long r = put(fd, cases[i].text, cases[i].off, cases[i].flags);
        printf("  \"%s\" at %ld%s: %ld, [%s], position %ld\n", cases[i].text, (long)cases[i].off,
               cases[i].flags ? " appending" : "", r, contents(fd), (long)lseek(fd, 0, SEEK_CUR));
    }
    printf("  at -2 appending: %ld\n", put(fd, "w", -2, RWF_APPEND));
    close(fd);
    fd = open(path, O_RDONLY);
    printf("  opened to read, appending: %ld\n", put(fd, "w", 0, RWF_APPEND));
    close(fd);
}

int main(int argc, char** argv) {
    setvbuf(stdout, 0, _IONBF, 0);
    if (mount_tmpfs_if_asked(argv[1], argc, argv) < 0) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "mount") == 0) continue;
        printf("== %s\n", i == 1 ? "first folder" : "next folder");
        run(argv[i]);
    }
    int p[2];
    if (pipe(p) < 0) return 1;
    printf("== a pipe\n  at 0 appending: %ld, at -1 appending: %ld\n", put(p[1], "pp", 0, RWF_APPEND),
           put(p[1], "pp", -1, RWF_APPEND));
    char b[8] = "";
    printf("  read %ld\n", R(read(p[0], b, sizeof b)));
    return 0;
}
