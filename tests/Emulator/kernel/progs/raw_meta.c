// Calls on names and their metadata: links followed or not, link texts,
// times, owners and modes, and the flags each call refuses.
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_mknodat = 33, SYS_linkat = 37, SYS_symlinkat = 36, SYS_unlinkat = 35,
       SYS_readlinkat = 78, SYS_fstatat = 79, SYS_utimensat = 88, SYS_faccessat = 48, SYS_faccessat2 = 439, SYS_fchownat = 54,
       SYS_fchmodat = 53, SYS_truncate = 45, AT_FDCWD = -100, AT_NOFOLLOW = 0x100,
       AT_FOLLOW = 0x400, AT_EMPTY = 0x1000, O_CREAT_WR = 0x41 };

// Holds the arm64 struct stat that fstatat fills. The helpers below read the mode at byte 16, the
// size at 48 and the modification seconds at 88.
static unsigned char st[128];
// A failed call gives 0, which matches no file type, so the type checks in main fail instead of
// reading what an earlier call left in st.
static unsigned mode_of(const char* path, long flags) {
    return sc(SYS_fstatat, AT_FDCWD, path, st, flags) < 0 ? 0 : *(unsigned*)(st + 16);
}
static long mtime_of(const char* path, long flags) {
    return sc(SYS_fstatat, AT_FDCWD, path, st, flags) < 0 ? -1 : *(long*)(st + 88);
}
static long size_of(const char* path) {
    return sc(SYS_fstatat, AT_FDCWD, path, st, 0) < 0 ? -1 : *(long*)(st + 48);
}

int main(void) {
    long f = sc(SYS_openat, AT_FDCWD, "tmf", O_CREAT_WR, 0644);
    sc(SYS_write, f, "contents", 8);
    sc(SYS_close, f);
    sc(SYS_symlinkat, "tmf", AT_FDCWD, "tml");
    line("linkat following a link", sc(SYS_linkat, AT_FDCWD, "tml", AT_FDCWD, "tmh", AT_FOLLOW));
    line("  made a file", (mode_of("tmh", AT_NOFOLLOW) & 0170000) == 0100000);
    // With no flag the new name belongs to the symlink itself, so the type bits (mask 0170000)
    // read 0120000, not 0100000.
    line("linkat not following", sc(SYS_linkat, AT_FDCWD, "tml", AT_FDCWD, "tmh2", 0));
    line("  made a link", (mode_of("tmh2", AT_NOFOLLOW) & 0170000) == 0120000);
    line("linkat bad flags", sc(SYS_linkat, AT_FDCWD, "tmf", AT_FDCWD, "tmh3", 1));
    char text[8];
    line("readlink into no room", sc(SYS_readlinkat, AT_FDCWD, "tml", text, 0));
    // The target "tmf" has three bytes. The text is cut to two without an error, and no terminator
    // is written.
    line("readlink into two bytes", sc(SYS_readlinkat, AT_FDCWD, "tml", text, 2));
    // Two pairs of seconds and nanoseconds: access time 1000, then modification time 2000, which
    // is the one mtime_of reads.
    long times[4] = {1000, 0, 2000, 0};
    line("utimensat on a link, not following", sc(SYS_utimensat, AT_FDCWD, "tml", times, AT_NOFOLLOW));
    line("  link's time", mtime_of("tml", AT_NOFOLLOW));
    line("  file's time unchanged", mtime_of("tmf", 0) != 2000);
    line("utimensat through the link", sc(SYS_utimensat, AT_FDCWD, "tml", times, 0));
    line("  file's time", mtime_of("tmf", 0));
    // (1l << 30) - 2 is UTIME_OMIT, which leaves a time as it is, so the 2000 set through the link
    // must still be there.
    long omit[4] = {0, (1l << 30) - 2, 0, (1l << 30) - 2};
    line("utimensat omitting both", sc(SYS_utimensat, AT_FDCWD, "tmf", omit, 0));
    line("  file's time kept", mtime_of("tmf", 0));
    // Nanoseconds must be below 1000000000 unless they are one of the two special values, and
    // 2000000000 is neither.
    long bad[4] = {0, 2000000000, 0, 0};
    line("utimensat bad nanoseconds", sc(SYS_utimensat, AT_FDCWD, "tmf", bad, 0));
    line("utimensat bad flags", sc(SYS_utimensat, AT_FDCWD, "tmf", times, 1));
    // futimens: no name, the open file itself (tar sets a file's times so).
    long later[4] = {3000, 0, 4000, 0};
    long fd = sc(SYS_openat, AT_FDCWD, "tmf", 0, 0);
    line("utimensat on a descriptor, no name", sc(SYS_utimensat, fd, 0, later, 0));
    line("  file's time", mtime_of("tmf", 0));
    sc(SYS_close, fd);
    // A null name means the descriptor itself only when there is one. With AT_FDCWD it is taken as
    // a bad path pointer.
    line("utimensat no name, no descriptor", sc(SYS_utimensat, AT_FDCWD, 0, later, 0));
    line("utimensat empty name", sc(SYS_utimensat, AT_FDCWD, "", later, 0));
    line("faccessat bad mode", sc(SYS_faccessat, AT_FDCWD, "tmf", 8));
    // The raw faccessat has three arguments, so the kernel ignores the 0x7fff. Only faccessat2
    // checks flags.
    line("faccessat takes no flags", sc(SYS_faccessat, AT_FDCWD, "tmf", 0, 0x7fff));
    line("faccessat2 bad flags", sc(SYS_faccessat2, AT_FDCWD, "tmf", 0, 1));
    line("fchownat bad flags", sc(SYS_fchownat, AT_FDCWD, "tmf", 0, 0, 1));
    line("fstatat bad flags", sc(SYS_fstatat, AT_FDCWD, "tmf", st, 1));
    line("fstatat empty name", sc(SYS_fstatat, AT_FDCWD, "", st, 0));
    line("truncate through a link", sc(SYS_truncate, "tml", 3));
    line("  file's size", size_of("tmf"));
    // Only the permission bits are applied. The type bits in 0170600 are dropped, and the regular
    // file ends up as 0100600.
    line("fchmodat keeps the type", sc(SYS_fchmodat, AT_FDCWD, "tmf", 0170600));
    line("  mode", mode_of("tmf", 0));
    line("mknod of type 0", sc(SYS_mknodat, AT_FDCWD, "tmn", 0644, 0));
    line("  a file", (mode_of("tmn", 0) & 0170000) == 0100000);
    line("mknod of a regular file", sc(SYS_mknodat, AT_FDCWD, "tmn2", 0100644, 0));
    line("mknod of an unknown type", sc(SYS_mknodat, AT_FDCWD, "tmn3", 0150644, 0));
    line("mknod over a file", sc(SYS_mknodat, AT_FDCWD, "tmf", 0010644, 0));
    line("mknod of a socket node over a file", sc(SYS_mknodat, AT_FDCWD, "tmf", 0140644, 0));
    const char* names[] = {"tmf", "tml", "tmh", "tmh2", "tmn", "tmn2", "tmn3"};
    // Results are ignored, so a name that was not made, such as tmn3, does not matter here.
    for (int i = 0; i < 7; i++) sc(SYS_unlinkat, AT_FDCWD, names[i], 0);
    return 0;
}
