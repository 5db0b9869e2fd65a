// The largest resident size, ru_maxrss: the process's own, a child's that
// touched 40 MiB (told by wait4 and by RUSAGE_CHILDREN), a child's whose
// grandchild did, one that did before it exec'd a small program, and
// ones whose thread did and ended before the process's last thread.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#define BIG (40L << 20)

static void touch_big(void) {
    volatile char* p = malloc(BIG);
    for (long i = 0; i < BIG; i += 4096) p[i] = 1;
}

static void* touch_big_thread(void* arg) {
    (void)arg;
    touch_big();
    return NULL;
}

static void* sleep_then_exit(void* arg) {
    (void)arg;
    usleep(100000);
    _exit(0);
}

static long child_maxrss(pid_t c, int* code) {
    struct rusage ru;
    int st;
    wait4(c, &st, 0, &ru);
    *code = WEXITSTATUS(st);
    return ru.ru_maxrss;
}

int main(int argc, char** argv) {
    if (argc > 1) return 3;  // (the small program exec'd)
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    printf("children before any: %ld\n", ru.ru_maxrss);
    getrusage(RUSAGE_SELF, &ru);
    long self = ru.ru_maxrss;
    printf("self: %s\n", self > 100 && self < BIG / 1024 ? "some" : "other");
    errno = 0;
    printf("thread: %d %d\n", getrusage(RUSAGE_THREAD, &ru), errno);
    int code;
    pid_t c = fork();
    if (c == 0) {
        touch_big();
        _exit(0);
    }
    long m = child_maxrss(c, &code);
    printf("a child that touched 40 MiB: %s\n", m >= BIG / 1024 ? "at least that" : "less");
    getrusage(RUSAGE_CHILDREN, &ru);
    printf("children: %s\n", ru.ru_maxrss == m ? "the same" : "other");
    getrusage(RUSAGE_SELF, &ru);
    printf("self after: %s\n", ru.ru_maxrss < BIG / 1024 ? "its own" : "other");
    c = fork();
    if (c == 0) {
        pid_t g = fork();
        if (g == 0) {
            touch_big();
            _exit(0);
        }
        waitpid(g, NULL, 0);
        _exit(0);
    }
    m = child_maxrss(c, &code);
    printf("a child whose child did: %s\n", m >= BIG / 1024 ? "at least that" : "less");
    c = fork();
    if (c == 0) {
        touch_big();
        execl(argv[0], argv[0], "small", (char*)NULL);
        _exit(1);
    }
    m = child_maxrss(c, &code);
    printf("a child that did before an exec: %s, exit %d\n", m >= BIG / 1024 ? "at least that" : "less", code);
    c = fork();
    if (c == 0) {
        pthread_t t;
        pthread_create(&t, NULL, touch_big_thread, NULL);
        pthread_join(t, NULL);
        _exit(0);
    }
    m = child_maxrss(c, &code);
    printf("a child whose thread did and ended first: %s\n", m >= BIG / 1024 ? "at least that" : "less");
    c = fork();
    if (c == 0) {
        // The thread that touched ends first; the one that ends the
        // process is another thread, and the main thread is gone by then.
        pthread_t t;
        pthread_create(&t, NULL, touch_big_thread, NULL);
        pthread_join(t, NULL);
        pthread_create(&t, NULL, sleep_then_exit, NULL);
        pthread_exit(NULL);
    }
    m = child_maxrss(c, &code);
    printf("a child whose other thread ended it: %s\n", m >= BIG / 1024 ? "at least that" : "less");
    return 0;
}
