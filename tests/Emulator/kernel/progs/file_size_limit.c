// RLIMIT_FSIZE on writes into a regular file: cut at the limit, EFBIG and
// SIGXFSZ at it or past it, by position, at an offset, appending, through
// a vector, sendfile, copy_file_range and splice, and for ftruncate and
// fallocate; a pipe and /dev/null have no such limit, and SIGXFSZ's own
// action ends a child that writes past it.
// Each folder named is one run: with "mount" after the first, that one is a
// tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io_setup.h"

static volatile int xfsz;
static void on_xfsz(int sig) { (void)sig, xfsz++; }
static long R(long r) { return r < 0 ? -errno : r; }
static char buf[300];

static void says(const char* what, long r) {
    printf("  %s: %ld, signals %d\n", what, r, xfsz);
    xfsz = 0;
}
static long size_of(int fd) {
    struct stat st;
    fstat(fd, &st);
    return (long)st.st_size;
}

static void run(const char* dir) {
    char path[256], src[256];
    snprintf(path, sizeof path, "%s/limited", dir);
    snprintf(src, sizeof src, "%s/source", dir);
    int s = open(src, O_RDWR | O_CREAT | O_TRUNC, 0644);
    // (The source is written before the limit is set.)
    struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY}, lim = {100, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    write(s, buf, 200);
    setrlimit(RLIMIT_FSIZE, &lim);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    says("write 60", R(write(fd, buf, 60)));
    says("write 60 more", R(write(fd, buf, 60)));
    says("write 1 at the limit", R(write(fd, buf, 1)));
    says("write 0 at the limit", R(write(fd, buf, 0)));
    says("pwrite 20 at 90", R(pwrite(fd, buf, 20, 90)));
    says("pwrite 1 at 200", R(pwrite(fd, buf, 1, 200)));
    lseek(fd, 80, SEEK_SET);
    struct iovec v[2] = {{buf, 30}, {buf, 30}};
    says("writev 60 at 80", R(writev(fd, v, 2)));
    int a = open(path, O_WRONLY | O_APPEND);
    says("append 1 at the end, 100", R(write(a, buf, 1)));
    says("pwritev2 appending", R(pwritev2(fd, v, 1, 0, RWF_APPEND)));
    says("ftruncate to 101", R(ftruncate(fd, 101)));
    says("ftruncate to 40", R(ftruncate(fd, 40)));
    says("append 100 at 40", R(write(a, buf, 100)));
    ftruncate(fd, 40);
    says("fallocate to 200", R(fallocate(fd, 0, 0, 200)));
    says("fallocate to 70", R(fallocate(fd, 0, 0, 70)));
    off_t from = 0;
    lseek(fd, 80, SEEK_SET);
    says("sendfile 100 at 80", R(sendfile(fd, s, &from, 100)));
    loff_t in = 0, out = 90;
    says("copy_file_range 50 to 90", R(copy_file_range(s, &in, fd, &out, 50, 0)));
    out = 100;
    says("copy_file_range 50 to 100", R(copy_file_range(s, &in, fd, &out, 50, 0)));
    int p[2];
    pipe(p);
    write(p[1], buf, 50);
    out = 70;
    says("splice 50 to 70", R(splice(p[0], NULL, fd, &out, 50, 0)));
    printf("  size %ld\n", size_of(fd));
    says("a pipe takes 200", R(write(p[1], buf, 200)));
    int null = open("/dev/null", O_WRONLY);
    says("/dev/null takes 200", R(write(null, buf, 200)));
    close(null);
    close(p[0]);
    close(p[1]);
    close(a);
    close(fd);
    close(s);
    pid_t c = fork();
    if (c == 0) {
        signal(SIGXFSZ, SIG_DFL);
        int f = open(path, O_WRONLY);
        lseek(f, 100, SEEK_SET);
        write(f, buf, 1);
        _exit(0);
    }
    int st;
    waitpid(c, &st, 0);
    printf("  a child past it: %s %d\n", WIFSIGNALED(st) ? "killed by" : "exit", WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
    setrlimit(RLIMIT_FSIZE, &none);
    unlink(path);
    unlink(src);
}

int main(int argc, char** argv) {
    setvbuf(stdout, 0, _IONBF, 0);
    signal(SIGXFSZ, on_xfsz);
    memset(buf, 'x', sizeof buf);
    if (mount_tmpfs_if_asked(argv[1], argc, argv) < 0) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "mount") == 0) continue;
        printf("== %s\n", i == 1 ? "first folder" : "next folder");
        run(argv[i]);
    }
    return 0;
}
