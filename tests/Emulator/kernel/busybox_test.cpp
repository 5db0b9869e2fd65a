// busybox sh scripts on the kernel with output and exit status equal to
// qemu-aarch64's.
#include <gtest/gtest.h>

#include <cstring>

#include "Emulator/fs/fs.h"
#include "guest_env.h"

namespace {

struct ShCase {
    const char* name;
    const char* script;
    const char* input;
};

class BusyboxTest : public ::testing::TestWithParam<ShCase> {};

TEST_P(BusyboxTest, MatchesQemu) {
    ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program";
    const ShCase& c = GetParam();
    kt::fresh_tmp();
    kt::Run q = kt::qemu_sh(c.script, c.input);
    kt::fresh_tmp();
    kt::Run r = kt::sh(c.script, c.input);
    EXPECT_EQ(r.out, q.out) << c.script;
    EXPECT_EQ(r.status, q.status) << c.script;
}

const ShCase cases[] = {
    {"echo_printf", "echo hello; printf '%s=%05d|%x\\n' a 42 255; echo -n no-newline; echo", ""},
    {"cat_tee", "printf 'line1\\nline2\\n' | tee copy | cat -n; cat copy", ""},
    {"stdin", "read a b; echo \"[$b][$a]\"; cat", "first second\nrest of input\n"},
    {"pipeline", "seq 1 20 | grep 1 | sort -r | head -3 | wc -l", ""},
    {"exit_status", "(exit 3); echo $?; false || echo recovered; exit 3", ""},
    {"trap_kill", "trap 'echo got usr1' USR1; kill -USR1 $$; echo after", ""},
    {"subshell_vars", "x=1; (x=2; echo inner $x); echo outer $x; y=$(echo sub); echo $y", ""},
    {"sleep", "sleep 0.2; echo slept", ""},
    {"script_file", "printf '#!/bin/sh\\necho script \"$@\"\\nexit 4\\n' > s.sh; chmod +x s.sh; ./s.sh a b; echo $?", ""},
    {"mkfifo", "mkfifo f; (echo through fifo > f &); cat f", ""},
    {"symlinks", "echo data > t; ln -s t l1; ln -s l1 l2; cat l2; readlink l2; ls -l l2 | cut -c1", ""},
    {"stat", "printf abc > f; stat -c '%s %F %a' f; mkdir d; stat -c '%F' d", ""},
    {"find_xargs", "mkdir -p a/b; touch a/x a/b/y; find a -type f | sort | xargs echo", ""},
    {"tar_gzip", "mkdir src; echo one > src/1; echo two > src/2; tar czf t.tgz src; rm -r src; tar xzf t.tgz; cat src/1 src/2",
     ""},
    {"checksums", "printf 'abc' > f; sha256sum f; md5sum f", ""},
    {"dd_od", "printf 'abcdefghijklmnopqrstuvwxyz' | dd bs=4 count=3 2>err | od -An -c; cat err", ""},
    {"awk_sed_sort", "printf 'b 2\\na 1\\nc 3\\n' | sort | awk '{s+=$2; print $1} END {print s}' | sed 's/a/A/'", ""},
    {"cd_pwd", "mkdir -p x/y; cd x/y; basename $(pwd); cd ../..; ls", ""},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BusyboxTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ShCase>& i) { return std::string(i.param.name); });

// busybox's timeout runs the command in its own process (a watcher kills it)
// and starts applets again through /proc/self/exe: on Linux the shell sees
// the command end by SIGTERM. (qemu cannot execute its /proc/self/exe, an
// x86 program, so its run takes another way and says 124.)
TEST(Busybox, TimeoutEndsTheCommandBySigterm) {
    ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program";
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::sh("timeout 1 sleep 5; echo status $?");
    EXPECT_EQ(r.out, "Terminated\nstatus 143\n");
}

}  // namespace
