// /proc's listings: "." and ".." first in each folder, and each entry with
// the type lstat gives it (a process's folder a folder, self and the
// descriptors links, files files), as ps, find and os.scandir take them;
// and a listing read a few records at a time, with seeks back to places it
// gave, lists each entry once.  Only what a native run lists alike is
// printed: the names looked for are ones every Linux has.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "listing.h"

static int lstat_type(const char* dir, const char* name) {
    char p[512];
    struct stat st;
    snprintf(p, sizeof p, "%s/%s", dir, name);
    if (lstat(p, &st) != 0) return -1;
    return (int)((st.st_mode & S_IFMT) >> 12);
}

static int find(const struct entry* e, int n, const char* name) {
    for (int i = 0; i < n; i++)
        if (strcmp(e[i].name, name) == 0) return i;
    return -1;
}

// The first two records, each of `names` with its type (or its count when
// not listed once), and how many records' types are not their entries'
// lstat ones.
static void show(const char* dir, const char* const* names) {
    static struct entry e[1024];
    int n = list(dir, e, 1024);
    printf("%s:", dir);
    for (int i = 0; i < n && i < 2; i++) printf(" %s %s", e[i].name, type_name(e[i].type));
    if (*names) printf(";");
    for (const char* const* w = names; *w; w++) {
        int count = 0, at = -1;
        for (int i = 0; i < n; i++)
            if (strcmp(e[i].name, *w) == 0) count++, at = i;
        if (count == 1)
            printf(" %s %s", *w, type_name(e[at].type));
        else
            printf(" %s listed %d times", *w, count);
    }
    // (An entry gone by the time of its lstat, a process that ended, is
    // left out.)
    int unlike = 0;
    for (int i = 2; i < n; i++) {
        const int t = lstat_type(dir, e[i].name);
        if (t >= 0 && e[i].type != t) unlike++;
    }
    printf("; listed otherwise than lstat has them %d\n", unlike);
}

static void* idle(void* fd) {
    char c;
    read(*(int*)fd, &c, 1);
    return 0;
}

// /proc/self read in 64-byte calls: the same records as one large call,
// each once; a seek to the place one record gave goes on with the next, a
// seek to a place lseek told goes on from there, a seek to 0 from ".".
static void small_reads(void) {
    static struct entry whole[1024];
    int n = list("/proc/self", whole, 1024);
    int fd = open("/proc/self", O_RDONLY | O_DIRECTORY);
    struct {
        char name[256];
        long long next;
    } got[1024];
    int m = 0, calls = 0;
    long long told = -1;
    int told_at = -1;
    char buf[64];
    long r;
    while ((r = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < r;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            if (m < 1024) {
                snprintf(got[m].name, sizeof got[m].name, "%s", d->d_name);
                got[m].next = d->d_off;
                m++;
            }
            off += d->d_reclen;
        }
        if (++calls == 5) {
            told = lseek(fd, 0, SEEK_CUR);
            told_at = m;
        }
    }
    int same = m == n;
    for (int i = 0; same && i < n; i++) same = strcmp(got[i].name, whole[i].name) == 0;
    int once = 1;
    for (int i = 0; i < m; i++)
        for (int j = i + 1; j < m; j++)
            if (strcmp(got[i].name, got[j].name) == 0) once = 0;
    printf("/proc/self in 64-byte reads: %d calls or more %d, the records of one read %d, each once %d\n",
           calls >= 5, calls > 5, same, once);

    // From the place told after the fifth call: the rest as before.
    int from_told = lseek(fd, told, SEEK_SET) == told;
    int k = told_at;
    while (from_told && (r = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < r; off += ((struct dirent64*)(buf + off))->d_reclen)
            if (k >= m || strcmp(((struct dirent64*)(buf + off))->d_name, got[k++].name) != 0) from_told = 0;
    }
    from_told = from_told && k == m;

    // From each record's own place: the next record first.
    int from_each = 1;
    for (int i = 0; i + 1 < m; i++) {
        lseek(fd, got[i].next, SEEK_SET);
        r = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (r <= 0 || strcmp(((struct dirent64*)buf)->d_name, got[i + 1].name) != 0) from_each = 0;
    }
    lseek(fd, got[m - 1].next, SEEK_SET);
    const int last_ends = syscall(SYS_getdents64, fd, buf, sizeof buf) == 0;
    lseek(fd, 0, SEEK_SET);
    r = syscall(SYS_getdents64, fd, buf, sizeof buf);
    const int rewound = r > 0 && strcmp(((struct dirent64*)buf)->d_name, ".") == 0;
    printf("  from the place told %d, from each record's place the next %d, past the last none %d, from 0 \".\" %d\n",
           from_told, from_each, last_ends, rewound);
    close(fd);
}

int main(void) {
    // Descriptors 0 to 3 open, then 7: what /proc/self/fd lists (with the
    // listing's own, 4).
    close_range(3, ~0u, 0);
    for (int i = 0; i < 3; i++)
        if (fcntl(i, F_GETFD) < 0) dup2(open("/dev/null", O_RDWR), i);
    int f = open("/proc/self/stat", O_RDONLY);
    if (f != 3) printf("opened as %d\n", f);
    dup2(3, 7);

    const char* const root_names[] = {"self", "cpuinfo", "meminfo", "stat", "uptime", "version", 0};
    show("/proc", root_names);
    static struct entry e[4096];
    int n = list("/proc", e, 4096);
    char me[16];
    snprintf(me, sizeof me, "%d", getpid());
    int at = find(e, n, me), digit_not_dir = 0;
    for (int i = 0; i < n; i++)
        if (e[i].name[0] >= '1' && e[i].name[0] <= '9' && e[i].type != DT_DIR) digit_not_dir++;
    printf("/proc lists its own id %s, a number listed but not a folder %d\n", at >= 0 ? type_name(e[at].type) : "no",
           digit_not_dir);

    const char* const self_names[] = {"auxv",   "cmdline", "cwd",  "exe",   "fd",     "maps", "mem",
                                      "mounts", "mountinfo", "stat", "statm", "status", "task", 0};
    show("/proc/self", self_names);
    const char* const fd_names[] = {"0", "1", "2", "3", "4", "7", 0};
    show("/proc/self/fd", fd_names);
    n = list("/proc/self/fd", e, 4096);
    printf("/proc/self/fd lists %d entries\n", n);

    // A second thread: task/ lists both ids.
    int p[2];
    pipe(p);
    pthread_t t;
    pthread_create(&t, 0, idle, &p[0]);
    for (int i = 0; i < 1000; i++) {
        n = list("/proc/self/task", e, 4096);
        if (n == 4) break;
        usleep(1000);
    }
    const char* const no_names[] = {0};
    show("/proc/self/task", no_names);
    pid_t tid = 0;
    for (int i = 2; i < n; i++)
        if (strcmp(e[i].name, me) != 0) tid = atoi(e[i].name);
    printf("/proc/self/task lists %d entries, its own id %d, the thread's another %d\n", n, find(e, n, me) >= 2,
           tid > 0 && tid != getpid());
    write(p[1], "x", 1);
    pthread_join(t, 0);

    small_reads();
    return 0;
}
