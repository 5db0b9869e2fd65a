// The CPUs sched_setaffinity allows are the ones sched_getaffinity and
// /proc/<pid>/status read back, per thread, inherited by a child and set
// on another process; an empty or offline-only set, a pid nobody has and
// another user's process are refused. Run with 15 processors, as the
// status file's mask is as wide as their number.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets CPU masks on the calling thread, a child and a parent, and prints what the kernel reports
// back after each step. set_cpus builds and applies a mask, cpus_of reads one back as text, and
// err names the failure from errno, which it consults only for a nonzero result. Two pipes keep
// parent and child in step, so the order of the printed lines is fixed.
static const char* err(int r) {
    return r == 0 ? "ok" : errno == EINVAL ? "EINVAL" : errno == ESRCH ? "ESRCH" : errno == EPERM ? "EPERM" : strerror(errno);
}

// A pid of 0 means the calling thread, not the whole process. With n 0 the array is never touched,
// so NULL is fine and the mask stays empty.
static int set_cpus(pid_t pid, const int* cpus, int n) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int i = 0; i < n; i++) CPU_SET(cpus[i], &s);
    return sched_setaffinity(pid, sizeof s, &s);
}

// The CPUs allowed, as a list, or the error.
static const char* cpus_of(pid_t pid) {
    // Shared by all calls: the next one overwrites the text, so a result has to be printed before
    // asking again.
    static char text[256];
    cpu_set_t s;
    if (sched_getaffinity(pid, sizeof s, &s)) return err(-1);
    text[0] = 0;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &s)) snprintf(text + strlen(text), sizeof text - strlen(text), "%s%d", text[0] ? "," : "", i);
    return text;
}

static void status_lines(const char* what, pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) {
        printf("%s: no status\n", what);
        return;
    }
    // The 12-character prefix matches both the mask line and the Cpus_allowed_list line; each
    // keeps its own newline.
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "Cpus_allowed", 12)) printf("%s: %s", what, line);
    fclose(f);
}

static void* thread_main(void* arg) {
    (void)arg;
    // A new thread takes its creator's mask, which main has narrowed to CPU 0 by then.
    printf("thread starts with %s\n", cpus_of(0));
    const int two[] = {0, 1};
    const int r = set_cpus(0, two, 2);
    printf("thread sets 0,1: %s, reads %s\n", err(r), cpus_of(0));
    return NULL;
}

int main(void) {
    // Unbuffered, so fork cannot copy pending output into the child and have it printed twice.
    setvbuf(stdout, NULL, _IONBF, 0);
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    printf("at start, every online one: %s\n", CPU_COUNT(&all) == sysconf(_SC_NPROCESSORS_ONLN) ? "yes" : "no");
    const int some[] = {0, 1, 3};
    int r = set_cpus(0, some, 3);
    printf("set 0,1,3: %s, reads %s\n", err(r), cpus_of(0));
    status_lines("self", getpid());
    const int zero[] = {0};
    r = set_cpus(0, zero, 1);
    printf("set 0: %s, reads %s\n", err(r), cpus_of(0));

    pthread_t th;
    pthread_create(&th, NULL, thread_main, NULL);
    pthread_join(th, NULL);
    printf("main after the thread: %s\n", cpus_of(0));

    int ready[2], go[2];
    if (pipe(ready) || pipe(go)) return 1;
    pid_t child = fork();
    if (child == 0) {
        char c;
        printf("child inherits %s\n", cpus_of(0));
        // Reports that the inherited mask is printed, then blocks until the parent has changed it
        // to CPU 2.
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        printf("child reads %s\n", cpus_of(0));
        // Giving up root also drops the capability to set other users' processes, so the call on
        // the parent, still under its old user, is refused.
        if (setuid(1000)) _exit(2);
        const int one[] = {1};
        r = set_cpus(getppid(), one, 1);
        printf("unprivileged on its parent: %s\n", err(r));
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    const int two[] = {2};
    r = set_cpus(child, two, 1);
    printf("set the child to 2: %s, it reads %s\n", err(r), cpus_of(child));
    status_lines("child", child);
    if (write(go[1], "g", 1) != 1) return 1;
    // The child must be reaped before the next call, since a zombie's pid can still be found.
    waitpid(child, NULL, 0);
    r = set_cpus(child, two, 1);
    printf("the ended child: %s, %s\n", err(r), cpus_of(child));

    r = set_cpus(0, NULL, 0);
    printf("an empty set: %s\n", err(r));
    // The highest number the set can hold; with no online CPU in the mask the call fails and the
    // earlier mask, CPU 0, stays.
    const int offline[] = {CPU_SETSIZE - 1};
    r = set_cpus(0, offline, 1);
    printf("an offline one only: %s, reads %s\n", err(r), cpus_of(0));
    return 0;
}
