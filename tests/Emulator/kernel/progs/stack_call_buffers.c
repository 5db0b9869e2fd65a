// System calls whose buffers lie in stack pages the program has not touched
// yet: below the main thread's stack and below a MAP_GROWSDOWN map. The
// stack grows for the call's copy as it does for the program's own access,
// in both directions (a write from such a buffer sends zeros), within
// RLIMIT_STACK; past it the call answers EFAULT and nothing grows. Built
// without stack probes, and every buffer lies below all the program touched
// before it, so only the calls can grow the stack there.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define KiB 1024ul
#define MiB (1024ul * 1024ul)

static char* top;  // main's frame: the main stack

static char* below(char* from, unsigned long bytes) {
    return (char*)(((uintptr_t)from - bytes) & ~(uintptr_t)4095);
}

// The map holding addr, as the maps file lists it: its start (0: none), end
// and name.
static uintptr_t map_of(const void* addr, uintptr_t* end, char* name) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return 0;
    uintptr_t found = 0, lo, hi;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        int at = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s%n", &lo, &hi, &at) < 2 || (uintptr_t)addr < lo ||
            (uintptr_t)addr >= hi)
            continue;
        found = lo;
        if (end) *end = hi;
        if (name) sscanf(line + at, "%s", name);
    }
    fclose(f);
    return found;
}

static uintptr_t map_start(const void* addr) { return map_of(addr, NULL, NULL); }

static unsigned char pattern(size_t i) { return (unsigned char)(i * 7 % 251 + 1); }

static int matches(const char* p, size_t n, size_t from) {
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)p[i] != pattern(from + i)) return 0;
    return 1;
}

static int zeros(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return 0;
    return 1;
}

static void answer(const char* what, long r) {
    if (r < 0)
        printf("%s: %s\n", what, strerror(errno));
    else
        printf("%s: %ld\n", what, r);
}

static void segv(int sig) {
    (void)sig;
    static const char m[] = "SIGSEGV\n";
    write(1, m, sizeof m - 1);
    _exit(3);
}

static char file_bytes[128 * 1024];
static char back[64 * 1024];

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    signal(SIGSEGV, segv);
    top = (char*)__builtin_frame_address(0);
    struct rlimit rl;
    getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = 8 * MiB;
    if (setrlimit(RLIMIT_STACK, &rl) != 0) perror("setrlimit");

    for (size_t i = 0; i < sizeof file_bytes; i++) file_bytes[i] = (char)pattern(i);
    int file = open("stack_call_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || write(file, file_bytes, sizeof file_bytes) != (ssize_t)sizeof file_bytes) {
        perror("file");
        return 1;
    }
    int pipes[2], socks[2];
    // (A read back after a write that failed finds nothing: it must not wait.)
    if (pipe2(pipes, O_NONBLOCK) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, socks) != 0) {
        perror("pipe");
        return 1;
    }

    // Main stack: each buffer below the last.
    char* p = below(top, 512 * KiB);
    long r = pread(file, p, sizeof file_bytes, 0);
    answer("read of a file", r);
    printf(" its bytes %d, the stack reaches it %d\n", r > 0 && matches(p, (size_t)r, 0), map_start(top) <= (uintptr_t)p);

    p = below(top, 1 * MiB);
    write(pipes[1], file_bytes, 3000);
    r = read(pipes[0], p, 64 * KiB);
    answer("read of a pipe", r);
    printf(" its bytes %d\n", r > 0 && matches(p, (size_t)r, 0));

    p = below(top, 1536 * KiB);
    send(socks[1], file_bytes + 5, 1000, 0);
    r = recv(socks[0], p, 4096, 0);
    answer("recv", r);
    printf(" its bytes %d\n", r > 0 && matches(p, (size_t)r, 5));

    p = below(top, 2 * MiB);
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    r = syscall(SYS_getdents64, dir, p, 32 * KiB);
    int named = 0;
    for (long at = 0; r > 0 && at < r;) {
        struct {
            uint64_t ino;
            int64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[];
        }* d = (void*)(p + at);
        named |= strcmp(d->name, "stack_call_file") == 0;
        at += d->reclen;
    }
    close(dir);
    printf("getdents64 read some %d, the file among them %d\n", r > 0, named);

    p = below(top, 2560 * KiB);
    r = stat("stack_call_file", (struct stat*)p);
    answer("stat", r);
    printf(" its size %ld\n", (long)((struct stat*)p)->st_size);

    // The other direction: a write from pages never touched sends zeros.
    p = below(top, 3 * MiB);
    r = write(pipes[1], p, 8192);
    answer("write from untouched pages", r);
    printf(" read back %ld, zeros %d\n", (long)read(pipes[0], back, 8192), zeros(back, 8192));

    // A buffer from two pages below the stack's lowest into its mapped part.
    p = below(top, 3 * MiB) - 2 * 4096 + 100;
    r = pread(file, p, 16 * KiB, 0);
    answer("read across the stack's end", r);
    printf(" its bytes %d\n", r > 0 && matches(p, (size_t)r, 0));

    // Far below the lowest page (more than a megabyte between).
    p = below(top, 6 * MiB);
    r = pread(file, p, 4096, 4096);
    answer("read far below the stack", r);
    printf(" its bytes %d, the stack reaches it %d\n", r > 0 && matches(p, (size_t)r, 4096),
           map_start(top) <= (uintptr_t)p);

    // Past RLIMIT_STACK: EFAULT, no signal, and the stack stays as it was;
    // also for a buffer that reaches from there up into the limit.
    const uintptr_t lowest = map_start(top);
    answer("read past the limit", pread(file, below(top, 12 * MiB), 4096, 0));
    answer("write past the limit", write(pipes[1], below(top, 12 * MiB), 4096));
    p = below(top, 9 * MiB);
    answer("read from past the limit into it", pread(file, p, 2 * MiB + 4096, 0));
    answer("write from past the limit into it", write(pipes[1], p, 2 * MiB + 4096));
    printf(" the stack as it was %d\n", map_start(top) == lowest);
    p = below(top, 7 * MiB);
    r = pread(file, p, 4096, 0);
    answer("read within the limit after", r);
    printf(" its bytes %d\n", r > 0 && matches(p, (size_t)r, 0));

    // A map made with MAP_GROWSDOWN, with free space below it.
    char* room = mmap(NULL, 16 * MiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(room, 16 * MiB);
    char* g = mmap(room + 16 * MiB - 8 * 4096, 4 * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED, -1, 0);
    // (Next to it, memory alike that does not grow.)
    char* next = mmap(g + 4 * 4096, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (g == MAP_FAILED || next == MAP_FAILED) {
        perror("MAP_GROWSDOWN");
        return 1;
    }
    char name[256] = "", stack_name[256] = "";
    uintptr_t end = 0;
    map_of(g, &end, name);
    map_of(top, NULL, stack_name);
    printf("the main stack's name %s, the map's \"%s\", apart from its neighbour %d\n", stack_name, name,
           end == (uintptr_t)next);
    p = below(g, 64 * KiB);
    r = pread(file, p, 8192, 100);
    answer("read below a MAP_GROWSDOWN map", r);
    printf(" its bytes %d, the map reaches it %d\n", r > 0 && matches(p, (size_t)r, 100),
           map_start(g) <= (uintptr_t)p);
    p = below(g, 128 * KiB);
    r = write(pipes[1], p, 4096);
    answer("write from below it", r);
    printf(" read back %ld, zeros %d\n", (long)read(pipes[0], back, 4096), zeros(back, 4096));
    p = below(g, 256 * KiB);
    p[0] = 9;
    printf("a store below it reads back %d\n", p[0]);
    const uintptr_t g_lowest = map_start(g);
    answer("read past the limit below it", pread(file, below(g, 12 * MiB), 4096, 0));
    printf(" the map as it was %d\n", map_start(g) == g_lowest);
    // Only private anonymous memory grows down.
    void* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0);
    answer("MAP_GROWSDOWN of shared memory", shared == MAP_FAILED ? -1 : 0);
    void* of_file = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, file, 0);
    answer("MAP_GROWSDOWN of a file", of_file == MAP_FAILED ? -1 : 0);
    unlink("stack_call_file");
    return 0;
}
