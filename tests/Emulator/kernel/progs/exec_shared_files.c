// A child made by clone with CLONE_FILES but not CLONE_VM shares its
// parent's descriptor table until it execs: the exec gives it a table of
// its own first, so its close-on-exec descriptors close in it alone. The
// parent's pipe opened with O_CLOEXEC after the clone still reads what the
// parent wrote into it once the child has exec'd, and a pipe the new
// program makes at the freed numbers is the child's only.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int go[2];
static const char* self;

static int child(void* unused) {
    (void)unused;
    int fds[2];
    if (read(go[0], fds, sizeof fds) != sizeof fds) _exit(2);
    char a[16], b[16];
    snprintf(a, sizeof a, "%d", fds[0]);
    snprintf(b, sizeof b, "%d", fds[1]);
    execl(self, self, "exec'd", a, b, (char*)0);
    _exit(3);
}

static int closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

int main(int argc, char** argv) {
    setvbuf(stdout, 0, _IONBF, 0);
    self = argv[0];
    if (argc == 4 && strcmp(argv[1], "exec'd") == 0) {
        const int a = atoi(argv[2]), b = atoi(argv[3]);
        const int gone = closed(a) && closed(b);
        int mine[2];
        if (pipe(mine) < 0) return 1;
        const int same = (mine[0] == a && mine[1] == b) || (mine[0] == b && mine[1] == a);
        if (write(mine[1], "child", 5) != 5) return 1;
        printf("the new program: its close-on-exec descriptors closed %d, a pipe of its own at their numbers %d\n",
               gone, same);
        return 0;
    }
    if (pipe(go) < 0) return 1;
    static char stack[1 << 16];
    const int pid = clone(child, stack + sizeof stack, CLONE_FILES | SIGCHLD, 0);
    if (pid < 0) {
        perror("clone");
        return 1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0 || write(fds[1], "parent", 6) != 6) return 1;
    if (write(go[1], fds, sizeof fds) != sizeof fds) return 1;
    int status;
    waitpid(pid, &status, 0);
    printf("the child ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    const int f0 = fcntl(fds[0], F_GETFD), f1 = fcntl(fds[1], F_GETFD);
    char buf[16] = "";
    const long n = read(fds[0], buf, sizeof buf - 1);
    if (n >= 0) buf[n] = 0;
    printf("the parent's pipe after it: F_GETFD %d %d, read %ld [%s]\n", f0, f1, n < 0 ? -(long)errno : n, buf);
    return 0;
}
