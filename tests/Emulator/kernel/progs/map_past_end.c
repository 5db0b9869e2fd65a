// A shared or a private map of a file that reaches past the file's end: the
// bytes in the file are the file's (another descriptor's writes show, also
// once the file grows, in a private map's pages no store has copied yet,
// and once the pages are dropped with MADV_DONTNEED), and a page wholly
// past the end cannot be touched: a load, a store or a call there raises
// SIGBUS (BUS_ADRERR), also a store from a child forked meanwhile, a call
// copying from or into it fails with EFAULT, and so does a futex call on a
// word there (a wait, which reads it, and a wake-op, which updates it).
// Once the file has grown over the page, its bytes run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PG 4096

static sigjmp_buf at;
static volatile int code, signo;

static void on_bus(int sig, siginfo_t* info, void* ctx) {
    (void)ctx;
    signo = sig;
    code = info->si_code;
    siglongjmp(at, 1);
}

// store: 0 a load, 1 a store, 2 a call to there.
static const char* touch(volatile char* p, int store) {
    code = signo = 0;
    if (sigsetjmp(at, 1)) return signo == SIGILL ? "SIGILL" : signo == SIGBUS && code == BUS_ADRERR ? "SIGBUS" : "other signal";
    if (store == 2)
        ((void (*)(void))p)();
    else if (store)
        *p = 1;
    else
        (void)*p;
    return "none";
}

// A store from a child forked meanwhile: the page is the parent's and the
// child's both until a store copies it, and there is nothing to copy.
static const char* store_in_child(volatile char* p) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(strcmp(touch(p, 1), "SIGBUS") == 0 ? 7 : 1);
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? "SIGBUS" : "other";
}

static const char* efault(long rc) { return rc < 0 && errno == EFAULT ? "EFAULT" : "other"; }

int main(void) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, 0);
    sigaction(SIGILL, &sa, 0);
    static const struct {
        const char* name;
        int access, prot, flags;
    } kinds[] = {
        {"read-only file, map to read", O_RDONLY, PROT_READ, MAP_SHARED},
        {"read-write file, map to read", O_RDWR, PROT_READ, MAP_SHARED},
        {"read-write file, map to write", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED},
        {"read-only file, private map to read", O_RDONLY, PROT_READ, MAP_PRIVATE},
        {"read-only file, private map to write", O_RDONLY, PROT_READ | PROT_WRITE, MAP_PRIVATE},
        {"read-only file, map to run", O_RDONLY, PROT_READ | PROT_EXEC, MAP_SHARED},
        {"read-only file, private map to run", O_RDONLY, PROT_READ | PROT_EXEC, MAP_PRIVATE},
    };
    for (unsigned k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        char path[] = "/tmp/past-end-XXXXXX";
        int w = mkstemp(path);
        char fill[100];
        memset(fill, 'a', sizeof fill);
        int fd = w >= 0 && write(w, fill, sizeof fill) == sizeof fill ? open(path, kinds[k].access) : -1;
        int pp[2];
        volatile char* p = fd >= 0 && pipe(pp) == 0 ? mmap(0, 3 * PG, kinds[k].prot, kinds[k].flags, fd, 0) : MAP_FAILED;
        if (p == MAP_FAILED) {
            printf("%s: map failed\n", kinds[k].name);
            continue;
        }
        const int writable = kinds[k].prot & PROT_WRITE;
        pwrite(w, "Z", 1, 0);
        const int seen = p[0] == 'Z';
        const char* load = touch(p + PG, 0);
        const char* store = writable ? touch(p + PG, 1) : "-";
        const char* child_store = writable ? store_in_child(p + PG) : "-";
        const char* run = kinds[k].prot & PROT_EXEC ? touch(p + PG, 2) : "-";
        const char* out = efault(write(pp[1], (const void*)(p + PG), 1));
        const char* in = "-";
        if (writable) {
            write(pp[1], "q", 1);
            in = efault(read(pp[0], (void*)(p + PG), 1));
        }
        // (A wait that reads a zero there would block: the timeout only
        // turns that into a wrong line.)
        struct timespec second = {1, 0};
        const char* wait = efault(syscall(SYS_futex, (void*)(p + PG), FUTEX_WAIT, 0, &second, 0, 0));
        int word = 0;
        const char* wake_op = efault(syscall(SYS_futex, &word, FUTEX_WAKE_OP, 1, 1, (void*)(p + PG),
                                             FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0)));
        // Dropped, the pages are the file's again (a private map's stored
        // page too): the page past the end still has no bytes, and another
        // descriptor's write shows.
        if (writable) p[0] = 's';
        madvise((void*)p, 3 * PG, MADV_DONTNEED);
        pwrite(w, "Y", 1, 0);
        const int dropped_seen = p[0] == 'Y';
        const char* dropped_load = touch(p + PG, 0);
        // The file grown over the next page: that page is the file's now.
        const int grown = ftruncate(w, 2 * PG) == 0 && pwrite(w, "G", 1, PG) == 1 && strcmp(touch(p + PG, 0), "none") == 0 &&
                          p[PG] == 'G';
        // Its bytes run now ('G' and zeros: an undefined instruction).
        const char* grown_run = kinds[k].prot & PROT_EXEC ? touch(p + PG, 2) : "-";
        printf("%s: another's write seen %d; past the end: load %s, store %s (in a child %s), run %s, copy out %s, "
               "copy in %s; futex wait %s, wake-op %s; dropped, load %s, another's write seen %d; once grown, its "
               "bytes %d, run %s; beyond, load %s\n",
               kinds[k].name, seen, load, store, child_store, run, out, in, wait, wake_op, dropped_load, dropped_seen,
               grown, grown_run, touch(p + 2 * PG, 0));
        munmap((void*)p, 3 * PG);
        close(pp[0]);
        close(pp[1]);
        close(fd);
        close(w);
        unlink(path);
    }
    return 0;
}
