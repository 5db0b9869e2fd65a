// The host's interface addresses as the guest's loopback rule sees them:
// in a network namespace of the test's own, addresses added and removed
// between questions are seen at the next question.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/kernel/socket.h"

extern char** environ;

namespace {

int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct sockaddr_storage address(const char* text) {
    struct sockaddr_storage s{};
    if (strchr(text, ':')) {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    } else {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
    }
    return s;
}

TEST(HostInterfaceAddresses, ChangesAreSeenAtTheNextQuestion) {
    // A namespace belongs to the thread that made it, and to what it starts.
    std::string skipped;
    std::thread isolated([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace of its own: ") + strerror(errno);
            return;
        }
        ASSERT_EQ(ip({"link", "set", "lo", "up"}), 0);
        ASSERT_EQ(ip({"addr", "add", "10.77.0.1/32", "dev", "lo"}), 0);
        host_interface_addresses host;
        struct Step {
            std::vector<std::string> change;  // an ip command run first (empty: none)
            const char* asked;
            bool local;
        };
        const Step steps[] = {
            {{}, "10.77.0.1", true},
            {{}, "10.77.0.2", false},
            {{}, "127.0.0.1", true},
            {{"addr", "add", "10.77.0.2/32", "dev", "lo"}, "10.77.0.2", true},
            {{"addr", "del", "10.77.0.1/32", "dev", "lo"}, "10.77.0.1", false},
            {{}, "10.77.0.2", true},
            {{"-6", "addr", "add", "fd00:77::1/128", "dev", "lo"}, "fd00:77::1", true},
            {{}, "fd00:77::2", false},
            {{"link", "set", "lo", "down"}, "fd00:77::1", false},
            {{"link", "set", "lo", "up"}, "10.77.0.2", true},
        };
        for (const Step& s : steps) {
            if (!s.change.empty()) ASSERT_EQ(ip(s.change), 0) << s.change.back();
            EXPECT_EQ(host.contains(address(s.asked)), s.local) << s.asked;
        }
    });
    isolated.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
