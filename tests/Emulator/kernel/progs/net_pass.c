// What local and datagram sockets carry besides bytes: several datagrams
// per call, descriptors and credentials in control messages, the peer's
// credentials, and the netlink stub's questions about one link.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netdb.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks what sockets carry beyond plain bytes, each check making its own sockets and printing
// what came back. With no argument or "all" the datagram batches, descriptor passing, the cut
// control buffer, the waiting receive and the credentials run in turn; a name and the netlink
// questions are tried only when asked for. send_fds and recv_fds build and parse the descriptor
// messages. Several checks fork a child as the other end, with pipes, waits or a short sleep
// keeping the order of events, and output, steady.
static void mmsg(void) {
    int s = socket(AF_INET, SOCK_DGRAM, 0), c = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    bind(s, (struct sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    // Being connected gives c a default destination, so the outgoing messages below need no
    // address of their own.
    connect(c, (struct sockaddr*)&a, sizeof(a));
    // Two queries in one call, as glibc's resolver sends A and AAAA.
    char q1[] = "query-a", q2[] = "query-aaaa";
    // The terminating zero is left out, so the messages are 7 and 10 bytes long, the numbers
    // sendmmsg should store in the two msg_len fields.
    struct iovec v[2] = {{q1, sizeof(q1) - 1}, {q2, sizeof(q2) - 1}};
    struct mmsghdr out[2] = {{.msg_hdr = {.msg_iov = &v[0], .msg_iovlen = 1}}, {.msg_hdr = {.msg_iov = &v[1], .msg_iovlen = 1}}};
    int n = sendmmsg(c, out, 2, 0);
    printf("sendmmsg %d: %u %u\n", n, out[0].msg_len, out[1].msg_len);
    char b[3][32];
    struct iovec iv[3] = {{b[0], 32}, {b[1], 32}, {b[2], 32}};
    struct sockaddr_in from[3];
    struct mmsghdr in[3];
    memset(in, 0, sizeof(in));
    for (int i = 0; i < 3; i++) {
        in[i].msg_hdr.msg_iov = &iv[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &from[i];
        // The kernel reads this as the room for the sender's address and overwrites it with the
        // length used, 16 for IPv4. It has to be set for each slot.
        in[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    // Two waiting: both come, and WAITFORONE does not wait for a third.
    n = recvmmsg(s, in, 3, MSG_WAITFORONE, NULL);
    printf("recvmmsg %d:", n);
    for (int i = 0; i < n; i++)
        printf(" %.*s from %s (%u)", (int)in[i].msg_len, b[i], inet_ntoa(from[i].sin_addr), in[i].msg_hdr.msg_namelen);
    printf("\n");
    // Nothing waiting, with a timeout and MSG_DONTWAIT: EAGAIN.
    struct timespec t = {0, 1000000};
    // The timeout alone would not end a wait on an empty socket, since Linux looks at it only
    // after a datagram has arrived. MSG_DONTWAIT is what makes the call return at once.
    n = recvmmsg(s, in, 3, MSG_DONTWAIT, &t);
    printf("empty recvmmsg %d %s\n", n, n < 0 && errno == EAGAIN ? "EAGAIN" : "?");
    close(s);
    close(c);
}

// Sends text along with n descriptors in one SCM_RIGHTS message and returns the bytes sent, or -1
// with errno set. The control buffer has room for 8, so n must not exceed that. The text should
// not be empty, as a stream carries descriptors only with at least one byte. The receiver gets new
// descriptors for the same open files, so the caller still owns and closes its own.
static int send_fds(int sock, const int* fds, int n, const char* text) {
    char control[CMSG_SPACE(sizeof(int) * 8)];
    memset(control, 0, sizeof(control));
    struct iovec v = {(void*)text, strlen(text)};
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = control, .msg_controllen = CMSG_SPACE(sizeof(int) * n)};
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts. On a 64-bit system one
    // descriptor has length 16 + 4 = 20 but takes 24 bytes of buffer.
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
    return (int)sendmsg(sock, &m, 0);
}

// Receives descriptors into fds (at most max); returns how many, or -1.
static int recv_fds(int sock, int* fds, int max, char* text, size_t cap, size_t room, int* flags) {
    char control[CMSG_SPACE(sizeof(int) * 8)];
    memset(control, 0, sizeof(control));
    // One byte is held back for the terminator written at text[r].
    struct iovec v = {text, cap - 1};
    // The kernel is told room, not the real size of the buffer, so a caller can provoke
    // truncation. room must not be larger than control.
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = control, .msg_controllen = room};
    // The flag marks the descriptors close-on-exec as they are installed, leaving no moment in
    // which another thread's exec could inherit them.
    ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (r < 0) return -1;
    text[r] = 0;
    *flags = m.msg_flags;
    int n = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The header is subtracted to count the descriptors: on a 64-bit system a length of 24
            // gives (24 - 16) / 4 = 2.
            int k = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < k && n < max; i++) memcpy(&fds[n++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        }
    return n;
}

// The child is forked with the pipe and the file already open, yet it reads through the descriptor
// numbers that arrive in the message, so the output shows whether those work.
static void rights(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // A pipe's read end and a file go to a child, which reads both.
    int p[2];
    if (pipe(p) < 0) return;
    int file = open("/tmp/passed.txt", O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (write(file, "file text", 9) != 9) return;
    // Offset 5 is just past "file ", so the child should read "text".
    lseek(file, 5, SEEK_SET);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        int fds[4];
        char text[64];
        int flags;
        int n = recv_fds(sv[1], fds, 4, text, sizeof(text), CMSG_SPACE(sizeof(int) * 8), &flags);
        // FD_CLOEXEC is 1, so a descriptor received with the flag prints 1; -1 means none came.
        printf("child got %d descriptors with \"%s\", cloexec %d\n", n, text, n > 0 ? (fcntl(fds[0], F_GETFD) & FD_CLOEXEC) : -1);
        char b[32] = {0};
        // Blocks until the parent writes. The child inherited the pipe's write end as well, so end
        // of file would not come while it runs, and it makes do with a single read.
        ssize_t r = n > 0 ? read(fds[0], b, sizeof(b) - 1) : -1;
        printf("from the pipe: %.*s\n", (int)(r > 0 ? r : 0), b);
        memset(b, 0, sizeof(b));
        // The file's offset is shared with the sender's descriptor.
        r = n > 1 ? read(fds[1], b, sizeof(b) - 1) : -1;
        printf("from the file: %.*s\n", (int)(r > 0 ? r : 0), b);
        fflush(stdout);
        _exit(0);
    }
    close(sv[1]);
    int fds[2] = {p[0], file};
    // The pipe is still empty when its read end is sent; the bytes written afterwards reach the
    // child all the same.
    int sent = send_fds(sv[0], fds, 2, "two");
    if (write(p[1], "through the pipe", 16) != 16) return;
    close(p[1]);
    int st;
    // The child's lines come out before the parent prints its own, where 3 is the length of "two".
    waitpid(child, &st, 0);
    printf("sent %d\n", sent);
    close(p[0]);
    close(file);
    close(sv[0]);
}

// A stream's MSG_WAITALL receive glues the messages that come until one
// that passes descriptors, which ends it with them; the bytes after are the
// next receive's. The first message is there before the call, the others
// come while it waits.
static void rights_waitall(void) {
    // (A receive that waits on past the descriptors ends here.)
    alarm(30);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    send(sv[0], "abc", 3, 0);
    pid_t child = fork();
    if (child == 0) {
        // A tenth of a second gives the parent time to be waiting inside recvmsg when the next
        // message arrives.
        usleep(100000);
        int one = 1;
        // Descriptor 1, standard output, is passed simply because it is open.
        send_fds(sv[0], &one, 1, "def");
        send(sv[0], "ghi", 3, 0);
        _exit(0);
    }
    char text[100] = {0}, control[CMSG_SPACE(sizeof(int) * 4)];
    struct iovec v = {text, sizeof text};
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    // Asks for 100 bytes but should stop at the 6 of "abcdef", with one descriptor.
    ssize_t r = recvmsg(sv[1], &m, MSG_WAITALL);
    int n = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) n += (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    printf("all of 100: %zd \"%.*s\", %d descriptors\n", r, (int)(r > 0 ? r : 0), text, n);
    int st;
    waitpid(child, &st, 0);
    // MSG_WAITALL would otherwise wait for the rest of the 100 bytes. With the sending side shut
    // down, the receive ends after "ghi" and returns 3.
    shutdown(sv[0], SHUT_WR);
    r = recv(sv[1], text, sizeof text, MSG_WAITALL);
    printf("then: %zd \"%.*s\"\n", r, (int)(r > 0 ? r : 0), text);
    // Cancels the pending alarm, whose signal would end the process during a later check.
    alarm(0);
    close(sv[0]);
    close(sv[1]);
}

// (qemu 7.2 does not report the cut of a short control buffer.)
static void rights_cut(void) {
    int sv[2];
    // A control buffer too small for both: one arrives, MSG_CTRUNC.
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int two[2] = {0, 1};
    send_fds(sv[0], two, 2, "cut");
    int got[4], flags = 0;
    char text[16];
    // CMSG_LEN of one int is room for the header and a single descriptor, so the second of the two
    // cannot be delivered.
    int n = recv_fds(sv[1], got, 4, text, sizeof(text), CMSG_LEN(sizeof(int)), &flags);
    printf("small buffer: %d descriptors, truncated %d\n", n, (flags & MSG_CTRUNC) != 0);
    // A descriptor that is not open: EBADF.
    int bad = 77;
    // The kernel looks the descriptors up before it queues anything, so the text is not delivered
    // either.
    n = send_fds(sv[0], &bad, 1, "bad");
    printf("closed descriptor: %d %s\n", n, n < 0 && errno == EBADF ? "EBADF" : "?");
    close(sv[0]);
    close(sv[1]);
}

// Looks at credentials in two ways: as a control message on a datagram pair, first true and then
// with another pid, and as SO_PEERCRED on a stream pair and on a connection by path.
static void credentials(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int one = 1;
    // The receiving socket has to ask for credentials, or recvmsg would hand over no such control
    // message.
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    pid_t child = fork();
    if (child == 0) {
        // Explicit credentials: one's own.
        struct ucred u = {getpid(), getuid(), getgid()};
        char control[CMSG_SPACE(sizeof(u))];
        memset(control, 0, sizeof(control));
        struct iovec v = {"creds", 5};
        struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(u));
        memcpy(CMSG_DATA(c), &u, sizeof(u));
        _exit(sendmsg(sv[0], &m, 0) == 5 ? 0 : 1);
    }
    int st;
    // The child may be gone before the message is read, as the datagram stays queued with the pid
    // it was sent with.
    waitpid(child, &st, 0);
    char control[CMSG_SPACE(sizeof(struct ucred))];
    char b[16];
    struct iovec v = {b, sizeof(b)};
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
    ssize_t r = recvmsg(sv[1], &m, 0);
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    struct ucred u = {0};
    // If no credentials came, u stays zero and the comparison with the child's pid prints 0.
    if (c && c->cmsg_type == SCM_CREDENTIALS) memcpy(&u, CMSG_DATA(c), sizeof(u));
    printf("credentials %zd: from the child %d, uid %d, gid %d\n", r, u.pid == child, u.uid == getuid(), u.gid == getgid());
    // Someone else's pid is refused to an ordinary user, allowed to root.
    struct ucred other = {1, getuid(), getgid()};
    memset(control, 0, sizeof(control));
    // recvmsg reduced this to the length it delivered, so the full size is restored before the
    // buffer is used for sending.
    m.msg_controllen = sizeof(control);
    c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(other));
    memcpy(CMSG_DATA(c), &other, sizeof(other));
    // Sends just the first two bytes of what was received, so a successful send returns 2.
    v.iov_len = 2;
    r = sendmsg(sv[0], &m, 0);
    printf("another pid: %s\n", getuid() == 0 ? (r == 2 ? "allowed to root" : "?") : (r < 0 && errno == EPERM ? "EPERM" : "?"));
    close(sv[0]);
    close(sv[1]);

    // The peer of a pair is its maker; of an accepted connection, the
    // process that connected; of the connected one, the listener.
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    socklen_t len = sizeof(u);
    getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &u, &len);
    printf("pair peer: me %d, uid %d, len %u\n", u.pid == getpid(), u.uid == geteuid(), (unsigned)len);
    close(sv[0]);
    close(sv[1]);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, "/tmp/peer.sock");
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(a.sun_path);
    bind(l, (struct sockaddr*)&a, sizeof(a));
    // Listening before the fork lets the child connect at once, and it is at listen that Linux
    // records the credentials the client will see.
    listen(l, 2);
    // p lets the child go; said tells the parent the child's line is out,
    // so the two lines come in one order under any scheduling.
    int p[2], said[2];
    if (pipe(p) < 0 || pipe(said) < 0) return;
    child = fork();
    if (child == 0) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        connect(s, (struct sockaddr*)&a, sizeof(a));
        struct ucred me;
        socklen_t n = sizeof(me);
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &me, &n);
        struct sockaddr_un self;
        socklen_t sl = sizeof(self);
        getsockname(s, (struct sockaddr*)&self, &sl);
        // A client that never bound has no path, so its name is the family field alone and the
        // length is 2.
        printf("client: peer is the parent %d, own name length %u\n", me.pid == getppid(), (unsigned)sl);
        fflush(stdout);
        // Sent only after the flush, so the parent cannot print its line before this one is out.
        if (write(said[1], "x", 1) != 1) _exit(1);
        char x;
        if (read(p[0], &x, 1) < 0) _exit(1);
        _exit(0);
    }
    int c2 = accept(l, NULL, NULL);
    len = sizeof(u);
    getsockopt(c2, SOL_SOCKET, SO_PEERCRED, &u, &len);
    char y;
    if (read(said[0], &y, 1) != 1) return;
    printf("server: peer is the child %d\n", u.pid == child);
    fflush(stdout);
    if (write(p[1], "x", 1) != 1) return;
    waitpid(child, &st, 0);
    close(said[0]);
    close(said[1]);
    close(c2);
    close(l);
    unlink(a.sun_path);
}

// Asks the kernel about one interface, by index or, with index 0, by name, and prints the link,
// the error or that nothing came.
static void netlink_link(int index, const char* name) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        struct nlmsghdr h;
        struct ifinfomsg i;
        // Holds the 4-byte attribute header, the name and its terminator, so a name may have at
        // most 27 characters.
        char attrs[32];
    } req;
    memset(&req, 0, sizeof(req));
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.i));
    req.h.nlmsg_type = RTM_GETLINK;
    // Without a dump flag the request is for a single link, and the reply should not be marked as
    // multipart.
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 7;
    req.i.ifi_index = index;
    if (name) {
        struct rtattr* a = (struct rtattr*)((char*)&req + NLMSG_ALIGN(req.h.nlmsg_len));
        a->rta_type = IFLA_IFNAME;
        a->rta_len = RTA_LENGTH(strlen(name) + 1);
        strcpy(RTA_DATA(a), name);
        // For "lo" the attribute is 4 + 3 = 7 bytes, padded to 8, and follows 32 bytes of headers,
        // which makes a request of 40.
        req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    send(s, &req, req.h.nlmsg_len, 0);
    char b[4096];
    ssize_t r = recv(s, b, sizeof(b), 0);
    struct nlmsghdr* h = (struct nlmsghdr*)b;
    // The cast keeps the comparison signed. Otherwise a failed receive, -1, would turn into a huge
    // unsigned number and pass for a full header.
    if (r < (ssize_t)sizeof(*h)) {
        printf("link %d %s: nothing\n", index, name ? name : "-");
    } else if (h->nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr* e = NLMSG_DATA(h);
        // The error is a negated errno value, and the sequence number should be the 7 of the
        // request.
        printf("link %d %s: error %d, seq %u\n", index, name ? name : "-", e->error, h->nlmsg_seq);
    } else {
        struct ifinfomsg* i = NLMSG_DATA(h);
        const char* got = "?";
        // The attribute bytes after the fixed part. RTA_NEXT lowers this count and RTA_OK stops
        // the walk when no whole attribute is left.
        int left = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(*i)));
        for (struct rtattr* a = IFLA_RTA(i); RTA_OK(a, left); a = RTA_NEXT(a, left))
            if (a->rta_type == IFLA_IFNAME) got = RTA_DATA(a);
        printf("link %d %s: type %d index %d name %s, multi %d\n", index, name ? name : "-", h->nlmsg_type, i->ifi_index,
               got, (h->nlmsg_flags & NLM_F_MULTI) != 0);
    }
    close(s);
}

// A name looked up for both families, as most programs ask (glibc sends
// the A and AAAA queries together with sendmmsg).
static void resolve(const char* name) {
    struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM}, *res = NULL;
    int r = getaddrinfo(name, "80", &hints, &res);
    printf("getaddrinfo %s: %d", name, r);
    int have4 = 0, have6 = 0;
    // res is still NULL after a failed lookup, so the loop is skipped and only the error code is
    // printed.
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char ip[64];
        if (a->ai_family == AF_INET) {
            inet_ntop(AF_INET, &((struct sockaddr_in*)a->ai_addr)->sin_addr, ip, sizeof(ip));
            // Prints just the first address of each family, however many the resolver returns.
            if (!have4++) printf(" %s", ip);
        } else if (a->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &((struct sockaddr_in6*)a->ai_addr)->sin6_addr, ip, sizeof(ip));
            if (!have6++) printf(" %s", ip);
        }
    }
    printf("\n");
    if (res) freeaddrinfo(res);
}

int main(int argc, char** argv) {
    // Must precede the first output. With line buffering a finished line is not left in the buffer
    // for a forked child to copy and print again, even when stdout is a pipe.
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* what = argc > 1 ? argv[1] : "all";
    if (!strcmp(what, "all") || !strcmp(what, "mmsg")) mmsg();
    if (!strcmp(what, "all") || !strcmp(what, "rights")) rights();
    if (!strcmp(what, "all") || !strcmp(what, "cut")) rights_cut();
    if (!strcmp(what, "all") || !strcmp(what, "waitall")) rights_waitall();
    if (!strcmp(what, "all") || !strcmp(what, "creds")) credentials();
    if (!strcmp(what, "resolve") && argc > 2) resolve(argv[2]);
    if (!strcmp(what, "netlink")) {
        // Three questions: the link with index 1, the one named "lo", and an index that is not
        // expected to exist.
        netlink_link(1, NULL);
        netlink_link(0, "lo");
        netlink_link(9999, NULL);
    }
    return 0;
}
