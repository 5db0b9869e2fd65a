// The order in which sendfile and copy_file_range check what they are
// given (the errno a call that breaks several rules answers), what they
// move when a pointer cannot take its offset back, sendfile into a pipe
// opened to append, and both between files of a tmpfs.  The expected
// lines are a native run's.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdint.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/mount.h>
// Makes raw copy_file_range and sendfile calls and prints each result as one number, a byte count
// or a negative errno. The wrappers go through syscall(), so odd lengths and pointers reach the
// kernel as written. main opens one set of descriptors on p.in, p.out, a directory and a pipe and
// uses them for case after case, so positions and lengths carry over; groups that move data
// therefore truncate and rewind first. tmpfs_cases runs last, on files of its own.
static long R(long r) { return r < 0 ? -errno : r; }
static long cfr(int a, int64_t* oa, int b, int64_t* ob, uint64_t len, unsigned fl) { return R(syscall(SYS_copy_file_range, a, oa, b, ob, len, fl)); }
static long sf(int o, int i, int64_t* off, uint64_t n) { return R(syscall(SYS_sendfile, o, i, off, n)); }
// A nonzero fl reopens the emptied file with just those flags; 0 keeps the read-write descriptor.
static int mk(const char* n, int fl) { int fd = open(n, O_CREAT | O_TRUNC | O_RDWR, 0644); if (fl) { close(fd); fd = open(n, fl); } return fd; }
// Reads through a descriptor of its own, so the positions under test do not move. Zero bytes show
// as dots, which makes a gap visible, and at most 63 bytes are read so that the text stays
// terminated.
static void holds(const char* n) { char b[64] = {0}; int fd = open(n, O_RDONLY); long k = read(fd, b, 63); close(fd); for (long i=0;i<k;i++) if(!b[i]) b[i]='.'; printf("   %s holds [%s] size %ld\n", n, k>0?b:"", k); }
#define P(label, expr) printf("%-50s %ld\n", label, (long)(expr))

// The same calls between files of a tmpfs, which the host does not keep.
static void tmpfs_cases(void) {
    mkdir("tm", 0755);
    if (mount("none", "tm", "tmpfs", 0, 0) != 0) {
        printf("mount failed %d\n", errno);
        return;
    }
    int in = open("tm/a", O_CREAT | O_RDWR | O_TRUNC, 0644);
    write(in, "0123456789", 10);
    int out = open("tm/b", O_CREAT | O_RDWR | O_TRUNC, 0644);
    lseek(in, 4, 0);
    lseek(out, 2, 0);
    // Only 6 bytes follow position 4, so a length of 100 is cut to 6: the input ends at 10 and the
    // output at 2 + 6 = 8.
    long r = cfr(in, 0, out, 0, 100, 0);
    printf("by position %ld in %ld out %ld\n", r, (long)lseek(in, 0, 1), (long)lseek(out, 0, 1));
    int64_t a = 1, b = 0;
    ftruncate(out, 0);
    lseek(in, 3, 0);
    lseek(out, 5, 0);
    // With both pointers given, the offsets advance (a from 1 to 5, b from 0 to 4) while the file
    // positions stay at 3 and 5.
    r = cfr(in, &a, out, &b, 4, 0);
    printf("by offsets %ld a %ld b %ld in %ld out %ld\n", r, (long)a, (long)b, (long)lseek(in, 0, 1), (long)lseek(out, 0, 1));
    a = 0; b = 2;
    // Bytes 0 to 3 and 2 to 5 of one file overlap, which is refused; reading the file back shows
    // whether anything was written anyway.
    r = cfr(in, &a, in, &b, 4, 0);
    char bytes[16] = {0};
    pread(in, bytes, 10, 0);
    printf("overlap within the file %ld, holds [%s]\n", r, bytes);
    a = 0;
    // sendfile takes an offset for the input alone, so the output is written at its own position,
    // still 5 from the lseek above.
    r = sf(out, in, &a, 4);
    printf("sendfile at an offset %ld a %ld\n", r, (long)a);
    close(in);
    close(out);
    unlink("tm/a");
    unlink("tm/b");
    // Both descriptors have to be closed by now, as an open file keeps the mount busy, and the
    // directory can go only once nothing is mounted on it.
    umount("tm");
    rmdir("tm");
}

int main(void) {
    int64_t a, b;
    int in = mk("p.in", 0); write(in, "0123456789", 10);
    int out = mk("p.out", 0);
    // Separate opens of the same two files give each descriptor its own access mode and position.
    int inwo = open("p.in", O_WRONLY);
    int outro = open("p.out", O_RDONLY);
    int outapp = open("p.out", O_WRONLY | O_APPEND);
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    int pfd[2]; pipe(pfd); write(pfd[1], "abc", 3);
    // Not null, so it counts as an offset pointer, but it lies in the unmapped first page and
    // reading through it faults.
    int64_t* bad = (int64_t*)8;
    // An offset can be read from here, as 0, but the advanced one cannot be stored back.
    int64_t* ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    puts("== copy_file_range order");
    // Where a call breaks two rules with different errnos, the number printed tells which check
    // came first.
    P("flags 1, bad fd_in", cfr(99, 0, out, 0, 4, 1));
    P("bad fd_in, bad off_in ptr", cfr(99, bad, out, 0, 4, 0));
    P("bad fd_out, bad off_in ptr", cfr(in, bad, 99, 0, 4, 0));
    P("in O_WRONLY, bad off_in ptr", cfr(inwo, bad, out, 0, 4, 0));
    // Taken as unsigned, -1 + 4 wraps round to 3, while -5 + 4 stays below the wrap; the pair
    // separates a range check from a plain test for a negative offset.
    a = -1; P("in O_WRONLY, off_in -1 (wraps)", cfr(inwo, &a, out, 0, 4, 0));
    a = -5; P("in O_WRONLY, off_in -5", cfr(inwo, &a, out, 0, 4, 0));
    // A length of 0 leaves nothing to copy, so this shows whether the descriptor checks come
    // before the early return.
    a = 0; P("in O_WRONLY, len 0", cfr(inwo, &a, out, 0, 0, 0));
    a = -1; b = 0; P("out O_RDONLY, off_in -1", cfr(in, &a, outro, &b, 4, 0));
    P("out O_RDONLY, len 0", cfr(in, 0, outro, 0, 0, 0));
    a = -1; P("out O_APPEND, off_in -1 (wraps)", cfr(in, &a, outapp, 0, 4, 0));
    a = -5; P("out O_APPEND, off_in -5", cfr(in, &a, outapp, 0, 4, 0));
    P("out O_APPEND, len 0", cfr(in, 0, outapp, 0, 0, 0));
    a = -1; P("in dir, off_in -1", cfr(dir, &a, out, 0, 4, 0));
    P("in dir, len 0", cfr(dir, 0, out, 0, 0, 0));
    a = -1; P("out dir, off_in -1", cfr(in, &a, dir, 0, 4, 0));
    a = -1; P("in pipe, off_in -1", cfr(pfd[0], &a, out, 0, 4, 0));
    a = -5; P("in pipe, off_in -5", cfr(pfd[0], &a, out, 0, 4, 0));
    P("in pipe, no off, len 0", cfr(pfd[0], 0, out, 0, 0, 0));
    a = 0; b = -1; P("same file, off_out -1", cfr(in, &a, in, &b, 4, 0));
    a = 0; b = 2; P("same file, ranges overlap", cfr(in, &a, in, &b, 4, 0));
    a = 0; P("out O_APPEND, bad off_out ptr", cfr(in, &a, outapp, bad, 4, 0));
    P("in dir, bad off_in ptr", cfr(dir, bad, out, 0, 4, 0));
    P("out O_RDONLY, bad off_out ptr", cfr(in, 0, outro, bad, 4, 0));
    puts("== copy_file_range writeback to read-only memory");
    // Truncating does not move the position, so without the rewind the next copy would start past
    // the end and leave a gap.
    ftruncate(out, 0); lseek(in, 0, 0); lseek(out, 0, 0);
    // The positions and the content printed next tell whether the bytes had moved by the time the
    // store of the offset failed.
    P("off_in in ro page (reads as 0)", cfr(in, ro, out, 0, 4, 0));
    printf("   in pos %ld out pos %ld\n", (long)lseek(in, 0, 1), (long)lseek(out, 0, 1)); holds("p.out");
    ftruncate(out, 0); lseek(in, 0, 0); lseek(out, 0, 0);
    a = 0; P("off_in ok, off_out in ro page", cfr(in, &a, out, ro, 4, 0));
    printf("   a %ld in pos %ld out pos %ld\n", (long)a, (long)lseek(in, 0, 1), (long)lseek(out, 0, 1)); holds("p.out");
    ftruncate(out, 0); lseek(in, 0, 0); lseek(out, 0, 0);
    b = 0; P("off_in ro page, off_out ok", cfr(in, ro, out, &b, 4, 0));
    printf("   b %ld in pos %ld out pos %ld\n", (long)b, (long)lseek(in, 0, 1), (long)lseek(out, 0, 1)); holds("p.out");
    ftruncate(out, 0);
    puts("== sendfile order");
    int64_t o;
    P("out O_APPEND, bad off ptr", sf(outapp, in, bad, 4));
    P("in dir, bad off ptr", sf(out, dir, bad, 4));
    P("in dir, count 0, bad off ptr", sf(out, dir, bad, 0));
    // The count is unsigned in the wrapper, so -1 arrives as the largest 64-bit value, negative
    // once read as a signed size.
    P("count -1, bad off ptr", sf(out, in, bad, -1));
    P("in O_WRONLY, out O_APPEND", sf(outapp, inwo, 0, 4));
    P("in O_WRONLY", sf(out, inwo, 0, 4));
    P("out O_RDONLY", sf(outro, in, 0, 4));
    P("out O_RDONLY, count -1", sf(outro, in, 0, -1));
    P("in O_WRONLY, count -1", sf(out, inwo, 0, -1));
    P("in O_WRONLY, count 0", sf(out, inwo, 0, 0));
    P("out O_RDONLY, count 0", sf(outro, in, 0, 0));
    P("out O_APPEND, count 0", sf(outapp, in, 0, 0));
    o = -1; P("out O_APPEND, off -1", sf(outapp, in, &o, 4));
    o = -1; P("in dir, off -1", sf(out, dir, &o, 4));
    o = -1; P("in pipe, off -1", sf(out, pfd[0], &o, 4));
    P("in pipe, count -1", sf(out, pfd[0], 0, -1));
    P("in pipe, out O_APPEND", sf(outapp, pfd[0], 0, 4));
    o = 0; P("in pipe, out O_APPEND, off 0", sf(outapp, pfd[0], &o, 4));
    P("in dir, out O_RDONLY", sf(outro, dir, 0, 4));
    P("in dir, out O_APPEND", sf(outapp, dir, 0, 4));
    P("out is dir", sf(dir, in, 0, 4));
    puts("== sendfile bounds");
    ftruncate(out, 0); lseek(out, 0, 0);
    // 4 + (INT64_MAX - 4) is exactly INT64_MAX and still fits a signed offset; the next case asks
    // for one byte more and overflows it. Only 6 bytes follow offset 4, so a call that is let
    // through ends at 10.
    o = 4; P("off 4 count INT64_MAX-4", sf(out, in, &o, INT64_MAX - 4)); printf("   o %ld\n", (long)o);
    ftruncate(out, 0); lseek(out, 0, 0);
    o = 4; P("off 4 count INT64_MAX-3", sf(out, in, &o, INT64_MAX - 3)); printf("   o %ld\n", (long)o);
    ftruncate(out, 0); lseek(out, 0, 0); lseek(in, 4, 0);
    // The same two bounds again, with the start taken from the file position instead of a pointer.
    P("pos 4 count INT64_MAX-4", sf(out, in, 0, INT64_MAX - 4)); printf("   pos %ld\n", (long)lseek(in, 0, 1));
    ftruncate(out, 0); lseek(out, 0, 0); lseek(in, 4, 0);
    P("pos 4 count INT64_MAX-3", sf(out, in, 0, INT64_MAX - 3)); printf("   pos %ld\n", (long)lseek(in, 0, 1));
    ftruncate(out, 0); lseek(out, 0, 0); lseek(in, 0, 0);
    o = 0; P("sendfile off in ro page writeback", sf(out, in, ro, 4)); printf("   pos %ld\n", (long)lseek(in, 0, 1)); holds("p.out");
    puts("== into a pipe opened to append");
    lseek(in, 0, 0);
    fcntl(pfd[1], F_SETFL, O_APPEND);
    char got[16] = {0};
    // Drains the "abc" written at the start, so that later reads see only what sendfile put in.
    read(pfd[0], got, 3);
    long r = sf(pfd[1], in, 0, 4);
    // Reads only after a successful transfer: the write end is open here too, so reading an empty
    // pipe would block for good.
    long n = r > 0 ? read(pfd[0], got, 15) : 0;
    printf("sendfile %ld, %ld bytes [%.*s], input at %ld\n", r, n, (int)(n > 0 ? n : 0), got, (long)lseek(in, 0, 1));
    o = 2; r = sf(pfd[1], in, &o, 3); n = r > 0 ? read(pfd[0], got, 15) : 0;
    printf("with an offset %ld, %ld bytes [%.*s], offset %ld\n", r, n, (int)(n > 0 ? n : 0), got, (long)o);
    unlink("p.in"); unlink("p.out");
    puts("== on a tmpfs");
    tmpfs_cases();
    return 0;
}
