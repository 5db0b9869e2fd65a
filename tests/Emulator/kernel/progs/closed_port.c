// Connects and sends to loopback ports as to ports nobody listens on: a
// stream port and a datagram port given as arguments, by IPv4, IPv6 and an
// IPv4 address mapped into IPv6. Blocking and non-blocking connects, a
// datagram socket connected there (its sends, and the refusal that comes
// back), and datagrams sent with the address.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* name(int e) {
    switch (e) {
        case 0: return "ok";
        case ECONNREFUSED: return "ECONNREFUSED";
        case EINPROGRESS: return "EINPROGRESS";
        case ENOTCONN: return "ENOTCONN";
        case EINVAL: return "EINVAL";
        case EAGAIN: return "EAGAIN";
        default: return strerror(e);
    }
}

// Folds a failed call into one number, so ECONNREFUSED becomes -ECONNREFUSED. It must wrap the
// call directly, before another call can overwrite errno.
static long r_or(long r) { return r < 0 ? -errno : r; }
// Turns a result from r_or into text: an error's name when negative, else the number, so success
// of a connect reads "0". Numbers go into eight buffers used in turn, because one printf takes
// several results (six in datagram); a ninth call would overwrite the first text.
static const char* said(long r) {
    static char buf[8][32];
    static int k;
    char* b = buf[k++ % 8];
    if (r < 0) return name((int)-r);
    snprintf(b, 32, "%ld", r);
    return b;
}

// Fills in the address and returns the length for its family, which connect and sendto need
// instead of the size of the whole storage. The zeroing also matters to datagram, which compares
// these bytes, padding included, with what getpeername gives.
static socklen_t address(int family, const char* ip, int port, struct sockaddr_storage* a) {
    memset(a, 0, sizeof(*a));
    if (family == AF_INET) {
        struct sockaddr_in* in = (struct sockaddr_in*)a;
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, ip, &in->sin_addr);
        return sizeof(*in);
    }
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)a;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    return sizeof(*in6);
}

static void stream(int family, const char* ip, int port) {
    struct sockaddr_storage a;
    socklen_t len = address(family, ip, port, &a);
    int s = socket(family, SOCK_STREAM, 0);
    long blocking = r_or(connect(s, (struct sockaddr*)&a, len));
    close(s);
    // A fresh socket, so nothing of the blocking attempt carries over.
    s = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    long nb = r_or(connect(s, (struct sockaddr*)&a, len));
    struct pollfd p = {s, POLLOUT, 0};
    // Waits for the outcome of the connect, at most five seconds; POLLERR and POLLHUP are reported
    // without being asked for.
    poll(&p, 1, 5000);
    int err = -1;
    socklen_t el = sizeof(err);
    // Reading SO_ERROR also clears it, so the getpeername and read below show the socket after its
    // error has been taken.
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
    struct sockaddr_storage peer;
    socklen_t pl = sizeof(peer);
    long named = r_or(getpeername(s, (struct sockaddr*)&peer, &pl));
    char buf[4];
    long rd = r_or(read(s, buf, sizeof(buf)));
    printf("tcp %s: blocking %s, non-blocking %s, then poll %s%s%s, SO_ERROR %s, peer %s, read %s\n", ip, said(blocking),
           said(nb), p.revents & POLLOUT ? "out" : "", p.revents & POLLERR ? " err" : "", p.revents & POLLHUP ? " hup" : "",
           name(err), said(named), said(rd));
    close(s);
}

static void datagram(int family, const char* ip, int port) {
    struct sockaddr_storage a;
    socklen_t len = address(family, ip, port, &a);
    int s = socket(family, SOCK_DGRAM, 0);
    long to = r_or(sendto(s, "x", 1, 0, (struct sockaddr*)&a, len));
    struct msghdr m = {0};
    struct iovec v = {"yz", 2};
    m.msg_name = &a;
    m.msg_namelen = len;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    long msg = r_or(sendmsg(s, &m, 0));
    char buf[4];
    // MSG_DONTWAIT makes an empty queue answer EAGAIN instead of blocking for ever.
    long after = r_or(recv(s, buf, sizeof(buf), MSG_DONTWAIT));
    close(s);
    printf("udp %s unconnected: sendto %s, sendmsg %s, then recv %s\n", ip, said(to), said(msg), said(after));
    s = socket(family, SOCK_DGRAM, 0);
    long c = r_or(connect(s, (struct sockaddr*)&a, len));
    long first = r_or(send(s, "x", 1, 0));
    struct pollfd p = {s, POLLIN, 0};
    // Gives the refusal of the first send time to arrive. It shows as POLLERR, though only POLLIN
    // is asked for.
    poll(&p, 1, 5000);
    // Takes the pending error off the socket; left there, it would be reported by the next send
    // instead.
    long rv = r_or(recv(s, buf, sizeof(buf), MSG_DONTWAIT));
    long again = r_or(send(s, "x", 1, 0));
    long rv2 = r_or(recv(s, buf, sizeof(buf), MSG_DONTWAIT));
    struct sockaddr_storage peer;
    socklen_t pl = sizeof(peer);
    long named = r_or(getpeername(s, (struct sockaddr*)&peer, &pl));
    // The checks run left to right, so peer is compared only once getpeername has filled it with
    // an address of the same length.
    const char* same = named == 0 && pl == len && !memcmp(&peer, &a, len) ? ", the address asked" : "";
    printf("udp %s connected: connect %s, send %s, poll%s, recv %s, send %s, recv %s, peer %s%s\n", ip, said(c),
           said(first), p.revents & POLLERR ? " err" : "", said(rv), said(again), said(rv2), said(named), same);
    close(s);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    int tcp = atoi(argv[1]), udp = atoi(argv[2]);
    stream(AF_INET, "127.0.0.1", tcp);
    stream(AF_INET6, "::1", tcp);
    // A mapped address needs an AF_INET6 socket, though the traffic itself is IPv4.
    stream(AF_INET6, "::ffff:127.0.0.1", tcp);
    datagram(AF_INET, "127.0.0.1", udp);
    datagram(AF_INET6, "::1", udp);
    datagram(AF_INET6, "::ffff:127.0.0.1", udp);
    return 0;
}
