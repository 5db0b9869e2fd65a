// The JIT against qemu-aarch64 on the work sandbox users run: small
// programs of our own in the shapes that matter (hash rounds, also as clang
// compiles them, message schedules, a whole SHA-256 block function, a
// byte-wise CRC, string routines, pointer chasing, an interpreter loop,
// bignum and byte-wise parsing, plus the three freestanding kernels of
// bench_jit) and real programs of the guest root (busybox sha256sum, gzip
// of text and of data that does not compress, sort, a shell loop,
// sqlite3).  Every program runs under our kernel and JIT and under
// qemu-aarch64 -L on the same root, the two taking turns for several
// rounds; outputs and exit statuses must agree.  The table gives the
// medians and the geometric mean of the ratios, with the machine's load
// before and after: of elapsed time, and of processor time (user and
// system, qemu's from its wait status, ours from the process's own use),
// which a busy shared machine disturbs less.
//
// Our side runs on the root as the app mounts it: the guest root imported
// into a metafs root (data folder and fsmeta.db), its /tmp (the programs'
// working folder, where their inputs and outputs live) a folder of it.
// qemu runs on the plain host folders, as its users do.
//
//   bench_jit_suite [--rounds N] [--scale N] [name...]
//
// --scale N divides each program's work by N (a quick check that all rows
// run and agree; the figures are then dominated by start-up).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/jit/diag.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"
#include "bench/median.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Processor seconds used so far by this process (who = RUSAGE_SELF) or
// its waited-for children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
    struct rusage u;
    getrusage(who, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec + 1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// An input file both sides read from their working folder, written by the
// suite's generator (run once under qemu, untimed).
struct Input {
    const char* file;
    const char* kind;  // "text" (bytes), "lines" or "random" (bytes)
    long amount;
};

struct Case {
    const char* name;
    std::vector<std::string> argv;  // argv[0] is the guest path
    std::vector<Input> inputs;
    long work = 0;                  // the program's default work, divided by --scale (0: fixed)
};

std::vector<Case> cases() {
    auto own = [](const char* name, long work) {
        return Case{name, {"/progs/" + std::string(name)}, {}, work};
    };
    const char* sh_loop = "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; echo $i";
    const char* sql =
        "begin; create table t(a integer primary key, b text, c integer);"
        "with recursive r(i) as (select 1 union all select i + 1 from r where i < 100000)"
        " insert into t select i, hex(i * 7919), i % 97 from r; commit;"
        "select c, count(*), sum(a) from t group by c order by c limit 3;"
        "create index tb on t(b); select count(*) from t where b like 'A%';"
        "select sum(length(b)) from t where c between 10 and 20;";
    return {
        own("sha_round", 48000000), own("sha_round_clang", 48000000), own("schedule", 600000),
        own("strings", 1000),       own("chase", 8),                  own("interp", 3000000),
        own("bignum", 60000),       own("parse", 20),                 own("sha256", 400000),
        own("crc", 400),
        {"hash", {"/progs/hash"}, {}}, {"sort", {"/progs/sort"}, {}}, {"fp", {"/progs/fp"}, {}},
        {"bb-sha256sum", {"/bin/busybox", "sha256sum", "big.txt"}, {{"big.txt", "text", 32 << 20}}},
        {"bb-gzip", {"/bin/busybox", "gzip", "-c", "mid.txt"}, {{"mid.txt", "text", 8 << 20}}},
        {"bb-gzip-random", {"/bin/busybox", "gzip", "-c", "random.bin"}, {{"random.bin", "random", 16 << 20}}},
        {"bb-sort", {"/bin/busybox", "sort", "lines.txt"}, {{"lines.txt", "lines", 100000}}},
        {"bb-sh-loop", {"/bin/busybox", "sh", "-c", sh_loop}, {}},
        {"sqlite3", {"/usr/bin/sqlite3", "db", sql}, {}},
    };
}

bool write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return bool(out);
}

// The guest root imported into a metafs root beside the test's folders and
// mounted as the kernel's root in place of the plain host folder; /tmp is
// the root's own folder from then on.
bool mount_metafs_root() {
    std::string base = kt::host_tmp() + ".metafs";
    std::string archive = base + ".tar.gz", root = base + "/root";
    std::string cmd = "rm -rf '" + base + "' && mkdir -p '" + base + "' && tar -C '" + kt::boot() +
                      "' --exclude=./.unpacked -czf '" + archive + "' .";
    if (system(cmd.c_str()) != 0) return false;
    rootfs_error err{};
    bool ok = metafs_import(archive.c_str(), root.c_str(), &err, nullptr, nullptr);
    std::remove(archive.c_str());
    if (!ok) {
        fprintf(stderr, "importing the guest root failed at step %d: %s\n", err.step, err.message ? err.message : "");
        free(err.message);
        return false;
    }
    atexit([] {
        std::string cleanup = "rm -rf '" + kt::host_tmp() + ".metafs'";
        if (system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove the metafs root\n");
    });
    lock(&mounts_lock);
    int r = do_umount("/tmp");
    if (r == 0) r = do_mount(&metafs, (root + "/data").c_str(), "", "", 0);
    unlock(&mounts_lock);
    if (r != 0) fprintf(stderr, "mounting the metafs root failed: %d\n", r);
    return r == 0 && kt::sh("chmod 1777 /tmp").status == 0;
}

bool prepare(const Case& c, int scale) {
    kt::fresh_tmp();
    if (kt::sh("rm -rf /tmp/* /tmp/.[!.]*").status != 0) {
        fprintf(stderr, "%s: cannot empty the guest's /tmp\n", c.name);
        return false;
    }
    for (const Input& in : c.inputs) {
        long amount = std::max(1L, in.amount / scale);
        kt::Run g = kt::qemu({"/progs/gen", in.kind, std::to_string(amount)});
        if (g.status != 0) {
            fprintf(stderr, "%s: generating %s failed\n", c.name, in.file);
            return false;
        }
        if (kt::sh(std::string("cat > ") + in.file, g.out).status != 0 || !write_file(kt::qemu_tmp() + "/" + in.file, g.out)) {
            fprintf(stderr, "%s: cannot write %s\n", c.name, in.file);
            return false;
        }
    }
    return true;
}

// The guest's own sqlite3 database must not carry over between runs.
void clear_outputs() {
    std::remove((kt::qemu_tmp() + "/db").c_str());
    std::remove((kt::qemu_tmp() + "/db-journal").c_str());
    kt::sh("rm -f /tmp/db /tmp/db-journal");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, scale = 1;
    std::vector<std::string> only;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc)
            scale = std::max(1, atoi(argv[++i]));
        else
            only.push_back(argv[i]);
    }
    kt::boot();
    if (!mount_metafs_root()) return 1;
    printf("load before: %s\nmedians of %d rounds (qemu and jit taking turns)\n", load_average().c_str(), rounds);
    printf("%-16s %9s %9s %9s %9s %9s %9s\n", "program", "qemu s", "jit s", "jit/qemu", "qemu cpu", "jit cpu",
           "cpu ratio");
    int failures = 0;
    double log_sum = 0, worst = 0, cpu_log_sum = 0, cpu_worst = 0;
    int rows = 0;
    for (const Case& c : cases()) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
        if (!prepare(c, scale)) {
            failures++;
            continue;
        }
        std::vector<std::string> args = c.argv;
        if (c.work && scale > 1) args.push_back(std::to_string(std::max(1L, c.work / scale)));
        std::vector<std::string> guest_argv = args;
        guest_argv[0] = guest_argv[0].substr(guest_argv[0].rfind('/') + 1);
        std::vector<double> qt, jt, ratio, qc, jc, cpu_ratio;
        bool ok = true;
        for (int r = 0; r < rounds && ok; r++) {
            clear_outputs();
            double t0 = now(), c0 = cpu_seconds(RUSAGE_CHILDREN);
            kt::Run q = kt::qemu(args);
            double q_s = now() - t0, q_c = cpu_seconds(RUSAGE_CHILDREN) - c0;
            t0 = now();
            c0 = cpu_seconds(RUSAGE_SELF);
            kt::Run j = kt::run(args[0], guest_argv);
            double j_s = now() - t0, j_c = cpu_seconds(RUSAGE_SELF) - c0;
            if (j.out != q.out || j.status != q.status) {
                fprintf(stderr, "%s: jit (status %d, %zu bytes) differs from qemu (status %d, %zu bytes)\n%.300s\n--\n%.300s\n",
                        c.name, j.status, j.out.size(), q.status, q.out.size(), j.out.c_str(), q.out.c_str());
                ok = false;
                break;
            }
            qt.push_back(q_s);
            jt.push_back(j_s);
            ratio.push_back(j_s / q_s);
            qc.push_back(q_c);
            jc.push_back(j_c);
            cpu_ratio.push_back(j_c / q_c);
        }
        if (!ok) {
            failures++;
            continue;
        }
        double m = median(ratio), mc = median(cpu_ratio);
        printf("%-16s %9.3f %9.3f %9.2f %9.3f %9.3f %9.2f\n", c.name, median(qt), median(jt), m, median(qc), median(jc),
               mc);
        fflush(stdout);
        log_sum += std::log(m);
        worst = std::max(worst, m);
        cpu_log_sum += std::log(mc);
        cpu_worst = std::max(cpu_worst, mc);
        rows++;
    }
    if (rows)
        printf("%-16s %29.2f %29.2f\n%-16s %29.2f %29.2f  (%d programs)\n", "geomean", std::exp(log_sum / rows),
               std::exp(cpu_log_sum / rows), "worst", worst, cpu_worst, rows);
    printf("load after: %s\n", load_average().c_str());
    // The JIT's diagnostics, when their variables are set, over all rows run.
    dump_block_prof();
    dump_pc_hist();
    if (jit_diag().dispatch_count)
        printf("dispatch loop iterations: %llu\n", (unsigned long long)s_dispatch_iterations);
    return failures ? 1 : 0;
}
