// splice, tee and vmsplice: what each call answers and what arrives where.
// A file into a pipe by its position and at an offset of the caller's (the
// offset given back, the position left), a pipe into a file, a pipe into a
// pipe, tee leaving the source's bytes in place, a pipe with room for one
// page, the memory devices, a call a signal breaks off, and the errors in
// Linux's order. Each folder named is one run of the file cases: with
// "mount" after the first, that one is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io_setup.h"

// Folds a libc-style answer into one number, so a printed line shows either a count or the error:
// -1 with errno EINVAL becomes -22. It must wrap the call directly, before another call can change
// errno.
static long R(long r) { return r < 0 ? -errno : r; }
// A null offset pointer makes the call use and move the descriptor's own position. Otherwise the
// 64-bit value is read from and written back through the pointer, and the position is left alone.
static long sp(int in, int64_t* oi, int out, int64_t* oo, size_t len, unsigned fl) {
    return R(syscall(SYS_splice, in, oi, out, oo, len, fl));
}
static long te(int in, int out, size_t len, unsigned fl) { return R(syscall(SYS_tee, in, out, len, fl)); }
static long pos(int fd) { return (long)lseek(fd, 0, SEEK_CUR); }

// What a pipe holds, read without waiting (and so taken from it); one of
// a few buffers in turn, for the calls in one line.
static const char* drain(int rd) {
    // Four calls can stand in one printf before a buffer is used again; a fifth would overwrite
    // the first one's text. A call takes at most 127 bytes and leaves the rest in the pipe.
    static char bufs[4][128];
    static int turn;
    char* b = bufs[turn++ % 4];
    // The flag belongs to the open pipe end, not to this one read, so the old flags are put back:
    // later calls rely on a blocking end. Without the flag, draining an empty pipe whose writer is
    // open would wait for ever.
    int fl = fcntl(rd, F_GETFL);
    fcntl(rd, F_SETFL, fl | O_NONBLOCK);
    long n = read(rd, b, sizeof bufs[0] - 1);
    fcntl(rd, F_SETFL, fl);
    // A failed read (EAGAIN on an empty pipe) and an end of file both give the empty string.
    b[n < 0 ? 0 : n] = 0;
    // Zero bytes would end the string early, so they are shown as dots: six from /dev/zero print
    // as "......".
    for (long i = 0; i < n; i++)
        if (!b[i]) b[i] = '.';
    return b;
}

// Reads from the start with pread, so the file's position stays as the splice left it and can be
// printed on the same line. There is just one buffer: a second call overwrites the first one's
// text.
static const char* holds(int fd) {
    static char b[64];
    long n = pread(fd, b, sizeof b - 1, 0);
    b[n < 0 ? 0 : n] = 0;
    for (long i = 0; i < n; i++)
        if (!b[i]) b[i] = '.';
    return b;
}

// The file is filled through a read-write descriptor and, for other flags, opened again, so even a
// read-only one has content. The position is then 0, but with O_RDWR it stays after the text, and
// the caller must rewind.
static int file(const char* dir, const char* name, const char* text, int flags) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (text && write(fd, text, strlen(text)) < 0) perror("write");
    if (flags != O_RDWR) {
        close(fd);
        fd = open(path, flags);
    }
    return fd;
}

// The cases build on each other: the positions of `in` and `out` carry over from one to the next,
// and each case drains the pipe so that the next starts with it empty.
static void run(const char* dir) {
    int p[2];
    pipe(p);
    int in = file(dir, "in", "0123456789", O_RDWR);
    lseek(in, 0, SEEK_SET);
    long r = sp(in, 0, p[1], 0, 5, 0);
    printf("  file to pipe by position: %ld, pipe [%s], position %ld\n", r, drain(p[0]), pos(in));
    // Four bytes from 2 are "2345": the offset comes back as 6, while the position stays at the 5
    // that the first splice left.
    int64_t off = 2;
    r = sp(in, &off, p[1], 0, 4, 0);
    printf("  file to pipe at 2: %ld, pipe [%s], offset %ld, position %ld\n", r, drain(p[0]), (long)off, pos(in));
    // Only "89" is left after 8, so 2 of the 100 bytes move and the offset comes back as 10, the
    // file's end.
    off = 8;
    r = sp(in, &off, p[1], 0, 100, 0);
    printf("  file to pipe at 8, 100 asked: %ld, pipe [%s], offset %ld\n", r, drain(p[0]), (long)off);
    off = 10;
    printf("  file to pipe at its end: %ld, offset %ld\n", sp(in, &off, p[1], 0, 4, 0), (long)off);
    off = -1;
    printf("  file to pipe at -1: %ld\n", sp(in, &off, p[1], 0, 4, 0));

    int out = file(dir, "out", 0, O_RDWR);
    // Six bytes go in and four move: the file holds "abcd", its position is 4, and the pipe keeps
    // "ef".
    write(p[1], "abcdef", 6);
    r = sp(p[0], 0, out, 0, 4, 0);
    printf("  pipe to file by position: %ld, file [%s], position %ld, pipe keeps [%s]\n", r, holds(out), pos(out),
           drain(p[0]));
    write(p[1], "ghij", 4);
    // Writing at 6 in a file of 4 bytes leaves a hole of two, so it shows as "abcd..ghij". The
    // offset comes back as 10 and the position is still 4.
    off = 6;
    r = sp(p[0], 0, out, &off, 100, 0);
    printf("  pipe to file at 6, 100 asked: %ld, file [%s], offset %ld, position %ld\n", r, holds(out), (long)off,
           pos(out));
    // The pipe is empty but its write end is open, so without the flag this call would wait for
    // ever.
    printf("  pipe to file, empty, no wait: %ld\n", sp(p[0], 0, out, 0, 4, SPLICE_F_NONBLOCK));
    off = -1;
    write(p[1], "k", 1);
    printf("  pipe to file at -1: %ld, pipe keeps [%s]\n", sp(p[0], 0, out, &off, 4, 0), drain(p[0]));

    // The offset is given back after the move: a pointer that cannot take
    // it answers EFAULT, with the bytes moved.
    int64_t* ro = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *ro = 3;
    // The 3 is stored before the page loses write access: the kernel can read the offset and move
    // "34", but cannot store the new one.
    mprotect(ro, 4096, PROT_READ);
    r = sp(in, ro, p[1], 0, 2, 0);
    printf("  offset in read-only memory: %ld, pipe [%s], offset %ld\n", r, drain(p[0]), (long)*ro);
    write(p[1], "zz", 2);
    // Address 8 is not mapped, so here the offset cannot even be read, and the call fails before
    // "zz" leaves the pipe.
    r = sp(p[0], 0, out, (int64_t*)8, 2, 0);
    printf("  bad offset pointer: %ld, pipe keeps [%s]\n", r, drain(p[0]));

    // A pipe with room for one page takes one page of a longer file.
    static char big[10000];
    memset(big, 'b', sizeof big);
    int large = file(dir, "large", 0, O_RDWR);
    write(large, big, sizeof big);
    lseek(large, 0, SEEK_SET);
    int q[2];
    pipe(q);
    printf("  one page of room: %d\n", fcntl(q[1], F_SETPIPE_SZ, 4096));
    r = sp(large, 0, q[1], 0, sizeof big, 0);
    printf("  large file to it: %ld, position %ld\n", r, pos(large));
    printf("  again, full, no wait: %ld, position %ld\n", sp(large, 0, q[1], 0, sizeof big, SPLICE_F_NONBLOCK),
           pos(large));
    // `out` stood at 4 from the first pipe-to-file case, since the cases between gave their own
    // offset or moved nothing; one page of 4096 takes it to 4100.
    r = sp(q[0], 0, out, 0, sizeof big, 0);
    printf("  its page into a file: %ld, position %ld\n", r, pos(out));

    // A file copied through a pipe by splice calls alone, each moving what it can.
    static char pattern[100000], back[sizeof pattern];
    // The values repeat every 251 bytes, which does not divide the page size, so a page that is
    // lost, doubled or out of place shows in the comparison.
    for (unsigned i = 0; i < sizeof pattern; i++) pattern[i] = (char)(i * 7 % 251);
    int src = file(dir, "src", 0, O_RDWR), dst = file(dir, "dst", 0, O_RDWR);
    write(src, pattern, sizeof pattern);
    lseek(src, 0, SEEK_SET);
    long copied = 0, calls = 0;
    // The inner loop empties the pipe of the `a` bytes just put in before the next fill, which
    // could otherwise wait for room. One call asks for 65536 of 100000 bytes, so at least two are
    // needed; 0 at the file's end stops the loop.
    for (long a; (a = sp(src, 0, p[1], 0, 65536, 0)) > 0;) {
        for (long b; a > 0 && (b = sp(p[0], 0, dst, 0, (size_t)a, 0)) > 0; a -= b) copied += b;
        calls++;
    }
    printf("  copied through a pipe: %ld, the same bytes %d, more than one call %d\n", copied,
           pread(dst, back, sizeof back, 0) == (long)sizeof back && memcmp(back, pattern, sizeof back) == 0, calls > 1);
    close(src);
    close(dst);

    int app = file(dir, "app", "x", O_WRONLY | O_APPEND);
    write(p[1], "ab", 2);
    printf("  pipe to a file opened to append: %ld, pipe keeps [%s]\n", sp(p[0], 0, app, 0, 2, 0), drain(p[0]));
    int wo = file(dir, "wo", "x", O_WRONLY);
    printf("  file opened to write, to pipe: %ld\n", sp(wo, 0, p[1], 0, 2, 0));
    int rd = file(dir, "rd", "x", O_RDONLY);
    write(p[1], "ab", 2);
    printf("  pipe to a file opened to read: %ld, pipe keeps [%s]\n", sp(p[0], 0, rd, 0, 2, 0), drain(p[0]));
    printf("  file to file: %ld\n", sp(in, 0, out, 0, 2, 0));
    close(in);
    close(out);
    close(large);
    close(app);
    close(wo);
    close(rd);
    close(p[0]);
    close(p[1]);
    close(q[0]);
    close(q[1]);
}

// Set by the handler and polled by the late writer's loop, hence volatile. It must be 0 before the
// timer is armed, or the writer would not wait for the signal.
static volatile int handled;
static void on_alarm(int s) {
    (void)s;
    handled++;
}

static int late_writer_fd;
static void* late_writer(void* arg) {
    (void)arg;
    while (!handled) usleep(1000);
    // The pause lets the broken-off splice get back to waiting, so that the bytes meet the
    // restarted call and not the first one.
    usleep(20000);
    write(late_writer_fd, "late", 4);
    return 0;
}

static void interrupted(int nul) {
    int p[2], q[2];
    pipe(p);
    pipe(q);
    struct sigaction sa = {0};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    // Fires once after 30 ms, as the interval is zero; each case arms it again. The pipe's write
    // end stays open, so the calls wait for the signal instead of seeing an end of file.
    struct itimerval t = {{0, 0}, {0, 30000}};
    setitimer(ITIMER_REAL, &t, 0);
    long r = sp(p[0], 0, nul, 0, 4, 0);
    printf("  splice from an empty pipe, a handler without SA_RESTART: %ld, handled %d\n", r, handled);
    handled = 0;
    setitimer(ITIMER_REAL, &t, 0);
    r = te(p[0], q[1], 4, 0);
    printf("  tee from an empty pipe, the same: %ld, handled %d\n", r, handled);
    handled = 0;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, 0);
    setitimer(ITIMER_REAL, &t, 0);
    // Set before the thread starts, which reads it without a lock.
    late_writer_fd = p[1];
    pthread_t th;
    pthread_create(&th, 0, late_writer, 0);
    r = sp(p[0], 0, q[1], 0, 100, 0);
    pthread_join(th, 0);
    printf("  with SA_RESTART, made again: %ld, handled %d, [%s]\n", r, handled, drain(q[0]));
    close(p[0]);
    close(p[1]);
    close(q[0]);
    close(q[1]);
}

int main(int argc, char** argv) {
    setvbuf(stdout, 0, _IONBF, 0);
    // A splice into a pipe without a reader then answers EPIPE instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    if (mount_tmpfs_if_asked(argv[1], argc, argv) < 0) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "mount") == 0) continue;
        printf("== %s\n", i == 1 ? "first folder" : "next folder");
        run(argv[i]);
    }

    int p[2], q[2];
    pipe(p);
    pipe(q);
    printf("== pipes\n");
    write(p[1], "xyz", 3);
    long r = sp(p[0], 0, q[1], 0, 100, 0);
    printf("  pipe to pipe: %ld, [%s], source keeps [%s]\n", r, drain(q[0]), drain(p[0]));
    write(p[1], "hello", 5);
    r = te(p[0], q[1], 100, 0);
    printf("  tee: %ld, copy [%s], source keeps [%s]\n", r, drain(q[0]), drain(p[0]));
    write(p[1], "hello", 5);
    // Only "hel" is copied, and the source still holds all of "hello" because tee takes nothing
    // from it.
    r = te(p[0], q[1], 3, 0);
    printf("  tee of 3: %ld, copy [%s], source keeps [%s]\n", r, drain(q[0]), drain(p[0]));
    printf("  tee from an empty pipe, no wait: %ld\n", te(p[0], q[1], 3, SPLICE_F_NONBLOCK));
    printf("  pipe to pipe, empty, no wait: %ld\n", sp(p[0], 0, q[1], 0, 3, SPLICE_F_NONBLOCK));
    // Only the source's own flag asks for no waiting here; the calls pass no flag. It is cleared
    // again afterwards.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    printf("  pipe to pipe, empty, a non-blocking source: %ld\n", sp(p[0], 0, q[1], 0, 3, 0));
    printf("  tee, the same: %ld\n", te(p[0], q[1], 3, 0));
    fcntl(p[0], F_SETFL, 0);

    char a[] = "ab", c[] = "cd", got[16] = {0};
    struct iovec v[2] = {{a, 2}, {c, 2}};
    r = R(vmsplice(p[1], v, 2, 0));
    printf("  vmsplice into a pipe: %ld, [%s]\n", r, drain(p[0]));
    write(p[1], "wxyz", 4);
    struct iovec w = {got, sizeof got};
    // On the read end, vmsplice works the other way and fills the memory. `got` starts as zeros
    // and takes 4 of its 16 bytes, so it stays a terminated string.
    r = R(vmsplice(p[0], &w, 1, 0));
    printf("  vmsplice out of a pipe: %ld, [%s]\n", r, got);
    printf("  vmsplice from an empty pipe, no wait: %ld\n", R(vmsplice(p[0], &w, 1, SPLICE_F_NONBLOCK)));
    printf("  vmsplice of nothing: %ld\n", R(vmsplice(p[1], v, 0, 0)));

    int nul = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDONLY);
    write(p[1], "gone", 4);
    r = sp(p[0], 0, nul, 0, 100, 0);
    printf("  pipe to /dev/null: %ld, pipe keeps [%s]\n", r, drain(p[0]));
    r = sp(zero, 0, p[1], 0, 6, 0);
    printf("  /dev/zero to pipe: %ld, [%s]\n", r, drain(p[0]));

    printf("== errors\n");
    int f = file(argv[argc - 1], "plain", "plain", O_RDONLY);
    int64_t off = 0;
    printf("  length 0, no descriptors: %ld, tee %ld\n", sp(-1, 0, -1, 0, 0, 0), te(-1, -1, 0, 0));
    // 16 is the first bit above the defined flags (1, 2, 4 and 8). With length 0 as well, the
    // answer tells which is tested first: 0 for the length, -22 for the flags.
    printf("  length 0, bad flags: %ld, tee %ld\n", sp(-1, 0, -1, 0, 0, 16), te(-1, -1, 0, 16));
    printf("  bad flags: %ld, tee %ld, vmsplice %ld\n", sp(p[0], 0, q[1], 0, 4, 16), te(p[0], q[1], 4, 16),
           R(vmsplice(p[1], v, 1, 16)));
    printf("  bad input: %ld, bad output %ld, tee %ld, vmsplice %ld\n", sp(-1, 0, q[1], 0, 4, 0),
           sp(p[0], 0, 99, 0, 4, 0), te(99, q[1], 4, 0), R(vmsplice(99, v, 1, 0)));
    // Both faults at once show the order of the checks: EINVAL means the missing pipe is noticed
    // before the pointers are read, EFAULT the reverse.
    printf("  no pipe side: %ld, bad pointers too %ld\n", sp(f, 0, nul, 0, 4, 0),
           sp(f, (int64_t*)8, nul, (int64_t*)8, 4, 0));
    printf("  offset for the input pipe: %ld, for the output pipe %ld, both pipes %ld\n", sp(p[0], &off, nul, 0, 4, 0),
           sp(f, 0, p[1], &off, 4, 0), sp(p[0], &off, q[1], &off, 4, 0));
    printf("  offset for a pipe side, bad pointer: %ld\n", sp(p[0], (int64_t*)8, nul, 0, 4, 0));
    printf("  bad offset pointer, write-only input: %ld\n", sp(p[1], 0, nul, (int64_t*)8, 4, 0));
    printf("  write-only input: %ld, read-only output %ld, tee %ld %ld\n", sp(p[1], 0, q[1], 0, 4, 0),
           sp(p[0], 0, q[0], 0, 4, 0), te(p[1], q[1], 4, 0), te(p[0], q[0], 4, 0));
    printf("  vmsplice into a file: %ld, out of one %ld\n", R(vmsplice(nul, v, 1, 0)), R(vmsplice(f, &w, 1, 0)));
    printf("  pipe into itself: %ld, tee %ld\n", sp(p[0], 0, p[1], 0, 4, 0), te(p[0], p[1], 4, 0));
    printf("  tee with a file: %ld %ld\n", te(f, q[1], 4, 0), te(p[0], nul, 4, 0));
    close(q[0]);
    // The "x" is written first so that tee has something to copy; on an empty source it would wait
    // instead of reaching the missing reader.
    printf("  into a pipe without a reader: %ld, tee %ld, vmsplice %ld\n", sp(f, 0, q[1], 0, 4, 0),
           (write(p[1], "x", 1), te(p[0], q[1], 4, 0)), R(vmsplice(q[1], v, 1, 0)));
    // tee left the "x" in the source; it must go, or the next splice would move it instead of
    // finding the end of file.
    drain(p[0]);
    // This was the only write end, so the empty pipe now answers 0 at once instead of waiting.
    close(p[1]);
    printf("  from an empty pipe without a writer: %ld\n", sp(p[0], 0, nul, 0, 4, 0));
    close(p[0]);
    close(q[1]);

    printf("== signals\n");
    interrupted(nul);
    return 0;
}
