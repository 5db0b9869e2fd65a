// Every instruction of real distribution binaries (busybox-static and the C
// library from the arm64 packages the bootstrap downloads) has a
// translation: none falls back to the undefined-instruction interrupt.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "block_gadgets.h"
#include "guest.h"

namespace {

// Each test process unpacks into a folder of its own: cases run in parallel,
// and unpacking over a binary another case is running under qemu truncates
// it under that process (a bus error).
const std::string& scratch_dir() {
    static struct Dir {
        std::string path;
        Dir() {
            char tmpl[] = "/tmp/fw-jit-real-XXXXXX";
            if (mkdtemp(tmpl)) path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

std::string unpack(const std::string& deb_glob, const std::string& member) {
    const std::string& dir = scratch_dir();
    if (dir.empty()) return "";
    std::string cmd = "for d in " + std::string(FERNWICK_SOURCE_DIR) + "/.cache/arm64-debs/" +
                      deb_glob + "; do [ -f \"$d\" ] && dpkg-deb -x \"$d\" " + dir + "; done";
    if (system(cmd.c_str()) != 0) return "";
    std::string path = dir + "/" + member;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    fclose(f);
    return path;
}

// Words of every instruction llvm-objdump decodes, with their mnemonics.
std::map<uint32_t, std::string> instructions(const std::string& path) {
    std::map<uint32_t, std::string> out;
    FILE* p = popen(("llvm-objdump-14 -d --no-leading-addr " + path + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        unsigned b0, b1, b2, b3;
        char mnem[64];
        if (sscanf(line, " %2x %2x %2x %2x %63s", &b0, &b1, &b2, &b3, mnem) != 5) continue;
        std::string m = mnem;
        if (m == "<unknown>" || m[0] == '.' || m == "udf") continue;
        out.emplace(b0 | (b1 << 8) | (b2 << 16) | (b3 << 24), m);
    }
    pclose(p);
    return out;
}

// Mnemonics whose translation raises the undefined-instruction interrupt.
std::map<std::string, int> untranslated(const std::map<uint32_t, std::string>& insns) {
    guest::Process proc;
    write_wrlock(&proc.mem.lock);
    pt_map_nothing(&proc.mem, 0x400, 1, P_READ | P_WRITE | P_EXEC);
    write_wrunlock(&proc.mem.lock);
    struct tlb* t = tlb_new();
    tlb_refresh(t, &proc.mem.mmu);
    std::map<std::string, int> bad;
    read_wrlock(&proc.mem.lock);
    for (const auto& [word, mnem] : insns) {
        uint32_t w = word;
        memcpy(mem_ptr(&proc.mem, 0x400100, MEM_WRITE), &w, 4);
        tlb_flush(t);
        struct gen_state s;
        gen_start(0x400100, &s);
        gen_step(&s, t);
        for (uint32_t i = 0; i + 1 < s.size; i++)
            if (s.block->words[i] == G(gadget_interrupt) && s.block->words[i + 1] == (uint64_t)INT_UNDEFINED) {
                bad[mnem]++;
                break;
            }
        gen_abandon(&s);
    }
    read_wrunlock(&proc.mem.lock);
    tlb_free(t);
    return bad;
}

}  // namespace

TEST(JitRealBinaries, EveryInstructionOfBusyboxAndLibcTranslates) {
    std::string busybox = unpack("busybox-static_*_arm64.deb", "bin/busybox");
    std::string libc = unpack("libc6_*_arm64.deb", "lib/aarch64-linux-gnu/libc.so.6");
    std::string libm = unpack("libc6_*_arm64.deb", "lib/aarch64-linux-gnu/libm.so.6");
    std::string ls = unpack("coreutils_*_arm64.deb", "bin/ls");
    if (busybox.empty() || libc.empty()) GTEST_SKIP() << "arm64 packages not downloaded (run scripts/bootstrap)";
    for (const std::string& path : {busybox, libc, libm, ls}) {
        if (path.empty()) continue;
        SCOPED_TRACE(path);
        auto insns = instructions(path);
        ASSERT_GT(insns.size(), 1000u);
        auto bad = untranslated(insns);
        std::ostringstream list;
        for (const auto& [m, n] : bad) list << m << " (" << n << ") ";
        EXPECT_TRUE(bad.empty()) << list.str();
    }
}

TEST(JitRealBinaries, TranslateAsWithEveryMatcherTried) {
    // Busybox's and the C library's blocks from each of their functions
    // (symbols and call targets) and PLT stubs get the same gadgets with the
    // shape matchers tried only where a shape's first word stands as with
    // every matcher tried at every instruction (their epilogues, stack
    // guards, PLT stubs, string functions, SHA-256 and bignum code), from
    // the heads of their loops too.  Busybox's loops the loop gadgets were
    // written for take them: a matcher left out of the table altogether
    // changes neither way of trying them.
    std::string busybox = unpack("busybox-static_*_arm64.deb", "bin/busybox");
    std::string libc = unpack("libc6_*_arm64.deb", "lib/aarch64-linux-gnu/libc.so.6");
    if (busybox.empty() || libc.empty()) GTEST_SKIP() << "arm64 packages not downloaded (run scripts/bootstrap)";
    for (const std::string& path : {busybox, libc}) {
        SCOPED_TRACE(path);
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        const std::vector<uint64_t> starts = guest::code_starts(path);
        ASSERT_GT(starts.size(), 2000u);
        size_t gadgets = 0;
        std::set<std::string> seen;
        EXPECT_EQ(guest::gate_changes(p, starts, &gadgets, &seen), "");
        EXPECT_GT(gadgets, 10000u);
        if (path != busybox) continue;
        for (const char* loop : {"gadget_byte_compare_loop", "gadget_string_table_scan", "gadget_hash_insert_loop",
                                 "gadget_hash_chain_walk"}) {
            bool taken = false;
            for (const std::string& name : seen) taken |= name.rfind(loop, 0) == 0;
            EXPECT_TRUE(taken) << "no block of busybox took " << loop;
        }
    }
}

TEST(JitRealBinaries, BusyboxAppletsMatchQemu) {
    std::string busybox = unpack("busybox-static_*_arm64.deb", "bin/busybox");
    if (busybox.empty()) GTEST_SKIP() << "arm64 packages not downloaded (run scripts/bootstrap)";
    struct Case {
        std::vector<std::string> argv;
        std::string input;
    } cases[] = {
        {{"busybox", "echo", "hello", "world"}, ""},
        {{"busybox", "sha256sum"}, "abc"},
        {{"busybox", "md5sum"}, std::string(100000, 'x')},
        {{"busybox", "sh", "-c", "i=0; s=0; while [ $i -lt 300 ]; do i=$((i+1)); s=$((s+i*i)); done; echo $s"}, ""},
        {{"busybox", "printf", "%08.3f|%x|%s\\n", "3.14159", "48879", "ok"}, ""},
        {{"busybox", "sort", "-n"}, "10\n9\n-3\n100\n7\n"},
        {{"busybox", "tr", "a-z", "A-Z"}, "mixed Case text\n"},
        {{"busybox", "wc"}, "one two\nthree\n"},
        {{"busybox", "awk", "{ s += $1 * 1.5 } END { printf \"%.2f\\n\", s }"}, "1\n2\n3.25\n"},
    };
    for (const auto& c : cases) {
        std::string cmd;
        for (const auto& a : c.argv) cmd += a + " ";
        SCOPED_TRACE(cmd);
        std::string qcmd = "printf %s " + std::string("'") + c.input + "' | qemu-aarch64 -cpu max " + busybox;
        for (size_t i = 1; i < c.argv.size(); i++) {
            std::string a = c.argv[i], q = "'";
            for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            qcmd += " " + q + "'";
        }
        std::string expected;
        FILE* pp = popen(qcmd.c_str(), "r");
        ASSERT_NE(pp, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pp)) > 0) expected.append(buf, n);
        pclose(pp);
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(busybox, &err)) << err;
        p.set_args(c.argv);
        p.stdin_data = c.input;
        guest::Result r = guest::run(p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, expected);
    }
}
