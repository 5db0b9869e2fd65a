// What copies between files take their bytes from: sendfile from a file,
// not a pipe or a socket (EINVAL, ESPIPE with an offset of its own), which
// keep their bytes; copy_file_range within one file from a range the
// range written does not overlap (EINVAL: the file is left as it was);
// the offsets and counts each call takes, and what arrives with them.
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_socketpair = 199, SYS_sendfile = 71, SYS_lseek = 62, SYS_copy_file_range = 285,
       SYS_pread64 = 67, SYS_ftruncate = 46 };

static void put_file(const char* label, long fd) {
    char all[32] = {0};
    long n = sc(SYS_pread64, fd, all, sizeof all - 1, 0);
    for (long i = 0; i < n; i++)
        if (!all[i]) all[i] = '.';
    puts_(label);
    puts_(n > 0 ? all : "(empty)");
}

// copy_file_range from "0123456789": given offsets (any value, a negative
// one too, is an offset) or, without, the files' positions; the answer,
// where each side ends, and what the output then holds.
struct copy_case {
    const char* what;
    int by_position;
    long in, out;
    unsigned long len;
};
static const struct copy_case copies[] = {
    {"off_in -1", 0, -1, 0, 4},
    {"off_out -1", 0, 0, -1, 4},
    {"off_in -5", 0, -5, 0, 4},
    {"off_in -5 whose end wraps", 0, -5, 0, 5},
    {"off_out -5 whose end wraps", 0, 0, -5, 5},
    {"off_in -1 and no length", 0, -1, 0, 0},
    {"off_in -1 before off_out -5", 0, -1, -5, 4},
    {"off_out -1 before off_in -5", 0, -5, -1, 4},
    {"off_in INT64_MAX - 1", 0, 0x7ffffffffffffffe, 0, 4},
    {"off_in INT64_MAX", 0, 0x7fffffffffffffff, 0, 4},
    {"off_out INT64_MAX - 1", 0, 0, 0x7ffffffffffffffe, 4},
    {"off_out INT64_MAX - 1, nothing to copy", 0, 20, 0x7ffffffffffffffe, 4},
    {"a length of SIZE_MAX", 0, 0, 0, -1UL},
    {"a length of SIZE_MAX from 4", 0, 4, 0, -1UL},
    {"a length of 2^63 from 4", 0, 4, 2, 1UL << 63},
    {"at the positions", 1, 4, 2, 100},
    {"at the positions, a length of SIZE_MAX from 4", 1, 4, 0, -1UL},
};

static void copy_table(void) {
    long in = sc(SYS_openat, -100, "copy-table.in", 0102 | 01000, 0644);
    sc(SYS_write, in, "0123456789", 10);
    long out = sc(SYS_openat, -100, "copy-table.out", 0102 | 01000, 0644);
    for (unsigned i = 0; i < sizeof copies / sizeof copies[0]; i++) {
        const struct copy_case* c = &copies[i];
        sc(SYS_ftruncate, out, 0);
        long from = c->in, to = c->out, r;
        if (c->by_position) {
            sc(SYS_lseek, in, c->in, 0);
            sc(SYS_lseek, out, c->out, 0);
            r = sc(SYS_copy_file_range, in, 0, out, 0, c->len, 0);
            from = sc(SYS_lseek, in, 0, 1);
            to = sc(SYS_lseek, out, 0, 1);
        } else {
            r = sc(SYS_copy_file_range, in, &from, out, &to, c->len, 0);
        }
        puts_(c->what);
        line(":", r);
        line("  in at", from);
        line("  out at", to);
        put_file("  out holds ", out);
        puts_("\n");
    }
    remove_file("copy-table.in");
    remove_file("copy-table.out");
}

// sendfile from "0123456789" at its position (or an offset of its own)
// into another file, one opened to append, the same description, or from a
// directory: the answer, where the input ends, and what the output holds.
enum { INTO_FILE, INTO_APPEND, INTO_ITSELF, FROM_DIRECTORY };
struct send_case {
    const char* what;
    int kind;
    long at;
    int own_offset;
    long count;
};
static const struct send_case sends[] = {
    {"a count of -1", INTO_FILE, 0, 0, -1},
    {"a count of 2^63", INTO_FILE, 0, 0, (long)(1UL << 63)},
    {"a count of INT64_MAX from 0", INTO_FILE, 0, 0, 0x7fffffffffffffff},
    {"a count of INT64_MAX from 4", INTO_FILE, 4, 0, 0x7fffffffffffffff},
    {"a count of INT64_MAX - 3 from an offset of 4", INTO_FILE, 4, 1, 0x7ffffffffffffffc},
    {"an offset of -1", INTO_FILE, -1, 1, 0},
    {"into an O_APPEND file", INTO_APPEND, 0, 0, 4},
    {"into an O_APPEND file from an offset", INTO_APPEND, 0, 1, 4},
    {"into an O_APPEND file, nothing asked", INTO_APPEND, 0, 0, 0},
    {"from a directory", FROM_DIRECTORY, 0, 0, 4},
    {"from a directory, nothing asked", FROM_DIRECTORY, 0, 0, 0},
    {"into itself from 2", INTO_ITSELF, 2, 0, 5},
    {"into itself past its end", INTO_ITSELF, 6, 0, 100},
};

static void send_table(void) {
    for (unsigned i = 0; i < sizeof sends / sizeof sends[0]; i++) {
        const struct send_case* c = &sends[i];
        long in = sc(SYS_openat, -100, "send-table.in", 0102 | 01000, 0644);
        sc(SYS_write, in, "0123456789", 10);
        long out = c->kind == INTO_ITSELF ? in
                                           : sc(SYS_openat, -100, "send-table.out",
                                                01 | 0100 | 01000 | (c->kind == INTO_APPEND ? 02000 : 0), 0644);
        long from = c->kind == FROM_DIRECTORY ? sc(SYS_openat, -100, ".", 040000 /* O_DIRECTORY */, 0) : in;
        long off = c->at;
        sc(SYS_lseek, in, c->own_offset ? 0 : c->at, 0);
        long r = sc(SYS_sendfile, out, from, c->own_offset ? &off : 0, c->count);
        puts_(c->what);
        line(":", r);
        line("  in at", sc(SYS_lseek, in, 0, 1));
        if (c->own_offset) line("  offset", off);
        long back = sc(SYS_openat, -100, c->kind == INTO_ITSELF ? "send-table.in" : "send-table.out", 0, 0);
        put_file("  out holds ", back);
        puts_("\n");
        sc(SYS_close, back);
        if (from != in) sc(SYS_close, from);
        if (out != in) sc(SYS_close, out);
        sc(SYS_close, in);
    }
    remove_file("send-table.in");
    remove_file("send-table.out");
}

int main(void) {
    long out = sc(SYS_openat, -100, "sendfile-inputs.out", 0101 /* O_WRONLY | O_CREAT */ | 01000 /* O_TRUNC */, 0644);
    int p[2];
    sc(SYS_pipe2, p, 0);
    sc(SYS_write, p[1], "abc", 3);
    line("from a pipe", sc(SYS_sendfile, out, p[0], 0, 3));
    long off = 0;
    line("from a pipe with an offset", sc(SYS_sendfile, out, p[0], &off, 3));
    char b[4];
    line("the pipe still holds", sc(SYS_read, p[0], b, 4));
    int s[2];
    sc(SYS_socketpair, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, s);
    sc(SYS_write, s[1], "abc", 3);
    line("from a socket", sc(SYS_sendfile, out, s[0], 0, 3));
    line("the socket still holds", sc(SYS_read, s[0], b, 4));
    long in = sc(SYS_openat, -100, "sendfile-inputs.in", 0102 /* O_RDWR | O_CREAT */ | 01000, 0644);
    sc(SYS_write, in, "abc", 3);
    sc(SYS_lseek, in, 0, 0);
    line("from a file", sc(SYS_sendfile, out, in, 0, 3));
    // One file: 0123456789.
    long one = sc(SYS_openat, -100, "copy-inputs.one", 0102 | 01000, 0644);
    sc(SYS_write, one, "0123456789", 10);
    long from = 0, to = 5;
    line("a copy over itself", sc(SYS_copy_file_range, one, &from, one, &to, 10, 0));
    from = 8, to = 9;
    line("a copy asked past the end over itself", sc(SYS_copy_file_range, one, &from, one, &to, 100, 0));
    long again = sc(SYS_openat, -100, "copy-inputs.one", 02, 0);
    from = 0, to = 5;
    line("through another open of it", sc(SYS_copy_file_range, one, &from, again, &to, 10, 0));
    from = 0, to = 5;
    line("next to itself", sc(SYS_copy_file_range, one, &from, one, &to, 5, 0));
    char all[11] = {0};
    sc(SYS_pread64, one, all, 10, 0);
    puts_("the file ");
    puts_(all);
    puts_("\n");
    remove_file("copy-inputs.one");
    remove_file("sendfile-inputs.in");
    remove_file("sendfile-inputs.out");
    copy_table();
    send_table();
    return 0;
}
