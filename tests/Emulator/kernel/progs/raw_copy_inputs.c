// What copies between files take their bytes from: sendfile from a file,
// not a pipe or a socket (EINVAL, ESPIPE with an offset of its own), which
// keep their bytes; copy_file_range within one file from a range the
// range written does not overlap (EINVAL: the file is left as it was).
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_socketpair = 199, SYS_sendfile = 71, SYS_lseek = 62, SYS_copy_file_range = 285,
       SYS_pread64 = 67 };

int main(void) {
    long out = sc(SYS_openat, -100, "sendfile-inputs.out", 0101 /* O_WRONLY | O_CREAT */ | 01000 /* O_TRUNC */, 0644);
    int p[2];
    sc(SYS_pipe2, p, 0);
    sc(SYS_write, p[1], "abc", 3);
    line("from a pipe", sc(SYS_sendfile, out, p[0], 0, 3));
    long off = 0;
    line("from a pipe with an offset", sc(SYS_sendfile, out, p[0], &off, 3));
    char b[4];
    line("the pipe still holds", sc(SYS_read, p[0], b, 4));
    int s[2];
    sc(SYS_socketpair, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, s);
    sc(SYS_write, s[1], "abc", 3);
    line("from a socket", sc(SYS_sendfile, out, s[0], 0, 3));
    line("the socket still holds", sc(SYS_read, s[0], b, 4));
    long in = sc(SYS_openat, -100, "sendfile-inputs.in", 0102 /* O_RDWR | O_CREAT */ | 01000, 0644);
    sc(SYS_write, in, "abc", 3);
    sc(SYS_lseek, in, 0, 0);
    line("from a file", sc(SYS_sendfile, out, in, 0, 3));
    // One file: 0123456789.
    long one = sc(SYS_openat, -100, "copy-inputs.one", 0102 | 01000, 0644);
    sc(SYS_write, one, "0123456789", 10);
    long from = 0, to = 5;
    line("a copy over itself", sc(SYS_copy_file_range, one, &from, one, &to, 10, 0));
    from = 8, to = 9;
    line("a copy asked past the end over itself", sc(SYS_copy_file_range, one, &from, one, &to, 100, 0));
    long again = sc(SYS_openat, -100, "copy-inputs.one", 02, 0);
    from = 0, to = 5;
    line("through another open of it", sc(SYS_copy_file_range, one, &from, again, &to, 10, 0));
    from = 0, to = 5;
    line("next to itself", sc(SYS_copy_file_range, one, &from, one, &to, 5, 0));
    char all[11] = {0};
    sc(SYS_pread64, one, all, 10, 0);
    puts_("the file ");
    puts_(all);
    puts_("\n");
    remove_file("copy-inputs.one");
    remove_file("sendfile-inputs.in");
    remove_file("sendfile-inputs.out");
    return 0;
}
