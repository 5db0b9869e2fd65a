#pragma once
// What the shell routed during a test: the sessions it opened, the files it
// handed to intake, the drains and the remote service requests, and the
// stand-ins a test may put in place of the remote service and the restore.
// Linking this (any test that calls HVNeighbours()) is what turns the
// shell's watch points on; the app links none.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>

#include <functional>

struct HVNeighbourLog {
    QStringList received;  // file paths handed to intake
    int drains = 0;
    QStringList openedSessions;
    int remoteCreated = 0;
    bool skipRemoteService = false;  // tests that must not create the real service
    std::function<bool(const QString& home, fw::Error*)> backup;  // replaces the restore when set
};
HVNeighbourLog& HVNeighbours();
