// An open of a named FIFO that waits for its other end, and the signals
// that come meanwhile: a handler with SA_RESTART lets the open go on until
// a writer comes (one the handler itself calls), a handler without it
// breaks the open off with EINTR, and a fatal signal (an alarm, a kill from
// another process) ends the process in its open. Should the open never be
// broken off, a writer comes after 10 s so that the run still ends, and the
// lines say so. With "mount" after the folder, the folder is a tmpfs
// mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io_setup.h"

static char fifo[256];
static volatile int handled;
static int to_writer = -1;

static void on_alarm(int s) {
    (void)s;
    handled++;
    if (to_writer >= 0) (void)!write(to_writer, "h", 1);
}

static void alarm_soon(void) {
    struct itimerval it = {{0, 0}, {0, 50 * 1000}};
    setitimer(ITIMER_REAL, &it, 0);
}

// A process that opens the FIFO to write `text` once a byte comes on `from`
// (or once 10 s have passed with none): its code says which.
static pid_t writer_after(int from, const char* text) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        struct pollfd p = {from, POLLIN, 0};
        const int told = poll(&p, 1, 10000) == 1;
        char b;
        if (told && read(from, &b, 1) == 1 && b == 'q') _exit(0);
        int fd = open(fifo, O_WRONLY);
        if (fd >= 0) {
            (void)!write(fd, text, strlen(text));
            close(fd);
        }
        _exit(told ? 2 : 1);
    }
    return pid;
}

static int code_of(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

static void handled_with(int flags) {
    int p[2];
    (void)!pipe(p);
    struct sigaction sa = {0};
    sa.sa_handler = on_alarm;
    sa.sa_flags = flags;
    sigaction(SIGALRM, &sa, 0);
    handled = 0;
    // With SA_RESTART the handler calls the writer; without, nothing does.
    to_writer = flags & SA_RESTART ? p[1] : -1;
    pid_t w = writer_after(p[0], flags & SA_RESTART ? "called by the handler" : "came after 10 s");
    alarm_soon();
    int fd = open(fifo, O_RDONLY);
    const int e = errno;
    printf("%s:\n  open answered %s", flags & SA_RESTART ? "SA_RESTART" : "no SA_RESTART",
           fd >= 0 ? "a descriptor" : strerror(e));
    if (fd >= 0) {
        char b[64] = "";
        long n;
        while ((n = read(fd, b, sizeof b - 1)) < 0 && errno == EINTR) {
        }
        b[n > 0 ? n : 0] = 0;
        printf(", read \"%s\"", b);
        close(fd);
    }
    printf(", handled %d\n", handled);
    to_writer = -1;
    (void)!write(p[1], "q", 1);
    code_of(w);
    close(p[0]);
    close(p[1]);
}

// A child that opens the FIFO with SIGALRM's default action, ended by its
// own alarm or by a kill from its parent.
static void fatal(int by_kill) {
    int p[2];
    (void)!pipe(p);
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        signal(SIGALRM, SIG_DFL);
        if (!by_kill) alarm_soon();
        int fd = open(fifo, O_RDONLY);
        _exit(fd >= 0 ? 3 : 4);
    }
    pid_t w = writer_after(p[0], "");
    if (by_kill) {
        usleep(50 * 1000);
        kill(c, SIGTERM);
    }
    const int code = code_of(c);
    (void)!write(p[1], "q", 1);
    const int rescued = code_of(w) == 1;
    printf("%s:\n  the child %s %d, a writer had to come %d\n", by_kill ? "a kill" : "an alarm",
           code < 0 ? "ended by signal" : "exited with", code < 0 ? -code : code, rescued);
    close(p[0]);
    close(p[1]);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    snprintf(fifo, sizeof fifo, "%s/fifo-open-signal", dir);
    unlink(fifo);
    if (mkfifo(fifo, 0600) != 0) {
        perror("mkfifo");
        return 1;
    }
    handled_with(SA_RESTART);
    handled_with(0);
    fatal(0);
    fatal(1);
    unlink(fifo);
    return 0;
}
