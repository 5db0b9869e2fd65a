// Extended attributes where none is stored: each call's answer, also in
// the order Linux checks (flags, the name, the value's size before the
// file; the name before the descriptor), for a file, a folder, a
// dangling symbolic link (followed or not) and a missing name.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

// Calls the set, get, list and remove families in turn and prints each result through one helper,
// with the error's name when it is negative. Many calls carry two faults at once, so the error
// printed tells which check came first. Everything happens in a fresh temporary folder that is
// removed at the end. The array is one byte over the 65536 Linux allows for a value.
static char big[65537];

static void show(const char* what, long r) {
    // Saved first because printf may change errno. The call under test is an argument of show, so
    // it has finished by the time this runs.
    const int e = errno;
    printf("%s: %ld%s%s\n", what, r, r < 0 ? " " : "", r < 0 ? strerrorname_np(e) : "");
    errno = 0;
}

int main(void) {
    char dir[] = "/tmp/xattr-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    char file[64], link[64], missing[64];
    snprintf(file, sizeof file, "%s/file", dir);
    snprintf(link, sizeof link, "%s/link", dir);
    // The folder in the middle is never created, so looking up this path fails for every call that
    // gets as far as the file.
    snprintf(missing, sizeof missing, "%s/missing/x", dir);
    int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The target is relative to the link's own folder, where nothing of that name is made, so
    // following the link fails while the link itself exists.
    symlink("nowhere", link);
    char long_name[300];
    memset(long_name, 'a', sizeof long_name);
    memcpy(long_name, "user.", 5);
    // Leaves "user." and 294 letters, 299 characters in all, over the 255 Linux allows for a name.
    long_name[sizeof long_name - 1] = 0;
    char buf[256];
    errno = 0;
    // Linux defines only the flags 1 (create) and 2 (replace), so 4 is refused as unknown.
    show("set, unknown flags, missing file", setxattr(missing, "user.a", "v", 1, 4));
    show("set, empty name, missing file", setxattr(missing, "", "v", 1, 0));
    show("set, too long a name, missing file", setxattr(missing, long_name, "v", 1, 0));
    show("set, too big a value, missing file", setxattr(missing, "user.a", big, sizeof big, 0));
    show("set, missing file", setxattr(missing, "user.a", "v", 1, 0));
    show("set, unknown namespace", setxattr(file, "foo.a", "v", 1, 0));
    show("fset, unknown flags, bad descriptor", fsetxattr(99, "user.a", "v", 1, 4));
    show("fset, empty name, bad descriptor", fsetxattr(99, "", "v", 1, 0));
    show("fset, unknown namespace", fsetxattr(fd, "foo.a", "v", 1, 0));
    show("get, empty name, missing file", getxattr(missing, "", buf, sizeof buf));
    show("get, too long a name, missing file", getxattr(missing, long_name, buf, sizeof buf));
    show("get, missing file", getxattr(missing, "user.a", buf, sizeof buf));
    show("get user.a", getxattr(file, "user.a", buf, sizeof buf));
    show("get trusted.a", getxattr(file, "trusted.a", buf, sizeof buf));
    show("get security.a", getxattr(file, "security.a", buf, sizeof buf));
    show("get system.posix_acl_access", getxattr(file, "system.posix_acl_access", buf, sizeof buf));
    show("get system.a", getxattr(file, "system.a", buf, sizeof buf));
    show("get user. alone", getxattr(file, "user.", buf, sizeof buf));
    show("get foo.a", getxattr(file, "foo.a", buf, sizeof buf));
    // Size 0 asks only for the length needed, so no buffer has to be given.
    show("get user.a, size 0", getxattr(file, "user.a", NULL, 0));
    show("get user.a of the folder", getxattr(dir, "user.a", buf, sizeof buf));
    show("get user.a through the dangling link", getxattr(link, "user.a", buf, sizeof buf));
    // The l variants act on the link itself, so here the missing target plays no part.
    show("lget user.a of the dangling link", lgetxattr(link, "user.a", buf, sizeof buf));
    show("fget user.a", fgetxattr(fd, "user.a", buf, sizeof buf));
    show("fget, bad descriptor", fgetxattr(99, "user.a", buf, sizeof buf));
    show("fget, empty name, bad descriptor", fgetxattr(99, "", buf, sizeof buf));
    show("list, missing file", listxattr(missing, buf, sizeof buf));
    show("list the file", listxattr(file, buf, sizeof buf));
    show("list the file, size 0", listxattr(file, NULL, 0));
    show("list the folder", listxattr(dir, buf, sizeof buf));
    show("list through the dangling link", listxattr(link, buf, sizeof buf));
    show("llist the dangling link", llistxattr(link, buf, sizeof buf));
    show("flist the file", flistxattr(fd, buf, sizeof buf));
    show("flist, bad descriptor", flistxattr(99, buf, sizeof buf));
    show("remove, empty name, missing file", removexattr(missing, ""));
    show("remove, missing file", removexattr(missing, "user.a"));
    show("remove user.a", removexattr(file, "user.a"));
    show("remove foo.a", removexattr(file, "foo.a"));
    show("fremove user.a", fremovexattr(fd, "user.a"));
    show("fremove, empty name, bad descriptor", fremovexattr(99, ""));
    show("fremove, bad descriptor", fremovexattr(99, "user.a"));
    close(fd);
    // unlink takes the link and not its target; both entries must go first, as rmdir removes only
    // an empty folder.
    unlink(link);
    unlink(file);
    rmdir(dir);
    return 0;
}
