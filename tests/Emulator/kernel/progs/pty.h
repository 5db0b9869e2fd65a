// Pseudo-terminals for the raw_* programs (after rt.h).
#pragma once

// Opens a fresh pty pair and writes the slave's path to `path` (32 bytes
// will do); returns the master, opened without taking it as the
// controlling terminal.
static long new_pty(char* path) {
    long m = sc(56 /* openat */, -100 /* AT_FDCWD */, "/dev/ptmx", 2 /* O_RDWR */ | 0x100 /* O_NOCTTY */);
    int n = 0, unlock = 0;
    sc(29 /* ioctl */, m, 0x40045431 /* TIOCSPTLCK */, &unlock);
    sc(29, m, 0x80045430ul /* TIOCGPTN */, &n);
    memcpy(path, "/dev/pts/", 9);
    char digits[12];
    int k = 0;
    do digits[k++] = (char)('0' + n % 10); while ((n /= 10) > 0);
    int i = 9;
    while (k) path[i++] = digits[--k];
    path[i] = 0;
    return m;
}
