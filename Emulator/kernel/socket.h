// Host hooks of the guest's sockets.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

struct fd;

// Decides whether a guest socket may reach an address (connect, and sendto
// with an address): 0 allows, a negative errno refuses. Unset allows all.
extern int (*ziv_connect_policy)(const struct sockaddr* addr, socklen_t len);
// Told of a guest socket that starts listening (active) on a port, with the
// job tag of the listening process's group and the host descriptor.
extern void (*ziv_listener_hook)(uint64_t job, int host_fd, int port, bool active);
// Decides whether a guest socket may reach a host service on the loopback
// (a port no guest socket of that type is bound to): 0 allows, a negative
// errno refuses. type is SOCK_STREAM or SOCK_DGRAM. Unset allows all.
extern int (*ziv_loopback_policy)(int port, int type);

// A host buffer for a read or receive into a guest buffer of which only
// the first k bytes are writable: k bytes that end at a page the host may
// not write. The host's own kernel then takes what fits (a pipe's pages and
// a stream's messages whole, a datagram not at all, dropped) and answers
// EFAULT where nothing fits, leaving in the pipe or socket what it did not
// take, as Linux does with the guest's buffer: only the host kernel knows
// where its chunks end.
struct fitting_buffer {
    char* map = nullptr;
    size_t len = 0;
    char* start = nullptr;
    bool make(size_t k) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t span = (k + page - 1) / page * page;
        void* at = ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return false;
        map = static_cast<char*>(at);
        len = span + page;
        start = map + span - k;
        return mprotect(map + span, page, PROT_NONE) == 0;
    }
    ~fitting_buffer() {
        if (map) ::munmap(map, len);
    }
};

namespace guest {
struct iovec;
}

// How far the process may write (or read) a vector's bytes from its byte
// `from` on, n of them at most: the count, and the first entry that ends
// short (`count` where none does) with how many of its bytes it may.
struct vector_reach {
    size_t bytes = 0;
    uint64_t short_entry = 0;
    size_t short_len = 0;
};
vector_reach vector_accessible(const guest::iovec* v, uint64_t count, size_t from, size_t n, bool write);

// Whether the guest's descriptor is a socket with a receive (or send)
// timeout set: a call on it that a signal or a stop breaks off answers
// EINTR, never goes on.
bool socket_has_timeout(int fdn, bool receiving);

// A blocking read of a host pipe or a receive of a host socket waits for its
// input first, taking nothing; only then is its buffer looked at and the
// host read. Bytes that come after the process unmapped the buffer stay
// where they are, as Linux's copy that fails leaves them, rather than taken
// and lost. A socket's receive timeout is this wait's: it answers EAGAIN
// when the time passes first. -EINTR when a signal broke the wait off, else
// 0: anything else the read answers. (A read of no bytes, a listening
// socket's, one with a negative timeout and a receive that never waits, of
// MSG_DONTWAIT, MSG_ERRQUEUE or MSG_OOB, is the host's at once, as it was:
// `dontwait`.)
int await_host_input(struct fd* f, bool dontwait);

// The waits of one receive, as await_host_input waits: the first and, for a
// stream's MSG_WAITALL, each one after it, all within the one receive
// timeout.
struct input_wait {
    input_wait(struct fd* f, bool dontwait);
    // 0 once the descriptor polls readable (revents: what it polled) or
    // where no wait is made here (waits false), -EINTR, or -EAGAIN when the
    // timeout passed first.
    int next();
    struct fd* f;
    bool waits = false;
    bool timed = false;
    struct timespec end{};
    short revents = 0;
};

// The host's own interface addresses (its services listening on the
// wildcard answer there as on the loopback). They are read once and again
// only after the host's routing socket has reported a change of addresses
// or links since, so every answer is that of a fresh read; a host whose
// changes cannot be watched is read for every question.
class host_interface_addresses {
public:
    host_interface_addresses();
    ~host_interface_addresses();
    host_interface_addresses(const host_interface_addresses&) = delete;
    host_interface_addresses& operator=(const host_interface_addresses&) = delete;
    // a is an AF_INET or AF_INET6 address; its port is not compared.
    bool contains(const struct sockaddr_storage& a);

private:
    bool changed();
    std::mutex mu_;
    int watch_ = -1;
    bool read_ = false;
    std::vector<struct sockaddr_storage> addresses_;
};
