// Runs three CPU-bound static aarch64 programs under our JIT and under
// qemu-aarch64 in one run, and the same programs built for the host, and
// prints the time ratios.  Usage: bench_jit [program...]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Emulator/jit/diag.h"
#include "guest.h"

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

int main(int argc, char** argv) {
    std::vector<std::string> programs = {"hash", "sort", "fp"};
    if (argc > 1) programs.assign(argv + 1, argv + argc);
    std::string dir = std::string(FERNWICK_SOURCE_DIR) + "/bench/jit/programs/";
    char tmpl[] = "/tmp/fw-bench-jit-XXXXXX";
    std::string tmp = mkdtemp(tmpl);
    printf("%-6s %9s %9s %9s %10s %10s\n", "prog", "host s", "qemu s", "jit s", "jit/qemu", "jit/host");
    int failures = 0;
    for (const auto& name : programs) {
        std::string src = dir + name + ".c", guest_bin = tmp + "/" + name, host_bin = tmp + "/" + name + ".host";
        std::string flags = " -O2 -ffreestanding -fno-builtin -nostdlib -static -fuse-ld=lld ";
        // FW_BENCH_SCALE=n divides the programs' work by n (quick runs, instruction counting).
        if (const char* scale = getenv("FW_BENCH_SCALE")) flags += "-DSCALE=" + std::to_string(atoi(scale)) + " ";
        if (system(("clang-14 --target=aarch64-linux-gnu" + flags + "-o " + guest_bin + " " + src).c_str()) != 0 ||
            system(("clang-14" + flags + "-o " + host_bin + " " + src).c_str()) != 0) {
            fprintf(stderr, "%s: build failed\n", name.c_str());
            failures++;
            continue;
        }
        double host_s = 0, qemu_s = 0;
        std::string host_out = capture(host_bin, &host_s);
        std::string qemu_out = capture("qemu-aarch64 -cpu max " + guest_bin, &qemu_s);
        guest::Process p;
        std::string err;
        if (!p.load(guest_bin, &err)) {
            fprintf(stderr, "%s: %s\n", name.c_str(), err.c_str());
            failures++;
            continue;
        }
        double t0 = now();
        guest::Result r = guest::run(p);
        double jit_s = now() - t0;
        // Profiles asked for in the environment (ZIV_BLOCK_PROF_FILE, ZIV_PC_HIST).
        dump_block_prof();
        dump_pc_hist();
        if (!r.error.empty() || r.out != qemu_out) {
            fprintf(stderr, "%s: jit output %s differs from qemu %s (%s)\n", name.c_str(), r.out.c_str(),
                    qemu_out.c_str(), r.error.c_str());
            failures++;
        }
        printf("%-6s %9.3f %9.3f %9.3f %10.2f %10.2f\n", name.c_str(), host_s, qemu_s, jit_s, jit_s / qemu_s,
               jit_s / host_s);
        fflush(stdout);
    }
    system(("rm -rf " + tmp).c_str());
    return failures ? 1 : 0;
}
