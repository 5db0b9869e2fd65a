// Internal to the system stand-ins: whether the desktop's session bus
// carries a service (screen-awake and notifications reach the desktop
// through it).
#pragma once

#include <QString>

namespace fw::sys {

// False without an application object: Qt's bus connections need one, and
// without it the connection manager's thread is still running while the
// process exits and tears down the statics it uses (a heap corruption at
// exit, seen in programs that run the agent without an event loop of their
// own). The callers then only record what they were asked.
bool sessionBusHasService(const QString& service);

}  // namespace fw::sys
