// /proc of processes as they end. Two threads walk the descriptors, folders,
// program, sizes and maps of children that end and are reaped meanwhile:
// each answer is a value, or ENOENT or ESRCH once the child is gone. Then
// what a zombie and an ended leader whose thread lives on show, and what
// /proc/self names from a thread.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Races /proc readers against processes that are ending, then looks at ended ones held still. main
// forks batches of children and puts their ids in kids, from which two walker threads pick them up
// and read their folders while main reaps them; note sorts every outcome under a lock. Once the
// walkers are stopped and joined, single children are brought to a known ended state with
// until_zombie, printed by show_ended, and only then reaped.
#define KIDS 6
#define ROUNDS 150

// A slot holds a child's id, or 0 when there is nothing to walk. main alone writes it; relaxed
// atomics are enough, as the id is the only data handed over.
static int kids[KIDS];
static volatile int stop;
// Changed under count_lock while walkers run; main reads them without it after joining both.
static long unexpected, links_read;
static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;

// ENOENT and ESRCH count nowhere, being the normal answers for a child that is gone. err is
// ignored when ok is set, so callers may pass a stale errno.
static void note(int ok, int err) {
    pthread_mutex_lock(&count_lock);
    if (ok) links_read++;
    else if (err != ENOENT && err != ESRCH) {
        if (unexpected++ < 5) printf("unexpected %s\n", strerror(err));
    }
    pthread_mutex_unlock(&count_lock);
}

static void read_link(const char* path) {
    char buf[512];
    const int ok = readlink(path, buf, sizeof buf) >= 0;
    note(ok, errno);
}

static void read_file(const char* path) {
    char buf[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        note(0, errno);
        return;
    }
    // The child can go between open and read, so a read may fail on a file that opened well. The
    // contents are dropped.
    while (1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0) note(0, errno);
            break;
        }
    }
    close(fd);
}

// The child may vanish at any step, so a failed step is noted and the next still tried.
static void walk(int pid) {
    char p[64], q[320];
    snprintf(p, sizeof p, "/proc/%d/fd", pid);
    DIR* d = opendir(p);
    if (!d) note(0, errno);
    else {
        // readdir returns null both at the end and on an error; only errno tells them apart. It is
        // cleared again after read_link, whose own ENOENT would otherwise pass for a readdir
        // error.
        errno = 0;
        for (struct dirent* e; (e = readdir(d));) {
            if (e->d_name[0] == '.') continue;
            snprintf(q, sizeof q, "%s/%s", p, e->d_name);
            read_link(q);
            errno = 0;
        }
        if (errno) note(0, errno);
        closedir(d);
    }
    static const char* links[] = {"cwd", "exe"};
    for (int i = 0; i < 2; i++) {
        snprintf(p, sizeof p, "/proc/%d/%s", pid, links[i]);
        read_link(p);
    }
    static const char* files[] = {"statm", "cmdline", "maps", "stat"};
    for (int i = 0; i < 4; i++) {
        snprintf(p, sizeof p, "/proc/%d/%s", pid, files[i]);
        read_file(p);
    }
}

static void* walker(void* arg) {
    while (!stop)
        for (int i = 0; i < KIDS; i++) {
            int pid = __atomic_load_n(&kids[i], __ATOMIC_RELAXED);
            // The id may be reaped before or during this walk, which is the case being exercised.
            if (pid > 0) walk(pid);
        }
    return arg;
}

static void* nap(void* arg) {
    usleep(200);
    return arg;
}

static void* sleeper(void* arg) {
    pause();
    return arg;
}

// Waits until the child's stat reads Z.
static void until_zombie(int pid) {
    char p[64], buf[512];
    snprintf(p, sizeof p, "/proc/%d/stat", pid);
    for (;;) {
        int fd = open(p, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
        if (fd >= 0) close(fd);
        buf[n > 0 ? n : 0] = 0;
        // The name in parentheses may itself contain ')', so the last one is sought: in "12 (x) Z
        // 1" the state is two characters after it. An empty buffer from a failed read finds none
        // and the loop tries again.
        char* s = strrchr(buf, ')');
        if (s && s[1] == ' ' && s[2] == 'Z') return;
        usleep(1000);
    }
}

static const char* err_name(int e) { return e == ENOENT ? "ENOENT" : e == ESRCH ? "ESRCH" : strerror(e); }

// Needs a child that has ended but is not yet reaped, since waitpid removes its folder.
static void show_ended(const char* what, int pid) {
    char p[64], buf[4096];
    printf("%s:", what);
    static const char* files[] = {"statm", "cmdline", "maps"};
    for (int i = 0; i < 3; i++) {
        snprintf(p, sizeof p, "/proc/%d/%s", pid, files[i]);
        int fd = open(p, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
        // Saved before close, which could change errno.
        int e = errno;
        if (fd >= 0) close(fd);
        if (n < 0) printf(" %s %s,", files[i], err_name(e));
        else if (i == 0) {
            buf[n] = 0;
            buf[strcspn(buf, "\n")] = 0;
            printf(" statm \"%s\",", buf);
        } else
            printf(" %s %zd bytes,", files[i], n);
    }
    static const char* links[] = {"cwd", "exe"};
    for (int i = 0; i < 2; i++) {
        snprintf(p, sizeof p, "/proc/%d/%s", pid, links[i]);
        ssize_t n = readlink(p, buf, sizeof buf);
        printf(" %s %s,", links[i], n < 0 ? err_name(errno) : "a path");
    }
    snprintf(p, sizeof p, "/proc/%d/fd", pid);
    DIR* d = opendir(p);
    int entries = 0;
    if (d) {
        for (struct dirent* e; (e = readdir(d));) entries += e->d_name[0] != '.';
        closedir(d);
    }
    printf(" fd/ %s %d entries\n", d ? "lists" : err_name(errno), entries);
}

static void* self_from_thread(void* arg) {
    char buf[64], pid[32];
    ssize_t n = readlink("/proc/self", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    snprintf(pid, sizeof pid, "%d", getpid());
    printf("/proc/self read in a thread names the process: %d\n", strcmp(buf, pid) == 0);
    return arg;
}

int main(void) {
    // Unbuffered, so no pending text is copied into a forked child and printed again when it
    // exits.
    setvbuf(stdout, NULL, _IONBF, 0);
    pthread_t w[2];
    for (int i = 0; i < 2; i++) pthread_create(&w[i], NULL, walker, NULL);
    for (int r = 0; r < ROUNDS; r++) {
        for (int i = 0; i < KIDS; i++) {
            int pid = fork();
            if (pid == 0) {
                int fds[2];
                // The pipe gives fd/ two more entries to list, and chdir gives the child a cwd of
                // its own.
                if (pipe(fds) || chdir("/tmp")) _exit(1);
                pthread_t t[2];
                for (int j = 0; j < 2; j++) pthread_create(&t[j], NULL, nap, NULL);
                // In slots 1, 3 and 5 the process lives on until both naps end; in 0, 2 and 4
                // _exit ends the threads at once.
                if (i & 1) pthread_exit(NULL);  // the leader ends before its threads
                _exit(0);
            }
            __atomic_store_n(&kids[i], pid, __ATOMIC_RELAXED);
        }
        for (int i = 0; i < KIDS; i++) {
            // The slot is cleared only after the reaping, so walkers keep reading the folder as it
            // disappears.
            waitpid(kids[i], NULL, 0);
            __atomic_store_n(&kids[i], 0, __ATOMIC_RELAXED);
        }
    }
    stop = 1;
    for (int i = 0; i < 2; i++) pthread_join(w[i], NULL);
    // The number of links read varies with timing, so only whether there were some is printed.
    printf("children walked as they ended: unexpected answers %ld, links read %d\n", unexpected, links_read > 0);

    int z = fork();
    if (z == 0) _exit(3);
    until_zombie(z);
    show_ended("a zombie", z);
    waitpid(z, NULL, 0);

    int l = fork();
    if (l == 0) {
        pthread_t t;
        pthread_create(&t, NULL, sleeper, NULL);
        // Only the leader ends here; the sleeper keeps the process alive, while the leader's stat
        // reads Z.
        pthread_exit(NULL);
    }
    until_zombie(l);
    show_ended("an ended leader", l);
    // waitpid would not return while the sleeper is paused, so the whole process is killed first.
    kill(l, SIGKILL);
    waitpid(l, NULL, 0);

    pthread_t t;
    pthread_create(&t, NULL, self_from_thread, NULL);
    pthread_join(t, NULL);
    return 0;
}
