// The blocks lstat gives a symbolic link by the length of its target, in
// each folder named (with "mount" after the first, that one is a tmpfs
// mounted for the run): a short target is kept in the inode (no blocks),
// a longer one takes a block of its own.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_setup.h"

int main(int argc, char** argv) {
    if (mount_tmpfs_if_asked(argv[1], argc, argv) < 0) return 1;
    static const int lengths[] = {4, 59, 60, 127, 128, 200};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "mount") == 0) continue;
        printf("== %s\n", i == 1 ? "first folder" : "next folder");
        for (size_t k = 0; k < sizeof lengths / sizeof *lengths; k++) {
            char target[256], path[512];
            memset(target, 't', (size_t)lengths[k]);
            target[lengths[k]] = 0;
            snprintf(path, sizeof path, "%s/link%d", argv[i], lengths[k]);
            unlink(path);
            struct stat st;
            if (symlink(target, path) != 0 || lstat(path, &st) != 0) {
                perror(path);
                return 1;
            }
            printf("  a target of %3d bytes: size %lld, blocks %lld\n", lengths[k], (long long)st.st_size,
                   (long long)st.st_blocks);
            unlink(path);
        }
    }
    return 0;
}
