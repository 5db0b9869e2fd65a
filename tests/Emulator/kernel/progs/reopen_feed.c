// Opens files of a folder (argv[1]) again for writing by their
// /proc/self/fd links and writes them: one by its name, one whose name was
// removed while another name stays, one whose only name was removed; then
// makes "end". It prints what each write wrote and what the other name
// holds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder_paths.h"

static void make(const char* name) { close(open(at(name), O_CREAT | O_WRONLY | O_TRUNC, 0644)); }

// Opens the file read-only, does `between` to it, then writes it through
// its descriptor's link opened for appending.
static void write_again(const char* name, const char* between) {
    int fd = open(at(name), O_RDONLY);
    if (between && strcmp(between, "unlink") == 0) unlink(at(name));
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int w = open(link, O_WRONLY | O_APPEND);
    ssize_t n = w >= 0 ? write(w, name, strlen(name)) : -errno;
    printf("%s%s%s: written %zd\n", name, between ? " after " : "", between ? between : "", n);
    if (w >= 0) close(w);
    close(fd);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dir = argv[1];
    mkdir(dir, 0755);
    make("named");
    write_again("named", 0);
    make("linked");
    link(at("linked"), at("other-name"));
    write_again("linked", "unlink");
    make("alone");
    write_again("alone", "unlink");
    char buf[64] = {0};
    int fd = open(at("other-name"), O_RDONLY);
    read(fd, buf, sizeof buf - 1);
    close(fd);
    printf("other-name holds \"%s\"\n", buf);
    make("end");
    return 0;
}
