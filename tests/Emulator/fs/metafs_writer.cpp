// Helper of the metafs tests: imports the given archive into a new root,
// mounts it and makes folders in it one after another, reporting each one
// whose change committed ("N\n" on standard output) until killed.
// With "--no-root": what a lookup gives in a kernel with nothing mounted.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/task.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--no-root") {
        struct mount* m = mount_find("/etc/passwd");
        statbuf st{};
        printf("stat %d\n", m->fs->stat(m, "/etc/passwd", &st));
        struct fd* f = generic_open("/etc/passwd", 0, 0);
        printf("open %ld\n", IS_ERR(f) ? PTR_ERR(f) : 0L);
        mount_release(m);
        return 0;
    }
    if (argc < 3) return 2;
    std::string root = argv[1];
    rootfs_error err{};
    if (!metafs_import(argv[2], root.c_str(), &err, nullptr, nullptr)) return 3;
    lock(&mounts_lock);
    int r = mount_root(&metafs, (root + "/data").c_str());
    unlock(&mounts_lock);
    if (r != 0) return 4;
    struct mount* m = mount_find("/");
    if (!m) return 5;
    for (int i = 0;; i++) {
        std::string dir = "/d" + std::to_string(i);
        if (m->fs->mkdir(m, dir.c_str(), 0750) != 0) return 6;
        if (m->fs->mknod(m, (dir + "/node").c_str(), guest::S_IFCHR_ | 0620, guest::dev_make(4, (uint32_t)i % 64)) != 0) return 7;
        printf("%d\n", i);
        fflush(stdout);
    }
}
