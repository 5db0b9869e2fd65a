// madvise(MADV_DONTNEED) drops a private page's own bytes whatever the
// page's protection: an anonymous page reads as zeros again, a private file
// page as the file again; shared pages keep theirs. A forked child's drop
// leaves the parent's copy alone. The dropped pages stop counting as
// resident (mincore, /proc/self/statm).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define PG 4096

// Initialised data: a private mapping of the program's own file.
static unsigned char data_pages[3 * PG] __attribute__((aligned(PG))) = {[0 ... 3 * PG - 1] = 0x61};

static int all(const unsigned char* p, int v) {
    for (int i = 0; i < PG; i++)
        if (p[i] != v) return 0;
    return 1;
}

static unsigned char* anon(int flags) {
    return mmap(0, 2 * PG, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
}

// Pages of [p, p + n pages) mincore says are resident.
static int resident_of(unsigned char* p, int n) {
    static unsigned char vec[256];
    if (n > 256 || mincore(p, (size_t)n * PG, vec) != 0) return -1;
    int k = 0;
    for (int i = 0; i < n; i++) k += vec[i] & 1;
    return k;
}

// The resident field of /proc/self/statm, read into a buffer touched before.
static long statm_resident(void) {
    static char text[256];
    int fd = open("/proc/self/statm", O_RDONLY);
    long n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    long size = 0, resident = -1;
    sscanf(text, "%ld %ld", &size, &resident);
    return resident;
}

// All seven fields of /proc/self/statm.
struct statm {
    long size, resident, shared, text, lib, data, dt;
};
static struct statm statm_now(void) {
    static char text[256];
    struct statm m = {0};
    int fd = open("/proc/self/statm", O_RDONLY);
    long n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0) close(fd);
    if (n <= 0) return m;
    text[n] = 0;
    sscanf(text, "%ld %ld %ld %ld %ld %ld %ld", &m.size, &m.resident, &m.shared, &m.text, &m.lib, &m.data, &m.dt);
    return m;
}

static long near(long got, long want) { return got >= want - 64 && got <= want + 64; }

// Untouched mappings: a shared one counts as shared only once its pages
// are in memory, and a private writable one counts in data at once.
static void statm_fields(void) {
    enum { M = 4096 };
    statm_now();
    struct statm m0 = statm_now();
    unsigned char* sh = mmap(0, M * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    unsigned char* pv = mmap(0, M * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct statm m1 = statm_now();
    for (int i = 0; i < M; i++) sh[(long)i * PG] = 1;
    struct statm m2 = statm_now();
    printf("statm: shared untouched within resident %d, data grew by the private map %d, "
           "shared grew by the touched pages %d\n",
           m1.shared <= m1.resident && near(m1.shared, m0.shared), near(m1.data - m0.data, M),
           near(m2.shared - m1.shared, M) && m2.shared <= m2.resident);
    munmap(sh, M * PG);
    munmap(pv, M * PG);
    // As Linux counts them from the mappings: text is the program's own
    // code (its executable segments, not the dynamic linker's), data every
    // private writable mapping, the stack's included.
    char exe[256] = {0}, line[512];
    readlink("/proc/self/exe", exe, sizeof exe - 1);
    long code = 0, writable = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    while (maps && fgets(line, sizeof line, maps)) {
        unsigned long lo, hi;
        char perms[8], path[256] = "";
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %255s", &lo, &hi, perms, path) < 3) continue;
        if (!strcmp(perms, "r-xp") && !strcmp(path, exe)) code += (long)(hi - lo) / PG;
        if (!strcmp(perms, "rw-p")) writable += (long)(hi - lo) / PG;
    }
    if (maps) fclose(maps);
    struct statm m3 = statm_now();
    printf("statm: text is the program's code %d, data is the private writable maps %d\n", m3.text == code && code > 0,
           m3.data == writable);
}

// How much of a map's touched pages each field grew by: "all", "none" or
// the count.
static const char* grew(long by, long pages) {
    static char text[4][32];
    static int next;
    char* t = text[next++ % 4];
    if (near(by, pages)) return "all";
    if (near(by, 0)) return "none";
    snprintf(t, 32, "%ld", by);
    return t;
}

// Touched pages of each kind of map as Linux counts them: resident always;
// shared for a shared map and for a private file map's pages still the
// file's (read, not written); data for a private writable map. Before any
// map, the program's own code already counts as shared.
static void statm_kinds(void) {
    enum { M = 1024 };
    char path[] = "/tmp/statm-XXXXXX";
    int fd = mkstemp(path);
    static unsigned char page[PG];
    memset(page, 0x41, PG);
    for (int i = 0; i < M; i++) write(fd, page, PG);
    statm_now();
    printf("code counts as shared %d\n", statm_now().shared > 0);
    static const struct {
        const char* name;
        int flags, file, write;
    } kinds[] = {
        {"private anonymous", MAP_PRIVATE | MAP_ANONYMOUS, 0, 1},
        {"shared anonymous", MAP_SHARED | MAP_ANONYMOUS, 0, 1},
        {"private file, read", MAP_PRIVATE, 1, 0},
        {"private file, written", MAP_PRIVATE, 1, 1},
        {"shared file, read", MAP_SHARED, 1, 0},
        {"shared file, written", MAP_SHARED, 1, 1},
    };
    for (unsigned k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        int prot = PROT_READ | (kinds[k].write ? PROT_WRITE : 0);
        statm_now();
        struct statm m0 = statm_now();
        volatile unsigned char* p = mmap(0, M * PG, prot, kinds[k].flags, kinds[k].file ? fd : -1, 0);
        if (p == MAP_FAILED) {
            printf("%s: map failed\n", kinds[k].name);
            continue;
        }
        unsigned sum = 0;
        for (int i = 0; i < M; i++) {
            if (kinds[k].write) p[(long)i * PG] = 1;
            else sum += p[(long)i * PG];
        }
        struct statm m1 = statm_now();
        printf("%s: resident %s, shared %s, data %s%s\n", kinds[k].name, grew(m1.resident - m0.resident, M),
               grew(m1.shared - m0.shared, M), grew(m1.data - m0.data, M), sum == (kinds[k].write ? 0 : 0x41u * M) ? "" : " (bytes?)");
        munmap((void*)p, M * PG);
    }
    close(fd);
    unlink(path);
}

// With the argument "statm", only the statm fields of untouched mappings
// (qemu-user's statm is its own host process's, which counts them its way).
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "statm") == 0) {
        statm_fields();
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "statm-kinds") == 0) {
        statm_kinds();
        return 0;
    }
    // Anonymous private pages, dropped under each protection.
    static const struct {
        const char* name;
        int prot;
    } prots[] = {{"rw", PROT_READ | PROT_WRITE}, {"r", PROT_READ}, {"none", PROT_NONE}, {"w", PROT_WRITE}};
    for (unsigned i = 0; i < sizeof prots / sizeof prots[0]; i++) {
        unsigned char* p = anon(MAP_PRIVATE);
        memset(p, 0x5a, 2 * PG);
        int rc = mprotect(p, PG, prots[i].prot) | madvise(p, PG, MADV_DONTNEED) | mprotect(p, PG, PROT_READ | PROT_WRITE);
        printf("private %s: rc %d, zeros %d, next page kept %d\n", prots[i].name, rc, all(p, 0), all(p + PG, 0x5a));
        munmap(p, 2 * PG);
    }
    // A range with a hole: the mapped pages are dropped all the same, and
    // the call says ENOMEM.
    unsigned char* h = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(h, 0x66, 3 * PG);
    munmap(h + PG, PG);
    mprotect(h + 2 * PG, PG, PROT_READ);
    int hole_rc = madvise(h, 3 * PG, MADV_DONTNEED);
    printf("hole: rc %d errno %s, before dropped %d, after dropped %d\n", hole_rc, errno == ENOMEM ? "ENOMEM" : "other",
           all(h, 0), all(h + 2 * PG, 0));
    munmap(h, 3 * PG);

    // Shared anonymous: the bytes stay.
    unsigned char* s = anon(MAP_SHARED);
    memset(s, 0x33, 2 * PG);
    int rc = madvise(s, PG, MADV_DONTNEED);
    printf("shared: rc %d, kept %d\n", rc, all(s, 0x33));
    munmap(s, 2 * PG);

    // A forked child drops its copy; the parent keeps its own.
    unsigned char* c = anon(MAP_PRIVATE);
    memset(c, 0x77, 2 * PG);
    mprotect(c, PG, PROT_READ);
    pid_t pid = fork();
    if (pid == 0) {
        int ok = madvise(c, PG, MADV_DONTNEED) == 0 && all(c, 0) && all(c + PG, 0x77);
        _exit(ok ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    printf("fork: child zeros %d, parent kept %d\n", WIFEXITED(st) && WEXITSTATUS(st) == 0, all(c, 0x77));
    munmap(c, 2 * PG);

    // Private file pages read the file again; a shared file page keeps the
    // write (the file has it too).
    char path[] = "/tmp/dontneed-XXXXXX";
    int fd = mkstemp(path);
    unsigned char buf[2 * PG];
    memset(buf, 0x41, sizeof buf);
    write(fd, buf, sizeof buf);
    unsigned char* f = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    memset(f, 0x42, 2 * PG);
    rc = madvise(f, PG, MADV_DONTNEED);
    printf("private file: rc %d, file again %d, next page kept %d\n", rc, all(f, 0x41), all(f + PG, 0x42));
    memset(f, 0x43, PG);
    rc = mprotect(f, PG, PROT_NONE) | madvise(f, PG, MADV_DONTNEED) | mprotect(f, PG, PROT_READ);
    printf("private file none: rc %d, file again %d\n", rc, all(f, 0x41));
    munmap(f, 2 * PG);
    unsigned char* w = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    memset(w, 0x44, PG);
    rc = madvise(w, PG, MADV_DONTNEED);
    unsigned char first = 0;
    pread(fd, &first, 1, 0);
    printf("shared file: rc %d, kept %d, file has it %d\n", rc, all(w, 0x44), first == 0x44);
    munmap(w, PG);
    close(fd);
    unlink(path);

    // Half of 64 written pages dropped: mincore counts the other half, and
    // the process's resident count falls by about as many pages.
    enum { N = 64 };
    unsigned char* r = mmap(0, N * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(r, 0x11, N * PG);
    statm_resident();
    long before = statm_resident();
    int touched = resident_of(r, N);
    rc = madvise(r, N / 2 * PG, MADV_DONTNEED);
    long after = statm_resident();
    long fell = before - after;
    printf("resident: rc %d, mincore before %d after %d, statm fell by about half %d\n", rc, touched,
           resident_of(r, N), fell >= N / 2 - 8 && fell <= N / 2 + 8);
    munmap(r, N * PG);

    memset(data_pages, 0x62, sizeof data_pages);
    rc = madvise(data_pages + PG, PG, MADV_DONTNEED);
    printf("program data: rc %d, file again %d, pages beside kept %d\n", rc, all(data_pages + PG, 0x61),
           all(data_pages, 0x62) && all(data_pages + 2 * PG, 0x62));
    return 0;
}
