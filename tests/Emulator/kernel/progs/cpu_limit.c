// RLIMIT_CPU: a process past its soft limit gets SIGXCPU, again every
// second with the soft limit moved on a second each time, and SIGKILL at
// the hard one; one whose limits are equal is killed at once; the limit
// passes to a child made after it is set, and a soft limit above the hard
// one is refused.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t xcpu;

static void on_xcpu(int sig) {
    (void)sig;
    xcpu++;
    struct rlimit r;
    getrlimit(RLIMIT_CPU, &r);
    char line[64];
    int n = snprintf(line, sizeof line, "SIGXCPU %d, the soft limit now %ld\n", (int)xcpu, (long)r.rlim_cur);
    if (write(1, line, (size_t)n) != n) _exit(3);
}

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void report(const char* what, int status) {
    if (WIFSIGNALED(status))
        printf("%s: killed by %s\n", what, WTERMSIG(status) == SIGKILL ? "SIGKILL" : strsignal(WTERMSIG(status)));
    else
        printf("%s: exited %d\n", what, WEXITSTATUS(status));
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXCPU, on_xcpu);
        struct rlimit r = {1, 3};
        if (setrlimit(RLIMIT_CPU, &r)) _exit(2);
        while (cpu_now() < 10) {
        }
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    report("soft 1, hard 3", status);

    // Set before the fork: the child takes it with it.
    struct rlimit one = {1, 1};
    setrlimit(RLIMIT_CPU, &one);
    child = fork();
    if (child == 0) {
        while (cpu_now() < 10) {
        }
        _exit(0);
    }
    waitpid(child, &status, 0);
    report("a child of a process with 1 and 1", status);

    struct rlimit bad = {5, 4};
    errno = 0;
    const int r = setrlimit(RLIMIT_CPU, &bad);
    printf("soft above hard: %d %s\n", r, errno == EINVAL ? "EINVAL" : strerror(errno));
    return 0;
}
