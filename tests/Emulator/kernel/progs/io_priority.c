// I/O priorities: what ioprio_set sets is what ioprio_get reads back, per
// thread, inherited by a child and set on another process or a group; bad
// classes and levels, the
// real-time class without privilege, another user's process and a pid
// nobody has are refused. Run as root: it drops to another user in a
// child for the refusals.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Prints the outcome of each priority call as text, either a class/data pair or an error. The two
// wrappers around the raw system calls are used on the process itself, a thread, a forked child
// and then invalid values. Two pipes keep parent and child in step, and later output depends on
// the priority earlier calls left.
enum { WHO_PROCESS = 1, WHO_PGRP = 2 };
// The class sits above the low 13 bits, which hold the level: PRIO(2, 5) is 16389, which get
// splits back into 2/5.
#define PRIO(cls, data) ((cls) << 13 | (data))

static const char* set(int which, int who, int prio) {
    if (syscall(SYS_ioprio_set, which, who, prio) == 0) return "ok";
    return errno == EINVAL ? "EINVAL" : errno == EPERM ? "EPERM" : errno == ESRCH ? "ESRCH" : strerror(errno);
}

// "class/data", or the error.
static const char* get(int which, int who) {
    // Successful calls share this buffer, so a returned text lasts only until the next one.
    static char text[32];
    long v = syscall(SYS_ioprio_get, which, who);
    if (v < 0) return errno == EINVAL ? "EINVAL" : errno == ESRCH ? "ESRCH" : strerror(errno);
    snprintf(text, sizeof text, "%ld/%ld", v >> 13, v & 0x1fff);
    return text;
}

static void* thread_main(void* arg) {
    (void)arg;
    printf("thread starts at %s\n", get(WHO_PROCESS, 0));
    // Set in its own statement, as the order in which printf's arguments are evaluated is
    // unspecified.
    const char* r = set(WHO_PROCESS, 0, PRIO(3, 0));
    printf("thread sets idle: %s, reads %s\n", r, get(WHO_PROCESS, 0));
    return NULL;
}

int main(void) {
    // Unbuffered, since the child leaves through _exit, which flushes no stdio output.
    setvbuf(stdout, NULL, _IONBF, 0);
    setpgid(0, 0);
    printf("start %s\n", get(WHO_PROCESS, 0));
    const char* r = set(WHO_PROCESS, 0, PRIO(2, 5));
    printf("best effort 5: %s, reads %s\n", r, get(WHO_PROCESS, getpid()));

    pthread_t th;
    pthread_create(&th, NULL, thread_main, NULL);
    pthread_join(th, NULL);
    printf("main after the thread %s\n", get(WHO_PROCESS, 0));

    int ready[2], go[2];
    if (pipe(ready) || pipe(go)) return 1;
    pid_t child = fork();
    if (child == 0) {
        char c;
        printf("child inherits %s\n", get(WHO_PROCESS, 0));
        // Reports that the inherited value is printed, then blocks until the parent has made both
        // of its changes.
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        printf("child reads %s\n", get(WHO_PROCESS, 0));
        if (setuid(1000)) _exit(2);
        r = set(WHO_PROCESS, 0, PRIO(1, 0));
        printf("unprivileged real-time: %s", r);
        r = set(WHO_PROCESS, 0, PRIO(3, 0));
        printf(", idle: %s", r);
        r = set(WHO_PROCESS, getppid(), PRIO(3, 0));
        printf(", on its parent: %s\n", r);
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    r = set(WHO_PROCESS, child, PRIO(2, 1));
    printf("set the child to best effort 1: %s, it reads %s\n", r, get(WHO_PROCESS, child));
    // A group of its own, numbered by its pid, lets the group call reach the child without
    // changing the parent.
    setpgid(child, child);
    r = set(WHO_PGRP, child, PRIO(2, 2));
    printf("set its group to best effort 2: %s, it reads %s\n", r, get(WHO_PROCESS, child));
    if (write(go[1], "g", 1) != 1) return 1;
    // Until it is reaped, the ended child still holds its pid.
    waitpid(child, NULL, 0);
    r = set(WHO_PROCESS, child, 0);
    printf("the ended child: %s, %s\n", r, get(WHO_PROCESS, child));

    r = set(WHO_PROCESS, 0, PRIO(1, 7));
    printf("root real-time 7: %s, reads %s\n", r, get(WHO_PROCESS, 0));
    // Class 0 takes no level but 0.
    r = set(WHO_PROCESS, 0, PRIO(0, 1));
    printf("none with a level: %s", r);
    r = set(WHO_PROCESS, 0, PRIO(5, 0));
    printf(", class 5: %s", r);
    r = set(9, 0, 0);
    printf(", which 9: %s, %s\n", r, get(9, 0));
    r = set(WHO_PROCESS, 0, 0);
    printf("back to none: %s, reads %s, the group %s\n", r, get(WHO_PROCESS, 0), get(WHO_PGRP, 0));
    return 0;
}
