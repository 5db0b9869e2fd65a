// /proc's thread folders and its links into /proc/self, as on Linux: each
// /proc/PID/task/TID is a folder (listed as one, lstat a folder, readlink
// EINVAL) with the thread's own stat, status and comm and no task/ of its
// own; /proc/thread-self links to the caller's PID/task/TID; /proc/mounts
// and /proc/net link to self/mounts and self/net.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Prints, mostly as 0/1 answers and type letters, how the running process's threads appear in
// /proc. The leader's folder is checked from main, then a worker thread checks its own and renames
// itself through comm; last come the links for mounts and net. show_thread_folder does the work
// for one thread, using helpers that turn a link, a listing entry or a file into comparable text.
// main joins the worker before going on, which keeps the output in a fixed order.
static int tid(void) { return (int)syscall(SYS_gettid); }

// Loops because one read may return only part of a /proc file. The result is always terminated and
// cut at size - 1 bytes; when the open fails, -errno comes back and buf is left untouched.
static int slurp(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    size_t got = 0;
    for (ssize_t n; got < size - 1 && (n = read(fd, buf + got, size - 1 - got)) > 0;) got += (size_t)n;
    close(fd);
    buf[got] = 0;
    return (int)got;
}

// out must hold 256 bytes: readlink adds no terminator, so its limit of 255 leaves room for one. A
// failure becomes text in the same buffer, so a folder's EINVAL (22) prints as "error -22".
static void link_of(const char* path, char* out) {
    ssize_t n = readlink(path, out, 255);
    if (n < 0)
        snprintf(out, 256, "error %d", -errno);
    else
        out[n] = 0;
}

// The type a listing of `dir` gives `name` (or '-' when not listed).
static char listed_type(const char* dir, const char* name) {
    // A folder that can't be opened also gives '-', since the loop tests d before reading.
    DIR* d = opendir(dir);
    char t = '-';
    for (struct dirent* e; d && (e = readdir(d));)
        if (strcmp(e->d_name, name) == 0)
            t = e->d_type == DT_DIR ? 'd' : e->d_type == DT_LNK ? 'l' : e->d_type == DT_REG ? 'f' : '?';
    if (d) closedir(d);
    return t;
}

// A thread's folder: its kind, its members, and what its files say.
static void show_thread_folder(const char* who, int id, const char* name) {
    char dir[64], p[128], buf[8192], link[256];
    snprintf(dir, sizeof dir, "/proc/%d/task/%d", getpid(), id);
    char idname[16];
    snprintf(idname, sizeof idname, "%d", id);
    struct stat st;
    int lst = lstat(dir, &st);
    link_of(dir, link);
    // With O_NOFOLLOW and O_DIRECTORY together the open works only when the last component is
    // itself a folder, not a link to one.
    int fd = open(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    printf("%s: listed %c, lstat a folder %d, readlink %s, opened O_NOFOLLOW|O_DIRECTORY %d\n", who,
           listed_type("/proc/self/task", idname), lst == 0 && S_ISDIR(st.st_mode), link, fd >= 0);
    if (fd >= 0) close(fd);
    printf("  members: stat %c status %c comm %c fd %c maps %c, task %c\n", listed_type(dir, "stat"),
           listed_type(dir, "status"), listed_type(dir, "comm"), listed_type(dir, "fd"), listed_type(dir, "maps"),
           listed_type(dir, "task"));
    snprintf(p, sizeof p, "%s/stat", dir);
    slurp(p, buf, sizeof buf);
    char expect[64];
    // Only the start of stat is compared, as the later fields change: for id 12 named worker, "12
    // (worker) ".
    snprintf(expect, sizeof expect, "%d (%s) ", id, name);
    printf("  stat starts with its id and name %d\n", strncmp(buf, expect, strlen(expect)) == 0);
    snprintf(p, sizeof p, "%s/status", dir);
    slurp(p, buf, sizeof buf);
    snprintf(expect, sizeof expect, "Name:\t%s\n", name);
    char pid_line[64];
    // The leading newline ties the match to a line's start; without it "Pid:" would also be found
    // inside "PPid:" and "TracerPid:".
    snprintf(pid_line, sizeof pid_line, "\nPid:\t%d\n", id);
    printf("  status names it %d, its id %d\n", strncmp(buf, expect, strlen(expect)) == 0, strstr(buf, pid_line) != 0);
    snprintf(p, sizeof p, "%s/comm", dir);
    slurp(p, buf, sizeof buf);
    snprintf(expect, sizeof expect, "%s\n", name);
    printf("  comm %d\n", strcmp(buf, expect) == 0);
    // Opened through /proc/self, its descriptor names it by the process's id.
    snprintf(p, sizeof p, "/proc/self/task/%d/status", id);
    fd = open(p, O_RDONLY);
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    link_of(p, link);
    // The path opened said self, yet the descriptor's link is expected to carry the number self
    // resolved to.
    snprintf(expect, sizeof expect, "/proc/%d/task/%d/status", getpid(), id);
    printf("  an open status's link names it %d\n", strcmp(link, expect) == 0);
    close(fd);
}

static void* worker(void* arg) {
    (void)arg;
    // Sets the calling thread's name only, and must come before show_thread_folder, which looks
    // for "worker" in stat, status and comm.
    prctl(PR_SET_NAME, "worker");
    char link[256], expect[64];
    link_of("/proc/thread-self", link);
    snprintf(expect, sizeof expect, "%d/task/%d", getpid(), tid());
    struct stat st;
    printf("thread-self in another thread names its own folder %d, a folder through it %d\n",
           strcmp(link, expect) == 0, stat("/proc/thread-self", &st) == 0 && S_ISDIR(st.st_mode));
    show_thread_folder("the other thread", tid(), "worker");
    // (Written with a newline, kept as Linux keeps it.)
    int fd = open("/proc/thread-self/comm", O_WRONLY);
    ssize_t n = fd >= 0 ? write(fd, "renamed\n", 8) : -errno;
    if (fd >= 0) close(fd);
    // PR_GET_NAME fills at most 16 bytes, terminator included, so the zeroed 17th keeps the string
    // ended.
    char name[17] = {0};
    prctl(PR_GET_NAME, name);
    printf("comm written %zd, the thread's name then \"%s\"\n", n, strcmp(name, "renamed\n") == 0 ? "renamed\\n" : name);
    fd = open("/proc/thread-self/comm", O_WRONLY);
    // All 26 bytes count as written, but Linux keeps 15 and a terminator: "a-name-longer-t".
    n = fd >= 0 ? write(fd, "a-name-longer-than-fifteen", 26) : -errno;
    if (fd >= 0) close(fd);
    prctl(PR_GET_NAME, name);
    printf("a long name written %zd, kept \"%s\"\n", n, name);
    return 0;
}

int main(int argc, char** argv) {
    (void)argc;
    setvbuf(stdout, 0, _IONBF, 0);
    // Sixteen bytes make snprintf cut the program's base name to 15 characters, as the kernel does
    // for the name it gives the leader at exec.
    char name[16] = {0};
    const char* base = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    snprintf(name, sizeof name, "%s", base);

    char link[256], expect[64];
    struct stat st;
    link_of("/proc/thread-self", link);
    snprintf(expect, sizeof expect, "%d/task/%d", getpid(), tid());
    printf("/proc/thread-self: listed %c, lstat a link %d, names PID/task/TID %d\n", listed_type("/proc", "thread-self"),
           lstat("/proc/thread-self", &st) == 0 && S_ISLNK(st.st_mode), strcmp(link, expect) == 0);
    show_thread_folder("the leader", getpid(), name);
    pthread_t t;
    pthread_create(&t, 0, worker, 0);
    pthread_join(t, 0);

    static char a[65536], b[65536];
    link_of("/proc/mounts", link);
    // The && order matters: strcmp runs only once both reads have filled their buffers.
    printf("/proc/mounts: listed %c, lstat a link %d, names %s, reads as /proc/self/mounts %d\n",
           listed_type("/proc", "mounts"), lstat("/proc/mounts", &st) == 0 && S_ISLNK(st.st_mode), link,
           slurp("/proc/mounts", a, sizeof a) > 0 && slurp("/proc/self/mounts", b, sizeof b) > 0 && strcmp(a, b) == 0);
    link_of("/proc/net", link);
    // stat follows the link and so sees the folder, where lstat below sees the link itself.
    int net_dir = stat("/proc/net", &st) == 0 && S_ISDIR(st.st_mode);
    printf("/proc/net: listed %c, lstat a link %d, names %s, a folder through it %d\n", listed_type("/proc", "net"),
           lstat("/proc/net", &st) == 0 && S_ISLNK(st.st_mode), link, net_dir);
    slurp("/proc/net/dev", a, sizeof a);
    slurp("/proc/self/net/dev", b, sizeof b);
    // (The counters may move between the reads: the heading is compared.)
    char* nl = strchr(a, '\n');
    // Compares just the bytes before a's first newline; with no newline found, the answer is 0.
    printf("/proc/self/net: listed %c, its dev's heading as /proc/net/dev's %d\n", listed_type("/proc/self", "net"),
           nl && strncmp(a, b, (size_t)(nl - a)) == 0);
    return 0;
}
