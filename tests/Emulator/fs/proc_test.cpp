// /proc as guest programs (busybox cat, ls, readlink, ps, find) see it, and
// its descriptors driven directly as the init task.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/proc.h"
#include "Emulator/kernel/host_stats.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

namespace {
using namespace guest;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// /proc on the booted test kernel, mounted once for this suite.
void mount_proc() {
    kt::boot();
    static bool done = false;
    if (done) return;
    done = true;
    lock(&mounts_lock);
    int err = do_mount(&procfs, "proc", "/proc", "", 0);
    unlock(&mounts_lock);
    ASSERT_EQ(err, 0);
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class ProcGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
        mount_proc();
        ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program";
        kt::fresh_tmp();
    }
};

TEST_F(ProcGuestTest, RootListsFixedEntriesThenTasksInIdOrder) {
    // A task that exits between find's read of /proc and its look at the
    // entry (an earlier test's process being reaped) makes find complain and
    // fail, as it would on Linux; only that complaint is let pass.
    kt::Run r = kt::sh("echo $$; find /proc -maxdepth 1 2>/tmp/find-errors; s=$?; "
                       "if grep -qv '^find: /proc/[0-9][0-9]*: No such file or directory$' /tmp/find-errors; "
                       "then cat /tmp/find-errors; exit 1; fi; [ $s = 0 ] || [ -s /tmp/find-errors ]");
    ASSERT_EQ(r.status, 0) << r.out;
    auto l = lines(r.out);
    ASSERT_GE(l.size(), 14u) << r.out;
    std::vector<std::string> fixed(l.begin() + 2, l.begin() + 12);
    EXPECT_EQ(fixed, (std::vector<std::string>{"/proc/cpuinfo", "/proc/ziv", "/proc/meminfo", "/proc/mounts",
                                               "/proc/net", "/proc/self", "/proc/thread-self", "/proc/stat",
                                               "/proc/uptime", "/proc/version"}));
    EXPECT_EQ(l[1], "/proc");
    std::vector<int> pids;
    for (size_t i = 12; i < l.size(); i++) pids.push_back(std::stoi(l[i].substr(strlen("/proc/"))));
    EXPECT_EQ(pids.front(), 1);
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end())) << r.out;
    EXPECT_NE(std::find(pids.begin(), pids.end(), std::stoi(l[0])), pids.end()) << "the shell's own directory";
}

// A walk of /proc meets processes only; a thread's directory is reached by
// its id, and task/ lists the process's threads. The expected line is what a
// native build of the program prints on Linux (under qemu task/ also shows
// qemu's own helper thread).
TEST_F(ProcGuestTest, ThreadsAreReachedButNotListed) {
    for (bool dyn : {false, true}) {
        const std::string prog = kt::prog("procthreads", dyn);
        kt::Run r = kt::run(prog, {prog});
        EXPECT_EQ(r.out, "process listed 1, thread listed 0, thread's stat names it 1, under task/ 1, task/ lists 2 and 0 "
                         "others\n") << dyn;
        EXPECT_EQ(r.status, 0);
    }
}

// A thread reads as asleep (S) only while it sleeps in a call: one whose
// calls never have to wait reads as running however often it is looked
// at, one reading an empty pipe, waiting for its child's end, opening a
// FIFO no one writes or in a futex wait (a mutex, a condition, a
// semaphore, a join) reads as asleep, and as
// running once woken.  An ended process not yet reaped reads as a zombie
// (Z) in its stat and under task/, and so does a leader that ended before
// its thread, with the signal actions and mask it still has and without
// its memory and pending signals.  The lines are a native run's; qemu
// prints the same of the waits (of the ended ones it shows its own host
// process's signals and helper thread).
TEST_F(ProcGuestTest, ThreadsReadAsleepOnlyWhileTheySleep) {
    const std::string waits =
        "a thread writing into a pipe and reading it back: asleep in 0 of 2000 looks\n"
        "a thread reading an empty pipe: seen asleep 1\n"
        "a thread waiting for its child's end: seen asleep 1\n"
        "a thread opening a FIFO with no writer: seen asleep 1\n"
        "a thread in pthread_mutex_lock: seen asleep 1, woken asleep in 0 of 200 looks\n"
        "a thread in pthread_cond_wait: seen asleep 1, woken asleep in 0 of 200 looks\n"
        "a thread in sem_wait: seen asleep 1, woken asleep in 0 of 200 looks\n"
        "a thread in FUTEX_WAIT: seen asleep 1, woken asleep in 0 of 200 looks\n"
        "a thread in pthread_join: seen asleep 1, woken asleep in 0 of 200 looks\n";
    const std::string ended =
        "a child that ended: Z, threads 1, memory 0 0 0, signals 0 513 2048 512, exit signal 17\n"
        "the same under task/: Z, threads 1, memory 0 0 0, signals 0 513 2048 512, exit signal 17\n"
        "it is listed in /proc 1, in its task/ 1, in its parent's task/ 0, found there 0\n"
        "reaped, its stat reads ?\n"
        "a leader ended before its thread: Z, threads 2, memory 0 0 0, signals 0 513 2048 512, exit signal 17\n"
        "the same under task/: Z, threads 2, memory 0 0 0, signals 0 513 2048 512, exit signal 17\n"
        "task/ lists the leader 1 and the thread 1\n"
        "once the thread catches SIGUSR2: Z, threads 2, memory 0 0 0, signals 0 513 0 2560, exit signal 17\n"
        "the thread: R, threads 2\n"
        "that process ended with 0\n";
    kt::Run r = kt::run(kt::prog("procstate"), {"procstate"});
    EXPECT_EQ(r.out, waits + ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kt::qemu({kt::prog("procstate")}).out.substr(0, waits.size()), waits);
}

// Processes ending while /proc is read: two threads walk the descriptors,
// folders, program, sizes and maps of children that end (some leaders
// before their threads) and are reaped meanwhile, and every answer is a
// value or ENOENT/ESRCH (the host process does not fall over). A zombie
// and an ended leader read as having nothing: zero sizes, no command line
// or maps, no folder or program, no descriptors; and /proc/self names the
// process from another thread. The lines are a native run's.
TEST_F(ProcGuestTest, EndingProcessesReadWholeOrGone) {
    kt::Run r = kt::run(kt::prog("procexit"), {"procexit"});
    const std::string ended = "statm \"0 0 0 0 0 0 0\", cmdline 0 bytes, maps 0 bytes, cwd ENOENT, exe ENOENT, fd/ lists 0 "
                              "entries\n";
    EXPECT_EQ(r.out, "children walked as they ended: unexpected answers 0, links read 1\n"
                     "a zombie: " + ended + "an ended leader: " + ended +
                     "/proc/self read in a thread names the process: 1\n");
    EXPECT_EQ(r.status, 0);
}

// The /proc/self files qemu emulates read the same in both (the facts a
// program can rely on wherever it runs), static and dynamic.
TEST_F(ProcGuestTest, SelfFilesMatchQemu) {
    for (bool dyn : {false, true}) {
        const std::string prog = kt::prog("procself", dyn);
        kt::Run r = kt::run(prog, {prog, "a b", "c"});
        kt::Run q = kt::qemu({prog, "a b", "c"});
        EXPECT_EQ(r.out, q.out) << dyn;
        EXPECT_NE(r.out.find(" " + prog + "|a b|c|\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("auxv 6 = 4096"), std::string::npos) << r.out;
        const std::string size = std::to_string(prog.size() + 7);  // the command line's bytes
        EXPECT_NE(r.out.find("pread 4 rogs seek 3 read 3 ogs now 6 end " + size + "\nrewound " + size + " " + size + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 0);
    }
}

// /proc/PID/status of a program, its threads and its children agrees with
// what the program knows (its ids, name, umask, masks, memory, threads, the
// states and tracer of its children, an ended leader and a zombie), and its
// lines come in Linux's order, with Linux's lines left out for an ended
// task. The lines are a native Linux run's of the same program (under qemu
// the file is qemu's own host process's).
TEST_F(ProcGuestTest, StatusAgreesWithWhatTheProgramKnows) {
    const std::string native =
        "Pid and Tgid are getpid(): 1\n"
        "PPid is getppid(): 1\n"
        "Name is the name prctl set: 1\n"
        "Umask is the umask set: 1\n"
        "State of the reader is running: 1\n"
        "TracerPid is 0 untraced: 1\n"
        "Uid is real, effective, saved and file uid: 1\n"
        "Gid is real, effective, saved and file gid: 1\n"
        "NSpgid is the process group: 1\n"
        "NSsid is the session: 1\n"
        "lines of a live process: Name Umask State Tgid Ngid Pid PPid TracerPid Uid Gid FDSize Groups NStgid NSpid NSpgid NSsid Kthread VmPeak VmSize VmLck VmPin VmHWM VmRSS RssAnon RssFile RssShmem VmData VmStk VmExe VmLib VmPTE VmSwap HugetlbPages CoreDumping THP_enabled untag_mask Threads SigQ SigPnd ShdPnd SigBlk SigIgn SigCgt CapInh CapPrm CapEff CapBnd CapAmb NoNewPrivs Seccomp Seccomp_filters Speculation_Store_Bypass SpeculationIndirectBranch Cpus_allowed Cpus_allowed_list Mems_allowed Mems_allowed_list voluntary_ctxt_switches nonvoluntary_ctxt_switches\n"
        "FDSize holds descriptor 70: 1\n"
        "SigBlk after sigprocmask: 1\n"
        "SigBlk is 16 digits: 1\n"
        "SigIgn after SIG_IGN: 1\n"
        "SigCgt after a handler: 1\n"
        "SigPnd holds the thread's blocked signal: 1\n"
        "ShdPnd holds the process's blocked signal: 1\n"
        "SigQ counts the queued signals: 1\n"
        "VmSize grows by a map: 1\n"
        "VmRSS grows as its pages are written: 1\n"
        "RssAnon holds them: 1\n"
        "VmRSS is RssAnon, RssFile and RssShmem: 1\n"
        "VmData holds them: 1\n"
        "VmStk and VmExe are there: 1\n"
        "VmSize shrinks after munmap: 1\n"
        "VmPeak and VmHWM keep the map's pages after it is gone: 1\n"
        "RssShmem holds shared memory written: 1\n"
        "VmSize is statm's size: 1\n"
        "Cpus_allowed_list is the affinity: 1\n"
        "Threads counts the threads made: 1\n"
        "a thread reading an empty pipe is S (sleeping): 1\n"
        "a thread's Pid is its id: 1\n"
        "a thread's Tgid and PPid are its process's: 1\n"
        "a thread's SigBlk is its own: 1\n"
        "a thread's Threads is its process's: 1\n"
        "a thread's stat names its process's parent: 1\n"
        "a child a thread forked has the process for its parent in stat: 1\n"
        "Threads counts the threads left: 1\n"
        "a stopped child is T (stopped): 1\n"
        "a child's PPid is its parent: 1\n"
        "a child's Name is its parent's: 1\n"
        "a child reading an empty pipe is S (sleeping): 1\n"
        "a traced child's TracerPid is its tracer: 1\n"
        "a traced child in its stop is t (tracing stop): 1\n"
        "a child let go has TracerPid 0: 1\n"
        "a child ended and not reaped is Z (zombie): 1\n"
        "a zombie has no memory or umask lines: 1\n"
        "a zombie counts one thread: 1\n"
        "lines of a zombie: Name State Tgid Ngid Pid PPid TracerPid Uid Gid FDSize Groups NStgid NSpid NSpgid NSsid Kthread Threads SigQ SigPnd ShdPnd SigBlk SigIgn SigCgt CapInh CapPrm CapEff CapBnd CapAmb NoNewPrivs Seccomp Seccomp_filters Speculation_Store_Bypass SpeculationIndirectBranch Cpus_allowed Cpus_allowed_list Mems_allowed Mems_allowed_list voluntary_ctxt_switches nonvoluntary_ctxt_switches\n"
        "a leader ended before its thread is Z (zombie): 1\n"
        "it has no memory or umask lines: 1\n"
        "it counts itself and its thread: 1\n"
        "lines of an ended leader: Name State Tgid Ngid Pid PPid TracerPid Uid Gid FDSize Groups NStgid NSpid NSpgid NSsid Kthread Threads SigQ SigPnd ShdPnd SigBlk SigIgn SigCgt CapInh CapPrm CapEff CapBnd CapAmb NoNewPrivs Seccomp Seccomp_filters Speculation_Store_Bypass SpeculationIndirectBranch Cpus_allowed Cpus_allowed_list Mems_allowed Mems_allowed_list voluntary_ctxt_switches nonvoluntary_ctxt_switches\n"
        "its thread reading an empty pipe is S (sleeping): 1\n"
        "its thread has its memory lines: 1\n"
        "that process ends when the thread does: 1\n"
        "Uid after setresuid: 1\n"
        "Gid after setresgid: 1\n"
        "Groups after setgroups: 1\n"
        "CapEff is empty without effective root, CapPrm kept for saved root: 1\n"
        "CapPrm is empty without root: 1\n";
    for (bool dyn : {false, true}) {
        const std::string prog = kt::prog("procstatus", dyn);
        kt::Run r = kt::run(prog, {prog});
        EXPECT_EQ(r.out, native) << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// SigQ counts the signal records queued for the process's user: for the
// process, on another of its threads and in a child, not those of a child
// of another user; one taken, the children reaped and the thread ended
// (its own records go with it) each take theirs off. (The lines of the
// same program run natively.)
TEST_F(ProcGuestTest, SigQCountsTheUsersQueuedSignals) {
    kt::Run r = kt::run(kt::prog("sigq_count"), {"sigq_count"});
    EXPECT_EQ(r.out, "3 queued for the process: 3\nand 2 for another thread: 5\nand 4 in a child: 9\n"
                     "and 5 in a child of another user: 9\none taken: 8\nthe children reaped: 4\n"
                     "the thread ended: 2\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProcGuestTest, SelfStatOfCat) {
    kt::Run r = kt::sh("echo $$; cat /proc/self/stat; true");
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    auto f = words(l[1]);
    ASSERT_EQ(f.size(), 39u) << l[1];
    EXPECT_EQ(f[1], "(cat)");
    EXPECT_EQ(f[2], "R");
    EXPECT_EQ(f[3], l[0]) << "parent is the shell";
    EXPECT_EQ(f[17], "20");   // priority
    EXPECT_EQ(f[19], "1");    // threads
    EXPECT_EQ(f[37], "17");   // exit signal SIGCHLD
    EXPECT_NE(f[27], "0");    // stack start
}

struct LinkCase {
    const char* script;
    const char* pattern;  // whole output
};

TEST_F(ProcGuestTest, LinksAndDescriptors) {
    const LinkCase cases[] = {
        {"readlink /proc/self", "[0-9]+\n"},  // the process's id, as on Linux
        {"readlink /proc/self/exe", "/bin/busybox\n"},
        {"cd /tmp; readlink /proc/self/cwd", "/tmp\n"},
        // A thread's entry is a folder, as on Linux: readlink says nothing.
        {"readlink /proc/1/task/1; ls /proc/1/task", "1\n"},
        // The shell lists its own descriptors (a pipeline's ls would race
        // with the shell closing the pipe's ends).
        // (/proc/mounts is a link to self/mounts, as on Linux.)
        {"exec 5</proc/mounts; readlink /proc/$$/fd/5; for f in /proc/$$/fd/*; do [ ${f##*/} = 5 ] && echo 5; done",
         "/proc/[0-9]+/mounts\n5\n"},
        {"readlink /proc/self/fd/9", ""},  // no such descriptor
        {"cat /proc/self/cmdline | tr '\\0' ' '", "cat /proc/self/cmdline "},
        {"cat /proc/version", "Linux version 4\\.20\\.0-ziv #1 SMP .*\n"},
        {"cat /proc/uptime", "([0-9]+)\\.0 \\1\\.0\n"},
        {"cat /proc/stat", "cpu  [0-9]+ [0-9]+ [0-9]+ [0-9]+( 0){6}\n(cpu[0-9]+( [0-9]+){4}( 0){6}\n)+btime [0-9]+\n"},
        {"echo $(( $(grep -c '^cpu[0-9]' /proc/stat) == $(grep -c '^processor' /proc/cpuinfo) ))", "1\n"},
        // Size in bytes and resident pages, as statm counts them.
        {"set -- $(cat /proc/self/stat); v=${23}; r=${24}; set -- $(cat /proc/self/statm); "
         "echo $(( v == $1 * 4096 && r == $2 && r > 0 ))", "1\n"},
        {"grep -c . /proc/meminfo; grep -c '^[A-Za-z]*: *[0-9]* kB$' /proc/meminfo", "13\n13\n"},
        {"cat /proc/net/dev | wc -l; cat /proc/ziv/version", "3\n\n"},
        {"awk 'NR > 2 { print $1 }' /proc/net/dev; cat /proc/net/if_inet6; ls /proc/net",
         "lo:\n00000000000000000000000000000001 01 80 10 80       lo\ndev\nif_inet6\nroute\n"},
        {"ps | grep -c '^ *1 .*\\[init\\]$'", "1\n"},
    };
    for (const auto& c : cases) {
        kt::Run r = kt::sh(c.script);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << c.script << "\n" << r.out;
    }
}

// Lines as Linux writes them (tools that read them by column, or compare a
// map's device and inode with the file's, depend on it): addresses of at
// least eight digits, a file map's device and inode, and the name from the
// 74th column on; a line without a name ends after its inode.
TEST_F(ProcGuestTest, MapsShowProgramAndStack) {
    kt::Run r = kt::sh("stat -L -c '%i' /bin/busybox; cat /proc/self/maps; cat /proc/self/statm");
    auto l = lines(r.out);
    ASSERT_GE(l.size(), 4u) << r.out;
    const std::string inode = l[0];
    std::regex head("([0-9a-f]{8,}-[0-9a-f]{8,} [r-][w-][x-][ps] [0-9a-f]{8} ([0-9a-f]{2}):([0-9a-f]{2}) ([0-9]+) )(.*)");
    bool exec_text = false, stack = false;
    for (size_t i = 1; i + 1 < l.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l[i], m, head)) << l[i];
        const size_t at = l[i].find_first_not_of(' ', m.position(5));
        const std::string name = at == std::string::npos ? "" : l[i].substr(at);
        if (!name.empty()) EXPECT_EQ(at, 73u) << l[i];
        const bool file = name.find("/bin/busybox") != std::string::npos;
        if (file) {
            EXPECT_EQ(m[4], inode) << l[i];
            EXPECT_NE(m[2].str() + m[3].str(), "0000") << l[i];
        } else if (name == "[stack]" || name.empty()) {
            EXPECT_EQ(m[2].str() + m[3].str() + " " + m[4].str(), "0000 0") << l[i];
        }
        exec_text |= l[i].find("r-xp") != std::string::npos && file;
        stack |= name == "[stack]";
    }
    EXPECT_TRUE(exec_text) << r.out;
    EXPECT_TRUE(stack) << r.out;
    auto statm = words(l.back());
    ASSERT_EQ(statm.size(), 7u) << l.back();
    EXPECT_GT(std::stoul(statm[1]), 0u);
    EXPECT_GE(std::stoul(statm[0]), std::stoul(statm[1]));
    // Shared pages are of the resident ones; data is the private writable
    // size (the heap and stack at least), within the whole size.
    EXPECT_LE(std::stoul(statm[2]), std::stoul(statm[1]));
    EXPECT_GT(std::stoul(statm[5]), 0u);
    EXPECT_LE(std::stoul(statm[5]), std::stoul(statm[0]));
}

// The memory no file backs, named as Linux names it: the program break's
// pages as "[heap]", in lines of their own (the zeroed array before them
// unnamed; a page made read-only is the heap still), and shared anonymous
// memory as a deleted /dev/zero of the shared memory device, one inode for
// each object in every line of it, a forked child's too. (A native run's
// lines, static and dynamic, with addresses random or not.)
TEST_F(ProcGuestTest, MapsNameTheHeapAndSharedMemory) {
    for (bool dyn : {false, true}) {
        const std::string prog = kt::prog("maps_names", dyn);
        kt::Run r = kt::run(prog, {prog});
        EXPECT_EQ(r.out,
                  "the break's last byte: [[heap]], the line ends at the break 1, device 00:00 inode 0\n"
                  "the zeroed array: [] rw-p\n"
                  "a read-only page of the heap: [[heap]] r--p, 1 page; before it [[heap]] rw-p, after it [[heap]] "
                  "rw-p\n"
                  "shared: [/dev/zero (deleted)] rw-s device 00:01, an inode 1; its second line r--s, the same inode "
                  "1; another object's inode differs 1\n"
                  "the child's line: [/dev/zero (deleted)], the same inode 1\n"
                  "listed again: the same inode 1\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

TEST_F(ProcGuestTest, DescriptorOutlivesItsProcess) {
    kt::Run r = kt::sh("sleep 5 & p=$!; exec 7</proc/$p/stat; kill -9 $p; wait; cat <&7; ls /proc/$p 2>&1");
    EXPECT_NE(r.out.find("No such process"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
}

TEST_F(ProcGuestTest, CpuinfoCount) {
    long host = sysconf(_SC_NPROCESSORS_ONLN);
    struct Case {
        const char* value;
        long blocks;
    } cases[] = {{"2", 2}, {"0", host}, {"lots", host}, {nullptr, host}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("ZIV_FAKE_NCPU", c.value, 1);
        else
            unsetenv("ZIV_FAKE_NCPU");
        kt::Run r = kt::sh("grep -c '^processor' /proc/cpuinfo; grep -c '^$' /proc/cpuinfo; head -9 /proc/cpuinfo");
        auto l = lines(r.out);
        ASSERT_EQ(l.size(), 11u) << r.out;
        EXPECT_EQ(l[0], std::to_string(c.blocks)) << (c.value ? c.value : "unset");
        EXPECT_EQ(l[1], std::to_string(c.blocks));
        EXPECT_EQ(l[3], "BogoMIPS\t: 48.00");
        EXPECT_EQ(l[4], "Features\t: fp asimd evtstrm aes pmull atomics fphp asimdhp");
        EXPECT_EQ(l[6], "CPU architecture: 8");
    }
    unsetenv("ZIV_FAKE_NCPU");
}

// ---- driven directly as init ----

class ProcKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        mount_proc();
        current = kt::init_task();
    }
    std::string read_all(const char* path) {
        struct fd* f = generic_open(path, O_RDONLY_, 0);
        if (IS_ERR(f)) return "error " + std::to_string(PTR_ERR(f));
        std::string out;
        char buf[1000];
        ssize_t n;
        while ((n = f->ops->pread(f, buf, sizeof(buf), (int64_t)out.size())) > 0) out.append(buf, (size_t)n);
        fd_close(f);
        return n < 0 ? "error " + std::to_string(n) : out;
    }
};

TEST_F(ProcKernelTest, PositionedReadRegeneratesText) {
    std::string whole = read_all("/proc/cpuinfo");
    ASSERT_GT(whole.size(), 150u);
    struct fd* f = generic_open("/proc/cpuinfo", O_RDONLY_, 0);
    ASSERT_FALSE(IS_ERR(f));
    char buf[100];
    EXPECT_EQ(f->ops->pread(f, buf, 100, 50), 100);
    EXPECT_EQ(std::string(buf, 100), whole.substr(50, 100));
    EXPECT_EQ(f->ops->pread(f, buf, 100, (int64_t)whole.size()), 0);
    EXPECT_EQ(f->ops->lseek(f, 0, 2), (int64_t)whole.size());
    fd_close(f);
}

TEST_F(ProcKernelTest, Errors) {
    struct Case {
        const char* path;
        int flags;
        int err;
    } opens[] = {
        {"/proc/nothing", O_RDONLY_, -ENOENT},
        {"/proc/cpuinfo/x", O_RDONLY_, -ENOTDIR},
        {"/proc/1/task/1", O_RDONLY_ | O_NOFOLLOW_ | O_DIRECTORY_, 0},  // a folder, as on Linux
        {"/proc/1/fd/77", O_RDONLY_, -ENOENT},
        {"/proc/999999", O_RDONLY_, -ENOENT},
    };
    for (const auto& c : opens) {
        struct fd* f = generic_open(c.path, c.flags, 0);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, c.err) << c.path;
        if (!IS_ERR(f)) fd_close(f);
    }
    char buf[64];
    EXPECT_EQ(generic_readlinkat(AT_PWD, "/proc/cpuinfo", buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(generic_readlinkat(AT_PWD, "/proc/1/task/1", buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(generic_unlinkat(AT_PWD, "/proc/cpuinfo"), -EPERM);

    struct fd* dir = generic_open("/proc", O_RDONLY_, 0);
    ASSERT_FALSE(IS_ERR(dir));
    EXPECT_EQ(dir->ops->pread(dir, buf, sizeof(buf), 0), -EISDIR);
    // A folder seeks in its listing (rewinddir, seekdir), never before it.
    EXPECT_EQ(dir->ops->lseek(dir, 0, 0), 0);
    EXPECT_EQ(dir->ops->lseek(dir, -1, 0), -EINVAL);
    fd_close(dir);

    struct fd* file = generic_open("/proc/meminfo", O_RDWR_, 0);
    ASSERT_FALSE(IS_ERR(file));
    EXPECT_EQ(file->ops->pwrite(file, "x", 1, 0), -EPERM);
    fd_close(file);

    struct fd* mem = generic_open("/proc/1/mem", O_RDONLY_, 0);
    ASSERT_FALSE(IS_ERR(mem));
    EXPECT_EQ(mem->ops->lseek(mem, 0, 2), -EINVAL);
    EXPECT_EQ(mem->ops->lseek(mem, -1, 0), -EINVAL);
    fd_close(mem);
}

TEST_F(ProcKernelTest, MemReadsAndWritesTheTasksMemory) {
    uint64_t addr = kt::guest_alloc(4096);
    ASSERT_EQ(user_write(addr, "before", 6), 0);
    struct fd* f = generic_open("/proc/1/mem", O_RDWR_, 0);
    ASSERT_FALSE(IS_ERR(f));
    char buf[6];
    EXPECT_EQ(f->ops->pread(f, buf, 6, (int64_t)addr), 6);
    EXPECT_EQ(std::string(buf, 6), "before");
    EXPECT_EQ(f->ops->pwrite(f, "after!", 6, (int64_t)addr), 6);
    ASSERT_EQ(user_read(addr, buf, 6), 0);
    EXPECT_EQ(std::string(buf, 6), "after!");
    EXPECT_EQ(f->ops->pread(f, buf, 6, 0x10), -EIO) << "unmapped, as Linux answers";
    fd_close(f);
}

TEST_F(ProcKernelTest, MountsEscapesAndFlags) {
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "t\\1", "/tmp/a b", "size=1", 1 | 8), 0);
    unlock(&mounts_lock);
    std::string text = read_all("/proc/mounts");
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/a b"), 0);
    unlock(&mounts_lock);
    EXPECT_NE(text.find("t\\1341 /tmp/a\\040b tmpfs ro,noexec,size=1 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("proc /proc proc rw 0 0\n"), std::string::npos) << text;
}

TEST_F(ProcKernelTest, MeminfoFromHostFigures) {
    std::string text = read_all("/proc/meminfo");
    uint64_t total = get_mem_usage().total;
    if (total > 0x100000000ull) total = 0x100000000ull;
    char want[64];
    snprintf(want, sizeof(want), "MemTotal:       %8llu kB\n", (unsigned long long)(total / 1000));
    EXPECT_EQ(text.substr(0, strlen(want)), want);
}

// Hooks of the embedding application behind the defaults directories.
char** test_keys() {
    char** keys = (char**)calloc(3, sizeof(char*));
    keys[0] = strdup("com.example.k1");
    keys[1] = strdup("plain");
    return keys;
}
char* test_friendly(const char* key) { return strcmp(key, "com.example.k1") == 0 ? strdup("Nice") : nullptr; }
char* test_underlying(const char* name) { return strcmp(name, "Nice") == 0 ? strdup("com.example.k1") : nullptr; }
bool test_get(const char* key, char** data, size_t* len) {
    std::string v = std::string("value of ") + key;
    *data = strdup(v.c_str());
    *len = v.size();
    return true;
}
std::string last_set;
bool test_set(const char* key, const char* data, size_t len) {
    last_set = std::string(key) + "=" + std::string(data, len);
    return true;
}

TEST_F(ProcKernelTest, DefaultsDirectories) {
    EXPECT_EQ(read_all("/proc/ziv/.defaults/plain"), "error -2") << "no keys without the hooks";
    get_all_defaults_keys = test_keys;
    get_friendly_name = test_friendly;
    get_underlying_name = test_underlying;
    get_user_default = test_get;
    EXPECT_EQ(read_all("/proc/ziv/.defaults/plain"), "value of plain");
    EXPECT_EQ(read_all("/proc/ziv/defaults/Nice"), "value of com.example.k1");
    char target[64];
    ssize_t n = generic_readlinkat(AT_PWD, "/proc/ziv/defaults/Nice", target, sizeof(target));
    EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), "../.defaults/com.example.k1");

    struct fd* f = generic_open("/proc/ziv/.defaults/plain", O_WRONLY_, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->ops->pwrite(f, "new", 3, 0), -EIO) << "no set hook";
    set_user_default = test_set;
    EXPECT_EQ(f->ops->pwrite(f, "new", 3, 0), 3);
    EXPECT_EQ(last_set, "plain=new");
    fd_close(f);
    EXPECT_EQ(generic_unlinkat(AT_PWD, "/proc/ziv/.defaults/plain"), -EIO) << "no remove hook";

    struct fd* dir = generic_open("/proc/ziv/defaults", O_RDONLY_, 0);
    ASSERT_FALSE(IS_ERR(dir));
    std::vector<std::string> names;
    dir_entry e{};
    while (dir->ops->readdir(dir, &e) == 1) names.push_back(e.name);
    fd_close(dir);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Nice"}));

    get_all_defaults_keys = nullptr;
    get_friendly_name = nullptr;
    get_underlying_name = nullptr;
    get_user_default = nullptr;
    set_user_default = nullptr;
}

}  // namespace
