// An edge-triggered epoll watch on files that take data: a watch switched
// to edge by EPOLL_CTL_MOD while data waits tells it once, new data tells
// it again though the old was never read, a read of part tells nothing,
// a MOD arms the watch anew, and the writer's end tells once more.
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

static int ep;

// Two zero-timeout waits in a row: what each finds.
static void twice(const char* what) {
    struct epoll_event out[4];
    int a = epoll_wait(ep, out, 4, 0);
    unsigned ev = a > 0 ? out[0].events : 0;
    int b = epoll_wait(ep, out, 4, 0);
    printf("  %-22s %d%s%s, then %d\n", what, a, ev & EPOLLIN ? " in" : "", ev & EPOLLHUP ? " hup" : "", b);
}

int main(void) {
    struct {
        const char* what;
        int fds[2];
    } files[3] = {{"a pipe"}, {"a local stream"}, {"an eventfd"}};
    pipe(files[0].fds);
    socketpair(AF_UNIX, SOCK_STREAM, 0, files[1].fds);
    files[2].fds[0] = files[2].fds[1] = eventfd(0, 0);
    for (int i = 0; i < 3; i++) {
        int r = files[i].fds[0], w = files[i].fds[1];
        uint64_t one = 1;
        ep = epoll_create1(0);
        struct epoll_event e = {.events = EPOLLIN, .data.fd = r};
        epoll_ctl(ep, EPOLL_CTL_ADD, r, &e);
        printf("%s:\n", files[i].what);
        write(w, &one, sizeof one);
        twice("level");
        e.events = EPOLLIN | EPOLLET;
        epoll_ctl(ep, EPOLL_CTL_MOD, r, &e);
        twice("edge after the switch");
        write(w, &one, sizeof one);
        twice("edge after more data");
        if (r != w) {
            char buf[4];
            read(r, buf, 1);
            twice("edge after a part read");
        }
        epoll_ctl(ep, EPOLL_CTL_MOD, r, &e);
        twice("edge after a MOD");
        if (r != w) {
            close(w);
            twice("edge after the close");
        }
        close(ep);
    }
    return 0;
}
