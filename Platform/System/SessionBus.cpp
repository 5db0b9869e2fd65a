/*
 * Asks the session bus whether a service name is registered at this moment, answering false as
 * soon as the connection or its interface is missing.
 */
#include "Platform/System/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace fw::sys {

bool sessionBusHasService(const QString& service) {
    if (!QCoreApplication::instance()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service);
}

}  // namespace fw::sys
