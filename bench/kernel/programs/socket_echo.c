// A ping-pong over a local stream pair: a thread echoes what it receives,
// the main thread sends 64 bytes and waits for them back, `rounds` times,
// once with recv and send and once with read and write. Each receive waits
// for its input (the peer has not answered yet), so a round is two
// blocking receives and two sends. Prints the microseconds a round took,
// on the clock and in the process's CPU time (both threads': the wait of
// one for the other hides much of what a receive costs from the clock).
//
//   socket_echo ROUNDS
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { SIZE = 64 };
static int use_recv;

static long take(int fd, char* b) {
    return use_recv ? recv(fd, b, SIZE, 0) : read(fd, b, SIZE);
}
static long give(int fd, const char* b) { return use_recv ? send(fd, b, SIZE, 0) : write(fd, b, SIZE); }

static void* echo(void* arg) {
    int fd = *(int*)arg;
    char b[SIZE];
    while (take(fd, b) == SIZE)
        if (give(fd, b) != SIZE) break;
    return 0;
}

static double now_us(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int round_trips(long rounds, double* us, double* cpu_us) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) return 1;
    pthread_t t;
    pthread_create(&t, 0, echo, &sv[1]);
    char b[SIZE] = "ping";
    double start = now_us(CLOCK_MONOTONIC), cpu = now_us(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < rounds; i++)
        if (give(sv[0], b) != SIZE || take(sv[0], b) != SIZE) return 1;
    *us = (now_us(CLOCK_MONOTONIC) - start) / (double)rounds;
    *cpu_us = (now_us(CLOCK_PROCESS_CPUTIME_ID) - cpu) / (double)rounds;
    close(sv[0]);
    pthread_join(t, 0);
    close(sv[1]);
    return 0;
}

int main(int argc, char** argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 2000;
    double recv_us, recv_cpu, read_us, read_cpu;
    use_recv = 1;
    if (round_trips(rounds, &recv_us, &recv_cpu)) return 1;
    use_recv = 0;
    if (round_trips(rounds, &read_us, &read_cpu)) return 1;
    printf("recv us %.3f cpu %.3f\nread us %.3f cpu %.3f\n", recv_us, recv_cpu, read_us, read_cpu);
    return 0;
}
