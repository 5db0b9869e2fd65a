// Makes a folder (argv[1]) and changes its tree with each call that can:
// one line per step, its name and 0 or the negative errno it answered.
// "end" is made last.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "folder_paths.h"

static int rc(long r) { return r < 0 ? -errno : 0; }

// Opens the name with the flags and writes `text` (when given).
static int opened(const char* name, int flags, const char* text) {
    int fd = open(at(name), flags, 0644);
    if (fd < 0) return -errno;
    char buf[16];
    long n = text ? write(fd, text, strlen(text)) : read(fd, buf, sizeof buf);
    int r = rc(n);
    close(fd);
    return r;
}

static int exchange(const char* a, const char* b, unsigned flags) {
    return rc(syscall(SYS_renameat2, AT_FDCWD, at(a), AT_FDCWD, at(b), flags));
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dir = argv[1];
    printf("mkdir folder %d\n", rc(mkdir(dir, 0755)));
    printf("create %d\n", opened("file", O_CREAT | O_EXCL | O_WRONLY, "abc"));
    printf("open to read %d\n", opened("file", O_RDONLY, 0));
    printf("open to write %d\n", opened("file", O_WRONLY | O_APPEND, "def"));
    printf("truncate %d\n", rc(truncate(at("file"), 2)));
    printf("mkdir %d\n", rc(mkdir(at("dir"), 0755)));
    printf("mknod fifo %d\n", rc(mknod(at("fifo"), S_IFIFO | 0644, 0)));
    printf("mknod file %d\n", rc(mknod(at("node"), S_IFREG | 0644, 0)));
    printf("symlink %d\n", rc(symlink("file", at("sym"))));
    printf("link %d\n", rc(link(at("file"), at("hard"))));
    printf("rename %d\n", rc(rename(at("hard"), at("moved"))));
    printf("rename noreplace %d\n", exchange("moved", "kept", 1 /* RENAME_NOREPLACE */));
    printf("rename exchange %d\n", exchange("kept", "dir", 2 /* RENAME_EXCHANGE */));
    printf("chmod %d\n", rc(chmod(at("dir"), 0600)));
    printf("chown %d\n", rc(chown(at("dir"), 0, 0)));
    printf("create draft %d\n", opened("draft", O_CREAT | O_WRONLY, "new"));
    printf("rename over %d\n", rc(rename(at("draft"), at("file"))));
    printf("unlink %d\n", rc(unlink(at("dir"))));
    printf("rmdir %d\n", rc(rmdir(at("kept"))));
    printf("end %d\n", opened("end", O_CREAT | O_WRONLY, "."));
    return 0;
}
