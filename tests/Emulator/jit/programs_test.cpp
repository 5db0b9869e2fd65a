// Compiled C programs (the benchmark kernels at a small size) give the same
// output under the JIT as under qemu.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "guest.h"

TEST(JitPrograms, CompiledKernelsMatchQemu) {
    // Programs go to a folder of this run's own, so two runs of the suite
    // never build over each other's binaries.
    char tmpl[] = "/tmp/fw-jit-programs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const char* name : {"hash", "sort", "fp"}) {
        SCOPED_TRACE(name);
        std::string src = std::string(FERNWICK_SOURCE_DIR) + "/bench/jit/programs/" + name + ".c";
        std::string bin = dir + "/" + name;
        std::string cmd = "clang-14 --target=aarch64-linux-gnu -O2 -DSCALE=64 -ffreestanding -fno-builtin -nostdlib "
                          "-static -fuse-ld=lld -o " + bin + " " + src;
        ASSERT_EQ(system(cmd.c_str()), 0);
        int status;
        std::string expected = guest::run_qemu(bin, &status);
        ASSERT_EQ(status, 0);
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(bin, &err)) << err;
        guest::Result r = guest::run(p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.exit_code, 0);
        unlink(bin.c_str());
    }
    rmdir(dir.c_str());
}
