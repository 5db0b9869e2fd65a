// Stack growth under the kernel: a guest program grows its main stack a
// page at a time down to 7 MiB (see programs/stack_growth.c) and times it
// itself, then times the same recursion over the stack already grown; the
// difference is what the growth costs. Medians of fresh processes.
//
//   bench_stack [--rounds N] [--mib N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest_env.h"
#include "bench/median.h"

int main(int argc, char** argv) {
    int rounds = 9;
    long mib = 7;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--mib") == 0)
            mib = std::max(1L, atol(argv[++i]));
    }
    kt::boot();
    std::vector<double> grow, again;
    for (int r = 0; r < rounds; r++) {
        kt::Run run = kt::run(kt::prog("stack_growth"), {"stack_growth", std::to_string(mib)});
        double g = 0, a = 0;
        int same = 0;
        if (run.status != 0 || sscanf(run.out.c_str(), "grow us %lf\nagain us %lf\nsame %d", &g, &a, &same) != 3 ||
            !same) {
            fprintf(stderr, "stack_growth failed (status %d): %s\n", run.status, run.out.c_str());
            return 1;
        }
        grow.push_back(g);
        again.push_back(a);
    }
    const double g = median(grow), a = median(again);
    printf("stack grown a page at a time to %ld MiB, medians of %d runs\n", mib, rounds);
    printf("%-28s %10.0f us\n%-28s %10.0f us\n%-28s %10.0f us (%.2f us a page)\n", "first pass (growing)", g,
           "second pass (grown)", a, "growth", g - a, (g - a) / (double)(mib * 256));
    return 0;
}
