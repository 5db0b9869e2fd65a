// A child that asked for a signal at its parent's death (PR_SET_PDEATHSIG)
// gets it when the thread that made it ends: its process's end, or the end
// of that thread alone while the process lives on; a request made by
// another thread of the child counts the same. Its own children are not
// given the request.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int report[2], ready[2];
static volatile sig_atomic_t got;
static void on_usr1(int s) { got = s; }

static int before = -1, after = -1;
static void* ask(void* arg) {
    (void)arg;
    prctl(PR_GET_PDEATHSIG, &before);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    prctl(PR_GET_PDEATHSIG, &after);
    return NULL;
}

// Run in a new child: asks (itself, or from a second thread that goes on
// waiting) for SIGUSR1 at its parent's death, says it is ready, and waits
// (up to five seconds) for the signal.
static void* idle(void* arg) {
    (void)arg;
    ask(NULL);
    for (;;) pause();
    return NULL;
}
static void child_asking(const char* what, int from_a_thread) {
    signal(SIGUSR1, on_usr1);
    int grandchild = -1;
    if (from_a_thread) {
        pthread_t t;
        pthread_create(&t, NULL, idle, NULL);
        while (after < 0) usleep(1000);
    } else {
        ask(NULL);
    }
    pid_t g = fork();
    if (g == 0) {
        int o = -1;
        prctl(PR_GET_PDEATHSIG, &o);
        _exit(o);
    }
    int st;
    waitpid(g, &st, 0);
    grandchild = WEXITSTATUS(st);
    write(ready[1], "r", 1);
    for (int i = 0; i < 5000 && !got; i++) usleep(1000);
    char line[160];
    int n = snprintf(line, sizeof line, "%s: asked %d then %d, its child %d; signal %d\n", what, before, after,
                     grandchild, got);
    write(report[1], line, n);
    _exit(0);
}

static void child(const char* what) { child_asking(what, 0); }

static void* maker(void* arg) {
    (void)arg;
    if (fork() == 0) child("made by a thread that ends");
    char c;
    read(ready[0], &c, 1);
    return NULL;  // the thread ends, its process lives on
}

int main(void) {
    pipe(report);
    pipe(ready);
    pid_t mid = fork();
    if (mid == 0) {
        if (fork() == 0) child("made by a process that ends");
        char c;
        read(ready[0], &c, 1);
        if (fork() == 0) child_asking("made by a process that ends, asked by its second thread", 1);
        read(ready[0], &c, 1);
        pthread_t t;
        pthread_create(&t, NULL, maker, NULL);
        pthread_join(t, NULL);
        // (The process outlives that thread until its child has answered.)
        char line[160];
        int n = read(report[0], line, sizeof line);
        write(1, line, n);
        _exit(0);
    }
    int st;
    waitpid(mid, &st, 0);
    close(report[1]);
    // The two children of the ended process answer in either order.
    char lines[2][160] = {{0}};
    FILE* in = fdopen(report[0], "r");
    for (int i = 0; i < 2 && fgets(lines[i], sizeof lines[i], in); i++) {}
    int first = strcmp(lines[0], lines[1]) > 0;
    fputs(lines[first], stdout);
    fputs(lines[!first], stdout);
    return 0;
}
