// A thread's start and end under the kernel: a guest program with 64 MiB
// resident starts and joins threads one after another and times them (see
// programs/thread_churn.c).  Medians of fresh processes.
//
//   bench_threads [--rounds N] [--threads N] [--mib N]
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
    long threads = 300, mib = 64;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--threads") == 0)
            threads = std::max(1L, atol(argv[++i]));
        else if (strcmp(argv[i], "--mib") == 0)
            mib = std::max(1L, atol(argv[++i]));
    }
    kt::boot();
    std::vector<double> us;
    for (int r = 0; r < rounds; r++) {
        kt::Run run = kt::run(kt::prog("thread_churn"),
                              {"thread_churn", std::to_string(threads), std::to_string(mib)});
        double t = 0;
        if (run.status != 0 || sscanf(run.out.c_str(), "thread us %lf", &t) != 1) {
            fprintf(stderr, "thread_churn failed (status %d): %s\n", run.status, run.out.c_str());
            return 1;
        }
        us.push_back(t);
    }
    printf("%ld threads started and joined with %ld MiB resident, medians of %d runs\n", threads, mib, rounds);
    printf("%-28s %10.2f us\n", "a thread's start and end", median(us));
    return 0;
}
