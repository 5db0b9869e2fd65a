// Non-blocking connects and accepts while another thread keeps signalling
// the caller (a handler without SA_RESTART): a call that cannot wait is
// never broken off, so none answers EINTR.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Counts how nonblocking socket calls end while signals keep arriving. The main thread runs 5000
// rounds, each connecting a fresh socket to a listener that one thread drains, then accepting on
// an idle second listener, while another thread sends it SIGUSR2. The handler, caller and both
// listeners are set before the threads that use them start.
static volatile int stop;
// Empty, but it must be installed: SIGUSR2's default action would end the process.
static void on_sig(int s) { (void)s; }
static pthread_t caller;
static int listener;

static void* signaller(void* a) {
    (void)a;
    while (!stop) {
        pthread_kill(caller, SIGUSR2);
        for (volatile int i = 0; i < 2000; i++) {}
    }
    return 0;
}

static void* acceptor(void* a) {
    (void)a;
    while (!stop) {
        int c = accept(listener, 0, 0);
        if (c >= 0) close(c);
    }
    return 0;
}

int main(void) {
    struct sigaction sa = {0};
    sa.sa_handler = on_sig;
    sigaction(SIGUSR2, &sa, 0);
    caller = pthread_self();
    struct sockaddr_un to = {0}, empty;
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path + 1, 90, "storm-%d", getpid());
    // Family, leading zero byte of the abstract name, then the name: "storm-123" gives 2 + 1 + 9 =
    // 12.
    socklen_t len = sizeof(sa_family_t) + 1 + strlen(to.sun_path + 1);
    empty = to;
    // Changes one letter and not the length, so len serves both addresses.
    empty.sun_path[1] = 'E';
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(listener, (void*)&to, len);
    listen(listener, 64);
    // A listener nobody connects to: each accept finds nothing.
    int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    bind(idle, (void*)&empty, len);
    listen(idle, 64);
    pthread_t s, ac;
    pthread_create(&ac, 0, acceptor, 0);
    pthread_create(&s, 0, signaller, 0);
    int connect_eintr = 0, connect_other = 0, accept_eintr = 0, accept_other = 0;
    for (int i = 0; i < 5000; i++) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(c, (void*)&to, len) < 0) {
            // EAGAIN is a full backlog, an allowed answer that is not counted.
            if (errno == EINTR) connect_eintr++;
            else if (errno != EAGAIN) connect_other++;
        }
        close(c);
        if (accept(idle, 0, 0) >= 0 || errno != EAGAIN) {
            if (errno == EINTR) accept_eintr++;
            else accept_other++;
        }
    }
    stop = 1;
    printf("connects broken off %d, failed otherwise %d; accepts broken off %d, answered otherwise %d\n",
           connect_eintr, connect_other, accept_eintr, accept_other);
    fflush(stdout);
    // The threads are not joined, as acceptor may be blocked in accept with nobody left to
    // connect.
    _exit(0);
}
