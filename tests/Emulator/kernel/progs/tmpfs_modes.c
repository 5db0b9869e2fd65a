// A file on a tmpfs is read and written as it was opened: each access mode
// against each call that reads or writes (the file's bytes after), a
// folder written, appending whatever the offset, truncating at open,
// ranges that end past the largest offset, and a program stored there run.
// With "mount" the folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io_setup.h"

// Set once in main; fill and show both open this name.
static char path[256];

// Folds a result and its error into one number to print: a write through an O_RDONLY descriptor
// fails with EBADF and gives -9. The call is the argument, so it has run before errno is read
// here.
static long R(long r) { return r < 0 ? -errno : r; }

// O_TRUNC drops what an earlier case left, so the file holds exactly the text. The 0755 applies
// only when the open creates the file.
static void fill(const char* text) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0755);
    write(fd, text, strlen(text));
    close(fd);
}

// The descriptor's position and the file's bytes, read through a
// descriptor of its own.
static void show(const char* tag, int fd) {
    // One byte is kept for the terminator, so at most 63 bytes are shown. Zero bytes become '.',
    // which makes a hole visible and keeps the text from ending early.
    char b[64];
    int r = open(path, O_RDONLY);
    long n = pread(r, b, sizeof b - 1, 0);
    close(r);
    if (n < 0) n = 0;
    for (long i = 0; i < n; i++)
        if (!b[i]) b[i] = '.';
    b[n] = 0;
    // Seeking by 0 from the current position reports the position without moving it. A negative fd
    // means there is no position to show, and -1 is printed.
    printf("%-32s pos %ld [%s]\n", tag, fd >= 0 ? (long)lseek(fd, 0, SEEK_CUR) : -1L, b);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    // The copy run at the end of main arrives here with "child" as its second argument. It must
    // leave before the mount and the file tests, or it would repeat them inside its parent's run.
    // The 7 tells the parent that the stored program really ran.
    if (argc > 2 && strcmp(argv[2], "child") == 0) return 7;
    int mounted = mount_tmpfs_if_asked(dir, argc, argv);
    if (mounted < 0) return 1;
    snprintf(path, sizeof path, "%s/modes-file", dir);

    printf("== access modes\n");
    static const struct {
        const char* name;
        int flags;
    } modes[] = {{"O_RDONLY", O_RDONLY}, {"O_WRONLY", O_WRONLY}, {"O_RDWR", O_RDWR}};
    for (unsigned m = 0; m < sizeof modes / sizeof *modes; m++) {
        char b[4] = "";
        struct iovec rv = {b, 1}, wv = {"V", 1};
        for (int call = 0; call < 6; call++) {
            static const char* calls[] = {"read", "write", "pread", "pwrite", "readv", "writev"};
            // File and descriptor are new for each call, so no case sees the bytes or the position
            // of another.
            fill("abcd");
            int fd = open(path, modes[m].flags);
            long r = 0;
            switch (call) {
                case 0: r = R(read(fd, b, 1)); break;
                case 1: r = R(write(fd, "Z", 1)); break;
                case 2: r = R(pread(fd, b, 1, 2)); break;
                // Where the mode allows writing, this gives "abPd" with the position still 0; the
                // plain write gives "Zbcd" and position 1.
                case 3: r = R(pwrite(fd, "P", 1, 2)); break;
                case 4: r = R(readv(fd, &rv, 1)); break;
                case 5: r = R(writev(fd, &wv, 1)); break;
            }
            char tag[64];
            snprintf(tag, sizeof tag, "%s %s %ld", modes[m].name, calls[call], r);
            show(tag, fd);
            close(fd);
        }
    }
    {
        // A folder can be opened only for reading, so the writes meet a descriptor without write
        // access, while the read is refused because it is a folder.
        int d = open(dir, O_RDONLY | O_DIRECTORY);
        char b[1];
        printf("folder write %ld pwrite %ld read %ld\n", R(write(d, "x", 1)), R(pwrite(d, "x", 1, 0)),
               R(read(d, b, 1)));
        close(d);
    }

    printf("== appending\n");
    {
        fill("abcd");
        int fd = open(path, O_RDWR | O_APPEND);
        // The append flag overrides this seek: Q lands at the end, giving "abcdQ" and position 5.
        lseek(fd, 1, SEEK_SET);
        long r = R(write(fd, "Q", 1));
        char tag[64];
        snprintf(tag, sizeof tag, "write after seek to 1: %ld", r);
        show(tag, fd);
        // On Linux an O_APPEND descriptor makes pwrite append too, whatever its offset. The result
        // is "abcdQXY", and the position stays 5.
        snprintf(tag, sizeof tag, "pwrite at 0: %ld", R(pwrite(fd, "XY", 2, 0)));
        show(tag, fd);
        struct iovec v = {"vv", 2};
        snprintf(tag, sizeof tag, "pwritev at 1: %ld", R(pwritev(fd, &v, 1, 1)));
        show(tag, fd);
        // The seek to 0 lets show reveal whether an empty write moves the position to the end.
        lseek(fd, 0, SEEK_SET);
        snprintf(tag, sizeof tag, "write nothing: %ld", R(write(fd, "", 0)));
        show(tag, fd);
        close(fd);
        // Appending is a flag of the description, set and cleared later too.
        fd = open(path, O_WRONLY);
        // The position is still 0 after the open, so F landing at the end, with position 10, shows
        // that the flag took effect on an open descriptor.
        fcntl(fd, F_SETFL, O_APPEND);
        snprintf(tag, sizeof tag, "write after F_SETFL: %ld", R(write(fd, "F", 1)));
        show(tag, fd);
        // F_SETFL replaces the status flags, so 0 clears O_APPEND, and the access mode is not
        // touched. The next write goes to the position, and C overwrites the leading a.
        fcntl(fd, F_SETFL, 0);
        lseek(fd, 0, SEEK_SET);
        snprintf(tag, sizeof tag, "write after clearing it: %ld", R(write(fd, "C", 1)));
        show(tag, fd);
        close(fd);
    }

    printf("== truncating at open\n");
    static const struct {
        const char* name;
        int flags;
    } truncs[] = {{"O_WRONLY|O_TRUNC", O_WRONLY | O_TRUNC},
                  {"O_RDONLY|O_TRUNC", O_RDONLY | O_TRUNC},
                  {"O_RDWR|O_CREAT|O_TRUNC", O_RDWR | O_CREAT | O_TRUNC},
                  {"O_RDWR (no O_TRUNC)", O_RDWR}};
    for (unsigned t = 0; t < sizeof truncs / sizeof *truncs; t++) {
        fill("abcd");
        // fill has already made the file, so O_CREAT and the mode change nothing here. Linux
        // truncates even for O_RDONLY.
        int fd = open(path, truncs[t].flags, 0644);
        struct stat st;
        fstat(fd, &st);
        char tag[64];
        snprintf(tag, sizeof tag, "%s size %ld", truncs[t].name, (long)st.st_size);
        show(tag, fd);
        close(fd);
    }
    {
        // A file emptied and written again holds only the new bytes.
        fill("abcdefgh");
        int fd = open(path, O_WRONLY | O_TRUNC);
        // The write leaves a hole of two bytes, shown as "..z". An a or b there would be old
        // content coming back.
        lseek(fd, 2, SEEK_SET);
        write(fd, "z", 1);
        show("emptied, written at 2", fd);
        close(fd);
    }

    printf("== ranges past the largest offset\n");
    {
        fill("abcd");
        int fd = open(path, O_RDWR);
        char b[2];
        // One byte at INT64_MAX ends at INT64_MAX + 1, which a signed 64-bit offset cannot hold.
        // Two bytes at INT64_MAX - 1 end at the same place, though their start is lower. The empty
        // write ends exactly at the limit.
        printf("pwrite 1 at max %ld\n", R(pwrite(fd, "z", 1, INT64_MAX)));
        printf("pwrite 2 at max-1 %ld\n", R(pwrite(fd, "zz", 2, INT64_MAX - 1)));
        struct iovec v = {"zz", 2};
        printf("pwritev 2 at max-1 %ld\n", R(pwritev(fd, &v, 1, INT64_MAX - 1)));
        printf("pwrite 0 at max %ld\n", R(pwrite(fd, "", 0, INT64_MAX)));
        printf("pread 1 at max %ld\n", R(pread(fd, b, 1, INT64_MAX)));
        printf("pread 2 at max-1 %ld\n", R(pread(fd, b, 2, INT64_MAX - 1)));
        // The same range again, taken from the descriptor's position instead of an argument.
        lseek(fd, INT64_MAX - 1, SEEK_SET);
        printf("write 2 at the position max-1 %ld\n", R(write(fd, "zz", 2)));
        printf("read 2 at the position max-1 %ld\n", R(read(fd, b, 2)));
        close(fd);
        // Two refusals apply at once here, a descriptor without write access and a range past the
        // limit. The printed number shows which is tested first.
        int ro = open(path, O_RDONLY);
        printf("pwrite 1 at max on O_RDONLY %ld\n", R(pwrite(ro, "z", 1, INT64_MAX)));
        close(ro);
        // Shows whether a refused write changed the file's bytes.
        show("after", -1);
    }
    unlink(path);

    printf("== a program stored here\n");
    {
        char exe[256];
        snprintf(exe, sizeof exe, "%s/modes-exe", dir);
        // /proc/self/exe is the running program, so the copy is this same test and knows the
        // "child" argument.
        int src = open("/proc/self/exe", O_RDONLY);
        int dst = open(exe, O_WRONLY | O_CREAT | O_TRUNC, 0755);
        char buf[8192];
        long n;
        while ((n = read(src, buf, sizeof buf)) > 0) write(dst, buf, n);
        // This must come before the exec: Linux refuses with ETXTBSY to run a file that is still
        // open for writing.
        close(dst);
        close(src);
        pid_t c = fork();
        if (c == 0) {
            // These arguments make dir the copy's argv[1] and "child" its argv[2], so a working
            // exec ends with "child exited 7".
            execl(exe, exe, dir, "child", (char*)0);
            printf("exec %s\n", strerror(errno));
            _exit(9);
        }
        int st = 0;
        waitpid(c, &st, 0);
        if (WIFEXITED(st))
            printf("child exited %d\n", WEXITSTATUS(st));
        else
            printf("child killed by signal %d\n", WTERMSIG(st));
        unlink(exe);
    }
    // The mount has to go first, since rmdir refuses a folder that is a mount point. A folder that
    // was not mounted here is left in place.
    if (mounted) {
        umount(dir);
        rmdir(dir);
    }
    return 0;
}
