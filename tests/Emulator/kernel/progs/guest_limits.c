// What a guest may ask of the kernel and must not get: huge transfers, host
// folder mounts, 64-bit offsets cut short, atomics across two pages.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static sigjmp_buf jb;
static volatile int bus_code = -1;
static void on_bus(int sig, siginfo_t* si, void* uc) {
    (void)sig, (void)uc;
    bus_code = si->si_code;
    siglongjmp(jb, 1);
}

int main(void) {
    int fd = open("/tmp/limits", O_RDWR | O_CREAT | O_TRUNC, 0600);
    write(fd, "0123456789", 10);
    char buf[16] = {0};
    // Counts far beyond memory: a short transfer, not a failed host.
    long n = syscall(SYS_pread64, fd, buf, (size_t)1 << 40, 0);
    printf("pread huge %ld %.10s\n", n, buf);
    struct iovec iv[2] = {{buf, 4}, {buf + 4, (size_t)1 << 44}};
    n = preadv(fd, iv, 2, 2);
    printf("preadv huge %ld %.8s\n", n, buf);
    n = syscall(SYS_pwrite64, fd, (void*)16, (size_t)1 << 40, 0);
    printf("pwrite unmapped %ld %d\n", n, n < 0 ? errno : 0);
    struct iovec over[2] = {{buf, (size_t)INT64_MAX}, {buf, 2}};
    n = writev(fd, over, 2);
    printf("writev overflow %ld %d\n", n, n < 0 ? errno : 0);
    n = syscall(SYS_read, fd, buf, (size_t)-1);
    printf("read negative %ld %d\n", n, n < 0 ? errno : 0);

    // Offsets past 4 GiB keep their high bits.
    off_t far = ((off_t)1 << 32) + 4096;
    pwrite(fd, "far", 3, far);
    char* m = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, far);
    printf("mmap far %s\n", m == MAP_FAILED ? "failed" : (m[0] ? m : "zeros"));
    ftruncate(fd, 0);
    close(fd);

    printf("mount real %d %d\n", mount("/", "/mnt", "real", 0, NULL), errno);

    char* pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(pages, 0, 8192);
    // A length past 4 GiB is not cut to its low bits (that would be one
    // page here, and the call would succeed).
    errno = 0;
    int adv = madvise(pages, ((size_t)1 << 32) + 4096, MADV_WILLNEED);
    printf("madvise far %d %d\n", adv, adv < 0 ? errno : 0);
    struct sigaction sa = {0};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, NULL);
    uint32_t* across = (uint32_t*)(pages + 4094);
    if (sigsetjmp(jb, 1) == 0) {
        __atomic_fetch_add(across, 0x01010101u, __ATOMIC_SEQ_CST);
        printf("atomic across pages done\n");
    } else {
        printf("atomic across pages sigbus %d\n", bus_code);
    }
    printf("next page %d\n", pages[4096]);
    return 0;
}
