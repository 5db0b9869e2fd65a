// Inode numbers in /proc's process and thread folders, as Linux gives
// them: every entry of its own (a member of /proc/PID, of PID/task/PID, of
// PID/task/TID and of /proc/TID each a number of its own; fd/N alike), a
// listing's record the number stat gives, ".." the folder above; net/ in
// each shows the same files, and an open one's link names the folder it
// was opened through.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned long ino_of(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// The number a listing of `dir` gives `name` (0 when not listed).
static unsigned long listed_ino(const char* dir, const char* name) {
    DIR* d = opendir(dir);
    unsigned long ino = 0;
    for (struct dirent* e; d && (e = readdir(d));)
        if (strcmp(e->d_name, name) == 0) ino = (unsigned long)e->d_ino;
    if (d) closedir(d);
    return ino;
}

static const char* members[] = {"status", "stat", "comm", "maps", "fd", "fd/0", "cwd", "net", "net/dev", "mounts"};
enum { MEMBERS = sizeof members / sizeof members[0] };

static int worker_tid;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int done;

static void* worker(void* arg) {
    (void)arg;
    pthread_mutex_lock(&mu);
    worker_tid = (int)syscall(SYS_gettid);
    pthread_cond_broadcast(&cv);
    while (!done) pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
    return 0;
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    pthread_t t;
    pthread_create(&t, 0, worker, 0);
    pthread_mutex_lock(&mu);
    while (!worker_tid) pthread_cond_wait(&cv, &mu);
    pthread_mutex_unlock(&mu);
    const int pid = getpid(), tid = worker_tid;

    // The folders each member is met in.
    char dirs[4][64];
    snprintf(dirs[0], 64, "/proc/%d", pid);
    snprintf(dirs[1], 64, "/proc/%d/task/%d", pid, pid);
    snprintf(dirs[2], 64, "/proc/%d/task/%d", pid, tid);
    snprintf(dirs[3], 64, "/proc/%d", tid);
    const char* dir_names[4] = {"PID", "PID/task/PID", "PID/task/TID", "TID"};
    // How many numbers each member has among its four folders.
    printf("numbers of each member in PID, PID/task/PID, PID/task/TID and TID:");
    for (int m = 0; m < MEMBERS; m++) {
        unsigned long ino[4];
        int distinct = 0;
        for (int d = 0; d < 4; d++) {
            char p[128];
            snprintf(p, sizeof p, "%s/%s", dirs[d], members[m]);
            ino[d] = ino_of(p);
            int again = !ino[d];
            for (int e = 0; e < d; e++) again |= ino[e] == ino[d];
            distinct += !again;
        }
        printf(" %s %d", members[m], distinct);
    }
    printf("\n");

    // Every entry met anywhere has a number of its own, but net/'s files,
    // which are the network's: one number each wherever they are met.
    static unsigned long seen[256];
    static char seen_path[256][160];
    int n = 0, clashes = 0;
    const char* tops[] = {"/proc", dirs[0], dirs[1], dirs[2], dirs[3]};
    for (int d = 0; d < 5; d++) {
        char net_or_not[2][160];
        snprintf(net_or_not[0], 160, "%s", tops[d]);
        snprintf(net_or_not[1], 160, "%s/net", tops[d]);
        for (int k = 0; k < 2; k++) {
            if (d == 0 && k == 1) continue;
            DIR* dd = opendir(net_or_not[k]);
            for (struct dirent* e; dd && (e = readdir(dd));) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                if (d == 0 && e->d_name[0] >= '0' && e->d_name[0] <= '9') continue;
                if (n == 256) break;
                snprintf(seen_path[n], 160, "%s/%s", net_or_not[k], e->d_name);
                seen[n] = ino_of(seen_path[n]);
                n++;
            }
            if (dd) closedir(dd);
        }
    }
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++) {
            if (seen[a] != seen[b]) continue;
            const char* na = strrchr(seen_path[a], '/');
            const char* nb = strrchr(seen_path[b], '/');
            int both_net = strstr(seen_path[a], "/net/") && strstr(seen_path[b], "/net/") && !strcmp(na, nb);
            if (!both_net) {
                if (clashes++ < 3) printf("  same number: %s %s\n", seen_path[a], seen_path[b]);
            }
        }
    printf("entries met %d, others' numbers shared %d\n", n > 40, clashes);
    int net_same = 1;
    for (int d = 1; d < 5; d++) {
        char p[160];
        snprintf(p, sizeof p, "%s/net/dev", tops[d]);
        if (ino_of(p) != ino_of("/proc/self/net/dev")) net_same = 0;
    }
    printf("net/dev one number in every folder %d\n", net_same);

    // A listing gives the number stat does, "." and ".." included.
    int listed_as_stat = 1;
    for (int d = 0; d < 4; d++) {
        for (int m = 0; m < MEMBERS; m++) {
            if (strchr(members[m], '/')) continue;
            char p[128];
            snprintf(p, sizeof p, "%s/%s", dirs[d], members[m]);
            if (listed_ino(dirs[d], members[m]) != ino_of(p)) {
                listed_as_stat = 0;
                printf("  listed otherwise: %s/%s\n", dir_names[d], members[m]);
            }
        }
    }
    printf("members listed as stat numbers them %d\n", listed_as_stat);
    char task[64], up[80];
    snprintf(task, sizeof task, "/proc/%d/task", pid);
    for (int d = 1; d < 3; d++) {
        printf("%s: . as stat %d, .. as task/ %d\n", dir_names[d], listed_ino(dirs[d], ".") == ino_of(dirs[d]),
               listed_ino(dirs[d], "..") == ino_of(task));
        snprintf(up, sizeof up, "%s/net", dirs[d]);
        printf("%s/net: .. as %s %d\n", dir_names[d], dir_names[d], listed_ino(up, "..") == ino_of(dirs[d]));
        snprintf(up, sizeof up, "%s/fd", dirs[d]);
        printf("%s/fd: .. as %s %d\n", dir_names[d], dir_names[d], listed_ino(up, "..") == ino_of(dirs[d]));
    }

    // An open file's link names the folder it was opened through.
    const char* through[] = {"net/dev", "net", "fd"};
    printf("opened, its link names the path opened:");
    for (int d = 0; d < 4; d++)
        for (int k = 0; k < 3; k++) {
            char p[128], l[256], want[160];
            snprintf(want, sizeof want, "%s/%s", dirs[d], through[k]);
            int fd = open(want, O_RDONLY);
            snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
            ssize_t got = readlink(p, l, sizeof l - 1);
            l[got > 0 ? got : 0] = 0;
            printf(" %s/%s %d", dir_names[d], through[k], strcmp(l, want) == 0);
            close(fd);
        }
    printf("\n");

    pthread_mutex_lock(&mu);
    done = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
    pthread_join(t, 0);
    return 0;
}
