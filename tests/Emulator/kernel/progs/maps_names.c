// What /proc/self/maps names of the memory that no file backs: the
// program break's pages as the heap, a line of their own (the program's
// large zeroed array before them stays unnamed, and a page of the heap
// made read-only is the heap still); shared anonymous memory as a deleted
// /dev/zero of the shared memory device, each object with an inode of its
// own that every line of it shows, a forked child's too.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct map_line {
    unsigned long start, end, inode;
    char perms[8], dev[8], name[256];
};

static char text[1 << 16];

// The line of /proc/self/maps that holds `addr` (its name "" where it has
// none); 0 where there is none.
static int line_of(const void* addr, struct map_line* out) {
    // (Read without stdio: a buffer of its own would move the break.)
    int fd = open("/proc/self/maps", O_RDONLY);
    ssize_t n = 0, got;
    while (n < (ssize_t)sizeof text - 1 && (got = read(fd, text + n, sizeof text - 1 - n)) > 0) n += got;
    close(fd);
    text[n] = 0;
    for (char* l = strtok(text, "\n"); l; l = strtok(NULL, "\n")) {
        unsigned long off;
        int at = 0;
        if (sscanf(l, "%lx-%lx %7s %lx %7s %lu %n", &out->start, &out->end, out->perms, &off, out->dev, &out->inode,
                   &at) < 6)
            continue;
        if ((unsigned long)addr < out->start || (unsigned long)addr >= out->end) continue;
        snprintf(out->name, sizeof out->name, "%s", l + at);
        return 1;
    }
    return 0;
}

static char zeroed[1 << 18];

int main(void) {
    struct map_line l, m;
    const long page = 4096;
    zeroed[sizeof zeroed / 2] = 1;

    // Eight pages of the break, from a page's start.
    char* b = sbrk(0);
    char* heap = (char*)(((unsigned long)b + page - 1) & ~(page - 1));
    sbrk(heap - b + 8 * page);
    memset(heap, 1, 8 * page);
    char* end = sbrk(0);
    line_of(end - 1, &l);
    printf("the break's last byte: [%s], the line ends at the break %d, device %s inode %lu\n", l.name,
           l.end == (unsigned long)end, l.dev, l.inode);
    line_of(zeroed + sizeof zeroed / 2, &l);
    printf("the zeroed array: [%s] %s\n", l.name, l.perms);
    mprotect(heap + 3 * page, page, PROT_READ);
    line_of(heap + 3 * page, &l);
    printf("a read-only page of the heap: [%s] %s, %ld page", l.name, l.perms, (long)(l.end - l.start) / page);
    line_of(heap + 2 * page, &l);
    line_of(heap + 4 * page, &m);
    printf("; before it [%s] %s, after it [%s] %s\n", l.name, l.perms, m.name, m.perms);

    // Two shared anonymous objects, the first in two lines.
    char* a = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    char* o = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    mprotect(a + page, page, PROT_READ);
    struct map_line first, second, other;
    line_of(a, &first);
    line_of(a + page, &second);
    line_of(o, &other);
    printf("shared: [%s] %s device %s, an inode %d; its second line %s, the same inode %d; another object's inode "
           "differs %d\n",
           first.name, first.perms, first.dev, first.inode != 0, second.perms, second.inode == first.inode,
           other.inode != first.inode && other.inode != 0);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        line_of(a, &l);
        printf("the child's line: [%s], the same inode %d\n", l.name, l.inode == first.inode);
        return 0;
    }
    int status;
    waitpid(child, &status, 0);
    line_of(a, &l);
    printf("listed again: the same inode %d\n", l.inode == first.inode);
    return 0;
}
