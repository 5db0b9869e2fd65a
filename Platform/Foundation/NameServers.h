#pragma once
// The host's DNS name servers as the system resolver is configured, in its
// order, as numeric addresses.

#include <QList>
#include <QString>

namespace fw {

struct NameServer {
    QString address;
    bool ipv6 = false;
};

// At most eight; empty when the resolver configuration cannot be read.
QList<NameServer> SystemNameServers();

}  // namespace fw
