// Names on a tmpfs removed, linked, moved and files cut: a file unlinked
// while open, hard and symbolic links, folders removed only when empty,
// renames over files and folders (with renameat2's flags) shown as the
// tree they leave, files grown and cut, the times these change, and
// threads that look names up, list a folder and read a file while other
// threads remove and replace them. With "mount" the folder is a tmpfs
// mounted for the run.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "io_setup.h"

#include "folder_paths.h"

// Gives the result, or the negated errno of a failed call, so that missing names print as -2 and
// existing ones as -17.
static long R(long r) { return r < 0 ? -errno : r; }

// An existing name keeps its file and only its bytes are replaced, so its other links and open
// descriptors see the new text. A new file is made only when the name is free. Symbolic links are
// followed.
static void put(const char* name, const char* text) {
    int fd = open(at(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, text, strlen(text)) < 0) perror("write");
    close(fd);
}

// What a name holds: its bytes (zeros as '.'), a folder, a link, or errno.
static void text_of(const char* path, char* out, size_t size) {
    struct stat st;
    // lstat describes a link itself, where stat would describe its target.
    if (lstat(path, &st) != 0) {
        snprintf(out, size, "%d", -errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        snprintf(out, size, "folder");
    } else if (S_ISLNK(st.st_mode)) {
        char t[256] = "";
        long n = readlink(path, t, sizeof t - 1);
        // readlink adds no terminator and gives -1 on failure, which becomes an empty text here.
        t[n > 0 ? n : 0] = 0;
        snprintf(out, size, "link->%s", t);
    } else {
        // Shows at most 127 bytes.
        char b[128];
        int fd = open(path, O_RDONLY);
        long n = pread(fd, b, sizeof b - 1, 0);
        close(fd);
        if (n < 0) n = 0;
        for (long i = 0; i < n; i++)
            if (!b[i]) b[i] = '.';
        b[n] = 0;
        snprintf(out, size, "[%s]", b);
    }
}

static void show(const char* name) {
    char t[256];
    text_of(at(name), t, sizeof t);
    printf("  %s %s\n", name, t);
}

// qsort hands over pointers to the array's elements, which are themselves char pointers, hence the
// extra level.
static int by_name(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// The names of a folder (not "." or ".."), sorted; the count.
static int names_of(const char* path, char** names, int max) {
    // A folder that cannot be opened gives -1, so the callers' loops simply do not run. The names
    // are strdup copies that the caller must free.
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) && n < max)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names[n++] = strdup(e->d_name);
    closedir(d);
    // readdir promises no order, so sorting is what keeps the printed trees the same from run to
    // run.
    qsort(names, n, sizeof *names, by_name);
    return n;
}

// The tree below path, one token a name: "x=bytes", "D/N" (a folder and
// its link count) and its entries after it, "l->target".
static void tree(const char* path, const char* prefix, char* out, size_t size) {
    char* names[64];
    int n = names_of(path, names, 64);
    for (int i = 0; i < n; i++) {
        char full[512], shown[256], t[256];
        snprintf(full, sizeof full, "%s/%s", path, names[i]);
        snprintf(shown, sizeof shown, "%s%s", prefix, names[i]);
        struct stat st;
        lstat(full, &st);
        // Output is appended, so out must hold a string before the first call. The length is
        // measured again for each name because the recursive call has added to the same buffer.
        size_t len = strlen(out);
        if (S_ISDIR(st.st_mode)) {
            // A folder D with one empty folder s in it comes out as " D/3 D/s/2".
            snprintf(out + len, size - len, " %s/%ld", shown, (long)st.st_nlink);
            char sub[300];
            snprintf(sub, sizeof sub, "%s/", shown);
            tree(full, sub, out, size);
        } else {
            text_of(full, t, sizeof t);
            snprintf(out + len, size - len, " %s=%s", shown, t);
        }
        free(names[i]);
    }
}

// Removes what lies below path, and path itself with `self`.
static void clear(const char* path, int self) {
    // Takes up to 256 names from a folder; more would stay and make the rmdir fail.
    char* names[256];
    int n = names_of(path, names, 256);
    for (int i = 0; i < n; i++) {
        char full[512];
        snprintf(full, sizeof full, "%s/%s", path, names[i]);
        struct stat st;
        // Because lstat does not follow links, a link to a folder is unlinked and not descended
        // into.
        if (lstat(full, &st) == 0 && S_ISDIR(st.st_mode))
            clear(full, 1);
        else
            unlink(full);
        free(names[i]);
    }
    // Last, since rmdir only takes an empty folder.
    if (self) rmdir(path);
}

static void unlinking(void) {
    printf("== unlink\n");
    put("u", "hello");
    // This descriptor keeps the file alive once its only name is gone.
    int fd = open(at("u"), O_RDWR);
    printf("unlink of an open file %ld\n", R(unlink(at("u"))));
    show("u");
    // Writing at the end makes "hello world": 11 bytes, with a link count of 0.
    lseek(fd, 0, SEEK_END);
    long w = R(write(fd, " world", 6));
    struct stat st;
    fstat(fd, &st);
    char b[32] = "";
    long n = pread(fd, b, sizeof b - 1, 0);
    printf("through its descriptor: write %ld, nlink %ld size %ld, read %ld [%s]\n", w, (long)st.st_nlink,
           (long)st.st_size, n, b);
    // The name is free, so this makes a second file. The old descriptor must still read "hello
    // world".
    put("u", "new");
    show("u");
    // Cleared so that the text is terminated after whatever pread stores.
    memset(b, 0, sizeof b);
    pread(fd, b, sizeof b - 1, 0);
    printf("the old file under the new name's descriptor [%s]\n", b);
    close(fd);
    mkdir(at("ud"), 0755);
    // These need u to be a file and ud a folder, so both are removed only afterwards. Linux
    // answers EISDIR, ENOENT, and ENOTDIR for the last two.
    printf("folder %ld, missing %ld, below a file %ld, with a slash %ld\n", R(unlink(at("ud"))),
           R(unlink(at("nothing"))), R(unlink(at("u/x"))), R(unlink(at("u/"))));
    unlink(at("u"));
    rmdir(at("ud"));
}

static void links(void) {
    printf("== links\n");
    put("a", "one");
    printf("link %ld\n", R(link(at("a"), at("b"))));
    struct stat sa, sb;
    stat(at("a"), &sa);
    stat(at("b"), &sb);
    // Two names of one file give a count of 2 through either name.
    printf("nlink %ld %ld, same inode %d\n", (long)sa.st_nlink, (long)sb.st_nlink, sa.st_ino == sb.st_ino);
    int fd = open(at("b"), O_WRONLY | O_APPEND);
    // Written through b and shown through a as "onetwo", since both names lead to the same bytes.
    write(fd, "two", 3);
    close(fd);
    show("a");
    unlink(at("a"));
    stat(at("b"), &sb);
    printf("after the first name goes: nlink %ld\n", (long)sb.st_nlink);
    show("b");
    mkdir(at("ld"), 0755);
    // The refusals on Linux are EEXIST for a taken name, EPERM for a folder, and ENOENT for a
    // missing source or a missing parent folder.
    printf("onto a name %ld, of a folder %ld, of nothing %ld, into nothing %ld\n", R(link(at("b"), at("ld"))),
           R(link(at("ld"), at("ld2"))), R(link(at("none"), at("x"))), R(link(at("b"), at("none/x"))));
    unlink(at("b"));
    rmdir(at("ld"));

    printf("== symbolic links\n");
    // The target text is relative, so it is resolved from the folder the link lies in, and nothing
    // by that name exists yet.
    printf("symlink %ld\n", R(symlink("target", at("l"))));
    char t[64] = "";
    long n = R(readlink(at("l"), t, sizeof t));
    // readlink does not terminate the text, so its count is used as the print precision. With room
    // for 3 bytes it gives "tar" and 3, not an error.
    printf("readlink %ld [%.*s]\n", n, (int)(n > 0 ? n : 0), t);
    n = R(readlink(at("l"), t, 3));
    printf("readlink into 3 bytes %ld [%.*s]\n", n, (int)(n > 0 ? n : 0), t);
    struct stat st;
    lstat(at("l"), &st);
    // A link's size is the length of its target text, 6 for "target".
    printf("lstat link %d size %ld\n", S_ISLNK(st.st_mode), (long)st.st_size);
    printf("open dangling %ld\n", R(open(at("l"), O_RDONLY)));
    // Without O_EXCL, O_CREAT follows the dangling link and creates the file it points to, so the
    // 8 bytes appear under "target".
    fd = open(at("l"), O_WRONLY | O_CREAT, 0644);
    write(fd, "via link", 8);
    close(fd);
    show("target");
    stat(at("l"), &st);
    printf("stat through it: regular %d size %ld\n", S_ISREG(st.st_mode), (long)st.st_size);
    printf("readlink of a file %ld, of nothing %ld, onto a name %ld\n", R(readlink(at("target"), t, sizeof t)),
           R(readlink(at("none"), t, sizeof t)), R(symlink("x", at("target"))));
    mkdir(at("sd"), 0755);
    symlink("sd", at("lsd"));
    // The path passes through the link lsd, so the file lands in sd.
    put("lsd/inner", "in");
    show("sd/inner");
    // rmdir does not follow the link and fails with ENOTDIR; unlink then removes the link and
    // leaves sd in place.
    printf("rmdir of a link to a folder %ld", R(rmdir(at("lsd"))));
    printf(", unlink of the link %ld\n", R(unlink(at("lsd"))));
    show("sd");
    printf("unlink %ld\n", R(unlink(at("l"))));
    show("target");
    unlink(at("target"));
    clear(at("sd"), 1);
}

static void removing_folders(void) {
    printf("== rmdir\n");
    struct stat st;
    mkdir(at("r"), 0755);
    stat(at("r"), &st);
    // A new folder counts 2, for its name in the parent and its own ".". The ".." of a folder
    // inside adds one, making 3, while files add nothing.
    printf("new folder nlink %ld\n", (long)st.st_nlink);
    mkdir(at("r/s"), 0755);
    put("r/s/f", "f");
    stat(at("r"), &st);
    printf("with a folder in it %ld\n", (long)st.st_nlink);
    // Both folders still have an entry here, r/s the file f and r the folder s, so both are
    // refused with ENOTEMPTY.
    printf("not empty %ld %ld, a file %ld, missing %ld\n", R(rmdir(at("r"))), R(rmdir(at("r/s"))),
           R(rmdir(at("r/s/f"))), R(rmdir(at("r/none"))));
    unlink(at("r/s/f"));
    printf("emptied %ld\n", R(rmdir(at("r/s"))));
    stat(at("r"), &st);
    printf("nlink after %ld\n", (long)st.st_nlink);
    int d = open(at("r"), O_RDONLY | O_DIRECTORY);
    printf("removed while open %ld\n", R(rmdir(at("r"))));
    // The descriptor outlives the folder: the link count is 0, and Linux answers ENOENT to listing
    // it or making names in it.
    fstat(d, &st);
    char b[256];
    printf("its descriptor: nlink %ld, listing %ld, create in it %ld, mkdir in it %ld\n", (long)st.st_nlink,
           R(syscall(SYS_getdents64, d, b, sizeof b)), R(openat(d, "n", O_WRONLY | O_CREAT, 0644)),
           R(mkdirat(d, "n", 0755)));
    close(d);
    show("r");
}

// One rename to try inside the folder n: the names and the layout are relative to n, and the flags
// go to renameat2 unchanged.
struct rename_case {
    const char* name;
    const char* layout;  // "d:D" a folder, "f:a=text" a file, "l:b=a" b a second name of a
    const char* from;
    const char* to;
    unsigned flags;
};

static void renames(void) {
    printf("== rename\n");
    static const struct rename_case cases[] = {
        {"to a new name", "f:a=1", "a", "b", 0},
        {"over a file", "f:a=1 f:b=2", "a", "b", 0},
        {"over a folder", "f:a=1 d:D", "a", "D", 0},
        {"folder over a file", "d:D f:b=2", "D", "b", 0},
        {"folder over an empty folder", "d:D f:D/x=1 d:E", "D", "E", 0},
        {"folder over a full folder", "d:D d:E f:E/x=1", "D", "E", 0},
        {"folder into itself", "d:D d:D/s", "D", "D/s/t", 0},
        {"folder onto its child", "d:D d:D/s", "D", "D/s", 0},
        {"child onto its folder", "d:D d:D/s", "D/s", "D", 0},
        {"onto itself", "f:a=1", "a", "a", 0},
        {"two names of one file", "f:a=1 l:b=a", "a", "b", 0},
        {"nothing", "f:a=1", "x", "y", 0},
        {"into nothing", "f:a=1", "a", "Q/a", 0},
        {"below a file", "f:a=1 f:b=2", "a", "b/c", 0},
        {"file into a folder", "f:a=1 d:D", "a", "D/a", 0},
        {"folder into a folder", "d:D f:D/x=1 d:E d:D/s", "D", "E/D", 0},
        {"noreplace over a file", "f:a=1 f:b=2", "a", "b", RENAME_NOREPLACE},
        {"noreplace to a new name", "f:a=1", "a", "c", RENAME_NOREPLACE},
        {"noreplace, two names of one file", "f:a=1 l:b=a", "a", "b", RENAME_NOREPLACE},
        {"exchange a file and a folder", "f:a=1 d:D f:D/x=2", "a", "D", RENAME_EXCHANGE},
        {"exchange with nothing", "f:a=1", "a", "z", RENAME_EXCHANGE},
        {"exchange across folders", "d:D f:D/x=1 d:E f:E/y=2", "D/x", "E/y", RENAME_EXCHANGE},
        {"exchange folders of two parents", "d:D d:D/s d:E f:E/y=2", "D/s", "E/y", RENAME_EXCHANGE},
        {"exchange a folder with its child", "d:D d:D/s", "D", "D/s", RENAME_EXCHANGE},
    };
    mkdir(at("n"), 0755);
    for (unsigned c = 0; c < sizeof cases / sizeof *cases; c++) {
        // Each case starts from an empty n, so the tree printed comes from its own layout and
        // rename alone.
        clear(at("n"), 0);
        char layout[128];
        // strtok writes into the string it splits, so it works on a copy of the constant layout.
        snprintf(layout, sizeof layout, "%s", cases[c].layout);
        for (char* tok = strtok(layout, " "); tok; tok = strtok(0, " ")) {
            char name[64];
            // The name starts after the two-character prefix and runs to '=' or to the end:
            // "f:D/x=1" gives n/D/x with the text 1. The f and l tokens must have an '=', since eq
            // + 1 is used for them. Tokens are applied from left to right, so a folder has to
            // stand before what lies in it.
            char* eq = strchr(tok + 2, '=');
            snprintf(name, sizeof name, "n/%.*s", (int)(eq ? eq - (tok + 2) : (long)strlen(tok + 2)), tok + 2);
            if (tok[0] == 'd') {
                mkdir(at(name), 0755);
            } else if (tok[0] == 'f') {
                put(name, eq + 1);
            } else {
                char other[64];
                snprintf(other, sizeof other, "n/%s", eq + 1);
                // "l:b=a" makes b a second name of a, so a must already have been made.
                link(at(other), at(name));
            }
        }
        char from[64], to[64];
        snprintf(from, sizeof from, "n/%s", cases[c].from);
        snprintf(to, sizeof to, "n/%s", cases[c].to);
        long r = R(syscall(SYS_renameat2, AT_FDCWD, at(from), AT_FDCWD, at(to), cases[c].flags));
        char out[512] = "";
        struct stat st;
        stat(at("n"), &st);
        tree(at("n"), "", out, sizeof out);
        // Prints the result, n's own link count and the tree. "Over a file" ends with 0, 2 and "
        // b=[1]": a is gone and its text stands under b. A refused rename should show the layout
        // as it was built.
        printf("%-34s %3ld  %ld%s\n", cases[c].name, r, (long)st.st_nlink, out);
    }
    clear(at("n"), 1);

    printf("== open files across renames\n");
    put("o", "kept");
    int fd = open(at("o"), O_RDWR);
    rename(at("o"), at("o2"));
    // The descriptor belongs to the file and not to its name, so o2 shows "Xept".
    pwrite(fd, "X", 1, 0);
    show("o2");
    char link[64], target[512] = "";
    // The link under /proc/self/fd gives the open file's current path, which must follow the
    // rename.
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    long n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    size_t dl = strlen(dir);
    // Cuts the test folder's path off the front, where it matches, so that the output does not
    // depend on where the folder lies.
    printf("its name now %s\n", strncmp(target, dir, dl) == 0 ? target + dl : target);
    close(fd);
    put("t", "old");
    fd = open(at("t"), O_RDONLY);
    put("tmp", "new");
    // t now leads to the new file and tmp is gone, while the descriptor opened before still reads
    // "old" from a file with no names left.
    printf("into place %ld\n", R(rename(at("tmp"), at("t"))));
    show("t");
    show("tmp");
    char b[16] = "";
    pread(fd, b, sizeof b - 1, 0);
    struct stat st;
    fstat(fd, &st);
    printf("the replaced file's descriptor [%s] nlink %ld\n", b, (long)st.st_nlink);
    close(fd);
    // A folder moved while open, then a name made through it.
    mkdir(at("m"), 0755);
    int d = open(at("m"), O_RDONLY | O_DIRECTORY);
    // d follows the folder to its new name, so the file made through d appears as m2/inner.
    rename(at("m"), at("m2"));
    int f = openat(d, "inner", O_WRONLY | O_CREAT, 0644);
    write(f, "i", 1);
    close(f);
    close(d);
    show("m2/inner");
    unlink(at("o2"));
    unlink(at("t"));
    clear(at("m2"), 1);
}

static void cutting(void) {
    printf("== truncate\n");
    put("c", "abc");
    int fd = open(at("c"), O_RDWR);
    struct stat st;
    // The bytes added by growing must read as zeros: "abc.......".
    long r = R(ftruncate(fd, 10));
    fstat(fd, &st);
    printf("grow to 10 %ld, size %ld\n", r, (long)st.st_size);
    show("c");
    r = R(ftruncate(fd, 2));
    char b[16];
    // Offset 5 lies past the new end at 2, so the read gives 0 bytes, not an error.
    printf("cut to 2 %ld, read past the end %ld\n", r, R(pread(fd, b, 8, 5)));
    show("c");
    // Writing at 6 in a file of 2 bytes leaves a hole, shown as "ab....z". A c at the third byte
    // would be cut data coming back.
    lseek(fd, 6, SEEK_SET);
    write(fd, "z", 1);
    printf("written at 6, position %ld\n", (long)lseek(fd, 0, SEEK_CUR));
    show("c");
    ftruncate(fd, 4);
    // The file was cut below the z at 6 and is grown over it again, so "ab....." must show a zero
    // there.
    ftruncate(fd, 7);
    printf("cut to 4, grown to 7\n");
    show("c");
    printf("truncate by name %ld\n", R(truncate(at("c"), 1)));
    show("c");
    int ro = open(at("c"), O_RDONLY);
    mkdir(at("cd"), 0755);
    int d = open(at("cd"), O_RDONLY | O_DIRECTORY);
    // The two truncate calls fail with EISDIR and ENOENT. The three ftruncate calls give EINVAL on
    // Linux: not open for writing, not a regular file, a negative length.
    printf("a folder %ld, read-only %ld, folder descriptor %ld, negative %ld, nothing %ld\n",
           R(truncate(at("cd"), 0)), R(ftruncate(ro, 0)), R(ftruncate(d, 0)), R(ftruncate(fd, -1)),
           R(truncate(at("none"), 0)));
    close(d);
    close(ro);
    symlink("c", at("cl"));
    // truncate follows the link, so c grows from 1 byte to 3 and shows "a..".
    printf("through a link %ld\n", R(truncate(at("cl"), 3)));
    show("c");
    close(fd);
    unlink(at("cl"));
    unlink(at("c"));
    rmdir(at("cd"));
}

// Whether a time moved off the one it was set to.
static int moved(const char* name, int which) {
    struct stat st;
    if (stat(at(name), &st) != 0) return -1;
    // Gives 1 if the time changed and 0 if not, comparing whole seconds with the value set_old
    // writes. The answer means something only after a set_old on the same name; a name that cannot
    // be read gives -1.
    return (which ? st.st_mtime : st.st_atime) != 100000;
}
static void set_old(const char* name) {
    // A time far in the past, so that an update to the present differs from it even in whole
    // seconds.
    struct timespec ts[2] = {{100000, 0}, {100000, 0}};
    utimensat(AT_FDCWD, at(name), ts, 0);
}

static void times_moved(void) {
    printf("== times\n");
    time_t t0 = time(0);
    put("tm", "x");
    struct stat st;
    stat(at("tm"), &st);
    printf("a new file's times are now: mtime %d ctime %d nlink %ld\n", st.st_mtime >= t0, st.st_ctime >= t0,
           (long)st.st_nlink);
    // Atime and mtime get different values, so swapping them would show. The 5 nanoseconds test
    // the part below a second. ctime cannot be set this way, and the call itself moves it to the
    // present.
    struct timespec ts[2] = {{100000, 0}, {200000, 5}};
    printf("utimensat %ld\n", R(utimensat(AT_FDCWD, at("tm"), ts, 0)));
    stat(at("tm"), &st);
    printf("set: atime %ld mtime %ld.%ld, ctime now %d\n", (long)st.st_atime, (long)st.st_mtime,
           (long)st.st_mtim.tv_nsec, st.st_ctime >= t0);
    // UTIME_OMIT keeps atime at 100000 while mtime becomes 300000.
    struct timespec omit[2] = {{0, UTIME_OMIT}, {300000, 0}};
    utimensat(AT_FDCWD, at("tm"), omit, 0);
    stat(at("tm"), &st);
    printf("atime left alone: atime %ld mtime %ld\n", (long)st.st_atime, (long)st.st_mtime);
    set_old("tm");
    int fd = open(at("tm"), O_RDWR);
    write(fd, "y", 1);
    printf("mtime moved by a write %d\n", moved("tm", 1));
    set_old("tm");
    // The y overwrote the x, so the file is already 1 byte long and this cut keeps its size. What
    // shows is whether the call alone moves mtime.
    ftruncate(fd, 1);
    printf("by a cut %d\n", moved("tm", 1));
    close(fd);
    set_old("tm");
    rename(at("tm"), at("tm2"));
    link(at("tm2"), at("tm3"));
    // Renaming and linking change names and not content, so both should print 0.
    printf("by a rename or a link (it stays) %d %d\n", moved("tm2", 1), moved("tm3", 1));
    mkdir(at("p"), 0755);
    mkdir(at("q"), 0755);
    set_old("p");
    put("p/f", "f");
    printf("a folder's mtime moved by a new name %d", moved("p", 1));
    set_old("p");
    rename(at("p/f"), at("p/g"));
    printf(", a rename in it %d", moved("p", 1));
    // Both folders are set back before the move, so the change to each can be judged separately.
    set_old("p");
    set_old("q");
    rename(at("p/g"), at("q/g"));
    printf(", a move out %d and in %d", moved("p", 1), moved("q", 1));
    set_old("q");
    unlink(at("q/g"));
    printf(", an unlink %d", moved("q", 1));
    set_old("q");
    mkdir(at("q/s"), 0755);
    // Set back again after the mkdir, whose own change to q would otherwise be taken for the
    // rmdir's.
    set_old("q");
    rmdir(at("q/s"));
    printf(", an rmdir %d", moved("q", 1));
    set_old("q");
    symlink("x", at("q/l"));
    printf(", a symlink %d\n", moved("q", 1));
    unlink(at("tm2"));
    unlink(at("tm3"));
    clear(at("p"), 1);
    clear(at("q"), 1);
}

enum { ROUNDS = 3000 };
// Set by the worker as its last act to end the loop in threads. volatile makes the loop read it
// anew each time round. It must be cleared before a worker starts, or the loop would end at once.
static volatile int done;

static void* replacer(void* p) {
    (void)p;
    char name[32];
    for (int i = 0; i < ROUNDS; i++) {
        snprintf(name, sizeof name, "live.%d", i % 8);
        put(name, "round");
        // The file is complete and closed before it takes the name, so an opener of "live" should
        // find either the old file or the new one, both holding "round". The rename also frees
        // live.N, so the next put to it makes a new file and does not truncate the one in place.
        rename(at(name), at("live"));
    }
    done = 1;
    return 0;
}

static void* churner(void* p) {
    (void)p;
    char name[32];
    for (int i = 0; i < ROUNDS; i++) {
        snprintf(name, sizeof name, "busy/f%d", i % 16);
        put(name, "x");
        if (i % 3 == 0) {
            // Picks another name to remove: at i = 3, f3 is written and f5 removed.
            snprintf(name, sizeof name, "busy/f%d", (i * 7) % 16);
            unlink(at(name));
        }
        if (i % 5 == 0) {
            char to[32];
            snprintf(to, sizeof to, "busy/f%d", (i + 3) % 16);
            // name may have just been unlinked above, and then the rename fails and is ignored. At
            // i = 15 f9 is removed, so moving it to f2 does nothing; at i = 5 f5 moves to f8.
            rename(at(name), at(to));
        }
    }
    done = 1;
    return 0;
}

static void threads(void) {
    printf("== beside other threads\n");
    put("live", "round");
    pthread_t t;
    done = 0;
    pthread_create(&t, 0, replacer, 0);
    long opens = 0, missed = 0, wrong = 0;
    while (!done) {
        int fd = open(at("live"), O_RDONLY);
        opens++;
        if (fd < 0) {
            // A rename over an existing name leaves no moment without it, so this count should
            // stay 0.
            missed++;
            continue;
        }
        char b[8] = "";
        // The buffer has room for 8 bytes, so a file longer than 5 would be noticed too.
        if (read(fd, b, sizeof b) != 5 || memcmp(b, "round", 5) != 0) wrong++;
        close(fd);
    }
    pthread_join(t, 0);
    printf("a file renamed into place, opened meanwhile: missed %ld, wrong bytes %ld, opened %d\n", missed, wrong,
           opens > 0);
    for (int i = 0; i < 8; i++) {
        char name[32];
        snprintf(name, sizeof name, "live.%d", i);
        unlink(at(name));
    }
    unlink(at("live"));

    mkdir(at("busy"), 0755);
    done = 0;
    pthread_create(&t, 0, churner, 0);
    long listings = 0, repeated = 0, strange = 0;
    while (!done) {
        DIR* d = opendir(at("busy"));
        // Begins at zero for each listing, as only a name given twice within one pass counts as
        // repeated.
        int seen[16] = {0};
        struct dirent* e;
        while ((e = readdir(d))) {
            int k;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (sscanf(e->d_name, "f%d", &k) != 1 || k < 0 || k >= 16) {
                strange++;
                continue;
            }
            if (seen[k]++) repeated++;
            struct stat st;
            char name[300];
            snprintf(name, sizeof name, "busy/%s", e->d_name);
            int r = stat(at(name), &st);
            // The churner may remove a name between the listing and this stat, so ENOENT is
            // expected here and other errors count as strange.
            if (r != 0 && errno != ENOENT) strange++;
        }
        closedir(d);
        listings++;
    }
    pthread_join(t, 0);
    printf("a folder listed while names come and go: repeated %ld, strange %ld, listed %d\n", repeated, strange,
           listings > 0);
    clear(at("busy"), 1);
}

int main(int argc, char** argv) {
    dir = argc > 1 ? argv[1] : ".";
    // Unbuffered, so what was printed before a crash or a hang is not lost.
    setvbuf(stdout, 0, _IONBF, 0);
    int mounted = mount_tmpfs_if_asked(dir, argc, argv);
    if (mounted < 0) return 1;
    // A tmpfs run already has its folder from the mount step; otherwise it is made here, and one
    // that exists is used as it is.
    if (!mounted) mkdir(dir, 0755);
    unlinking();
    links();
    removing_folders();
    renames();
    cutting();
    times_moved();
    threads();
    char* left[8];
    // The tests remove their own names, so 0 is expected. The count stops at 8, and -1 means the
    // folder could not be opened.
    int n = names_of(dir, left, 8);
    printf("left behind %d\n", n);
    if (mounted) umount(dir);
    // Must follow the umount, and works only on an empty folder.
    rmdir(dir);
    return 0;
}
