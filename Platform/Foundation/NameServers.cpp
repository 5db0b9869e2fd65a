/*
 * Loads the system resolver's settings into a local state and turns each server address into
 * numeric text, keeping the configured order.
 */
#include "Platform/Foundation/NameServers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

namespace fw {

QList<NameServer> SystemNameServers() {
    QList<NameServer> out;
    struct __res_state state;
    std::memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0) return out;
    // Skipped entries do not count towards the limit of eight.
    for (int i = 0; i < state.nscount && i < MAXNS && out.size() < 8; i++) {
        // IPv6 servers live in the extension table, IPv4 ones in the list.
        const struct sockaddr* sa = state._u._ext.nsaddrs[i] ? reinterpret_cast<const struct sockaddr*>(state._u._ext.nsaddrs[i])
                                                             : reinterpret_cast<const struct sockaddr*>(&state.nsaddr_list[i]);
        if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
        const socklen_t length = sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
        char host[1025] = {};
        // NI_NUMERICHOST formats the address without a reverse lookup, which would itself need a
        // name server.
        if (getnameinfo(sa, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back({QString::fromLatin1(host), sa->sa_family == AF_INET6});
    }
    // Releases what res_ninit() set up; every path after its success reaches this line.
    res_nclose(&state);
    return out;
}

}  // namespace fw
