// Look-ups that follow a change of the folders on their way: a working
// folder renamed, a folder replaced by a link or a file, a folder's mode
// changed by name and by descriptor under a user who is not root, or its
// owner changed away from that user by another process; a path root has
// looked up, which another user may still not reach; and folder listings
// read in small pieces (a refused read leaving the position where it was),
// into memory that cannot be written, with the inode numbers stat gives.
#include "rt.h"
RT_START

enum { SYS_getcwd = 17, SYS_mkdirat = 34, SYS_unlinkat = 35, SYS_symlinkat = 36, SYS_renameat = 38, SYS_chdir = 49,
       SYS_fchmod = 52, SYS_fchmodat = 53, SYS_fchownat = 54, SYS_fchown = 55, SYS_openat = 56, SYS_getdents64 = 61, SYS_fstatat = 79, SYS_setuid = 146, SYS_lseek = 62,
       AT_FDCWD = -100, AT_REMOVEDIR = 0x200, O_CREAT_WR = 0x41, O_DIRECTORY = 0x4000, SIGCHLD = 17, NAMES = 100 };

static unsigned char st[128];

static long stat_of(const char* path) { return sc(SYS_fstatat, AT_FDCWD, path, st, 0x100); }
static unsigned long ino_of(const char* path) { return stat_of(path) < 0 ? 0 : *(unsigned long*)(st + 8); }
static void touch(const char* path) { sc(SYS_close, sc(SYS_openat, AT_FDCWD, path, O_CREAT_WR, 0644)); }
static int ends_with(const char* s, const char* tail) {
    size_t a = slen(s), b = slen(tail);
    if (a < b) return 0;
    for (size_t i = 0; i < b; i++)
        if (s[a - b + i] != tail[i]) return 0;
    return 1;
}

// The user and root take turns: each side writes a byte when its step is
// done and waits for the other's.
static int to_root[2], to_user[2];
static void turn(int out, int in) {
    char c = 0;
    sc(SYS_write, out, &c, 1);
    sc(SYS_read, in, &c, 1);
}

// Under uid 1000 in a folder of its own: a folder's mode change by name
// and by descriptor is met by the very next look-up through it, and so is
// root changing the owner of a folder of the user's.
static int as_user(void) {
    sc(SYS_close, to_root[0]);
    sc(SYS_close, to_user[1]);
    if (sc(SYS_setuid, 1000) < 0) return 1;
    line("user: stat r/f root met", stat_of("tlp/r/f"));
    sc(SYS_mkdirat, AT_FDCWD, "tlp/q", 0755);
    touch("tlp/q/f");
    line("user: stat q/f", stat_of("tlp/q/f"));
    line("user: chmod q 0600", sc(SYS_fchmodat, AT_FDCWD, "tlp/q", 0600));
    line("user: stat q/f", stat_of("tlp/q/f"));
    line("user: chmod q 0700", sc(SYS_fchmodat, AT_FDCWD, "tlp/q", 0700));
    line("user: stat q/f", stat_of("tlp/q/f"));
    long d = sc(SYS_openat, AT_FDCWD, "tlp/q", O_DIRECTORY);
    line("user: open q", d >= 0 ? 0 : d);
    line("user: fchmod q 0600", sc(SYS_fchmod, d, 0600));
    line("user: stat q/f", stat_of("tlp/q/f"));
    line("user: fchmod q 0700", sc(SYS_fchmod, d, 0700));
    line("user: stat q/f", stat_of("tlp/q/f"));
    sc(SYS_close, d);
    sc(SYS_unlinkat, AT_FDCWD, "tlp/q/f", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tlp/q", AT_REMOVEDIR);

    sc(SYS_mkdirat, AT_FDCWD, "tlp/o", 0700);
    touch("tlp/o/f");
    line("user: stat o/f", stat_of("tlp/o/f"));
    turn(to_root[1], to_user[0]);  // root gives o away by name
    line("user: stat o/f given away", stat_of("tlp/o/f"));
    turn(to_root[1], to_user[0]);  // and back
    line("user: stat o/f given back", stat_of("tlp/o/f"));
    turn(to_root[1], to_user[0]);  // by descriptor
    line("user: stat o/f given away", stat_of("tlp/o/f"));
    turn(to_root[1], to_user[0]);  // and back
    line("user: stat o/f given back", stat_of("tlp/o/f"));
    sc(SYS_unlinkat, AT_FDCWD, "tlp/o/f", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tlp/o", AT_REMOVEDIR);
    return 0;
}

// Root's steps while the user waits; none once the user has gone.
static void as_root(void) {
    sc(SYS_close, to_root[1]);
    sc(SYS_close, to_user[0]);
    char c;
    for (int step = 0; sc(SYS_read, to_root[0], &c, 1) == 1; step++) {
        if (step == 0) line("root: chown o 2000", sc(SYS_fchownat, AT_FDCWD, "tlp/o", 2000, 2000, 0));
        if (step == 1) line("root: chown o 1000", sc(SYS_fchownat, AT_FDCWD, "tlp/o", 1000, 1000, 0));
        long d = sc(SYS_openat, AT_FDCWD, "tlp/o", O_DIRECTORY);
        if (step == 2) line("root: fchown o 2000", sc(SYS_fchown, d, 2000, 2000));
        if (step == 3) line("root: fchown o 1000", sc(SYS_fchown, d, 1000, 1000));
        sc(SYS_close, d);
        sc(SYS_write, to_user[1], &c, 1);
    }
    sc(SYS_close, to_user[1]);
}

int main(void) {
    // The working folder renamed under its files.
    sc(SYS_mkdirat, AT_FDCWD, "tla", 0755);
    sc(SYS_mkdirat, AT_FDCWD, "tla/sub", 0755);
    touch("tla/f");
    touch("tla/sub/g");
    sc(SYS_chdir, "tla");
    line("stat f", stat_of("f"));
    line("stat sub/g", stat_of("sub/g"));
    line("stat ../tla/sub/g", stat_of("../tla/sub/g"));
    line("rename ../tla ../tlb", sc(SYS_renameat, AT_FDCWD, "../tla", AT_FDCWD, "../tlb"));
    line("stat f", stat_of("f"));
    line("stat sub/g", stat_of("sub/g"));
    line("stat ../tla/sub/g", stat_of("../tla/sub/g"));
    line("stat ../tlb/sub/g", stat_of("../tlb/sub/g"));
    char cwd[512];
    line("getcwd", sc(SYS_getcwd, cwd, sizeof cwd) > 0);
    line("  names the new folder", ends_with(cwd, "/tlb"));
    sc(SYS_chdir, "..");

    // A folder on the way replaced by a link to another, then by a file.
    sc(SYS_mkdirat, AT_FDCWD, "tlc", 0755);
    sc(SYS_mkdirat, AT_FDCWD, "tlc/sub", 0755);
    touch("tlc/sub/g2");
    line("stat tlb/sub/g2", stat_of("tlb/sub/g2"));
    line("rename tlb tld", sc(SYS_renameat, AT_FDCWD, "tlb", AT_FDCWD, "tld"));
    line("symlink tlc at tlb", sc(SYS_symlinkat, "tlc", AT_FDCWD, "tlb"));
    line("stat tlb/sub/g2", stat_of("tlb/sub/g2"));
    line("  the file in tlc", ino_of("tlb/sub/g2") == ino_of("tlc/sub/g2"));
    sc(SYS_unlinkat, AT_FDCWD, "tlb", 0);
    touch("tlb");
    line("stat tlb/sub/g2 with tlb a file", stat_of("tlb/sub/g2"));
    line("stat tld/sub/g", stat_of("tld/sub/g"));

    // Listings: a buffer too small for one entry, one the kernel cannot
    // write, then 64 bytes at a time until the end.
    sc(SYS_mkdirat, AT_FDCWD, "tll", 0755);
    char name[16] = "tll/n00";
    for (int i = 0; i < NAMES; i++) {
        name[5] = (char)('0' + i / 10);
        name[6] = (char)('0' + i % 10);
        touch(name);
    }
    long dir = sc(SYS_openat, AT_FDCWD, "tll", O_DIRECTORY);
    char buf[64];
    line("getdents into 10 bytes", sc(SYS_getdents64, dir, buf, 10));
    // The refusal did not move the position: the next read starts where
    // the listing starts. (Memory that cannot be written is no such check
    // here: qemu reads the entries on the host before it finds the guest's
    // buffer unwritable, so its position moves where Linux's does not.)
    char first[16] = {0};
    line("getdents after it", sc(SYS_getdents64, dir, buf, sizeof buf) > 0);
    memcpy(first, buf + 19, sizeof first - 1);
    line("rewind", sc(SYS_lseek, dir, 0, 0));
    line("getdents again", sc(SYS_getdents64, dir, buf, sizeof buf) > 0);
    int same = 1;
    for (int i = 0; i < (int)sizeof first && (first[i] || buf[19 + i]); i++) same &= first[i] == buf[19 + i];
    line("  begins with the same name", same);
    line("getdents into unwritable memory", sc(SYS_getdents64, dir, (void*)8, 4096));
    line("rewind", sc(SYS_lseek, dir, 0, 0));
    int entries = 0, seen[NAMES] = {0}, mismatched = 0, misaligned = 0, calls = 0;
    long n;
    while ((n = sc(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        calls++;
        for (long at = 0; at < n;) {
            unsigned long ino = *(unsigned long*)(buf + at);
            unsigned short reclen = *(unsigned short*)(buf + at + 16);
            const char* nm = buf + at + 19;
            if (reclen % 8) misaligned++;
            entries++;
            if (nm[0] == 'n') {
                int k = (nm[1] - '0') * 10 + (nm[2] - '0');
                if (k >= 0 && k < NAMES) seen[k]++;
                char path[16] = "tll/";
                memcpy(path + 4, nm, 4);
                if (ino_of(path) != ino) mismatched++;
            } else if (ino != ino_of(nm[1] == '.' ? "." : "tll")) {
                mismatched++;
            }
            at += reclen;
        }
    }
    int once = 0;
    for (int i = 0; i < NAMES; i++) once += seen[i] == 1;
    line("getdents ends with", n);
    line("  entries", entries);
    line("  names met once", once);
    line("  inodes not as stat says", mismatched);
    line("  records not 8-byte aligned", misaligned);
    line("  more than one call", calls > 1);
    // All of it in one call, which looks up more entries than one read of
    // the file system's records holds on to.
    static char big[4096];
    line("rewind", sc(SYS_lseek, dir, 0, 0));
    n = sc(SYS_getdents64, dir, big, sizeof big);
    int in_one = 0, wrong = 0;
    for (long at = 0; at < n;) {
        unsigned long ino = *(unsigned long*)(big + at);
        const char* nm = big + at + 19;
        in_one++;
        if (nm[0] == 'n') {
            char path[16] = "tll/";
            memcpy(path + 4, nm, 4);
            if (ino_of(path) != ino) wrong++;
        }
        at += *(unsigned short*)(big + at + 16);
    }
    line("one call of 4096 bytes: entries", in_one);
    line("  inodes not as stat says", wrong);
    sc(SYS_close, dir);

    // The user's part in a child, so that this process may clear up.
    sc(SYS_mkdirat, AT_FDCWD, "tlp", 0777);
    sc(SYS_fchmodat, AT_FDCWD, "tlp", 0777);
    // The folder the user starts from must let it search (qemu's scratch
    // folder is 0700; the guest's /tmp already does).
    stat_of(".");
    unsigned mode = *(unsigned*)(st + 16) & 07777;
    sc(SYS_fchmodat, AT_FDCWD, ".", mode | 0111);
    // A folder only root may search, met by root right before the user.
    sc(SYS_mkdirat, AT_FDCWD, "tlp/r", 0700);
    touch("tlp/r/f");
    line("stat tlp/r/f", stat_of("tlp/r/f"));
    sc(SYS_pipe2, to_root, 0);
    sc(SYS_pipe2, to_user, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, as_user());
    as_root();
    int status = -1;
    sc(SYS_wait4, pid, &status, 0, 0);
    line("user part ended", status);
    sc(SYS_fchmodat, AT_FDCWD, ".", mode);

    sc(SYS_unlinkat, AT_FDCWD, "tlp/r/f", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tlp/r", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tlp", AT_REMOVEDIR);
    for (int i = 0; i < NAMES; i++) {
        name[5] = (char)('0' + i / 10);
        name[6] = (char)('0' + i % 10);
        sc(SYS_unlinkat, AT_FDCWD, name, 0);
    }
    sc(SYS_unlinkat, AT_FDCWD, "tll", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tlb", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tlc/sub/g2", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tlc/sub", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tlc", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tld/sub/g", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tld/sub", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tld/f", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tld", AT_REMOVEDIR);
    return 0;
}
