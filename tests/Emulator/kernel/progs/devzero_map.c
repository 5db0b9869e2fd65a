// Maps of /dev/zero: a private one is zeros the process may write, its own
// copy after a fork; a shared one is memory the process shares with its
// children. The map asks what any file's does of how the device was opened.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

static void try_map(const char* what, int mode, int prot, int flags) {
    int fd = open("/dev/zero", mode);
    void* p = mmap(NULL, 4096, prot, flags, fd, 0);
    printf("%s: %s\n", what, p == MAP_FAILED ? strerror(errno) : "mapped");
    if (p != MAP_FAILED) munmap(p, 4096);
    close(fd);
}

int main(void) {
    int fd = open("/dev/zero", O_RDWR);
    char* priv = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    char* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (priv == MAP_FAILED || shared == MAP_FAILED) {
        printf("map failed: %s\n", strerror(errno));
        return 1;
    }
    int zeros = 1;
    for (int i = 0; i < 3 * 4096; i++) zeros &= priv[i] == 0;
    printf("private map reads zeros: %d\n", zeros);
    strcpy(priv, "parent");
    strcpy(shared, "parent");
    pid_t pid = fork();
    if (pid == 0) {
        strcpy(priv, "child");
        strcpy(shared, "child");
        _exit(0);
    }
    waitpid(pid, NULL, 0);
    printf("after the child wrote: private \"%s\", shared \"%s\"\n", priv, shared);
    try_map("private, read-only descriptor, writable", O_RDONLY, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    try_map("shared, read-only descriptor, writable", O_RDONLY, PROT_READ | PROT_WRITE, MAP_SHARED);
    try_map("shared, read-only descriptor, read-only", O_RDONLY, PROT_READ, MAP_SHARED);
    try_map("private, write-only descriptor", O_WRONLY, PROT_READ, MAP_PRIVATE);
    return 0;
}
