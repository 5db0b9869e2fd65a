// Reads and writes whose buffer runs from mapped pages into an unmapped
// one, on each kind of file: what the call answers (a count or -errno) and
// what the other side then holds (the bytes left to read, or those the
// write gave it).  The expected lines are a native run's.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { PAGE = 4096, SMALL = 100, LARGE = 5000 };
static char* hole;  // the first unmapped byte, three mapped pages below it
static char good[16];
static char pattern[16384];

static long R(long r) { return r < 0 ? -errno : r; }
// A buffer whose first h bytes are mapped.
static char* at(size_t h) { return hole - h; }

enum kind { FILE_, PIPE, UNIX_STREAM, UDP, KINDS };
static const char* names[] = {"file", "pipe", "unix stream", "udp"};

static void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A reading end r and a writing end w of the kind.
static void open_kind(enum kind k, int* r, int* w) {
    int p[2];
    if (k == FILE_) {
        *w = open("straddle.tmp", O_CREAT | O_TRUNC | O_RDWR, 0644);
        *r = open("straddle.tmp", O_RDONLY);
    } else if (k == PIPE) {
        pipe(p);
        *r = p[0];
        *w = p[1];
    } else if (k == UNIX_STREAM) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, p);
        *r = p[0];
        *w = p[1];
    } else {
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
        socklen_t len = sizeof a;
        int l = socket(AF_INET, SOCK_DGRAM, 0);
        bind(l, (struct sockaddr*)&a, sizeof a);
        getsockname(l, (struct sockaddr*)&a, &len);
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        connect(c, (struct sockaddr*)&a, sizeof a);
        *r = l;
        *w = c;
    }
    nonblock(*r);
}

// What waits to be read at r (the file's bytes from its position on), and
// whether it is the pattern from byte `from` on.
static void left(enum kind k, int r, size_t from) {
    static char b[65536];
    size_t n = 0;
    long got;
    while ((got = read(r, b + n, sizeof b - n)) > 0) {
        n += (size_t)got;
        if (k == UDP) break;
    }
    printf(" | left %zu%s", n, n && memcmp(b, pattern + from, n) ? " (not the pattern)" : "");
}

// The bytes a write gave the file or the peer.
static void given(enum kind k, int r) {
    if (k == FILE_) lseek(r, 0, SEEK_SET);
    left(k, r, 0);
}

// Fills the kind with n bytes of the pattern, in pieces of `piece` bytes.
static void fill(enum kind k, int w, size_t n, size_t piece) {
    for (size_t i = 0; i < n; i += piece) write(w, pattern + i, piece < n - i ? piece : n - i);
    if (k == FILE_) lseek(w, 0, SEEK_SET);
}

// The bytes a read moved are the pattern's.
static const char* moved(long r, const char* buf, size_t from) {
    return r > 0 && memcmp(buf, pattern + from, (size_t)r) ? " (not the pattern)" : "";
}

enum op { READ, READV, PREAD, RECV, RECVMSG, WRITE, WRITEV, PWRITE, SEND, SENDTO, SENDMSG, OPS };
static const char* ops[] = {"read", "readv", "pread", "recv", "recvmsg", "write", "writev", "pwrite", "send", "sendto", "sendmsg"};

// One call of op on the kind with a buffer of n bytes whose first h are
// mapped (a vector's: two good bytes first, then the buffer), the source
// holding `fill_n` bytes in `piece`-byte writes.
static void one(enum kind k, enum op o, size_t h, size_t n, size_t fill_n, size_t piece) {
    int r, w;
    open_kind(k, &r, &w);
    char* b = at(h);
    long got;
    printf("%-11s %-7s %4zu of %4zu", names[k], ops[o], h, n);
    if (o < WRITE) {
        fill(k, w, fill_n, piece);
        struct iovec v[2] = {{good, 2}, {b, n}};
        struct msghdr m = {.msg_iov = v, .msg_iovlen = 2};
        switch (o) {
        case READ: got = R(read(r, b, n)); break;
        case READV: got = R(readv(r, v, 2)); break;
        case PREAD: got = R(pread(r, b, n, 0)); break;
        case RECV: got = R(recv(r, b, n, 0)); break;
        default: got = R(recvmsg(r, &m, 0)); break;
        }
        const int vec = o == READV || o == RECVMSG;
        printf(": %ld%s", got, vec ? (got > 2 ? moved(got - 2, b, 2) : "") : moved(got, b, 0));
        size_t took = got > 0 ? (size_t)got : 0;
        if (k == FILE_ && o == PREAD) took = 0;
        if (k == UDP) took = 0;
        left(k, r, took);
    } else {
        memcpy(b, pattern + (o == WRITEV || o == SENDMSG ? 2 : 0), h);
        memcpy(good, pattern, 2);
        struct iovec v[2] = {{good, 2}, {b, n}};
        struct msghdr m = {.msg_iov = v, .msg_iovlen = 2};
        switch (o) {
        case WRITE: got = R(write(w, b, n)); break;
        case WRITEV: got = R(writev(w, v, 2)); break;
        case PWRITE: got = R(pwrite(w, b, n, 0)); break;
        case SEND: got = R(send(w, b, n, 0)); break;
        case SENDTO: got = R(sendto(w, b, n, 0, 0, 0)); break;
        default: got = R(sendmsg(w, &m, 0)); break;
        }
        printf(": %ld", got);
            given(k, r);
    }
    printf("\n");
    close(r);
    close(w);
}

// eventfd and timerfd move 8 bytes whole: a buffer shorter answers EINVAL,
// one bad in part EFAULT.
static void counters(void) {
    static const struct { size_t h, n; } bufs[] = {{4, 8}, {0, 8}, {4, 4}, {0, 4}, {8, 16}, {7, 16}};
    for (size_t i = 0; i < sizeof bufs / sizeof *bufs; i++) {
        size_t h = bufs[i].h, n = bufs[i].n;
        int e = eventfd(5, EFD_NONBLOCK);
        uint64_t c = 0;
        long got = R(read(e, at(h), n));
        long after = R(read(e, &c, 8));
        printf("eventfd     read    %4zu of %4zu: %ld | then %ld, counter %llu\n", h, n, got, after, (unsigned long long)c);
        close(e);
        e = eventfd(5, EFD_NONBLOCK);
        struct iovec v[2] = {{good, 2}, {at(h), n - 2}};
        got = R(readv(e, v, 2));
        c = 0;
        after = R(read(e, &c, 8));
        printf("eventfd     readv   %4zu of %4zu: %ld | then %ld, counter %llu\n", h, n, got, after, (unsigned long long)c);
        close(e);
        e = eventfd(5, EFD_NONBLOCK);
        uint64_t add = 3;
        memcpy(at(h), &add, h < 8 ? h : 8);
        // (Only 8 bytes: a longer write answers EINVAL on some kernels,
        // 8 on others.)
        const size_t wn = n < 8 ? n : 8;
        got = R(write(e, at(h), wn));
        c = 0;
        read(e, &c, 8);
        printf("eventfd     write   %4zu of %4zu: %ld | counter %llu\n", h, wn, got, (unsigned long long)c);
        close(e);
        int t = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        struct itimerspec its = {.it_value = {0, 1000}};
        timerfd_settime(t, 0, &its, 0);
        // Until it has fired, however long a loaded machine holds it.
        struct pollfd fired = {t, POLLIN, 0};
        poll(&fired, 1, 10000);
        got = R(read(t, at(h), n));
        c = 0;
        after = R(read(t, &c, 8));
        printf("timerfd     read    %4zu of %4zu: %ld | then %ld, ticks %llu\n", h, n, got, after, (unsigned long long)c);
        close(t);
    }
}

// A read that waits on an empty pipe or local stream while another thread
// unmaps its buffer and then writes: the copy fails, the bytes stay. So too
// with a receive timeout (TIMED). A MSG_WAITALL receive (ALL) whose first
// 10 bytes, there before the call, go to a page that stays, and the rest to
// one unmapped before the next 10 come: it answers the first 10, the next
// stay. (Had the thread come late, after the unmap, the answers would be
// the same.)
enum how { PLAIN, TIMED, ALL, ALL_TIMED };
static const char* hows[] = {"waiting", "timed", "all", "all timed"};
static char* waiting_buf;
static long waiting_got;
static int waiting_fd, waiting_op, waiting_all;
static void* waiting_read(void* arg) {
    (void)arg;
    const int flags = waiting_all ? MSG_WAITALL : 0;
    struct iovec iov = {waiting_buf, 100};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
    waiting_got = R(waiting_op == RECV      ? recv(waiting_fd, waiting_buf, 100, flags)
                    : waiting_op == RECVMSG ? recvmsg(waiting_fd, &m, flags)
                                            : read(waiting_fd, waiting_buf, 100));
    return 0;
}
static void unmapped_while_waiting(enum kind k, enum op o, enum how h) {
    int r, w;
    open_kind(k, &r, &w);
    fcntl(r, F_SETFL, fcntl(r, F_GETFL) & ~O_NONBLOCK);
    if (h == TIMED || h == ALL_TIMED) {
        struct timeval tv = {30, 0};
        setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const int all = h == ALL || h == ALL_TIMED;
    char* pages = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* gone = all ? pages + PAGE : pages;
    waiting_buf = all ? gone - 10 : pages;
    waiting_fd = r;
    waiting_op = o;
    waiting_all = all;
    if (all) write(w, pattern, 10);
    pthread_t t;
    pthread_create(&t, 0, waiting_read, 0);
    usleep(100000);
    munmap(gone, PAGE);
    write(w, pattern + (all ? 10 : 0), 10);
    // (A receive that waited for all 100 bytes ends here.)
    if (all) shutdown(w, SHUT_WR);
    pthread_join(t, 0);
    printf("%-11s %-7s %s, unmapped: %ld", names[k], ops[o], hows[h], waiting_got);
    if (all && waiting_got > 0 && memcmp(waiting_buf, pattern, 10)) printf(" (not the pattern)");
    nonblock(r);
    left(k, r, all ? 10 : 0);
    printf("\n");
    munmap(pages, 2 * PAGE);
    close(r);
    close(w);
}

int main(void) {
    for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = (char)('a' + i % 23);
    char* p = mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p + 3 * PAGE, PAGE);
    hole = p + 3 * PAGE;
    setvbuf(stdout, 0, _IONBF, 0);
    for (int k = 0; k < KINDS; k++) {
        for (int o = 0; o < OPS; o++) {
            if ((o == PREAD || o == PWRITE) && k != FILE_ && k != PIPE) continue;
            if ((o == RECV || o == RECVMSG || o == SEND || o == SENDTO || o == SENDMSG) && (k == FILE_ || k == PIPE))
                continue;
            // The source holds more than the buffer, in one write and in
            // 30-byte writes; a buffer bad from its first byte.
            one(k, o, SMALL, 200, 300, 300);
            if (o < WRITE && k != UDP) one(k, o, SMALL, 200, 300, 30);
            one(k, o, 0, 200, 300, 300);
            // More than a page good before the hole.
            one(k, o, LARGE, 9000, 10000, 10000);
        }
    }
    counters();
    static const struct {
        enum kind k;
        enum op o;
        enum how h;
    } waits[] = {
        {PIPE, READ, PLAIN},          {UNIX_STREAM, READ, PLAIN},    {UNIX_STREAM, RECV, PLAIN},
        {UDP, RECV, PLAIN},           {UNIX_STREAM, READ, TIMED},    {UNIX_STREAM, RECV, TIMED},
        {UNIX_STREAM, RECVMSG, TIMED}, {UDP, RECV, TIMED},           {UNIX_STREAM, RECV, ALL},
        {UNIX_STREAM, RECVMSG, ALL},  {UNIX_STREAM, RECV, ALL_TIMED},
    };
    for (size_t i = 0; i < sizeof waits / sizeof *waits; i++)
        unmapped_while_waiting(waits[i].k, waits[i].o, waits[i].h);
    unlink("straddle.tmp");
    return 0;
}
