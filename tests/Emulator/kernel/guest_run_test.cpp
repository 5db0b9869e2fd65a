// Real aarch64 programs on the kernel, compared with qemu-aarch64.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Emulator/fs/fs.h"
#include "Emulator/jit/diag.h"
#include "Emulator/jit/offload.h"
#include "Emulator/kernel/offload.h"
#include "Emulator/kernel/socket.h"
#include "guest_env.h"

namespace {

// Every guest case needs a guest that runs at all: one that does not is a
// failure, never a skipped case.
#define REQUIRE_GUEST() ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program"

// Freestanding programs on raw system calls: output and exit status equal
// to qemu's. One test each, so that a slow one (under the sanitizer) has a
// time limit of its own.
struct RawCase {
    const char* name;
    int status;
};
constexpr RawCase raw_cases[] = {
    {"raw_basic", 0x300}, {"raw_proc", 0},   {"raw_signal", 0x700},
    {"raw_mem", 0x900},   {"raw_thread", 0}, {"raw_misc", 0}, {"raw_stop", 0},
    {"raw_paths", 0},     {"raw_files", 0},  {"raw_meta", 0},
    {"raw_handles", 0},   {"raw_loop_fault", 0}, {"raw_round_fault", 0},
    {"raw_round_signal", 0}, {"raw_deflate_fault", 0}, {"raw_crc_signal", 0},
    {"raw_jump_round", 0}, {"raw_mac_signal", 0}, {"raw_rename_fault", 0},
    {"raw_prot_fault", 0}, {"raw_digit_loop", 0}, {"raw_copy_out", 0}, {"raw_partition", 0},
    {"raw_call_copies", 0}, {"raw_schedule", 0}, {"raw_schedule_vec", 0}, {"raw_schedule_flush", 0},
    {"raw_schedule_vec_step", 0}, {"raw_got_calls", 0}, {"raw_sort_code_writes", 0}, {"raw_own_page", 0},
    {"raw_truncated_code", 0}, {"raw_stub_past_end", 0}, {"raw_code_race", 0}, {"raw_map_layers", 0}, {"raw_no_handler_restart", 0},
    {"raw_timer_locks", 0}, {"raw_group_stop", 0},
    {"raw_stop_exit", 0}, {"raw_stop_report", 0},
};

class RawProgram : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawProgram, MatchesQemu) {
    // raw_got_calls writes its own read-only page through /proc/self/mem.
    ASSERT_EQ(kt::mount_proc(), 0);
    const RawCase& c = GetParam();
    kt::Run r = kt::run(kt::prog(c.name), {c.name});
    kt::Run q = kt::qemu({kt::prog(c.name)});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(q.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(GuestRun, RawProgram, ::testing::ValuesIn(raw_cases),
                         [](const ::testing::TestParamInfo<RawCase>& i) { return std::string(i.param.name); });

// A stop is reported once every thread has stopped: a thread in its vfork's
// wait holds the report back until its child has ended, every thread shows
// T at once, and SIGCHLD says CLD_STOPPED (nothing with SA_NOCLDSTOP).
// qemu-user makes a vfork a fork and tells of stops whatever the parent's
// flags, so Linux's answer is written out (a native run of the same code).
TEST(GuestRun, AStopIsReportedOnceEveryThreadHasStopped) {
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("raw_stop_report"), {"raw_stop_report", "report"});
    EXPECT_EQ(r.out,
              "stopped 1\nthe vfork child had ended 1\nevery thread shows T 1\nSIGCHLD: 17 code 5 status 19\n"
              "stopped again 1\nSIGCHLD with SA_NOCLDSTOP: -11\n");
    EXPECT_EQ(r.status, 0);
}

// A socket call broken off by a stop or by a handler with SA_RESTART goes
// on, unless the socket has a timeout for its direction: then it answers
// EINTR (recv, recvfrom, recvmsg, read and accept with SO_RCVTIMEO; send,
// write and sendmsg with SO_SNDTIMEO), as qemu-user and Linux answer.
TEST(GuestRun, SocketCallsWithATimeoutAnswerEintrAfterAStopOrAHandler) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("socket_timeouts"), {"socket_timeouts"});
    kt::Run q = kt::qemu({kt::prog("socket_timeouts")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
}

// A receive with a receive timeout waits it out: an empty local stream's
// and datagram socket's recv, read and recvmsg answer EAGAIN, a
// MSG_WAITALL receive the bytes it has; one with input answers at once. A
// negative time never waits, a timeout set back to none waits for the
// input, an accepted TCP connection has its listener's timeout (a local
// one none), and a listening socket's receive answers at once. The lines
// are a native run's.
TEST(GuestRun, ReceivesWaitTheirTimeoutOut) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("receive_timeouts"), {"receive_timeouts"});
    EXPECT_EQ(r.out,
              "empty local stream           recv   : -11, after the timeout\n"
              "local stream, all of 100     recv   : 10, after the timeout\n"
              "local stream holding 10      recv   : 10, before the timeout\n"
              "empty datagram socket        recv   : -11, after the timeout\n"
              "empty local stream           read   : -11, after the timeout\n"
              "local stream holding 10      read   : 20, before the timeout\n"
              "empty datagram socket        read   : -11, after the timeout\n"
              "empty local stream           recvmsg: -11, after the timeout\n"
              "local stream, all of 100     recvmsg: 10, after the timeout\n"
              "local stream holding 10      recvmsg: 10, before the timeout\n"
              "empty datagram socket        recvmsg: -11, after the timeout\n"
              "negative timeout             recv   : -11, before the timeout\n"
              "timeout set back to none     recv   : 10, after the timeout\n"
              "accepted TCP stream          recv   : -11, after the timeout\n"
              "TCP listener                 recv   : -107, before the timeout\n"
              "TCP listener, shut           recv   : -107, before the timeout\n"
              "accepted local stream        recv   : 10, after the timeout\n"
              "local listener               recv   : -22, before the timeout\n"
              "local listener, shut         recv   : -22, before the timeout\n");
    EXPECT_EQ(r.status, 0);
}

// Maps at the address asked for. qemu-user takes MAP_FIXED_NOREPLACE as a
// hint (it maps elsewhere over a range in use), so only the fixed lines are
// compared with it and the whole of Linux's answer is written out.
TEST(GuestRun, MapsGoWhereAsked) {
    kt::Run r = kt::run(kt::prog("raw_map_fixed"), {"raw_map_fixed"});
    kt::Run q = kt::qemu({kt::prog("raw_map_fixed")});
    const std::string fixed = "fixed large map on a free range where asked 1\nold page where asked 1\nfixed large map where asked 1\nits first byte 0\nits far byte 7\n";
    EXPECT_EQ(q.out.substr(0, fixed.size()), fixed);
    EXPECT_EQ(r.out, fixed + "no replace over a page in use -17\nthe page's byte 42\n"
                             "no replace on a free range where asked 1\nunaligned -22\n");
    EXPECT_EQ(r.status, 0);
}

// mremap moves a map where it cannot grow in place, or to where it is
// asked: every kind of page keeps its bytes and its kind (see
// raw_mremap), the old place is gone, also for another thread, and the
// errors are Linux's. The second run's cases qemu-user does not do as
// Linux does (it has no vdso to move, leaves no map behind MREMAP_DONTUNMAP, makes no second
// mapping of a shared map, and says ENOMEM for four of the errors): its
// lines are Linux's.
TEST(GuestRun, MremapMovesMaps) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("raw_mremap"), {"raw_mremap"});
    kt::Run q = kt::qemu({kt::prog("raw_mremap")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
    kt::Run l = kt::run(kt::prog("raw_mremap"), {"raw_mremap", "linux"});
    EXPECT_EQ(l.out,
              "the vdso moved:\n  moved 1\n  the old place: signal 11 code 1\n  a handler returned 1\n"
              "dontunmap:\n  moved 1\n  pages unlike before 0\n  the old place, zero: 0\n  a store there: 120\n"
              "  the new place keeps its own: 101\n  listed at the old place: rw-p\n  fixed 1\n  its page: 100\n"
              "  the place it left: 0\n  to a free address given as a hint 1\n  its page: 100\n"
              "  a shared map, moved 1\n  the old place: 116\n  a store through the new place: 83\n"
              "  read through the old: 83\n  a store through the old place: 84\n  read through the new: 84\n"
              "  listed at the old place: rw-s\n  a private file map, moved 1\n  the old place, the file's: 97\n"
              "  the new place keeps its store: 80\n  a store at the old place: 81\n  the file holds 98\n"
              "  the new place's page: 98\n  listed at the old place: rw-p 0x2000\n  a shared file map, moved 1\n"
              "  a store through the new place: 86\n  read through the old: 86\n  the file holds 86\n"
              "errors:\n  a new length of 0 -22\n  a zero length of a private map -22\n"
              "  a new length that rounds up to 0 -22\n  grown past the address space -22\n"
              "  a second mapping fixed over the first page -14\n"
              "  dontunmap to a length of the same pages, moved 1\n"
              "a second mapping of a shared map:\n  made 1\n  pages unlike the first 0\n"
              "  a store through the second: 75\n  read through the first: 75\n"
              "  of a large map, made 1\n  the first's store, read through the second: 7\n"
              "  the second's store, read through the first: 9\n"
              "  longer than the object, made 1\n  a page the first map lost: 122\n  a store there: 87\n"
              "  a page past the object: signal 7 code 2\n  a store there: signal 7 code 2\n"
              "  of a file map, made 1\n  a byte the file grew over, through the first: 70\n"
              "  through the second: 70\n  a store through the second: 71\n  read through the first: 71\n"
              "  the file holds 71\n");
    EXPECT_EQ(l.status, 0);
}

TEST(GuestRun, NeighbouringMapsAreListedAsLinuxListsThem) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    // (Fresh allocations hold no zeros by chance: a field the kernel leaves
    // unset shows.)
    mallopt(M_PERTURB, 0xa5);
    kt::Run r = kt::run(kt::prog("raw_map_neighbours"), {"raw_map_neighbours"});
    kt::Run q = kt::qemu({kt::prog("raw_map_neighbours")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
    kt::Run l = kt::run(kt::prog("raw_map_neighbours"), {"raw_map_neighbours", "linux"});
    EXPECT_EQ(l.out,
              "a private map, then an executable one: [0+2 rw-p 0x0] [2+2 rwxp 0x0]\n"
              "a private map, then a stack: [0+2 rw-p 0x0] [2+2 rw-p 0x0]\n"
              "a second mapping next to its first: [0+2 rw-s 0x0 /dev/zero (deleted)] [2+2 rw-s 0x0 /dev/zero "
              "(deleted)]\n"
              "a map moved above a private one: [0+2 rw-p 0x0] [2+2 rw-p 0x0]\n"
              "a map never touched, moved below one: [0+4 rw-p 0x0]\n"
              "a map's part moved away and back: [0+4 rw-p 0x0]\n"
              "a moved map grown, then a map below it: [0+8 rw-p 0x0]\n"
              "dontunmap to a free place above a private map: [0+2 rw-p 0x0] [2+2 rw-p 0x0]\n"
              "a touched map moved above a private one, then grown: [0+2 rw-p 0x0] [2+4 rw-p 0x0]\n"
              "  written while a child shares it: [0+2 rw-p 0x0] [2+4 rw-p 0x0]\n"
              "a large reserved map moved above a private one, then touched: [0+2 rw-p 0x0] [2+32768 rw-p 0x0]\n");
    EXPECT_EQ(l.status, 0);
    mallopt(M_PERTURB, 0);
}

// The fault programs again with their holes mprotected to PROT_NONE
// instead of unmapped: every load of the fused, loop and deflate forms
// faults on a page that is mapped, with the same state qemu gives.
TEST(GuestRun, FaultProgramsMatchQemuOnPagesWithoutAccess) {
    const std::vector<std::string> guard = {"RT_HOLES=guard"};
    for (const char* name :
         {"raw_loop_fault", "raw_round_fault", "raw_deflate_fault", "raw_rename_fault", "raw_jump_round", "raw_partition",
          "raw_schedule", "raw_schedule_vec", "raw_schedule_vec_step"}) {
        kt::Run r = kt::run(kt::prog(name), {name}, "", guard);
        kt::Run q = kt::qemu({kt::prog(name)}, "", guard);
        EXPECT_EQ(r.out, q.out) << name;
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(q.status, 0) << name;
    }
}

// Loads and stores to a shared file map's page after the file was cut
// below it (the page touched, so that the thread's translation may still
// hold it, and fresh): SIGBUS at the access with the registers and
// memory of the instructions before it, and none after, and a return from
// the handler runs the access again.
// The same for loops another thread (or process) cuts the file under,
// wherever the cut finds them: raw_cut_race checks the state of each stop
// itself, and each loop stops once, where its state matches the access.
// qemu-aarch64 gives that answer too, but not every time on a busy
// machine (now and then a stop of its paired loads held other registers;
// its runs write the file under the host's own /tmp, which runs at once
// share), so Linux's answer is written out for it.
TEST(GuestRun, AccessesToACutFilePageStopAtTheAccess) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_cut_page"), {"raw_cut_page"});
    kt::Run q = kt::qemu({kt::prog("raw_cut_page")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
    std::string want;
    for (const char* loop :
         {"words", "bytes", "bytes from the page before", "fold", "pairs from the page before, cut by name", "chase",
          "sort", "sort, cut by name", "sort, cut by an open", "sort, cut by an open for reading",
          "sort in a forked child, cut by its parent", "words, with children running beside it"})
        want += std::string(loop) + ": faults 1\n  stops whose state did not match the faulting access 0\n";
    r = kt::run(kt::prog("raw_cut_race"), {"raw_cut_race"});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
}

// Maps of a file made while another thread cuts it (mapped nowhere then)
// from many megabytes to a page (raw_cut_maps): every map and cut goes
// through, and a map made after reads the file as it is, as under qemu.
TEST(GuestRun, MapsOfAFileBesideItsCuts) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_cut_maps"), {"raw_cut_maps"});
    kt::Run q = kt::qemu({kt::prog("raw_cut_maps")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.out, "cuts 8\nmaps 8\nmaps that failed 0\na map made after, its second page: 109\n"
                     "cut below it: signal 7 code 2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
}

// Code of a file's map that ran, cut from under it by the process: the
// next call stops with SIGBUS at the code's first instruction and a call
// once the file holds other code runs that, as on Linux; so does a call
// whose direct branch into code on the cut page was linked; the same
// whether the file is cut with ftruncate, by its name or by an open with
// O_TRUNC (for writing, or for reading only). qemu-aarch64 keeps running its translation of the old code (7
// and 7), so Linux's answer is written out.
const char kCutCodeAnswer[] =
    "three calls before the cut 21\n  signal 7\n  code 2\n  address from the code 0\n"
    "  pc from the code 0\na call after the cut -1\na call once the file holds other code 9\n"
    "three calls across the pages before the cut 15\n  signal 7\n  code 2\n"
    "  address from the code 4096\n  pc from the code 4096\na call after the callee's page was cut -1\n";
TEST(GuestRun, CodeOfAFileTheProcessCutFaultsAtItsFetch) {
    REQUIRE_GUEST();
    for (const char* how : {"ftruncate", "name", "open", "read"}) {
        kt::Run r = kt::run(kt::prog("raw_cut_code"), {"raw_cut_code", how});
        EXPECT_EQ(r.out, kCutCodeAnswer) << how;
        EXPECT_EQ(r.status, 0) << how;
    }
}

// write(2) from a write-only or an execute-only page reads it as arm64
// Linux does (a write-only page is readable, and so is an execute-only
// one on hardware without enhanced PAN, as qemu's loads read it);
// qemu-aarch64's own system calls refuse both, so Linux's answers are
// written out here.
TEST(GuestRun, SystemCallsReadWriteOnlyAndExecuteOnlyPages) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_prot_fault"), {"raw_prot_fault", "syscalls"});
    EXPECT_EQ(r.out, "prot 2 write 16\nprot 4 write 16\nprot 0 write -14\n");
    EXPECT_EQ(r.status, 0);
}

// The gadgets deflate's tally and fill_window's way in run as (see
// raw_deflate_fault) leave to the loop part way only after their probes
// found every page the accesses before need, and no other way starts a
// block there (mid-way through straight code): so blocks at the flag
// byte's store and at the lookahead's load tell that the gadgets ran,
// which the output (the functions' own words give it too) cannot.
TEST(GuestRun, DeflateGadgetsRunTheirCalls) {
    char tmpl[] = "/tmp/fw-deflate-map-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string map = std::string(tmpl) + "/map";
    setenv("ZIV_BLOCK_MAP_FILE", map.c_str(), 1);
    jit_diag_reload();
    // (With an argument it runs only calls that nothing faults in: a fault
    // is located by translating from the faulting instruction.)
    kt::Run r = kt::run(kt::prog("raw_deflate_fault"), {"raw_deflate_fault", "stops"});
    unsetenv("ZIV_BLOCK_MAP_FILE");
    jit_diag_reload();
    EXPECT_EQ(r.status, 0);
    unsigned long long tally = 0, window = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "tally at %llx window at %llx", &tally, &window), 2) << r.out;
    std::set<unsigned long long> starts;
    std::ifstream in(map);
    for (std::string line; std::getline(in, line);) starts.insert(std::stoull(line, nullptr, 16));
    EXPECT_EQ(starts.count(tally + 4 * 26), 1u) << "no block at the tally's flag byte store";
    EXPECT_EQ(starts.count(window + 4 * 8), 1u) << "no block at fill_window's lookahead load";
    std::filesystem::remove_all(tmpl);
}

// Code dropped with madvise(DONTNEED) after it ran is not run again from
// its old translation (qemu-aarch64 keeps running the old code, so Linux's
// behaviour is written out here).
TEST(GuestRun, CodeDroppedByMadviseIsGone) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_code_drop"), {"raw_code_drop"});
    EXPECT_EQ(r.out,
              "code ran 700\ndropped code ends its caller with signal 4\nmadvise dontneed 0\n"
              "dropped code reads as zeros 0\nnew code ran 900\n");
    EXPECT_EQ(r.status, 0);
}

// Loops of returns alone, each to the instruction after a call made more
// often than the return stack holds (RET with X30 and another register, a
// function's epilogue with its RET), are stopped by a timer's signal and by
// SIGKILL. A loop no signal reaches hangs the run: the watchdog ends the
// test with a message instead.
TEST(GuestRun, LoopsOfReturnsStopForSignals) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            fprintf(stderr, "a loop of returns was never stopped\n");
            _exit(1);
        }
    });
    kt::Run r = kt::run(kt::prog("raw_ret_spin"), {"raw_ret_spin"});
    done = true;
    watchdog.join();
    kt::Run q = kt::qemu({kt::prog("raw_ret_spin")});
    const char* expected =
        "ret x30: status 0x2800\nret x1: status 0x2900\nepilogue: status 0x2a00\nepilogue pair: status 0x2b00\n"
        "ret x30 killed: status 0x9\nepilogue killed: status 0x9\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(q.out, expected);
    EXPECT_EQ(r.status, 0);
}

// Controlling terminals as Linux hands them out (the expected text is
// qemu-aarch64's on the host; under the guest root qemu has no ptmx).
TEST(GuestRun, ControllingTerminalGoesOnlyToASessionLeader) {
    kt::Run r = kt::run(kt::prog("raw_ctty"), {"raw_ctty"});
    const std::string leader_tail =
        "leader foreground 1\nTIOCSCTTY again 0\nsecond terminal, foreground -25\nsecond terminal TIOCSCTTY -1\n"
        "child status 0\n";
    EXPECT_EQ(r.out,
              "non-leader plain open, foreground -25\nnon-leader TIOCSCTTY -1\nnon-leader foreground after -25\n"
              "child status 0\n"
              "setsid 1\nleader O_NOCTTY open, foreground -25\nleader TIOCSCTTY 0\n" +
                  leader_tail + "setsid 1\nleader O_NOCTTY open, foreground -25\nleader plain open 1\n" + leader_tail);
    EXPECT_EQ(r.status, 0);
}

// A background read of the controlling terminal sends SIGTTIN, which
// throws away a SIGCONT waiting as any stop signal sent does (the lines are
// qemu-aarch64's on the host and a native Linux run's; under the guest
// root qemu has no ptmx).
TEST(GuestRun, BackgroundReadsStopSignalDiscardsAWaitingSigcont) {
    kt::Run r = kt::run(kt::prog("raw_background_read"), {"raw_background_read"});
    EXPECT_EQ(r.out, "SIGCONT pending before 1\nread -4\nSIGTTIN handled 1\nSIGCONT pending after 0\nstatus 0\n");
    EXPECT_EQ(r.status, 0);
}

// Job control on the controlling terminal, case by case: who gets the
// stop signal, when a call answers EIO instead, and which calls count as
// changes of the terminal. The lines are a native Linux run's, and
// qemu-aarch64's on the host but for TIOCSBRK and TIOCCBRK, which it lacks,
// and TCSETA, whose settings it makes in its own way (under the guest root
// qemu has no ptmx).
TEST(GuestRun, BackgroundGroupsAreStoppedAsLinuxStopsThem) {
    kt::Run r = kt::run(kt::prog("raw_job_control"), {"raw_job_control"});
    EXPECT_EQ(r.out,
        "read -4\n"
        "SIGTTIN 1\n"
        "code 128\n"
        "read handled: status 0\n"
        "read -5\n"
        "read ignored: status 0\n"
        "read -5\n"
        "pending 0\n"
        "read blocked: status 0\n"
        "read default: stopped by 21\n"
        "read -4\n"
        "reader SIGTTIN 1\n"
        "other process SIGTTIN pending 1\n"
        "other process status 0\n"
        "read group: status 0\n"
        "thread read -4\n"
        "thread took SIGTTIN 1\n"
        "SIGTTIN 1\n"
        "read thread: status 0\n"
        "write 1\n"
        "write without TOSTOP: status 0\n"
        "write -4\n"
        "SIGTTOU 1\n"
        "code 128\n"
        "write handled: status 0\n"
        "write 1\n"
        "write ignored: status 0\n"
        "write 1\n"
        "pending 0\n"
        "write blocked: status 0\n"
        "write default: stopped by 22\n"
        "TCSETS -4 SIGTTOU 1\n"
        "TCSETSW -4 SIGTTOU 1\n"
        "TCSETSF -4 SIGTTOU 1\n"
        "TCSETA -4 SIGTTOU 1\n"
        "TCSETAW -4 SIGTTOU 1\n"
        "TCSETAF -4 SIGTTOU 1\n"
        "TIOCSPGRP -4 SIGTTOU 1\n"
        "TCFLSH -4 SIGTTOU 1\n"
        "TCSBRK -4 SIGTTOU 1\n"
        "TCSBRKP -4 SIGTTOU 1\n"
        "TIOCSBRK -4 SIGTTOU 1\n"
        "TIOCCBRK -4 SIGTTOU 1\n"
        "TIOCSWINSZ 0 SIGTTOU 0\n"
        "TCGETS 0 SIGTTOU 0\n"
        "TCGETA 0 SIGTTOU 0\n"
        "TIOCGWINSZ 0 SIGTTOU 0\n"
        "TIOCGPGRP 0 SIGTTOU 0\n"
        "FIONREAD 0 SIGTTOU 0\n"
        "master TCSETS -4 SIGTTOU 1\n"
        "master TIOCSPGRP -4 SIGTTOU 1\n"
        "master TCFLSH 0 SIGTTOU 0\n"
        "master TCSBRK 0 SIGTTOU 0\n"
        "changes handled: status 0\n"
        "TCSETS 0\n"
        "TIOCSPGRP 0\n"
        "foreground is mine 1\n"
        "changes ignored: status 0\n"
        "leader's group in the foreground 0\n"
        "leader takes the foreground back 0\n"
        "TCSETS 0\n"
        "TCFLSH 0\n"
        "pending 0\n"
        "changes blocked: status 0\n"
        "changes default: stopped by 22\n"
        "TCSETS 0\n"
        "SIGTTOU 1\n"
        "change restarted: status 0\n"
        "stopped by 22\n"
        "TCSETS 0\n"
        "continued in the foreground: status 0\n"
        "TCSETA 0\n"
        "iflag 70196\n"
        "line 5\n"
        "cc 7 34\n"
        "cc 16 33\n"
        "master TCGETA 0\n"
        "iflag 4660\n"
        "line 5\n"
        "cc 7 34\n"
        "master TIOCSPGRP 0\n"
        "TIOCSPGRP -1 -22\n"
        "TIOCSPGRP of no group -3\n"
        "TIOCSPGRP of another session's group -1\n"
        "getsid of another session's process is another 1\n"
        "getsid of no process -3\n"
        "parent's own session 1\n"
        "ended process in the group 1\n"
        "read -5\n"
        "read handled -5\n"
        "SIGTTIN 0\n"
        "TCSETS -5\n"
        "TIOCSPGRP -25\n"
        "TCFLSH -5\n"
        "write -5\n"
        "write ignored 1\n"
        "TCSETS ignored 0\n"
        "read ignored -5\n"
        "SIGTTOU 0\n"
        "orphaned: status 0\n"
        "orphan's parent: status 0\n"
        "master read 1\n"
        "status 0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(GuestRun, TableEdgesAndProcessCalls) {
    kt::Run r = kt::run(kt::prog("raw_calls"), {"raw_calls"});
    EXPECT_EQ(r.out,
              "number 500 -38\nnumber 250 -38\nstub 4 -38\nsilent 300 -38\nsync 81 0\n"
              "uname 0\nLinux 4.20.0-ziv aarch64 (none)\n"
              "clone with CLONE_NEWPID -22\nclone3 size 40 -22\ngetrandom too much -5\ngetrandom 16\n"
              "membarrier query 127\nmembarrier flags -22\nset name 0\nabcdefghijklmno\ndumpable 1\n"
              "prlimit nofile 0\nnofile cur 1024\nnofile max 4096\nstack cur MiB 128\ngroups 0\n"
              "personality query 262144\npersonality other -22\nsyslog capacity 1048576\nsyslog bad type -22\n"
              "sysinfo 0\nsysinfo mem_unit 1\nsysinfo totalram set 1\npselect huge count -22\npselect high bits 0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(GuestRun, Clone3Threads) {
    kt::Run r = kt::run(kt::prog("raw_clone3"), {"raw_clone3"});
    EXPECT_EQ(r.out,
              "thread id 1\nthread saw its tls 1\nparent tid written 1\nthread ended 0\nsize below 64 -22\n");
    EXPECT_EQ(r.status, 0);
}

// A signal frame that cannot be written ends the process with SIGSEGV, as
// on Linux (qemu-user drops the signal instead).
TEST(GuestRun, UnwritableSignalFrameEndsWithSegv) {
    kt::Run r = kt::run(kt::prog("raw_badframe"), {"raw_badframe"});
    EXPECT_EQ(r.out, "before\n");
    EXPECT_EQ(r.status, 11);
}

// The SIGSEGVs the kernel raises itself, as arm64 Linux raises them: a
// handler's frame that cannot be written leaves the thread where the
// signal found it, with its mask, and sends SIGSEGV with SI_KERNEL (the
// handler's mask does not block it, and the call the signal broke off is
// not restarted for the SIGSEGV's handler); the frame lies as Linux's (the
// handler's sp is its siginfo); an rt_sigreturn whose frame it cannot
// use sends SEGV_ACCERR, or SEGV_MAPERR with no map at or above, at the sp
// it ends with (a frame read takes its readable mask and every register,
// 0 where unreadable), and answers 0. qemu-user drops the first signal and
// sends SI_KERNEL for the second, so Linux's answer is written out.
TEST(GuestRun, KernelSegvsCarryLinuxsRecords) {
    kt::Run r = kt::run(kt::prog("raw_kernel_segv"), {"raw_kernel_segv"});
    const std::string after_frame = "  signal 11\n  code 128\n  address 0\n  where the signal found it 1\n"
                                    "  goes on after the kill\n  status 0\n";
    auto after_return = [](int code, bool at_sp, const char* usr2) {
        return "  signal 11\n  code " + std::to_string(code) + "\n  address is the sp " + std::to_string(at_sp) +
               "\n  address 0 " + std::to_string(!at_sp) + "\n  saved sp is the sp " + std::to_string(at_sp) +
               "\n  saved pc 0 " + std::to_string(!at_sp) + "\n  saved x0 0\n  SIGUSR2 blocked afterwards " + usr2 +
               "\n  status 0\n";
    };
    EXPECT_EQ(r.out, "a frame that cannot be written:\n" + after_frame +
                         "a frame that cannot be written, SIGSEGV in the handler's mask:\n" + after_frame +
                         "a frame that cannot be written for a signal that broke off a read:\n"
                         "  a read answered EINTR 1\n  status 0\n"
                         "a handler's frame:\n  siginfo above the sp 0\n  ucontext above the sp 128\n  status 0\n" +
                         "rt_sigreturn off the frame's alignment:\n" + after_return(2, true, "0") +
                         "rt_sigreturn of a frame the process may not read:\n" + after_return(2, false, "0") +
                         "rt_sigreturn of a frame whose mask alone is readable:\n" + after_return(2, false, "1") +
                         "rt_sigreturn past the address space:\n" + after_return(1, true, "0"));
    EXPECT_EQ(r.status, 0);
}

// A handler that damages the records of its frame (the FP/SIMD state and
// the end marker) does not return into registers it never saved: its
// rt_sigreturn ends the process with SIGSEGV; an intact frame returns with
// the FP state it holds.  qemu answers the same (and adds a note of its own
// on the error stream for each SIGSEGV).
TEST(GuestRun, SignalReturnRefusesDamagedFrameRecords) {
    kt::Run r = kt::run(kt::prog("sigframe_records"), {"sigframe_records"});
    EXPECT_EQ(r.out,
              "returns as it came: returned, rounding mode 0\n"
              "rounding mode changed in the record: returned, rounding mode 3\n"
              "FP record's magic wrong: signal 11\n"
              "FP record's size wrong: signal 11\n"
              "no FP record, the end marker first: signal 11\n"
              "a record of unknown kind after the FP record: signal 11\n"
              "an end marker with a size: signal 11\n"
              "the FP record twice: signal 11\n"
              "the FP record moved to run past the area: signal 11\n");
    EXPECT_EQ(r.status, 0);
}

// A record lock that waits (F_SETLKW) waits for the process holding it:
// until it unlocks or closes any descriptor of the file, or until a
// signal (EINTR without SA_RESTART; with it the wait goes on), and one
// that would close a circle of waiting processes answers EDEADLK, also
// when the circle runs through one of two waiting threads of a process.
// A lock granted after another thread closed the descriptor is given back
// (EBADF), and a wait that ended leaves nothing behind that makes asking
// the waiter for the lock back a circle.  A thread's wait keeps its place
// among its process's waits while an unlock of some other byte of the file
// comes and goes: the circle check follows the newest wait of each process,
// and a thread already waiting is not refused.  Native and qemu agree.
TEST(GuestRun, RecordLocksThatWaitWaitForTheirHolder) {
    // (The program watches the waiter fall asleep in /proc.)
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("record_locks"), {"record_locks"});
    EXPECT_EQ(r.out,
              "the holder unlocks: waited 1, answered 0, the waiter holds it 1, asked back 0\n"
              "the holder closes another descriptor of the file: waited 1, answered 0, the waiter holds it 1, "
              "asked back 0\n"
              "a signal, no SA_RESTART: waited 1, answered -4, the waiter holds it 0, asked back 0\n"
              "a signal with SA_RESTART, then the holder unlocks: waited 1, answered 0, the waiter holds it 1, "
              "asked back 0\n"
              "another thread closes the descriptor, then the holder unlocks: waited 1, answered -9, the waiter "
              "holds it 0, asked back 0\n"
              "a circle of two: answered -35 and 0\n"
              "a circle of three through two threads of one process: waited 1, answered -35, the threads 0 and "
              "0\n"
              "older waits on B, D unlocks its byte of X, C asks: answered -35, the threads 0 and 0\n"
              "older waits on B, B asks, D unlocks its byte of X: waited, then answered 0, the threads 0 and 0\n"
              "older waits on C, C asks: waited, then answered 0, the threads 0 and 0\n");
    EXPECT_EQ(r.status, 0);
}

// Open file description locks: two opens of one process conflict, a dup
// and a forked child's copy share the lock and only the description's last
// close lets it go; OFD and POSIX locks conflict both ways, an OFD holder
// is told as pid -1, l_pid must be 0; F_OFD_SETLKW waits for an unlock or a
// close and is broken off by a signal. (The lines of a native run.)
TEST(GuestRun, OpenFileDescriptionLocks) {
    REQUIRE_GUEST();
    // (The program watches its waiting thread fall asleep in /proc.)
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("ofd_locks"), {"ofd_locks"});
    EXPECT_EQ(r.out,
              "a write lock through A                       0\n"
              "then through B: a write lock, a read lock    -11 -11\n"
              "B's F_OFD_GETLK                              write 0+10 pid -1\n"
              "B's F_GETLK                                  write 0+10 pid -1\n"
              "A's own F_OFD_GETLK                          none\n"
              "read locks through both                      0 0\n"
              "a dup of A takes the lock again              0, F_OFD_GETLK: none\n"
              "the dup closed, B sees                       write 0+10 pid -1\n"
              "B closed and opened again, it sees           write 0+10 pid -1\n"
              "A closed, B sees                             none, locks 0\n"
              "the child locks through the copy             0, own open -11, a POSIX lock -11\n"
              "the child ended, B sees                      write 0+10 pid -1\n"
              "a child unlocks through its copy             0, B sees none\n"
              "a POSIX lock through A                       0, an OFD lock through B -11\n"
              "B's F_OFD_GETLK                              write 0+10 pid own\n"
              "an OFD lock through B                        0, a POSIX lock through A -11\n"
              "A's F_GETLK                                  write 0+10 pid -1\n"
              "another descriptor closed, A's F_GETLK       write 0+10 pid -1\n"
              "l_pid 1: F_OFD_SETLK, F_OFD_SETLKW, GETLK    -22 -22 -22, locked none\n"
              "a read lock, write-only                      -9, bad type -22, a negative start -22\n"
              "F_OFD_SETLKW, the holder unlocks:            waited 1, answered 0, the waiter holds it: write 0+10 "
              "pid -1\n"
              "F_OFD_SETLKW, the holder's last close:       waited 1, answered 0, the waiter holds it: write 0+10 "
              "pid -1\n"
              "F_OFD_SETLKW, a POSIX holder's close:        waited 1, answered 0, the waiter holds it: write 0+10 "
              "pid -1\n"
              "F_OFD_SETLKW, an alarm comes:                -4, A's lock stands: write 0+10 pid -1\n");
    EXPECT_EQ(r.status, 0);
}

// execve from a guest: arguments and environment, "#!" lines, refusals
// (also of programs whose segment cannot be loaded as it says), a
// program with a terabyte of static zeros.
// (qemu-user cannot run a script whose interpreter is a guest program.)
TEST(GuestRun, ExecveProgramsAndScripts) {
    kt::fresh_tmp();
    kt::Run r = kt::run(kt::prog("raw_exec"), {"raw_exec"});
    EXPECT_EQ(r.out,
              "argc 2\n[first]\n[second arg]\nZZ=top\nprogram status 2\n"
              "argc 5\n[/progs/raw_args]\n[-e]\n[./script]\n[a]\n[b]\nZZ=top\nscript status 5\n"
              "argc 3\n[/progs/raw_args]\n[one]\n[spaced]\nZZ=top\nspaced status 3\n"
              "execve failed -13\nno execute bit 100\n"
              "execve failed -8\nnot executable 100\n"
              "a terabyte of zeros 7\n"
              "execve failed -5\nfile part past the end 100\n"
              "execve failed -22\nfile part longer than the segment 100\n"
              "execve failed -22\npast the address space 100\n");
    EXPECT_EQ(r.status, 0);
}

// execve from a process with other threads: they end before the new image
// runs, whichever thread calls it (a thread that is not the leader takes
// the leader's pid), the parent's wait sees the process alone, an execve
// that fails leaves every thread running, and the word a thread had
// cleared at its exit (CLONE_CHILD_CLEARTID) is not cleared by the new
// image's exit, and a thread that sends its process SIGKILL and then execs,
// or execs once its parent's kill of the process has returned, is ended by
// the kill every time (the sleeping main thread is not the only one that
// has it). (qemu-user runs no guest program by exec and
// shows its own threads in /proc/self/task, so Linux's answer is written
// out here.)
TEST(GuestRun, ExecveEndsTheOtherThreads) {
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("raw_exec_threads"), {"raw_exec_threads"});
    const std::string ended = "  same pid 1\n  tid is pid 1\n  tasks 1\n  pipe quiet -11\n";
    const std::string taken_over = "  old tid -3\n" + ended;
    auto waited = [](int status) {
        return "wait gives the child 1\nstatus " + std::to_string(status) + "\nnothing more to wait for -10\nSIGCHLD 1\n";
    };
    EXPECT_EQ(r.out, "leader:\n" + ended + waited(7) + "thread:\n" + taken_over + waited(8) +
                         "missing program -2\ntasks after the failed execve 3\nboth threads answered 2\n" + waited(9) +
                         "cleared:\n" + taken_over + "  tid word after the leader's exit 5\n" + waited(10) +
                         "beside vfork:\n" + taken_over + waited(11) + "rounds ended by the kill 40\n" +
                         "rounds ended by the parent's kill 40\n" + waited(12));
    EXPECT_EQ(r.status, 0);
}

// A signal sent to a thread as it goes into a call that waits (a read or a
// write of a pipe, a recvfrom) breaks the call off, however close to the
// call it comes; before, one that came after the thread had looked at its
// signals and before the host call began was left pending while the thread
// slept on. A call that would not wait is not broken off: a copy between
// files runs through a stream of signals. (Linux's answers; qemu's too.)
TEST(GuestRun, ASignalSentAsAThreadGoesIntoAWaitReachesIt) {
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("raw_wake_race"), {"raw_wake_race"});
    EXPECT_EQ(r.out, "signals left pending by a small read 0\nby a large read 0\nby a write to a full pipe 0\n"
                     "by a recvfrom 0\nby a write longer than a named FIFO's room 0\n"
                     "a read broken off with SA_RESTART 114\nwithout -4\n"
                     "copied through signals 4194304\na copy from a pipe -22\nfrom an event file -22\n"
                     "into one -22\n");
    EXPECT_EQ(r.status, 0);
}

// pidfd_send_signal signals the process the pidfd was opened on: signal 0
// to test it, a record of sigqueue's kind carried to its handler, one that
// claims to come from kill refused for another process and taken for the
// caller itself; an ended child not yet reaped takes a signal, a reaped one
// is not there; bad flags, signals, descriptors and records answer as
// Linux's. (A native run's lines; it answered ENOSYS.)
TEST(GuestRun, PidfdSignalsReachTheirProcess) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("pidfd_signal"), {"pidfd_signal"});
    EXPECT_EQ(r.out, "signal 0: 0\nbad flags: -22\nbad signal: -22\nnot a pidfd: -9, closed -9\n"
                     "record of another signal: -22\nbad record: -14\nrecord claiming kill: -1\n"
                     "record of sigqueue: 0\nchild handled: 10 -1 42\nSIGTERM: 0\nchild: killed by 15\n"
                     "after reaping: -3\nended, not reaped: 0\nended child: exit 7\nreaped: -3\n"
                     "self with a record claiming kill: 0\nhandled: 10 0 9\nself without a record: 0\n"
                     "handled: 10 0\n");
    EXPECT_EQ(r.status, 0);
}

// An open of a named FIFO waiting for its other end is broken off by a
// signal: a handler with SA_RESTART lets it go on until the writer the
// handler calls comes, one without makes it answer EINTR, and a fatal
// signal (its own alarm, a kill from another process) ends the process in
// it, with no writer needed to let it out: a FIFO of the host folder and
// one made in a tmpfs. (A native run's lines.)
TEST(GuestRun, ASignalBreaksOffAFifoOpenWaitingForItsOtherEnd) {
    REQUIRE_GUEST();
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"fifo_open_signal", "/tmp"},
                                                 std::vector<std::string>{"fifo_open_signal", "/tmp/fos", "mount"}}) {
        kt::Run r = kt::run(kt::prog("fifo_open_signal"), argv);
        EXPECT_EQ(r.out, "SA_RESTART:\n  open answered a descriptor, read \"called by the handler\", handled 1\n"
                         "no SA_RESTART:\n  open answered Interrupted system call, handled 1\n"
                         "an alarm:\n  the child ended by signal 14, a writer had to come 0\n"
                         "a kill:\n  the child ended by signal 15, a writer had to come 0\n")
            << argv[1];
        EXPECT_EQ(r.status, 0) << argv[1];
    }
}

// An open of a descriptor's /proc link opens what the descriptor is: a
// pipe's either end the same pipe for the access asked, whichever end it
// was; a FIFO the FIFO again, through an O_PATH descriptor and once removed
// too, its open waiting for the other side (ENXIO for a nonblocking writer
// without a reader) until an alarm breaks it off; /dev/null the device; a
// regular file with O_APPEND and O_TRUNC in effect, removed too; a socket,
// an eventfd, an epoll and a timerfd ENXIO. On a host folder and a tmpfs.
// (The lines of the same program run natively, as root.)
TEST(GuestRun, ProcFdLinksReopenWhatTheDescriptorIs) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string expected =
        "a pipe:\n"
        "  the read end with O_RDONLY: open 1, access r, the same pipe 1, written 17, read 17 \"to the new reader\"\n"
        "  the read end with O_WRONLY: open 1, access w, the same pipe 1, written 19, read 19 \"from the new writer\"\n"
        "  the write end with O_RDONLY: open 1, access r, the same pipe 1, written 17, read 17 \"to the new reader\"\n"
        "  the write end with O_WRONLY: open 1, access w, the same pipe 1, written 19, read 19 \"from the new writer\"\n"
        "  the read end with O_RDWR: open 1, access rw, written 9, read 9 \"both ways\"\n"
        "  a nonblocking writer once no writer is left: open 1\n"
        "  a nonblocking reader then: open 1\n"
        "a fifo:\n"
        "  reader open 1, writer open 1, the fifo itself 1, written 16, read 16 \"through the fifo\"\n"
        "  through an O_PATH descriptor, a nonblocking writer with no reader: -6\n"
        "  a reader with no writer: waits, broken off by an alarm with EINTR\n"
        "  a writer with no reader: waits, broken off by an alarm with EINTR\n"
        "  a nonblocking reader 1, then a writer 1, written 24, read 24 \"by the path's descriptor\"\n"
        "  removed: 0\n"
        "  a writer by the reader's link 1, a reader by the O_PATH link 1, written 5, read 5 \"still\", a fifo 1, "
        "links 0\n"
        "/dev/null:\n"
        "  opened to read 1, read 0; opened to read and write 1, written 4\n"
        "a regular file:\n"
        "  O_WRONLY|O_APPEND by a reader's link: open 1, access w, written 1, the file 6 \"hello!\"\n"
        "  O_RDWR|O_TRUNC: open 1, size then 0, position 0\n"
        "  removed, then O_RDWR|O_APPEND: open 1, written 1, the file 5 \"kept!\"\n"
        "objects of no file:\n"
        "  a socket: to read -6, to read and write -6\n"
        "  an eventfd: to read -6, to read and write -6\n"
        "  an epoll: to read -6, to read and write -6\n"
        "  a timerfd: to read -6, to read and write -6\n";
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"proc_fd_reopen", "/tmp/pfr"},
                                                 std::vector<std::string>{"proc_fd_reopen", "/tmp/pfr-tmpfs", "mount"}}) {
        kt::Run r = kt::run(kt::prog("proc_fd_reopen"), argv);
        EXPECT_EQ(r.out, expected) << argv[1];
        EXPECT_EQ(r.status, 0) << argv[1];
    }
}

// A process marked to take in orphans becomes the parent of the children a
// descendant leaves behind, whether they still run or ended first (it is
// told of that end with SIGCHLD as it takes the orphan in), and reaps them;
// its children are not marked. (A native Linux run's lines:
// qemu-user answers EINVAL to the mark.)
TEST(GuestRun, AMarkedProcessTakesInItsDescendantsOrphans) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("subreaper"), {"subreaper"});
    EXPECT_EQ(r.out,
              "marked before: 0\nmark: 0\nmarked after: 1\nthe middle one (not marked) ended: 3\n"
              "SIGCHLD pending 1, from the orphan that had ended 1, its code 5\n"
              "the running one's parent is the marked process: 1\nreaped 2 orphans, codes 12\n");
    EXPECT_EQ(r.status, 0);
}

// Maps of /dev/zero: a private one reads zeros and is the process's own
// after a fork, a shared one is shared with the child; a map asks of the
// descriptor what any file's map does. (A native Linux run's lines.)
TEST(GuestRun, MapsOfDevZeroAreAnonymousMemory) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("devzero_map"), {"devzero_map"});
    EXPECT_EQ(r.out,
              "private map reads zeros: 1\n"
              "after the child wrote: private \"parent\", shared \"child\"\n"
              "private, read-only descriptor, writable: mapped\n"
              "shared, read-only descriptor, writable: Permission denied\n"
              "shared, read-only descriptor, read-only: mapped\n"
              "private, write-only descriptor: Permission denied\n");
    EXPECT_EQ(r.status, 0);
}

// Calls that write into a thread's own buffers (a read, uname, fstat,
// getcwd) while another thread forks again and again: each fork shares the
// buffers' pages anew, and no call may take that for a bad buffer (EFAULT).
// (A native Linux run's lines; qemu's are the same.)
TEST(GuestRun, CallsWriteIntoPagesASiblingsForkSharesMeanwhile) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("fork_write_race"), {"fork_write_race"});
    EXPECT_EQ(r.out, "forks 1000, calls made 1, calls that failed 0\n");
    EXPECT_EQ(r.status, 0);
}

// A process whose SIGCHLD is ignored, or whose action for it has
// SA_NOCLDWAIT (its handler still runs), keeps no zombies: a child goes,
// /proc entry and all, as it ends, whichever thread made it, and a wait
// blocks until none is left and answers ECHILD, reporting none of them. One
// that had ended before the change stays to be reaped, and so do one with
// another exit signal and one its parent traces (whose stop and end the
// parent sees). A marked process that keeps no zombies lets an orphan go as
// it takes it in (one that had ended) or as it ends. CLONE_PARENT makes a
// sibling of the caller, which its parent reaps without __WCLONE. A wait
// the handler interrupts answers ECHILD once the last child has gone, EINTR
// while one is left. Under SIG_IGN no SIGCHLD is queued for them, nor for a
// stop or continue, blocked or not (a handler put in later never runs for
// them); a handler with SA_NOCLDWAIT gets one, whose si_pid is the child's
// pid also when its main thread ended first; waited for, such a child ends
// with the code of its last thread. A tracer that ignores SIGCHLD or asked
// SA_NOCLDSTOP is sent none for its tracee's stops (the signal's, a call's,
// the exit event), only for its end. A child with another exit
// signal (or none) is reported with SIGCHLD once its parent has run a
// program, and goes as it ends under SIG_IGN; a program run with SIGCHLD
// ignored under SA_NOCLDWAIT finds it ignored with no flags and no mask. (A
// native Linux run's lines: qemu-user takes SA_NOCLDWAIT and the mark for
// orphans for nothing.)
TEST(GuestRun, AParentThatIgnoresSigchldKeepsNoZombies) {
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("ignored_children"), {"ignored_children"});
    EXPECT_EQ(r.out,
              "SIG_IGN:\n  gone 1: 1\n  wait -1 errno 10\n  blocked wait -1 errno 10\n  both gone 1\n"
              "  waitid WNOWAIT -1 errno 10, gone 1\n  waitid for it -1 errno 10, gone 1\n"
              "  exit signal SIGUSR1 kept: 1 code 7\n"
              "SA_NOCLDWAIT with a handler:\n  gone 1, SIGCHLD 1 from it 1 status 9\n  wait -1 errno 10\n"
              "SA_NOCLDWAIT with SIG_DFL:\n  gone 1\n  wait -1 errno 10\n"
              "ended before SIG_IGN:\n  still there 1\n  reaped 1 code 11\n  then -1 errno 10\n"
              "a child of another thread:\n  gone 1\n  wait -1 errno 10\n"
              "traced by its ignoring parent:\n  stop reported 1 sig 19\n  end reported 1 code 13\n"
              "  then -1 errno 10\n"
              "a marked ignoring process takes in orphans:\n  middle one gone 1\n"
              "  the orphan that had ended gone 1\n  the running orphan gone 1\n  SIGCHLD pending 0\n"
              "  wait -1 errno 10\n"
              "CLONE_PARENT:\n  the caller's wait -1 errno 10\n"
              "  reaped by the caller's parent without __WCLONE 1 code 16\n"
              "a wait the handler interrupts:\n  with one left -1 errno 4\n  with none left -1 errno 10\n"
              "  SIGCHLD 2\n"
              "SIGCHLD blocked:\n  SIG_IGN: stopped 1, pending 0\n"
              "  continued and gone 1, pending 0, a handler put in later ran 0\n"
              "  SA_NOCLDWAIT with a handler: gone 1, pending 1, ran 1 from it 1 status 8\n"
              "a parent that runs a program again:\n  reaped 1 code 3, SIGCHLD 1 from it 1, SIGUSR1 0\n"
              "  under SIG_IGN: gone 1, waitpid -1 errno 10, SIGUSR1 0\n  ended 0\n"
              "a program run with SIGCHLD ignored under SA_NOCLDWAIT:\n"
              "  ignored 1, flags 0, SIGUSR2 in its mask 0\n  reaped 1 code 5 errno 0\n  ended 0\n"
              "a child whose main thread ends first:\n  wait -1 errno 10\n  SIGCHLD 1 from it 1 status 5\n"
              "  with 1 threads after it: waited 1 code 5, SIGCHLD status 5\n"
              "  with 2 threads after it: waited 1 code 7, SIGCHLD status 7\n"
              "stops of a child traced by a parent that ignores SIGCHLD or asked SA_NOCLDSTOP:\n"
              "  SIG_IGN: signal stop 1 pending 0, call stop 1 pending 0, exit event 1 pending 0, end 1 pending 1\n"
              "  SA_NOCLDSTOP: signal stop 1 pending 0, call stop 1 pending 0, exit event 1 pending 0, end 1 "
              "pending 1\n");
    EXPECT_EQ(r.status, 0);
}

// memfd_create: a file in memory read and written through its descriptor,
// cut, mapped shared by the process and a forked child (each sees the
// other's stores and writes), sealed against cuts, growth and writes (EBUSY
// while a shared writable map stands, EPERM after), no seals without
// MFD_ALLOW_SEALING and none on another file, and the errors of the flags
// and the name's length; its /proc/self/fd link and its map in
// /proc/self/maps name it "/memfd:NAME (deleted)", and the link opens the
// file again, with an offset of its own and the access asked (opened to
// read, it takes no write, seal or shared writable map), O_TRUNC cutting it
// unless a seal forbids it. (The lines of a native run.)
TEST(GuestRun, MemoryFilesAreReadWrittenMappedAndSealed) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("memfd"), {"memfd"});
    EXPECT_EQ(r.out,
              "made 1, close on exec 1, access mode 2\n"
              "fstat: regular 1, mode 777, size 0, links 0\n"
              "write 5, seek 0, read 5 \"hello\"\n"
              "size after the write 5\n"
              "ftruncate to 8192 0, size 8192, blocks past 0 1\n"
              "shared map 1, its first bytes \"hello\"\n"
              "its link /memfd:agent (deleted), its map's name /memfd:agent (deleted)\n"
              "an empty name's link /memfd: (deleted), one that ends as a removed file's /memfd:a b (deleted) (deleted)\n"
              "its link opened to read 0: the same file 1, read 5 \"hello\", a write -9, a seal -1, a shared writable map -13\n"
              "to write 0: a write 1, seen in the map \"Hello\"\n"
              "a store, read back \"Jello\"\n"
              "the child's store \"child\", its write \"JW\"\n"
              "no seals without MFD_ALLOW_SEALING: add -1, get 1\n"
              "a seal on another file -22\n"
              "sealing file: close on exec 0, seals 0\n"
              "seal shrink and grow 0, seals 6\n"
              "ftruncate to 1 -1, to 10 -1, a write past the end -1, a write inside 1\n"
              "seal write while a shared writable map stands -16\n"
              "seal write 0, a write -1, seal seal 0, another seal -1\n"
              "O_TRUNC through the link: of a file sealed against shrinking -1, of another 0, its size then 0\n"
              "a shared writable map -1, a shared read-only one 0, a private writable one 0\n"
              "a name of 249 bytes 1, its link's length 266, of 250 -22, an unknown flag -22, no name -14\n");
    EXPECT_EQ(r.status, 0);
}

// pwritev2 with RWF_APPEND writes at the file's end whatever the offset
// (one past the end too) and leaves the position where it was; with no
// offset (-1) it moves the position to the end; without the flag the offset
// is where it writes. An offset below -1 is EINVAL, a descriptor opened to
// read EBADF, and a pipe takes the flag with no offset only (ESPIPE). On a
// tmpfs and on a folder of the host, against a native run's lines.
TEST(GuestRun, PwriteWithAppendWritesAtTheEnd) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("pwritev2_append"), {"pwritev2_append", "/tmp/pa", "mount", "/tmp"});
    const std::string folder = "  \"XY\" at 0 appending: 2, [abcXY], position 1\n"
                               "  \"Z\" at -1 appending: 1, [abcXYZ], position 6\n"
                               "  \"Q\" at 0: 1, [QbcXYZ], position 6\n"
                               "  \"pastend\" at 100 appending: 7, [QbcXYZpastend], position 6\n"
                               "  \"\" at 0 appending: 0, [QbcXYZpastend], position 6\n"
                               "  at -2 appending: -22\n"
                               "  opened to read, appending: -9\n";
    EXPECT_EQ(r.out, "== first folder\n" + folder + "== next folder\n" + folder +
                         "== a pipe\n  at 0 appending: -29, at -1 appending: 2\n  read 2\n");
    EXPECT_EQ(r.status, 0);
}

// RLIMIT_FSIZE holds a regular file's writes: one that would end past the
// limit is cut there, one that would begin at it or past it answers EFBIG
// and sends SIGXFSZ (a write of nothing neither), by position, at an
// offset, appending, through a vector, sendfile, copy_file_range and
// splice (those that go on past the cut get the signal too), ftruncate and
// fallocate; a pipe and /dev/null take what they are given, and SIGXFSZ's
// own action ends a child that writes past it. On a tmpfs and on a folder
// of the host, against a native run's lines (on a tmpfs and a disk's
// folder alike); the limit was not kept at all.
TEST(GuestRun, FileSizeLimitCutsAndRefusesWrites) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("file_size_limit"), {"file_size_limit", "/tmp/fl", "mount", "/tmp"});
    const std::string folder = "  write 60: 60, signals 0\n  write 60 more: 40, signals 0\n"
                               "  write 1 at the limit: -27, signals 1\n  write 0 at the limit: 0, signals 0\n"
                               "  pwrite 20 at 90: 10, signals 0\n  pwrite 1 at 200: -27, signals 1\n"
                               "  writev 60 at 80: 20, signals 0\n  append 1 at the end, 100: -27, signals 1\n"
                               "  pwritev2 appending: -27, signals 1\n  ftruncate to 101: -27, signals 1\n"
                               "  ftruncate to 40: 0, signals 0\n  append 100 at 40: 60, signals 0\n"
                               "  fallocate to 200: -27, signals 1\n  fallocate to 70: 0, signals 0\n"
                               "  sendfile 100 at 80: 20, signals 1\n  copy_file_range 50 to 90: 10, signals 0\n"
                               "  copy_file_range 50 to 100: -27, signals 1\n  splice 50 to 70: 30, signals 1\n"
                               "  size 100\n  a pipe takes 200: 200, signals 0\n  /dev/null takes 200: 200, signals 0\n"
                               "  a child past it: killed by 25\n";
    EXPECT_EQ(r.out, "== first folder\n" + folder + "== next folder\n" + folder);
    EXPECT_EQ(r.status, 0);
}

// fallocate by its mode, on a file of 100 bytes: 0 grows it to the
// range's end, KEEP_SIZE leaves its size, PUNCH_HOLE (with KEEP_SIZE) reads
// back zeros over the range within the file (through a descriptor opened to
// append too), ZERO_RANGE on a host folder as well and grows it unless
// KEEP_SIZE (a tmpfs takes no ZERO_RANGE, nor collapsing or inserting);
// bad ranges, modes and descriptors are refused in Linux's order, and
// RLIMIT_FSIZE holds growing (a tmpfs's KEEP_SIZE too) but not punching.
// (A native run's lines, on a tmpfs and on a disk's folder; every mode grew
// the file, and a punched or zeroed range kept its bytes.)
TEST(GuestRun, FallocateFollowsItsMode) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("fallocate_modes"), {"fallocate_modes", "/tmp/fa", "mount", "/tmp"});
    const std::string head = "  grow: rc 0, size 120, [x*100 0*20]\n  within: rc 0, size 100, [x*100]\n"
                             "  keep size: rc 0, size 100, [x*100]\n  keep size past the end: rc 0, size 100, [x*100]\n"
                             "  punch: rc 0, size 100, [x*10 0*20 x*70]\n"
                             "  punch over the end: rc 0, size 100, [x*90 0*10]\n"
                             "  punch past the end: rc 0, size 100, [x*100]\n"
                             "  punch without keep size: rc -95, size 100, [x*100]\n";
    const std::string checks = "  punch and zero: rc -95, size 100, [x*100]\n  unknown bit: rc -95, size 100, [x*100]\n"
                               "  unknown bit, negative offset: rc -22, size 100, [x*100]\n"
                               "  negative offset: rc -22, size 100, [x*100]\n  no length: rc -22, size 100, [x*100]\n"
                               "  negative length: rc -22, size 100, [x*100]\n"
                               "  past the largest offset: rc -27, size 100, [x*100]\n"
                               "  collapse with keep size: rc -95, size 100, [x*100]\n"
                               "  insert with keep size: rc -95, size 100, [x*100]\n"
                               "  unshare: rc -95, size 100, [x*100]\n"
                               "  unshare with punch: rc -95, size 100, [x*100]\n"
                               "  grow past the limit: rc -27, size 100, [x*100], signals 1\n";
    const std::string fds = "  opened to read: rc -9\n  opened to read, no length: rc -22\n"
                            "  opened to read, unknown bit: rc -95\n  opened by path: rc -9\n"
                            "  opened to append, punch: rc 0, [0*10 x*90]\n  a folder: rc -9\n"
                            "  a pipe's write end: rc -29\n  a pipe's read end: rc -9\n  a socket: rc -19\n"
                            "  /dev/null opened to write: rc -19\n  no descriptor: rc -9\n";
    const std::string on_tmpfs = head +
                                 "  zero: rc -95, size 100, [x*100]\n  zero over the end: rc -95, size 100, [x*100]\n"
                                 "  zero over the end keeping size: rc -95, size 100, [x*100]\n" +
                                 checks +
                                 "  keep size past the limit: rc -27, size 100, [x*100], signals 1\n"
                                 "  punch past the limit: rc 0, size 100, [x*90 0*10], signals 0\n"
                                 "  zero past the limit: rc -95, size 100, [x*100], signals 0\n"
                                 "  collapse: rc -95, size 100, [x*100]\n  insert: rc -95, size 100, [x*100]\n" +
                                 fds;
    const std::string on_disk = head +
                                "  zero: rc 0, size 100, [x*10 0*20 x*70]\n"
                                "  zero over the end: rc 0, size 120, [x*90 0*30]\n"
                                "  zero over the end keeping size: rc 0, size 100, [x*90 0*10]\n" +
                                checks +
                                "  keep size past the limit: rc 0, size 100, [x*100], signals 0\n"
                                "  punch past the limit: rc 0, size 100, [x*90 0*10], signals 0\n"
                                "  zero past the limit: rc -27, size 100, [x*100], signals 1\n" +
                                fds;
    EXPECT_EQ(r.out, "== first folder\n" + on_tmpfs + "== next folder\n" + on_disk);
    EXPECT_EQ(r.status, 0);
}

// splice moves a file's bytes into a pipe at its position or at the
// caller's offset (given back, the position left), a pipe's into a file
// and into a pipe, at most what the pipe holds or has room for (a file
// copied through a pipe by such calls arrives whole); tee copies a pipe's
// bytes and leaves them; vmsplice writes memory into a pipe and reads one;
// a wait breaks off at a signal (made again with SA_RESTART); and the
// errors come in Linux's order. On a tmpfs, whose files the guest keeps,
// and on a folder of the host, against a native run's lines (on a tmpfs
// and on a disk's folder alike).
TEST(GuestRun, SpliceAndTeeMoveBytesAsLinuxDoes) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("splice_moves"), {"splice_moves", "/tmp/sp", "mount", "/tmp"});
    const std::string folder = "  file to pipe by position: 5, pipe [01234], position 5\n"
                               "  file to pipe at 2: 4, pipe [2345], offset 6, position 5\n"
                               "  file to pipe at 8, 100 asked: 2, pipe [89], offset 10\n"
                               "  file to pipe at its end: 0, offset 10\n"
                               "  file to pipe at -1: -22\n"
                               "  pipe to file by position: 4, file [abcd], position 4, pipe keeps [ef]\n"
                               "  pipe to file at 6, 100 asked: 4, file [abcd..ghij], offset 10, position 4\n"
                               "  pipe to file, empty, no wait: -11\n"
                               "  pipe to file at -1: -22, pipe keeps [k]\n"
                               "  offset in read-only memory: -14, pipe [34], offset 3\n"
                               "  bad offset pointer: -14, pipe keeps [zz]\n"
                               "  one page of room: 4096\n"
                               "  large file to it: 4096, position 4096\n"
                               "  again, full, no wait: -11, position 4096\n"
                               "  its page into a file: 4096, position 4100\n"
                               "  copied through a pipe: 100000, the same bytes 1, more than one call 1\n"
                               "  pipe to a file opened to append: -22, pipe keeps [ab]\n"
                               "  file opened to write, to pipe: -9\n"
                               "  pipe to a file opened to read: -9, pipe keeps [ab]\n"
                               "  file to file: -22\n";
    EXPECT_EQ(r.out, "== first folder\n" + folder + "== next folder\n" + folder +
                         "== pipes\n"
                         "  pipe to pipe: 3, [xyz], source keeps []\n"
                         "  tee: 5, copy [hello], source keeps [hello]\n"
                         "  tee of 3: 3, copy [hel], source keeps [hello]\n"
                         "  tee from an empty pipe, no wait: -11\n"
                         "  pipe to pipe, empty, no wait: -11\n"
                         "  pipe to pipe, empty, a non-blocking source: -11\n"
                         "  tee, the same: -11\n"
                         "  vmsplice into a pipe: 4, [abcd]\n"
                         "  vmsplice out of a pipe: 4, [wxyz]\n"
                         "  vmsplice from an empty pipe, no wait: -11\n"
                         "  vmsplice of nothing: 0\n"
                         "  pipe to /dev/null: 4, pipe keeps []\n"
                         "  /dev/zero to pipe: 6, [......]\n"
                         "== errors\n"
                         "  length 0, no descriptors: 0, tee 0\n"
                         "  length 0, bad flags: 0, tee -22\n"
                         "  bad flags: -22, tee -22, vmsplice -22\n"
                         "  bad input: -9, bad output -9, tee -9, vmsplice -9\n"
                         "  no pipe side: -22, bad pointers too -14\n"
                         "  offset for the input pipe: -29, for the output pipe -29, both pipes -29\n"
                         "  offset for a pipe side, bad pointer: -29\n"
                         "  bad offset pointer, write-only input: -14\n"
                         "  write-only input: -9, read-only output -9, tee -9 -9\n"
                         "  vmsplice into a file: -9, out of one -9\n"
                         "  pipe into itself: -22, tee -22\n"
                         "  tee with a file: -22 -22\n"
                         "  into a pipe without a reader: -32, tee -32, vmsplice -32\n"
                         "  from an empty pipe without a writer: 0\n"
                         "== signals\n"
                         "  splice from an empty pipe, a handler without SA_RESTART: -4, handled 1\n"
                         "  tee from an empty pipe, the same: -4, handled 1\n"
                         "  with SA_RESTART, made again: 4, handled 1, [late]\n");
    EXPECT_EQ(r.status, 0);
}

// A child made by clone with CLONE_FILES but not CLONE_VM execs: its
// close-on-exec descriptors close in its own copy of the table, not in the
// one its parent keeps, so the parent's pipe opened O_CLOEXEC after the
// clone still reads what the parent wrote, and a pipe the new program makes
// at the freed numbers is not the parent's. (A native run's lines.)
TEST(GuestRun, ExecOfAChildSharingItsParentsDescriptorsLeavesTheParentsOpen) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("exec_shared_files"), {kt::prog("exec_shared_files")});
    EXPECT_EQ(r.out,
              "the new program: its close-on-exec descriptors closed 1, a pipe of its own at their numbers 1\n"
              "the child ended with 0\n"
              "the parent's pipe after it: F_GETFD 1 1, read 6 [parent]\n");
    EXPECT_EQ(r.status, 0);
}

// A child that asked for a signal at its parent's death gets it when the
// thread that made it ends, its process's last or one of several, whichever
// of its threads asked, and does not pass the request on to its own
// children. (qemu's and native Linux's
// lines.)
TEST(GuestRun, AChildHearsOfTheEndOfTheThreadThatMadeIt) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("pdeath"), {"pdeath"});
    EXPECT_EQ(r.out,
              "made by a thread that ends: asked 0 then 10, its child 0; signal 10\n"
              "made by a process that ends, asked by its second thread: asked 0 then 10, its child 0; signal 10\n"
              "made by a process that ends: asked 0 then 10, its child 0; signal 10\n");
    EXPECT_EQ(r.status, 0);
}

// A parent hears of a stopped child that a SIGCONT continues: SIGCHLD says
// CLD_CONTINUED (nothing with SA_NOCLDSTOP), and a wait with WCONTINUED
// reports it once (WNOWAIT leaves it, and a stop, to be reported again); a
// SIGCONT before every thread has stopped says CLD_STOPPED with status 0
// and is a continue for the wait. An exit that leaves a process group
// orphaned with a stopped member sends the stopped members SIGHUP and every
// member SIGCONT from the kernel (the handler of the later runs first, on
// top of the other's frame), whether the exit was of a member's parent
// outside the group or of a member; a running member keeps running; a
// group another member's parent still keeps stays stopped until that
// member ends. The stop signals of terminals are thrown away in an orphaned
// group, and a wait without WEXITED does not wait for an ended child. A
// wait takes "clone" children (whose exit signal is not SIGCHLD) with
// __WCLONE only, the others without it, both with __WALL, and with
// __WNOTHREAD only the calling thread's. A traced child's group stop and
// its continue are the group's: a parent that does not trace it sees both,
// one that does sees the continue (the stop as its tracer), whether the
// tracer holds the child in the stop's report or lets it listen there.
// The lines are a native Linux run's of the same program: qemu-user tells
// of stops whatever SA_NOCLDSTOP says and makes a vfork a fork.
TEST(GuestRun, ContinuedChildrenAndOrphanedStoppedGroups) {
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string by_tracer = "  stopped 0 0\n  continued 1 0xffff\n  left over: code 2 status 9\n";
    const std::string by_other = "  stop: code 5 status 19\n  stopped 1 0x137f\n  continued 1 0xffff\n"
                                 "  continue: code 6 status 18\n  tracer ended: code 1 status 0\n"
                                 "  left over: code 2 status 9\n";
    struct {
        const char* name;
        std::string out;
    } cases[] = {
        {"wait4",
         "continue, wait4:\n  stop: code 5 status 19\n  before the continue 0\n  continue: code 6 status 18\n"
         "  wait 1 status 0xffff continued 1\n  again 0\n  stop: code 5 status 19\n  continue: code 6 status 18\n"
         "  without WCONTINUED 0\n  then with it 1 status 0xffff\n  running child continued 0\n"
         "  left over: code 2 status 9\n"},
        {"waitid",
         "continue, waitid:\n  stop: code 5 status 19\n  continue: code 6 status 18\n"
         "  WNOWAIT 0 pid 1 code 6 status 18\n  WNOWAIT 0 pid 1 code 6 status 18\n"
         "  wait 0 pid 1 code 6 status 18\n  wait 0 pid 0 code 0 status 0\n"
         "  stopped, WNOWAIT 1 code 5 status 19\n  stopped, WNOWAIT 1 code 5 status 19\n"
         "  stop: code 5 status 19\n  continue: code 6 status 18\n  the stop after the continue 0\n"
         "  the continue 1 code 6\n  left over: code 2 status 9\n"},
        {"nocldstop",
         "continue, SA_NOCLDSTOP:\n  stop: none\n  continue: none\n  wait 1 status 0xffff\n"
         "  left over: code 2 status 9\n"},
        {"stopping",
         "continue before the stop is whole:\n  main thread stopped 1\n  reported stopped 0\n  stop: none\n"
         "  SIGCHLD 17 code 5 status 0\n  stopped 0\n  continued 1 status 0xffff\n  left over: code 2 status 9\n"},
        {"orphan-parent", "parent in another group ends:\n  member got 18 code 128\n  member got 1 code 128\n"},
        {"orphan-kept",
         "group kept by another member:\n  member still stopped 1\n  member got 18 code 128\n  member got 1 code 128\n"},
        {"orphan-member", "parent in the group ends:\n  member got 18 code 128\n  member got 1 code 128\n"},
        {"orphan-running",
         "a running member beside a stopped one:\n  member got 18 code 128\n  member got 1 code 128\n"
         "  running member alive 1\n"},
        {"orphan-stop-signals", "stop signals in an orphaned group:\n  went on, exited 3\n"},
        {"dead-child",
         "waits without WEXITED for an ended child:\n  waitid -1 errno 10\n  any, WNOHANG -1 errno 10\n"
         "  waitpid reaps it 1\n"},
        {"restarted-waits",
         "waits a handler breaks off:\n  waitpid, no SA_RESTART: reaped 0 errno 4\n  waitpid, SA_RESTART: reaped 1 errno 0\n"
         "  waitid, no SA_RESTART: reaped 0 errno 4\n  waitid, SA_RESTART: reaped 1 errno 0\n"},
        {"traced-pa", "traced by its parent, attached:\n" + by_tracer},
        {"traced-ps", "traced by its parent, seized:\n" + by_tracer},
        {"traced-oa", "traced by another process, attached:\n" + by_other},
        {"traced-os", "traced by another process, seized:\n" + by_other},
        {"traced-ol", "traced by another process, listening:\n" + by_other},
        {"clone-children",
         "waits for clone children:\n  (fork, exit signal 0, exit signal SIGUSR1, another thread's fork)\n"
         "  none: y - - y; any y\n  __WCLONE: - y y -; any y\n  __WALL: y y y y; any y\n  both: y y y y; any y\n"
         "  __WNOTHREAD: y - - -; any y\n  __WNOTHREAD|__WALL: y y y -; any y\n  waitpid, none: y - - y\n"
         "  waitpid, __WCLONE: . y y .\n  waitpid, __WALL: . . . .\n"
         "  traced by its parent: seize 0, plain waitpid reaps it, status 0x300\n"},
    };
    for (auto& c : cases) {
        kt::Run r = kt::run(kt::prog("continued"), {"continued", c.name});
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// Calls that move bytes between files, broken off by signals or refused by
// a full socket, or taken in part by a socket with a small buffer: sendfile
// never takes from its file what it did not write, so the bytes arrive once
// and in order and the offset says how far; a
// lock a handler broke off waits on after it with SA_RESTART and answers
// EINTR without; copy_file_range answers a bad offset pointer before the
// files' kinds, and refuses a file opened to append. (Linux's lines; qemu's
// too.)
TEST(GuestRun, CallsBrokenOffBySignalsLoseNoBytes) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("signal_io"), {"signal_io", "/tmp"});
    kt::Run q = kt::qemu({kt::prog("signal_io"), "/tmp"});
    const std::string all = "1048576, arrived 1048576, same bytes 1, offset 1048576";
    EXPECT_EQ(r.out, "sendfile into a full socket: sent " + all + ", refused 1\n"
                     "sendfile into a socket that takes part of a write: sent " + all + "\n"
                     "from an offset of its own: sent " + all + "\n"
                     "sendfile into a pipe through signals: sent " + all + "\n"
                     "from an offset of its own: sent " + all + "\n"
                     "flock broken off with SA_RESTART 0\nwithout -4\n"
                     "copy into an O_APPEND file -9\nits offset pointer bad -14\n"
                     "from a pipe with its offset pointer bad -14\ninto a pipe with its offset pointer bad -14\n"
                     "from a directory with its offset pointer bad -14\nthe O_APPEND file's length 0\n");
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    // A sendfile into a full pipe that a handler broke off: made again with
    // SA_RESTART (it ends once the pipe is read), EINTR without (a native
    // run's lines: qemu-user's sendfile is not broken off).
    kt::Run s = kt::run(kt::prog("signal_io"), {"signal_io", "/tmp", "sendfile"});
    EXPECT_EQ(s.out, "sendfile into a full pipe broken off with SA_RESTART 100\nwithout -4\n");
    EXPECT_EQ(s.status, 0);
}

// A write longer than a pipe's room, begun with a signal pending (a tracer
// sends it as the writer stops on its way into the write): it writes what
// fits and answers that before the handler runs, as Linux does, for a
// named FIFO too (which takes no RWF_NOWAIT), instead of waiting on with
// the signal left pending. (A native run's lines: qemu-user traces
// no guest.)
TEST(GuestRun, AWriteBegunWithASignalPendingTakesWhatFits) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("signal_io"), {"signal_io", "/tmp", "traced"});
    const std::string fits = "  answer 4096, handled 1\n";
    EXPECT_EQ(r.out, "a write longer than a named FIFO's room:\n" + fits + "a pipe's:\n" + fits);
    EXPECT_EQ(r.status, 0);
    // Many such writes into a named FIFO: each writes its byte, and the host
    // descriptors the kernel opened to make them are closed again (the
    // process's own count of open host descriptors does not grow with them).
    auto host_fds = [] {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
        return n;
    };
    const size_t before = host_fds();
    kt::Run m = kt::run(kt::prog("signal_io"), {"signal_io", "/tmp", "fifo-writes"});
    const size_t after = host_fds();
    EXPECT_EQ(m.out, "one-byte writes into a named FIFO:\n  writes 200, of one byte each 200, handled 200\n");
    EXPECT_EQ(m.status, 0);
    EXPECT_LT(after, before + 20) << "host descriptors before " << before << ", after " << after;
}

// A connect or accept on a non-blocking socket never waits, so a signal
// that comes while it is made never breaks it off, however many come.
// (Linux's line; qemu's is the same.)
TEST(GuestRun, CallsThatCannotWaitAreNeverBrokenOffBySignals) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("nonblocking_storm"), {"nonblocking_storm"});
    EXPECT_EQ(r.out, "connects broken off 0, failed otherwise 0; accepts broken off 0, answered otherwise 0\n");
    EXPECT_EQ(r.status, 0);
}

// Calls that would wait, begun with a signal pending (a tracer sends it as
// the caller stops on its way into the call): the handler runs, and the
// call answers EINTR without SA_RESTART and is made again with it, taking
// what the tracer gives it then (a connect too, which waits for room in a
// listener's backlog, and an open of a named FIFO, which waits for a
// writer); a socket with a timeout for the call's direction
// answers EINTR all the same. (A native run's lines: qemu-user traces no
// guest.)
TEST(GuestRun, CallsThatWouldWaitWithASignalPendingAnswerAsTheHandlerSays) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("signal_at_entry"), {"signal_at_entry", "/tmp"});
    const struct {
        const char* what;
        int without_restart, with_restart;
    } cases[] = {
        {"read of an empty pipe", -4, 1},
        {"read of an empty named FIFO", -4, 1},
        {"write into a full pipe", -4, 1},
        {"recv from an empty socket", -4, 1},
        {"send into a full socket", -4, 1},
        {"recvmsg from an empty socket", -4, 1},
        {"sendmsg into a full socket", -4, 1},
        {"read of an empty socket", -4, 1},
        {"write into a full socket", -4, 1},
        {"recv from an empty socket with a timeout", -4, -4},
        {"accept with none waiting", -4, 1},
        // (It waits for nothing: the connection is taken before the handler
        // runs.)
        {"accept with one waiting", 1, 1},
        {"connect to a full local listener", -4, 0},
        {"connect to a full local listener with a timeout", -4, -4},
        {"connect to a full TCP listener", -4, 0},
        {"open of a named FIFO with no writer", -4, 1},
    };
    std::string expected;
    for (auto& c : cases) {
        expected += std::string(c.what) + ", no SA_RESTART:\n  answer " + std::to_string(c.without_restart) +
                    ", handled 1\n";
        expected += std::string(c.what) + ", SA_RESTART:\n  answer " + std::to_string(c.with_restart) + ", handled 1\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

// getitimer gives the interval timer's interval and time left: none before
// it is armed, once a one-shot expiry is past and once it is disarmed, what
// is left of the value or of the interval after expiries while it runs;
// the CPU-time timers, never armed, are not running; a bad timer EINVAL, a
// bad record EFAULT. (A native run's lines; it answered ENOSYS.)
TEST(GuestRun, GetitimerReadsTheIntervalTimer) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("getitimer"), {"getitimer"});
    EXPECT_EQ(r.out, "unarmed: 0, interval 0.000000, not running\n"
                     "armed: 0, interval 0.200000, running, 9 to 10 s left\n"
                     "after two expiries: 0, interval 0.200000, running, within the interval\n"
                     "one-shot expired: 0, interval 0.000000, not running\n"
                     "disarmed: 0, interval 0.000000, not running\n"
                     "virtual: 0, interval 0.000000, not running\nprof: 0, interval 0.000000, not running\n"
                     "bad timer: -22\nbad record: -14\n");
    EXPECT_EQ(r.status, 0);
}

// ITIMER_PROF and ITIMER_VIRTUAL count the process's CPU time, every
// thread's and not its sleeps, signal once it is used and every interval,
// read back and disarm, and are not inherited. (A native run's lines, and
// qemu-aarch64's; setitimer answered EINVAL for both.)
TEST(GuestRun, CpuTimeIntervalTimersSignalWhenTheTimeIsUsed) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("cpu_itimers"), {"cpu_itimers"});
    EXPECT_EQ(r.out, "armed for 50 ms, left within it: yes\n"
                     "after sleeping 100 ms: 0 signals\n"
                     "one signal after at least 50 ms of CPU: yes\n"
                     "a one-shot over leaves: 0\n"
                     "every 10 ms: 5 signals in at least 50 ms of CPU: yes\n"
                     "disarmed: it was every 10000 us, with up to 10 ms left: yes\n"
                     "after the disarm: 0 more\n"
                     "SIGVTALRM after at least 20 ms of CPU: yes\n"
                     "a thread's CPU time counts: yes\n"
                     "a child's timers: 0 0\n"
                     "disarmed both: 0 0\n"
                     "a million microseconds: -1 EINVAL\n"
                     "which 3: -1 EINVAL\n");
    EXPECT_EQ(r.status, 0);
}

// RLIMIT_CPU: SIGXCPU at the soft limit and every second after it, the
// soft limit moved on each time, SIGKILL at the hard one, at once where
// the two are equal, for a child made after the limit too. (A native run's
// lines, and qemu-aarch64's; the limit was kept and never acted on.)
TEST(GuestRun, CpuTimeLimitSignalsAndKills) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("cpu_limit"), {"cpu_limit"});
    EXPECT_EQ(r.out, "SIGXCPU 1, the soft limit now 2\n"
                     "SIGXCPU 2, the soft limit now 3\n"
                     "soft 1, hard 3: killed by SIGKILL\n"
                     "a child of a process with 1 and 1: killed by SIGKILL\n"
                     "soft above hard: -1 EINVAL\n");
    EXPECT_EQ(r.status, 0);
}

// prlimit reads and sets another process's limits, a CPU limit there
// included, and refuses another user's process, an unknown pid and a soft
// limit above the hard one. (A native run's lines, and qemu-aarch64's; it
// answered EINVAL for any pid but the caller's.)
TEST(GuestRun, PrlimitReachesAnotherProcess) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("prlimit_other"), {"prlimit_other"});
    EXPECT_EQ(r.out, "set the child's nofile: ok, the old one was its parent's: yes\n"
                     "read back: ok, 100 200\n"
                     "soft above hard: EINVAL\n"
                     "a CPU limit of 1 s: ok\n"
                     "child reads nofile 100 200\n"
                     "unprivileged on its parent: EPERM\n"
                     "the child: killed by SIGKILL\n"
                     "the reaped child: ESRCH\n");
    EXPECT_EQ(r.status, 0);
}

// sync, syncfs and sync_file_range flush what they name, and refuse as
// Linux refuses. (A native run's lines, and qemu-aarch64's; sync answered 0
// doing nothing, the other two ENOSYS.)
TEST(GuestRun, SyncCallsFlushAndRefuseAsLinuxDoes) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("sync_calls"), {"sync_calls"});
    EXPECT_EQ(r.out, "sync done\n"
                     "syncfs of a file: ok, a folder: ok, a pipe: ok, a closed descriptor: EBADF\n"
                     "sync_file_range of a file: ok, a folder: ok, a pipe: ESPIPE, /dev/null: ESPIPE\n"
                     "flag 8: EINVAL, a negative offset: EINVAL, a closed descriptor: EBADF\n");
    EXPECT_EQ(r.status, 0);
}

// getrusage's RUSAGE_SELF and times() give the process's CPU time, a
// thread's that ended and one's that runs on among it, and the children's
// apart: wait4 and RUSAGE_CHILDREN tell a reaped child's, a grandchild's
// it reaped among them, and times() the same in its children's fields,
// none before any child; times() answers the ticks that pass. (A native
// run's lines; RUSAGE_SELF was the calling thread's alone, times() gave
// the process's own as its children's and answered 0.)
TEST(GuestRun, CpuTimesOfAProcessAndItsChildren) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("cpu_times"), {"cpu_times"});
    EXPECT_EQ(r.out, "children before any: 0.00, times 0\ntimes' ticks over 0.2 s: about 20\n"
                     "self after a thread burnt 0.3 s: at least 0.25 s more\n"
                     "self while another thread burns: at least 0.1 s more\n"
                     "wait4 of a child that burnt 0.3 s: at least 0.25 s\n"
                     "children: at least 0.25 s, times at least\nself leaves them out: yes\n"
                     "wait4 of a child whose child burnt 0.3 s: at least 0.25 s, children at least 0.25 s more\n");
    EXPECT_EQ(r.status, 0);
}

// ru_maxrss is the most a process had resident: its own some hundreds of
// KiB, a child's that touched 40 MiB as wait4 and RUSAGE_CHILDREN tell it,
// a child's whose own child did (the larger of its own and its reaped
// children's), a child's that did before it exec'd a small program, and
// a child's whose thread did and ended before the last thread did;
// none before any child is reaped; RUSAGE_THREAD is answered too. (A
// native run's lines; it was 0 everywhere, and RUSAGE_THREAD EINVAL.)
TEST(GuestRun, MaxrssTellsTheMostResident) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("maxrss"), {kt::prog("maxrss")});
    EXPECT_EQ(r.out, "children before any: 0\nself: some\nthread: 0 0\n"
                     "a child that touched 40 MiB: at least that\nchildren: the same\nself after: its own\n"
                     "a child whose child did: at least that\n"
                     "a child that did before an exec: at least that, exit 3\n"
                     "a child whose thread did and ended first: at least that\n"
                     "a child whose other thread ended it: at least that\n");
    EXPECT_EQ(r.status, 0);
}

// Processes and threads that come one after another at the same guest
// addresses each see only their own memory there, however many pages the
// one before filled. (A native run's lines.)
TEST(GuestRun, EachProcessAndThreadSeesOnlyItsOwnPages) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("tlb_reuse"), {"tlb_reuse"});
    EXPECT_EQ(r.out, "16 pages: writer 0, then a fresh map reads zeros, writer 0, then no map faults\n"
                     "16 pages: a thread after a thread that wrote reads 0 marked\n"
                     "3000 pages: writer 0, then a fresh map reads zeros, writer 0, then no map faults\n"
                     "3000 pages: a thread after a thread that wrote reads 0 marked\n");
    EXPECT_EQ(r.status, 0);
}

// Nice values set are the ones read back, per thread, across a fork, on
// another process and a group, with Linux's bounds and refusals. (A native
// x86-64 run's lines; qemu-aarch64 agrees except for the stat fields, which
// it shows as zeros.)
TEST(GuestRun, NiceValuesAreKeptAndReadBack) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("nice_values"), {"nice_values"});
    EXPECT_EQ(r.out, "start 0\n"
                     "nice(5) answers 5, reads 5\n"
                     "self: stat priority 25 nice 5\n"
                     "thread starts at 5\n"
                     "thread sets 3: ok, reads 3\n"
                     "main after the thread 5\n"
                     "child inherits 5\n"
                     "set the child to 12: ok, it reads 12\n"
                     "child: stat priority 32 nice 12\n"
                     "set its group to 14: ok, it reads 14, the group 14\n"
                     "child reads 14\n"
                     "unprivileged up to 18: ok, down to 17: EACCES, reads 18\n"
                     "unprivileged on its parent: EPERM\n"
                     "child ended 0\n"
                     "the ended child: ESRCH, -103\n"
                     "up to 100: ok, reads 19\n"
                     "root down to -100: ok, reads -20\n"
                     "back to 0: ok, reads 0\n"
                     "which 7: EINVAL, -122\n"
                     "own group to 2: ok, reads 2\n");
    EXPECT_EQ(r.status, 0);
}

// I/O priorities set are the ones read back, per thread, across a fork,
// on another process and a group, and refused as Linux refuses them. (A
// native x86-64 run's lines; qemu-aarch64 read a priority cleared back as
// the default, its own threads in the group.)
TEST(GuestRun, IoPrioritiesAreKeptAndReadBack) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("io_priority"), {"io_priority"});
    EXPECT_EQ(r.out, "start 0/0\n"
                     "best effort 5: ok, reads 2/5\n"
                     "thread starts at 2/5\n"
                     "thread sets idle: ok, reads 3/0\n"
                     "main after the thread 2/5\n"
                     "child inherits 2/5\n"
                     "set the child to best effort 1: ok, it reads 2/1\n"
                     "set its group to best effort 2: ok, it reads 2/2\n"
                     "child reads 2/2\n"
                     "unprivileged real-time: EPERM, idle: ok, on its parent: EPERM\n"
                     "the ended child: ESRCH, ESRCH\n"
                     "root real-time 7: ok, reads 1/7\n"
                     "none with a level: EINVAL, class 5: EINVAL, which 9: EINVAL, EINVAL\n"
                     "back to none: ok, reads 0/0, the group 0/0\n");
    EXPECT_EQ(r.status, 0);
}

// capget answers the capabilities a root process has and keeps as its uids
// change, as the status file shows them. (A native run's lines, and
// qemu-aarch64's, but for CAP_SYS_RESOURCE, which this machine's
// container takes from its root.)
TEST(GuestRun, CapgetTellsTheCapabilitiesOfTheUids) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("capabilities"), {"capabilities"});
    EXPECT_EQ(r.out, "probe: 0, version 20080522\n"
                     "an unknown version with records: -1 EINVAL\n"
                     "root: effective 000001ffffffffff permitted 000001ffffffffff inheritable 0000000000000000\n"
                     "uid 1000, saved 0: effective 0000000000000000 permitted 000001ffffffffff inheritable 0000000000000000\n"
                     "uid 1000: effective 0000000000000000 permitted 0000000000000000 inheritable 0000000000000000\n"
                     "its parent: effective 000001ffffffffff permitted 000001ffffffffff inheritable 0000000000000000\n"
                     "the ended child: ESRCH\n");
    EXPECT_EQ(r.status, 0);
}

// SCHED_BATCH and SCHED_IDLE are kept and read back, per thread, across a
// fork (SCHED_RESET_ON_FORK clears a negative nice value there), and
// refused as Linux refuses them. (A native x86-64 run's lines, and
// qemu-aarch64's.)
TEST(GuestRun, SchedulingPoliciesAreKeptAndReadBack) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("sched_policy"), {"sched_policy"});
    EXPECT_EQ(r.out, "start other, max 0 min 0 for batch, idle 0\n"
                     "batch: ok, reads batch\n"
                     "thread starts batch\n"
                     "thread sets other: ok, reads other\n"
                     "main after the thread batch\n"
                     "setparam 0: ok, still batch\n"
                     "setparam 5: EINVAL\n"
                     "batch priority 3: EINVAL, policy 17: EINVAL, pid -1: EINVAL\n"
                     "idle, reset on fork: ok, reads idle+reset\n"
                     "child: idle, nice 0\n"
                     "unprivileged out of idle: EPERM, into idle: ok, on its parent: EPERM\n"
                     "the ended child: ESRCH\n"
                     "back to other: ok, reads other\n");
    EXPECT_EQ(r.status, 0);
}

// msync refuses a range with an unmapped page (ENOMEM, the probe an
// unwinder makes of an address) and bad arguments, and syncs a shared
// file map. (A native run's lines, and qemu-aarch64's; it answered 0 for
// everything.)
TEST(GuestRun, MsyncTellsUnmappedRangesAndSyncsSharedMaps) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("msync_ranges"), {"msync_ranges"});
    EXPECT_EQ(r.out, "shared, MS_SYNC: ok, the file reads \"written through the map\"\n"
                     "MS_ASYNC: ok, MS_INVALIDATE: ok, empty: ok\n"
                     "off a page: EINVAL, flag 8: EINVAL, both: EINVAL\n"
                     "anonymous page: ok, across a hole: ENOMEM, the hole: ENOMEM\n"
                     "private file map: ok\n");
    EXPECT_EQ(r.status, 0);
}

// The CPUs a thread is allowed are kept and read back, per thread, across a
// fork and on another process, and refused as Linux refuses them. (A
// native x86-64 run's lines on 15 processors, and qemu-aarch64's.)
TEST(GuestRun, CpuAffinityIsKeptAndReadBack) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    setenv("ZIV_FAKE_NCPU", "15", 1);
    kt::Run r = kt::run(kt::prog("cpu_affinity"), {"cpu_affinity"});
    unsetenv("ZIV_FAKE_NCPU");
    EXPECT_EQ(r.out, "at start, every online one: yes\n"
                     "set 0,1,3: ok, reads 0,1,3\n"
                     "self: Cpus_allowed:\t000b\n"
                     "self: Cpus_allowed_list:\t0-1,3\n"
                     "set 0: ok, reads 0\n"
                     "thread starts with 0\n"
                     "thread sets 0,1: ok, reads 0,1\n"
                     "main after the thread: 0\n"
                     "child inherits 0\n"
                     "set the child to 2: ok, it reads 2\n"
                     "child: Cpus_allowed:\t0004\n"
                     "child: Cpus_allowed_list:\t2\n"
                     "child reads 2\n"
                     "unprivileged on its parent: EPERM\n"
                     "the ended child: ESRCH, ESRCH\n"
                     "an empty set: EINVAL\n"
                     "an offline one only: EINVAL, reads 0\n");
    EXPECT_EQ(r.status, 0);
}

// An edge-triggered epoll watch on a pipe, a local stream and an eventfd:
// switched to edge by EPOLL_CTL_MOD while data waits it tells it once, new
// data tells it again though the old was never read, reading part tells
// nothing, a MOD arms it anew and the writer's close tells once more. (A
// native run's lines; new data into a pipe told nothing, the edge once
// taken stayed taken until a wait slept.)
TEST(GuestRun, EdgeTriggeredEpollTellsNewData) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("epoll_edge"), {"epoll_edge"});
    EXPECT_EQ(r.out, "a pipe:\n"
                     "  level                  1 in, then 1\n"
                     "  edge after the switch  1 in, then 0\n"
                     "  edge after more data   1 in, then 0\n"
                     "  edge after a part read 0, then 0\n"
                     "  edge after a MOD       1 in, then 0\n"
                     "  edge after the close   1 in hup, then 0\n"
                     "a local stream:\n"
                     "  level                  1 in, then 1\n"
                     "  edge after the switch  1 in, then 0\n"
                     "  edge after more data   1 in, then 0\n"
                     "  edge after a part read 0, then 0\n"
                     "  edge after a MOD       1 in, then 0\n"
                     "  edge after the close   1 in hup, then 0\n"
                     "an eventfd:\n"
                     "  level                  1 in, then 1\n"
                     "  edge after the switch  1 in, then 0\n"
                     "  edge after more data   1 in, then 0\n"
                     "  edge after a MOD       1 in, then 0\n");
    EXPECT_EQ(r.status, 0);
}

// A pty's master whose slave is closed reads what the slave wrote, then
// answers EIO (a program reading a shell's output sees it gone), polls as
// hung up and still takes writes; the slave opened again talks anew. A
// slave whose master is closed reads the end and answers EIO to writes.
// (A native run's lines; qemu's are the same. The master read the end.)
TEST(GuestRun, PtyMasterOfAClosedSlave) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("pty_hangup"), {"pty_hangup"});
    EXPECT_EQ(r.out, "the slave closed:\n"
                     "  poll: 1 out hup\n"
                     "  read: -5\n"
                     "  read again: -5\n"
                     "  the slave opened again: yes\n"
                     "  read: 6 back..\n"
                     "the slave wrote and closed:\n"
                     "  poll: 1 in out hup\n"
                     "  read: 4 hi..\n"
                     "  read again: -5\n"
                     "  write: 1\n"
                     "the master closed:\n"
                     "  poll: 1 in out hup err\n"
                     "  read: 0\n"
                     "  write: -5\n");
    EXPECT_EQ(r.status, 0);
}

// lstat gives a symbolic link no blocks while its target is short enough
// to be kept in the inode, and a block of its own past that: on a tmpfs
// below 128 bytes (a native run's lines), on a host folder what the host's
// file system gives (qemu's lines, in a host folder of the same disk).
TEST(GuestRun, SymlinkBlocksByTheLengthOfTheTarget) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("symlink_blocks"), {"symlink_blocks", "/tmp/sb", "mount", "/tmp"});
    kt::Run host = kt::qemu({kt::prog("symlink_blocks"), kt::qemu_tmp()});
    ASSERT_EQ(host.status, 0) << host.out;
    EXPECT_EQ(r.out, "== first folder\n"
                     "  a target of   4 bytes: size 4, blocks 0\n"
                     "  a target of  59 bytes: size 59, blocks 0\n"
                     "  a target of  60 bytes: size 60, blocks 0\n"
                     "  a target of 127 bytes: size 127, blocks 0\n"
                     "  a target of 128 bytes: size 128, blocks 8\n"
                     "  a target of 200 bytes: size 200, blocks 8\n"
                     "== next folder\n" +
                         host.out.substr(host.out.find('\n') + 1));
    EXPECT_EQ(r.status, 0);
}

// An exec deletes the process's POSIX timers, with the signals they queued
// that wait, and keeps its interval timer running and the signals sent;
// timer_delete drops its timer's waiting signal too, and timer_create checks
// what it is to send (the lines are a native Linux run's of the same rules:
// qemu-user runs no guest program by exec).
TEST(GuestRun, ExecDeletesPosixTimersKeepsTheIntervalTimer) {
    kt::Run r = kt::run(kt::prog("raw_exec_timers"), {"raw_exec_timers"});
    EXPECT_EQ(r.out, "ids 1\nsignal 40 of a timer waits 1\nsignal 40 kill sent still pending 1\ntaken 40\nfrom kill 1\n"
                     "signal 40 pending after 0\nSIGUSR2 of a timer waits 1\n"
                     "gettime of the old timer -22\ndelete of the old timer -22\n"
                     "interval timer left above 90 s 1\nSIGUSR1 still pending 1\nSIGUSR2 of the old timer pending 0\n"
                     "a new timer 0\nits gettime 0\n"
                     "signal 65 -22\nsignal 0 -22\nsignal -1 -22\nsignal 64 0\nSIGEV_NONE with signal 0 0\nSIGEV_THREAD 0\n"
                     "SIGEV_THREAD_ID of another process -22\nSIGEV_THREAD_ID of itself 0\nnotify 3 -22\n");
    EXPECT_EQ(r.status, 0);
}

// A process's POSIX timers: ids count on from 0 and a deleted one is not
// handed out again (a child starts again from 0, an exec goes on from the
// last), two hundred timers at once are no more than Linux allows, and a
// periodic timer whose signal is blocked queues one record and counts the
// rest as overruns, which the record and timer_getoverrun report once it
// is taken; setting the timer again drops a record that waits; a record
// sent with a timer's code, and the interval timer's SIGALRM, are no
// timer's records. (A native Linux run's lines: qemu-user keeps 32 timers
// of its own, with ids of its own.)
TEST(GuestRun, PosixTimersCountIdsAndOverrunsAsLinuxDoes) {
    kt::Run r = kt::run(kt::prog("raw_timer_counts"), {"raw_timer_counts"});
    EXPECT_EQ(r.out, "ids 123\nthe deleted id is gone -22\ntimers made of 200 200\narmed 200\ndeleted 200\n"
                     "overruns while the record waits 0\ntaken 35\nfrom the timer 1\nits record counts overruns 1\n"
                     "timer_getoverrun counts them too 1\na second record -11\n"
                     "a record waiting as the timer is set again -11\nits overruns after 0\n"
                     "records of a timer beside one sent with its code 2\nrecords of a timer aimed at this thread 1\n"
                     "without a sigevent: from the timer, its id for value 1\na child's first id 0\n"
                     "it sends while a SIGALRM waits 34\nthe interval timer's SIGALRM comes from the kernel 128\n"
                     "after an exec the next id follows the last 1\n");
    EXPECT_EQ(r.status, 0);
}

// Copies between files: sendfile sends from a file, and a pipe or a socket
// as its input answers EINVAL (ESPIPE with an offset of its own) and keeps
// its bytes; copy_file_range within one file refuses ranges that overlap,
// also through another open of the file and reckoning with the length
// asked for, and leaves the file as it was. Then the offsets and counts
// they take: copy_file_range takes a negative offset for one (EOVERFLOW
// when its range wraps, else EINVAL), finds the end at an offset near
// INT64_MAX, answers EFBIG for bytes that would end past it, and copies
// with a length past INT64_MAX; sendfile refuses a count past SSIZE_MAX or
// one running past INT64_MAX from where it starts, an output opened to
// append and a directory as its input (EINVAL, nothing written), and into
// its own description reads and writes at one position. (Linux's lines,
// checked natively; qemu passes the calls to Linux.)
TEST(GuestRun, CopiesBetweenFilesTakeTheirBytesAsLinuxDoes) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("raw_copy_inputs"), {"raw_copy_inputs"});
    // A case's answer, where the input (and the output) ends, and what the
    // output holds.
    auto copy = [](const std::string& what, const std::string& answer, const std::string& in, const std::string& out,
                   const std::string& holds) {
        return what + ": " + answer + "\n  in at " + in + "\n  out at " + out + "\n  out holds " + holds + "\n";
    };
    auto send = [](const std::string& what, const std::string& answer, const std::string& in, const std::string& holds,
                   const std::string& offset = "") {
        return what + ": " + answer + "\n  in at " + in + "\n" + (offset.empty() ? "" : "  offset " + offset + "\n") +
               "  out holds " + holds + "\n";
    };
    const std::string none = "(empty)", max1 = "9223372036854775806";
    EXPECT_EQ(r.out, "from a pipe -22\nfrom a pipe with an offset -29\nthe pipe still holds 3\nfrom a socket -22\n"
                     "the socket still holds 3\nfrom a file 3\na copy over itself -22\n"
                     "a copy asked past the end over itself -22\nthrough another open of it -22\nnext to itself 5\n"
                     "the file 0123401234\n" +
                         copy("off_in -1", "-75", "-1", "0", none) + copy("off_out -1", "-75", "0", "-1", none) +
                         copy("off_in -5", "-22", "-5", "0", none) +
                         copy("off_in -5 whose end wraps", "-75", "-5", "0", none) +
                         copy("off_out -5 whose end wraps", "-75", "0", "-5", none) +
                         copy("off_in -1 and no length", "-22", "-1", "0", none) +
                         copy("off_in -1 before off_out -5", "-75", "-1", "-5", none) +
                         copy("off_out -1 before off_in -5", "-75", "-5", "-1", none) +
                         copy("off_in INT64_MAX - 1", "0", max1, "0", none) +
                         copy("off_in INT64_MAX", "0", "9223372036854775807", "0", none) +
                         copy("off_out INT64_MAX - 1", "-27", "0", max1, none) +
                         copy("off_out INT64_MAX - 1, nothing to copy", "0", "20", max1, none) +
                         copy("a length of SIZE_MAX", "10", "10", "10", "0123456789") +
                         copy("a length of SIZE_MAX from 4", "-75", "4", "0", none) +
                         copy("a length of 2^63 from 4", "6", "10", "8", "..456789") +
                         copy("at the positions", "6", "10", "8", "..456789") +
                         copy("at the positions, a length of SIZE_MAX from 4", "-75", "4", "0", none) +
                         send("a count of -1", "-22", "0", none) + send("a count of 2^63", "-22", "0", none) +
                         send("a count of INT64_MAX from 0", "10", "10", "0123456789") +
                         send("a count of INT64_MAX from 4", "-22", "4", none) +
                         send("a count of INT64_MAX - 3 from an offset of 4", "-22", "0", none, "4") +
                         send("an offset of -1", "-22", "0", none, "-1") +
                         send("into an O_APPEND file", "-22", "0", none) +
                         send("into an O_APPEND file from an offset", "-22", "0", none, "0") +
                         send("into an O_APPEND file, nothing asked", "-22", "0", none) +
                         send("from a directory", "-22", "0", none) +
                         send("from a directory, nothing asked", "0", "0", none) +
                         send("into itself from 2", "5", "7", "0123456789") +
                         send("into itself past its end", "4", "10", "0123456789"));
    EXPECT_EQ(r.out, kt::qemu({kt::prog("raw_copy_inputs")}).out);
    EXPECT_EQ(r.status, 0);
}

// sendfile and copy_file_range check what they are given in Linux's order
// (a call that breaks several rules answers the errno Linux does), move
// both sides by what they copied before answering EFAULT for an offset
// they cannot store, send into a pipe opened to append, and keep to the
// same rules between files of a tmpfs (a copy within one file refuses
// overlapping ranges there too).  The lines are a native run's.
TEST(GuestRun, CopyCallsCheckTheirArgumentsInLinuxsOrder) {
    kt::Run r = kt::run(kt::prog("copy_checks"), {"copy_checks"});
    EXPECT_EQ(r.out,
        "== copy_file_range order\n"
        "flags 1, bad fd_in                                 -9\n"
        "bad fd_in, bad off_in ptr                          -9\n"
        "bad fd_out, bad off_in ptr                         -9\n"
        "in O_WRONLY, bad off_in ptr                        -14\n"
        "in O_WRONLY, off_in -1 (wraps)                     -9\n"
        "in O_WRONLY, off_in -5                             -9\n"
        "in O_WRONLY, len 0                                 -9\n"
        "out O_RDONLY, off_in -1                            -9\n"
        "out O_RDONLY, len 0                                -9\n"
        "out O_APPEND, off_in -1 (wraps)                    -9\n"
        "out O_APPEND, off_in -5                            -9\n"
        "out O_APPEND, len 0                                -9\n"
        "in dir, off_in -1                                  -21\n"
        "in dir, len 0                                      -21\n"
        "out dir, off_in -1                                 -21\n"
        "in pipe, off_in -1                                 -22\n"
        "in pipe, off_in -5                                 -22\n"
        "in pipe, no off, len 0                             -22\n"
        "same file, off_out -1                              -75\n"
        "same file, ranges overlap                          -22\n"
        "out O_APPEND, bad off_out ptr                      -14\n"
        "in dir, bad off_in ptr                             -14\n"
        "out O_RDONLY, bad off_out ptr                      -14\n"
        "== copy_file_range writeback to read-only memory\n"
        "off_in in ro page (reads as 0)                     -14\n"
        "   in pos 0 out pos 4\n"
        "   p.out holds [0123] size 4\n"
        "off_in ok, off_out in ro page                      -14\n"
        "   a 4 in pos 0 out pos 0\n"
        "   p.out holds [0123] size 4\n"
        "off_in ro page, off_out ok                         -14\n"
        "   b 4 in pos 0 out pos 0\n"
        "   p.out holds [0123] size 4\n"
        "== sendfile order\n"
        "out O_APPEND, bad off ptr                          -14\n"
        "in dir, bad off ptr                                -14\n"
        "in dir, count 0, bad off ptr                       -14\n"
        "count -1, bad off ptr                              -14\n"
        "in O_WRONLY, out O_APPEND                          -9\n"
        "in O_WRONLY                                        -9\n"
        "out O_RDONLY                                       -9\n"
        "out O_RDONLY, count -1                             -22\n"
        "in O_WRONLY, count -1                              -9\n"
        "in O_WRONLY, count 0                               -9\n"
        "out O_RDONLY, count 0                              -9\n"
        "out O_APPEND, count 0                              -22\n"
        "out O_APPEND, off -1                               -22\n"
        "in dir, off -1                                     -22\n"
        "in pipe, off -1                                    -29\n"
        "in pipe, count -1                                  -22\n"
        "in pipe, out O_APPEND                              -22\n"
        "in pipe, out O_APPEND, off 0                       -29\n"
        "in dir, out O_RDONLY                               -9\n"
        "in dir, out O_APPEND                               -22\n"
        "out is dir                                         -9\n"
        "== sendfile bounds\n"
        "off 4 count INT64_MAX-4                            6\n"
        "   o 10\n"
        "off 4 count INT64_MAX-3                            -22\n"
        "   o 4\n"
        "pos 4 count INT64_MAX-4                            6\n"
        "   pos 10\n"
        "pos 4 count INT64_MAX-3                            -22\n"
        "   pos 4\n"
        "sendfile off in ro page writeback                  -14\n"
        "   pos 0\n"
        "   p.out holds [0123] size 4\n"
        "== into a pipe opened to append\n"
        "sendfile 4, 4 bytes [0123], input at 4\n"
        "with an offset 3, 3 bytes [234], offset 5\n"
        "== on a tmpfs\n"
        "by position 6 in 10 out 8\n"
        "by offsets 4 a 5 b 4 in 3 out 5\n"
        "overlap within the file -22, holds [0123456789]\n"
        "sendfile at an offset 4 a 4\n");
    EXPECT_EQ(r.status, 0);
}

// A read or write whose buffer runs from mapped pages into an unmapped one
// moves what Linux moves: a file the bytes before the hole (a short count),
// a pipe the pages it holds whole, a local stream the messages that fit
// whole, a datagram nothing (EFAULT, the datagram read is lost), and
// nothing left behind where nothing was moved; eventfd and timerfd check
// their 8 bytes' count first (EINVAL), then a read takes the counter
// before its copy faults (EFAULT for eventfd, the bytes it could copy for
// timerfd). A read waiting on an empty pipe or stream whose buffer another
// thread unmaps before the bytes come answers EFAULT and leaves them (a
// datagram is dropped), with a receive timeout too; a MSG_WAITALL receive
// that has its first bytes when the rest of its buffer is unmapped answers
// those and leaves the bytes that come after. The lines are a native run's.
TEST(GuestRun, BuffersCutByAHoleMoveWhatLinuxMoves) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("straddle_buffers"), {"straddle_buffers"});
    EXPECT_EQ(r.out,
        "file        read     100 of  200: 100 | left 200\n"
        "file        read     100 of  200: 100 | left 200\n"
        "file        read       0 of  200: -14 | left 300\n"
        "file        read    5000 of 9000: 5000 | left 5000\n"
        "file        readv    100 of  200: 102 | left 198\n"
        "file        readv    100 of  200: 102 | left 198\n"
        "file        readv      0 of  200: 2 | left 298\n"
        "file        readv   5000 of 9000: 5002 | left 4998\n"
        "file        pread    100 of  200: 100 | left 300\n"
        "file        pread    100 of  200: 100 | left 300\n"
        "file        pread      0 of  200: -14 | left 300\n"
        "file        pread   5000 of 9000: 5000 | left 10000\n"
        "file        write    100 of  200: 100 | left 100\n"
        "file        write      0 of  200: -14 | left 0\n"
        "file        write   5000 of 9000: 5000 | left 5000\n"
        "file        writev   100 of  200: 102 | left 102\n"
        "file        writev     0 of  200: 2 | left 2\n"
        "file        writev  5000 of 9000: 5002 | left 5002\n"
        "file        pwrite   100 of  200: 100 | left 100\n"
        "file        pwrite     0 of  200: -14 | left 0\n"
        "file        pwrite  5000 of 9000: 5000 | left 5000\n"
        "pipe        read     100 of  200: -14 | left 300\n"
        "pipe        read     100 of  200: -14 | left 300\n"
        "pipe        read       0 of  200: -14 | left 300\n"
        "pipe        read    5000 of 9000: 4096 | left 5904\n"
        "pipe        readv    100 of  200: -14 | left 300\n"
        "pipe        readv    100 of  200: -14 | left 300\n"
        "pipe        readv      0 of  200: -14 | left 300\n"
        "pipe        readv   5000 of 9000: 4096 | left 5904\n"
        "pipe        pread    100 of  200: -29 | left 300\n"
        "pipe        pread    100 of  200: -29 | left 300\n"
        "pipe        pread      0 of  200: -29 | left 300\n"
        "pipe        pread   5000 of 9000: -29 | left 10000\n"
        "pipe        write    100 of  200: -14 | left 0\n"
        "pipe        write      0 of  200: -14 | left 0\n"
        "pipe        write   5000 of 9000: 4096 | left 4096\n"
        "pipe        writev   100 of  200: -14 | left 0\n"
        "pipe        writev     0 of  200: -14 | left 0\n"
        "pipe        writev  5000 of 9000: 4096 | left 4096\n"
        "pipe        pwrite   100 of  200: -29 | left 0\n"
        "pipe        pwrite     0 of  200: -29 | left 0\n"
        "pipe        pwrite  5000 of 9000: -29 | left 0\n"
        "unix stream read     100 of  200: -14 | left 300\n"
        "unix stream read     100 of  200: 90 | left 210\n"
        "unix stream read       0 of  200: -14 | left 300\n"
        "unix stream read    5000 of 9000: -14 | left 10000\n"
        "unix stream readv    100 of  200: -14 | left 300\n"
        "unix stream readv    100 of  200: 90 | left 210\n"
        "unix stream readv      0 of  200: -14 | left 300\n"
        "unix stream readv   5000 of 9000: -14 | left 10000\n"
        "unix stream recv     100 of  200: -14 | left 300\n"
        "unix stream recv     100 of  200: 90 | left 210\n"
        "unix stream recv       0 of  200: -14 | left 300\n"
        "unix stream recv    5000 of 9000: -14 | left 10000\n"
        "unix stream recvmsg  100 of  200: -14 | left 300\n"
        "unix stream recvmsg  100 of  200: 90 | left 210\n"
        "unix stream recvmsg    0 of  200: -14 | left 300\n"
        "unix stream recvmsg 5000 of 9000: -14 | left 10000\n"
        "unix stream write    100 of  200: -14 | left 0\n"
        "unix stream write      0 of  200: -14 | left 0\n"
        "unix stream write   5000 of 9000: -14 | left 0\n"
        "unix stream writev   100 of  200: -14 | left 0\n"
        "unix stream writev     0 of  200: -14 | left 0\n"
        "unix stream writev  5000 of 9000: -14 | left 0\n"
        "unix stream send     100 of  200: -14 | left 0\n"
        "unix stream send       0 of  200: -14 | left 0\n"
        "unix stream send    5000 of 9000: -14 | left 0\n"
        "unix stream sendto   100 of  200: -14 | left 0\n"
        "unix stream sendto     0 of  200: -14 | left 0\n"
        "unix stream sendto  5000 of 9000: -14 | left 0\n"
        "unix stream sendmsg  100 of  200: -14 | left 0\n"
        "unix stream sendmsg    0 of  200: -14 | left 0\n"
        "unix stream sendmsg 5000 of 9000: -14 | left 0\n"
        "udp         read     100 of  200: -14 | left 0\n"
        "udp         read       0 of  200: -14 | left 0\n"
        "udp         read    5000 of 9000: -14 | left 0\n"
        "udp         readv    100 of  200: -14 | left 0\n"
        "udp         readv      0 of  200: -14 | left 0\n"
        "udp         readv   5000 of 9000: -14 | left 0\n"
        "udp         recv     100 of  200: -14 | left 0\n"
        "udp         recv       0 of  200: -14 | left 0\n"
        "udp         recv    5000 of 9000: -14 | left 0\n"
        "udp         recvmsg  100 of  200: -14 | left 0\n"
        "udp         recvmsg    0 of  200: -14 | left 0\n"
        "udp         recvmsg 5000 of 9000: -14 | left 0\n"
        "udp         write    100 of  200: -14 | left 0\n"
        "udp         write      0 of  200: -14 | left 0\n"
        "udp         write   5000 of 9000: -14 | left 0\n"
        "udp         writev   100 of  200: -14 | left 0\n"
        "udp         writev     0 of  200: -14 | left 0\n"
        "udp         writev  5000 of 9000: -14 | left 0\n"
        "udp         send     100 of  200: -14 | left 0\n"
        "udp         send       0 of  200: -14 | left 0\n"
        "udp         send    5000 of 9000: -14 | left 0\n"
        "udp         sendto   100 of  200: -14 | left 0\n"
        "udp         sendto     0 of  200: -14 | left 0\n"
        "udp         sendto  5000 of 9000: -14 | left 0\n"
        "udp         sendmsg  100 of  200: -14 | left 0\n"
        "udp         sendmsg    0 of  200: -14 | left 0\n"
        "udp         sendmsg 5000 of 9000: -14 | left 0\n"
        "eventfd     read       4 of    8: -14 | then -11, counter 0\n"
        "eventfd     readv      4 of    8: -14 | then -11, counter 0\n"
        "eventfd     write      4 of    8: -14 | counter 5\n"
        "timerfd     read       4 of    8: 4 | then -11, ticks 0\n"
        "eventfd     read       0 of    8: -14 | then -11, counter 0\n"
        "eventfd     readv      0 of    8: -14 | then -11, counter 0\n"
        "eventfd     write      0 of    8: -14 | counter 5\n"
        "timerfd     read       0 of    8: -14 | then -11, ticks 0\n"
        "eventfd     read       4 of    4: -22 | then 8, counter 5\n"
        "eventfd     readv      4 of    4: -22 | then 8, counter 5\n"
        "eventfd     write      4 of    4: -22 | counter 5\n"
        "timerfd     read       4 of    4: -22 | then 8, ticks 1\n"
        "eventfd     read       0 of    4: -22 | then 8, counter 5\n"
        "eventfd     readv      0 of    4: -22 | then 8, counter 5\n"
        "eventfd     write      0 of    4: -22 | counter 5\n"
        "timerfd     read       0 of    4: -22 | then 8, ticks 1\n"
        "eventfd     read       8 of   16: 8 | then -11, counter 0\n"
        "eventfd     readv      8 of   16: 8 | then -11, counter 0\n"
        "eventfd     write      8 of    8: 8 | counter 8\n"
        "timerfd     read       8 of   16: 8 | then -11, ticks 0\n"
        "eventfd     read       7 of   16: -14 | then -11, counter 0\n"
        "eventfd     readv      7 of   16: 8 | then -11, counter 0\n"
        "eventfd     write      7 of    8: -14 | counter 5\n"
        "timerfd     read       7 of   16: 7 | then -11, ticks 0\n"
        "pipe        read    waiting, unmapped: -14 | left 10\n"
        "unix stream read    waiting, unmapped: -14 | left 10\n"
        "unix stream recv    waiting, unmapped: -14 | left 10\n"
        "udp         recv    waiting, unmapped: -14 | left 0\n"
        "unix stream read    timed, unmapped: -14 | left 10\n"
        "unix stream recv    timed, unmapped: -14 | left 10\n"
        "unix stream recvmsg timed, unmapped: -14 | left 10\n"
        "udp         recv    timed, unmapped: -14 | left 0\n"
        "unix stream recv    all, unmapped: 10 | left 10\n"
        "unix stream recvmsg all, unmapped: 10 | left 10\n"
        "unix stream recv    all timed, unmapped: 10 | left 10\n");
    EXPECT_EQ(r.status, 0);
}

// A thread that reads, writes and copies at offsets of its own beside one
// that reads at the file's position and seeks it, on one open file: neither
// finds bytes from the other's place nor the position moved by the other,
// and no write lands anywhere but at its offset; reads at the position
// beside seeks from another thread each move it whole; a sendfile from the
// position into a socket that takes part of each write moves the position
// by what arrived; a write of nothing past the end leaves the size; a
// /proc file sent from at an offset beside another thread's reads of it
// gives each the whole text. On a tmpfs as on a host file (a native run's lines, on a
// tmpfs and on a disk's file alike).
TEST(GuestRun, IoAtAnOffsetLeavesAFilesPositionToOtherThreads) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string lines = "4000 rounds: positioned reads wrong 0, copies wrong 0\n"
                              "reads at the position wrong 0, positions wrong 0\n"
                              "records out of place 0\n"
                              "reads beside seeks: out of order 0, position 64000\n"
                              "size after writes of nothing past the end 65536\n"
                              "sendfile into a socket that takes part of a write: sent 65536, arrived 65536, "
                              "same bytes 1, position 65536\n"
                              "/proc/version sent beside reads: text 1, sent wrong 0, read wrong 0\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"shared_position", "/tmp/sp", "mount"},
                                                                   {"shared_position", "/tmp"}}) {
        kt::Run r = kt::run(kt::prog("shared_position"), args);
        EXPECT_EQ(r.out, lines) << args[1];
        EXPECT_EQ(r.status, 0) << args[1];
    }
}

// A listing gives each entry's type: a tmpfs folder's of each kind it
// holds (a dangling link too), and /dev/pts lists "." and ".." first, as
// folders, then its terminals as devices. (The lines of the same program
// run natively on a tmpfs, /dev/shm.)
TEST(GuestRun, ListingsGiveEachEntrysType) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("listing_types"), {"listing_types", "/tmp/lt", "mount"});
    EXPECT_EQ(r.out, "a tmpfs folder, 7 entries:\n  . dir\n  .. dir\n  dangling lnk\n  file reg\n  folder dir\n"
                     "  link lnk\n  second-name reg\n"
                     "/dev/pts:\n  . dir\n  .. dir\n  the terminal opened listed as chr 1, entries of another type 0\n");
    EXPECT_EQ(r.status, 0);
}

// /proc's folders list "." and ".." first and each entry with the type
// lstat gives it (a process's folder a folder; self, cwd, exe and the
// descriptors links; files files), and a listing read 64 bytes at a time,
// with seeks back to the places it gave, lists each entry once. (The lines
// of the same program run natively.)
TEST(GuestRun, ProcListingsGiveDotsAndEachEntrysType) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("proc_listing"), {"proc_listing"});
    EXPECT_EQ(r.out,
              "/proc: . dir .. dir; self lnk cpuinfo reg meminfo reg stat reg uptime reg version reg; listed "
              "otherwise than lstat has them 0\n"
              "/proc lists its own id dir, a number listed but not a folder 0\n"
              "/proc/self: . dir .. dir; auxv reg cmdline reg cwd lnk exe lnk fd dir maps reg mem reg mounts reg "
              "mountinfo reg stat reg statm reg status reg task dir; listed otherwise than lstat has them 0\n"
              "/proc/self/fd: . dir .. dir; 0 lnk 1 lnk 2 lnk 3 lnk 4 lnk 7 lnk; listed otherwise than lstat has "
              "them 0\n"
              "/proc/self/fd lists 8 entries\n"
              "/proc/self/task: . dir .. dir; listed otherwise than lstat has them 0\n"
              "/proc/self/task lists 4 entries, its own id 1, the thread's another 1\n"
              "/proc/self in 64-byte reads: 1 calls or more 1, the records of one read 1, each once 1\n"
              "  from the place told 1, from each record's place the next 1, past the last none 1, from 0 \".\" 1\n");
    EXPECT_EQ(r.status, 0);
}

// /proc/PID/task/TID is the thread's own folder (listed as one, lstat a
// folder, readlink EINVAL, opened with O_NOFOLLOW) with its stat, status
// and comm and no task/ of its own, for the leader and another thread;
// /proc/thread-self links each thread to its folder, whose comm a write
// renames (15 bytes, a newline kept); /proc/mounts and /proc/net are links
// to self/mounts and self/net, which read as they do. (The lines of the
// same program run natively.)
TEST(GuestRun, ProcThreadFoldersAndSelfLinks) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("proc_thread_links"), {"proc_thread_links"});
    const std::string folder = "listed d, lstat a folder 1, readlink error -22, opened O_NOFOLLOW|O_DIRECTORY 1\n"
                               "  members: stat f status f comm f fd d maps f, task -\n"
                               "  stat starts with its id and name 1\n  status names it 1, its id 1\n  comm 1\n"
                               "  an open status's link names it 1\n";
    EXPECT_EQ(r.out, "/proc/thread-self: listed l, lstat a link 1, names PID/task/TID 1\n"
                     "the leader: " + folder +
                     "thread-self in another thread names its own folder 1, a folder through it 1\n"
                     "the other thread: " + folder +
                     "comm written 8, the thread's name then \"renamed\\n\"\n"
                     "a long name written 26, kept \"a-name-longer-t\"\n"
                     "/proc/mounts: listed l, lstat a link 1, names self/mounts, reads as /proc/self/mounts 1\n"
                     "/proc/net: listed l, lstat a link 1, names self/net, a folder through it 1\n"
                     "/proc/self/net: listed d, its dev's heading as /proc/net/dev's 1\n");
    EXPECT_EQ(r.status, 0);
}

// Each entry of /proc's process and thread folders has an inode number of
// its own, as on Linux: a member of /proc/PID, of PID/task/PID, of
// PID/task/TID and of /proc/TID four numbers (fd/0 and net/ too), net/'s
// files one (they are the network's), no two entries one, a listing's
// record the number stat gives and ".." the folder's parent's; an open
// net/ file's link names the folder it was opened through. (The lines of
// the same program run natively.)
TEST(GuestRun, ProcEntriesHaveInodeNumbersOfTheirOwn) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("proc_inodes"), {"proc_inodes"});
    EXPECT_EQ(r.out, "numbers of each member in PID, PID/task/PID, PID/task/TID and TID: status 4 stat 4 comm 4 "
                     "maps 4 fd 4 fd/0 4 cwd 4 net 4 net/dev 1 mounts 4\n"
                     "entries met 1, others' numbers shared 0\n"
                     "net/dev one number in every folder 1\n"
                     "members listed as stat numbers them 1\n"
                     "PID/task/PID: . as stat 1, .. as task/ 1\n"
                     "PID/task/PID/net: .. as PID/task/PID 1\n"
                     "PID/task/PID/fd: .. as PID/task/PID 1\n"
                     "PID/task/TID: . as stat 1, .. as task/ 1\n"
                     "PID/task/TID/net: .. as PID/task/TID 1\n"
                     "PID/task/TID/fd: .. as PID/task/TID 1\n"
                     "opened, its link names the path opened: PID/net/dev 1 PID/net 1 PID/fd 1 PID/task/PID/net/dev 1 "
                     "PID/task/PID/net 1 PID/task/PID/fd 1 PID/task/TID/net/dev 1 PID/task/TID/net 1 "
                     "PID/task/TID/fd 1 TID/net/dev 1 TID/net 1 TID/fd 1\n");
    EXPECT_EQ(r.status, 0);
}

// A folder kept on disk lists each entry with the type lstat gives it: a
// file, a folder, a link, a FIFO and a bound socket; and /dev, whose devices
// are plain host files, lists them as the devices stat makes them. (The
// lines of the same program run natively in a host folder.)
TEST(GuestRun, HostFolderListingsGiveEachEntrysType) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("host_listing_types"), {"host_listing_types", "/tmp/hlt"});
    EXPECT_EQ(r.out, "a folder on disk, 7 entries (listed, then lstat):\n  . dir dir\n  .. dir dir\n  fifo fifo fifo\n"
                     "  file reg reg\n  folder dir dir\n  link lnk lnk\n  socket sock sock\n"
                     "/dev: null listed as chr, entries listed otherwise than lstat has them 0\n");
    EXPECT_EQ(r.status, 0);
}

// mknod makes each kind of node in a tmpfs, with Linux's errors (a device
// only by root, once its name is found free; the mount's own folder taken,
// for a link too), and each opens as what it
// is: a FIFO as one pipe all its openers share, whose opens wait for the
// other end or, without it, answer ENXIO to a nonblocking writer, which a
// forked reader and writer pass bytes through and which drops what it held
// once the last opener closes, removed while open as well; a device as the
// one its numbers name (null, zero, the controlling terminal) while its
// fstat and /proc link stay the node's, ENXIO for numbers no driver takes;
// a socket bound inside the folder is connected to by its path. (A native
// run's lines, as root, on a tmpfs mounted for it.)
TEST(GuestRun, TmpfsNodesOfEveryKindOpenAsWhatTheyAre) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("tmpfs_nodes"), {"tmpfs_nodes", "/tmp/tn", "mount"});
    EXPECT_EQ(r.out,
              "made:\n  fifo 0 fifo 640 0,0\n  null 0 chr 644 1,3\n  zero 0 chr 644 1,5\n  tty 0 chr 644 5,0\n"
              "  unknown-chr 0 chr 600 60,1\n  blk 0 blk 600 60,2\n  sock 0 sock 644 0,0\n  reg 0 reg 644 0,0\n"
              "  plain 0 reg 644 0,0\n"
              "listed: blk blk fifo fifo null chr plain reg reg reg sock sock tty chr unknown-chr chr zero chr\n"
              "errors:\n  a fifo over a fifo -17\n  mkfifo over a device -17\n  a socket node over a file -17\n"
              "  a device over a socket node -17\n  in a missing folder -2\n  below a file -20\n  below a fifo -20\n"
              "  a folder's type -1\n  a link's type -22\n  an unknown type -22\n  the folder itself -17\n"
              "  a link at the folder itself -17\n"
              "  a device by a user -1\n  a block device by a user -1\n  a device by a user over a name taken -17\n"
              "  a device by a user in a missing folder -2\n  a fifo by a user 0\n"
              "the fifo:\n  a nonblocking open to write with no reader -6\n"
              "  then a nonblocking reader's 1 and writer's 1\n  read with nothing written -11 \"\"\n  written 3\n"
              "  the first reader reads 1 'a'\n  a second reader's open shares the pipe: 2 \"bc\"\n"
              "  the writer's fstat fifo 640 0,0, the node's inode 1\n  read with no writer left 0 \"\"\n"
              "  written through a read-write open 4\n  once the last opener closed, read -11 \"\"\n"
              "  the forked reader, its open 1, read \"through the fifo\" to the end\n"
              "  the writer's open 1, written 16, the reader exited 0\n"
              "  removed while open 0, lstat then -2\n  written 5\n  read 5 \"still\"\n"
              "  the reader's fstat fifo 640 0,0, links 0\n"
              "devices:\n  null: open 1, written 5, read 0\n"
              "    fstat chr 644 1,3, the node's inode 1, its link names the node 1\n"
              "  zero: open 1, read 4, zeros 1\n    fstat chr 644 1,5, the node's inode 1, its link names the node 1\n"
              "  tty: open 1\n    written 2\n    read from the terminal's master 2 \"hi\"\n"
              "    fstat chr 644 5,0, the node's inode 1, its link names the node 1\n"
              "  unknown-chr: open -6\n  blk: open -6\n  sock: open -6\n"
              "  plain: open 1, written 4\n    read from its start 4 \"file\"\n"
              "a bound socket:\n  bound 0, listening 0\n  its node sock 755 0,0\n  connected by its path 0\n  sent 4\n"
              "  the accepted end reads 4 \"ping\"\n  another bound to the name -98\n"
              "  connected to the socket node mknod made -111\n  connected to a file -111\n"
              "  the name removed 0, connected then -2\n"
              "removed: fifo -2 null 0 zero 0 tty 0 unknown-chr 0 blk 0 sock 0 reg 0 plain 0\n  entries left 2\n");
    EXPECT_EQ(r.status, 0);
}

// A tmpfs file is read and written only as its descriptor was opened,
// appends at its end whatever the offset, is emptied by O_TRUNC at open,
// refuses ranges ending past the largest offset, and runs as a program:
// the lines of the same program run natively on a tmpfs (/dev/shm).
TEST(GuestRun, TmpfsFilesKeepToHowTheyWereOpened) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("tmpfs_modes"), {"tmpfs_modes", "/tmp/tm", "mount"});
    EXPECT_EQ(r.out,
        "== access modes\n"
        "O_RDONLY read 1                  pos 1 [abcd]\n"
        "O_RDONLY write -9                pos 0 [abcd]\n"
        "O_RDONLY pread 1                 pos 0 [abcd]\n"
        "O_RDONLY pwrite -9               pos 0 [abcd]\n"
        "O_RDONLY readv 1                 pos 1 [abcd]\n"
        "O_RDONLY writev -9               pos 0 [abcd]\n"
        "O_WRONLY read -9                 pos 0 [abcd]\n"
        "O_WRONLY write 1                 pos 1 [Zbcd]\n"
        "O_WRONLY pread -9                pos 0 [abcd]\n"
        "O_WRONLY pwrite 1                pos 0 [abPd]\n"
        "O_WRONLY readv -9                pos 0 [abcd]\n"
        "O_WRONLY writev 1                pos 1 [Vbcd]\n"
        "O_RDWR read 1                    pos 1 [abcd]\n"
        "O_RDWR write 1                   pos 1 [Zbcd]\n"
        "O_RDWR pread 1                   pos 0 [abcd]\n"
        "O_RDWR pwrite 1                  pos 0 [abPd]\n"
        "O_RDWR readv 1                   pos 1 [abcd]\n"
        "O_RDWR writev 1                  pos 1 [Vbcd]\n"
        "folder write -9 pwrite -9 read -21\n"
        "== appending\n"
        "write after seek to 1: 1         pos 5 [abcdQ]\n"
        "pwrite at 0: 2                   pos 5 [abcdQXY]\n"
        "pwritev at 1: 2                  pos 5 [abcdQXYvv]\n"
        "write nothing: 0                 pos 0 [abcdQXYvv]\n"
        "write after F_SETFL: 1           pos 10 [abcdQXYvvF]\n"
        "write after clearing it: 1       pos 1 [CbcdQXYvvF]\n"
        "== truncating at open\n"
        "O_WRONLY|O_TRUNC size 0          pos 0 []\n"
        "O_RDONLY|O_TRUNC size 0          pos 0 []\n"
        "O_RDWR|O_CREAT|O_TRUNC size 0    pos 0 []\n"
        "O_RDWR (no O_TRUNC) size 4       pos 0 [abcd]\n"
        "emptied, written at 2            pos 3 [..z]\n"
        "== ranges past the largest offset\n"
        "pwrite 1 at max -22\n"
        "pwrite 2 at max-1 -22\n"
        "pwritev 2 at max-1 -22\n"
        "pwrite 0 at max 0\n"
        "pread 1 at max -22\n"
        "pread 2 at max-1 -22\n"
        "write 2 at the position max-1 -22\n"
        "read 2 at the position max-1 -22\n"
        "pwrite 1 at max on O_RDONLY -9\n"
        "after                            pos -1 [abcd]\n"
        "== a program stored here\n"
        "child exited 7\n");
    EXPECT_EQ(r.status, 0);
}

// Names on a tmpfs are removed, linked and moved, and its files cut, as on
// Linux: an unlinked file stays readable and writable through its
// descriptor (nlink 0) and its name is free at once, a folder goes only
// when empty and answers ENOENT to names made in it after, renames replace
// files and empty folders whole (renameat2's flags included), refuse a
// folder moved below itself, and leave the folders' link counts right; a
// file grown reads zeros and one cut reads nothing past its end; writes,
// cuts and changes of names move the times Linux moves; threads that open
// a file renamed into place or list a folder whose names come and go
// never miss it nor see a name twice. The lines of the same program run
// natively on a tmpfs (/dev/shm).
TEST(GuestRun, TmpfsNamesAreRemovedAndMovedAsOnLinux) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("tmpfs_names"), {"tmpfs_names", "/tmp/tn", "mount"});
    EXPECT_EQ(r.out,
        "== unlink\n"
        "unlink of an open file 0\n"
        "  u -2\n"
        "through its descriptor: write 6, nlink 0 size 11, read 11 [hello world]\n"
        "  u [new]\n"
        "the old file under the new name's descriptor [hello world]\n"
        "folder -21, missing -2, below a file -20, with a slash -20\n"
        "== links\n"
        "link 0\n"
        "nlink 2 2, same inode 1\n"
        "  a [onetwo]\n"
        "after the first name goes: nlink 1\n"
        "  b [onetwo]\n"
        "onto a name -17, of a folder -1, of nothing -2, into nothing -2\n"
        "== symbolic links\n"
        "symlink 0\n"
        "readlink 6 [target]\n"
        "readlink into 3 bytes 3 [tar]\n"
        "lstat link 1 size 6\n"
        "open dangling -2\n"
        "  target [via link]\n"
        "stat through it: regular 1 size 8\n"
        "readlink of a file -22, of nothing -2, onto a name -17\n"
        "  sd/inner [in]\n"
        "rmdir of a link to a folder -20, unlink of the link 0\n"
        "  sd folder\n"
        "unlink 0\n"
        "  target [via link]\n"
        "== rmdir\n"
        "new folder nlink 2\n"
        "with a folder in it 3\n"
        "not empty -39 -39, a file -20, missing -2\n"
        "emptied 0\n"
        "nlink after 2\n"
        "removed while open 0\n"
        "its descriptor: nlink 0, listing -2, create in it -2, mkdir in it -2\n"
        "  r -2\n"
        "== rename\n"
        "to a new name                        0  2 b=[1]\n"
        "over a file                          0  2 b=[1]\n"
        "over a folder                      -21  3 D/2 a=[1]\n"
        "folder over a file                 -20  3 D/2 b=[2]\n"
        "folder over an empty folder          0  3 E/2 E/x=[1]\n"
        "folder over a full folder          -39  4 D/2 E/2 E/x=[1]\n"
        "folder into itself                 -22  3 D/3 D/s/2\n"
        "folder onto its child              -22  3 D/3 D/s/2\n"
        "child onto its folder              -39  3 D/3 D/s/2\n"
        "onto itself                          0  2 a=[1]\n"
        "two names of one file                0  2 a=[1] b=[1]\n"
        "nothing                             -2  2 a=[1]\n"
        "into nothing                        -2  2 a=[1]\n"
        "below a file                       -20  2 a=[1] b=[2]\n"
        "file into a folder                   0  3 D/2 D/a=[1]\n"
        "folder into a folder                 0  3 E/3 E/D/3 E/D/s/2 E/D/x=[1]\n"
        "noreplace over a file              -17  2 a=[1] b=[2]\n"
        "noreplace to a new name              0  2 c=[1]\n"
        "noreplace, two names of one file   -17  2 a=[1] b=[1]\n"
        "exchange a file and a folder         0  3 D=[1] a/2 a/x=[2]\n"
        "exchange with nothing               -2  2 a=[1]\n"
        "exchange across folders              0  4 D/2 D/x=[2] E/2 E/y=[1]\n"
        "exchange folders of two parents      0  4 D/2 D/s=[2] E/3 E/y/2\n"
        "exchange a folder with its child   -22  3 D/3 D/s/2\n"
        "== open files across renames\n"
        "  o2 [Xept]\n"
        "its name now /o2\n"
        "into place 0\n"
        "  t [new]\n"
        "  tmp -2\n"
        "the replaced file's descriptor [old] nlink 0\n"
        "  m2/inner [i]\n"
        "== truncate\n"
        "grow to 10 0, size 10\n"
        "  c [abc.......]\n"
        "cut to 2 0, read past the end 0\n"
        "  c [ab]\n"
        "written at 6, position 7\n"
        "  c [ab....z]\n"
        "cut to 4, grown to 7\n"
        "  c [ab.....]\n"
        "truncate by name 0\n"
        "  c [a]\n"
        "a folder -21, read-only -22, folder descriptor -22, negative -22, nothing -2\n"
        "through a link 0\n"
        "  c [a..]\n"
        "== times\n"
        "a new file's times are now: mtime 1 ctime 1 nlink 1\n"
        "utimensat 0\n"
        "set: atime 100000 mtime 200000.5, ctime now 1\n"
        "atime left alone: atime 100000 mtime 300000\n"
        "mtime moved by a write 1\n"
        "by a cut 1\n"
        "by a rename or a link (it stays) 0 0\n"
        "a folder's mtime moved by a new name 1, a rename in it 1, a move out 1 and in 1, an unlink 1, an rmdir 1, a symlink 1\n"
        "== beside other threads\n"
        "a file renamed into place, opened meanwhile: missed 0, wrong bytes 0, opened 1\n"
        "a folder listed while names come and go: repeated 0, strange 0, listed 1\n"
        "left behind 0\n");
    EXPECT_EQ(r.status, 0);
}

// A descriptor on a tmpfs whose name went away acts on its own file and
// folder, never on what has the name now: a removed or replaced folder's
// (and a removed working folder) takes no names and finds none (ENOENT,
// getcwd too) while a new folder has its name, though ".." still leads to
// its parent; one moved away goes on in its new place; an unlinked or
// replaced file's times, its /proc/self/fd link (named " (deleted)"), an
// open, stat, truncate and utimensat through that link and a link of it
// (ENOENT with no name left) are its own; a replaced symbolic link's
// descriptor reads its own target; both times left alone change nothing. A folder is listed again after a seek to 0,
// a rewinddir or a seekdir; its listing gives "." and ".." first, as
// folders, ".." naming its parent (its new one once moved, itself at the
// mount's root), and their places are told and sought to as any other's.
// Threads sharing one descriptor list each name once. The lines of the same program run natively on a tmpfs
// (/dev/shm).
TEST(GuestRun, TmpfsDescriptorsOfRemovedNamesActOnTheirOwnFiles) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("tmpfs_stale"), {"tmpfs_stale", "/tmp/ts", "mount"});
    EXPECT_EQ(r.out,
        "== a removed or replaced folder's descriptor\n"
        "removed, a new one of its name: openat O_CREAT -2, mkdirat -2, unlinkat -2, renameat -2, getdents -2\n"
        "  new d: x -2 y -2 kept [k]\n"
        "replaced by a rename 0: unlinkat -2, openat O_CREAT -2, fstatat -2, getdents -2\n"
        "  new b: inside [in] made -2; the old one's nlink 0, link /b (deleted)\n"
        "moved away: openat makes m2/z 0, m/z -2, link /m2\n"
        "working folder removed: open O_CREAT -2, c/w -2, getcwd -2, mkdir -2\n"
        "  its link /c (deleted)\n"
        "  ../up 5 [above], chdir .. 0, back in the test's folder 1\n"
        "== a removed folder itself\n"
        "stat . 0 nlink 0, fstatat . 0 ./ 0 ./. 0, new -2 ./new -2, access . 0\n"
        "open . lists -2, O_CREAT -21, O_RDWR -21, mkdir . -17, rmdir . -22\n"
        "chdir . 0, getcwd -2, new still [n]\n"
        "root removed (chroot 0): stat / 0 nlink 0, /.. 0, . 0, .. 0\n"
        "  /../outside -2, ../outside -2, ../../outside -2, /inside -2, inside -2\n"
        "  open /.. lists -2, chdir .. 0, then outside -2, stat . 0\n"
        "== an unlinked or replaced file's descriptor\n"
        "replaced: futimens 0, its mtime 2000 nlink 0, the new t's mtime is 2000: 0\n"
        "  link /t (deleted)\n"
        "  open of its link: 6 [target], written 1\n"
        "  stat of its link 0: nlink 0 size 7\n"
        "  truncate of its link 0, utimensat of its link 0\n"
        "  its own: 3 [tar] mtime 4000; t [source]\n"
        "  linkat of its link -2, of itself -2: t2 -2 t3 -2\n"
        "unlinked, its name free: futimens 0, its mtime 2000; link /g (deleted)\n"
        "  its link: O_CREAT|O_EXCL -17, O_CREAT 0 (and /proc/self/maps O_CREAT|O_EXCL -17)\n"
        "  another user's opens of it: O_RDONLY 0, O_RDONLY|O_TRUNC -13, O_WRONLY -13; its size 4\n"
        "one of two names gone: link /h (deleted), linkat of its link 0, h2 [h]\n"
        "a replaced link: readlinkat of its descriptor 3 [one]\n"
        "both times left alone: 0 0, ctime moved 0\n"
        "== a folder listed again\n"
        "listed 5, lseek to 0 0, listed 5\n"
        "readdir 5 names, after rewinddir 5\n"
        "seekdir back to a told place: the same entry\n"
        "at the end: told a place, lseek SEEK_CUR a place, after a rewind sought back to it: the end, after a "
        "name: the end\n"
        "  a name made at the end: the end, after a seek to the end: the end; the end told 2147483647\n"
        "== . and ..\n"
        "the mount's root: . (type 4, itself, d_off 1) .. (type 4, itself, d_off a place); 19 records\n"
        "a folder below: . (type 4, itself, d_off 1) .. (type 4, its parent, d_off a place); 3 records\n"
        "moved to another: . (type 4, itself, d_off 1) .. (type 4, its parent, d_off a place); 3 records\n"
        "empty: . (type 4, itself, d_off 1) .. (type 4, its parent, d_off a place); 2 records\n"
        "places: . at 0, .. at 1, then x, then the end\n"
        "  sought to ..: .., the next: x, .: ., the end: the end\n"
        "  rewound: ., lseek to 1 1: ..\n"
        "== one descriptor listed by 4 threads\n"
        "repeated 0, missed 0\n");
    EXPECT_EQ(r.status, 0);
}

// Opens of a /proc/self/fd link while another thread closes its number,
// the number's file an unlinked tmpfs file or a pipe: each open finds what
// has the number or nothing (ENOENT), and every run comes to its end (a
// lookup of the link, the close and the open's stat once waited on each
// other for good). The lines of a native run, on /dev/shm.
TEST(GuestRun, ProcFdLinkOpensRacingACloseEnd) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    for (const char* kind : {"file", "pipe"})
        for (int i = 0; i < 6; i++) {
            const std::string dir = std::string("/tmp/race-") + kind + std::to_string(i);
            kt::Run r = kt::run(kt::prog("proc_fd_close_race"), {"proc_fd_close_race", dir, "mount", kind});
            EXPECT_EQ(r.out, "rounds 3000, answers other than the file or ENOENT 0\n") << kind << " run " << i;
            EXPECT_EQ(r.status, 0);
        }
}

// A write through a descriptor opened only to read answers EBADF before
// its buffer or vector is looked at (a read through one opened only to
// write alike), ESPIPE before that for a positioned call on a pipe; a bad
// buffer given to a descriptor that may use it answers EFAULT; a read's
// count past 32 bits is not cut to its low bits. A read into a bad buffer
// loses no byte of a file, a pipe or a socket, and one running off its map
// reads what fits (a file's short count, a pipe's or a socket's chunks that
// fit whole, the rest left waiting; a file opened O_DIRECT on a disk
// EFAULT); a count past the address space is EFAULT; a null device's write,
// a pipe without a reader (EPIPE and SIGPIPE) answer before the buffer is
// read; preadv2 and pwritev2 at -1 use the file's position; /proc, epoll
// and timer files answer Linux's errnos, before a null buffer's EFAULT.
// On a host file and on a tmpfs (the lines of a native run, on a disk's
// file and on a tmpfs alike; qemu checks the buffers itself first).
TEST(GuestRun, ADescriptorsModeIsCheckedBeforeItsBuffer) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"mode_before_buffer", "/tmp"},
                                                                   {"mode_before_buffer", "/tmp/mb", "mount"}}) {
        // (A tmpfs copies as without O_DIRECT: a short count.)
        const std::string direct = args.size() > 2 ? "4096, pread into one 4096, off by 512 3584, preadv 4096\n"
                                                   : "-14, pread into one -14, off by 512 -14, preadv -14\n";
        kt::Run r = kt::run(kt::prog("mode_before_buffer"), args);
        EXPECT_EQ(r.out,
                  "file O_RDONLY      write -9 -9 -9 -9 -9 -9 | read -14 0 -14 -14 -14 -14\n"
                  "file O_WRONLY      write -14 0 -14 -14 -14 -14 | read -9 -9 -9 -9 -9 -9\n"
                  "file O_RDWR        write -14 0 -14 -14 -14 -14 | read -14 0 -14 -14 -14 -14\n"
                  "the file holds abcdefgh\n"
                  "pipe's read end    write -9 -9 -29 -9 -9 -29 | read -14 0 -29 -14 -14 -29\n"
                  "pipe's write end   write -14 0 -29 -14 -14 -29 | read -9 -9 -29 -9 -9 -29\n"
                  "/dev/null O_RDONLY write -9 -9 -9 -9 -9 -9 | read 0 0 0 0 -14 0\n"
                  "/dev/null O_WRONLY write 8 0 8 8 -14 8 | read -9 -9 -9 -9 -9 -9\n"
                  "/dev/zero O_RDWR   write 8 0 8 8 -14 8 | read -14 0 -14 -14 -14 -14\n"
                  "a read of 2^32 bytes from a pipe holding 3: 3 abc\n"
                  "file   read bad, 8               -14 [] at 0, then 8 [abcdefgh]\n"
                  "file   read bad, 5000            -14 [] at 0, then 8 [abcdefgh]\n"
                  "file   read map's end, 8         4 [abcd] at 4, then 4 [efgh]\n"
                  "file   read map's end, 5000      4 [abcd] at 4, then 4 [efgh]\n"
                  "file   read vector good 2, bad 8 2 [ab] at 2, then 6 [cdefgh]\n"
                  "file   read map's end, 8 of 16   8 [] at 8, then 0 []\n"
                  "pipe   read bad, 8               -14 [] at -1, then 8 [abcdefgh]\n"
                  "pipe   read bad, 5000            -14 [] at -1, then 8 [abcdefgh]\n"
                  "pipe   read map's end, 8         -14 [] at -1, then 8 [abcdefgh]\n"
                  "pipe   read map's end, 5000      -14 [] at -1, then 8 [abcdefgh]\n"
                  "pipe   read vector good 2, bad 8 -14 [] at -1, then 8 [abcdefgh]\n"
                  "pipe   read map's end, 8 of 16   8 [] at -1, then -11 []\n"
                  "socket read bad, 8               -14 [] at -1, then 8 [abcdefgh]\n"
                  "socket read bad, 5000            -14 [] at -1, then 8 [abcdefgh]\n"
                  "socket read map's end, 8         -14 [] at -1, then 8 [abcdefgh]\n"
                  "socket read map's end, 5000      -14 [] at -1, then 8 [abcdefgh]\n"
                  "socket read vector good 2, bad 8 -14 [] at -1, then 8 [abcdefgh]\n"
                  "socket read map's end, 8 of 16   8 [] at -1, then -11 []\n"
                  "read  past the good part: pipe of 4096+904 4096, then 904; socket of 4+4 4 [abcd], then 4 [efgh]\n"
                  "readv past the good part: pipe of 4096+904 4096, then 904; socket of 4+4 4 [abcd], then 4 [efgh]\n"
                  "O_DIRECT: write 8192, pwrite from a half-bad buffer " +
                      direct +
                      "a count of 2^64-1: file read -14 write -14 pread -14 pwrite -14, pipe read -14 write -14, folder read -14\n"
                  "a vector entry of 2^62: readv -14 writev -14\n"
                  "at the file's end a bad buffer reads 0, of 100000 bytes 0\n"
                  "a bad buffer to a pipe without a reader: -32, SIGPIPE 1\n"
                  "a write running off its map: 4 at 4, the file holds WXYZefgh\n"
                  "to a pipe: -14, the pipe holds -11 []; a page and 4 bytes past it: 4096\n"
                  "preadv2 at -1: 4 [cdef] to 6, pwritev2 at -1: 2 to 8, the file holds abcdefXY\n"
                  "preadv at 2^32+2: 0 []\n"
                      "pwrite /proc/self/maps -29, epoll read -22 write -22, timerfd write -22\n"
                      "with no buffer: epoll read -22 write -22 readv -22 writev -22, timerfd write -22\n")
            << args[1];
        EXPECT_EQ(r.status, 0) << args[1];
    }
}

// Signals sent to a process reach a thread that takes them: the main
// thread first, else one that does not block the signal or waits for it;
// one every thread blocks is pending for the process until a thread
// unblocks it; one a handler's mask blocks goes to another thread while
// the handler runs; a process whose main thread ended alone is still
// killed, by its pid, its group or its timer; SIGCHLD of a child another
// thread made goes to the process. Then an exec from another thread while
// a signal that every thread blocks is sent to the process over and over:
// the new image finds it pending (qemu-user runs no guest program by exec,
// so Linux's answer is written out for that case).
TEST(GuestRun, ProcessSignalsReachAThreadThatTakesThem) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);  // the program waits to see its callers asleep
    kt::Run r = kt::run(kt::prog("raw_process_signal"), {"raw_process_signal"});
    kt::Run q = kt::qemu({kt::prog("raw_process_signal")});
    // Two records sent to a stopped process: the thread whose handler
    // blocks the first hands the second on (Linux wakes another thread as
    // a handler's mask blocks a signal the process has pending: exit 10).
    EXPECT_NE(r.out.find("two records while stopped:\n  stopped 1\n  status 2560\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
    kt::Run e = kt::run(kt::prog("raw_process_signal"), {"raw_process_signal", "exec"});
    EXPECT_EQ(e.out, "exec from another thread:\n  pending after the exec 1\n  taken by a wait 10\n  status 0\n");
    EXPECT_EQ(e.status, 0);
}

// Signal 64, SIGRTMAX, through every call that takes a signal number, and
// 65 refused by each (the lines are a native Linux run's of the same calls:
// qemu-user keeps 64 for itself and refuses it).
TEST(GuestRun, TheLastSignalIsASignal) {
    kt::Run r = kt::run(kt::prog("raw_last_signal"), {"raw_last_signal"});
    EXPECT_EQ(r.out, "sigaction 64 0\nsigaction 65 -22\nthe handler read back 1\n"
                     "kill 64 0\n  handled 64\nkill 65 -22\ntgkill 64 0\n  handled 64\ntgkill 65 -22\n"
                     "block 64 0\n  blocked 1\n  pending 1\n"
                     "sigqueueinfo 64 0\ntgsigqueueinfo 64 0\nsigqueueinfo 65 -22\ntgsigqueueinfo 65 -22\n"
                     "  wait 64 code -1 value 78\n  wait 64 code 0 value 0\n  wait 64 code -1 value 77\n"
                     "  wait -11 code 0 value 0\nunblocked, handled 64\n"
                     "exit signal 64\n  waited 1\n  64 pending 1\nexit signal 65\n  waited 1\n  64 pending 0\n"
                     "clone3 exit signal 65 -22\n");
    EXPECT_EQ(r.status, 0);
}

// The order pending signals are taken in, what SIGCONT and the stop signals
// throw away of each other, kill of a process not yet reaped, timed calls
// that a stop and its continue cut short, calls a handler with SA_RESTART
// breaks off, sigtimedwait sent SIGKILL or SIGSTOP, a SIGCONT to a main
// thread that has ended, and what the senders answer when they find no
// one or may not send: the same as qemu-aarch64.  A fault's signal taken
// before a lower number pending with it is Linux's answer written out:
// qemu-user keeps SIGSEGV for its own faults and does not queue one sent
// to the guest.  So is kill(-1): qemu-user sends it to the host's
// processes.
TEST(GuestRun, PendingSignalsGoAsOnLinux) {
    ASSERT_EQ(kt::mount_proc(), 0);  // the program waits to see its callers asleep
    kt::Run r = kt::run(kt::prog("raw_pending_rules"), {"raw_pending_rules"});
    kt::Run q = kt::qemu({kt::prog("raw_pending_rules")});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(q.status, 0);
    kt::Run f = kt::run(kt::prog("raw_pending_rules"), {"raw_pending_rules", "fault"});
    EXPECT_EQ(f.out, "a fault's signal first:\n  a fault's first: 11 10 12\n  status 0\n"
                     "a fault's record before a lower signal:\n  ran: 11 5\n  status 0\n");
    EXPECT_EQ(f.status, 0);
    kt::Run e = kt::run(kt::prog("raw_pending_rules"), {"raw_pending_rules", "every"});
    EXPECT_EQ(e.out, "kill of every process:\n  only a child not reaped 0\n");
    EXPECT_EQ(e.status, 0);
    // preadv2 and pwritev2 at the pipe's own offset, made again after the
    // handler (qemu-user answers ENOSYS to them: Linux's lines).
    kt::Run v = kt::run(kt::prog("raw_pending_rules"), {"raw_pending_rules", "vectored"});
    EXPECT_EQ(v.out, "preadv2, a handler with SA_RESTART runs:\n  the call 1\n  handled 1\n  status 0\n"
                     "pwritev2, a handler with SA_RESTART runs:\n  the call 1\n  handled 1\n  status 0\n");
    EXPECT_EQ(v.status, 0);
    // A signal to a process whose main thread its tracer holds stopped goes
    // to another thread at once (qemu-user runs no tracer of its guest).
    kt::Run t = kt::run(kt::prog("raw_pending_rules"), {"raw_pending_rules", "traced"});
    EXPECT_EQ(t.out, "a thread its tracer holds stopped:\n  main thread stopped 1\n  handled meanwhile 1\n"
                     "  by the other thread 1\n  status 9\n");
    EXPECT_EQ(t.status, 0);
}

// Calls chained to their callee and return point, then the program
// replaced by exec: the new image maps the same addresses and writes other
// code there, whose calls run as written.  (The new image starts with a
// block cache of its own; the same replacement within one image, where
// only the retirement of the pages keeps the calls right, is part of
// raw_call_copies' run against qemu above.  qemu-user does not run guest
// programs by exec.)
TEST(GuestRun, CallsAfterExecRunTheNewImagesCode) {
    kt::Run r = kt::run(kt::prog("raw_call_copies"), {"raw_call_copies", "exec"});
    EXPECT_EQ(r.out, "before exec: callee 50, returns 50\nafter exec: callee 450, returns 200\n");
    EXPECT_EQ(r.status, 0);
}

// C library threads: clone3 with TLS, futex-based mutexes and condition
// variables; static and through the dynamic loader.
TEST(GuestRun, LibraryThreads) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("threads", dyn), {"threads"});
        EXPECT_EQ(r.out, "turns 200 total 300 joined 60 main tls -1\n") << dyn;
        EXPECT_EQ(r.status, 0);
    }
}

// A focused program, static and dynamic: the output `want` under the kernel
// and under qemu (or `qemu_want` from qemu, where qemu-user does not do as
// Linux does), exit status 0.
static void expect_static_and_dynamic_as_qemu(const char* name, const std::string& want,
                                              const std::optional<std::string>& qemu_want = std::nullopt) {
    for (bool dyn : {false, true}) {
        kt::fresh_tmp();
        kt::Run r = kt::run(kt::prog(name, dyn), {name});
        kt::Run q = kt::qemu({kt::prog(name, dyn)});
        EXPECT_EQ(r.out, want) << name << " dyn " << dyn;
        EXPECT_EQ(q.out, qemu_want.value_or(want)) << name << " dyn " << dyn;
        EXPECT_EQ(r.status, 0) << name << " dyn " << dyn;
    }
}

// Threads that only compute (they hold the address space for as long as
// they run translated code) beside one that maps, protects, unmaps and
// makes threads in a loop, also from a signal handler, while the computing
// threads take signals: every change goes through, every result is right,
// the program ends as under qemu; an exec beside them replaces them.
TEST(GuestRun, MapChangesBesideComputingThreads) {
    REQUIRE_GUEST();
    const std::string changes = "mapped 150 protected 150 unmapped 150 threads 150 in handler 150\n";
    expect_static_and_dynamic_as_qemu("map_churn", changes + "spinners 4 ran 4 right 4 signals 150\n");
    for (bool dyn : {false, true}) {
        // An exec while the computing threads still run ends them and
        // replaces the address space they hold (as a native run does).
        kt::Run e = kt::run(kt::prog("map_churn", dyn), {"map_churn", "exec", kt::prog("map_churn", dyn)});
        EXPECT_EQ(e.out, changes + "ran again\n") << dyn;
        EXPECT_EQ(e.status, 0) << dyn;
    }
}

// glibc's realloc of a large block grows its map with mremap, which moves
// it where other maps took the next pages: every byte stays, static and
// dynamic, as under qemu, and a block too large to be copied under the
// sandbox's cap on anonymous memory grows all the same.
TEST(GuestRun, ReallocGrowsALargeBlock) {
    REQUIRE_GUEST();
    expect_static_and_dynamic_as_qemu("realloc_grow", "grew to 12582912 bytes, wrong bytes 0, moved at least once 1\n"
                                                      "200 MiB grown to 400 MiB: done, wrong pages 0\n");
}

// madvise(MADV_DONTNEED) as Linux does it (the expected lines are a native
// build's): private pages lose what was written whatever their protection,
// anonymous ones read as zeros, file ones as the file; shared pages keep
// their bytes; a forked child's drop leaves the parent's copy; the mapped
// pages of a range with a hole are dropped too; dropped pages stop counting
// as resident; statm counts each kind of map's pages as Linux does.
TEST(GuestRun, DontNeedDropsPrivatePagesOnly) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string head =
        "private rw: rc 0, zeros 1, next page kept 1\nprivate r: rc 0, zeros 1, next page kept 1\n"
        "private none: rc 0, zeros 1, next page kept 1\nprivate w: rc 0, zeros 1, next page kept 1\n";
    const std::string tail =
        "shared: rc 0, kept 1\nfork: child zeros 1, parent kept 1\n"
        "private file: rc 0, file again 1, next page kept 1\nprivate file none: rc 0, file again 1\n"
        "shared file: rc 0, kept 1, file has it 1\n"
        "resident: rc 0, mincore before 64 after 32, statm fell by about half 1\n"
        "program data: rc 0, file again 1, pages beside kept 1\n";
    // A range with a hole: qemu drops nothing and says 0, Linux drops the
    // mapped pages and says ENOMEM.
    expect_static_and_dynamic_as_qemu("dontneed",
                                      head + "hole: rc -1 errno ENOMEM, before dropped 1, after dropped 1\n" + tail,
                                      head + "hole: rc 0 errno other, before dropped 0, after dropped 0\n" + tail);
    // statm's shared field is of resident shared pages, within the resident
    // count, and data is the private writable size, resident or not (the
    // stack's included); text is the program's own code. (The lines are a
    // native Linux run's.)
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("dontneed", dyn), {"dontneed", "statm"});
        EXPECT_EQ(r.out, "statm: shared untouched within resident 1, data grew by the private map 1, "
                         "shared grew by the touched pages 1\n"
                         "statm: text is the program's code 1, data is the private writable maps 1\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
    // The touched pages of each kind of map in statm's fields: qemu-user's
    // are its host process's, which for these maps are the host kernel's.
    const std::string kinds =
        "code counts as shared 1\n"
        "private anonymous: resident all, shared none, data all\n"
        "shared anonymous: resident all, shared all, data none\n"
        "private file, read: resident all, shared all, data none\n"
        "private file, written: resident all, shared none, data all\n"
        "shared file, read: resident all, shared all, data none\n"
        "shared file, written: resident all, shared all, data none\n";
    for (bool dyn : {false, true}) {
        kt::Run k = kt::run(kt::prog("dontneed", dyn), {"dontneed", "statm-kinds"});
        kt::Run q = kt::qemu({kt::prog("dontneed", dyn), "statm-kinds"});
        EXPECT_EQ(k.out, kinds) << "dyn " << dyn;
        EXPECT_EQ(q.out, kinds) << "dyn " << dyn;
        EXPECT_EQ(k.status, 0) << "dyn " << dyn;
    }
}

// A shared or a private map of a file that reaches past the file's end, as
// Linux has it (qemu-user hands the map to the host kernel): another
// descriptor's writes show, also once the file grows and once its pages
// are dropped (MADV_DONTNEED), and a page wholly past the end raises SIGBUS
// on a load, a store or a call (also a forked child's store into a private
// map), EFAULT for a call copying from or into it and for a futex call on a
// word there; once the file grows over it, its bytes run.
TEST(GuestRun, SharedMapPastTheFilesEnd) {
    REQUIRE_GUEST();
    auto line = [](const char* kind, const char* store, const char* run, const char* in, const char* grown_run) {
        return std::string(kind) + ": another's write seen 1; past the end: load SIGBUS, store " + store + ", run " + run +
               ", copy out EFAULT, copy in " + in +
               "; futex wait EFAULT, wake-op EFAULT; dropped, load SIGBUS, another's write seen 1; once grown, its "
               "bytes 1, run " + grown_run + "; beyond, load SIGBUS\n";
    };
    const char* none = "- (in a child -)";
    const char* stores = "SIGBUS (in a child SIGBUS)";
    expect_static_and_dynamic_as_qemu(
        "map_past_end",
        line("read-only file, map to read", none, "-", "-", "-") +
            line("read-write file, map to read", none, "-", "-", "-") +
            line("read-write file, map to write", stores, "-", "EFAULT", "-") +
            line("read-only file, private map to read", none, "-", "-", "-") +
            line("read-only file, private map to write", stores, "-", "EFAULT", "-") +
            line("read-only file, map to run", none, "SIGBUS", "-", "SIGILL") +
            line("read-only file, private map to run", none, "SIGBUS", "-", "SIGILL"));
}

// A private map's page that a cut of its file takes raises SIGBUS
// whoever copied it by a store (the process, before a fork or after it, a
// child forked beside it) and whoever cut the file, in the parent and in
// the child, also in a map from further into the file, as a native run
// gives (Linux drops the private copies with the file's pages); a copy of
// the page the new end falls in stays whole, as does one of a page the file
// keeps, and one the file was cut below and grown over again reads zeros.
TEST(GuestRun, PrivateCopiesOfPagesAFileLosesGoWithThem) {
    REQUIRE_GUEST();
    auto row = [](const std::string& copy, const char* child, const char* parent) {
        return copy + ": first 65; the child loads " + child + ", the parent loads " + parent + "\n";
    };
    std::string want = "a copy, no fork: first 65; it loads SIGBUS\n";
    for (const char* copy : {"a child's copy, cut by the child", "a child's copy, cut by the parent",
                             "the parent's copy, cut by the child", "the parent's copy, cut by the parent",
                             "a copy made before the fork, cut by the child", "no copy, cut by the child"})
        want += row(copy, "SIGBUS", "SIGBUS");
    want += row("a child's copy of the page the new end falls in", "67", "0") +
            row("a child's copy of a page the file keeps", "67", "65") +
            row("a child's copy in a map from the file's second page", "SIGBUS", "SIGBUS") +
            row("a child's copy, the file cut to nothing and grown again", "0", "0");
    expect_static_and_dynamic_as_qemu("cut_private", want);
}

// A map of a terabyte of a one-page file (raw_huge_file_map), private and
// shared: made at once and listed whole, its pages past the end raise
// SIGBUS at the address touched wherever they lie, a page the file grows over far out reads its
// bytes, mprotect, munmap and mremap act on the whole range, and a child's
// store into a page made writable stays its own in a private map; a sparse
// file of a terabyte maps whole as well, mincore telling which of its pages
// the file holds in memory. The
// lines are a native Linux run's: qemu-user keeps its own record of every
// page of a guest map, and takes half a minute and gigabytes over this one
// (its shared map it refuses).
TEST(GuestRun, TerabyteMapOfASmallFile) {
    REQUIRE_GUEST();
    auto kind = [](bool shared) {
        const std::string parent = shared ? "99" : "70";
        return std::string(shared ? "shared:\n" : "private:\n") +
               "mapped 1\nlisted as a map of 0x10000000000\nfirst byte: 97\nlast byte of the file: 110\n"
               "the next page: signal 7 code 2 at 0x1000\n"
               "a page a gigabyte on: signal 7 code 2 at 0x40000000\n"
               "the last byte: signal 7 code 2 at 0xffffffffff\n"
               "grown over, its byte: 71\ngrown over, the page before: 0\n"
               "cut back, a page it had: signal 7 code 2 at 0x40002000\n"
               "mprotect all to none 0\n"
               "no access, first byte: signal 11 code 2 at 0x0\n"
               "no access, the last byte: signal 11 code 2 at 0xffffffffff\n"
               "mprotect all back to read 0\nreadable again, first byte: 97\n"
               "readable again, the last byte: signal 7 code 2 at 0xffffffffff\n" +
               (shared ? "mprotect all to read-write 0\n" : "mprotect a far page to read-write 0\n") +
               "store past the end: signal 7 code 2 at 0x80000000\n"
               "the child read its store 1\n"
               "the parent reads: " + parent + "\nthe file holds " + parent + "\n" +
               "a shared store reaches the file " + (shared ? "1" : "0") + "\n" +
               "munmap the upper half 0\n"
               "unmapped: signal 11 code 1 at 0x8000000000\n"
               "below it: signal 7 code 2 at 0x7fffffffff\n" +
               // (A private map's page made writable is a map of its own
               // on Linux: the range is three, and mremap refuses it.)
               (shared ? "mremap grows back in place 1\n"
                         "grown, the last byte: signal 7 code 2 at 0xffffffffff\n"
                         "grown, a byte the file grew over: 82\n"
                       : "mremap grows back in place 0\n"
                         "grown, the last byte: signal 11 code 1 at 0xffffffffff\n"
                         "grown, a byte the file grew over: signal 11 code 1 at 0x8000000005\n") +
               "mremap shrinks to two pages 1\nshrunk, first byte: 97\n"
               "shrunk, the next page: signal 7 code 2 at 0x1000\n"
               "shrunk, past it: signal 11 code 1 at 0x2000\n"
               "munmap 0\nunmapped, first byte: signal 11 code 1 at 0x0\n";
    };
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::fresh_tmp();
    kt::Run r = kt::run(kt::prog("raw_huge_file_map"), {"raw_huge_file_map"});
    EXPECT_EQ(r.out, kind(false) + kind(true) +
                         "sparse:\nmapped 1\nfirst byte: 97\nthe last byte: 0\na byte written half way: 84\n"
                         "mincore 0\na page never written, resident 0\n"
                         "a page written by another descriptor, resident 1\n"
                         "cut to half, a page near the end: signal 7 code 2 at 0xffffffe000\nmunmap 0\n");
    EXPECT_EQ(r.status, 0);
}

// A thread dying with robust mutexes held (robust.c): the next locker gets
// EOWNERDEAD, also one already asleep on the mutex, and the walk of a list
// made by hand marks what Linux marks. qemu-user has no robust lists
// (set_robust_list says ENOSYS), so the lines are a native Linux run's.
TEST(GuestRun, RobustMutexesOfADeadThread) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("robust", dyn), {"robust"});
        EXPECT_EQ(r.out,
                  "held by a thread that exits, no waiter: EOWNERDEAD\n"
                  "held by a thread that exits, a waiter sleeping on it: EOWNERDEAD\n"
                  "set_robust_list: wrong size -1 errno 22, right size 0\n"
                  "a list made by hand, after its thread exited:\n"
                  "  owned, with waiters: owner died 1, waiters 1, owner none\n"
                  "  owned by another: owner died 0, waiters 0, owner another\n"
                  "  priority-inheriting link: owner died 1, waiters 1, owner none\n"
                  "  pending: owner died 1, waiters 0, owner none\n"
                  "a ring that never comes back to its head, 2100 entries: 2048 marked, the first unmarked 2048\n"
                  "a child that exec'd /bin/true, status 0:\n"
                  "  the word it owned: owner died 1, waiters 0, owner none\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// Extended attributes where none is stored (xattr.c): every call's answer
// and the order of its checks as qemu-aarch64 gets them from the host's
// kernel on its own files (none of the calls stores anything there).
TEST(GuestRun, ExtendedAttributesWhereNoneIsStored) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::fresh_tmp();
        kt::Run r = kt::run(kt::prog("xattr", dyn), {"xattr"});
        kt::Run q = kt::qemu({kt::prog("xattr", dyn)});
        EXPECT_NE(q.out.find("get user.a: -1 ENODATA\nget trusted.a: -1 ENODATA\n"), std::string::npos) << q.out;
        EXPECT_EQ(r.out, q.out) << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// A read-only mount refuses every write as Linux does (the lines are a
// native run's on a read-only bind mount; qemu-user would need one made on
// the host): EROFS for each call that would change a name, bytes or
// attributes, EEXIST or EISDIR where Linux answers those first, the
// descriptor calls as for a file not open for writing, access(W_OK),
// statfs's ST_RDONLY and a shared writable map, also of a file shorter
// than the map, or one made writable later; on a writable folder such a
// map writes to the file, and its page past the file's end raises SIGBUS
// (a call copying from there fails with EFAULT). A guest's own mount with
// MS_RDONLY is held to the same.
TEST(GuestRun, ReadOnlyMountRefusesWrites) {
    REQUIRE_GUEST();
    kt::fresh_tmp();
    namespace fsys = std::filesystem;
    const std::string src = kt::host_tmp() + "/src";
    fsys::create_directories(src + "/d");
    fsys::create_directories(kt::host_tmp() + "/ro");
    fsys::create_directories(kt::host_tmp() + "/own");
    std::ofstream(src + "/f") << std::string(4096, 'x');
    std::ofstream(src + "/g") << std::string(100, 'x');
    std::ofstream(src + "/h") << std::string(4101, 'x');
    fsys::create_symlink("f", src + "/l");
    lock(&mounts_lock);
    int err = do_mount(&hostfs, src.c_str(), "/tmp/ro", "", MOUNT_READ_ONLY);
    unlock(&mounts_lock);
    ASSERT_EQ(err, 0);
    kt::Run r = kt::run(kt::prog("read_only_mount"), {"read_only_mount", "/tmp/ro", "/tmp/own"});
    lock(&mounts_lock);
    do_umount("/tmp/ro");
    unlock(&mounts_lock);
    EXPECT_EQ(r.out,
              "open to write: EROFS\nopen to truncate: EROFS\nopen to create: EROFS\n"
              "open to create, there already: EEXIST\nopen a folder to write: EISDIR\nopen to read: ok\n"
              "open to read, creating: ok\nmkdir: EROFS\nmkdir, there already: EEXIST\nrmdir: EROFS\n"
              "unlink: EROFS\nunlink, missing: EROFS\nrename: EROFS\nlink: EROFS\nsymlink: EROFS\n"
              "symlink, there already: EEXIST\nmknod: EROFS\nmkdir in a missing folder: ENOENT\n"
              "create in a missing folder: ENOENT\nsymlink in a missing folder: ENOENT\n"
              "mknod in a missing folder: ENOENT\nlink into a missing folder: ENOENT\n"
              "open a nameless file: EROFS\nchmod: EROFS\nchmod, missing: ENOENT\n"
              "chown: EROFS\nlchown: EROFS\ntruncate: EROFS\ntruncate a folder: EISDIR\nsetxattr: EROFS\n"
              "removexattr: EROFS\nfchownat from the folder: EROFS\nfchownat from the folder, missing: ENOENT\n"
              "fchownat of the folder itself: EROFS\nfchownat changing neither: EROFS\n"
              "fchownat changing neither, missing: ENOENT\nutimensat: EROFS\naccess to write: EROFS\n"
              "access to write a folder: EROFS\naccess to read: ok\nfchmod: EROFS\nfchown: EROFS\n"
              "ftruncate: EINVAL\nfallocate: EBADF\nfutimens: EROFS\nshared writable map: EACCES\n"
              "shared map to read: ok\nprivate writable map: ok\nshared map made writable: EACCES\n"
              "a private and a shared map made writable: EACCES\nthe private one writable: 1\n"
              "a hole and a shared map made writable: ENOMEM\n"
              "g: shared writable map: EACCES\ng: shared map made writable: EACCES\n"
              "g: private map made writable: ok\nh: shared writable map: EACCES\n"
              "h: shared map made writable: EACCES\nh: private map made writable: ok\n"
              "statfs read-only: 1\nfile kept: 1\n"
              "g: shared map writes to the file: 1\ng: shared map made writable writes to the file: 1\n"
              "h: shared map writes to the file: 1\nh: shared map made writable writes to the file: 1\n"
              "past the end: load SIGBUS, a copy from there EFAULT, a name from there EFAULT, before it p\n"
              "fchownat from a writable folder: ok\nfchownat from a writable folder, missing: ENOENT\n"
              "fchownat from a writable folder changing neither, missing: ENOENT\n"
              "mount read-only: ok\nmkdir there: EROFS\ncreate there: EROFS\nstatfs read-only there: 1\n"
              "umount: ok\nmkdir after umount: ok\n");
    EXPECT_EQ(r.status, 0);
}

// Host code standing in for the two guest functions exec_perm places at a
// fixed address: a prebuilt block and a symbol handler, each returning what
// the guest's own code returns.
constexpr uint64_t kStandInAt = 0x3e5700000000ull;
void stand_in_ret42(struct jit_frame* f, struct tlb*) { f->cpu.regs[0] = 42; }
int handle_ret42(struct nsym_context* call, void*, struct tlb*) {
    nsym_set_ret(call, 42);
    return 0;
}

// Instructions come only from pages mapped executable, as under qemu: a
// call into a page without PROT_EXEC, or running on into one, ends in
// SIGSEGV (SEGV_ACCERR) at the fetched address, and mprotect that gives or
// takes PROT_EXEC counts at once, also for code translated before. Host
// code registered for a guest function stands in for it only where the
// function could be fetched: elsewhere the call faults as the guest's own
// code does. (The entries stay for the rest of the process; nothing else
// runs code at their address.)
TEST(GuestRun, FetchesOnlyFromExecutablePages) {
    REQUIRE_GUEST();
    static const int prebuilt = native_offload_add_prebuilt(nullptr, "ret42", kStandInAt, stand_in_ret42);
    static const int handler = native_offload_add_symbol_hinted(nullptr, "ret42", kStandInAt + 16, handle_ret42, nullptr);
    ASSERT_GE(prebuilt, 0);
    ASSERT_GE(handler, 0);
    const uint64_t handled = native_offload_sym_hits(handler), stood_in = native_offload_prebuilt_hits(prebuilt);
    const std::string fault = ": -1, code 2, at the fetch 1\n";
    std::string want =
        "writable, not executable: -1, code 2, at the fetch 1\nreadable, not executable: -1, code 2, at the fetch 1\n"
        "executable: 42\nexecutable again: 42\nexecutable no more: -1, code 2, at the fetch 1\nexecute only: 42\n"
        "running into a page without exec: -1, code 2, at the fetch 1\nrunning into an executable page: 9\n"
        "and without exec again: -1, code 2, at the fetch 1\nboth pages executable: 9\n"
        "both without exec at once: -1, code 2, at the fetch 1\n"
        "first of three pages: 1\nlast of three pages: 3\nfirst of three, without exec: -1, code 2, at the fetch 1\n"
        "last of three, without exec: -1, code 2, at the fetch 1\n";
    for (const char* what : {"stood in for", "handled"})
        want += std::string(what) + ", not executable" + fault + what + ", executable: 42\n" + what +
                ", executable no more" + fault;
    expect_static_and_dynamic_as_qemu("exec_perm", want);
    // Both stood in where the function was executable, in both runs: the
    // handler's count is of the calls it answered.
    EXPECT_EQ(native_offload_sym_hits(handler) - handled, 2u);
    EXPECT_GE(native_offload_prebuilt_hits(prebuilt) - stood_in, 2u);
}

// A program marked as needing an executable stack (a nested function's
// trampoline) runs its stack code, also on pages the stack grew into.
TEST(GuestRun, ProgramMarkedForAnExecutableStackRunsCodeThere) {
    REQUIRE_GUEST();
    expect_static_and_dynamic_as_qemu("exec_stack", "nested 42\nnested deep in the stack 42\n");
}

// A thread's stack guard page (the C library's PROT_NONE page below it)
// stops a runaway recursion and a read below the stack with SIGSEGV on the
// thread's alternate stack, as under qemu.
TEST(GuestRun, ThreadStackGuardPagesFault) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("stack_guard", dyn), {"stack_guard"});
        kt::Run q = kt::qemu({kt::prog("stack_guard", dyn)});
        EXPECT_EQ(r.out, "recursion\n signal 11 code 2 in the guard 1\nread below the stack\n signal 11 code 2 in the guard 1\ndone\n") << dyn;
        EXPECT_EQ(r.out, q.out) << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// System calls into and out of stack pages the program never touched (below
// the main stack, below a MAP_GROWSDOWN map): the stack grows for the call
// as for the program's own access, as one map however far below it the
// buffer lies, reads zeros the other way, and past RLIMIT_STACK the call
// answers EFAULT, no signal, the stack left as it was (also for a buffer
// that reaches from there into the limit). A MAP_GROWSDOWN map is listed
// apart from its neighbour and with no name; only private anonymous memory
// may grow down. The lines are a native Linux run's: qemu-user maps its
// guest's stack whole.
TEST(GuestRun, CallBuffersInUntouchedStackPagesGrowTheStack) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("stack_call_buffers", dyn), {"stack_call_buffers"});
        EXPECT_EQ(r.out,
                  "read of a file: 131072\n its bytes 1, the stack reaches it 1\n"
                  "read of a pipe: 3000\n its bytes 1\n"
                  "recv: 1000\n its bytes 1\n"
                  "getdents64 read some 1, the file among them 1\n"
                  "stat: 0\n its size 131072\n"
                  "write from untouched pages: 8192\n read back 8192, zeros 1\n"
                  "read across the stack's end: 16384\n its bytes 1\n"
                  "read far below the stack: 4096\n its bytes 1, the stack reaches it 1\n"
                  "read past the limit: Bad address\nwrite past the limit: Bad address\n"
                  "read from past the limit into it: Bad address\nwrite from past the limit into it: Bad address\n"
                  " the stack as it was 1\n"
                  "read within the limit after: 4096\n its bytes 1\n"
                  "the main stack's name [stack], the map's \"\", apart from its neighbour 1\n"
                  "read below a MAP_GROWSDOWN map: 8192\n its bytes 1, the map reaches it 1\n"
                  "write from below it: 4096\n read back 4096, zeros 1\n"
                  "a store below it reads back 9\n"
                  "read past the limit below it: Bad address\n the map as it was 1\n"
                  "MAP_GROWSDOWN of shared memory: Invalid argument\nMAP_GROWSDOWN of a file: Invalid argument\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// The stack grows under the program's own stores, a page and 64 KiB at a
// time, as one map with its protection; never to within the guard gap
// (1 MiB) of an accessible map below it (a store there is SIGSEGV, a call's
// buffer EFAULT), a map without access passed over, up to exactly the gap's
// edge; and no further than RLIMIT_STACK from its top, for a map cut in two
// its lower part's own. A MAP_GROWSDOWN map alike. The lines are a native
// Linux run's (qemu-user maps its guest's stack whole).
TEST(GuestRun, StackGrowthKeepsTheGuardGap) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string gap = " a map 512 KiB below: store 1, call -14, store within the map 0, lowest as it was 1\n";
    const std::string none = " it without access: store 0, lowest page moved 1\n";
    const std::string edge =
        " a map 2 MiB below: one page past the gap's edge 1, call -14, at the edge 0, lowest there 1, below it again 1\n";
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("stack_growth_gap", dyn), {"stack_growth_gap"});
        EXPECT_EQ(r.out, "a page at a time to 3 MiB: faults 0, one map to there 1, rw-p\n"
                         "64 KiB at a time to 6 MiB: faults 0, one map to there 1, lowest page the last stored 1, rw-p\n"
                         "main stack," + gap + "main stack," + none + "main stack," + edge +
                         "past the limit: store 1, call -14; within it: store 0\n"
                         "below a MAP_GROWSDOWN map: store 0, its lowest page moved 1\n"
                         "MAP_GROWSDOWN map," + gap + "MAP_GROWSDOWN map," + none + "MAP_GROWSDOWN map," + edge +
                         "a MAP_GROWSDOWN map cut in two: grown 0, its lower part to 1 MiB less a page below the cut 0, "
                         "past the limit 1\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// A place the kernel picks for a map, or a hint it takes, is clear of the
// guard gap below the main stack and below a MAP_GROWSDOWN map: a hint
// whose page would end within 1 MiB below either (a page without access
// too) goes elsewhere, one ending at the gap's edge or lower goes where
// asked, and maps placed with no hint and an mremap's hint land in no gap.
// The lines are a native Linux run's (qemu-user takes hints in the gap).
TEST(GuestRun, MapsArePlacedClearOfAStacksGuardGap) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    std::string hints;
    for (const char* below : {"the stack", "a MAP_GROWSDOWN map"}) {
        for (const char* k : {"0", "1", "255"})
            hints += std::string("below ") + below + ", to end " + k + " pages below: where asked 0, in the gap 0\n";
        for (const char* k : {"256", "300"})
            hints += std::string("below ") + below + ", to end " + k + " pages below: where asked 1, in the gap 0\n";
        if (std::string(below) == "the stack")
            hints += "below the stack, to end 10 pages below (no access): where asked 0, in the gap 0\n";
    }
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("map_stack_gap", dyn), {"map_stack_gap"});
        EXPECT_EQ(r.out, hints + "mremap with a hint in the gap: moved 1, where asked 0, in the gap 0\n"
                                 "300 maps placed with no hint: in a gap 0\n")
            << dyn;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// The host builtin the exec test runs in place of its guest program: what
// that program does in its stand-in part (see exec_ends_threads).
int ExecStandIn(int, char**, int in, int out, int) {
    dprintf(out, "started\n");
    char buf[256];
    while (read(in, buf, sizeof buf) > 0) {
    }
    return 7;
}

// An exec ends the process's other threads before the new program runs,
// from the main thread and from another (which takes the process's id):
// once the new program has started, a thread blocked writing into a full
// pipe has let go of it (its write end, close-on-exec, has no writer left)
// and the process lists one task. The same whether the program exec'd is
// the guest's own or a host builtin stands in for it (no builtin is
// registered otherwise in these tests: this one is, under a name of its
// own). The lines are a native Linux run's.
TEST(GuestRun, ExecEndsTheOtherThreadsAlsoForABuiltin) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    static const int registered = native_offload_add_handler("exec_stand_in", ExecStandIn);
    ASSERT_EQ(registered, 0);
    const std::string expected =
        "exec from the main thread: started, tasks listed 1 (the child's own id 1), the pipe without writers 1\n"
        " status 7\n"
        "exec from another thread: started, tasks listed 1 (the child's own id 1), the pipe without writers 1\n"
        " status 7\n";
    for (const char* name : {"exec_stand_in", "exec_guest_program"}) {
        kt::Run r = kt::run(kt::prog("exec_ends_threads"), {"exec_ends_threads", name});
        EXPECT_EQ(r.out, expected) << name;
        EXPECT_EQ(r.status, 0) << name;
    }
}

// The thread and process CPU clocks (V8 reads the thread's for its timing),
// as qemu answers them.
TEST(GuestRun, CpuClocks) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("cpuclock", dyn), {"cpuclock"});
        kt::Run q = kt::qemu({kt::prog("cpuclock", dyn)});
        EXPECT_EQ(r.out, "res 0 1 0 1\nreadable 1 1\nthread apart 1 process has worker 1\nthread counts own 1 process follows 1\n") << dyn;
        EXPECT_EQ(r.out, q.out) << dyn;
        EXPECT_EQ(r.status, 0);
    }
}

// Dynamic glibc programs of the root file system.
TEST(GuestRun, DynamicProgramsMatchQemu) {
    REQUIRE_GUEST();
    const char* scripts[] = {
        "dash -c 'x=5; echo dash $((x * 2)); for i in a b; do echo $i; done'",
        "mkdir -p t/s; echo one > t/1; echo two > t/s/2; touch -d '2020-01-02 03:04:05' t/1 t/s t/s/2; "
        "/bin/ls -ln --time-style=+%F_%T t; /bin/ls t/s",
        "mkdir -p a/b; echo x > a/b/f; /bin/cp -r a c; /bin/cat c/b/f; find c | /usr/bin/sort",
        "printf '3 c\n1 a\n2 b\n10 j\n' | /usr/bin/sort -n -r; printf 'b\na\n' | /usr/bin/sort",
        "sqlite3 db \"create table t(a, b); insert into t values (1, 'x'), (2, 'y'), (3, 'z');\"; "
        "sqlite3 db 'select b, a * 10 from t where a > 1 order by a desc; select count(*) from t;'",
    };
    for (const char* s : scripts) {
        kt::fresh_tmp();
        kt::Run q = kt::qemu_sh(s);
        kt::fresh_tmp();
        kt::Run r = kt::sh(s);
        EXPECT_EQ(r.out, q.out) << s;
        EXPECT_EQ(r.status, q.status) << s;
    }
}

TEST(GuestRun, StaticProgramArgumentsAndExitStatus) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("hello"), {"hello", "one", "two words"});
    kt::Run q = kt::qemu({kt::prog("hello"), "one", "two words"});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0x300);
    EXPECT_EQ(q.status, 0x300);
}

// Half precision is advertised (HWCAP_FPHP, HWCAP_ASIMDHP, ID_AA64PFR0_EL1)
// and what a program then computes with it agrees with qemu, statically
// and dynamically linked.
TEST(GuestRun, HalfPrecisionIsAdvertisedAndComputes) {
    REQUIRE_GUEST();
    for (bool dyn : {false, true}) {
        kt::Run r = kt::run(kt::prog("fp16", dyn), {"fp16"});
        kt::Run q = kt::qemu({kt::prog("fp16", dyn)});
        EXPECT_EQ(r.out, q.out) << dyn;
        EXPECT_EQ(r.out.rfind("fphp 1 asimdhp 1 pfr0 fp 1 advsimd 1\n", 0), 0u) << r.out;
        EXPECT_EQ(r.status, 0) << dyn;
    }
}

// Requests no host could serve get Linux's answers, and none of them
// reaches host memory outside the guest's pages (a count or an entry past
// the address space is EFAULT, as natively and under qemu).
TEST(GuestRun, OversizedRequestsAreRefusedOrShortened) {
    REQUIRE_GUEST();
    kt::fresh_tmp();
    kt::Run r = kt::run(kt::prog("guest_limits"), {"guest_limits"});
    EXPECT_EQ(r.out,
              "pread huge 10 0123456789\npreadv huge 8 23456789\npwrite unmapped -1 14\n"
              "writev overflow -1 14\nread negative -1 14\nmmap far far\nmount real -1 1\n"
              "madvise far -1 12\natomic across pages sigbus 1\nnext page 0\n");
    EXPECT_EQ(r.status, 0);
}

// The vectored reads and writes at an offset take it whole from its first
// register, whatever the second holds, and preadv2 and pwritev2 at -1 use
// the file's own position, on a file and a pipe, raw and through the C
// library. (A native Linux run's lines: qemu-user answers ENOSYS to
// preadv2 and pwritev2.)
TEST(GuestRun, VectoredCallsTakeTheirOffsetWhole) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("vector_offsets"), {"vector_offsets", "/tmp/vector_offsets"});
    EXPECT_EQ(r.out,
              "preadv at 4 GiB + 1, high 0 1 X\npreadv at 2, high 1 1 c\npreadv2 at 4 GiB + 2, high 0 1 Y\n"
              "pwritev at 4 GiB + 2, high 0 1 Q\npreadv2 there 1 Q\npreadv2 at -1, high 0 1 d\n"
              "preadv2 at -1, high -1 1 e\npwritev2 at -1, high 0 1 W\nposition 6\npreadv2 at -2 -22\n"
              "pwritev2 at -2 -22\npreadv at -1 -22\na pipe: preadv2 at -1 1 p\na pipe: pwritev2 at -1 1 r\n"
              "a pipe: preadv2 at -1 again 1 q\na pipe: preadv at 0 -29\n");
    EXPECT_EQ(r.status, 0);
}

// Processes ending while their interval and POSIX timers fire continuously:
// exit and the timers' expiry must not wait on each other.
TEST(GuestRun, ExitWithFiringTimers) {
    REQUIRE_GUEST();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            fprintf(stderr, "exit with firing timers hung\n");
            _exit(1);
        }
    });
    kt::Run r = kt::run(kt::prog("timer_exit"), {"timer_exit", "150"});
    done = true;
    watchdog.join();
    EXPECT_EQ(r.out, "rounds 150\n");
    EXPECT_EQ(r.status, 0);
}

// How the host socket under each guest listener can be reached: on a
// loopback address, on a wildcard behind a socket filter, or from anywhere.
std::mutex g_listenersLock;
std::vector<std::string> g_listeners;
std::vector<int> g_open_ports, g_closed_ports;
void RecordListener(uint64_t, int host, int port, bool active) {
    {
        std::lock_guard<std::mutex> hold(g_listenersLock);
        (active ? g_open_ports : g_closed_ports).push_back(port);
    }
    if (!active) return;
    struct sockaddr_storage a = {};
    socklen_t len = sizeof(a);
    getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &len);
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
    const bool loopback = a.ss_family == AF_INET ? in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)
                                                 : IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
                                                       (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    socklen_t filter = 0;  // the filter's length in instructions
    getsockopt(host, SOL_SOCKET, SO_GET_FILTER, nullptr, &filter);
    std::lock_guard<std::mutex> hold(g_listenersLock);
    g_listeners.push_back(loopback ? "loopback" : filter > 0 ? "filtered" : "open");
}

// Guest sockets: an exchange on loopback as qemu runs it (listeners the
// guest bound to loopback or a wildcard, or bound by listen itself, none
// reachable from off this machine), a guest client of a host server, a
// guest server (bound to loopback whatever it asks) for a host client, and
// the host's address policy on guest connections.
TEST(GuestRun, SocketsOverHostSockets) {
    REQUIRE_GUEST();
    g_listeners.clear();
    g_open_ports.clear();
    g_closed_ports.clear();
    ziv_listener_hook = RecordListener;
    kt::Run r = kt::run(kt::prog("net", true), {"net", "self"});
    ziv_listener_hook = nullptr;
    // Every listener's close is reported, with its port.
    std::sort(g_open_ports.begin(), g_open_ports.end());
    std::sort(g_closed_ports.begin(), g_closed_ports.end());
    EXPECT_EQ(g_closed_ports, g_open_ports);
    kt::Run q = kt::qemu({kt::prog("net", true), "self"});
    EXPECT_EQ(r.out, q.out);
    // 127.0.0.1; [::] for both families and IPv6 only; 0.0.0.0 (on the host
    // 127.0.0.1, though the guest is told 0.0.0.0); nobody's bind for IPv4,
    // IPv6 for both and IPv6 only.
    EXPECT_EQ(g_listeners, (std::vector<std::string>{"loopback", "filtered", "filtered", "loopback", "filtered", "filtered",
                                                     "filtered"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("client got 4 pong"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resolved 0 127.0.0.1"), std::string::npos) << r.out;

    auto host_listener = [](int* port) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (struct sockaddr*)&a, sizeof(a));
        listen(s, 1);
        socklen_t len = sizeof(a);
        getsockname(s, (struct sockaddr*)&a, &len);
        *port = ntohs(a.sin_port);
        return s;
    };
    int port;
    int s = host_listener(&port);
    std::thread server([s] {
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[64] = {};
        (void)!read(c, buf, sizeof(buf));
        std::string reply = std::string("echo:") + buf;
        (void)!write(c, reply.data(), reply.size());
        close(c);
    });
    r = kt::run(kt::prog("net"), {"net", "client", std::to_string(port)});
    server.join();
    close(s);
    EXPECT_EQ(r.out, "from host 18 echo:guest says hi\n");

    // A free port for the guest server, then a host client with retries.
    s = host_listener(&port);
    close(s);
    std::string reply;
    std::thread client([port, &reply] {
        for (int i = 0; i < 200 && reply.empty(); i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(c, (struct sockaddr*)&a, sizeof(a)) == 0) {
                (void)!write(c, "host", 4);
                char buf[64] = {};
                ssize_t n = read(c, buf, sizeof(buf));
                if (n > 0) reply.assign(buf, (size_t)n);
            }
            close(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    r = kt::run(kt::prog("net"), {"net", "server", std::to_string(port)});
    client.join();
    EXPECT_EQ(r.out, "server on 127.0.0.1 got 4 host\n");
    EXPECT_EQ(reply, "hello host");

    ziv_connect_policy = [](const struct sockaddr* a, socklen_t) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(a);
        return a->sa_family == AF_INET && in->sin_addr.s_addr == htonl(0x7f000002) ? -EACCES : 0;
    };
    r = kt::run(kt::prog("net"), {"net", "refused", "127.0.0.2"});
    ziv_connect_policy = nullptr;
    EXPECT_EQ(r.out, "refused -1 13\n");
}

// Host services on the loopback the guest may not reach look like ports
// nobody listens on, as Linux answers those: a non-blocking connect is in
// progress and then refused, a datagram socket connects and sends and is
// refused after (its peer the address it asked for), and datagrams sent
// with the address go, as far as the sender can tell. The lines are a native run's against closed ports; the
// host's services here get nothing.
TEST(GuestRun, RefusedLoopbackServicesLookClosed) {
    REQUIRE_GUEST();
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, (struct sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(tcp, 4), 0);
    ASSERT_EQ(bind(udp, (struct sockaddr*)&a, sizeof(a)), 0);
    auto port = [](int s) {
        struct sockaddr_in b = {};
        socklen_t len = sizeof(b);
        getsockname(s, (struct sockaddr*)&b, &len);
        return std::to_string(ntohs(b.sin_port));
    };
    ziv_loopback_policy = [](int, int) { return -ECONNREFUSED; };
    kt::Run r = kt::run(kt::prog("closed_port"), {"closed_port", port(tcp), port(udp)});
    ziv_loopback_policy = nullptr;
    const std::string refused_tcp =
        ": blocking ECONNREFUSED, non-blocking EINPROGRESS, then poll out err hup, SO_ERROR ECONNREFUSED, peer ENOTCONN, read 0\n";
    std::string want;
    for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) want += std::string("tcp ") + ip + refused_tcp;
    for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"})
        want += std::string("udp ") + ip + " unconnected: sendto 1, sendmsg 2, then recv EAGAIN\nudp " + ip +
                " connected: connect 0, send 1, poll err, recv ECONNREFUSED, send 1, recv ECONNREFUSED, peer 0, the address "
                "asked\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    struct pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    EXPECT_EQ(poll(p, 2, 0), 0) << "a host service got a connection or a datagram";
    close(tcp);
    close(udp);
}

// Several datagrams per call, descriptors and credentials over local
// sockets (a MSG_WAITALL receive ends with the message that passes
// descriptors), peer credentials that name guest processes, and the
// netlink stub's answers about one link: as under qemu on the host's
// kernel.
TEST(GuestRun, SocketControlDataAndBatches) {
    REQUIRE_GUEST();
    for (const char* what : {"mmsg", "rights", "creds", "netlink", "waitall"}) {
        kt::fresh_tmp();
        kt::Run r = kt::run(kt::prog("net_pass", true), {"net_pass", what});
        kt::Run q = kt::qemu({kt::prog("net_pass", true), what});
        EXPECT_EQ(r.out, q.out) << what;
        EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    }
    kt::Run r = kt::run(kt::prog("net_pass", true), {"net_pass", "all"});
    EXPECT_NE(r.out.find("recvmmsg 2: query-a from 127.0.0.1 (16) query-aaaa from 127.0.0.1 (16)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("from the pipe: through the pipe\nfrom the file: text"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("credentials 5: from the child 1, uid 1, gid 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server: peer is the child 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("small buffer: 1 descriptors, truncated 1\nclosed descriptor: -1 EBADF"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("client: peer is the parent 1, own name length 2"), std::string::npos) << r.out;
}

// A program named node gets V8's options for running under translation
// (the jitless set when asked for; none twice) and a preload library
// unless one is set (the loader's warning about the missing library is
// left out).
TEST(GuestRun, NodeGetsItsOptionsAndPreload) {
    REQUIRE_GUEST();
    kt::fresh_tmp();
    kt::Run r = kt::sh("printf '#!/bin/sh\\necho \"$@\"; echo $LD_PRELOAD\\n' > /tmp/node; chmod 755 /tmp/node; "
                       "/tmp/node --jitless app.js 2>/dev/null; ZIV_NODE_MODE=jitless LD_PRELOAD=/own.so /tmp/node app.js 2>/dev/null; "
                       "/tmp/node app.js 2>/dev/null");
    const std::string jitless =
        "--single-generation --predictable --no-lazy-compile-dispatcher --no-concurrent-recompilation --no-concurrent-marking "
        "--max-old-space-size=512 --no-lazy --jitless";
    EXPECT_EQ(r.out, jitless + " app.js\n/lib/zero_free.so\n" + jitless + " app.js\n/own.so\n"
                     "--single-generation --no-lazy-compile-dispatcher --no-concurrent-recompilation --no-concurrent-marking "
                     "--max-old-space-size=512 --regexp-interpret-all --no-opt --no-maglev --no-sparkplug app.js\n/lib/zero_free.so\n");
}

// A name server on the host's loopback (the resolver's default when the
// root names none): every A query gets 127.0.0.7, every AAAA query fd00::7,
// others an empty answer.
TEST(GuestRun, NamesResolveThroughALoopbackNameServer) {
    REQUIRE_GUEST();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bound = -1;
    for (int i = 0; i < 50 && bound < 0; i++) {
        bound = bind(s, (struct sockaddr*)&a, sizeof(a));
        if (bound < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(bound, 0) << "127.0.0.1:53 is needed for the name server: " << strerror(errno);
    struct timeval tv = {0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> done{false};
    std::atomic<int> queries{0};
    std::thread server([&] {
        while (!done) {
            unsigned char q[512];
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(s, q, sizeof(q), 0, (struct sockaddr*)&from, &len);
            if (n < 17) continue;
            queries++;
            size_t end = 12;
            while (end < (size_t)n && q[end]) end += q[end] + 1;
            if (end + 5 > (size_t)n) continue;
            end += 5;  // the name's last zero, type and class
            const bool a_query = q[end - 4] == 0 && q[end - 3] == 1, aaaa_query = q[end - 4] == 0 && q[end - 3] == 28;
            std::vector<unsigned char> r(q, q + end);
            r[2] = 0x81;
            r[3] = 0x80;
            r[6] = 0;
            r[7] = a_query || aaaa_query ? 1 : 0;
            r[8] = r[9] = r[10] = r[11] = 0;
            if (a_query || aaaa_query) {
                const unsigned char head[] = {0xc0, 0x0c, 0, q[end - 3], 0, 1, 0, 0, 0, 60, 0, (unsigned char)(a_query ? 4 : 16)};
                const unsigned char v4[] = {127, 0, 0, 7}, v6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
                r.insert(r.end(), head, head + sizeof(head));
                if (a_query) r.insert(r.end(), v4, v4 + 4);
                else r.insert(r.end(), v6, v6 + 16);
            }
            sendto(s, r.data(), r.size(), 0, (struct sockaddr*)&from, len);
        }
    });
    kt::Run r = kt::run(kt::prog("net", true), {"net", "resolve", "build.fernwick.test"});
    // Both families at once, as most programs ask: glibc sends the two
    // queries together (sendmmsg) and reads the answers as they come.
    kt::Run both = kt::run(kt::prog("net_pass", true), {"net_pass", "resolve", "build.fernwick.test"});
    done = true;
    server.join();
    close(s);
    EXPECT_EQ(r.out, "resolved build.fernwick.test 0 127.0.0.7\n");
    // (qemu would read the host's resolv.conf.) The order is the resolver's.
    EXPECT_TRUE(both.out == "getaddrinfo build.fernwick.test: 0 fd00::7 127.0.0.7\n" ||
                both.out == "getaddrinfo build.fernwick.test: 0 127.0.0.7 fd00::7\n")
        << both.out;
    EXPECT_GE(queries.load(), 3);
}

// busybox wget fetches from a host server as under qemu. With a time limit
// (-T) Debian's busybox 1.35 ends with SIGSEGV on its own, natively on
// amd64 and under qemu alike (its option parser stores the number through
// a null pointer): the guest does the same, no more.
TEST(GuestRun, WgetAsUnderQemu) {
    REQUIRE_GUEST();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (struct sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(s, 8), 0);
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/file.txt";
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            struct pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[2048];
            (void)!read(c, buf, sizeof(buf));
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n\r\nfetched body";
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    });
    kt::Run r = kt::run("/bin/busybox", {"wget", "-q", "-O", "-", url});
    kt::Run q = kt::qemu({"/bin/busybox", "wget", "-q", "-O", "-", url});
    kt::Run timed = kt::run("/bin/busybox", {"wget", "-q", "-T", "5", "-O", "-", url});
    kt::Run qtimed = kt::qemu({"/bin/busybox", "wget", "-q", "-T", "5", "-O", "-", url});
    done = true;
    server.join();
    close(s);
    EXPECT_EQ(r.out, "fetched body");
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(WIFSIGNALED(qtimed.status) && WTERMSIG(qtimed.status) == SIGSEGV) << qtimed.status;
    EXPECT_EQ(timed.status, qtimed.status);
}

// Local sockets with names: a path in the guest's file system that only
// guests reach (a socket node there, the host socket elsewhere), abstract
// names, and Linux's errors, as qemu runs the same program.
TEST(GuestRun, NamedLocalSockets) {
    REQUIRE_GUEST();
    kt::fresh_tmp();
    kt::Run r = kt::run(kt::prog("unix"), {"unix", "/tmp"});
    kt::Run q = kt::qemu({kt::prog("unix"), kt::qemu_tmp()});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("client got 4 pong"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("received 8 datagram, name same"), std::string::npos) << r.out;
}

// The route netlink stub shows one loopback interface with its two
// addresses, as getifaddrs reads them.
TEST(GuestRun, LoopbackInterfaceThroughNetlink) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("ifaddrs"), {"ifaddrs"});
    EXPECT_EQ(r.out,
              "lo 17 - up=1 loopback=1\nlo 2 127.0.0.1 up=1 loopback=1\nlo 10 ::1 up=1 loopback=1\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

// A pipe reopened through /proc/self/fd/N is a new description of the same
// pipe with the access asked for, whichever end the link names: it writes
// into the pipe, reads from it, refuses the other direction (EBADF), keeps
// the pipe after the first ends are closed, and its readers find the end
// once every writer of any open is gone; a named FIFO's ends reopen so too,
// and a shell's cat reads its piped input by its /proc name. The link is no
// folder (ENOTDIR), is not followed with O_NOFOLLOW (ELOOP), and a
// socket's opens nothing (ENXIO). A pipe's or socket's link (a route
// netlink socket's too) reads as its kind and inode ("pipe:[N]"), and stat
// through it finds the object itself. (Linux's lines; qemu's are the same.)
TEST(GuestRun, APipeReopenedByItsProcLinkIsTheSamePipe) {
    REQUIRE_GUEST();
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("pipe_reopen"), {"pipe_reopen", "/tmp"});
    EXPECT_EQ(r.out,
                     "the read end opened to write: 1, the same pipe 1\n"
                     "the write end opened to read: 1, the same pipe 1\n"
                     "the read end opened to read and write: 1, the same pipe 1\n"
                     "the write end opened to write: 1, the same pipe 1\n"
                     "written through the first 3\n"
                     "read from the read end 3 one\n"
                     "a read through the first -9\n"
                     "written through the write end 3\n"
                     "read through the second 3 two\n"
                     "a write through the second -9\n"
                     "written through the third 5\n"
                     "read through the third 5 three\n"
                     "written through the fourth 4\n"
                     "read through the second 4 four\n"
                     "written with the first ends closed 4\n"
                     "read through the second 4 five\n"
                     "with every writer gone, read 0\n"
                     "a pipe's link with O_NOFOLLOW -40\n"
                     "a pipe's link with O_DIRECTORY -20\n"
                     "a socket's link -6\n"
                     "link 0: names it 1; stat 0, the same object 1, its kind 10000; lstat 0, a link 1\n"
                     "link 1: names it 1; stat 0, the same object 1, its kind 10000; lstat 0, a link 1\n"
                     "link 2: names it 1; stat 0, the same object 1, its kind 140000; lstat 0, a link 1\n"
                     "link 3: names it 1; stat 0, the same object 1, its kind 140000; lstat 0, a link 1\n"
                     "a FIFO's read end opened to write 1\n"
                     "written through it 4\n"
                     "read from the read end 4 fifo\n"
                     "its write end opened to read 1\n"
                     "written through the write end 4\n"
                     "read through it 4 back\n");
    EXPECT_EQ(r.out, kt::qemu({kt::prog("pipe_reopen"), "/tmp"}).out);
    EXPECT_EQ(r.status, 0);
    kt::Run c = kt::sh("echo piped | cat /proc/self/fd/0");
    EXPECT_EQ(c.out, "piped\n");
    EXPECT_EQ(c.status, 0);
}
