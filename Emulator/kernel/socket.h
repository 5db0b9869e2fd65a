// Host hooks of the guest's sockets.
#pragma once

#include <sys/socket.h>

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

// Whether the guest's descriptor is a socket with a receive (or send)
// timeout set: a call on it that a signal or a stop breaks off answers
// EINTR, never goes on.
bool socket_has_timeout(int fdn, bool receiving);

// A blocking read of a host pipe or a receive of a host socket (with no
// receive timeout) waits for its input first, taking nothing; only then is
// its buffer looked at and the host read. Bytes that come after the process
// unmapped the buffer stay where they are, as Linux's copy that fails
// leaves them, rather than taken and lost. (With a timeout the wait is the
// host read's, which keeps the time.) -EINTR when a signal broke the wait
// off, else 0: anything else the read answers. (A read of no bytes, and a
// receive that never waits, of MSG_DONTWAIT, MSG_ERRQUEUE or MSG_OOB, is
// the host's at once, as it was: `dontwait`.)
int await_host_input(struct fd* f, bool dontwait);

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
