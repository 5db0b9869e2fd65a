// Descriptors that only name a file (O_PATH, a link itself included), the
// capacity of pipes, descriptor numbers at and past the open-file limit,
// and renames that must not replace or that swap two names.
#include "rt.h"
// Probes file descriptors, pipes and renames by making raw system calls and printing each answer
// under a label, so an error shows as its negative number. The four groups run one after another
// in the same working folder and share files: paths creates thf, which pipes and limits open
// again, and main removes it last. The stat helpers share one buffer, so what it holds belongs to
// the latest call.
RT_START

enum { SYS_openat = 56, SYS_fcntl = 25, SYS_dup3 = 24, SYS_fstat = 80, SYS_fstatat = 79, SYS_readlinkat = 78,
       SYS_symlinkat = 36, SYS_unlinkat = 35, SYS_mkdirat = 34, SYS_fchdir = 50, SYS_renameat2 = 276,
       SYS_prlimit64 = 261, SYS_getdents64 = 61, SYS_fchmod = 52, SYS_ioctl = 29, SYS_lseek = 62,
       SYS_fstatfs = 44, SYS_fsync = 82, SYS_ftruncate = 46, SYS_chdir = 49, SYS_faccessat = 48, SYS_linkat = 37, SYS_fchmodat = 53,
       SYS_setresuid = 147, SYS_mknodat = 33 };
// O_DIRECTORY and O_NOFOLLOW have the arm64 values here; x86-64 numbers these two flags
// differently.
enum { AT_FDCWD = -100, AT_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, AT_EMPTY = 0x1000, O_RD = 0, O_RW = 2,
       O_CREAT = 0x40, O_TRUNC = 0x200, O_DIRECTORY = 0x4000, O_NOFOLLOW = 0x8000, O_PATH = 010000000,
       F_GETFD = 1, F_GETFL = 3, F_SETFL = 4, F_DUPFD = 0, F_DUPFD_CLOEXEC = 1030, F_SETPIPE_SZ = 1031,
       F_GETPIPE_SZ = 1032, RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4 };

// Sized for arm64's struct stat, in which the mode is at byte 16 and the size at byte 48.
static unsigned char st[128];
// Gives only the type bits: a mode of 0100644 comes back as 0100000. A failed call gives 0, which
// matches none of the types compared below.
static unsigned type_of_fd(long fd) { return sc(SYS_fstat, fd, st) < 0 ? 0 : *(unsigned*)(st + 16) & 0170000; }
static unsigned type_at(const char* path) {
    return sc(SYS_fstatat, AT_FDCWD, path, st, AT_NOFOLLOW) < 0 ? 0 : *(unsigned*)(st + 16) & 0170000;
}
static unsigned mode_at(const char* path) {
    return sc(SYS_fstatat, AT_FDCWD, path, st, AT_NOFOLLOW) < 0 ? 0 : *(unsigned*)(st + 16) & 07777;
}
// For a link this is the length of its target text, as the link is not followed.
static long size_at(const char* path) { return sc(SYS_fstatat, AT_FDCWD, path, st, AT_NOFOLLOW) < 0 ? -1 : *(long*)(st + 48); }
static void make(const char* path, const char* text) {
    long f = sc(SYS_openat, AT_FDCWD, path, O_CREAT | O_RW | O_TRUNC, 0644);
    sc(SYS_write, f, text, slen(text));
    sc(SYS_close, f);
}
// The first bytes of a file, as a number (0 when it cannot be read).
static long head_of(const char* path) {
    long f = sc(SYS_openat, AT_FDCWD, path, O_RD);
    // A failed open returns the negative error, which lets renames test with head_of(...) < 0 that
    // a name is gone.
    if (f < 0) return f;
    char b[8] = {0};
    sc(SYS_read, f, b, 1);
    sc(SYS_close, f);
    return b[0];
}
static void paths(void) {
    char buf[64];
    make("thf", "file");
    sc(SYS_symlinkat, "thf", AT_FDCWD, "thl");
    sc(SYS_symlinkat, "nowhere", AT_FDCWD, "thd");
    sc(SYS_mkdirat, AT_FDCWD, "thdir", 0755);
    sc(SYS_symlinkat, "thdir", AT_FDCWD, "thdl");
    // O_PATH makes O_NOFOLLOW open the link itself; without O_PATH the same open fails with ELOOP,
    // as tried further down.
    long l = sc(SYS_openat, AT_FDCWD, "thl", O_PATH | O_NOFOLLOW);
    line("O_PATH|O_NOFOLLOW on a link opens", l >= 0);
    line("  it is the link", type_of_fd(l) == 0120000);
    // Reads what type_of_fd left in st, so no other stat may come between. The text "thf" makes it
    // 3.
    line("  its size is the text's", *(long*)(st + 48));
    line("  readlinkat of its empty name", sc(SYS_readlinkat, l, "", buf, sizeof buf));
    line("  fstatat of its empty name", sc(SYS_fstatat, l, "", st, AT_EMPTY));
    line("  a link there", (*(unsigned*)(st + 16) & 0170000) == 0120000);
    line("  read", sc(SYS_read, l, buf, 1));
    line("  write", sc(SYS_write, l, "x", 1));
    line("  fchdir", sc(SYS_fchdir, l));
    line("  F_GETFL has O_PATH", (sc(SYS_fcntl, l, F_GETFL) & O_PATH) != 0);
    line("  a name under it", sc(SYS_openat, l, "x", O_RD));
    sc(SYS_close, l);
    long d = sc(SYS_openat, AT_FDCWD, "thd", O_PATH | O_NOFOLLOW);
    line("O_PATH|O_NOFOLLOW on a dangling link", d >= 0);
    line("  it is the link", type_of_fd(d) == 0120000);
    sc(SYS_close, d);
    // The link is not followed and is itself no folder, hence ENOTDIR although its target is one.
    line("O_PATH|O_NOFOLLOW|O_DIRECTORY on a link", sc(SYS_openat, AT_FDCWD, "thdl", O_PATH | O_NOFOLLOW | O_DIRECTORY));
    line("O_NOFOLLOW without O_PATH on a link", sc(SYS_openat, AT_FDCWD, "thl", O_RD | O_NOFOLLOW));
    long f = sc(SYS_openat, AT_FDCWD, "thl", O_PATH);
    line("O_PATH following a link", type_of_fd(f) == 0100000);
    line("  read", sc(SYS_read, f, buf, 1));
    line("  lseek", sc(SYS_lseek, f, 0, 0));
    line("  fchmod", sc(SYS_fchmod, f, 0600));
    line("  ftruncate", sc(SYS_ftruncate, f, 0));
    line("  ioctl", sc(SYS_ioctl, f, 0x541b, buf));
    line("  dup3 of it", sc(SYS_dup3, f, 40, 0));
    line("  the copy is a file", type_of_fd(40) == 0100000);
    sc(SYS_close, 40);
    sc(SYS_close, f);
    // Still 4, the length of "file", if the ftruncate through the O_PATH descriptor was refused.
    line("  the file kept its size", size_at("thf"));
    long dd = sc(SYS_openat, AT_FDCWD, "thdir", O_PATH | O_DIRECTORY);
    line("O_PATH on a folder", dd >= 0);
    line("  getdents", sc(SYS_getdents64, dd, buf, sizeof buf));
    line("  a file beneath it", sc(SYS_openat, dd, "../thf", O_RD) >= 0);
    // Moves the whole process into thdir, so the next name needs "../", and the chdir after it
    // must bring back the folder that all later relative names start from.
    line("  fchdir", sc(SYS_fchdir, dd));
    line("  faccessat from there", sc(SYS_faccessat, AT_FDCWD, "../thf", 4));
    sc(SYS_chdir, "..");
    sc(SYS_close, dd);
    sc(SYS_unlinkat, AT_FDCWD, "thl", 0);
    sc(SYS_unlinkat, AT_FDCWD, "thd", 0);
    sc(SYS_unlinkat, AT_FDCWD, "thdl", 0);
}

static void pipes(void) {
    int p[2];
    sc(SYS_pipe2, p, 0);
    line("pipe size", sc(SYS_fcntl, p[0], F_GETPIPE_SZ));
    line("  of the writing end", sc(SYS_fcntl, p[1], F_GETPIPE_SZ));
    // Sizes round up to a power of two pages, and the call answers with the size set: with
    // 4096-byte pages, 1 gives 4096 and 100000 gives 131072.
    line("set to one byte", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 1));
    line("set to 100000", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 100000));
    line("  read back", sc(SYS_fcntl, p[0], F_GETPIPE_SZ));
    line("set to zero", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 0));
    line("set to 16384", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 16384));
    static char data[8192];
    // Fits in the 16384 just set, so it does not block. Nothing reads the bytes, so they occupy
    // two pages and a capacity of one page is then refused with EBUSY.
    line("write 8192", sc(SYS_write, p[1], data, sizeof data));
    line("set below what it holds", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 4096));
    line("set to 2^31+1", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, (1ul << 31) + 1));
    line("root past the system's maximum", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 2 << 20));
    // A child gives up root, since the parent still needs it to raise the hard limit again in
    // limits. Both hold the same pipe, so the child's resize changes the parent's too.
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) {
        sc(SYS_setresuid, 1000, 1000, 1000);
        line("others up to the maximum", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, 1 << 20));
        // One byte more rounds up to 2097152, which is growth past the usual maximum of 1048576
        // and needs privilege.
        line("  but not past it", sc(SYS_fcntl, p[1], F_SETPIPE_SZ, (1 << 20) + 1));
        sc(SYS_exit_group, 0);
    }
    // Waiting keeps the child's lines ahead of the parent's next ones.
    sc(SYS_wait4, pid, 0, 0, 0);
    sc(SYS_mknodat, AT_FDCWD, "thp", 0010600, 0);
    // Opening for both reading and writing keeps Linux from waiting for another process at the
    // other end.
    long n = sc(SYS_openat, AT_FDCWD, "thp", O_RW);
    line("a named pipe's size", sc(SYS_fcntl, n, F_GETPIPE_SZ));
    line("  set", sc(SYS_fcntl, n, F_SETPIPE_SZ, 8192));
    sc(SYS_close, n);
    sc(SYS_unlinkat, AT_FDCWD, "thp", 0);
    long f = sc(SYS_openat, AT_FDCWD, "thf", O_RD);
    line("size of a file's pipe", sc(SYS_fcntl, f, F_GETPIPE_SZ));
    line("set on a file", sc(SYS_fcntl, f, F_SETPIPE_SZ, 4096));
    sc(SYS_close, f);
    sc(SYS_close, p[0]);
    sc(SYS_close, p[1]);
}

static void limits(void) {
    // Resource 7 is the open-file limit; 64 leaves 0 to 63 as valid numbers.
    unsigned long old[2], lim[2] = {64, 64};
    sc(SYS_prlimit64, 0, 7, 0, old);
    line("lower the open-file limit", sc(SYS_prlimit64, 0, 7, lim, 0));
    long f = sc(SYS_openat, AT_FDCWD, "thf", O_RD);
    line("dup3 to the last number", sc(SYS_dup3, f, 63, 0));
    line("dup3 to the limit", sc(SYS_dup3, f, 64, 0));
    line("dup3 past the limit", sc(SYS_dup3, f, 1000, 0));
    line("dup3 to a huge number", sc(SYS_dup3, f, 0x7fffffff, 0));
    // The dup3 above took 63, so no number is free from there up to the limit: EMFILE, whereas a
    // start at the limit itself is EINVAL.
    line("F_DUPFD from the last number", sc(SYS_fcntl, f, F_DUPFD, 63));
    line("F_DUPFD from the limit", sc(SYS_fcntl, f, F_DUPFD, 64));
    line("F_DUPFD_CLOEXEC past the limit", sc(SYS_fcntl, f, F_DUPFD_CLOEXEC, 100));
    line("F_DUPFD negative", sc(SYS_fcntl, f, F_DUPFD, -1));
    sc(SYS_close, 63);
    sc(SYS_close, f);
    sc(SYS_prlimit64, 0, 7, old, 0);
}

static void renames(void) {
    make("tra", "a");
    make("trb", "b");
    sc(SYS_mkdirat, AT_FDCWD, "trd", 0755);
    make("trd/in", "i");
    line("NOREPLACE onto a file", sc(SYS_renameat2, AT_FDCWD, "tra", AT_FDCWD, "trb", RENAME_NOREPLACE));
    // Packs two first bytes into one number: 'a' is 97 and 'b' is 98, so 97098 means neither file
    // changed.
    line("  both stay", head_of("tra") * 1000 + head_of("trb"));
    line("NOREPLACE onto a folder", sc(SYS_renameat2, AT_FDCWD, "tra", AT_FDCWD, "trd", RENAME_NOREPLACE));
    sc(SYS_symlinkat, "nowhere", AT_FDCWD, "trl");
    // The name itself counts as taken, even though its target does not exist.
    line("NOREPLACE onto a dangling link", sc(SYS_renameat2, AT_FDCWD, "tra", AT_FDCWD, "trl", RENAME_NOREPLACE));
    line("NOREPLACE onto a free name", sc(SYS_renameat2, AT_FDCWD, "tra", AT_FDCWD, "trc", RENAME_NOREPLACE));
    line("  moved", head_of("trc") * 1000 + (head_of("tra") < 0));
    line("NOREPLACE of a missing name", sc(SYS_renameat2, AT_FDCWD, "tra", AT_FDCWD, "tre", RENAME_NOREPLACE));
    // Three different modes let the checks below tell whether a mode travels with its file.
    sc(SYS_fchmodat, AT_FDCWD, "trb", 0640);
    sc(SYS_fchmodat, AT_FDCWD, "trc", 0604);
    sc(SYS_fchmodat, AT_FDCWD, "trd/in", 0611);
    line("EXCHANGE two files", sc(SYS_renameat2, AT_FDCWD, "trb", AT_FDCWD, "trc", RENAME_EXCHANGE));
    line("  swapped", head_of("trb") * 1000 + head_of("trc"));
    line("  their modes with them", mode_at("trb") == 0604 && mode_at("trc") == 0640);
    // From here trb is the folder and trd the file holding "a"; the later names and the removals
    // at the end depend on it.
    line("EXCHANGE a file and a folder", sc(SYS_renameat2, AT_FDCWD, "trb", AT_FDCWD, "trd", RENAME_EXCHANGE));
    line("  the folder's file moved with it", head_of("trb/in"));
    line("  with its mode", mode_at("trb/in"));
    line("  the file kept its mode", mode_at("trd"));
    line("  the file took the folder's name", type_at("trd") == 0100000);
    line("EXCHANGE a file and a link", sc(SYS_renameat2, AT_FDCWD, "trd", AT_FDCWD, "trl", RENAME_EXCHANGE));
    line("  the link", type_at("trd") == 0120000);
    line("  the file", size_at("trl"));
    line("EXCHANGE with a missing name", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trz", RENAME_EXCHANGE));
    line("EXCHANGE a missing name", sc(SYS_renameat2, AT_FDCWD, "trz", AT_FDCWD, "trc", RENAME_EXCHANGE));
    line("EXCHANGE with itself", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trc", RENAME_EXCHANGE));
    // A folder cannot be moved inside itself, so both orders of this pair give EINVAL.
    line("EXCHANGE a folder with its own file", sc(SYS_renameat2, AT_FDCWD, "trb", AT_FDCWD, "trb/in", RENAME_EXCHANGE));
    line("EXCHANGE a file with its folder", sc(SYS_renameat2, AT_FDCWD, "trb/in", AT_FDCWD, "trb", RENAME_EXCHANGE));
    line("EXCHANGE across folders", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trb/in", RENAME_EXCHANGE));
    // trc now holds 'i' (105) and trb/in holds 'b' (98): 105098.
    line("  swapped", head_of("trc") * 1000 + head_of("trb/in"));
    line("EXCHANGE with NOREPLACE", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trl", RENAME_EXCHANGE | RENAME_NOREPLACE));
    line("EXCHANGE with WHITEOUT", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trl", RENAME_EXCHANGE | RENAME_WHITEOUT));
    line("unknown flag", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trl", 8));
    line("plain renameat2", sc(SYS_renameat2, AT_FDCWD, "trc", AT_FDCWD, "trl", 0));
    // The refused calls before left trc in place, so 'i' replaces trl and trc is gone: 105001.
    line("  replaced", head_of("trl") * 1000 + (head_of("trc") < 0));
    // After the swaps trd is the link, trl a file and trb the folder, which must be emptied before
    // it can be removed.
    sc(SYS_unlinkat, AT_FDCWD, "trd", 0);
    sc(SYS_unlinkat, AT_FDCWD, "trl", 0);
    sc(SYS_unlinkat, AT_FDCWD, "trb/in", 0);
    sc(SYS_unlinkat, AT_FDCWD, "trb", AT_REMOVEDIR);
}

int main(void) {
    paths();
    pipes();
    limits();
    renames();
    sc(SYS_unlinkat, AT_FDCWD, "thdir", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "thf", 0);
    return 0;
}
