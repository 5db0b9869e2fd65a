// Host hooks of the guest's sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>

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
