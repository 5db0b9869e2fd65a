// Sets a file's times in the folder argv[1] names (made if missing) in
// each way a program does and prints the times stat then reads: by name
// (utimensat), through the open file (futimens), to now (utimes with no
// times, as touch does), one time left alone (UTIME_OMIT), and a missing
// file's answer.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void show(const char* step, int rc, const char* path) {
    struct stat st;
    int e = rc < 0 ? errno : 0;
    if (stat(path, &st) != 0) {
        printf("%s: %d %s, stat %s\n", step, rc, e ? strerror(e) : "", strerror(errno));
        return;
    }
    long now = (long)time(NULL);
    long a = (long)st.st_atime, m = (long)st.st_mtime;
    printf("%s: %d%s%s, atime %s, mtime %s\n", step, rc, e ? " " : "", e ? strerror(e) : "",
           a > now - 100 && a <= now + 1 ? "now" : a == 1000000000 || a == 1100000000 ? (a == 1000000000 ? "1e9" : "1.1e9") : "other",
           m > now - 100 && m <= now + 1 ? "now" : m == 1200000000 ? "1.2e9" : m == 1300000000 ? "1.3e9" : "other");
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    mkdir(argv[1], 0755);
    char path[512], missing[512];
    snprintf(path, sizeof path, "%s/timed", argv[1]);
    snprintf(missing, sizeof missing, "%s/missing", argv[1]);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    struct timespec ts[2] = {{1000000000, 0}, {1200000000, 0}};
    show("utimensat", utimensat(AT_FDCWD, path, ts, 0), path);
    ts[0].tv_sec = 1100000000;
    ts[1].tv_sec = 1300000000;
    show("futimens", futimens(fd, ts), path);
    show("utimes now", utimes(path, NULL), path);
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = 1200000000;
    show("omit atime", utimensat(AT_FDCWD, path, ts, 0), path);
    int rc = utimensat(AT_FDCWD, missing, ts, 0);
    printf("missing: %d %s\n", rc, rc < 0 ? strerror(errno) : "");
    close(fd);
    unlink(path);
    return 0;
}
