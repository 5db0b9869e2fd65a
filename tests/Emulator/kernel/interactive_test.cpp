// An interactive busybox shell on a job terminal: keystrokes through the
// line discipline, ^C to the foreground process group, stty's view.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

namespace {

// Runs busybox's shell as a guest job and drives it as a person at a keyboard would. Keys go in
// through `tty_input`; what the terminal prints comes back through `screen_write`, which appends
// it to `screen` under its mutex and wakes the waiters. A test takes `mark` before typing and
// passes it to `shows`, so older output cannot satisfy the wait. The screen outlives a single
// test, hence `SetUp` clears it before the shell starts.
struct Screen {
    std::mutex m;
    std::condition_variable cv;
    std::string out;
} screen;

int screen_write(struct tty*, const void* buf, size_t len, bool) {
    std::lock_guard<std::mutex> g(screen.m);
    screen.out.append((const char*)buf, len);
    screen.cv.notify_all();
    return (int)len;
}
const struct tty_driver_ops screen_ops = {nullptr, nullptr, nullptr, screen_write, nullptr, nullptr, nullptr};
struct tty_driver screen_driver = {&screen_ops, 0, nullptr, 0};

class InteractiveShell : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kt::guest_runs()) << "the guest does not run a static C program";
        kt::fresh_tmp();
        {
            std::lock_guard<std::mutex> g(screen.m);
            screen.out.clear();
        }
        struct task* saved = current;
        current = kt::init_task();
        ASSERT_EQ(adopt_new_init_child(), 0);
        struct task* job = current;
        // The shell leads a session of its own, so its terminal becomes
        // that session's controlling terminal and it has job control.
        lock(&pids_lock);
        task_setsid(job);
        unlock(&pids_lock);
        term = pty_open_internal(&screen_driver);
        ASSERT_FALSE(IS_ERR(term));
        char path[32];
        snprintf(path, sizeof(path), "/dev/pts/%d", term->num);
        ASSERT_EQ(create_stdio(path, 136, (uint32_t)term->num), 0);
        struct fd* cwd = generic_open("/tmp", 0, 0);
        ASSERT_FALSE(IS_ERR(cwd));
        fs_chdir(job->fs, cwd);
        const char argv[] = "sh\0-i\0";
        // No count goes with this list: it ends at an empty string, made by the last \0 and the
        // literal's own terminator.
        const char envp[] = "PATH=/bin:/usr/bin\0PS1=$ \0TERM=dumb\0HOME=/tmp\0";
        ASSERT_EQ(do_execve("/bin/busybox", 2, argv, envp), 0);
        pid = job->pid;
        ASSERT_EQ(task_start(job), 0);
        current = saved;
    }
    void TearDown() override {
        // Null when `SetUp` stopped before the terminal was opened, or when the test has already
        // called this itself.
        if (!term) return;
        struct task* saved = current;
        current = kt::init_task();
        if (!exited) {  // a failed case leaves the shell running
            lock(&pids_lock);
            struct task* t = pid_get_task(pid);
            if (t) send_signal(t, SIGKILL_, SIGINFO_NIL);
            unlock(&pids_lock);
        }
        // The shell is a child of the init task, which is why `current` was switched above. The
        // wait also gives the test its `status`.
        siginfo_ info{};
        do_wait(1, pid, &info, nullptr, 4);
        status = info.child.status;
        lock(&ttys_lock);
        tty_release(term);
        unlock(&ttys_lock);
        current = saved;
    }
    // Waits (at most 20 s) until the screen shows `text` after `from`.
    bool shows(const std::string& text, size_t from = 0) {
        std::unique_lock<std::mutex> g(screen.m);
        return screen.cv.wait_for(g, std::chrono::seconds(20), [&] { return screen.out.find(text, from) != std::string::npos; });
    }
    size_t mark() {
        std::lock_guard<std::mutex> g(screen.m);
        return screen.out.size();
    }
    void type(const std::string& keys) { ASSERT_EQ(tty_input(term, keys.data(), keys.size(), true), (ssize_t)keys.size()); }
    std::string text() {
        std::lock_guard<std::mutex> g(screen.m);
        return screen.out;
    }
    bool process_named(const char* comm) {
        lock(&pids_lock);
        bool found = false;
        // `pids_lock` is held across the scan because each task found is read after its lookup.
        // The shell itself is no match.
        for (int p = 2; p <= MAX_PID && !found; p++) {
            struct task* t = pid_get_task(p);
            found = t && strcmp(t->comm, comm) == 0 && t->pid != pid;
        }
        unlock(&pids_lock);
        return found;
    }
    struct tty* term = nullptr;
    int pid = 0;
    int status = -1;
    bool exited = false;
};

TEST_F(InteractiveShell, EditingInterruptAndStty) {
    ASSERT_TRUE(shows("$ ")) << text();
    EXPECT_EQ(text().find("job control"), std::string::npos) << text();
    size_t m = mark();
    // DEL removes the b, so the shell runs `echo ac`. The literal is split because \x7fc would be
    // read as one hex escape.
    type("echo ab\x7f" "c\r");
    ASSERT_TRUE(shows("ac\r\n", m)) << text();
    EXPECT_EQ(text().find("abc", m), std::string::npos);

    m = mark();
    // The echoed command shows E$((1+1))ND and only its output shows E2ND, so the wait cannot end
    // on the typed line.
    type("stty -a; echo E$((1+1))ND\r");
    ASSERT_TRUE(shows("E2ND\r\n", m)) << text();
    std::string stty = text().substr(m);
    for (const char* want : {"intr = ^C", "quit = ^\\", "erase = ^?", "kill = ^U", "eof = ^D", "susp = ^Z",
                             "icrnl", "ixon", "opost", "onlcr", "isig", "icanon", "iexten", "echo",
                             "echoe", "echok", "echoctl"})
        EXPECT_NE(stty.find(want), std::string::npos) << want << " in\n" << stty;

    m = mark();
    type("sleep 30; echo status $?\r");
    // Up to 2000 polls of 10 ms, about 20 s: ^C has to reach a running sleep, not a shell still
    // starting it.
    for (int i = 0; i < 2000 && !process_named("sleep"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(process_named("sleep"));
    type("\x03");  // ends the whole command line, as in any shell
    ASSERT_TRUE(shows("^C", m)) << text();
    type("echo status $?\r");
    // 130 is 128 + 2, the number of SIGINT.
    ASSERT_TRUE(shows("status 130\r\n", m)) << text();
    type("exit 7\r");
    exited = true;
    // Called early to collect the exit status, with `exited` set so that no SIGKILL is sent.
    // Clearing `term` then makes the fixture's own later call return at once.
    TearDown();
    term = nullptr;
    // Exit code 7 sits in the second byte: 7 << 8 is 0x700.
    EXPECT_EQ(status, 0x700);
}

}  // namespace
