// Blocking receives of a local stream under the kernel: a guest program
// ping-pongs 64 bytes between two threads over a socket pair (see
// programs/socket_echo.c), with recv and send and with read and write,
// and times a round itself; each round is two receives that wait for their
// input; the time on the clock and the CPU time of both threads.
// Medians of fresh processes.
//
//   bench_socket [--rounds N] [--trips N]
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
    long trips = 20000;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--trips") == 0)
            trips = std::max(1L, atol(argv[++i]));
    }
    kt::boot();
    std::vector<double> by_recv, by_read, recv_cpu, read_cpu;
    for (int r = 0; r < rounds; r++) {
        kt::Run run = kt::run(kt::prog("socket_echo"), {"socket_echo", std::to_string(trips)});
        double a = 0, b = 0, ac = 0, bc = 0;
        if (run.status != 0 ||
            sscanf(run.out.c_str(), "recv us %lf cpu %lf\nread us %lf cpu %lf", &a, &ac, &b, &bc) != 4) {
            fprintf(stderr, "socket_echo failed (status %d): %s\n", run.status, run.out.c_str());
            return 1;
        }
        by_recv.push_back(a);
        by_read.push_back(b);
        recv_cpu.push_back(ac);
        read_cpu.push_back(bc);
    }
    printf("local stream ping-pong of 64 bytes, %ld round trips, medians of %d runs\n", trips, rounds);
    printf("%-16s %8.2f us a round trip, %8.2f us of CPU\n", "recv and send", median(by_recv), median(recv_cpu));
    printf("%-16s %8.2f us a round trip, %8.2f us of CPU\n", "read and write", median(by_read), median(read_cpu));
    return 0;
}
