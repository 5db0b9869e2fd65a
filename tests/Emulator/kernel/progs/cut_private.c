// A private map of a file cut below a page of it: the page is gone
// whoever copied it (a store before the cut, in this process or in a child
// forked beside it, before the fork or after it): a load there raises
// SIGBUS in the parent and in the child alike, as on Linux, which drops
// the private copies with the file's pages; also in a map from further into
// the file. A copy of the page the new end falls in stays whole, and so does
// one of a page the file keeps; a copy the file was cut below and then grown
// over again reads the file's new zeros.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define PG 4096

static sigjmp_buf at;
static void on_signal(int sig) { siglongjmp(at, sig); }

// The byte at p, or -signal.
static int load(volatile char* p) {
    int sig = sigsetjmp(at, 1);
    if (sig) return -sig;
    return *p;
}
static const char* shown(int v) {
    static char buf[2][16];
    static int n;
    char* b = buf[n++ % 2];
    if (v == -SIGBUS) return "SIGBUS";
    snprintf(b, sizeof buf[0], v < 0 ? "signal %d" : "%d", v < 0 ? -v : v);
    return b;
}

// The file cut to `end`, then grown to `grown` (0: not).
static void cut(int fd, unsigned long end, unsigned long grown) {
    ftruncate(fd, (off_t)end);
    if (grown) ftruncate(fd, (off_t)grown);
}

enum who { NOBODY, SELF, CHILD, PARENT };
int main(void) {
    signal(SIGBUS, on_signal);
    signal(SIGSEGV, on_signal);
    static const struct {
        const char* name;
        enum who copies, cuts;  // SELF: before the fork
        unsigned long end;      // the file's new length
        int at;                 // the byte loaded, from the file's second page
        unsigned long from;     // where in the file the map starts
        unsigned long grown;    // the length the file is grown to after the cut (0: none)
    } cases[] = {
        {"a copy, no fork", SELF, SELF, PG, 0},
        {"a child's copy, cut by the child", CHILD, CHILD, PG, 0},
        {"a child's copy, cut by the parent", CHILD, PARENT, PG, 0},
        {"the parent's copy, cut by the child", PARENT, CHILD, PG, 0},
        {"the parent's copy, cut by the parent", PARENT, PARENT, PG, 0},
        {"a copy made before the fork, cut by the child", SELF, CHILD, PG, 0},
        {"no copy, cut by the child", NOBODY, CHILD, PG, 0},
        {"a child's copy of the page the new end falls in", CHILD, CHILD, PG + 10, 100},
        {"a child's copy of a page the file keeps", CHILD, CHILD, 2 * PG, 0},
        {"a child's copy in a map from the file's second page", CHILD, CHILD, PG, 0, PG},
        {"a child's copy, the file cut to nothing and grown again", CHILD, CHILD, 0, 0, 0, 2 * PG},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const char path[] = "cut-private";
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, 3 * PG) != 0 || pwrite(fd, "AB", 2, PG) != 2) {
            printf("%s: no file\n", cases[i].name);
            return 1;
        }
        volatile char* p = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, (off_t)cases[i].from);
        volatile char* page = p + PG - cases[i].from;
        int first = load(page);  // (the page is mapped before any copy)
        if (cases[i].copies == SELF) page[cases[i].at] = 'S';
        const int forks = !(cases[i].copies == SELF && cases[i].cuts == SELF);
        // to_child: the parent's turn done; to_parent: the child's.
        int to_child[2], to_parent[2];
        char c = 0;
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) return 1;
        fflush(stdout);
        pid_t pid = forks ? fork() : -1;
        if (pid == 0) {
            if (cases[i].copies == CHILD) page[cases[i].at] = 'C';
            if (cases[i].copies == PARENT) read(to_child[0], &c, 1);
            if (cases[i].cuts == CHILD) cut(fd, cases[i].end, cases[i].grown);
            write(to_parent[1], "c", 1);
            if (cases[i].cuts == PARENT) read(to_child[0], &c, 1);
            int v = load(page + cases[i].at);
            _exit(v == -SIGBUS ? 200 : v < 0 ? 201 : v);
        }
        if (forks) {
            if (cases[i].copies == PARENT) {
                page[cases[i].at] = 'P';
                write(to_child[1], "p", 1);
            }
            read(to_parent[0], &c, 1);
            if (cases[i].cuts == PARENT) {
                cut(fd, cases[i].end, cases[i].grown);
                write(to_child[1], "p", 1);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            int v = !WIFEXITED(st) ? -1000 : WEXITSTATUS(st) == 200 ? -SIGBUS : WEXITSTATUS(st) == 201 ? -1000 : WEXITSTATUS(st);
            printf("%s: first %s; the child loads %s,", cases[i].name, shown(first), shown(v));
        } else {
            cut(fd, cases[i].end, cases[i].grown);
            printf("%s: first %s;", cases[i].name, shown(first));
        }
        printf(" %s loads %s\n", forks ? "the parent" : "it", shown(load(page + cases[i].at)));
        munmap((void*)p, 2 * PG);
        close(fd);
        close(to_child[0]);
        close(to_child[1]);
        close(to_parent[0]);
        close(to_parent[1]);
        unlink(path);
    }
    return 0;
}
