// A working folder removed while the process stands in it: what each call
// on "." and on a name in it answers, and that ".." still leads out. The
// folder is made below the one given.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long R(long r) { return r < 0 ? -errno : r; }

int main(int argc, char** argv) {
    if (argc < 2 || chdir(argv[1]) < 0) return 1;
    char top[512];
    if (!getcwd(top, sizeof top) || mkdir("d", 0755) < 0 || chdir("d") < 0) return 1;
    printf("rmdir ../d %ld\n", R(rmdir("../d")));

    struct stat st;
    const long s = R(stat(".", &st));
    printf("stat . %ld, nlink %ld, a folder %d\n", s, (long)st.st_nlink, S_ISDIR(st.st_mode));
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    printf("open . %d\n", fd < 0 ? -errno : 0);
    const long f = R(fstat(fd, &st));
    printf("fstat %ld, nlink %ld\n", f, (long)st.st_nlink);
    char buf[4096];
    printf("getdents64 %ld\n", R(syscall(SYS_getdents64, fd, buf, sizeof buf)));
    close(fd);
    // What ls does: readdir takes the folder's end for an empty listing.
    DIR* dp = opendir(".");
    errno = 0;
    const struct dirent* e = dp ? readdir(dp) : NULL;
    printf("opendir %d, readdir's first %s, errno %d\n", dp ? 0 : -errno, e ? e->d_name : "none", errno);
    if (dp) closedir(dp);

    printf("open f O_CREAT %ld, mkdir x %ld, symlink y %ld, mknod z %ld\n", R(open("f", O_CREAT | O_WRONLY, 0644)),
           R(mkdir("x", 0755)), R(symlink("t", "y")), R(mknod("z", S_IFIFO | 0644, 0)));
    printf("stat f %ld, stat .. %ld\n", R(stat("f", &st)), R(stat("..", &st)));
    char cw[512];
    printf("getcwd %ld\n", getcwd(cw, sizeof cw) ? 0L : -(long)errno);
    printf("chdir .. %ld, ", R(chdir("..")));
    printf("back in the folder above %d\n", getcwd(cw, sizeof cw) && strcmp(cw, top) == 0);
    return 0;
}
