// Nice values: what nice() and setpriority set is what getpriority and
// /proc/<pid>/stat read back, per thread, inherited by a child, set on
// another process and on a process group, clamped to -20..19, and refused
// as Linux refuses it (lowering without privilege, another user's
// process, a pid nobody has, an unknown `which`). Run as root: it
// drops to another user in a child for the refusals.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int get(int which, int who) {
    errno = 0;
    int v = getpriority(which, who);
    return errno ? -100 - errno : v;
}

static const char* set(int which, int who, int value) {
    static char text[32];
    if (setpriority(which, who, value) == 0) return "ok";
    snprintf(text, sizeof text, "%s", errno == EACCES ? "EACCES"
                                      : errno == EPERM ? "EPERM"
                                      : errno == ESRCH ? "ESRCH"
                                      : errno == EINVAL ? "EINVAL"
                                                        : strerror(errno));
    return text;
}

// Fields 18 and 19 of the stat file: priority and nice.
static void stat_fields(const char* what, pid_t pid) {
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f || !fgets(buf, sizeof buf, f)) {
        printf("%s: no stat\n", what);
        if (f) fclose(f);
        return;
    }
    fclose(f);
    char* p = strrchr(buf, ')');
    int field = 2;
    long priority = 0, nice = 0;
    for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
        field++;
        if (field == 18) priority = atol(tok);
        if (field == 19) nice = atol(tok);
    }
    printf("%s: stat priority %ld nice %ld\n", what, priority, nice);
}

static void* thread_main(void* arg) {
    (void)arg;
    printf("thread starts at %d\n", get(PRIO_PROCESS, 0));
    const char* r = set(PRIO_PROCESS, 0, 3);
    printf("thread sets 3: %s, reads %d\n", r, get(PRIO_PROCESS, 0));
    return NULL;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    setpgid(0, 0);  // a group of its own, for the group's calls
    printf("start %d\n", get(PRIO_PROCESS, 0));
    errno = 0;
    int n = nice(5);
    printf("nice(5) answers %d, reads %d\n", errno ? -1 : n, get(PRIO_PROCESS, getpid()));
    stat_fields("self", getpid());

    pthread_t th;
    pthread_create(&th, NULL, thread_main, NULL);
    pthread_join(th, NULL);
    printf("main after the thread %d\n", get(PRIO_PROCESS, 0));

    int ready[2], go[2];
    if (pipe(ready) || pipe(go)) return 1;
    pid_t child = fork();
    if (child == 0) {
        char c;
        printf("child inherits %d\n", get(PRIO_PROCESS, 0));
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
        printf("child reads %d\n", get(PRIO_PROCESS, 0));
        // Without privilege, a value can go up but not back down, and
        // another user's process cannot be touched.
        if (setuid(1000)) _exit(2);
        printf("unprivileged up to 18: %s", set(PRIO_PROCESS, 0, 18));
        printf(", down to 17: %s", set(PRIO_PROCESS, 0, 17));
        printf(", reads %d\n", get(PRIO_PROCESS, 0));
        printf("unprivileged on its parent: %s\n", set(PRIO_PROCESS, getppid(), 19));
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    printf("set the child to 12: %s", set(PRIO_PROCESS, child, 12));
    printf(", it reads %d\n", get(PRIO_PROCESS, child));
    stat_fields("child", child);
    setpgid(child, child);
    printf("set its group to 14: %s", set(PRIO_PGRP, child, 14));
    printf(", it reads %d, the group %d\n", get(PRIO_PROCESS, child), get(PRIO_PGRP, child));
    if (write(go[1], "g", 1) != 1) return 1;
    int status = 0;
    waitpid(child, &status, 0);
    printf("child ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    printf("the ended child: %s", set(PRIO_PROCESS, child, 0));
    printf(", %d\n", get(PRIO_PROCESS, child));

    printf("up to 100: %s", set(PRIO_PROCESS, 0, 100));
    printf(", reads %d\n", get(PRIO_PROCESS, 0));
    printf("root down to -100: %s", set(PRIO_PROCESS, 0, -100));
    printf(", reads %d\n", get(PRIO_PROCESS, 0));
    printf("back to 0: %s", set(PRIO_PROCESS, 0, 0));
    printf(", reads %d\n", get(PRIO_PROCESS, 0));
    printf("which 7: %s", set(7, 0, 0));
    printf(", %d\n", get(7, 0));
    printf("own group to 2: %s", set(PRIO_PGRP, 0, 2));
    printf(", reads %d\n", get(PRIO_PROCESS, 0));
    return 0;
}
