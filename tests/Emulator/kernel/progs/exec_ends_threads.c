// An exec ends the process's other threads before the new program runs,
// whichever thread execs: a child whose one thread is blocked writing into
// a full pipe (its write end close-on-exec) execs a program that says it
// has started and waits for its input to end. Meanwhile the parent finds
// the pipe without writers (the blocked write let go of it) and the child
// listed with one task, under the child's own id.
//
//   exec_ends_threads [NAME]    the cases, from the main thread and from another,
//                               the program exec'd by the name NAME (a link
//                               to this program; default exec_stand_in)
//   exec_ends_threads stand-in  the program exec'd: "started", then waits
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char link_name[64] = "exec_stand_in";
static int data[2];
static volatile int written;  // chunks the writer has put into the pipe

static void writer_loop(void) {
    static char chunk[4096];
    // (The pipe takes 16 chunks; the 17th write blocks until the reader
    // reads, which it does not before the exec.)
    while (write(data[1], chunk, sizeof chunk) > 0) __atomic_add_fetch(&written, 1, __ATOMIC_SEQ_CST);
}

static void* writer(void* arg) {
    (void)arg;
    writer_loop();
    return NULL;
}

static void exec_stand_in(void) {
    while (__atomic_load_n(&written, __ATOMIC_SEQ_CST) < 16) usleep(1000);
    usleep(50000);  // (the writer is in its blocked write by now)
    char path[80];
    snprintf(path, sizeof path, "./%s", link_name);
    char* const argv[] = {link_name, "stand-in", NULL};
    execv(path, argv);
    perror("execv");
    _exit(1);
}

static void* execer(void* arg) {
    (void)arg;
    exec_stand_in();
    return NULL;
}

static void run_case(const char* what, int from_main) {
    int in[2], out[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe(in) != 0 || pipe(out) != 0) {
        perror("pipe");
        exit(1);
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(data[0]);
        pthread_t t;
        if (from_main) {
            pthread_create(&t, NULL, writer, NULL);
            exec_stand_in();
        }
        pthread_create(&t, NULL, execer, NULL);
        writer_loop();
        pause();
    }
    close(in[0]), close(out[1]), close(data[1]);
    char said[64] = "";
    ssize_t n = read(out[0], said, sizeof said - 1);
    said[n > 0 ? n : 0] = '\0';
    if (n > 0 && said[n - 1] == '\n') said[n - 1] = '\0';
    struct pollfd p = {data[0], POLLIN, 0};
    poll(&p, 1, 0);
    char path[64], own[16];
    snprintf(path, sizeof path, "/proc/%d/task", (int)child);
    snprintf(own, sizeof own, "%d", (int)child);
    int tasks = 0, own_id = 0;
    DIR* d = opendir(path);
    for (struct dirent* e; d && (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        tasks++;
        own_id |= strcmp(e->d_name, own) == 0;
    }
    if (d) closedir(d);
    printf("exec from %s: %s, tasks listed %d (the child's own id %d), the pipe without writers %d\n", what, said,
           tasks, own_id, (p.revents & POLLHUP) != 0);
    // (A writer left behind ends the child, with SIGPIPE, once the pipe
    // has no reader.)
    close(data[0]);
    close(in[1]);
    int status = 0;
    waitpid(child, &status, 0);
    printf(" status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    close(out[0]);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "stand-in") == 0) {
        printf("started\n");
        fflush(stdout);
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return 7;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    // The program exec'd: this one again, by a name of its own (which the
    // kernel's tests may run a builtin under).
    if (argc > 1) snprintf(link_name, sizeof link_name, "%s", argv[1]);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    unlink(link_name);
    if (symlink(self, link_name) != 0) {
        perror("symlink");
        return 1;
    }
    run_case("the main thread", 1);
    run_case("another thread", 0);
    unlink(link_name);
    return 0;
}
