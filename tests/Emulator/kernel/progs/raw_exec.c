// execve: a program with arguments and environment, a "#!" script, and the
// refusals (no execute bit, not an executable, a program whose one segment
// cannot be loaded as it says).
#include "rt.h"
RT_START

enum { SYS_openat = 56, SYS_execve = 221, SYS_fchmodat = 53 };

static long run(const char* path, char** argv, char** envp) {
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) {
        long err = sc(SYS_execve, path, argv, envp);
        line("execve failed", err);
        sc(SYS_exit_group, 100);
    }
    int status = 0;
    sc(SYS_wait4, pid, &status, 0, 0);
    return status;
}

static void write_file(const char* name, const char* text, int mode) {
    long fd = sc(SYS_openat, -100, name, 0x41 | 0x200, mode);
    sc(SYS_write, fd, text, slen(text));
    sc(SYS_close, fd);
}

// A program of one loadable segment at `vaddr` with `filesz` bytes of the
// file (the file has 152: the headers, then code at the entry that stores
// 7 at the segment's last word if the segment reaches 1 TiB past 0x400000,
// loads it back, and exits with it) and `memsz` bytes in memory.
static void write_program(const char* name, unsigned long vaddr, unsigned long filesz, unsigned long memsz) {
    unsigned char b[152];
    memset(b, 0, sizeof b);
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(b, ident, sizeof ident);
    unsigned short* h16 = (unsigned short*)b;
    h16[8] = 2;             // e_type: ET_EXEC
    h16[9] = 183;           // e_machine: EM_AARCH64
    b[20] = 1;              // e_version
    unsigned long* h64 = (unsigned long*)b;
    h64[3] = vaddr + 120;   // e_entry
    h64[4] = 64;            // e_phoff
    h16[26] = 64;           // e_ehsize
    h16[27] = 56;           // e_phentsize
    h16[28] = 1;            // e_phnum
    unsigned int* ph32 = (unsigned int*)(b + 64);
    unsigned long* ph64 = (unsigned long*)(b + 64);
    ph32[0] = 1;            // PT_LOAD
    ph32[1] = 7;            // read, write, execute
    ph64[2] = vaddr;
    ph64[3] = vaddr;
    ph64[4] = filesz;
    ph64[5] = memsz;
    ph64[6] = 4096;
    const unsigned int code[] = {
        0xd29fff01,  // mov x1, #0xfff8
        0xf2a007e1,  // movk x1, #0x3f, lsl #16
        0xf2c02001,  // movk x1, #0x100, lsl #32
        0xd28000e0,  // mov x0, #7
        0xf9000020,  // str x0, [x1]
        0xf9400020,  // ldr x0, [x1]
        0xd2800ba8,  // mov x8, #93
        0xd4000001,  // svc #0
    };
    memcpy(b + 120, code, sizeof code);
    long fd = sc(SYS_openat, -100, name, 0x41 | 0x200, 0755);
    sc(SYS_write, fd, b, sizeof b);
    sc(SYS_close, fd);
}

int main(void) {
    char* envp[] = {"A=1", "ZZ=top", 0};
    char* argv[] = {"first", "second arg", 0};
    line("program status", run("/progs/raw_args", argv, envp) >> 8);
    write_file("script", "#!/progs/raw_args -e\nignored\n", 0755);
    char* sargv[] = {"./script", "a", "b", 0};
    line("script status", run("./script", sargv, envp) >> 8);
    write_file("spaced", "#!  /progs/raw_args   one  \n", 0755);
    char* pargv[] = {"spaced", 0};
    line("spaced status", run("spaced", pargv, envp) >> 8);
    write_file("plain", "#!/progs/raw_args\n", 0644);
    line("no execute bit", run("plain", pargv, envp) >> 8);
    write_file("garbage", "just text\n", 0755);
    line("not executable", run("garbage", pargv, envp) >> 8);
    // A static array of a terabyte, mostly never touched, runs: its pages
    // are committed as they are touched.
    const unsigned long tera = 1ul << 40;
    write_program("huge_bss", 0x400000, 152, tera);
    line("a terabyte of zeros", run("huge_bss", pargv, envp) >> 8);
    // Refused before the old image is given up, so the caller lives to
    // tell (Linux refuses the last two only after that point, and its
    // caller dies; it maps the first and dies at the first page past the
    // file's end).
    write_program("past_end", 0x400000, tera, tera);
    line("file part past the end", run("past_end", pargv, envp) >> 8);
    write_program("longer_file_part", 0x400000, 152, 64);
    line("file part longer than the segment", run("longer_file_part", pargv, envp) >> 8);
    write_program("high", 0xfffffffffff00000ul, 152, 152);
    line("past the address space", run("high", pargv, envp) >> 8);
    return 0;
}
