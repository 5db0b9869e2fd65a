// execve: a program with arguments and environment, a "#!" script, and the
// refusals (no execute bit, not an executable).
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
    return 0;
}
