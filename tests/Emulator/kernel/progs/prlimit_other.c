// prlimit on another process: its limits read and set (the old ones
// handed back), a CPU limit that then kills it, and the refusals: another
// user's process, a pid nobody has, a soft limit above the hard one. Run
// as root: it drops to another user in a child for the refusal.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* err(int r) {
    return r == 0 ? "ok" : errno == EPERM ? "EPERM" : errno == ESRCH ? "ESRCH" : errno == EINVAL ? "EINVAL" : strerror(errno);
}

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    struct rlimit mine;
    getrlimit(RLIMIT_NOFILE, &mine);
    int ready[2], go[2];
    if (pipe(ready) || pipe(go)) return 1;
    pid_t child = fork();
    if (child == 0) {
        char c;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        struct rlimit r;
        getrlimit(RLIMIT_NOFILE, &r);
        printf("child reads nofile %ld %ld\n", (long)r.rlim_cur, (long)r.rlim_max);
        if (setuid(1000)) _exit(2);
        struct rlimit any = {10, 10};
        const int e = prlimit(getppid(), RLIMIT_NOFILE, &any, NULL);
        printf("unprivileged on its parent: %s\n", err(e));
        while (cpu_now() < 10) {
        }
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    struct rlimit set = {100, 200}, old;
    int r = prlimit(child, RLIMIT_NOFILE, &set, &old);
    printf("set the child's nofile: %s, the old one was its parent's: %s\n", err(r),
           old.rlim_cur == mine.rlim_cur && old.rlim_max == mine.rlim_max ? "yes" : "no");
    struct rlimit back;
    r = prlimit(child, RLIMIT_NOFILE, NULL, &back);
    printf("read back: %s, %ld %ld\n", err(r), (long)back.rlim_cur, (long)back.rlim_max);
    struct rlimit bad = {300, 200};
    r = prlimit(child, RLIMIT_NOFILE, &bad, NULL);
    printf("soft above hard: %s\n", err(r));
    struct rlimit cpu = {1, 1};
    r = prlimit(child, RLIMIT_CPU, &cpu, NULL);
    printf("a CPU limit of 1 s: %s\n", err(r));
    if (write(go[1], "g", 1) != 1) return 1;
    int status;
    waitpid(child, &status, 0);
    printf("the child: %s\n", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed by SIGKILL" : "not killed");
    r = prlimit(child, RLIMIT_NOFILE, NULL, &back);
    printf("the reaped child: %s\n", err(r));
    return 0;
}
