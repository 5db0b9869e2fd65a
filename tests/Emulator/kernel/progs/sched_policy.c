// Scheduling policies of ordinary threads: SCHED_BATCH and SCHED_IDLE are
// set and read back, per thread, inherited, with SCHED_RESET_ON_FORK
// taking a negative nice value from a child; priorities other than 0,
// unknown policies and pids, another user's process and leaving
// SCHED_IDLE without privilege are refused. Run as root: it drops to
// another user in a child for the refusals.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Walks one process through a fixed chain of policy changes and prints each answer as text. Each
// step starts from the policy the one before left, so the order matters: the thread inherits
// batch, and the forked child inherits idle. Failures are named from errno, so a result has to be
// turned into text before another call fails.
static const char* err(int r) {
    return r >= 0 ? "ok" : errno == EINVAL ? "EINVAL" : errno == ESRCH ? "ESRCH" : errno == EPERM ? "EPERM" : strerror(errno);
}

static int set(pid_t pid, int policy, int prio) {
    struct sched_param p = {prio};
    return sched_setscheduler(pid, policy, &p);
}

static const char* policy_of(pid_t pid) {
    // One shared buffer that the next call overwrites, so a printf can take only one result from
    // here.
    static char text[32];
    int p = sched_getscheduler(pid);
    if (p < 0) return err(p);
    // The kernel reports the reset flag ORed into the policy: 0x40000005 splits into base 5 and
    // the flag, giving "idle+reset".
    const int base = p & ~SCHED_RESET_ON_FORK;
    snprintf(text, sizeof text, "%s%s", base == SCHED_OTHER ? "other" : base == SCHED_BATCH ? "batch" : base == SCHED_IDLE ? "idle" : "?",
             p & SCHED_RESET_ON_FORK ? "+reset" : "");
    return text;
}

static void* thread_main(void* arg) {
    (void)arg;
    printf("thread starts %s\n", policy_of(0));
    // Pid 0 means the calling thread alone, so main must still read batch after the join.
    const int r = set(0, SCHED_OTHER, 0);
    printf("thread sets other: %s, reads %s\n", err(r), policy_of(0));
    return NULL;
}

int main(void) {
    // Unbuffered, so fork copies no pending output and the child's _exit loses none.
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("start %s, max %d min %d for batch, idle %d\n", policy_of(0), sched_get_priority_max(SCHED_BATCH),
           sched_get_priority_min(SCHED_BATCH), sched_get_priority_max(SCHED_IDLE));
    int r = set(0, SCHED_BATCH, 0);
    printf("batch: %s, reads %s\n", err(r), policy_of(getpid()));
    pthread_t th;
    pthread_create(&th, NULL, thread_main, NULL);
    pthread_join(th, NULL);
    printf("main after the thread %s\n", policy_of(0));
    struct sched_param p = {0};
    r = sched_setparam(0, &p);
    printf("setparam 0: %s, still %s\n", err(r), policy_of(0));
    p.sched_priority = 5;
    r = sched_setparam(0, &p);
    printf("setparam 5: %s\n", err(r));
    r = set(0, SCHED_BATCH, 3);
    printf("batch priority 3: %s", err(r));
    r = set(0, 17, 0);
    printf(", policy 17: %s", err(r));
    r = set(-1, SCHED_BATCH, 0);
    printf(", pid -1: %s\n", err(r));

    // Without a negative nice value here, the child's reset to 0 would not show.
    setpriority(PRIO_PROCESS, 0, -5);
    r = set(0, SCHED_IDLE | SCHED_RESET_ON_FORK, 0);
    printf("idle, reset on fork: %s, reads %s\n", err(r), policy_of(0));
    pid_t child = fork();
    if (child == 0) {
        printf("child: %s, nice %d\n", policy_of(0), getpriority(PRIO_PROCESS, 0));
        // Dropped only in the child: the parent needs its privilege to leave idle at the end.
        if (setuid(1000)) _exit(1);
        r = set(0, SCHED_OTHER, 0);
        printf("unprivileged out of idle: %s", err(r));
        r = set(0, SCHED_IDLE, 0);
        printf(", into idle: %s", err(r));
        r = set(getppid(), SCHED_OTHER, 0);
        printf(", on its parent: %s\n", err(r));
        _exit(0);
    }
    // Reaps the child first, so its pid no longer names a process and the lookup gives ESRCH.
    waitpid(child, NULL, 0);
    printf("the ended child: %s\n", policy_of(child));
    r = set(0, SCHED_OTHER, 0);
    printf("back to other: %s, reads %s\n", err(r), policy_of(0));
    return 0;
}
