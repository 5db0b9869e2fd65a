// Sockets from the guest: a loopback exchange with itself, sockets on the
// IPv4 and IPv6 wildcards, listeners nobody bound, a client of a host server, a
// server for a host client, a refused address, and a name looked up
// through the resolver.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// Plays one socket scenario per run, picked by the first argument and "self" by default, and
// prints what each call returned. The self run needs no outside peer: a forked child talks to the
// parent's listener, and after it has ended the parent goes on to a socket pair, a lookup of
// localhost and the wildcard checks. Those checks hold both ends in one thread, learning the
// chosen port from getsockname and calling accept only once connect has succeeded. The client and
// server modes meet their peer on the port in the second argument; resolve and refused take a host
// there.
static int listener(const char* ip, int port, int* bound) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // This has to come before bind. It lets a fixed port be bound again while connections of an
    // earlier run linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, ip, &a.sin_addr);
    // On failure errno still belongs to bind or listen, and the server mode prints it.
    if (bind(s, (struct sockaddr*)&a, sizeof(a)) < 0 || listen(s, 4) < 0) return -1;
    // With port 0 the system picks the port during bind, so the number is read back from the
    // socket. The caller's variable is written only on success.
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    *bound = ntohs(a.sin_port);
    return s;
}

// Returns a connected stream socket, or -1 with the errno of connect. The address must be numeric,
// because inet_pton does not look up names.
static int dial(const char* ip, int port) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(c, (struct sockaddr*)&a, sizeof(a)) < 0) {
        // close may overwrite errno, and the client and refused modes print it after the return.
        int e = errno;
        close(c);
        errno = e;
        return -1;
    }
    return c;
}

// A listener and a datagram socket on every IPv6 address, for both families
// or IPv6 only: which loopback addresses reach them, and who they see.
static void wildcard6(int type, int v6only) {
    int s = socket(AF_INET6, type, 0);
    // The option must be set before bind, as Linux refuses to change it on a bound socket. With 0
    // the socket also takes IPv4 peers; with 1 it takes IPv6 alone.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    struct sockaddr_in6 a = {.sin6_family = AF_INET6, .sin6_addr = IN6ADDR_ANY_INIT};
    int r = bind(s, (struct sockaddr*)&a, sizeof(a));
    // Only streams listen, and only after a good bind, so r is 0 or the -1 of the call that
    // failed.
    if (type == SOCK_STREAM && r == 0) r = listen(s, 4);
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    char ip[64];
    inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof(ip));
    const char* kind = type == SOCK_STREAM ? "listener" : "datagrams";
    printf("%s on [::] v6only %d: %d at %s\n", kind, v6only, r, ip);
    int port = ntohs(a.sin6_port);
    // Two rounds: AF_INET6 leads to AF_INET, which leads to 0 and ends the loop.
    for (int family = AF_INET6; family; family = family == AF_INET6 ? AF_INET : 0) {
        struct sockaddr_storage to = {0};
        socklen_t tolen;
        if (family == AF_INET6) {
            struct sockaddr_in6* t = (struct sockaddr_in6*)&to;
            t->sin6_family = AF_INET6;
            t->sin6_port = htons(port);
            t->sin6_addr = in6addr_loopback;
            tolen = sizeof(*t);
        } else {
            struct sockaddr_in* t = (struct sockaddr_in*)&to;
            t->sin_family = AF_INET;
            t->sin_port = htons(port);
            t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            tolen = sizeof(*t);
        }
        const char* name = family == AF_INET6 ? "::1" : "127.0.0.1";
        int c = socket(family, type, 0);
        // The receiving socket is IPv6 whatever the sender is, so the peer has the IPv6 form in
        // both rounds. An IPv4 client shows up as a mapped address, ::ffff:127.0.0.1.
        struct sockaddr_in6 peer;
        socklen_t plen = sizeof(peer);
        int got = -1;
        if (type == SOCK_STREAM) {
            // The kernel completes the connection into the listen queue, so connect returns before
            // anyone has called accept and one thread can play both sides.
            int e = connect(c, (struct sockaddr*)&to, tolen) == 0 ? 0 : errno;
            printf("  connect from %s: %d\n", name, e);
            // An IPv4 connect to a v6only listener fails. accept must then be skipped, for with
            // nothing in the queue it would block for good.
            if (e == 0) {
                got = accept(s, (struct sockaddr*)&peer, &plen);
                if (got >= 0) close(got);
            }
        } else {
            sendto(c, "d", 1, 0, (struct sockaddr*)&to, tolen);
            // Nothing arrives for an address the socket does not take.
            struct timeval tv = {0, 200000};
            // 200000 microseconds is a fifth of a second. After that recvfrom gives -1, which
            // prints "none" and skips the address line below.
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char b;
            got = (int)recvfrom(s, &b, 1, 0, (struct sockaddr*)&peer, &plen);
            printf("  datagram from %s: %s\n", name, got == 1 ? "received" : "none");
        }
        // For a stream got is a descriptor closed already, for a datagram a byte count; here it
        // serves only as a sign of success.
        if (got >= 0) {
            inet_ntop(AF_INET6, &peer.sin6_addr, ip, sizeof(ip));
            printf("  seen as %s\n", ip);
        }
        close(c);
    }
    close(s);
}

// A listener and a datagram socket bound to 0.0.0.0: the address they are
// said to have before and after a connection, which loopback addresses
// (0.0.0.0 among them) reach them, and who they see.
static void wildcard4(int type) {
    int s = socket(AF_INET, type, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_ANY)};
    int r = bind(s, (struct sockaddr*)&a, sizeof(a));
    if (type == SOCK_STREAM && r == 0) r = listen(s, 4);
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    char ip[32];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    // Kept in host order, as the target of both rounds and for the comparison at the end.
    int port = ntohs(a.sin_port);
    printf("%s on 0.0.0.0: %d at %s len %u, port %s\n", type == SOCK_STREAM ? "listener" : "datagrams", r, ip,
           (unsigned)len, port > 0 ? "chosen" : "none");
    const char* to[] = {"127.0.0.1", "0.0.0.0"};
    for (int i = 0; i < 2; i++) {
        struct sockaddr_in t = {.sin_family = AF_INET, .sin_port = htons(port)};
        inet_pton(AF_INET, to[i], &t.sin_addr);
        int c = socket(AF_INET, type, 0);
        struct sockaddr_in peer = {0}, me = {0}, far = {0};
        socklen_t plen = sizeof(peer), mlen = sizeof(me), flen = sizeof(far);
        int got = -1;
        if (type == SOCK_STREAM) {
            int e = connect(c, (struct sockaddr*)&t, sizeof(t)) == 0 ? 0 : errno;
            printf("  connect to %s: %d", to[i], e);
            if (e == 0) {
                getpeername(c, (struct sockaddr*)&far, &flen);
                got = accept(s, (struct sockaddr*)&peer, &plen);
                if (got >= 0) getsockname(got, (struct sockaddr*)&me, &mlen);
            }
        } else {
            sendto(c, "d", 1, 0, (struct sockaddr*)&t, sizeof(t));
            struct timeval tv = {2, 0};  // a lost datagram fails the run, it does not hang it
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char b;
            got = (int)recvfrom(s, &b, 1, 0, (struct sockaddr*)&peer, &plen);
            printf("  datagram to %s: %s", to[i], got == 1 ? "received" : "none");
            // Connected, the socket has the address its packets leave from;
            // disconnected again, the wildcard it was bound to (and no port:
            // it asked for none of its own).
            socklen_t al = sizeof(a);
            // Only the last round may do this. Once disconnected, the socket has lost the port it
            // was given, and a datagram sent to that port would no longer find it.
            if (i == 1 && connect(s, (struct sockaddr*)&peer, plen) == 0 && getsockname(s, (struct sockaddr*)&me, &al) == 0) {
                // Connecting a datagram socket to AF_UNSPEC dissolves its association. far then
                // holds the socket's own address, whereas in the stream branch it is the peer's.
                struct sockaddr un = {.sa_family = AF_UNSPEC};
                connect(s, &un, sizeof(un));
                al = sizeof(far);
                getsockname(s, (struct sockaddr*)&far, &al);
            }
        }
        char p[32], m[32], f[32];
        inet_ntop(AF_INET, &peer.sin_addr, p, sizeof(p));
        inet_ntop(AF_INET, &me.sin_addr, m, sizeof(m));
        inet_ntop(AF_INET, &far.sin_addr, f, sizeof(f));
        if (type == SOCK_STREAM)
            printf(", seen as %s, accepted on %s, reached %s\n", got >= 0 ? p : "-", got >= 0 ? m : "-", f);
        else
            printf(", from %s%s%s%s%s\n", got == 1 ? p : "-", i ? ", connected on " : "", i ? m : "", i ? ", then on " : "",
                   i ? f : "");
        // The type test matters: for a datagram got is the byte count 1, and closing that would
        // close standard output.
        if (type == SOCK_STREAM && got >= 0) close(got);
        close(c);
    }
    len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    // A listener keeps its port through the connections. The datagram socket was disconnected in
    // the second round and reports port 0, which counts as "other".
    printf("  still at %s, port %s\n", ip, ntohs(a.sin_port) == port ? "same" : "other");
    close(s);
}

// A stream socket that listens without a bind: the system binds it to the
// wildcard of its family, on a port of its choosing. Where it is said to
// be, and which loopback addresses reach it.
static void unbound_listener(int family, int v6only) {
    int s = socket(family, SOCK_STREAM, 0);
    // The option exists for IPv6 sockets only; for IPv4 the v6only argument is merely printed.
    if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    int r = listen(s, 4);
    struct sockaddr_storage a = {0};
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    char ip[64];
    int port;
    if (family == AF_INET6) {
        inet_ntop(AF_INET6, &((struct sockaddr_in6*)&a)->sin6_addr, ip, sizeof(ip));
        port = ntohs(((struct sockaddr_in6*)&a)->sin6_port);
    } else {
        inet_ntop(AF_INET, &((struct sockaddr_in*)&a)->sin_addr, ip, sizeof(ip));
        port = ntohs(((struct sockaddr_in*)&a)->sin_port);
    }
    printf("unbound %s listener v6only %d: %d at %s, family %d len %u, port %s\n", family == AF_INET6 ? "IPv6" : "IPv4",
           v6only, r, ip, a.ss_family == family, (unsigned)len, port > 0 ? "chosen" : "none");
    for (int to = family; to; to = to == AF_INET6 ? AF_INET : 0) {
        struct sockaddr_storage t = {0};
        socklen_t tlen;
        if (to == AF_INET6) {
            struct sockaddr_in6* t6 = (struct sockaddr_in6*)&t;
            t6->sin6_family = AF_INET6;
            t6->sin6_port = htons(port);
            t6->sin6_addr = in6addr_loopback;
            tlen = sizeof(*t6);
        } else {
            struct sockaddr_in* t4 = (struct sockaddr_in*)&t;
            t4->sin_family = AF_INET;
            t4->sin_port = htons(port);
            t4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            tlen = sizeof(*t4);
        }
        int c = socket(to, SOCK_STREAM, 0);
        int e = connect(c, (struct sockaddr*)&t, tlen) == 0 ? 0 : errno;
        printf("  connect from %s: %d", to == AF_INET6 ? "::1" : "127.0.0.1", e);
        if (e == 0) {
            struct sockaddr_storage peer;
            socklen_t plen = sizeof(peer);
            int got = accept(s, (struct sockaddr*)&peer, &plen);
            if (peer.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &((struct sockaddr_in6*)&peer)->sin6_addr, ip, sizeof(ip));
            else
                inet_ntop(AF_INET, &((struct sockaddr_in*)&peer)->sin_addr, ip, sizeof(ip));
            printf(", accepted %d, seen as %s", got >= 0, got >= 0 ? ip : "-");
            if (got >= 0) close(got);
        }
        printf("\n");
        close(c);
    }
    close(s);
}

// The exit status is 1 when the client cannot connect or the server cannot listen, and 2 for an
// unknown mode. Refusals and failed lookups are printed results and end with 0.
int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "self";
    char buf[64] = {0};
    if (!strcmp(mode, "self")) {
        int port;
        int s = listener("127.0.0.1", 0, &port);
        printf("listening %d\n", s >= 0 && port > 0);
        // The listener exists before the fork, so the child can connect at once, even if the
        // parent has not reached accept.
        if (fork() == 0) {
            int c = dial("127.0.0.1", port);
            int one = 1;
            printf("nodelay %d\n", setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)));
            // Two pieces of two bytes leave in one call, so sendmsg should answer 4 and the parent
            // reads "ping".
            struct iovec v[2] = {{"pi", 2}, {"ng", 2}};
            struct msghdr m = {.msg_iov = v, .msg_iovlen = 2};
            printf("sendmsg %zd\n", sendmsg(c, &m, 0));
            ssize_t n = recv(c, buf, sizeof(buf) - 1, 0);
            printf("client got %zd %s\n", n, buf);
            // _exit does not flush stdio, so without this the child's lines could be lost.
            fflush(stdout);
            _exit(0);
        }
        struct sockaddr_in peer;
        socklen_t len = sizeof(peer);
        int c = accept(s, (struct sockaddr*)&peer, &len);
        char ip[32];
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        printf("accepted from %s len %u\n", ip, (unsigned)len);
        ssize_t n = read(c, buf, 4);
        printf("server got %zd %.4s\n", n, buf);
        write(c, "pong", 4);
        // Waiting here puts the child's output before the lines that follow.
        int st;
        wait(&st);
        int type;
        // len is both input and output for these calls. It last held an address length and must
        // now give the size of an int.
        len = sizeof(type);
        getsockopt(c, SOL_SOCKET, SO_TYPE, &type, &len);
        printf("type %d\n", type);
        int sv[2];
        printf("socketpair %d\n", socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        write(sv[0], "x", 1);
        printf("pair read %zd\n", read(sv[1], buf, 1));
        struct addrinfo* ai = NULL;
        // Asking for AF_INET alone is what makes the cast of ai_addr to sockaddr_in below valid.
        struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
        int r = getaddrinfo("localhost", "80", &hints, &ai);
        if (r == 0) inet_ntop(AF_INET, &((struct sockaddr_in*)ai->ai_addr)->sin_addr, ip, sizeof(ip));
        printf("resolved %d %s\n", r, r == 0 ? ip : "-");
        for (int v6only = 0; v6only < 2; v6only++) {
            wildcard6(SOCK_STREAM, v6only);
            wildcard6(SOCK_DGRAM, v6only);
        }
        wildcard4(SOCK_STREAM);
        wildcard4(SOCK_DGRAM);
        unbound_listener(AF_INET, 0);
        for (int v6only = 0; v6only < 2; v6only++) unbound_listener(AF_INET6, v6only);
        return 0;
    }
    int port = argc > 2 ? atoi(argv[2]) : 0;
    if (!strcmp(mode, "client")) {
        int c = dial("127.0.0.1", port);
        // The comma expression prints first and then makes 1 the return value.
        if (c < 0) return printf("connect failed %d\n", errno), 1;
        write(c, "guest says hi", 13);
        ssize_t n = read(c, buf, sizeof(buf) - 1);
        printf("from host %zd %s\n", n, buf);
        return 0;
    }
    if (!strcmp(mode, "server")) {
        int bound;
        int s = listener("0.0.0.0", port, &bound);
        if (s < 0) return printf("listen failed %d\n", errno), 1;
        int c = accept(s, NULL, NULL);
        struct sockaddr_in me;
        socklen_t len = sizeof(me);
        getsockname(c, (struct sockaddr*)&me, &len);
        char ip[32];
        inet_ntop(AF_INET, &me.sin_addr, ip, sizeof(ip));
        ssize_t n = read(c, buf, sizeof(buf) - 1);
        printf("server on %s got %zd %s\n", ip, n, buf);
        write(c, "hello host", 10);
        close(c);
        return 0;
    }
    if (!strcmp(mode, "resolve")) {
        struct addrinfo* ai = NULL;
        struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
        int r = getaddrinfo(argv[2], "80", &hints, &ai);
        // The dash stays when the lookup fails; otherwise the first address found replaces it.
        char ip[32] = "-";
        if (r == 0) inet_ntop(AF_INET, &((struct sockaddr_in*)ai->ai_addr)->sin_addr, ip, sizeof(ip));
        printf("resolved %s %d %s\n", argv[2], r, ip);
        return 0;
    }
    if (!strcmp(mode, "refused")) {
        // Expected to fail, giving -1 and the errno that dial saved from connect.
        int c = dial(argv[2], 9);
        printf("refused %d %d\n", c, errno);
        return 0;
    }
    return 2;
}
