// A descriptor's access mode is checked before the caller's memory: a
// write through one opened only to read (a read through one opened only
// to write) answers EBADF whatever its buffer, its vector or its count,
// while a bad buffer given to a descriptor that may do it answers EFAULT.
// For a file in each access mode (on a tmpfs mounted for the run with
// "mount" after the folder), a pipe's ends and devices. And a read's
// count is whole, past 32 bits too. Then what a bad buffer costs: a read
// into one moves nothing (no byte of a file, a pipe or a socket is lost),
// one into a buffer that runs off its map reads as much as fits; a count
// past the address space is EFAULT; a write whose file never looks at the
// buffer (a null device, a pipe without a reader) answers as its file
// does. A pipe or a socket gives the chunks that fit in the good part of
// a buffer, a file opened O_DIRECT nothing through one bad in part. And the
// offsets of the vector calls, and the errnos of files that cannot be read,
// written or written at an offset.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

// A map's last 4 bytes, the page after it unmapped.
static char* map_edge(void) {
    char* m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(m + 4096, 4096);
    return m + 4092;
}

static void refill(const char* path) {
    int fd = open(path, O_WRONLY | O_TRUNC);
    write(fd, "abcdefgh", 8);
    close(fd);
}

// A source of the 8 bytes "abcdefgh": 0 a file, 1 a pipe, 2 a socket (which
// never wait: a read that found nothing answers EAGAIN).
static int source(const char* path, int kind, int ends[2]) {
    ends[1] = -1;
    if (kind == 0) {
        refill(path);
        return ends[0] = open(path, O_RDONLY);
    }
    if (kind == 1)
        pipe2(ends, O_NONBLOCK);
    else
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends);
    write(ends[1], "abcdefgh", 8);
    return ends[0];
}

// A read into a bad buffer, or one running off its map, then a read of the
// rest: no byte is lost, the first read answers a short count where some of
// its buffer was good, and the file's position moved by what was read.
static void lost_nothing(const char* path) {
    static const char* const kinds[] = {"file", "pipe", "socket"};
    char* edge = map_edge();
    for (int kind = 0; kind < 3; kind++) {
        for (int how = 0; how < 6; how++) {
            int ends[2];
            int fd = source(path, kind, ends);
            char got[16] = "";
            memset(edge, '.', 4);
            struct iovec parts[2] = {{got, 2}, {bad, 8}};
            long r;
            const char* what;
            switch (how) {
                case 0: what = "bad, 8"; r = R(read(fd, bad, 8)); break;
                case 1: what = "bad, 5000"; r = R(read(fd, bad, 5000)); break;
                case 2: what = "map's end, 8"; r = R(read(fd, edge, 8)); break;
                case 3: what = "map's end, 5000"; r = R(read(fd, edge, 5000)); break;
                case 4: what = "vector good 2, bad 8"; r = R(readv(fd, parts, 2)); break;
                default: what = "map's end, 8 of 16"; r = R(read(fd, edge - 4, 16)); break;
            }
            // (What a failed read of a pipe or a socket left in the good
            // part of its buffer is not told: only a file's is shown.)
            const int file = kind == 0;
            long pos = file ? (long)lseek(fd, 0, SEEK_CUR) : -1;
            char rest[16] = "";
            long r2 = R(read(fd, rest, sizeof rest - 1));
            printf("%-6s read %-20s %ld [%.4s%.2s] at %ld, then %ld [%s]\n", kinds[kind], what, r,
                   file && (how == 2 || how == 3) ? edge : "", file ? got : "", pos, r2, rest);
            close(ends[0]);
            if (ends[1] >= 0) close(ends[1]);
        }
    }
}

// A pipe or a socket holding more than fits in the good part of a buffer
// gives the chunks that fit whole (a pipe's pages, a socket's messages) and
// leaves the rest waiting, read or read into a vector.
static void streams_give_what_fits(void) {
    static char page[8192];
    char* edge = map_edge() + 4;
    memset(page, 'p', sizeof page);
    for (int vector = 0; vector < 2; vector++) {
        int p[2], s[2];
        pipe2(p, O_NONBLOCK);
        write(p[1], page, 4096);
        write(p[1], page, 904);
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s);
        write(s[0], "abcd", 4);
        write(s[0], "efgh", 4);
        char got[8] = "", rest[16] = "";
        struct iovec pv[2] = {{edge - 4096, 4096}, {bad, 4096}}, sv[2] = {{got, 4}, {bad, 4}};
        long pr = vector ? R(readv(p[0], pv, 2)) : R(read(p[0], edge - 4096, 8192));
        long pn = R(read(p[0], page, sizeof page));
        long sr = vector ? R(readv(s[1], sv, 2)) : R(read(s[1], edge - 4, 8));
        long sn = R(read(s[1], rest, sizeof rest - 1));
        printf("%s past the good part: pipe of 4096+904 %ld, then %ld; socket of 4+4 %ld [%.4s], then %ld [%s]\n",
               vector ? "readv" : "read ", pr, pn, sr, vector ? got : edge - 4, sn, rest);
        close(p[0]);
        close(p[1]);
        close(s[0]);
        close(s[1]);
    }
}

// A file opened O_DIRECT answers EFAULT to a buffer bad in part (what
// Linux moved before it failed is not told: the pages it took first); on a
// tmpfs, which copies as without it, a short count.
static void direct_takes_whole_buffers(const char* dir) {
    char path[256];
    snprintf(path, sizeof path, "%s/direct-file", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    if (fd < 0) {
        printf("O_DIRECT: open %d\n", -errno);
        return;
    }
    char* m = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(m, 'd', 2 * 4096);
    long w = R(write(fd, m, 2 * 4096));
    munmap(m + 2 * 4096, 4096);
    long pw = R(pwrite(fd, m + 4096, 2 * 4096, 0));
    long pr = R(pread(fd, m + 4096, 2 * 4096, 0));
    long pr2 = R(pread(fd, m + 4096 + 512, 2 * 4096, 0));
    struct iovec v[2] = {{m + 4096, 4096}, {m + 2 * 4096, 4096}};
    long rv = R(preadv(fd, v, 2, 0));
    close(fd);
    printf("O_DIRECT: write %ld, pwrite from a half-bad buffer %ld, pread into one %ld, off by 512 %ld, "
           "preadv %ld\n",
           w, pw, pr, pr2, rv);
    munmap(m, 2 * 4096);
}

// A count past the address space is EFAULT before anything else of the
// file's is looked at (a folder's EISDIR too); an entry of a vector alike.
static void huge_counts(const char* path, const char* dir) {
    char good[8];
    const size_t huge = (size_t)-1;
    refill(path);
    int fd = open(path, O_RDWR);
    int p[2];
    pipe2(p, O_NONBLOCK);
    int folder = open(dir, O_RDONLY | O_DIRECTORY);
    struct iovec big[2] = {{good, 1}, {good, 1ul << 62}};
    printf("a count of 2^64-1: file read %ld write %ld pread %ld pwrite %ld, pipe read %ld write %ld, folder read %ld\n",
           R(read(fd, good, huge)), R(write(fd, good, huge)), R(pread(fd, good, huge, 0)), R(pwrite(fd, good, huge, 0)),
           R(read(p[0], good, huge)), R(write(p[1], good, huge)), R(read(folder, good, huge)));
    printf("a vector entry of 2^62: readv %ld writev %ld\n", R(readv(fd, big, 2)), R(writev(fd, big, 2)));
    // (At the file's end a bad buffer takes no byte: nothing to fault on.)
    lseek(fd, 0, SEEK_END);
    printf("at the file's end a bad buffer reads %ld, of 100000 bytes %ld\n", R(read(fd, bad, 8)),
           R(read(fd, bad, 100000)));
    close(fd);
    close(p[0]);
    close(p[1]);
    close(folder);
}

static volatile int pipe_signals;
static void on_pipe(int sig) { (void)sig; pipe_signals++; }

// Writes through buffers the file does not read, or reads in part.
static void writes_the_file_answers(const char* path) {
    signal(SIGPIPE, on_pipe);
    int p[2];
    pipe(p);
    close(p[0]);
    long r = R(write(p[1], bad, 8));
    printf("a bad buffer to a pipe without a reader: %ld, SIGPIPE %d\n", r, pipe_signals);
    close(p[1]);
    signal(SIGPIPE, SIG_DFL);
    char* edge = map_edge();
    memcpy(edge, "WXYZ", 4);
    refill(path);
    int fd = open(path, O_RDWR);
    r = R(write(fd, edge, 8));
    char text[16] = "";
    pread(fd, text, sizeof text - 1, 0);
    printf("a write running off its map: %ld at %ld, the file holds %s\n", r, (long)lseek(fd, 0, SEEK_CUR), text);
    close(fd);
    // A pipe takes such a write whole or not at all
    pipe2(p, O_NONBLOCK);
    r = R(write(p[1], edge, 8));
    memset(text, 0, sizeof text);
    long got = R(read(p[0], text, sizeof text - 1));
    // (and the whole pages before a bad byte of a longer one).
    long page = R(write(p[1], edge + 4 - 4096, 4100));
    printf("to a pipe: %ld, the pipe holds %ld [%s]; a page and 4 bytes past it: %ld\n", r, got, text, page);
    close(p[0]);
    close(p[1]);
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

// (Such a file answers EINVAL before its buffer is looked at: a null one too.)
static void errnos_of_files(void) {
    char b[8] = "1";
    int maps = open("/proc/self/maps", O_RDONLY);
    int ep = epoll_create1(0);
    int timer = timerfd_create(CLOCK_MONOTONIC, 0);
    printf("pwrite /proc/self/maps %ld, epoll read %ld write %ld, timerfd write %ld\n", R(pwrite(maps, b, 1, 0)),
           R(read(ep, b, 8)), R(write(ep, b, 8)), R(write(timer, b, 8)));
    struct iovec none = {NULL, 8};
    printf("with no buffer: epoll read %ld write %ld readv %ld writev %ld, timerfd write %ld\n", R(read(ep, NULL, 8)),
           R(write(ep, NULL, 8)), R(readv(ep, &none, 1)), R(writev(ep, &none, 1)), R(write(timer, NULL, 8)));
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
    // (A null device's write never looks at the buffer.)
    fd = open("/dev/null", O_WRONLY);
    row("/dev/null O_WRONLY", fd);
    close(fd);
    fd = open("/dev/zero", O_RDWR);
    row("/dev/zero O_RDWR", fd);
    close(fd);

    // A count past 32 bits is a count all the same: the bytes waiting are read.
    pipe(p);
    write(p[1], "abc", 3);
    char got[8] = "";
    long n = R(read(p[0], got, 1ul << 32));
    printf("a read of 2^32 bytes from a pipe holding 3: %ld %s\n", n, got);
    close(p[0]);
    close(p[1]);

    lost_nothing(path);
    streams_give_what_fits();
    direct_takes_whole_buffers(dir);
    huge_counts(path, dir);
    writes_the_file_answers(path);
    vector_offsets(path);
    errnos_of_files();
    return 0;
}
