// Processes and threads one after another at the same guest addresses:
// each writes its own mark into pages there and ends, and the next one
// (which may run on what the last one left behind) must see only its own
// memory there: fresh zeros where it maps anew, a fault where it maps
// nothing.  A few pages and more pages than a thread's record of what it
// filled holds.
#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define AT ((char*)0x5a0000000000ul)

static char* map_at(long pages) {
    char* p = mmap(AT, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == AT ? p : NULL;
}

static void mark(char* p, long pages, char c) {
    for (long i = 0; i < pages; i++) p[i * 4096 + 8] = c;
}

// How many of the pages hold anything but zero at the mark.
static long marked(const char* p, long pages) {
    long n = 0;
    for (long i = 0; i < pages; i++) n += p[i * 4096 + 8] != 0;
    return n;
}

static sigjmp_buf fault_jump;
static void on_fault(int sig) { siglongjmp(fault_jump, sig); }

// Whether reading the first page faults.
static int first_faults(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fault;
    sigaction(SIGSEGV, &sa, NULL);
    if (sigsetjmp(fault_jump, 1)) return 1;
    volatile char c = AT[8];
    (void)c;
    return 0;
}

// Runs f in a child and gives its exit status.
static int in_child(int (*f)(long), long pages) {
    pid_t c = fork();
    if (c == 0) _exit(f(pages));
    int st;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

static int writer(long pages) {
    char* p = map_at(pages);
    if (!p) return 2;
    mark(p, pages, 'A');
    return marked(p, pages) == pages ? 0 : 3;
}

static int fresh_reader(long pages) {
    char* p = map_at(pages);
    if (!p) return 2;
    return marked(p, pages) == 0 ? 0 : 4;
}

static int unmapped_reader(long pages) {
    (void)pages;
    return first_faults() ? 0 : 5;
}

static long thread_pages;
static void* thread_writer(void* arg) {
    (void)arg;
    mark(AT, thread_pages, 'T');
    return NULL;
}
static void* thread_reader(void* arg) {
    (void)arg;
    return (void*)(intptr_t)marked(AT, thread_pages);
}

int main(void) {
    long sizes[] = {16, 3000};
    for (int i = 0; i < 2; i++) {
        long pages = sizes[i];
        int w = in_child(writer, pages);
        int fresh = in_child(fresh_reader, pages);
        int w2 = in_child(writer, pages);
        int gone = in_child(unmapped_reader, pages);
        printf("%ld pages: writer %d, then a fresh map reads %s, writer %d, then no map %s\n", pages, w,
               fresh == 0 ? "zeros" : "another's marks", w2, gone == 0 ? "faults" : "reads");
        // Threads of one process: the map is made anew between them.
        thread_pages = pages;
        pthread_t t;
        if (!map_at(pages)) return 1;
        pthread_create(&t, NULL, thread_writer, NULL);
        pthread_join(t, NULL);
        munmap(AT, pages * 4096);
        if (!map_at(pages)) return 1;
        void* seen;
        pthread_create(&t, NULL, thread_reader, NULL);
        pthread_join(t, &seen);
        printf("%ld pages: a thread after a thread that wrote reads %ld marked\n", pages, (long)(intptr_t)seen);
        munmap(AT, pages * 4096);
    }
    return 0;
}
