// Helper of the metafs tests: imports the given archive again and again into
// a folder, each time under a new top-level name, and reports every import
// whose transaction committed ("N\n" on standard output) until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Emulator/fs/meta.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string folder = argv[1];
    for (int i = 0;; i++) {
        char err[256];
        std::string cmd = "mkdir -p '" + folder + "/r" + std::to_string(i) + "'";
        if (system(cmd.c_str()) != 0) return 3;
        if (metafs_import((folder + "/r" + std::to_string(i)).c_str(), argv[2], err, sizeof(err)) != 0) return 4;
        printf("%d\n", i);
        fflush(stdout);
    }
}
