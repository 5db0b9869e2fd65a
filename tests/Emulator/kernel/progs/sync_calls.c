// sync, syncfs and sync_file_range on a file, a folder, a pipe and
// /dev/null, with the refusals Linux makes.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// errno counts only right after a failed call, so each result passes through here before another
// library call. As an argument, err(r) runs before the printf that shows it. Errors other than the
// three named come out as strerror's text.
static const char* err(int r) {
    return r == 0 ? "ok" : errno == EINVAL ? "EINVAL" : errno == ESPIPE ? "ESPIPE" : errno == EBADF ? "EBADF" : strerror(errno);
}

int main(void) {
    char path[] = "/tmp/sync-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, "data\n", 5) != 5) return 1;
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    int p[2];
    if (pipe(p)) return 1;
    int null = open("/dev/null", O_WRONLY);
    sync();
    printf("sync done\n");
    int r = syncfs(fd);
    printf("syncfs of a file: %s", err(r));
    r = syncfs(dir);
    printf(", a folder: %s", err(r));
    r = syncfs(p[0]);
    printf(", a pipe: %s", err(r));
    // Nothing here opens descriptor 99, so this asks for the EBADF answer.
    r = syncfs(99);
    printf(", a closed descriptor: %s\n", err(r));
    // A length of 0 means from the offset to the end of the file.
    r = sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    printf("sync_file_range of a file: %s", err(r));
    r = sync_file_range(dir, 0, 0, SYNC_FILE_RANGE_WRITE);
    printf(", a folder: %s", err(r));
    r = sync_file_range(p[1], 0, 0, SYNC_FILE_RANGE_WRITE);
    printf(", a pipe: %s", err(r));
    r = sync_file_range(null, 0, 0, SYNC_FILE_RANGE_WRITE);
    printf(", /dev/null: %s\n", err(r));
    // The defined flags are 1, 2 and 4, so 8 is the first bit outside them.
    r = sync_file_range(fd, 0, 0, 8);
    printf("flag 8: %s", err(r));
    r = sync_file_range(fd, -1, 0, SYNC_FILE_RANGE_WRITE);
    printf(", a negative offset: %s", err(r));
    r = sync_file_range(99, 0, 0, SYNC_FILE_RANGE_WRITE);
    printf(", a closed descriptor: %s\n", err(r));
    unlink(path);
    return 0;
}
