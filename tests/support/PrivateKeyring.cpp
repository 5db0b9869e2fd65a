/*
 * Gives the test program a session bus and a gnome-keyring daemon of its own, apart from the
 * user's keyring. start() makes a temporary folder, starts the bus, then the daemon on it, points
 * this process at that bus and waits for the keyring to answer. StartPrivateKeyring returns an
 * empty string on success, else the reason it failed. The exit handler finds what to clean up in
 * g_bus and g_dir.
 */
#include "tests/support/PrivateKeyring.h"

#include "Platform/Foundation/SecretStore.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace fwtest {

namespace {

// Returns what the command prints. `status` is the raw wait status: 0 for success, but 256 for
// exit code 1.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

pid_t g_bus = 0;
std::string g_dir;

void stop() {
    // Without a bus the pid is 0, and kill(0) would signal the test's own process group.
    if (g_bus > 0) ::kill(g_bus, SIGTERM);
    if (!g_dir.empty()) {
        int status = 0;
        run("rm -rf '" + g_dir + "'", &status);
    }
}

std::string start() {
    char tmpl[] = "/tmp/fw-keyring.XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary folder";
    g_dir = tmpl;
    // Registered as soon as the folder exists, so the early error returns below are cleaned up
    // too.
    std::atexit(stop);
    int status = 0;
    const std::string bus = "unix:path=" + g_dir + "/bus";
    // A bus without service activation: nothing but the daemon started
    // below can claim the keyring's name, so no daemon with other folders
    // (or the user's own) races it.
    const std::string config = g_dir + "/bus.conf";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fprintf(f,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                     bus.c_str());
        std::fclose(f);
    } else {
        return "cannot write the bus configuration";
    }
    // The keyring's files, runtime folder and bus are all the test's own.
    const std::string env = "env HOME='" + g_dir + "' XDG_DATA_HOME='" + g_dir + "/data' XDG_RUNTIME_DIR='" + g_dir +
                            "/run' DBUS_SESSION_BUS_ADDRESS=" + bus + " ";
    const std::string out = run("mkdir -p '" + g_dir + "/data' '" + g_dir + "/run' && chmod 700 '" + g_dir +
                                    "/run' && " + env + "dbus-daemon --config-file='" + config +
                                    "' --fork --print-pid=1 2>/dev/null",
                                &status);
    if (status != 0) return "dbus-daemon did not start (is dbus-daemon installed?)";
    // The forked bus prints its pid on standard output, so "4242\n" becomes 4242.
    g_bus = pid_t(std::atol(out.c_str()));
    run("printf test-password | " + env +
            "gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1",
        &status);
    if (status != 0) return "gnome-keyring-daemon did not start (is gnome-keyring installed?)";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // The daemon forks before it has claimed its name on the bus.
    for (int i = 0; i < 200; ++i) {
        // 200 tries with 50 ms pauses allow about ten seconds.
        if (fw::KeyringSecretStore::available()) return {};
        ::usleep(50 * 1000);
    }
    return "the keyring did not answer on the test's session bus";
}

}  // namespace

std::string StartPrivateKeyring() {
    static std::once_flag once;
    static std::string result;
    // A failure is kept as well: later callers get the same reason, with no second try.
    std::call_once(once, [] { result = start(); });
    return result;
}

}  // namespace fwtest
