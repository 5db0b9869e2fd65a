// The guest's network interfaces through the route netlink socket.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(void) {
    struct ifaddrs* list;
    if (getifaddrs(&list) != 0) return perror("getifaddrs"), 1;
    // An interface has one list entry per address, so its name can come up several times.
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        char text[64] = "-";
        // ifa_addr can be null; family -1 then skips both conversions and leaves the text "-", as
        // does any family other than IPv4 or IPv6.
        int family = i->ifa_addr ? i->ifa_addr->sa_family : -1;
        if (family == AF_INET) inet_ntop(AF_INET, &((struct sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof(text));
        if (family == AF_INET6) inet_ntop(AF_INET6, &((struct sockaddr_in6*)i->ifa_addr)->sin6_addr, text, sizeof(text));
        printf("%s %d %s up=%d loopback=%d\n", i->ifa_name, family, text, !!(i->ifa_flags & IFF_UP),
               !!(i->ifa_flags & IFF_LOOPBACK));
    }
    freeifaddrs(list);
    return 0;
}
