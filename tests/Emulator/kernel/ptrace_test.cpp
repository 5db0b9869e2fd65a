// Tracing under the kernel: a real aarch64 tracer program and strace.
// (qemu-user cannot trace its guests, so the expectations are Linux's own
// system-call numbers, results and wait encodings.)
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "guest_env.h"

namespace {

#define REQUIRE_GUEST() ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program"

// PTRACE_TRACEME and exec, then PTRACE_SYSCALL through a freestanding
// program: the text it writes is changed in its memory, one call is
// skipped and one result replaced through the register sets, a signal is
// dropped, and its forked child is traced from its first instruction and
// reported to the tracer's wait although the tracer is not its parent.
TEST(Ptrace, TracerStepsSystemCallsOfAChildAndItsChild) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("ptrace", dyn), {"ptrace", "syscalls"});
        EXPECT_EQ(r.out,
                  "after exec: 0x57f\nsetoptions 0, bad options -22\n"
                  "TRACEE says hi\ngetppid 4242\nclose -9\nsurvived SIGUSR1\nchild status 1792\n"
                  "-- tracee --\n"
                  "enter 64(1, \"tracee says hi\") vm_readv 15 same\nexit 64 = 15\n"
                  "enter 64(1, \"skipped\") vm_readv 8 same\nexit -1 = 1\n"
                  "enter 173(0)\nexit 173 = tracer\n"
                  "enter 57(-1)\nexit 57 = -9\n"
                  "enter 172(0)\nexit 172 = tracee\n"
                  "enter 129(tracee, 10)\nexit 129 = 0\nsignal 10 code 0 from itself 1\n"
                  "enter 220(17)\nfork event, message is the child 1\nexit 220 = child\n"
                  "enter 260(child)\nexit 260 = child\n"
                  "enter 94(42)\nevent 6 message 0x2a00\nexited 42\n"
                  "-- its child --\n"
                  "signal 19 code 0 from itself 0\nenter 94(7)\nevent 6 message 0x700\nexited 7\n"
                  "writes 15, SIGCHLD stops 1, x7 wrong 0, syscall info wrong 0\n")
            << dyn;
        EXPECT_EQ(r.status, 0);
    }
}

// PTRACE_SEIZE and PTRACE_INTERRUPT of a child spinning in translated
// code, PTRACE_DETACH and PTRACE_ATTACH, SIGKILL of a stopped tracee and
// the refusals; a breakpoint written over code the child already ran
// stops it there, and it runs on once the instruction is back; calls a
// stop breaks off run on afterwards; PTRACE_O_EXITKILL. Requests come
// only from the tracing thread, and a tracee whose tracer left in the
// middle of a single step runs on; single steps through calls and returns
// that ran chained go one instruction each. Code written while other threads of
// the process run it is what they run next: a breakpoint in a loop a
// sibling runs stops the sibling, and a thread single-stepped beside an
// untraced one running the same loop steps on, also for a thousand and
// more steps with interrupts between. /proc/PID/mem is open to
// a process that may trace the owner and closed to one with other ids.
// A debugger's reads reach pages the tracee may not read, whose own read
// of them faults, but not a shared file map's page past the file's end.
// A tracee listening in its group's stop (PTRACE_LISTEN) that a SIGCONT
// continues traps again, once (an event stop), before it stops for the
// SIGCONT, also when the SIGCONT comes at once after the listen or while
// its tracer still holds it in the group stop's report; PTRACE_INTERRUPT traps one
// listening at once (showing the stop's signal), to be let run on or
// detached, when it stays stopped with its group for its parent; a listen
// in a trap outside a group stop holds the tracee through other signals
// until a SIGCONT or an interrupt. Each traced thread of a process reports
// its own stop in the group's, runs on in it once let go, and traps for
// the SIGCONT. A tracer apart from the parent is shown the stop's signal
// after the parent's wait took the stop, and a tracee it left listening
// in a trap runs once it exits; one let run on in the stop stops again for
// a new stop signal; a SIGCONT traps each seized thread before it is
// delivered. A signal given with the resume from an interrupt's trap is
// dropped, and a seized tracee's group-stop report's siginfo tells the
// stop. A call a signal broke off shows its tracer at its exit stop how it
// may go on (x0 -512, -514 or -516, or -4 for one that never goes on) and,
// with the signal taken away at its stop, is made again by its own number
// or through restart_syscall, or answers EINTR; one its tracer answers
// there gives that answer. In the stops of a call a SIGSTOP broke off x8
// is the call's own number until it runs again. All as a native run on
// Linux shows.
TEST(Ptrace, AttachInterruptDetachAndBreakpoints) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    const struct {
        const char* what;
        const char* out;
    } cases[] = {
        {"attach",
         "seize 0\npeek while running ESRCH\ninterrupt 0\ninterrupted: 0x80057f, spinning 1, state t\ndetach 0\n"
         "attach 0\nattached: 0x137f, state t\nattach again EPERM\nkilled: signalled 1 by 9\n"
         "attach init EPERM, self EPERM, nobody ESRCH, cont untraced ESRCH\n"},
        {"listen",
         "signal stop: 0x137f, state t\ngroup stop: 0x80137f, state t\nlisten 0\nlistening: state t\n"
         "continued: 0x80057f, siginfo 0 signal 5 code 0x8005\nthen: 0x127f, siginfo 0 signal 18 code 0\n"
         "trapped first: a SIGCONT at once after the listen 20 of 20, during the trap then a continue 20 of 20,"
         " then a listen 20 of 20, once listening 20 of 20\nkilled: signalled 1 by 9\n"},
        {"interrupt-listening",
         "listening: state t, interrupt 0\nlistening: trapped 1 0x80137f, signal 19 code 0x8013\nlet go: runs 1\n"
         "running in the stop: trapped 1 0x80137f, signal 19 code 0x8013\n"
         "listening again: trapped 1 0x80137f, signal 19 code 0x8013\ndetach 0: state T\n"
         "stopped for its parent 1 0x137f\ncontinued: runs 1, for its parent 1 0xffff\nkilled: signalled 1 by 9\n"},
        {"listen-trap",
         "the SIGCONT's trap 0x80057f, listen 0: state t\na SIGUSR1 reported 0\n"
         "a SIGCONT: trapped 1 0x80057f, signal 5 code 0x8005\nlisten 0, state t\n"
         "an interrupt: trapped 1 0x80057f, signal 5 code 0x8005\nthen: 0xa7f 0x127f\n"
         "listen at a signal's stop -1 errno 5\nlet go: runs 1\nkilled: signalled 1 by 9\n"},
        {"resume-with-signal", "trap 0x80057f, then 0x127f, let go: runs 1, reported again 0\nkilled: signalled 1 by 9\n"},
        {"thread-group-stop",
         "stopped: main thread 0x80137f, other thread 0x80137f\nlet go in the stop: both run 1\n"
         "continued: main thread 0x80057f, other thread 0x80057f\n"
         "delivered: SIGSTOP 1, SIGCONT 1 (after its thread's trap 1)\n"
         "killed: signalled 1 by 9\n"},
        {"tracer-apart",
         "group stop 0x80137f\nthe parent's wait 1 0x137f\n"
         "interrupted after the parent's wait: trapped 1 0x80137f, signal 19 code 0x8013\n"
         "a SIGCONT: trapped 1 0x80057f, signal 5 code 0x8005\nlisten 0: state t\ntracer ended 1: runs 1\n"
         "killed: signalled 1 by 9\n"},
        {"stop-after-let-go",
         "let go: runs 1\na SIGCONT: 0x80057f then 0x127f\nlet go again: runs 1\na SIGSTOP: reported 1 0x137f\ndelivered: reported 1 0x80137f\nlistening: runs 0\n"
         "killed: signalled 1 by 9\n"},
        {"event-stop-signals",
         "group stop: siginfo 0 signal 19 code 0x8013\n"
         "in the stop: interrupted 1 0x80137f, given SIGUSR1: runs 1, reported 0\n"
         "running: interrupted 1 0x80057f, given SIGUSR1: runs 1, reported 0\nkilled: signalled 1 by 9\n"},
        {"breakpoint",
         "stopped 0x137f, poke 0\nbreakpoint: 0x57f at target 1, code 1\nchild: target gave 4 and 7\n"
         "child ended 0\n"},
        {"broken-off",
         "read broken off: exit stop 1, x0 -512, its own number 1\n  stopped for 10, then enters itself\n"
         "nanosleep broken off: exit stop 1, x0 -516, its own number 1\n  stopped for 10, then enters restart_syscall\n"
         "ppoll broken off: exit stop 1, x0 -514, its own number 1\n  stopped for 10, then enters itself\n"
         "epoll_pwait broken off: exit stop 1, x0 -4, its own number 1\n  stopped for 10, then enters exit_group\n"
         "read answered 7 by its tracer: exited 1 with 7\n"},
        {"stopped-call",
         "nanosleep: the SIGSTOP's stop 0x137f, its own number 1\n  the group's stop 0x137f, its own number 1\n"
         "  made again, a SIGUSR1's stop 0xa7f: x8 restart_syscall\n"
         "read: the SIGSTOP's stop 0x137f, its own number 1\n  the group's stop 0x137f, its own number 1\n"
         "  made again, a SIGUSR1's stop 0xa7f: x8 its own number\n"},
        {"blocked",
         "interrupted in read: 0x80057f\ninterrupted in nanosleep: 0x80057f, detach 0\nchild exit 65\n"
         "exit-kill: seized 1, tracee signalled 1 by 9\n"},
        {"step",
         "peek from the tracer's other thread ESRCH, from itself 0\nsteps 20, traps 20\n"
         "stepped process: exited 1 status 0\ntracer left mid-step 0\nits tracee: exited 1 status 0, signalled 0\n"},
        {"stepcalls", "steps through calls 64, wrong 0, in a callee 1\n"},
        {"mem",
         "undumpable parent's memory refused to its child; dropped root 1; parent's memory: read refused, write refused; own memory read 1\nparent's word still 5\n"
         "root into its child: wrote 8, read back 42 (8), child exit 42\n"},
        {"threads",
         "breakpoint in a running sibling's loop: rounds 30, hits 30, wrong 0\nits process: exited 1 status 0\n"
         "stepping beside an untraced sibling: steps 200, traps 200, outside the loop 0, sibling ran on 1\n"
         "its process: exited 1 status 0\n"},
        {"guard",
         "peek written page 0x5eed errno 0\npeek untouched page 0 errno 0\nproc mem 8 0x600d\nvm_readv -1 errno 14\n"
         "past a file's end: peek -1 errno 5, poke -1 errno 5\n"
         "shared, file open to read: poke -1 errno 5, /proc mem write -1 errno 5; file aaaaaaaaa, tracee's map "
         "aaaaaaaaa, own map a\n"
         "shared, file open to read and write: poke -1 errno 5, /proc mem write -1 errno 5; file aaaaaaaaa, tracee's "
         "map aaaaaaaaa, own map a\n"
         "shared anonymous: poke -1 errno 5, /proc mem write -1 errno 5; file -, tracee's map aaaaaaaaa, own map a\n"
         "private, file open to read: poke 0 errno 0, /proc mem write 1 errno 0; file aaaaaaaaa, tracee's map "
         "BBBBBBBBZ, own map a\n"
         "poke 0 0, read back 0x7777 0x8888\nstopped 0xb7f: signal 11 code 2 at the page 1\n"
         "step into it 0, stopped 0xb7f: signal 11 code 2 at the page 1, pc there 1\nsignalled 1 by 11\n"},
        {"crowd",
         "crowd: rounds 40, interrupt stops 40, steps over 1200 1, refused 0, lost 0, odd 0, twice 0, outside 0\n"
         "crowd's process: exited 1 status 0, signalled 0\n"},
        {"crowd3",
         "crowd: rounds 40, interrupt stops 40, steps over 1200 1, refused 0, lost 0, odd 0, twice 0, outside 0\n"
         "crowd's process: exited 1 status 0, signalled 0\n"},
    };
    for (const auto& c : cases) {
        kt::Run r = kt::run(kt::prog("ptrace"), {"ptrace", c.what});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
    }
}

// strace -f: the shell's calls from its execve to its exit_group, the
// child it forks attached from its first call (its execve of true, its
// exit), the SIGCHLD the shell gets as Linux fills it in, and the shell's
// own output in between.
TEST(Ptrace, StraceFollowsAShellAndItsChild) {
    REQUIRE_GUEST();
    kt::Run r = kt::run("/usr/bin/strace", {"strace", "-f", "/bin/sh", "-c", "/bin/true; echo done"});
    const std::string& o = r.out;
    EXPECT_EQ(o.rfind("execve(\"/bin/sh\", [\"/bin/sh\", \"-c\", \"/bin/true; echo done\"], ", 0), 0u) << o;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o, m, std::regex("strace: Process ([0-9]+) attached"))) << o;
    std::string child = m[1];
    std::string tag = "[pid " + std::string(child.size() < 5 ? 5 - child.size() : 0, ' ') + child + "] ";
    for (const std::string& want :
         {tag + "execve(\"/bin/true\", [\"/bin/true\"], ", tag + "exit_group(0)", tag + "+++ exited with 0 +++\n",
          "--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=" + child + ", si_uid=0, si_status=0, ",
          std::string("getuid()                                = 0\n"),
          std::string("write(1, \"done\\n\", 5done\n)                   = 5\n")})
        EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
    // The child's execve returns 0 to it (finished on its own line or
    // resumed after the parent's calls came in between).
    EXPECT_TRUE(std::regex_search(o, std::regex("\\[pid +" + child + "\\] (execve\\(\"/bin/true\".*|<\\.\\.\\. execve resumed>.*) = 0\n")))
        << o;
    const std::string end = "= ?\n+++ exited with 0 +++\n";
    EXPECT_TRUE(o.size() > end.size() && o.compare(o.size() - end.size(), end.size(), end) == 0) << o;
    EXPECT_EQ(r.status, 0);
}

// strace -p: seized and interrupted in the middle of its sleep, the
// program sleeps on for what was left of it (by restart_syscall, as on
// Linux; strace names the call it resumes from what the stop shows) and is
// followed to its end.
TEST(Ptrace, StraceAttachesToASleepingProcess) {
    REQUIRE_GUEST();
    kt::Run r = kt::run("/bin/sh", {"sh", "-c", "/bin/sleep 2 & /bin/sleep 1; /usr/bin/strace -p $!; echo strace $?"});
    EXPECT_TRUE(std::regex_match(r.out, std::regex("/usr/bin/strace: Process [0-9]+ attached\n"
                                                   "restart_syscall\\(<\\.\\.\\. resuming interrupted [a-z_0-9]+ \\.\\.\\.>\\) = 0\n"
                                                   "(close\\([12]\\) += 0\n)*exit_group\\(0\\) += \\?\n\\+\\+\\+ exited with 0 \\+\\+\\+\n"
                                                   "strace 0\n")))
        << r.out;
}

// gdb from the developer tools, with its libraries, Python and data there.
const std::vector<std::string> kGdb = {"LD_LIBRARY_PATH=/opt/usr/lib/aarch64-linux-gnu:/opt/lib/aarch64-linux-gnu",
                                       "PYTHONHOME=/opt/usr", "/opt/usr/bin/gdb", "-nx", "-batch",
                                       "--data-directory=/opt/usr/share/gdb"};

kt::Run gdb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), kGdb.begin(), kGdb.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::run("/bin/busybox", argv);
}

// gdb starts a program through the shell, stops it at the signal it dies
// of and walks its stack; stops at breakpoints (static and through the
// dynamic loader, whose library events it steps over), steps single
// instructions into a call and continues.
TEST(Ptrace, GdbRunsStopsStepsAndWalksTheStack) {
    REQUIRE_GUEST();
    ASSERT_FALSE(kt::developer_tools().empty()) << "no developer tools archive (run scripts/bootstrap)";
    const std::string crash = "\nProgram received signal SIGSEGV, Segmentation fault\\.\n"
                              "0x[0-9a-f]+ in store \\(\\)\n#0  0x[0-9a-f]+ in store \\(\\)\n"
                              "#1  0x[0-9a-f]+ in level \\(\\)\n#2  0x[0-9a-f]+ in main \\(\\)\n";
    const struct {
        bool dyn;
        std::vector<std::string> commands;
        std::string out;
    } cases[] = {
        {false, {"run", "bt"}, "about to crash\n" + crash},
        {false, {"break main", "run", "bt"},
         "Breakpoint 1 at 0x([0-9a-f]+)\n\nBreakpoint 1, 0x0*\\1 in main \\(\\)\n#0  0x0*\\1 in main \\(\\)\n"},
        {false, {"break level", "run", "stepi", "stepi", "info registers pc", "continue", "bt"},
         "Breakpoint 1 at 0x[0-9a-f]+\nabout to crash\n\nBreakpoint 1, 0x[0-9a-f]+ in level \\(\\)\n"
         "0x[0-9a-f]+ in store \\(\\)\n0x[0-9a-f]+ in store \\(\\)\npc +0x([0-9a-f]+) +0x\\1 <store\\+4>\n" + crash},
        {true, {"break level", "run", "bt", "continue", "bt"},
         "Breakpoint 1 at 0x[0-9a-f]+\n\\[Thread debugging using libthread_db enabled\\]\n"
         "Using host libthread_db library \"/lib/aarch64-linux-gnu/libthread_db.so.1\"\\.\nabout to crash\n\n"
         "Breakpoint 1, 0x0*([0-9a-f]+) in level \\(\\)\n#0  0x0*\\1 in level \\(\\)\n#1  0x[0-9a-f]+ in main \\(\\)\n" +
             crash},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& command : c.commands) {
            args.push_back("-ex");
            args.push_back(command);
        }
        args.push_back(kt::prog("crash", c.dyn));
        kt::Run r = gdb(args);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.commands[0] << "\n" << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// gdb -p: attached to a process asleep in a call, it shows where it
// sleeps and detaches, and the process sleeps on and ends as it would
// have.
TEST(Ptrace, GdbAttachesToASleepingProcess) {
    REQUIRE_GUEST();
    ASSERT_FALSE(kt::developer_tools().empty()) << "no developer tools archive (run scripts/bootstrap)";
    // gdb itself takes seconds to start under translation on a busy
    // machine (over twelve under the address sanitizer, with every
    // translation checked against all matchers); the sleeper must outlive
    // that or the attach finds no process.
    std::string command = "/bin/sleep 30 & /bin/sleep 1;";
    for (const std::string& word : kGdb) command += " " + word;
    command += " -p $! -ex bt -ex detach; wait $!; echo sleep $?";
    kt::Run r = kt::run("/bin/sh", {"sh", "-c", command});
    EXPECT_NE(r.out.find(" in clock_nanosleep () from /lib/aarch64-linux-gnu/libc.so.6\n#0  0x"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("#1  0x[0-9a-f]+ in nanosleep \\(\\) from /lib/aarch64-linux-gnu/libc\\.so\\.6\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[Inferior 1 \\(process [0-9]+\\) detached\\]\nsleep 0\n$"))) << r.out;
}

// A process whose threads are all traced (by a tracer that is not its
// parent) has a thread other than the main one exec: the tracer sees the
// third thread end with status 0 and the exec stop under the process's pid
// with the exec'ing thread's former id, and no end of the main thread
// before it; with exit stops asked for as well, the two threads the exec
// ends stop at their exits first (message 0) and the exec waits for them,
// also while the tracer holds them longer than the kernel waits for a
// thread that does not end. A main thread that ends alone before another
// thread's exec is not reported at all. Then a thread calls exit_group and
// its tracer holds it in its exit stop while another thread is told to
// exec and the process and the thread are sent SIGKILL: the exit is
// settled at that stop, the kills are dropped, the main thread stops at
// its exit too, nothing execs, and the process ends with the exit's code.
// With many threads running guest code or calls when one calls exit_group,
// each stops at its exit, round after round. (Linux's answers, from the
// same program run natively.)
TEST(Ptrace, ExecFromAThreadAndAnExitGroupHeldAtItsStop) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("ptrace"), {"ptrace", "exec"});
    const std::string exec_stop = "  main thread: exec stop, former thread the exec'ing thread\n";
    EXPECT_EQ(r.out,
              "exec from a thread:\n  other thread exited 0\n" + exec_stop +
                  "  main thread exited 3\n  process ended 3\n"
                  "exec from a thread, exits traced:\n"
                  "  main thread: exit stop, message 0\n  other thread: exit stop, message 0\n"
                  "  other thread exited 0\n" + exec_stop +
                  "  main thread: exit stop, message 0x300\n  main thread exited 3\n  process ended 3\n"
                  "exec after the main thread ended:\n  nothing to wait for yet 1\n" + exec_stop +
                  "  main thread exited 3\n  process ended 3\n"
                  "exec and kills while an exit_group is held:\n"
                  "  other thread: exit stop 1, message 0x700\n  main thread: exit stop 1, message 0x700\n"
                  "  still held 1\n  other thread exited 7\n  main thread exited 7\n  process ended 7\n"
                  "exit_group held while the main thread runs:\n"
                  "  other thread: exit stop 1, message 0x700\n  main thread: exit stop 1, message 0x700\n"
                  "  still held 1\n  other thread exited 7\n  main thread exited 7\n  process ended 7\n");
    EXPECT_EQ(r.status, 0);
    r = kt::run(kt::prog("ptrace"), {"ptrace", "exit-crowd"});
    EXPECT_EQ(r.out, "exit_group among 25 running threads: all stopped at their exits 4 of 4 times, ended with its code 4\n");
    EXPECT_EQ(r.status, 0);
}

// A signal sent to a tracee held at the entry of a sigtimedwait for other
// signals ends the wait at once with EINTR, as it would any wait, and is taken: the
// tracer sees its signal stop, and the tracee ends by it (Linux's wait
// statuses).
TEST(Ptrace, SignalPendingAtAWaitsEntryEndsTheWait) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_wait_pending"), {"raw_wait_pending"});
    EXPECT_EQ(r.out, "stopped 4991\nat the call's entry 1407\ncall 137\nat the call's exit 1407\nresult -4\nsignal stop 3967\nended 15\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
