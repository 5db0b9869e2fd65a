// A descriptor's access mode is checked before the caller's memory: a
// write through one opened only to read (a read through one opened only
// to write) answers EBADF whatever its buffer, its vector or its count,
// while a bad buffer given to a descriptor that may do it answers EFAULT.
// For a file in each access mode (on a tmpfs mounted for the run with
// "mount" after the folder), a pipe's ends and a device. And a read's
// count is whole, past 32 bits too; the vector calls' offsets, and the
// errnos of files that cannot be read, written or written at an offset.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io_setup.h"

static long R(long r) { return r < 0 ? -errno : r; }

// Addresses no program has mapped (the first page is never mapped).
static char* const bad = (char*)16;
static struct iovec* const bad_vector = (struct iovec*)16;

// Each call through a bad buffer, write and read with a good buffer of
// nothing too, and the vector calls with a bad vector pointer too; each
// from the file's start.
static long call(int fd, int which) {
    char good[4] = "x";
    struct iovec bad_entry = {bad, 8};
    lseek(fd, 0, SEEK_SET);
    switch (which) {
        case 0: return R(write(fd, bad, 8));
        case 1: return R(write(fd, good, 0));
        case 2: return R(pwrite(fd, bad, 8, 0));
        case 3: return R(writev(fd, &bad_entry, 1));
        case 4: return R(writev(fd, bad_vector, 1));
        case 5: return R(pwritev(fd, &bad_entry, 1, 0));
        case 6: return R(read(fd, bad, 8));
        case 7: return R(read(fd, good, 0));
        case 8: return R(pread(fd, bad, 8, 0));
        case 9: return R(readv(fd, &bad_entry, 1));
        case 10: return R(readv(fd, bad_vector, 1));
        default: return R(preadv(fd, &bad_entry, 1, 0));
    }
}

static void row(const char* what, int fd) {
    printf("%-18s write", what);
    for (int i = 0; i < 12; i++) printf("%s %ld", i == 6 ? " | read" : "", call(fd, i));
    printf("\n");
}

static void refill(const char* path) {
    int fd = open(path, O_WRONLY | O_TRUNC);
    write(fd, "abcdefgh", 8);
    close(fd);
}

// An offset of -1 (glibc's high word 0xffffffff) is the file's position;
// the offset is 64 bits of the low word.
static void vector_offsets(const char* path) {
    refill(path);
    int fd = open(path, O_RDWR);
    lseek(fd, 2, SEEK_SET);
    char got[8] = "";
    struct iovec in = {got, 4}, out = {"XY", 2};
    long r = R(preadv2(fd, &in, 1, -1, 0));
    long pos = lseek(fd, 0, SEEK_CUR);
    long w = R(pwritev2(fd, &out, 1, -1, 0));
    long pos2 = lseek(fd, 0, SEEK_CUR);
    char text[16] = "";
    pread(fd, text, sizeof text - 1, 0);
    printf("preadv2 at -1: %ld [%s] to %ld, pwritev2 at -1: %ld to %ld, the file holds %s\n", r, got, pos, w, pos2, text);
    memset(got, 0, sizeof got);
    r = R(syscall(SYS_preadv, fd, &in, 1, (1L << 32) | 2, 0));
    printf("preadv at 2^32+2: %ld [%s]\n", r, got);
    close(fd);
}

static void errnos_of_files(void) {
    char b[8] = "1";
    int maps = open("/proc/self/maps", O_RDONLY);
    int ep = epoll_create1(0);
    int timer = timerfd_create(CLOCK_MONOTONIC, 0);
    printf("pwrite /proc/self/maps %ld, epoll read %ld write %ld, timerfd write %ld\n", R(pwrite(maps, b, 1, 0)),
           R(read(ep, b, 8)), R(write(ep, b, 8)), R(write(timer, b, 8)));
    close(maps);
    close(ep);
    close(timer);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    char path[256];
    snprintf(path, sizeof path, "%s/mode-file", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(fd, "abcdefgh", 8);
    close(fd);
    static const struct {
        const char* name;
        int flags;
    } modes[] = {{"file O_RDONLY", O_RDONLY}, {"file O_WRONLY", O_WRONLY}, {"file O_RDWR", O_RDWR}};
    for (unsigned m = 0; m < sizeof modes / sizeof *modes; m++) {
        fd = open(path, modes[m].flags);
        row(modes[m].name, fd);
        close(fd);
    }
    // The file's bytes are as they were: nothing wrote through a refused call.
    char text[16] = "";
    fd = open(path, O_RDONLY);
    read(fd, text, sizeof text - 1);
    close(fd);
    printf("the file holds %s\n", text);

    int p[2];
    // (Bytes waiting, and neither end waits: no call here sleeps.)
    pipe2(p, O_NONBLOCK);
    write(p[1], "abcdefghabcdefghabcdefghabcdefghabcdefghabcdefgh", 48);
    row("pipe's read end", p[0]);
    row("pipe's write end", p[1]);
    close(p[0]);
    close(p[1]);
    fd = open("/dev/null", O_RDONLY);
    row("/dev/null O_RDONLY", fd);
    close(fd);

    // A count past 32 bits is a count all the same: the bytes waiting are read.
    pipe(p);
    write(p[1], "abc", 3);
    char got[8] = "";
    long n = R(read(p[0], got, 1ul << 32));
    printf("a read of 2^32 bytes from a pipe holding 3: %ld %s\n", n, got);
    close(p[0]);
    close(p[1]);

    vector_offsets(path);
    errnos_of_files();
    return 0;
}
