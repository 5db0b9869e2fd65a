// Terminals: the line discipline through a job terminal, pseudo-terminal
// pairs through /dev/ptmx and /dev/pts, and event and timer descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

int64_t sys_eventfd2(int64_t initval, int64_t flags);
int64_t sys_timerfd_create(int64_t clock, int64_t flags);
int64_t sys_timerfd_settime(int64_t fd, int64_t flags, int64_t new_addr, int64_t old_addr);

namespace {
using namespace guest;

std::mutex shown_lock;
std::string shown;
int job_write(struct tty*, const void* buf, size_t len, bool) {
    std::lock_guard<std::mutex> g(shown_lock);
    shown.append((const char*)buf, len);
    return (int)len;
}
const struct tty_driver_ops job_ops = {nullptr, nullptr, nullptr, job_write, nullptr, nullptr, nullptr};

// A driver that hears when its reader is about to sleep.
std::atomic<int> waits_told{0};
void count_waiting(struct tty*) { waits_told++; }
const struct tty_driver_ops waiting_ops = {nullptr, nullptr, nullptr, job_write, nullptr, nullptr, count_waiting};

class TtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        kt::boot();
        current = kt::init_task();
        shown.clear();
    }
    void TearDown() override {
        // Signals raised at init by ^C are not for init to act on.
        // (They are the process's: a terminal signals process groups.)
        lock(&current->sighand->lock);
        for (struct list* q : {&current->queue, &current->group->queue})
            while (!klist_empty(q)) {
                list* l = q->next;
                klist_remove(l);
                free(klist_entry(l, struct sigqueue, link));
            }
        current->pending = current->group->pending = 0;
        unlock(&current->sighand->lock);
    }
    // A job terminal opened as a descriptor, as a job's standard streams are.
    struct fd* open_job_terminal(struct tty** out) {
        struct tty* t = pty_open_internal(&driver);
        EXPECT_FALSE(IS_ERR(t));
        char path[64];
        snprintf(path, sizeof(path), "/dev/pts/%d", t->num);
        struct fd* f = generic_open(path, O_RDWR_ | O_NOCTTY_, 0);
        EXPECT_FALSE(IS_ERR(f)) << path;
        *out = t;
        return f;
    }
    void close_job_terminal(struct fd* f, struct tty* t) {
        fd_close(f);
        lock(&ttys_lock);
        tty_release(t);
        unlock(&ttys_lock);
    }
    std::string read_some(struct fd* f, size_t n = 100) {
        char buf[256];
        ssize_t r = f->ops->read(f, buf, n);
        if (r < 0) return "error " + std::to_string(r);
        return std::string(buf, (size_t)r);
    }
    struct tty_driver driver = {&job_ops, 0, nullptr, 0};
};

// The driver hears of a reader only when it is about to sleep for input,
// once per wait: a blocking read or poll with nothing to take, never a
// read that finds input, a non-blocking read or a poll that does not wait.
// The typist types only once the driver has heard, so a reader the driver
// is not told of would wait the full five seconds and be reported.
TEST_F(TtyTest, DriverHearsOfAReaderOnlyWhenItSleeps) {
    driver.ops = &waiting_ops;
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    auto raw = [&] {
        guest::termios tio;
        f->ops->ioctl(f, 0x5401, &tio);
        tio.lflag &= ~0x2u;  // ICANON off, VMIN 1
        f->ops->ioctl(f, 0x5402, &tio);
    };
    auto poll_for = [&](long ms) {
        struct poll* p = poll_create();
        poll_add_fd(p, f, 0, POLLIN_, 7);
        auto cb = [](void*, uint32_t ev, uint64_t) -> int { return (ev & POLLIN_) ? 1 : 0; };
        struct ::timespec to = {ms / 1000, (ms % 1000) * 1000000L};
        int r = poll_wait(p, cb, nullptr, &to);
        poll_destroy(p);
        return r == 1 ? read_some(f) : "polled " + std::to_string(r);
    };
    struct Case {
        const char* what;
        const char* typed_before;  // input already there (nullptr: none)
        std::function<void()> setup;
        std::function<std::string()> reader;
        int told;
        const char* got;
    };
    const Case cases[] = {
        {"blocking line read", nullptr, nullptr, [&] { return read_some(f); }, 1, "go\n"},
        {"line already typed", "ready\n", nullptr, [&] { return read_some(f); }, 0, "ready\n"},
        {"non-blocking read", nullptr, [&] { f->flags |= O_NONBLOCK_; }, [&] { return read_some(f); }, 0, "error -11"},
        {"poll that waits", nullptr, nullptr, [&] { return poll_for(5000); }, 1, "go\n"},
        {"poll that does not wait", nullptr, nullptr, [&] { return poll_for(0); }, 0, "polled 0"},
        {"raw read, one byte wanted", nullptr, raw, [&] { return read_some(f); }, 1, "go\n"},
    };
    for (const Case& c : cases) {
        f->flags &= ~O_NONBLOCK_;
        if (c.setup) c.setup();
        if (c.typed_before) tty_input(t, c.typed_before, strlen(c.typed_before), false);
        waits_told = 0;
        std::atomic<bool> done{false};
        std::thread typist([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && waits_told == 0 && std::chrono::steady_clock::now() < until) usleep(1000);
            if (!done) tty_input(t, "go\n", 3, false);
        });
        const std::string got = c.reader();
        done = true;
        typist.join();
        EXPECT_EQ(got, c.got) << c.what;
        EXPECT_EQ(waits_told.load(), c.told) << c.what;
        // What the typist typed after a reader that did not wait goes.
        f->flags |= O_NONBLOCK_;
        while (read_some(f).rfind("error", 0) != 0) {
        }
        shown.clear();
    }
    close_job_terminal(f, t);
}

TEST_F(TtyTest, CanonicalEditingAndEcho) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    EXPECT_EQ(tty_input(t, "ab\x7f" "c\r", 5, false), 5);
    EXPECT_EQ(shown, "ab\b \bc\r\n");
    EXPECT_EQ(read_some(f), "ac\n");
    // ^U erases the line; a control character echoes as ^X.
    shown.clear();
    tty_input(t, "xy\x15z\x01\n", 6, false);
    EXPECT_EQ(shown, "xy\b \b\b \bz^A\r\n");
    EXPECT_EQ(read_some(f), "z\x01\n");
    close_job_terminal(f, t);
}

TEST_F(TtyTest, EndOfFileMarks) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    tty_input(t, "\x04", 1, false);
    EXPECT_EQ(read_some(f), "");
    tty_input(t, "abc\x04", 4, false);
    EXPECT_EQ(read_some(f), "abc");
    f->flags |= O_NONBLOCK_;
    EXPECT_EQ(read_some(f), "error " + std::to_string(-EAGAIN));
    close_job_terminal(f, t);
}

TEST_F(TtyTest, InterruptGoesToTheForegroundGroup) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    lock(&t->lock);
    t->fg_pgid = current->group->pgid;  // as the session's shell would make it
    unlock(&t->lock);
    tty_input(t, "partial\x03", 8, false);
    EXPECT_EQ(shown, "partial^C");
    EXPECT_TRUE(signal_pending_set(current) & sig_mask(SIGINT_));
    f->flags |= O_NONBLOCK_;
    EXPECT_EQ(read_some(f), "error " + std::to_string(-EAGAIN));  // the line was flushed
    close_job_terminal(f, t);
}

TEST_F(TtyTest, RawModeAndOutputProcessing) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    guest::termios tio;
    ASSERT_EQ(f->ops->ioctl(f, 0x5401, &tio), 0);
    EXPECT_EQ(tio.iflag, 0x500u);
    EXPECT_EQ(tio.oflag, 0x5u);
    EXPECT_EQ(tio.cflag, 0xbfu);
    EXPECT_EQ(tio.lflag, 0x8a3bu);
    EXPECT_EQ(tio.cc[2], 0x7f);
    EXPECT_EQ(f->ops->write(f, "a\nb", 3), 3);
    EXPECT_EQ(shown, "a\r\nb");
    tio.lflag &= ~0x2u;  // ICANON off, VMIN 1
    ASSERT_EQ(f->ops->ioctl(f, 0x5402, &tio), 0);
    tty_input(t, "q", 1, false);
    EXPECT_EQ(read_some(f), "q");
    tio.cc[6] = 0;  // VMIN 0: no wait
    f->ops->ioctl(f, 0x5402, &tio);
    EXPECT_EQ(read_some(f), "");
    guest::winsize ws = {24, 80, 0, 0};
    EXPECT_EQ(f->ops->ioctl(f, 0x5414, &ws), 0);
    guest::winsize back{};
    f->ops->ioctl(f, 0x5413, &back);
    EXPECT_EQ(back.col, 80);
    close_job_terminal(f, t);
}

TEST_F(TtyTest, FullBufferWithoutReader) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    guest::termios tio;
    f->ops->ioctl(f, 0x5401, &tio);
    tio.lflag = 0;
    f->ops->ioctl(f, 0x5402, &tio);
    std::string big(5000, 'x');
    EXPECT_EQ(tty_input(t, big.data(), big.size(), false), 4096);
    EXPECT_EQ(tty_input(t, "y", 1, false), -EAGAIN);
    close_job_terminal(f, t);
}

TEST_F(TtyTest, PseudoTerminalPair) {
    struct fd* m = generic_open("/dev/ptmx", O_RDWR_ | O_NOCTTY_, 0);
    ASSERT_FALSE(IS_ERR(m));
    int32_t n = -1;
    ASSERT_EQ(m->ops->ioctl(m, (int)0x80045430u, &n), 0);
    ASSERT_GE(n, 0);
    char path[32];
    snprintf(path, sizeof(path), "/dev/pts/%d", n);
    struct fd* locked = generic_open(path, O_RDWR_ | O_NOCTTY_, 0);
    EXPECT_EQ(IS_ERR(locked) ? PTR_ERR(locked) : 0, -EIO);
    int32_t zero = 0;
    ASSERT_EQ(m->ops->ioctl(m, 0x40045431, &zero), 0);
    struct fd* s = generic_open(path, O_RDWR_ | O_NOCTTY_, 0);
    ASSERT_FALSE(IS_ERR(s));
    statbuf st{};
    ASSERT_EQ(generic_statat(AT_PWD, path, &st, true), 0);
    EXPECT_EQ(st.mode, S_IFCHR_ | 0620);
    EXPECT_EQ(st.rdev, dev_make(136, (uint32_t)n));

    EXPECT_EQ(m->ops->write(m, "ls\n", 3), 3);
    EXPECT_EQ(read_some(s), "ls\n");
    EXPECT_EQ(read_some(m), "ls\r\n");  // the slave's echo
    EXPECT_EQ(s->ops->write(s, "x\n", 2), 2);
    EXPECT_EQ(read_some(m), "x\r\n");

    // With the last slave file closed the master reads EIO, as Linux's
    // does, polls as hung up (and writable), and still takes writes.
    fd_close(s);
    EXPECT_EQ(read_some(m), "error -5");
    EXPECT_EQ(m->ops->poll(m), 0x14);
    EXPECT_EQ(m->ops->write(m, "z", 1), 1);
    fd_close(m);
}

// A new terminal belongs to no session, not even that of the session leader
// that makes it: the leader takes it by opening it without O_NOCTTY or by
// TIOCSCTTY.
TEST_F(TtyTest, NewTerminalHasNoSessionUntilItsLeaderTakesIt) {
    struct task* init = current;
    for (bool by_ioctl : {false, true}) {
        ASSERT_EQ(adopt_new_init_child(), 0);
        struct task* job = current;
        ASSERT_EQ(job->group->sid, job->pid);
        struct tty* t = pty_open_internal(&driver);
        ASSERT_FALSE(IS_ERR(t));
        EXPECT_EQ(t->session, 0);
        EXPECT_EQ(t->fg_pgid, 0);
        char path[32];
        snprintf(path, sizeof(path), "/dev/pts/%d", t->num);
        struct fd* quiet = generic_open(path, O_RDWR_ | O_NOCTTY_, 0);
        ASSERT_FALSE(IS_ERR(quiet));
        EXPECT_EQ(t->session, 0) << "taken despite O_NOCTTY";
        int32_t fg = 0;
        EXPECT_EQ(quiet->ops->ioctl(quiet, 0x540f, &fg), -ENOTTY);
        struct fd* own = by_ioctl ? nullptr : generic_open(path, O_RDWR_, 0);
        if (by_ioctl) EXPECT_EQ(quiet->ops->ioctl(quiet, 0x540e, nullptr), 0);
        EXPECT_EQ(t->session, job->pid) << by_ioctl;
        EXPECT_EQ(job->group->tty, t) << by_ioctl;
        EXPECT_EQ(quiet->ops->ioctl(quiet, 0x540f, &fg), 0);
        EXPECT_EQ(fg, job->pid);
        for (struct fd* f : {quiet, own})
            if (f) fd_close(f);
        current = init;
        // What exiting frees, for a task that never ran.
        mm_release(job->mm);
        fdtable_release(job->files);
        fs_info_release(job->fs);
        sighand_release(job->sighand);
        lock(&pids_lock);
        task_leave_session(job);
        task_destroy(job);
        unlock(&pids_lock);
        lock(&ttys_lock);
        tty_release(t);
        unlock(&ttys_lock);
    }
}

TEST_F(TtyTest, DevptsNames) {
    struct tty* t = pty_open_internal(&driver);
    ASSERT_FALSE(IS_ERR(t));
    char ok[32], bad[32];
    snprintf(ok, sizeof(ok), "/dev/pts/0%d", t->num);
    snprintf(bad, sizeof(bad), "/dev/pts/%da", t->num);
    statbuf st{};
    EXPECT_EQ(generic_statat(AT_PWD, ok, &st, true), 0);
    EXPECT_EQ(generic_statat(AT_PWD, bad, &st, true), -ENOENT);
    EXPECT_EQ(generic_statat(AT_PWD, "/dev/pts/-1", &st, true), -ENOENT);
    struct fd* d = generic_open("/dev/pts", 0, 0);
    ASSERT_FALSE(IS_ERR(d));
    dir_entry e;
    bool listed = false;
    // (By its whole name: "." and ".." come first, and read as 0 to atoi.)
    while (d->ops->readdir(d, &e) == 1) listed |= std::string(e.name) == std::to_string(t->num);
    EXPECT_TRUE(listed);
    fd_close(d);
    lock(&ttys_lock);
    tty_release(t);
    unlock(&ttys_lock);
    EXPECT_EQ(generic_statat(AT_PWD, ok, &st, true), -ENOENT);
}

TEST_F(TtyTest, EventCounter) {
    uint64_t mem = kt::guest_alloc(4096);
    int n = (int)sys_eventfd2(5, O_NONBLOCK_);
    ASSERT_GE(n, 0);
    struct fd* f = f_get(n);
    uint64_t v = 0;
    EXPECT_EQ(f->ops->read(f, &v, 4), -EINVAL);
    EXPECT_EQ(f->ops->read(f, &v, 8), 8);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(f->ops->read(f, &v, 8), -EAGAIN);
    v = 3;
    f->ops->write(f, &v, 8);
    v = 4;
    f->ops->write(f, &v, 8);
    EXPECT_EQ(f->ops->poll(f), POLLIN_ | POLLOUT_);
    f->ops->read(f, &v, 8);
    EXPECT_EQ(v, 7u);
    v = 0xfffffffffffffffeull;
    EXPECT_EQ(f->ops->write(f, &v, 8), 8);
    v = 1;
    EXPECT_EQ(f->ops->write(f, &v, 8), -EAGAIN);
    v = UINT64_MAX;
    EXPECT_EQ(f->ops->write(f, &v, 8), -EINVAL);
    EXPECT_EQ(sys_eventfd2(0, 4), -EINVAL);  // no such flag
    fd_close(f);
    f_close(n);
    (void)mem;
}

TEST_F(TtyTest, TimerDescriptorCountsExpiries) {
    uint64_t mem = kt::guest_alloc(4096);
    int n = (int)sys_timerfd_create(1, 0);
    ASSERT_GE(n, 0);
    guest::timespec spec[2] = {{0, 10000000}, {0, 10000000}};  // interval, value
    ASSERT_EQ(user_write(mem, spec, sizeof(spec)), 0);
    ASSERT_EQ(sys_timerfd_settime(n, 0, (int64_t)mem, 0), 0);
    struct fd* f = f_get(n);
    uint64_t count = 0;
    EXPECT_EQ(f->ops->read(f, &count, 8), 8);  // blocks until the first expiry
    EXPECT_GE(count, 1u);
    f->flags |= O_NONBLOCK_;
    guest::timespec stop[2] = {};
    user_write(mem, stop, sizeof(stop));
    sys_timerfd_settime(n, 0, (int64_t)mem, 0);
    f->ops->read(f, &count, 8);
    EXPECT_EQ(f->ops->read(f, &count, 8), -EAGAIN);
    EXPECT_EQ(sys_timerfd_create(2, 0), -EINVAL);
    fd_close(f);
    f_close(n);
}

TEST_F(TtyTest, PollWaitsForEmulatedFiles) {
    struct tty* t;
    struct fd* f = open_job_terminal(&t);
    struct poll* p = poll_create();
    ASSERT_FALSE(IS_ERR(p));
    ASSERT_EQ(poll_add_fd(p, f, 0, POLLIN_ | EPOLLET_, 42), 0);
    std::thread typist([t] {
        usleep(20000);
        tty_input(t, "go\n", 3, false);
    });
    uint64_t seen = 0;
    auto cb = [](void* ctx, uint32_t ev, uint64_t info) -> int {
        if (ev & POLLIN_) *(uint64_t*)ctx = info;
        return 1;
    };
    struct ::timespec to = {5, 0};
    EXPECT_EQ(poll_wait(p, cb, &seen, &to), 1);
    EXPECT_EQ(seen, 42u);
    typist.join();
    // Edge-triggered: reported once until new input arrives.
    struct ::timespec zero = {0, 0};
    EXPECT_EQ(poll_wait(p, cb, &seen, &zero), 0);
    poll_destroy(p);
    close_job_terminal(f, t);
}

}  // namespace
