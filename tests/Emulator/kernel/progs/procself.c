// What a program reads about itself in the /proc/self files that qemu also
// shows, in the facts that do not depend on where it runs: its command
// line, its name in stat, the auxiliary vector's page size and program
// header figures (looked up by type: qemu orders the vector otherwise),
// the names in its mappings, its executable; positioned reads and seeks in
// them, and stdio reading one again after a rewind (as libuv reads
// /proc/stat). (qemu writes 0 for the state.)
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char buf[1 << 16];

static ssize_t slurp(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    ssize_t total = 0, n;
    while (total < (ssize_t)sizeof(buf) - 1 && (n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0) total += n;
    close(fd);
    buf[total] = 0;
    return total;
}

int main(void) {
    ssize_t n = slurp("/proc/self/cmdline");
    printf("cmdline %zd ", n);
    for (ssize_t i = 0; i < n; i++) putchar(buf[i] ? buf[i] : '|');
    putchar('\n');

    slurp("/proc/self/stat");
    char* open_paren = strchr(buf, '(');
    char* close_paren = strrchr(buf, ')');
    if (open_paren && close_paren) printf("stat name %.*s\n", (int)(close_paren - open_paren + 1), open_paren);

    n = slurp("/proc/self/auxv");
    printf("auxv whole pairs %d\n", n > 0 && n % 16 == 0);
    const unsigned long types[] = {AT_PAGESZ, AT_PHENT, AT_PHNUM};
    for (int t = 0; t < 3; t++)
        for (Elf64_auxv_t* a = (Elf64_auxv_t*)buf; (char*)(a + 1) <= buf + n && a->a_type != AT_NULL; a++)
            if (a->a_type == types[t]) printf("auxv %lu = %lu\n", types[t], (unsigned long)a->a_un.a_val);

    slurp("/proc/self/maps");
    printf("maps name %d stack %d\n", strstr(buf, "/procself") != NULL, strstr(buf, "[stack]") != NULL);

    int fd = open("/proc/self/cmdline", O_RDONLY);
    char part[8] = {0};
    ssize_t p = pread(fd, part, 4, 2);
    printf("pread %zd %.4s", p, part);
    off_t at = lseek(fd, 3, SEEK_SET);
    memset(part, 0, sizeof(part));
    p = read(fd, part, 3);
    printf(" seek %ld read %zd %.3s now %ld end %ld\n", (long)at, p, part, (long)lseek(fd, 0, SEEK_CUR),
           (long)lseek(fd, 0, SEEK_END));
    close(fd);
    FILE* f = fopen("/proc/self/cmdline", "r");
    int first = 0, again = 0;
    while (fgetc(f) != EOF) first++;
    rewind(f);
    while (fgetc(f) != EOF) again++;
    fclose(f);
    printf("rewound %d %d\n", first, again);

    n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    char* base = strrchr(buf, '/');
    printf("exe %s\n", base ? base + 1 : buf);
    return 0;
}
