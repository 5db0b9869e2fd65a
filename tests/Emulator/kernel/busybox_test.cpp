// busybox sh scripts on the kernel with output and exit status equal to
// qemu-aarch64's.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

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

// rm, mv, rm -r, rmdir and truncate on a tmpfs: files and folders moved,
// a file replaced by a rename, a folder refused while not empty, a tree
// removed whole, a file cut and grown again. (busybox has no mount here:
// the test mounts the tmpfs.) The lines are those of the same commands run
// natively on a tmpfs (/dev/shm).
TEST(Busybox, RemovesAndMovesNamesOnATmpfs) {
    ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program";
    kt::fresh_tmp();
    ASSERT_EQ(mkdir((kt::host_tmp() + "/bt").c_str(), 0755), 0);
    lock(&mounts_lock);
    int err = do_mount(&tmpfs, "none", "/tmp/bt", "", 0);
    unlock(&mounts_lock);
    ASSERT_EQ(err, 0);
    kt::Run r = kt::sh(
        "cd /tmp/bt || exit 9\n"
        "mkdir -p a/b/c; echo one > a/b/c/f; echo two > a/g; ln -s g a/l\n"
        "mv a/b/c/f a/f2; mv a/g a/b/; cat a/f2 a/b/g; readlink a/l\n"
        "echo new > t.tmp; mv t.tmp a/f2; cat a/f2; ls\n"
        "mv a/b a/c2; find a | sort\n"
        "rmdir a/c2 2>/dev/null || echo refused $?\n"
        "printf 0123456789 > s; truncate -s 4 s; cat s; echo; truncate -s 6 s; tr '\\000' . < s; echo\n"
        "rm -r a; rm s; ls; echo end\n");
    lock(&mounts_lock);
    err = do_umount("/tmp/bt");
    unlock(&mounts_lock);
    EXPECT_EQ(r.out,
              "one\ntwo\ng\nnew\na\n"
              "a\na/c2\na/c2/c\na/c2/g\na/f2\na/l\n"
              "refused 1\n"
              "0123\n0123..\n"
              "end\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(err, 0);
}

}  // namespace
