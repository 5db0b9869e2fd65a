// Host calls made for a thread that has a guest signal pending, on a host
// terminal (a pseudo-terminal's slave): what they read or write before the
// handler runs, as Linux's terminal gives it to a caller with a signal
// pending.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "Emulator/kernel/sync.h"

namespace {

bool always(void*) { return true; }

TEST(HostCall, ATerminalWithASignalPendingGivesWhatItHasAndTakesNothing) {
    const struct {
        const char* what;
        const char* typed;  // what the master wrote first
        int vmin;
        bool write;
        long answer;          // -513: not begun, for the handler to run first
        std::string read;     // what the call read
        std::string written;  // what reached the master
    } cases[] = {
        // Fewer bytes than VMIN: a poll does not call the terminal ready,
        // yet the read takes what is there.
        {"a byte, VMIN 4", "a", 4, false, 1, "a", ""},
        // A terminal writes nothing with a signal pending, room or not.
        {"a write with room", "", 1, true, -513, "", ""},
    };
    for (auto& c : cases) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios tio;
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = (cc_t)c.vmin;
        tio.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
        std::string typed = c.typed;
        if (!typed.empty()) {
            ASSERT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
            // (Until the slave has it all, bounded.)
            for (int i = 0; i < 1000; i++) {
                int n = 0;
                ioctl(slave, FIONREAD, &n);
                if (n == (int)typed.size()) break;
                usleep(1000);
            }
        }
        char buf[16] = {};
        long r = c.write ? host_call_unless_woken(always, nullptr, slave, POLLOUT, SYS_write, slave, (long)"xy", 2)
                         : host_call_unless_woken(always, nullptr, slave, POLLIN, SYS_read, slave, (long)buf,
                                                  sizeof(buf));
        EXPECT_EQ(r, c.answer) << c.what;
        EXPECT_EQ(std::string(buf, r > 0 && !c.write ? (size_t)r : 0), c.read) << c.what;
        fcntl(master, F_SETFL, O_NONBLOCK);
        char out[16];
        ssize_t n = read(master, out, sizeof(out));
        EXPECT_EQ(std::string(out, n > 0 ? (size_t)n : 0), c.written) << c.what;
        close(slave);
        close(master);
    }
}

}  // namespace
