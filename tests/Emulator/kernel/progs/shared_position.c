// One open file two threads use at once: one reads, writes and copies at
// offsets of its own, the other reads at the file's position and moves it.
// Neither may see the other's place: every 8-byte record of the file holds
// its own offset, so a read or a write made at the wrong place shows. Then
// reads beside seeks, writes of nothing past the end, a sendfile from the
// file's position into a socket that takes part of each write, and a /proc
// file sent from and read at offsets by two threads. With "mount" the file
// lies on a tmpfs mounted at the folder.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_setup.h"

enum { RECORDS = 8192, SIZE = RECORDS * 8, ROUNDS = 4000 };
static int fd, copy_fd;
static pthread_barrier_t start;
static long pread_wrong, copy_wrong, read_wrong, position_wrong;

static void* at_offsets(void* p) {
    (void)p;
    static const uint64_t offsets[] = {800, 8000, 40000, SIZE - 8};
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        uint64_t off = offsets[r % 4], v = 0;
        if (pread(fd, &v, 8, (off_t)off) != 8 || v != off) pread_wrong++;
        // The same record again: the file stays as it was, unless the
        // write lands elsewhere.
        uint64_t w = offsets[(r + 1) % 4];
        pwrite(fd, &w, 8, (off_t)w);
        loff_t from = (loff_t)offsets[(r + 2) % 4], to = 0;
        v = 0;
        if (copy_file_range(fd, &from, copy_fd, &to, 8, 0) != 8 || pread(copy_fd, &v, 8, 0) != 8 ||
            v != offsets[(r + 2) % 4])
            copy_wrong++;
    }
    return 0;
}

static void* at_position(void* p) {
    (void)p;
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        uint64_t at = (uint64_t)(r * 40 % (SIZE - 16)) & ~7ull, v[2] = {0, 0};
        lseek(fd, (off_t)at, SEEK_SET);
        if (read(fd, &v[0], 8) != 8 || v[0] != at) read_wrong++;
        if (read(fd, &v[1], 8) != 8 || v[1] != at + 8) read_wrong++;
        if (lseek(fd, 0, SEEK_CUR) != (off_t)(at + 16)) position_wrong++;
    }
    return 0;
}

// One thread reads record after record at the position while another
// seeks it on by a record at a time: each move is made whole, so the
// position ends where all of them together take it, and the reader finds
// its records in order.
static long reads_out_of_order;
static void* reader(void* p) {
    (void)p;
    uint64_t last = 0, v;
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        if (read(fd, &v, 8) != 8 || v % 8 || (r && v <= last)) reads_out_of_order++;
        last = v;
    }
    return 0;
}
static void* seeker(void* p) {
    (void)p;
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) lseek(fd, 8, SEEK_CUR);
    return 0;
}

// A /proc file sent from at an offset of its own while another thread
// reads it at one: its text is made again for each, and neither finds
// another's half-made.
static int proc_fd;
static char proc_text[8192];
static long proc_size, proc_sent_wrong, proc_read_wrong;
static void* proc_sender(void* p) {
    (void)p;
    int s[2];
    pipe(s);
    static char got[sizeof proc_text];
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        off_t off = 0;
        long n = sendfile(s[1], proc_fd, &off, sizeof got), m = 0;
        while (n > 0 && m < n) {
            long k = read(s[0], got + m, (size_t)(n - m));
            if (k <= 0) break;
            m += k;
        }
        if (n != proc_size || m != n || off != n || memcmp(got, proc_text, (size_t)n)) proc_sent_wrong++;
    }
    close(s[0]);
    close(s[1]);
    return 0;
}
static void* proc_reader(void* p) {
    (void)p;
    static char got[sizeof proc_text];
    pthread_barrier_wait(&start);
    for (int r = 0; r < ROUNDS; r++) {
        long n = pread(proc_fd, got, sizeof got, 0);
        if (n != proc_size || memcmp(got, proc_text, (size_t)n)) proc_read_wrong++;
    }
    return 0;
}

// Into a non-blocking socket with a small buffer: what each call answers
// is what arrived, and the position moves by that, never by what was read
// for the write.
static void sendfile_short_writes(void) {
    int s[2];
    small_nonblocking_pair(s);
    lseek(fd, 0, SEEK_SET);
    static unsigned char got[SIZE + 1];
    long sent = 0, arrived = 0;
    for (int stuck = 0; arrived < SIZE && stuck < 1000;) {
        ssize_t n;
        while ((n = sendfile(s[0], fd, 0, SIZE - sent)) > 0) sent += n;
        ssize_t m, before = arrived;
        while ((m = recv(s[1], got + arrived, SIZE + 1 - arrived, MSG_DONTWAIT)) > 0) arrived += m;
        stuck = arrived == before ? stuck + 1 : 0;
    }
    int same = arrived == SIZE;
    for (long i = 0; same && i < RECORDS; i++) {
        uint64_t v;
        memcpy(&v, got + i * 8, 8);
        same = v == (uint64_t)i * 8;
    }
    printf("sendfile into a socket that takes part of a write: sent %ld, arrived %ld, same bytes %d, position %ld\n",
           sent, arrived, same, (long)lseek(fd, 0, SEEK_CUR));
    close(s[0]);
    close(s[1]);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    int mounted = mount_tmpfs_if_asked(dir, argc, argv);
    if (mounted < 0) return 1;
    char path[256], copy[256];
    snprintf(path, sizeof path, "%s/sp-file", dir);
    snprintf(copy, sizeof copy, "%s/sp-copy", dir);
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    copy_fd = open(copy, O_RDWR | O_CREAT | O_TRUNC, 0600);
    static uint64_t records[RECORDS];
    for (int i = 0; i < RECORDS; i++) records[i] = (uint64_t)i * 8;
    if (fd < 0 || copy_fd < 0 || write(fd, records, SIZE) != SIZE) {
        perror("setup");
        return 1;
    }
    pthread_barrier_init(&start, 0, 2);
    pthread_t a, b;
    pthread_create(&a, 0, at_offsets, 0);
    pthread_create(&b, 0, at_position, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    memset(records, 0, sizeof records);
    long misplaced = pread(fd, records, SIZE, 0) == SIZE ? 0 : RECORDS;
    for (int i = 0; i < RECORDS; i++) misplaced += records[i] != (uint64_t)i * 8;
    printf("%d rounds: positioned reads wrong %ld, copies wrong %ld\n", ROUNDS, pread_wrong, copy_wrong);
    printf("reads at the position wrong %ld, positions wrong %ld\n", read_wrong, position_wrong);
    printf("records out of place %ld\n", misplaced);
    lseek(fd, 0, SEEK_SET);
    pthread_create(&a, 0, reader, 0);
    pthread_create(&b, 0, seeker, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    printf("reads beside seeks: out of order %ld, position %ld\n", reads_out_of_order, (long)lseek(fd, 0, SEEK_CUR));
    // (Writing nothing, at the position or at an offset, past the end makes
    // the file no longer.)
    struct stat st;
    lseek(fd, 2 * SIZE, SEEK_SET);
    write(fd, "", 0);
    pwrite(fd, "", 0, 3 * SIZE);
    fstat(fd, &st);
    printf("size after writes of nothing past the end %ld\n", (long)st.st_size);
    sendfile_short_writes();
    proc_fd = open("/proc/version", O_RDONLY);
    proc_size = pread(proc_fd, proc_text, sizeof proc_text, 0);
    pthread_create(&a, 0, proc_sender, 0);
    pthread_create(&b, 0, proc_reader, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    printf("/proc/version sent beside reads: text %d, sent wrong %ld, read wrong %ld\n", proc_size > 0,
           proc_sent_wrong, proc_read_wrong);
    close(proc_fd);
    close(fd);
    close(copy_fd);
    unlink(path);
    unlink(copy);
    if (mounted) umount(dir), rmdir(dir);
    return 0;
}
