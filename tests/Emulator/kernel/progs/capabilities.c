// capget: the version probe, root's capabilities (all of them effective
// and permitted), what is left after dropping to another user, another
// process's, and a pid nobody has.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void show(const char* what, int pid) {
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, pid};
    // Version 3 splits each 64-bit set over two records with the low half in d[0], hence d[1]
    // printed first.
    struct __user_cap_data_struct d[2];
    // Words the call leaves unwritten print as a5a5a5a5 and can't pass for empty sets.
    memset(d, 0xa5, sizeof d);
    if (syscall(SYS_capget, &h, d)) {
        printf("%s: %s\n", what, errno == ESRCH ? "ESRCH" : strerror(errno));
        return;
    }
    printf("%s: effective %08x%08x permitted %08x%08x inheritable %08x%08x\n", what, d[1].effective, d[0].effective,
           d[1].permitted, d[0].permitted, d[1].inheritable, d[0].inheritable);
}

int main(void) {
    // The child leaves by _exit, which flushes nothing, so buffered lines of its would be lost.
    setvbuf(stdout, NULL, _IONBF, 0);
    struct __user_cap_header_struct h = {0, 0};
    long r = syscall(SYS_capget, &h, NULL);
    printf("probe: %ld, version %08x\n", r, h.version);
    struct __user_cap_data_struct d[2];
    // The probe wrote the kernel's version here, so it is made unknown again.
    h.version = 0;
    r = syscall(SYS_capget, &h, d);
    printf("an unknown version with records: %ld %s\n", r, r ? (errno == EINVAL ? "EINVAL" : strerror(errno)) : "");
    show("root", 0);
    pid_t child = fork();
    if (child == 0) {
        // A saved id of 0 keeps the permitted set while the effective one is emptied; the next
        // call gives up both.
        if (setresuid(1000, 1000, 0)) _exit(1);
        show("uid 1000, saved 0", 0);
        if (setresuid(1000, 1000, 1000)) _exit(1);
        show("uid 1000", 0);
        show("its parent", getppid());
        _exit(0);
    }
    waitpid(child, NULL, 0);
    // Already reaped above: as a zombie its pid would still be found.
    show("the ended child", child);
    return 0;
}
