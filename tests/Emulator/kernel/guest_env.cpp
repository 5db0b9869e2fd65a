/*
 * Brings up the emulated kernel inside the test process, runs guest programs on it, and runs the
 * same programs under qemu-aarch64 so that tests can compare the two. The first call that needs
 * the kernel goes through boot, which unpacks a root folder, mounts it, starts init and fills the
 * globals that the later calls read. run makes a child of init, puts host pipes on its standard
 * streams, execs, starts and reaps it; qemu does the same with a host process. Kernel functions
 * act on `current`, so run switches it between init and the child and puts the caller's task back.
 */
#include "guest_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"

extern char** environ;

namespace kt {
namespace fsys = std::filesystem;

// Empty until boot has run, which is why the accessors call it first. The guest and qemu get
// separate temporary folders, so neither run finds files the other made.
static std::string g_root, g_tmp, g_qemu_tmp;
// The task that run makes current to create a child and again to wait for it.
static struct task* g_init;

// Both run and qemu start from this list instead of the host's environment, so a program that
// prints or depends on these variables sees the same values on both sides.
static const std::vector<std::string> base_env = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin", "HOME=/tmp", "LANG=C",
                                                  "TERM=dumb"};

// Aborts the whole process instead of failing one test, because nothing after a failed step could
// give a meaningful result.
static void must(bool ok, const std::string& what) {
    if (!ok) {
        fprintf(stderr, "guest test set-up failed: %s\n", what.c_str());
        abort();
    }
}

// Fills the root folder unless its stamp already matches the packages at hand. The lock is taken
// before the stamp is read, so a process that waited finds the finished root and returns early.
static void unpack_root(const std::string& root) {
    std::string stamp = root + "/.unpacked";
    // Test processes may start together: one unpacks, the others wait.
    int lk = open((root + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    must(lk >= 0, "lock file");
    // The lock file lies beside the root, not in it, so remove_all below leaves it alone. Closing
    // the descriptor gives the lock up, and the guard does that on the early return too.
    flock(lk, LOCK_EX);
    struct unlock_at_end {
        int fd;
        ~unlock_at_end() { close(fd); }
    } unlocker{lk};
    // The stamp lists the packages unpacked; a changed list unpacks afresh.
    std::string debs = std::string(FERNWICK_SOURCE_DIR) + "/.cache/arm64-debs";
    std::vector<std::string> packages;
    for (auto& e : fsys::directory_iterator(debs))
        if (e.path().extension() == ".deb") packages.push_back(e.path().string());
    // A directory is iterated in no particular order; sorting makes the listing comparable between
    // runs and the packages unpack in the same order each time.
    std::sort(packages.begin(), packages.end());
    // This first line is part of the comparison, so changing it makes existing roots unpack again
    // even with the same packages.
    std::string listing = "links-2\n";
    for (auto& p : packages) listing += p + "\n";
    {
        std::ifstream in(stamp);
        std::string old((std::istreambuf_iterator<char>(in)), {});
        if (old == listing) return;
    }
    fsys::remove_all(root);
    fsys::create_directories(root);
    for (auto& p : packages) {
        std::string cmd = "dpkg-deb -x '" + p + "' '" + root + "'";
        must(system(cmd.c_str()) == 0, cmd);
    }
    fsys::create_directories(root + "/dev/pts");
    fsys::create_directories(root + "/tmp");
    fsys::create_directories(root + "/progs");
    // These are plain empty host files that only provide the names, since making real device nodes
    // takes privileges on the host.
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty", "console", "ptmx"}) {
        int fd = open((root + "/dev/" + n).c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd >= 0) close(fd);
    }
    // Names resolve from files first, as on the host qemu reads them from.
    std::ofstream(root + "/etc/hosts") << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    std::ofstream(root + "/etc/nsswitch.conf") << "hosts: files dns\n";
    // symlink_status below looks at the link itself, so a link that dangles still counts as
    // present. The target is relative, so it resolves within bin both in the guest and under qemu.
    std::error_code ec;
    // busybox-static installs no applet links; a guest root has them.
    for (const char* a : {"sh", "grep", "sed", "awk", "tar", "gzip", "gunzip", "zcat", "find", "xargs",
                          "stty", "ps", "which", "vi", "diff", "hexdump", "cpio", "less"})
        if (!fsys::exists(fsys::symlink_status(root + "/bin/" + a))) fsys::create_symlink("busybox", root + "/bin/" + a, ec);
    // Written last: remove_all took the old stamp away, so a process that dies part way leaves a
    // root that the next one unpacks again.
    std::ofstream(stamp) << listing;
}

const std::string& boot() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_root = std::string(FERNWICK_BINARY_DIR) + "/guest-root";
        unpack_root(g_root);
        char tmpl[] = "/tmp/kernel-test-XXXXXX";
        must(mkdtemp(tmpl) != nullptr, "mkdtemp");
        g_tmp = tmpl;
        char tmpl2[] = "/tmp/kernel-qemu-XXXXXX";
        must(mkdtemp(tmpl2) != nullptr, "mkdtemp");
        g_qemu_tmp = tmpl2;
        // The kernel's host-side files (flock proxies) go to a folder of
        // the test's own.
        char tmpl3[] = "/tmp/kernel-host-XXXXXX";
        must(mkdtemp(tmpl3) != nullptr, "mkdtemp");
        // Static so that the exit handler, which captures nothing, can name it. It is constructed
        // before the handler is registered and is therefore still alive when the handler runs.
        static std::string host_side = tmpl3;
        setenv("TMPDIR", host_side.c_str(), 1);
        atexit([] {
            std::error_code ec;
            fsys::remove_all(g_tmp, ec);
            fsys::remove_all(g_qemu_tmp, ec);
            fsys::remove_all(host_side, ec);
        });
        if (getenv("KT_KLOG")) ziv_log_sink = [](const char* line, size_t n) { fprintf(stderr, "klog: %.*s\n", (int)n, line); };
        lock(&mounts_lock);
        must(mount_root(&hostfs, g_root.c_str()) == 0, "mount root");
        unlock(&mounts_lock);
        must(start_first_process() == 0, "start_first_process");
        // start_first_process leaves init as the current task; it is kept here because `current`
        // changes with each run.
        g_init = current;
        lock(&mounts_lock);
        // The root has to be mounted before these, which lie over folders that unpack_root made in
        // it.
        must(do_mount(&hostfs, g_tmp.c_str(), "/tmp", "", 0) == 0, "mount /tmp");
        must(do_mount(&hostfs, KERNEL_TEST_PROGS, "/progs", "", 0) == 0, "mount /progs");
        must(do_mount(&devptsfs, "devpts", "/dev/pts", "", 0) == 0, "mount /dev/pts");
        unlock(&mounts_lock);
    });
    return g_root;
}

const std::string& host_tmp() {
    boot();
    return g_tmp;
}

const std::string& qemu_tmp() {
    boot();
    return g_qemu_tmp;
}

// Empties the two folders but keeps them, since one is mounted at the guest's /tmp and the other
// is the folder qemu starts in.
void fresh_tmp() {
    boot();
    for (const std::string* d : {&g_tmp, &g_qemu_tmp}) {
        std::error_code ec;
        for (auto& e : fsys::directory_iterator(*d, ec)) fsys::remove_all(e.path(), ec);
    }
}

int mount_proc() {
    boot();
    // Held over both the search and the mount, so two callers cannot each find /proc missing and
    // mount it twice. A second call answers 0.
    lock(&mounts_lock);
    bool mounted = false;
    for (list* l = mounts.next; l != &mounts; l = l->next)
        if (strcmp(klist_entry(l, struct mount, mounts)->point, "/proc") == 0) mounted = true;
    int err = mounted ? 0 : do_mount(&procfs, "proc", "/proc", "", 0);
    unlock(&mounts_lock);
    return err;
}

struct task* init_task() {
    boot();
    return g_init;
}

// For example, prog("threads", true) gives "/progs/threads-dyn".
std::string prog(const std::string& name, bool dyn) { return "/progs/" + name + (dyn ? "-dyn" : ""); }
std::string host_prog(const std::string& name, bool dyn) {
    return std::string(KERNEL_TEST_PROGS) + "/" + name + (dyn ? "-dyn" : "");
}

// Joins strings into one block, each ended by a zero byte, with one more zero after the last:
// {"sh", "-c"} becomes "sh\0-c\0\0".
static std::string block_of(const std::vector<std::string>& v) {
    std::string b;
    for (auto& s : v) {
        b += s;
        b.push_back('\0');
    }
    b.push_back('\0');
    return b;
}

// A pipe reads as ended only once every write end is closed, so callers close their own copy of
// the write end before calling this.
static void read_all(int fd, std::string* out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
}

// The status is a wait status, so exit code 3 gives 0x300, or a negative error when the exec or
// the wait fails. `current` is the caller's again on both returns.
Run run(const std::string& path, const std::vector<std::string>& argv, const std::string& input,
        const std::vector<std::string>& env) {
    boot();
    Run r;
    int in[2], out[2];
    // Close-on-exec keeps host programs started meanwhile from inheriting a write end, which would
    // hold read_all back from the end of the output.
    must(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe");
    struct task* saved = current;
    current = g_init;
    int err = adopt_new_init_child();
    must(err == 0, "adopt_new_init_child");
    // adopt_new_init_child has made the new child current, so the descriptor set-up, the working
    // folder and the exec below all act on the child.
    struct task* child = current;
    {
        struct fdtable* t = child->files;
        lock(&t->lock);
        // Output and error share one pipe, which is what interleaves them in Run::out.
        int host[3] = {in[0], out[1], out[1]};
        for (int i = 0; i < 3; i++) {
            struct fd* f = adhoc_fd_create(&hostfs_fdops);
            // Each guest descriptor owns a host duplicate, numbered 3 or higher to stay off the
            // host's standard streams. The originals can then be closed here, and the output ends
            // when the guest side lets go of its copies.
            f->real_fd = fcntl(host[i], F_DUPFD_CLOEXEC, 3);
            f->stat.mode = guest::S_IFIFO_ | 0600;
            f->type = (uint16_t)guest::S_IFIFO_;
            f->flags = i == 0 ? guest::O_RDONLY_ : guest::O_WRONLY_;
            t->files[i] = f;
        }
        unlock(&t->lock);
    }
    close(in[0]);
    close(out[1]);
    // Jobs start in the guest's /tmp.
    struct fd* cwd = generic_open("/tmp", 0, 0);
    if (!IS_ERR(cwd)) fs_chdir(child->fs, cwd);
    std::vector<std::string> e = base_env;
    e.insert(e.end(), env.begin(), env.end());
    std::string ab = block_of(argv), eb = block_of(e);
    // The exec is done on this thread before the task starts, so a missing or refused program
    // comes back here as a negative error. The pid is read before the start too, so the running
    // child need not be looked at again.
    err = do_execve(path.c_str(), argv.size(), ab.data(), eb.data());
    int pid = child->pid;
    if (err < 0) {
        // A job that never started is discarded by its creator.
        current = g_init;
        close(in[1]);
        close(out[0]);
        r.status = err;
        current = saved;
        return r;
    }
    must(task_start(child) == 0, "task_start");
    // The wait below must be made by the child's parent, which is init.
    current = g_init;
    // Feeding from a second thread avoids a deadlock: with input larger than the pipe, this thread
    // would block writing while the guest blocks on output nobody reads.
    std::thread feeder([fd = in[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(fd);
    });
    // The output is drained before the wait, because a guest stuck on a full pipe would never
    // exit.
    read_all(out[0], &r.out);
    close(out[0]);
    feeder.join();
    siginfo_ info{};
    err = do_wait(1, pid, &info, nullptr, 4);
    r.status = err < 0 ? err : info.child.status;
    current = saved;
    return r;
}

Run sh(const std::string& script, const std::string& input) {
    return run("/bin/busybox", {"sh", "-c", script}, input);
}

// Takes argv[0] as a guest path and translates it to a host file. The status is waitpid's own, in
// the same encoding as run's, so tests can compare them directly.
Run qemu(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& extra_env) {
    boot();
    Run r;
    int in[2], out[2];
    must(pipe(in) == 0 && pipe(out) == 0, "pipe");
    std::vector<std::string> args = {"qemu-aarch64", "-L", g_root};
    std::string exe = argv[0];
    // /progs is a mount of the emulated kernel only, so qemu needs the host folder: "/progs/hello"
    // keeps "/hello" after its first 6 characters. Other absolute paths are looked up under the
    // unpacked root.
    if (exe.rfind("/progs/", 0) == 0)
        exe = std::string(KERNEL_TEST_PROGS) + exe.substr(6);
    else if (exe[0] == '/')
        exe = g_root + exe;
    // The program is loaded from a host path but sees the guest path as its argv[0], as it does
    // under run.
    args.push_back("-0");
    args.push_back(argv[0]);
    args.push_back(exe);
    args.insert(args.end(), argv.begin() + 1, argv.end());
    std::vector<char*> cargv;
    // These pointers go into the strings of args, which must not change until the spawn is done.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = base_env;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cenv;
    for (auto& s : env) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // Without this qemu would hold a write end of its own standard input and never see it end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, g_qemu_tmp.c_str());
    pid_t pid;
    // The program is looked up in the test process's own PATH, not in the one passed to the guest.
    // The error is the return value, not errno.
    int err = posix_spawnp(&pid, "qemu-aarch64", &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    must(err == 0, "spawn qemu");
    std::thread feeder([fd = in[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(fd);
    });
    read_all(out[0], &r.out);
    close(out[0]);
    feeder.join();
    int st;
    waitpid(pid, &st, 0);
    r.status = st;
    return r;
}

// argv[0] also names the file to load here, so the applet is given as the first argument, where sh
// passes it as argv[0].
Run qemu_sh(const std::string& script, const std::string& input) {
    return qemu({"/bin/busybox", "sh", "-c", script}, input);
}

// Returns a guest address, not a host pointer. Sizes round up to whole pages: 4096 bytes take one
// page, 4097 take two.
uint64_t guest_alloc(size_t bytes) {
    boot();
    struct mem* mem = g_init->mem;
    uint64_t pages = (bytes + 4095) / 4096;
    // Held from the search to the mapping, so no other thread can take the hole in between.
    write_wrlock(&mem->lock);
    uint64_t page = pt_find_hole(mem, pages);
    int err = page == MEM_PAGES ? -ENOMEM : pt_map_nothing(mem, page, pages, P_READ | P_WRITE);
    write_wrunlock(&mem->lock);
    must(err == 0, "guest_alloc");
    return page * 4096;
}

bool guest_runs() {
    // -1 means not tried yet; after the first call the answer is kept, so the trial program runs
    // once per process.
    static int ok = -1;
    if (ok < 0) {
        Run r = run(prog("hello"), {"hello"});
        ok = r.status == 0 && r.out.rfind("hello from hello", 0) == 0;
    }
    return ok == 1;
}

std::string developer_tools_host() { return std::string(FERNWICK_BINARY_DIR) + "/guest-tools"; }

// Tried once per process: a missing archive or any failed step leaves the string empty for all
// later calls.
const std::string& developer_tools() {
    static std::once_flag once;
    static std::string point;
    std::call_once(once, [] {
        boot();
        // The tools are unpacked over the bundled root, whose libraries
        // (the C++ runtime, compression, TLS) they use: both go in.
        const std::string archive = std::string(FERNWICK_SOURCE_DIR) + "/.cache/guest/developer-tools.tar";
        const std::string base = std::string(FERNWICK_SOURCE_DIR) + "/.cache/guest/alpine-minirootfs-3.21.0-aarch64.tar.gz";
        struct stat st {}, bst {};
        if (stat(archive.c_str(), &st) != 0 || stat(base.c_str(), &bst) != 0) return;
        const std::string dir = developer_tools_host();
        // Size and modification time of both archives, so replacing either one unpacks afresh.
        const std::string stamp = std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + " " + std::to_string(bst.st_size) +
                                  " " + std::to_string(bst.st_mtime);
        // CTest runs each case as a program of its own, several at once: the
        // first to take the lock unpacks, the others wait and find the stamp.
        const int lockFD = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFD < 0 || flock(lockFD, LOCK_EX) != 0) return;
        std::string old;
        std::ifstream in(dir + "/.unpacked");
        std::getline(in, old);
        bool unpacked = old == stamp;
        if (!unpacked) {
            fsys::remove_all(dir);
            fsys::create_directories(dir);
            // The base goes in first, so the tools' files win where both archives hold the same
            // path.
            const std::string cmd = "tar -xzf '" + base + "' -C '" + dir + "' --exclude='dev/*' && tar -xf '" + archive + "' -C '" + dir + "'";
            unpacked = system(cmd.c_str()) == 0;
            // The C library is the test root's own (the same package): the
            // root's copy goes, as dpkg's list of its files says, so the
            // loader and libthread_db are found where the test root has them.
            std::ifstream files(dir + "/var/lib/dpkg/info/libc6:arm64.list");
            for (std::string line; unpacked && std::getline(files, line);) {
                std::error_code ec;
                const std::string path = dir + line;
                // Folders in the list stay, as other packages' files may lie in them.
                // symlink_status does not follow links, so a link to a folder is removed as a
                // link.
                if (!line.empty() && !fsys::is_directory(fsys::symlink_status(path, ec))) fsys::remove(path, ec);
            }
            if (unpacked) std::ofstream(dir + "/.unpacked") << stamp << "\n";
        }
        close(lockFD);
        if (!unpacked) return;
        // The unpacked folder is shared between processes but the mount is not, so this is done
        // even when another process unpacked.
        lock(&mounts_lock);
        int err = do_mount(&hostfs, dir.c_str(), "/opt", "", 0);
        unlock(&mounts_lock);
        // mount_proc takes mounts_lock itself, so it is called only after the unlock.
        if (err == 0) err = mount_proc();
        if (err == 0) point = "/opt";
    });
    return point;
}

}  // namespace kt
