// fallocate by its mode: 0 makes a file as long as the range's end,
// KEEP_SIZE leaves its size, PUNCH_HOLE (only with KEEP_SIZE) zeroes the
// range's bytes within the file, ZERO_RANGE too and makes the file as long
// as the range's end unless KEEP_SIZE; a range, a mode or a descriptor it
// takes no part of is refused, in Linux's order, with nothing changed.
// Each folder named is one run: with "mount" after the first, that one is a
// tmpfs mounted for the run, where collapsing and inserting are tried too
// (a disk's file system may do them).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_setup.h"

enum { KEEP = 1, PUNCH = 2, COLLAPSE = 8, ZERO = 0x10, INSERT = 0x20, UNSHARE = 0x40 };

static volatile int xfsz;
static void on_xfsz(int sig) { (void)sig, xfsz++; }
static long R(long r) { return r < 0 ? -errno : r; }

// The file's bytes as runs: "x*10 0*20 x*70".
static const char* runs(int fd) {
    static char out[256];
    unsigned char b[512];
    const long n = pread(fd, b, sizeof b, 0);
    size_t at = 0;
    out[0] = 0;
    for (long i = 0; i < n;) {
        long j = i;
        while (j < n && b[j] == b[i]) j++;
        at += (size_t)snprintf(out + at, sizeof out - at, "%s%c*%ld", at ? " " : "", b[i] ? b[i] : '0', j - i);
        i = j;
    }
    return out;
}

static void run(const char* dir, int on_tmpfs) {
    static const struct {
        const char* what;
        int mode;
        int64_t off, len;
        long limit;  // RLIMIT_FSIZE during the call (0: none)
        int tmpfs_only;
    } rows[] = {
        {"grow", 0, 90, 30},
        {"within", 0, 0, 50},
        {"keep size", KEEP, 90, 100},
        {"keep size past the end", KEEP, 200, 10},
        {"punch", PUNCH | KEEP, 10, 20},
        {"punch over the end", PUNCH | KEEP, 90, 50},
        {"punch past the end", PUNCH | KEEP, 200, 10},
        {"punch without keep size", PUNCH, 10, 20},
        {"zero", ZERO, 10, 20},
        {"zero over the end", ZERO, 90, 30},
        {"zero over the end keeping size", ZERO | KEEP, 90, 30},
        {"punch and zero", PUNCH | ZERO | KEEP, 10, 20},
        {"unknown bit", 0x1000, 10, 20},
        {"unknown bit, negative offset", 0x1000, -1, 20},
        {"negative offset", 0, -1, 20},
        {"no length", PUNCH | KEEP, 10, 0},
        {"negative length", 0, 10, -5},
        {"past the largest offset", 0, INT64_MAX, 2},
        {"collapse with keep size", COLLAPSE | KEEP, 0, 4096},
        {"insert with keep size", INSERT | KEEP, 0, 4096},
        {"unshare", UNSHARE, 0, 10},
        {"unshare with punch", UNSHARE | PUNCH | KEEP, 0, 10},
        {"grow past the limit", 0, 90, 30, 110},
        {"keep size past the limit", KEEP, 90, 30, 110},
        {"punch past the limit", PUNCH | KEEP, 90, 30, 110},
        {"zero past the limit", ZERO, 90, 30, 110},
        {"collapse", COLLAPSE, 0, 4096, 0, 1},
        {"insert", INSERT, 0, 4096, 0, 1},
    };
    char path[256];
    snprintf(path, sizeof path, "%s/allocated", dir);
    char x[100];
    memset(x, 'x', sizeof x);
    for (unsigned i = 0; i < sizeof rows / sizeof *rows; i++) {
        if (rows[i].tmpfs_only && !on_tmpfs) continue;
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (write(fd, x, sizeof x) != sizeof x) perror("write");
        struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY}, lim = {(rlim_t)rows[i].limit, RLIM_INFINITY};
        if (rows[i].limit) setrlimit(RLIMIT_FSIZE, &lim);
        xfsz = 0;
        const long r = R(fallocate(fd, rows[i].mode, rows[i].off, rows[i].len));
        setrlimit(RLIMIT_FSIZE, &none);
        struct stat st;
        fstat(fd, &st);
        printf("  %s: rc %ld, size %ld, [%s]", rows[i].what, r, (long)st.st_size, runs(fd));
        printf(rows[i].limit ? ", signals %d\n" : "\n", xfsz);
        close(fd);
    }

    // Descriptors of other kinds, and of the file opened otherwise.
    int p[2], s[2];
    pipe(p);
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    const struct {
        const char* what;
        int fd;
        int mode;
        int64_t len;
    } fds[] = {
        {"opened to read", open(path, O_RDONLY), 0, 10},
        {"opened to read, no length", open(path, O_RDONLY), 0, 0},
        {"opened to read, unknown bit", open(path, O_RDONLY), 0x1000, 10},
        {"opened by path", open(path, O_PATH), 0, 10},
        {"opened to append, punch", open(path, O_WRONLY | O_APPEND), PUNCH | KEEP, 10},
        {"a folder", open(dir, O_RDONLY | O_DIRECTORY), 0, 10},
        {"a pipe's write end", p[1], 0, 10},
        {"a pipe's read end", p[0], 0, 10},
        {"a socket", s[0], 0, 10},
        {"/dev/null opened to write", open("/dev/null", O_WRONLY), 0, 10},
        {"no descriptor", -1, 0, 10},
    };
    for (unsigned i = 0; i < sizeof fds / sizeof *fds; i++) {
        printf("  %s: rc %ld", fds[i].what, R(fallocate(fds[i].fd, fds[i].mode, 0, fds[i].len)));
        if (fds[i].mode & PUNCH) {
            int fd = open(path, O_RDONLY);
            printf(", [%s]", runs(fd));
            close(fd);
        }
        printf("\n");
        if (fds[i].fd >= 0) close(fds[i].fd);
    }
    close(s[1]);
}

int main(int argc, char** argv) {
    setvbuf(stdout, 0, _IONBF, 0);
    signal(SIGXFSZ, on_xfsz);
    const int mounted = mount_tmpfs_if_asked(argv[1], argc, argv);
    if (mounted < 0) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "mount") == 0) continue;
        printf("== %s\n", i == 1 ? "first folder" : "next folder");
        run(argv[i], i == 1 && mounted);
    }
    return 0;
}
