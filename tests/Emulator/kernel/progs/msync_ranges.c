// msync: a shared file map's bytes synced and read back through the file;
// an unmapped page in the range (the probe an unwinder makes), a start off
// a page, unknown flags and MS_ASYNC with MS_SYNC are refused; an empty
// range and a private or anonymous map are fine.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static const char* err(int r) {
    return r == 0 ? "ok" : errno == ENOMEM ? "ENOMEM" : errno == EINVAL ? "EINVAL" : strerror(errno);
}

int main(void) {
    char path[] = "/tmp/msync-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 8192)) return 1;
    char* m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return 1;
    strcpy(m + 4096, "written through the map");
    int r = msync(m, 8192, MS_SYNC);
    char back[32] = {0};
    pread(fd, back, 23, 4096);
    printf("shared, MS_SYNC: %s, the file reads \"%s\"\n", err(r), back);
    r = msync(m, 8192, MS_ASYNC);
    printf("MS_ASYNC: %s", err(r));
    r = msync(m, 8192, MS_INVALIDATE);
    printf(", MS_INVALIDATE: %s", err(r));
    r = msync(m, 0, MS_SYNC);
    printf(", empty: %s\n", err(r));
    r = msync(m + 1, 100, MS_SYNC);
    printf("off a page: %s", err(r));
    r = msync(m, 8192, 8);
    printf(", flag 8: %s", err(r));
    r = msync(m, 8192, MS_ASYNC | MS_SYNC);
    printf(", both: %s\n", err(r));

    // Three pages with the middle one unmapped.
    char* a = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(a + 4096, 4096);
    r = msync(a, 4096, MS_ASYNC);
    printf("anonymous page: %s", err(r));
    r = msync(a, 3 * 4096, MS_ASYNC);
    printf(", across a hole: %s", err(r));
    r = msync(a + 4096, 4096, MS_SYNC);
    printf(", the hole: %s\n", err(r));
    char* p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    r = msync(p, 4096, MS_SYNC);
    printf("private file map: %s\n", err(r));
    unlink(path);
    return 0;
}
