// Descriptor calls on files, folders, links and pipes: what each refuses,
// with which error, and what it leaves behind.
#include "rt.h"
// Runs descriptor calls in one fixed sequence and prints each raw result, so a refusal shows as
// its negative error number. The steps share state: the descriptors f, r, w and a all open the
// same file "tff", so a size change through one is seen through the others. Reordering calls
// therefore changes later lines, and the links and the file are removed at the end.
RT_START

enum { SYS_openat = 56, SYS_lseek = 62, SYS_ftruncate = 46, SYS_truncate = 45, SYS_dup3 = 24, SYS_fcntl = 25,
       SYS_getdents64 = 61, SYS_unlinkat = 35, SYS_mkdirat = 34, SYS_symlinkat = 36, SYS_pread = 67, SYS_pwrite = 68,
       SYS_fstat = 80, SYS_fchdir = 50, SYS_readv = 65, AT_FDCWD = -100 };
enum { O_RD = 0, O_WR = 1, O_RW = 2, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400, O_DIRECTORY = 0x4000,
       O_NOFOLLOW = 0x8000 };

static long size_of(long fd) {
    // Raw bytes stand in for the arm64 struct stat, whose st_size is the 8-byte field at offset
    // 48; a failed fstat returns its negative error instead of a size.
    unsigned char st[128];
    long r = sc(SYS_fstat, fd, st);
    return r < 0 ? r : *(long*)(st + 48);
}

int main(void) {
    char buf[512];
    long f = sc(SYS_openat, AT_FDCWD, "tff", O_CREAT | O_RW | O_TRUNC, 0644);
    sc(SYS_write, f, "hello", 5);
    long r = sc(SYS_openat, AT_FDCWD, "tff", O_RD);
    long w = sc(SYS_openat, AT_FDCWD, "tff", O_WR);
    line("write to a read-only descriptor", sc(SYS_write, r, "x", 1));
    line("read from a write-only descriptor", sc(SYS_read, w, buf, 1));
    line("ftruncate read-only", sc(SYS_ftruncate, r, 0));
    line("ftruncate negative", sc(SYS_ftruncate, f, -1));
    line("truncate a folder", sc(SYS_truncate, ".", 0));
    line("truncate missing", sc(SYS_truncate, "tfm", 0));
    line("pread negative offset", sc(SYS_pread, f, buf, 1, -1));
    line("pwrite negative offset", sc(SYS_pwrite, f, "x", 1, -1));
    line("pread past the end", sc(SYS_pread, f, buf, 8, 100));
    line("lseek bad whence", sc(SYS_lseek, f, 0, 7));
    line("lseek negative", sc(SYS_lseek, f, -10, 0));
    line("lseek past the end", sc(SYS_lseek, f, 100, 0));
    line("read past the end", sc(SYS_read, f, buf, 8));
    // Two back from the end of 5 bytes gives offset 3, so the next read asks for 8 bytes and gets
    // 2.
    line("lseek from the end", sc(SYS_lseek, f, -2, 2));
    line("read the last two", sc(SYS_read, f, buf, 8));
    long a = sc(SYS_openat, AT_FDCWD, "tff", O_WR | O_APPEND);
    // Moving to 0 first makes the append visible: the size grows from 5 to 6, where a write at the
    // offset would leave it at 5.
    sc(SYS_lseek, a, 0, 0);
    sc(SYS_write, a, "!", 1);
    line("append wrote at the end", size_of(f));
    // Linux appends here despite the offset 0, so the size becomes 7.
    line("pwrite with O_APPEND", sc(SYS_pwrite, a, "?", 1, 0));
    line("  size after", size_of(f));
    // Linux truncates even though the descriptor can't write, which leaves size 0.
    long t = sc(SYS_openat, AT_FDCWD, "tff", O_RD | O_TRUNC);
    line("O_TRUNC with read-only open", t >= 0);
    line("  size after", size_of(f));
    int p[2];
    sc(SYS_pipe2, p, 0);
    line("lseek on a pipe", sc(SYS_lseek, p[0], 0, 0));
    line("pread on a pipe", sc(SYS_pread, p[0], buf, 1, 0));
    line("ftruncate a pipe", sc(SYS_ftruncate, p[1], 0));
    long d = sc(SYS_openat, AT_FDCWD, ".", O_RD | O_DIRECTORY);
    line("read from a folder", sc(SYS_read, d, buf, 1));
    line("write to a folder descriptor", sc(SYS_write, d, "x", 1));
    line("ftruncate a folder", sc(SYS_ftruncate, d, 0));
    line("getdents on a file", sc(SYS_getdents64, f, buf, sizeof buf));
    // One byte can't hold a single directory record, so this is an error rather than the 0 that
    // means the end.
    line("getdents with a tiny buffer", sc(SYS_getdents64, d, buf, 1));
    line("fchdir to a file", sc(SYS_fchdir, f));
    line("mkdirat relative to a file", sc(SYS_mkdirat, f, "x", 0755));
    line("open a folder read-write", sc(SYS_openat, AT_FDCWD, ".", O_RW));
    line("open a file as a folder", sc(SYS_openat, AT_FDCWD, "tff", O_RD | O_DIRECTORY));
    sc(SYS_symlinkat, "tff", AT_FDCWD, "tfl");
    sc(SYS_symlinkat, "tfloop", AT_FDCWD, "tfloop");
    line("open a link without following", sc(SYS_openat, AT_FDCWD, "tfl", O_RD | O_NOFOLLOW));
    line("open a link that names itself", sc(SYS_openat, AT_FDCWD, "tfloop", O_RD));
    // Unlike dup2, dup3 refuses equal numbers.
    line("dup3 onto itself", sc(SYS_dup3, f, f, 0));
    line("dup3 bad flags", sc(SYS_dup3, f, 50, 1));
    line("fcntl on a closed number", sc(SYS_fcntl, 999, 1));
    line("unlinkat bad flags", sc(SYS_unlinkat, AT_FDCWD, "tff", 1));
    sc(SYS_close, w);
    // Nothing is opened after the first close, so the number w stays free for both checks.
    line("close twice", sc(SYS_close, w));
    line("read a closed number", sc(SYS_read, w, buf, 1));
    // unlinkat removes the link itself, so "tff" remains until its own call.
    sc(SYS_unlinkat, AT_FDCWD, "tfl", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tfloop", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tff", 0);
    return 0;
}
