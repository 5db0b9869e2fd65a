// memfd_create: a file in memory, read and written through its descriptor,
// cut, mapped shared by the process and a forked child, sealed, and the
// errors of its flags and name.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A call's answer, or its error as -errno.
static int err(long r) { return r < 0 ? -errno : (int)r; }
// An address does not fit the int that err returns, so success is told as 0; a map made through
// here stays in place.
static int map_err(void* p) { return p == MAP_FAILED ? -errno : 0; }

// The target of fd's /proc/self/fd link.
static const char* link_of(int fd) {
    // One buffer serves every call, so a result holds only until the next one.
    static char t[512];
    char lp[64];
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", fd);
    // readlink puts no zero at the end; at most 511 bytes are asked for, so t[n] is still inside
    // t.
    const long n = readlink(lp, t, sizeof t - 1);
    if (n < 0) snprintf(t, sizeof t, "%d", -errno); else t[n] = 0;
    return t;
}

// The name /proc/self/maps gives the map at p.
static const char* map_name(const void* p) {
    static char line[512];
    FILE* f = fopen("/proc/self/maps", "r");
    const char* name = "none";
    unsigned long start;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "%lx", &start) == 1 && start == (unsigned long)p) {
            line[strcspn(line, "\n")] = 0;
            // The columns before the name hold no slash, so the first one starts it, and "
            // (deleted)" stays on the end. The result points into the static line, which outlives
            // the fclose.
            name = strchr(line, '/') ? strchr(line, '/') : "";
            break;
        }
    if (f) fclose(f);
    return name;
}

// Calls that build on one another sit in separate printf statements, since C leaves open the order
// in which one call's arguments are evaluated.
int main(void) {
    int fd = memfd_create("agent", MFD_CLOEXEC);
    printf("made %d, close on exec %d, ", fd >= 0, fcntl(fd, F_GETFD));
    printf("access mode %o\n", fcntl(fd, F_GETFL) & O_ACCMODE);
    struct stat st;
    fstat(fd, &st);
    printf("fstat: regular %d, mode %o, size %lld, links %lu\n", S_ISREG(st.st_mode), st.st_mode & 07777,
           (long long)st.st_size, (unsigned long)st.st_nlink);
    printf("write %d, ", err(write(fd, "hello", 5)));
    printf("seek %d, ", err(lseek(fd, 0, SEEK_SET)));
    char buf[16] = {0};
    // buf goes in as a pointer, so printf looks at the bytes after read has put them there. With
    // 15 of 16 bytes asked for, the last stays zero.
    printf("read %d \"%s\"\n", err(read(fd, buf, sizeof(buf) - 1)), buf);
    fstat(fd, &st);
    printf("size after the write %lld\n", (long long)st.st_size);
    // Two pages: the parent's bytes lie in the first, and the child stores at the start of the
    // second.
    printf("ftruncate to 8192 %d, ", err(ftruncate(fd, 8192)));
    fstat(fd, &st);
    printf("size %lld, blocks past 0 %d\n", (long long)st.st_size, st.st_blocks > 0);
    char* m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    printf("shared map %d, its first bytes \"%.5s\"\n", m != MAP_FAILED, m);
    printf("its link %s, its map's name %s\n", link_of(fd), map_name(m));
    printf("an empty name's link %s, ", link_of(memfd_create("", 0)));
    printf("one that ends as a removed file's %s\n", link_of(memfd_create("a b (deleted)", 0)));
    // Its link opens the file again, a description of its own.
    char lp[64];
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", fd);
    int again = open(lp, O_RDONLY);
    struct stat rs;
    fstat(again, &rs);
    memset(buf, 0, sizeof(buf));
    // fd's own position is 5 by now, yet this read starts at 0.
    printf("its link opened to read %d: the same file %d, read %d \"%s\", ", again >= 0 ? 0 : -errno,
           rs.st_ino == st.st_ino && rs.st_dev == st.st_dev, err(read(again, buf, 5)), buf);
    printf("a write %d, a seal %d, ", err(write(again, "x", 1)), err(fcntl(again, F_ADD_SEALS, F_SEAL_GROW)));
    printf("a shared writable map %d\n", map_err(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0)));
    close(again);
    int rw = open(lp, O_RDWR);
    printf("to write %d: a write %d, ", rw >= 0 ? 0 : -errno, err(pwrite(rw, "H", 1, 0)));
    printf("seen in the map \"%.5s\"\n", m);
    close(rw);
    m[0] = 'J';
    memset(buf, 0, sizeof(buf));
    pread(fd, buf, 5, 0);
    printf("a store, read back \"%s\"\n", buf);
    pid_t pid = fork();
    if (pid == 0) {
        // The map is shared, so the parent sees this store; the pwrite turns "Jello" into "JWllo",
        // of which the parent prints two bytes.
        memcpy(m + 4096, "child", 5);
        pwrite(fd, "W", 1, 1);
        // _exit leaves out the flush of stdio's buffer, whose copy from the fork would otherwise
        // print the earlier lines twice.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    printf("the child's store \"%.5s\", its write \"%.2s\"\n", m + 4096, m);
    munmap(m, 8192);
    // Such a file starts out with F_SEAL_SEAL set, so adding fails with EPERM while F_GET_SEALS
    // still answers, with that seal.
    printf("no seals without MFD_ALLOW_SEALING: add %d, ", err(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE)));
    printf("get %d\n", err(fcntl(fd, F_GET_SEALS)));
    int ro = open("/dev/null", O_RDONLY);
    printf("a seal on another file %d\n", err(fcntl(ro, F_GET_SEALS)));
    close(ro);
    close(fd);

    int s = memfd_create("sealed", MFD_ALLOW_SEALING);
    printf("sealing file: close on exec %d, ", fcntl(s, F_GETFD));
    printf("seals %d\n", err(fcntl(s, F_GET_SEALS)));
    write(s, "abc", 3);
    printf("seal shrink and grow %d, ", err(fcntl(s, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW)));
    printf("seals %d\n", err(fcntl(s, F_GET_SEALS)));
    // The size is now fixed at 3: cutting to 1 and growing to 10 both fail, as does the write at
    // position 3, while the one at offset 0 changes no size.
    printf("ftruncate to 1 %d, ", err(ftruncate(s, 1)));
    printf("to 10 %d, ", err(ftruncate(s, 10)));
    printf("a write past the end %d, ", err(write(s, "d", 1)));
    printf("a write inside %d\n", err(pwrite(s, "X", 1, 0)));
    char* w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
    // EBUSY is the answer as long as a shared map could still store to the file, hence the munmap
    // before the next try.
    printf("seal write while a shared writable map stands %d\n", err(fcntl(s, F_ADD_SEALS, F_SEAL_WRITE)));
    munmap(w, 4096);
    printf("seal write %d, ", err(fcntl(s, F_ADD_SEALS, F_SEAL_WRITE)));
    printf("a write %d, ", err(pwrite(s, "Y", 1, 0)));
    printf("seal seal %d, ", err(fcntl(s, F_ADD_SEALS, F_SEAL_SEAL)));
    printf("another seal %d\n", err(fcntl(s, F_ADD_SEALS, F_SEAL_SHRINK)));
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", s);
    // O_TRUNC cuts even through a read-only open on Linux, so it has to respect the shrink seal;
    // the unsealed-against-shrinking file below shows the cut going through, from 3 bytes to 0.
    const int cut_sealed = open(lp, O_RDONLY | O_TRUNC);
    printf("O_TRUNC through the link: of a file sealed against shrinking %d, ", cut_sealed >= 0 ? 0 : -errno);
    const int other = memfd_create("other", 0);
    write(other, "abc", 3);
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", other);
    const int cut = open(lp, O_RDONLY | O_TRUNC);
    fstat(other, &st);
    printf("of another %d, its size then %lld\n", cut >= 0 ? 0 : -errno, (long long)st.st_size);
    printf("a shared writable map %d, ", map_err(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0)));
    printf("a shared read-only one %d, ", map_err(mmap(NULL, 4096, PROT_READ, MAP_SHARED, s, 0)));
    // Stores to a private map go to the process's own copies, so the write seal does not stand in
    // its way.
    printf("a private writable one %d\n", map_err(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, s, 0)));
    close(s);

    char name[300];
    memset(name, 'n', sizeof(name));
    // The limit is 255 less the 6 of "memfd:", so 249 is the longest name. Its link is "/memfd:",
    // the name and " (deleted)": 7 + 249 + 10 = 266 characters.
    name[249] = 0;
    const int long_named = memfd_create(name, 0);
    printf("a name of 249 bytes %d, its link's length %zu, ", long_named >= 0, strlen(link_of(long_named)));
    // The old terminator has to be overwritten, or the name would still end at 249.
    name[249] = 'n';
    name[250] = 0;
    printf("of 250 %d, ", err(memfd_create(name, 0)));
    printf("an unknown flag %d, ", err(memfd_create("x", 0x100)));
    printf("no name %d\n", err(memfd_create(NULL, 0)));
    return 0;
}
