// Reads of /proc/PID/status under the kernel: a guest program opens, reads
// and closes its own status file many times and times it (see
// programs/status_reads.c), and the same of its statm, whose making counts
// nothing across the processes; the difference is what status's own lines
// cost (its SigQ line counts the signals queued for the user's processes).
// Medians of fresh processes.
//
//   bench_proc_status [--rounds N] [--reads N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest_env.h"
#include "bench/median.h"

int main(int argc, char** argv) {
    int rounds = 7;
    long reads = 2000;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--reads") == 0)
            reads = std::max(1L, atol(argv[++i]));
    }
    kt::boot();
    if (kt::mount_proc() != 0) {
        fprintf(stderr, "could not mount /proc\n");
        return 1;
    }
    std::vector<double> status, statm;
    for (int r = 0; r < rounds; r++) {
        kt::Run run = kt::run(kt::prog("status_reads"), {"status_reads", std::to_string(reads)});
        double s = 0, m = 0;
        if (run.status != 0 || sscanf(run.out.c_str(), "status us %lf\nstatm us %lf", &s, &m) != 2) {
            fprintf(stderr, "status_reads failed (status %d): %s\n", run.status, run.out.c_str());
            return 1;
        }
        status.push_back(s);
        statm.push_back(m);
    }
    const double s = median(status), m = median(statm);
    printf("/proc/self/status and statm each read %ld times, medians of %d runs\n", reads, rounds);
    printf("%-28s %10.2f us\n%-28s %10.2f us\n%-28s %10.2f us\n", "a status read", s, "a statm read", m,
           "status's own share", s - m);
    return 0;
}
