// The offset of preadv, pwritev, preadv2 and pwritev2 is the first of its
// two registers, whole (a 64-bit kernel looks at no high half), and -1 in
// preadv2 and pwritev2 is the file's own position: one past 4 GiB reads
// there, the second register whatever it holds; preadv2 and pwritev2 at -1
// move the position of a file and work on a pipe, through the C library
// too; other offsets below 0 are refused.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static char c;
static struct iovec one = {&c, 1};

static void show(const char* what, long r) {
    if (r < 0)
        printf("%s %d\n", what, -errno);
    else
        printf("%s %ld %c\n", what, r, r > 0 ? c : '-');
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/tmp/vector_offsets";
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    unlink(path);
    const long far = (1L << 32) + 1;
    pwrite(fd, "abcdefgh", 8, 0);
    pwrite(fd, "XYZ", 3, far);
    show("preadv at 4 GiB + 1, high 0", syscall(SYS_preadv, fd, &one, 1, far, 0L));
    show("preadv at 2, high 1", syscall(SYS_preadv, fd, &one, 1, 2L, 1L));
    show("preadv2 at 4 GiB + 2, high 0", syscall(SYS_preadv2, fd, &one, 1, far + 1, 0L, 0));
    c = 'Q';
    show("pwritev at 4 GiB + 2, high 0", syscall(SYS_pwritev, fd, &one, 1, far + 1, 0L));
    show("preadv2 there", syscall(SYS_preadv2, fd, &one, 1, far + 1, 0L, 0));
    lseek(fd, 3, SEEK_SET);
    show("preadv2 at -1, high 0", syscall(SYS_preadv2, fd, &one, 1, -1L, 0L, 0));
    show("preadv2 at -1, high -1", syscall(SYS_preadv2, fd, &one, 1, -1L, -1L, 0));
    c = 'W';
    show("pwritev2 at -1, high 0", syscall(SYS_pwritev2, fd, &one, 1, -1L, 0L, 0));
    printf("position %ld\n", (long)lseek(fd, 0, SEEK_CUR));
    show("preadv2 at -2", syscall(SYS_preadv2, fd, &one, 1, -2L, 0L, 0));
    show("pwritev2 at -2", syscall(SYS_pwritev2, fd, &one, 1, -2L, 0L, 0));
    show("preadv at -1", syscall(SYS_preadv, fd, &one, 1, -1L, 0L));
    int p[2];
    pipe(p);
    write(p[1], "pq", 2);
    show("a pipe: preadv2 at -1", preadv2(p[0], &one, 1, -1, 0));
    c = 'r';
    show("a pipe: pwritev2 at -1", pwritev2(p[1], &one, 1, -1, 0));
    show("a pipe: preadv2 at -1 again", preadv2(p[0], &one, 1, -1, 0));
    show("a pipe: preadv at 0", preadv(p[0], &one, 1, 0));
    return 0;
}
