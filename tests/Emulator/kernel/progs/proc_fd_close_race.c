// Opens of /proc/self/fd/N while another thread closes N: one thread
// makes an unlinked tmpfs file (or a pipe, with "pipe"), tells its number
// and closes it, over and over; two others open the number's link as it
// comes. Each open finds the file (or whatever took the number meanwhile)
// or nothing (ENOENT); the program must come to its end. With "mount" the
// folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "io_setup.h"

enum { ROUNDS = 3000 };

static const char* dir;
static int use_pipe;
static int victim = -1;
static int done;
static long other_errors[2];

static void* opener(void* arg) {
    const long me = (long)arg;
    char link[64];
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
        const int v = __atomic_load_n(&victim, __ATOMIC_ACQUIRE);
        if (v < 0) continue;
        snprintf(link, sizeof link, "/proc/self/fd/%d", v);
        const int r = open(link, use_pipe ? O_RDONLY | O_NONBLOCK : O_RDWR);
        if (r >= 0)
            close(r);
        else if (errno != ENOENT)
            other_errors[me]++;
    }
    return 0;
}

int main(int argc, char** argv) {
    dir = argv[1];
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    use_pipe = argc > 3 && strcmp(argv[3], "pipe") == 0;
    setvbuf(stdout, 0, _IONBF, 0);
    char path[512];
    snprintf(path, sizeof path, "%s/victim", dir);
    pthread_t t[2];
    for (long i = 0; i < 2; i++) pthread_create(&t[i], 0, opener, (void*)i);
    long rounds = 0;
    for (int i = 0; i < ROUNDS; i++) {
        int fd, other = -1;
        if (use_pipe) {
            int p[2];
            if (pipe(p) < 0) break;
            fd = p[0];
            other = p[1];
        } else {
            fd = open(path, O_CREAT | O_RDWR, 0644);
            if (fd < 0) break;
            if (write(fd, "hello", 5) != 5) break;
            unlink(path);
        }
        __atomic_store_n(&victim, fd, __ATOMIC_RELEASE);
        for (volatile int k = 0; k < 200; k++) {
        }
        __atomic_store_n(&victim, -1, __ATOMIC_RELEASE);
        close(fd);
        if (other >= 0) close(other);
        rounds++;
    }
    __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < 2; i++) pthread_join(t[i], 0);
    printf("rounds %ld, answers other than the file or ENOENT %ld\n", rounds, other_errors[0] + other_errors[1]);
    return 0;
}
