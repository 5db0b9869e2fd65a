// System calls that write into a thread's own memory while another thread
// of the process forks over and over: each fork shares every private page
// with its child again, so the call's copy of the page races the next fork.
// Every call must succeed; none may answer EFAULT for a good buffer.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define THREADS 4
#define FORKS 1000

static volatile int stop;
static long failed[THREADS], calls[THREADS];
// Each read fills many pages, so that many copies of them race each fork.
static char big[THREADS][256 << 10];

static void* writer(void* arg) {
    const long i = (long)arg;
    int zero = open("/dev/zero", O_RDONLY);
    char buf[4096];
    struct utsname u;
    struct stat st;
    while (!stop) {
        if (read(zero, big[i], sizeof big[i]) != (ssize_t)sizeof big[i]) failed[i]++;
        if (uname(&u) != 0) failed[i]++;
        if (fstat(zero, &st) != 0) failed[i]++;
        if (!getcwd(buf, sizeof buf)) failed[i]++;
        calls[i] += 4;
    }
    close(zero);
    return NULL;
}

int main(void) {
    pthread_t t[THREADS];
    for (long i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, writer, (void*)i);
    int forks = 0;
    for (int n = 0; n < FORKS; n++) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid > 0 && waitpid(pid, NULL, 0) == pid) forks++;
    }
    stop = 1;
    long bad = 0, total = 0;
    for (int i = 0; i < THREADS; i++) {
        pthread_join(t[i], NULL);
        bad += failed[i];
        total += calls[i];
    }
    printf("forks %d, calls made %d, calls that failed %ld\n", forks, total > 0, bad);
    return 0;
}
