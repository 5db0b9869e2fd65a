// Local sockets named in the file system and in the abstract namespace: a
// stream exchange through a path, the names each side sees, the errors of a
// taken name, a missing path and a file that is no socket, and datagrams.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Two helpers fill a Unix address and return its exact length, and main hands that pair to each
// bind, connect and sendto. The parent binds and listens before it forks, so the child's connect
// finds a listening socket whichever process runs first. The child prints, flushes and leaves
// before the parent's wait returns, which keeps the output in one order. The failing connects and
// a datagram exchange within one process follow.
static socklen_t named(struct sockaddr_un* a, const char* path) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    strcpy(a->sun_path, path);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
}

// The byte the memset leaves zero at the front marks the name as abstract. No terminator is
// counted, since every byte within the length belongs to the name: 11 characters give 2 + 1 + 11 =
// 14.
static socklen_t abstract(struct sockaddr_un* a, const char* name) {
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + 1, name, strlen(name));
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
}

int main(int argc, char** argv) {
    char path[200], file[200], buf[64] = {0};
    snprintf(path, sizeof(path), "%s/s.sock", argc > 1 ? argv[1] : "/tmp");
    snprintf(file, sizeof(file), "%s/plain", argc > 1 ? argv[1] : "/tmp");
    unlink(path);
    struct sockaddr_un a, got;
    socklen_t alen = named(&a, path), len;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    printf("bind %d\n", bind(s, (struct sockaddr*)&a, alen));
    int t = socket(AF_UNIX, SOCK_STREAM, 0);
    int r = bind(t, (struct sockaddr*)&a, alen);
    printf("bind again %d %d\n", r, r < 0 ? errno : 0);
    close(t);
    struct stat st;
    printf("node %d socket %d\n", stat(path, &st), S_ISSOCK(st.st_mode));
    printf("listen %d\n", listen(s, 4));
    len = sizeof(got);
    getsockname(s, (struct sockaddr*)&got, &len);
    printf("own name %s\n", len == alen && !strcmp(got.sun_path, path) ? "same" : "other");
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    if (fork() == 0) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        printf("connect %d\n", connect(c, (struct sockaddr*)&a, alen));
        len = sizeof(got);
        getpeername(c, (struct sockaddr*)&got, &len);
        printf("peer name %s\n", !strcmp(got.sun_path, path) ? "same" : "other");
        printf("wrote %zd\n", write(c, "ping", 4));
        ssize_t n = read(c, buf, sizeof(buf) - 1);
        printf("client got %zd %s\n", n, buf);
        fflush(stdout);
        _exit(0);
    }
    len = sizeof(got);
    // The client never bound its socket, so the length that comes back covers the address family
    // alone: 2.
    int c = accept(s, (struct sockaddr*)&got, &len);
    socklen_t peer = len;
    ssize_t n = read(c, buf, 4);
    write(c, "pong", 4);
    int status;
    wait(&status);
    printf("accepted %d peer length %u got %zd %.4s\n", c >= 0, (unsigned)peer, n, buf);

    FILE* f = fopen(file, "w");
    fclose(f);
    int d = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un other;
    r = connect(d, (struct sockaddr*)&other, named(&other, file));
    printf("connect to a file %d %d\n", r, r < 0 ? errno : 0);
    // Only the name goes; s stays open and listening, yet a connect by path now finds nothing.
    unlink(path);
    r = connect(d, (struct sockaddr*)&a, alen);
    printf("connect to a removed name %d %d\n", r, r < 0 ? errno : 0);

    char name[64];
    snprintf(name, sizeof(name), "unix-test-%d", (int)getpid());
    int u = socket(AF_UNIX, SOCK_DGRAM, 0), v = socket(AF_UNIX, SOCK_DGRAM, 0);
    alen = abstract(&a, name);
    printf("abstract bind %d\n", bind(u, (struct sockaddr*)&a, alen));
    // The datagram is queued on u, so one process can send first and receive afterwards without
    // blocking.
    printf("sendto %zd\n", sendto(v, "datagram", 8, 0, (struct sockaddr*)&a, alen));
    memset(buf, 0, sizeof(buf));
    n = recvfrom(u, buf, sizeof(buf), 0, NULL, NULL);
    len = sizeof(got);
    getsockname(u, (struct sockaddr*)&got, &len);
    // The 2 taken off is the family field. memcmp is needed because an abstract name starts with a
    // zero byte, where strcmp would stop and call any two names equal.
    printf("received %zd %s, name %s\n", n, buf, len == alen && !memcmp(got.sun_path, a.sun_path, alen - 2) ? "same" : "other");
    return 0;
}
