#pragma once
// A session bus and an unlocked GNOME keyring of the test's own, so that
// keyring tests never touch the user's desktop keyring. Started once per
// process (the bus connection is cached by GLib); both daemons stop when
// the process exits.

#include <string>

namespace fwtest {

// Empty on success, else why the keyring could not be started. Call it
// before anything in the process talks to the session bus.
std::string StartPrivateKeyring();

}  // namespace fwtest
