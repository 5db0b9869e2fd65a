// Runs three CPU-bound static aarch64 programs under our JIT and under
// qemu-aarch64, and the same programs built for the host, and prints the
// time ratios.  Each program runs several rounds, the three runners taking
// turns, and the medians are reported, so that drift of a shared machine
// hits all three alike.
//
//   bench_jit [--rounds N] [program...]   the table (default: hash sort fp, 5 rounds)
//   bench_jit --run ELF [ARG...]           one static program under the JIT (for outside timing)
//
// FW_BENCH_SCALE=n divides the programs' work by n (quick runs, instruction
// counting); ZIV_BLOCK_PROF_FILE / ZIV_PC_HIST write the JIT's profiles.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/jit/diag.h"
#include "guest.h"
#include "bench/median.h"

static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static std::string capture(const std::string& cmd, double* seconds) {
    double t0 = now();
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    *seconds = now() - t0;
    return out;
}

// Loads and runs one program under the JIT; false with a message on failure.
// `args`, when not empty, is the program's argv (argv[0] first): the
// start-up stack then holds it with the auxiliary vector a C library's
// start-up reads (its stack guard from AT_RANDOM, its program headers).
static bool run_jit(const std::string& path, std::string* out, double* seconds,
                    const std::vector<std::string>& args = {}) {
    guest::Process p;
    std::string err;
    if (!p.load(path, &err)) {
        fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    if (!args.empty()) p.set_args(args);
    p.max_returns = 0;  // a larger scale runs longer than any test
    double t0 = now();
    guest::Result r = guest::run(p);
    *seconds = now() - t0;
    dump_block_prof();
    dump_pc_hist();
    if (!r.error.empty()) {
        fprintf(stderr, "%s: %s\n", path.c_str(), r.error.c_str());
        return false;
    }
    *out = r.out;
    return true;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--run") == 0) {
        // Built the Linux way (a C library's start-up, not a freestanding
        // _start), a program reads argc, argv and the auxiliary vector.
        std::string path = argv[2];
        std::vector<std::string> args = {path.substr(path.rfind('/') + 1)};
        for (int i = 3; i < argc; i++) args.push_back(argv[i]);
        std::string out;
        double s;
        if (!run_jit(path, &out, &s, args)) return 1;
        fputs(out.c_str(), stdout);
        return 0;
    }
    int rounds = 5;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            programs.push_back(argv[i]);
    }
    if (programs.empty()) programs = {"hash", "sort", "fp"};
    std::string dir = std::string(FERNWICK_SOURCE_DIR) + "/bench/jit/programs/";
    char tmpl[] = "/tmp/fw-bench-jit-XXXXXX";
    std::string tmp = mkdtemp(tmpl);
    printf("medians of %d rounds\n%-6s %9s %9s %9s %10s %10s\n", rounds, "prog", "host s", "qemu s", "jit s",
           "jit/qemu", "jit/host");
    int failures = 0;
    for (const auto& name : programs) {
        std::string src = dir + name + ".c", guest_bin = tmp + "/" + name, host_bin = tmp + "/" + name + ".host";
        std::string flags = " -O2 -ffreestanding -fno-builtin -nostdlib -static -fuse-ld=lld ";
        if (const char* scale = getenv("FW_BENCH_SCALE")) flags += "-DSCALE=" + std::to_string(atoi(scale)) + " ";
        if (system(("clang-14 --target=aarch64-linux-gnu" + flags + "-o " + guest_bin + " " + src).c_str()) != 0 ||
            system(("clang-14" + flags + "-o " + host_bin + " " + src).c_str()) != 0) {
            fprintf(stderr, "%s: build failed\n", name.c_str());
            failures++;
            continue;
        }
        std::vector<double> host_t, qemu_t, jit_t, ratio_q, ratio_h;
        bool ok = true;
        for (int r = 0; r < rounds && ok; r++) {
            double host_s = 0, qemu_s = 0, jit_s = 0;
            std::string host_out = capture(host_bin, &host_s);
            std::string qemu_out = capture("qemu-aarch64 -cpu max " + guest_bin, &qemu_s);
            std::string jit_out;
            if (!run_jit(guest_bin, &jit_out, &jit_s) || jit_out != qemu_out) {
                fprintf(stderr, "%s: jit output %s differs from qemu %s\n", name.c_str(), jit_out.c_str(),
                        qemu_out.c_str());
                ok = false;
                break;
            }
            host_t.push_back(host_s);
            qemu_t.push_back(qemu_s);
            jit_t.push_back(jit_s);
            ratio_q.push_back(jit_s / qemu_s);
            ratio_h.push_back(jit_s / host_s);
        }
        if (!ok) {
            failures++;
            continue;
        }
        printf("%-6s %9.3f %9.3f %9.3f %10.2f %10.2f\n", name.c_str(), median(host_t), median(qemu_t), median(jit_t),
               median(ratio_q), median(ratio_h));
        fflush(stdout);
    }
    system(("rm -rf " + tmp).c_str());
    return failures ? 1 : 0;
}
