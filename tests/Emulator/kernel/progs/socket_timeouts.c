// A socket call that a stop (and SIGCONT) or a handler with SA_RESTART
// breaks off goes on as if nothing had come, unless the socket has a
// timeout for the call's direction (SO_RCVTIMEO for receiving and accept,
// SO_SNDTIMEO for sending): then it answers EINTR, after a stop too.
// A thread of a child blocks in the call; the parent stops and continues
// the child, or sends it a signal its handler takes, then gives the call
// what it waits for if it is still waiting.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

struct shared {
    volatile int ready, done, err;
    volatile long result;
};
static struct shared* sh;
static int pair[2], listener;
static int call;

static const char* const calls[] = {"recv", "recvfrom", "recvmsg", "read", "accept", "send", "write", "sendmsg"};
enum { ACCEPT = 4, FIRST_SEND = 5 };

static void on_usr1(int sig) { (void)sig; }
static void nap_ms(int ms) { usleep(ms * 1000); }

static void* worker(void* arg) {
    (void)arg;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, 0);
    char buf[4] = {0};
    struct iovec iov = {buf, 1};
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    sh->ready = 1;
    long r = -1;
    switch (call) {
        case 0: r = recv(pair[0], buf, 1, 0); break;
        case 1: r = recvfrom(pair[0], buf, 1, 0, 0, 0); break;
        case 2: r = recvmsg(pair[0], &m, 0); break;
        case 3: r = read(pair[0], buf, 1); break;
        case 4: r = accept(listener, 0, 0); break;
        case 5: r = send(pair[0], buf, 1, 0); break;
        case 6: r = write(pair[0], buf, 1); break;
        case 7: r = sendmsg(pair[0], &m, 0); break;
    }
    sh->err = r < 0 ? errno : 0;
    sh->result = r;
    sh->done = 1;
    return 0;
}

int main(void) {
    sh = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    const char* path = "socket-timeouts";
    for (int by_handler = 0; by_handler < 2; by_handler++)
        for (call = 0; call < 8; call++)
            for (int timed = 0; timed < 2; timed++) {
                memset((void*)sh, 0, sizeof *sh);
                socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
                struct sockaddr_un addr = {AF_UNIX};
                strcpy(addr.sun_path, path);
                unlink(path);
                listener = socket(AF_UNIX, SOCK_STREAM, 0);
                bind(listener, (struct sockaddr*)&addr, sizeof addr);
                listen(listener, 4);
                if (call >= FIRST_SEND) {
                    // A full socket: the send waits for room.
                    int small = 4096;
                    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                    fcntl(pair[0], F_SETFL, O_NONBLOCK);
                    char b[512] = {0};
                    while (send(pair[0], b, sizeof b, 0) > 0) {
                    }
                    while (send(pair[0], b, 1, 0) > 0) {
                    }
                    fcntl(pair[0], F_SETFL, 0);
                }
                pid_t pid = fork();
                if (pid == 0) {
                    struct sigaction sa = {0};
                    sa.sa_handler = on_usr1;
                    sa.sa_flags = SA_RESTART;
                    sigaction(SIGUSR1, &sa, 0);
                    // Only the worker takes SIGUSR1.
                    sigset_t usr1;
                    sigemptyset(&usr1);
                    sigaddset(&usr1, SIGUSR1);
                    sigprocmask(SIG_BLOCK, &usr1, 0);
                    if (timed) {
                        struct timeval tv = {30, 0};
                        setsockopt(call == ACCEPT ? listener : pair[0], SOL_SOCKET,
                                   call >= FIRST_SEND ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv);
                    }
                    pthread_t t;
                    pthread_create(&t, 0, worker, 0);
                    pthread_join(t, 0);
                    _exit(0);
                }
                while (!sh->ready) nap_ms(1);
                // (Time for the worker to be in its call.)
                nap_ms(100);
                int status;
                if (by_handler) {
                    kill(pid, SIGUSR1);
                } else {
                    kill(pid, SIGSTOP);
                    waitpid(pid, &status, WUNTRACED);
                    kill(pid, SIGCONT);
                }
                nap_ms(50);
                const char* what = "answers";
                if (!sh->done) {
                    if (call == ACCEPT) {
                        int c = socket(AF_UNIX, SOCK_STREAM, 0);
                        connect(c, (struct sockaddr*)&addr, sizeof addr);
                        close(c);
                    } else if (call >= FIRST_SEND) {
                        char b[4096];
                        fcntl(pair[1], F_SETFL, O_NONBLOCK);
                        while (read(pair[1], b, sizeof b) > 0) {
                        }
                    } else {
                        write(pair[1], "x", 1);
                    }
                    while (!sh->done) nap_ms(1);
                    what = "goes on";
                }
                printf("%s, %s, %s: %s", by_handler ? "handler" : "stop", calls[call], timed ? "timeout" : "none",
                       what);
                if (sh->result < 0)
                    printf(" errno %d\n", sh->err);
                else
                    printf(" %s\n", call == ACCEPT ? "fd" : sh->result == 1 ? "1 byte" : "?");
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                close(pair[0]);
                close(pair[1]);
                close(listener);
            }
    unlink(path);
    return 0;
}
