// Paths with doubled slashes and "." parts, a trailing slash on what is no
// folder (links followed or not), a descriptor that is no folder as the
// start of a relative path, and mincore over ranges past 4 GiB.
#include "rt.h"
// Makes raw system calls and hands each result, a value or a negative errno, to line() under a
// label. The path half builds a few short names in the starting folder (a file, a folder, a link
// to each), tries calls on them with awkward endings, then takes them down again. Those names are
// state shared by the whole sequence: many calls are there to be refused, and later ones count on
// which names exist by then, so moving or dropping one changes results further down. The mincore
// half uses only its own mappings.
RT_START

enum { SYS_mknodat = 33, SYS_linkat = 37, SYS_mkdirat = 34, SYS_unlinkat = 35, SYS_symlinkat = 36, SYS_renameat = 38, SYS_readlinkat = 78, SYS_fstatat = 79,
       AT_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, O_CREAT_WR = 0x41 };
// These are the arm64 values; O_DIRECTORY in particular has another value on x86-64. MAP_NORES has
// the same number but goes to mmap, so the two never meet.
enum { SYS_openat = 56, SYS_mincore = 232, SYS_getcwd = 17, SYS_chdir = 49, SYS_fchdir = 50, AT_FDCWD = -100,
       O_DIRECTORY = 0x4000, PROT_RW = 3, MAP_PRIV_ANON = 0x22, MAP_NORES = 0x4000 };

// Gives 0 for any successful open, so that the descriptor's number does not show in the output,
// and the negative errno otherwise. It passes no mode, so it is not for flags that create a file.
static long opened(long dirfd, const char* path, long flags) {
    long fd = sc(SYS_openat, dirfd, path, flags);
    if (fd >= 0) sc(SYS_close, fd);
    return fd >= 0 ? 0 : fd;
}

int main(void) {
    int p[2];
    sc(SYS_pipe2, p, 0);
    // Looking up a relative name has to start at a folder, so the pipe itself is refused (ENOTDIR)
    // before it matters whether "x" exists.
    line("openat on a pipe", opened(p[0], "x", 0));
    line("openat on a pipe, no follow", opened(p[0], "x", 0x8000));
    line("doubled slashes", opened(AT_FDCWD, "//tmp//", O_DIRECTORY));
    line("trailing dot", opened(AT_FDCWD, "/tmp/.", O_DIRECTORY));
    line("dots and slashes", opened(AT_FDCWD, "/./tmp/.//./", O_DIRECTORY));
    // Holds the starting folder open, since the chdir below leaves it and fchdir needs a
    // descriptor to come back.
    long start = sc(SYS_openat, AT_FDCWD, ".", O_DIRECTORY);
    line("chdir", sc(SYS_chdir, "//tmp/./"));
    line("relative after chdir", opened(AT_FDCWD, "..//tmp/./", O_DIRECTORY));
    // Back to a folder of this run's own: "/" is shared with every other run.
    sc(SYS_fchdir, start);
    sc(SYS_close, start);

    // In the starting folder (/tmp for the guest, a scratch folder for qemu).
    unsigned char st[128];
    char link[64];
    // The file is created empty and its descriptor closed at once; only the name matters below.
    sc(SYS_close, sc(SYS_openat, AT_FDCWD, "tsf", O_CREAT_WR, 0644));
    sc(SYS_mkdirat, AT_FDCWD, "tsd", 0755);
    // A link's text is resolved from the folder the link is in, so the bare name reaches the file
    // beside it.
    sc(SYS_symlinkat, "tsf", AT_FDCWD, "tsl");
    sc(SYS_symlinkat, "tsd", AT_FDCWD, "tsdl");
    line("lstat file/", sc(SYS_fstatat, AT_FDCWD, "tsf/", st, AT_NOFOLLOW));
    line("stat file/", sc(SYS_fstatat, AT_FDCWD, "tsf/", st, 0));
    line("lstat file/.", sc(SYS_fstatat, AT_FDCWD, "tsf/.", st, AT_NOFOLLOW));
    line("open file/", opened(AT_FDCWD, "tsf/", 0));
    line("open file/, no follow", opened(AT_FDCWD, "tsf/", 0x8000));
    // A trailing slash makes the last link be followed even with AT_NOFOLLOW: "tsl/" ends at a
    // file and fails, while "tsdl/" ends at the folder.
    line("lstat link-to-file/", sc(SYS_fstatat, AT_FDCWD, "tsl/", st, AT_NOFOLLOW));
    line("lstat link-to-dir/", sc(SYS_fstatat, AT_FDCWD, "tsdl/", st, AT_NOFOLLOW));
    // Offset 16 of arm64's struct stat is st_mode, after two 8-byte fields. The type bits must say
    // folder (0040000); the link itself would give 0120000.
    line("  a folder", (*(unsigned*)(st + 16) & 0170000) == 0040000);
    line("lstat dir/", sc(SYS_fstatat, AT_FDCWD, "tsd/", st, AT_NOFOLLOW));
    line("readlink link-to-file/", sc(SYS_readlinkat, AT_FDCWD, "tsl/", link, sizeof link));
    // The name tsn has to stay missing, because "mkdir new/." further down uses it as a parent
    // that does not exist.
    line("create new/", sc(SYS_openat, AT_FDCWD, "tsn/", O_CREAT_WR, 0644));
    line("create dir/", sc(SYS_openat, AT_FDCWD, "tsd/", O_CREAT_WR, 0644));
    line("create file/", sc(SYS_openat, AT_FDCWD, "tsf/", O_CREAT_WR, 0644));
    line("create missing/new/", sc(SYS_openat, AT_FDCWD, "tsm/tsn/", O_CREAT_WR, 0644));
    line("create file/new/", sc(SYS_openat, AT_FDCWD, "tsf/tsn/", O_CREAT_WR, 0644));
    line("create missing/new", sc(SYS_openat, AT_FDCWD, "tsm/tsn", O_CREAT_WR, 0644));
    // mkdir, unlike open, may make a name written with a trailing slash. It gets a name of its
    // own, tsn2, which the rmdir below removes.
    line("mkdir new/", sc(SYS_mkdirat, AT_FDCWD, "tsn2/", 0755));
    line("mkdir file/", sc(SYS_mkdirat, AT_FDCWD, "tsf/", 0755));
    line("mkdir missing/new/", sc(SYS_mkdirat, AT_FDCWD, "tsm/tsn/", 0755));
    line("rmdir new/", sc(SYS_unlinkat, AT_FDCWD, "tsn2/", AT_REMOVEDIR));
    line("rmdir missing/", sc(SYS_unlinkat, AT_FDCWD, "tsm/", AT_REMOVEDIR));
    line("unlink dir/", sc(SYS_unlinkat, AT_FDCWD, "tsd/", 0));
    line("unlink missing/", sc(SYS_unlinkat, AT_FDCWD, "tsm/", 0));
    line("rename file to new/", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tsx/"));
    line("rename file to dir/", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tsd/"));
    line("rename link-to-dir to new/", sc(SYS_renameat, AT_FDCWD, "tsdl", AT_FDCWD, "tsx/"));
    line("rename missing to new/", sc(SYS_renameat, AT_FDCWD, "tsm", AT_FDCWD, "tsx/"));
    line("rename dir to file/", sc(SYS_renameat, AT_FDCWD, "tsd", AT_FDCWD, "tsf/"));
    // A folder may be renamed to a free name ending in a slash, so this one really moves; the next
    // call brings tsd back for everything that follows.
    line("rename dir/ to new/", sc(SYS_renameat, AT_FDCWD, "tsd/", AT_FDCWD, "tsx/"));
    line("rename new/ back to dir", sc(SYS_renameat, AT_FDCWD, "tsx/", AT_FDCWD, "tsd"));
    line("link file to new/", sc(SYS_linkat, AT_FDCWD, "tsf", AT_FDCWD, "tsx/", 0));
    line("link file/ to new", sc(SYS_linkat, AT_FDCWD, "tsf/", AT_FDCWD, "tsx", 0));
    line("link file to missing/new", sc(SYS_linkat, AT_FDCWD, "tsf", AT_FDCWD, "tsm/tsx", 0));
    line("link file to dir/", sc(SYS_linkat, AT_FDCWD, "tsf", AT_FDCWD, "tsd/", 0));
    line("symlink at new/", sc(SYS_symlinkat, "tsf", AT_FDCWD, "tsx/"));
    line("symlink at file/", sc(SYS_symlinkat, "tsf", AT_FDCWD, "tsf/"));
    line("symlink at missing/new", sc(SYS_symlinkat, "tsf", AT_FDCWD, "tsm/tsx"));
    // Needs tsx still free, so the attempts on "tsx" and "tsx/" above must have left nothing
    // there. The slash is now in the link's text, not in the name being made.
    line("symlink to a name ending in /", sc(SYS_symlinkat, "tsd/", AT_FDCWD, "tsx"));
    line("  followed with /", opened(AT_FDCWD, "tsx/", O_DIRECTORY));
    line("unlink link ending in /", sc(SYS_unlinkat, AT_FDCWD, "tsx", 0));
    // The mode's type bits 0010000 ask for a FIFO, which needs no privilege as a device node
    // would.
    line("mknod at new/", sc(SYS_mknodat, AT_FDCWD, "tsx/", 0010644, 0));
    line("mknod at missing/new", sc(SYS_mknodat, AT_FDCWD, "tsm/tsx", 0010644, 0));
    // Names whose last part is "." or "..", links as the last part, and
    // the usual refusals of rename, rmdir, unlink and link.
    sc(SYS_mkdirat, AT_FDCWD, "tsd/sub", 0755);
    // With the folder made just above, tsd and tse each hold a child and tsg stays empty, which
    // gives the renames and rmdirs below both kinds.
    sc(SYS_mkdirat, AT_FDCWD, "tse", 0755);
    sc(SYS_mkdirat, AT_FDCWD, "tse/x", 0755);
    sc(SYS_mkdirat, AT_FDCWD, "tsg", 0755);
    line("rename dir into its child", sc(SYS_renameat, AT_FDCWD, "tsd", AT_FDCWD, "tsd/sub/x"));
    line("rename dir over non-empty dir", sc(SYS_renameat, AT_FDCWD, "tsg", AT_FDCWD, "tse"));
    line("rename dir over file", sc(SYS_renameat, AT_FDCWD, "tsg", AT_FDCWD, "tsf"));
    line("rename file over dir", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tsg"));
    line("rename file to itself", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tsf"));
    line("rename dir/.", sc(SYS_renameat, AT_FDCWD, "tsg/.", AT_FDCWD, "tsx"));
    line("rename to dir/..", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tse/x/.."));
    line("rename missing/.", sc(SYS_renameat, AT_FDCWD, "tsm/.", AT_FDCWD, "tsx"));
    sc(SYS_linkat, AT_FDCWD, "tsf", AT_FDCWD, "tsh", 0);
    // When both names are the same file, rename succeeds and does nothing, so the old name must
    // not vanish; the next line opens both.
    line("rename file over its hard link", sc(SYS_renameat, AT_FDCWD, "tsf", AT_FDCWD, "tsh"));
    line("  both names left", opened(AT_FDCWD, "tsf", 0) == 0 && opened(AT_FDCWD, "tsh", 0) == 0);
    // tsg is empty, so only the "." at the end stands in the way of removing it.
    line("rmdir dir/.", sc(SYS_unlinkat, AT_FDCWD, "tsg/.", AT_REMOVEDIR));
    line("rmdir dir/./", sc(SYS_unlinkat, AT_FDCWD, "tsg/./", AT_REMOVEDIR));
    line("rmdir .", sc(SYS_unlinkat, AT_FDCWD, ".", AT_REMOVEDIR));
    line("rmdir dir/..", sc(SYS_unlinkat, AT_FDCWD, "tse/x/..", AT_REMOVEDIR));
    line("rmdir missing/.", sc(SYS_unlinkat, AT_FDCWD, "tsm/.", AT_REMOVEDIR));
    line("rmdir non-empty", sc(SYS_unlinkat, AT_FDCWD, "tse", AT_REMOVEDIR));
    // rmdir does not follow the link. Its target tsd still holds sub, so following it would show
    // as ENOTEMPTY instead of ENOTDIR.
    line("rmdir link-to-dir", sc(SYS_unlinkat, AT_FDCWD, "tsdl", AT_REMOVEDIR));
    line("rmdir link-to-dir/", sc(SYS_unlinkat, AT_FDCWD, "tsdl/", AT_REMOVEDIR));
    line("  its folder left", opened(AT_FDCWD, "tsd", O_DIRECTORY));
    line("unlink dir", sc(SYS_unlinkat, AT_FDCWD, "tsg", 0));
    line("unlink dir/.", sc(SYS_unlinkat, AT_FDCWD, "tsg/.", 0));
    line("unlink link-to-dir/", sc(SYS_unlinkat, AT_FDCWD, "tsdl/", 0));
    line("link dir", sc(SYS_linkat, AT_FDCWD, "tsg", AT_FDCWD, "tsx", 0));
    line("link file to dir/.", sc(SYS_linkat, AT_FDCWD, "tsf", AT_FDCWD, "tsg/.", 0));
    line("symlink at dir/..", sc(SYS_symlinkat, "tsf", AT_FDCWD, "tse/x/.."));
    line("mkdir dir/.", sc(SYS_mkdirat, AT_FDCWD, "tsg/.", 0755));
    line("mkdir new/.", sc(SYS_mkdirat, AT_FDCWD, "tsn/.", 0755));
    line("mknod at dir/.", sc(SYS_mknodat, AT_FDCWD, "tsg/.", 0010644, 0));
    // Nothing is called tsnowhere yet. The exclusive create must come before the plain one, which
    // makes the target through the link and ends the dangling state.
    sc(SYS_symlinkat, "tsnowhere", AT_FDCWD, "tsz");
    line("mkdir over dangling link", sc(SYS_mkdirat, AT_FDCWD, "tsz", 0755));
    line("mkdir over link-to-dir", sc(SYS_mkdirat, AT_FDCWD, "tsdl", 0755));
    line("mkdir over link-to-dir/", sc(SYS_mkdirat, AT_FDCWD, "tsdl/", 0755));
    line("create excl over dangling link", sc(SYS_openat, AT_FDCWD, "tsz", O_CREAT_WR | 0x80, 0644));
    long made = sc(SYS_openat, AT_FDCWD, "tsz", O_CREAT_WR, 0644);
    line("create through dangling link", made >= 0);
    if (made >= 0) sc(SYS_close, made);
    line("  its target made", opened(AT_FDCWD, "tsnowhere", 0));
    line("mkdir empty", sc(SYS_mkdirat, AT_FDCWD, "", 0755));
    line("symlink to empty target", sc(SYS_symlinkat, "", AT_FDCWD, "tsy"));
    line("readlink of a file", sc(SYS_readlinkat, AT_FDCWD, "tsf", link, sizeof link));
    // rename replaces the link itself rather than what it points to, so tsz becomes the file's
    // second name and tsnowhere stays.
    line("rename over a link", sc(SYS_renameat, AT_FDCWD, "tsh", AT_FDCWD, "tsz"));
    line("  its target left", opened(AT_FDCWD, "tsnowhere", 0));
    // Children go before their parents, as rmdir takes only empty folders. Removing tsd/sub here
    // is what lets the last rmdir of "tsd/" succeed.
    sc(SYS_unlinkat, AT_FDCWD, "tsz", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tsnowhere", 0);
    sc(SYS_unlinkat, AT_FDCWD, "tsg", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tse/x", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tse", AT_REMOVEDIR);
    sc(SYS_unlinkat, AT_FDCWD, "tsd/sub", AT_REMOVEDIR);
    // The forms with a slash are tried while the names still exist; the plain unlinks after them
    // do the removing.
    line("unlink file/", sc(SYS_unlinkat, AT_FDCWD, "tsf/", 0));
    line("rmdir file/", sc(SYS_unlinkat, AT_FDCWD, "tsf/", AT_REMOVEDIR));
    line("rename file/", sc(SYS_renameat, AT_FDCWD, "tsf/", AT_FDCWD, "tsx"));
    line("unlink link-to-file/", sc(SYS_unlinkat, AT_FDCWD, "tsl/", 0));
    line("unlink link", sc(SYS_unlinkat, AT_FDCWD, "tsl", 0));
    line("unlink dir link", sc(SYS_unlinkat, AT_FDCWD, "tsdl", 0));
    line("unlink file", sc(SYS_unlinkat, AT_FDCWD, "tsf", 0));
    line("rmdir dir/", sc(SYS_unlinkat, AT_FDCWD, "tsd/", AT_REMOVEDIR));

    const unsigned long G4 = 1ul << 32;
    unsigned char* m = (unsigned char*)sc(SYS_mmap, 0, 4 * 4096, PROT_RW, MAP_PRIV_ANON, -1, 0);
    // One byte for each page: 2 MiB of vector covers 8 GiB, the longest range passed below apart
    // from the wrapping one.
    unsigned char* vec = (unsigned char*)sc(SYS_mmap, 0, 2 << 20, PROT_RW, MAP_PRIV_ANON, -1, 0);
    m[0] = 1;
    // mincore writes 0 or 1 for a page here, so a byte still 0x55 was not written.
    memset(vec, 0x55, 8);
    // The length is rounded up to whole pages: 2 * 4096 + 1 bytes make three, so vec[3] must keep
    // its mark.
    line("mincore three pages", sc(SYS_mincore, m, 2 * 4096 + 1, vec));
    line("vector ends after three", (vec[0] | vec[1] | vec[2]) <= 1 && vec[3] == 0x55);
    line("mincore unaligned", sc(SYS_mincore, m + 1, 4096, vec));
    line("mincore zero length", sc(SYS_mincore, m, 0, vec));
    // Cut to 32 bits this length would be 4096, one mapped page, and would wrongly succeed; the 8
    // GiB below would become 0 and pass as an empty range.
    line("mincore past 4 GiB over unmapped pages", sc(SYS_mincore, m, G4 + 4096, vec));
    line("mincore 8 GiB", sc(SYS_mincore, m, 2 * G4, vec));
    // As an unsigned length this is 2^64 - 4096, so the start plus the length wraps round to below
    // m.
    line("mincore wrapping length", sc(SYS_mincore, m, -4096l, vec));
    // Leaves only the first page mapped, so the two-page range runs into the hole. No mapping is
    // made in between that could fill it.
    sc(SYS_munmap, m + 4096, 3 * 4096);
    line("mincore over a hole", sc(SYS_mincore, m, 2 * 4096, vec));

    // 5 GiB of address space: one vector byte for each of its pages.
    unsigned long big_len = 5 * G4 / 4;
    // Reserved without backing and never touched, so the 5 GiB cost address space rather than
    // memory.
    unsigned char* big = (unsigned char*)sc(SYS_mmap, 0, big_len, PROT_RW, MAP_PRIV_ANON | MAP_NORES, -1, 0);
    // A failed mmap comes back as a negative errno, which the signed compare tells from an
    // address.
    line("big mapped", (long)big > 0);
    unsigned long pages = big_len / 4096;
    // 5 GiB make 1310720 pages, within the vector's 2097152 bytes; the extra byte marks the end.
    memset(vec, 0x55, pages + 1);
    line("mincore big", sc(SYS_mincore, big, big_len, vec));
    // A length cut to 32 bits would be 1 GiB and fill only 262144 bytes, leaving 0x55 in this last
    // one.
    line("last byte written", vec[pages - 1] <= 1);
    line("byte after untouched", vec[pages] == 0x55);
    return 0;
}
