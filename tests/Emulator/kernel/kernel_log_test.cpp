// The kernel log: per-thread line assembly, the sink, syslog's counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator/kernel/task.h"
#include "guest_env.h"

namespace {

// Prints through `ziv_printk` and checks what the sink gets and what `sys_syslog` reports, then
// how host errnos are mapped. The sink is a lambda without captures, so its lines go to this
// file-level vector. The earlier sink is put back before the lines are compared.
std::vector<std::string> captured;

TEST(KernelLog, LinesAreAssembledPerThreadAndHandedToTheSink) {
    kt::boot();
    current = kt::init_task();
    auto saved = ziv_log_sink;
    captured.clear();
    ziv_log_sink = [](const char* line, size_t n) { captured.emplace_back(line, n); };
    int64_t before = sys_syslog(9, 0, 0);
    ziv_printk("a");
    EXPECT_TRUE(captured.empty());
    ziv_printk("b\nsecond %d\n", 2);
    ziv_log_sink = saved;
    EXPECT_EQ(captured, (std::vector<std::string>{"ab", "second 2"}));
    // "ab\n" is 3 bytes and "second 2\n" is 9: the count includes the newlines that the sink does
    // not get.
    EXPECT_EQ(sys_syslog(9, 0, 0), before + 3 + 9);
    EXPECT_EQ(sys_syslog(10, 0, 0), 1048576);
    uint64_t buf = kt::guest_alloc(4096);
    EXPECT_EQ(sys_syslog(3, (int64_t)buf, 9), 9);  // the newest bytes, not consumed
    char text[10] = {};
    ASSERT_EQ(user_read(buf, text, 9), 0);
    EXPECT_STREQ(text, "second 2\n");
    EXPECT_EQ(sys_syslog(3, (int64_t)buf, -1), -EINVAL);
    EXPECT_EQ(sys_syslog(5, 0, 0), 0);
    EXPECT_EQ(sys_syslog(3, (int64_t)buf, 100), 0);  // cleared: nothing to read back
}

TEST(KernelLog, HostErrnosMapToTheirLinuxValues) {
    EXPECT_EQ(err_map(ENOENT), -2);
    EXPECT_EQ(err_map(EAGAIN), -11);
    EXPECT_EQ(err_map(ECONNREFUSED), -111);
    // Zero is no errno: -4096 lies just outside Linux's error range, -4095 to -1.
    EXPECT_EQ(err_map(0), -0x1000);
}

}  // namespace
