// Set-up shared by the programs that check reads and writes of files.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

// With "mount" after the folder (argv[2]), mounts a new tmpfs on the folder
// (made if need be): 1 when mounted, 0 when not asked, -1 (with a message)
// when the mount fails.
__attribute__((unused)) static int mount_tmpfs_if_asked(const char* dir, int argc, char** argv) {
    if (!(argc > 2 && strcmp(argv[2], "mount") == 0)) return 0;
    mkdir(dir, 0755);
    if (mount("none", dir, "tmpfs", 0, 0) != 0) {
        perror("mount");
        return -1;
    }
    return 1;
}

// A connected pair whose first end sends through a small buffer without
// waiting, so that a large write is taken in part.
__attribute__((unused)) static void small_nonblocking_pair(int s[2]) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    int small = 4096;
    setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(s[0], F_SETFL, O_NONBLOCK);
}
