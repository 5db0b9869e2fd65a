// Terminals and the line discipline.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Emulator/fs/poll.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/task.h"

// Indexed by major number. A null entry makes tty_device_open answer ENXIO.
struct tty_driver* tty_drivers[256];
// Guards the drivers' ttys slots and the dropping of references. It is taken before a terminal's
// own lock. pids_lock also comes before the terminal lock, which is why several functions here
// drop t->lock and take it again.
struct lock ttys_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
// The terminal that device 5:1 stands for, 4:1 unless changed. tty_device_open looks it up afresh
// on each open.
uint32_t console_major = 4, console_minor = 1;

namespace {
constexpr uint32_t INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100;
constexpr uint32_t OPOST = 0x1, ONLCR = 0x4, OCRNL = 0x8, ONLRET = 0x20;
constexpr uint32_t ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, NOFLSH = 0x80, TOSTOP = 0x100,
                   ECHOCTL = 0x200;
// Indexes into termios.cc. An entry of 0 means the function is off, hence the c != 0 tests in
// tty_input.
enum { VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSTART = 8, VSTOP = 9,
       VSUSP = 10, VEOL = 11 };

// As Linux sets up a new terminal: ICRNL IXON; OPOST ONLCR; B38400 CS8
// CREAD (a speed of 0 would read as "hang up"); ISIG ICANON ECHO ECHOE
// ECHOK ECHOCTL ECHOKE IEXTEN.
const guest::termios default_termios = {
    0x500, 0x5, 0xbf, 0x8a3b, 0,
    {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x00, 0x01, 0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0},
};

// Tells which bytes echo as a caret pair and so take two columns. Tab (0x09) and newline (0x0a)
// are left out, and so are the current start and stop characters. tty_input and erase_one must
// both ask here, or an erase would wipe the wrong number of columns.
bool is_control(const struct tty* t, uint8_t c) {
    return (c <= 0x08 || (c >= 0x0b && c <= 0x1f) || c == 0x7f) && c != t->termios.cc[VSTART] &&
           c != t->termios.cc[VSTOP];
}
}  // namespace

void tty_apply_defaults(struct tty* t) { t->termios = default_termios; }

bool pty_is_master(struct tty* t) { return t->driver == &pty_master; }

// Slave of a pty master that was opened and is gone again (or hung up).
static bool master_slave_gone(struct tty* t) {
    if (!pty_is_master(t)) return false;
    // The slave's lock is not held here, only the master's may be, so the slave's fields are read
    // atomically.
    struct tty* s = t->pty.other;
    if (!s || __atomic_load_n(&t->pty.other_closed, __ATOMIC_SEQ_CST)) return true;
    // opened_once tells a slave nobody has opened yet, for which the master should go on waiting,
    // from one that was opened and closed again. A count of 1 is read as no open being left.
    return __atomic_load_n(&s->opened_once, __ATOMIC_SEQ_CST) &&
           (__atomic_load_n(&s->refcount, __ATOMIC_SEQ_CST) == 1 || __atomic_load_n(&s->hung_up, __ATOMIC_SEQ_CST));
}

// Finds the terminal in the driver's slot or makes it, and returns it with one reference added for
// the caller, who gives it back with tty_release. Failures come back as error pointers, to be
// tested with IS_ERR.
struct tty* tty_get(struct tty_driver* driver, int major, int minor) {
    if (minor < 0 || minor >= driver->limit) return ERR_PTR<struct tty>(-ENXIO);
    lock(&ttys_lock);
    struct tty* t = driver->ttys[minor];
    // A reserved slot holds a marker and no terminal, so it is filled just like an empty one.
    if (t == nullptr || t == TTY_RESERVED) {
        // The zeroed memory matters: no session, no foreground group, an empty buffer and a count
        // of 0 are all the starting state.
        t = (struct tty*)calloc(1, sizeof(struct tty));
        if (!t) {
            unlock(&ttys_lock);
            return ERR_PTR<struct tty>(-ENOMEM);
        }
        t->driver = driver;
        t->type = major;
        t->num = minor;
        klist_init(&t->fds);
        t->termios = default_termios;
        lock_init(&t->lock);
        lock_init(&t->fds_lock);
        cond_init(&t->input_ready);
        cond_init(&t->input_space);
        t->pty.mode = 0620;
        // The driver sets up its part before the terminal goes into the slot. If that fails, the
        // half-made terminal is freed and the slot keeps what it held.
        if (driver->ops && driver->ops->init) {
            int err = driver->ops->init(t);
            if (err < 0) {
                free(t);
                unlock(&ttys_lock);
                return ERR_PTR<struct tty>(err);
            }
        }
        driver->ttys[minor] = t;
    }
    lock(&t->lock);
    // Counted while ttys_lock is still held, so a tty_release under that lock cannot free the
    // terminal between the lookup and this line.
    t->refcount++;
    t->opened_once = true;
    unlock(&t->lock);
    unlock(&ttys_lock);
    return t;
}

// Drops one reference and, with the last, frees the terminal. The callers here hold ttys_lock,
// which keeps tty_get from finding the terminal while it goes away. After this call t must not be
// used unless another reference is known to exist.
void tty_release(struct tty* t) {
    lock(&t->lock);
    if (--t->refcount > 0) {
        unlock(&t->lock);
        return;
    }
    if (t->driver->ops && t->driver->ops->cleanup) t->driver->ops->cleanup(t);
    // The slot is emptied before the memory goes, so the next tty_get for this number builds a new
    // terminal.
    t->driver->ttys[t->num] = nullptr;
    unlock(&t->lock);
    cond_destroy(&t->input_ready);
    cond_destroy(&t->input_space);
    free(t);
}

extern const struct dev_ops tty_dev;

// Ties an open file to the terminal and, where the rules allow, makes it the controlling terminal
// of the caller's session. The caller has already taken the file's reference and must drop it if
// this fails.
int tty_open(struct tty* t, struct fd* f) {
    // A caller with a nonzero job_tag may open a terminal that has a session only if that
    // session's leader carries the same tag. A leader that can no longer be found counts as a
    // refusal. This comes before the file is linked, so there is nothing to undo.
    if (t->session && current && current->group && current->group->job_tag) {
        lock(&pids_lock);
        struct task* leader = pid_get_task(t->session);
        bool ok = leader && leader->group && leader->group->job_tag == current->group->job_tag;
        unlock(&pids_lock);
        if (!ok) return -EACCES;
    }
    f->tty.tty = t;
    lock(&t->fds_lock);
    klist_add_head(&t->fds, &f->tty.tty_link);
    unlock(&t->fds_lock);
    if (f->flags & guest::O_NOCTTY_) return 0;
    if (!current || !current->group) return 0;
    lock(&pids_lock);
    lock(&t->lock);
    struct tgroup* g = current->group;
    // Only a session leader takes the terminal, and only if it has no session yet. With pid, sid
    // and pgid all 40, session and fg_pgid become 40; a child with pid 41 in session 40 fails the
    // test and merely has the file open.
    if (t->session == 0 && g->sid == current->pid) {
        lock(&g->lock);
        if (!g->tty) {
            // The group's pointer holds a reference of its own, apart from the open file's, so the
            // terminal outlives the closing of that file.
            t->refcount++;
            g->tty = t;
            t->session = g->sid;
            t->fg_pgid = g->pgid;
        }
        unlock(&g->lock);
    }
    unlock(&t->lock);
    unlock(&pids_lock);
    return 0;
}

// Resolves a device number to a terminal with a reference, then runs the driver's open and
// tty_open. Major 5 holds aliases: minor 0 is the caller's controlling terminal, 1 the console and
// 2 the pty multiplexer.
int tty_device_open(int major, int minor, struct fd* f) {
    struct tty* t;
    while (major == 5) {
        if (minor == 0) {
            // Held from reading the group's terminal until its count is raised, so that it cannot
            // be freed in between.
            lock(&ttys_lock);
            t = nullptr;
            if (current && current->group) {
                lock(&current->group->lock);
                t = current->group->tty;
                unlock(&current->group->lock);
            }
            if (!t) {
                unlock(&ttys_lock);
                return -ENXIO;
            }
            lock(&t->lock);
            t->refcount++;
            unlock(&t->lock);
            unlock(&ttys_lock);
            goto opened;
        }
        if (minor == 2) return ptmx_open(f);
        if (minor != 1) return -ENXIO;
        // The loop then runs again with the console's numbers, as the console may itself be set to
        // another alias of major 5. Pointing it at 5:1 would loop for ever, so that is refused.
        major = (int)console_major;
        minor = (int)console_minor;
        if (major == 5 && minor == 1) return -ENXIO;
    }
    {
        struct tty_driver* d = major >= 0 && major < 256 ? tty_drivers[major] : nullptr;
        if (!d) return -ENXIO;
        t = tty_get(d, major, minor);
        if (IS_ERR(t)) return (int)PTR_ERR(t);
    }
opened:
    f->ops = &tty_dev.fd;
    if (t->driver->ops && t->driver->ops->open) {
        int err = t->driver->ops->open(t);
        // The reference taken above belongs to this open, so a failing open has to give it back.
        if (err < 0) {
            lock(&ttys_lock);
            tty_release(t);
            unlock(&ttys_lock);
            return err;
        }
    }
    int err = tty_open(t, f);
    if (err < 0) {
        lock(&ttys_lock);
        tty_release(t);
        unlock(&ttys_lock);
        // With this cleared, a later tty_close on the file returns at once and does not drop the
        // reference a second time.
        f->tty.tty = nullptr;
    }
    return err;
}

// Readers are woken with the terminal lock held on entry and exit.
static void wake_readers(struct tty* t) {
    // The terminal lock is let go while the list is walked under fds_lock, so the buffer and
    // settings may have changed when this returns. Callers must read them again rather than rely
    // on earlier values.
    notify(&t->input_ready);
    unlock(&t->lock);
    lock(&t->fds_lock);
    for (list* l = t->fds.next; l != &t->fds; l = l->next) poll_wakeup(klist_entry(l, struct fd, tty.tty_link), guest::POLLIN_);
    unlock(&t->fds_lock);
    lock(&t->lock);
}

// Echo is collected while the terminal lock is held and written afterwards,
// so the driver (which may be the pty peer) never runs under this lock.
static void flush_echo(struct tty* t, std::string& echo) {
    if (echo.empty()) return;
    // Asked not to block, and the result is not looked at: echo is not reported to whoever sent
    // the input.
    if (t->driver->ops && t->driver->ops->write) t->driver->ops->write(t, echo.data(), echo.size(), false);
    echo.clear();
}

// Takes back the last byte of the unfinished line. It stops at a line end mark, so finished lines
// that no reader has fetched yet cannot be erased.
static void erase_one(struct tty* t, bool echoing, std::string& echo) {
    if (t->bufsize == 0 || t->line_end[t->bufsize - 1]) return;
    uint8_t c = (uint8_t)t->buf[--t->bufsize];
    if (echoing) {
        // Steps back, overwrites with a space and steps back again. A control character shown as
        // two columns, such as ^A, needs this twice.
        echo += "\b \b";
        if ((t->termios.lflag & ECHOCTL) && is_control(t, c)) echo += "\b \b";
    }
}

// Waits for room in the buffer (terminal lock held). 0, or an error.
static int wait_space(struct tty* t, bool blocking, std::string& echo) {
    while (t->bufsize >= sizeof(t->buf)) {
        if (!blocking) return -EAGAIN;
        // Echo gathered so far is written before sleeping, so the user sees it during the wait.
        // The driver must not run under the lock, so the lock is dropped for it.
        unlock(&t->lock);
        flush_echo(t, echo);
        lock(&t->lock);
        // A reader may have made room while the lock was off. Its notify would have come before
        // the wait began, and sleeping now could miss it.
        if (t->bufsize < sizeof(t->buf)) break;
        int err = wait_for(&t->input_space, &t->lock, nullptr);
        if (err < 0) return err;
    }
    return 0;
}

// Takes bytes from the keyboard or pty peer through the line discipline into the buffer. Echo and
// signals are gathered under the lock and sent after it is released. It returns how many bytes
// were used up, including those erased or turned into signals; an error is returned only if the
// very first byte failed, so the caller can offer the rest again.
ssize_t tty_input(struct tty* t, const char* bytes, size_t len, bool blocking) {
    std::string echo;
    sigset_t_ sigs = 0;
    lock(&t->lock);
    uint32_t lflag = t->termios.lflag;
    bool canon = lflag & ICANON, echoing = lflag & ECHO;
    int err = 0;
    size_t i = 0;
    int32_t fg = t->fg_pgid;
    for (; i < len; i++) {
        uint8_t c = (uint8_t)bytes[i];
        const uint8_t* cc = t->termios.cc;
        if (!canon) {
            // Without ICANON only the signal characters are picked out, and the rest go to the
            // buffer as they are. A signal character is used up even when there is no foreground
            // group to receive it.
            if ((t->termios.lflag & ISIG) && c != 0 && (c == cc[VINTR] || c == cc[VQUIT] || c == cc[VSUSP])) {
                if (t->fg_pgid) {
                    if (!(t->termios.lflag & NOFLSH)) t->bufsize = 0;
                    sigs |= sig_mask(c == cc[VINTR] ? SIGINT_ : c == cc[VQUIT] ? SIGQUIT_ : SIGTSTP_);
                }
                continue;
            }
            err = wait_space(t, blocking, echo);
            if (err < 0) break;
            // Written for each byte stored, as the slot may still carry a mark from an earlier
            // line.
            t->line_end[t->bufsize] = false;
            t->buf[t->bufsize++] = (char)c;
            continue;
        }
        uint32_t iflag = t->termios.iflag;
        bool skip_icrnl = false;
        if ((iflag & INLCR) && c == '\n') {
            c = '\r';
            if (iflag & IGNCR) continue;
            skip_icrnl = true;
        } else if (!skip_icrnl && (iflag & ICRNL) && c == '\r') {
            // With the default settings the carriage return of the Enter key becomes the newline
            // that ends the line further down.
            c = '\n';
        } else if ((iflag & IGNCR) && c == '\r') {
            continue;
        }
        bool store = true, is_end = false;
        if (c == cc[VERASE] && c != 0) {
            erase_one(t, echoing && (lflag & ECHOE), echo);
            continue;
        } else if (c == cc[VKILL] && c != 0) {
            while (t->bufsize > 0 && !t->line_end[t->bufsize - 1]) erase_one(t, echoing && (lflag & ECHOK), echo);
            continue;
        } else if (c == cc[VEOF] && c != 0) {
            // End of file is stored as a zero byte with the line end mark, a pair tty_read
            // recognises and keeps from the program. After "ab" it makes the read return 2 at
            // once; on an empty line the read returns 0.
            err = wait_space(t, blocking, echo);
            if (err < 0) break;
            t->line_end[t->bufsize] = true;
            t->buf[t->bufsize++] = 0;
            wake_readers(t);
            continue;
        } else if (c == '\n' || (c == cc[VEOL] && c != 0)) {
            // The echo skips output processing, so the carriage return is added here by hand.
            if (echoing) echo += "\r\n";
            is_end = true;
        } else if ((t->termios.lflag & ISIG) && c != 0 && (c == cc[VINTR] || c == cc[VQUIT] || c == cc[VSUSP])) {
            // Pending input is thrown away with the signal unless NOFLSH is set. The character is
            // not stored but still reaches the echo below, which is how ^C appears.
            if (t->fg_pgid) {
                if (!(t->termios.lflag & NOFLSH)) t->bufsize = 0;
                sigs |= sig_mask(c == cc[VINTR] ? SIGINT_ : c == cc[VQUIT] ? SIGQUIT_ : SIGTSTP_);
            }
            store = false;
        }
        if (!is_end && echoing) {
            if ((lflag & ECHOCTL) && is_control(t, c)) {
                echo += '^';
                // Flipping bit 0x40 gives the printable partner: 0x03 becomes C (0x43) and 0x7f
                // becomes ? (0x3f).
                echo += (char)(c ^ 0x40);
            } else {
                echo += (char)c;
            }
        }
        if (!store) continue;
        err = wait_space(t, blocking, echo);
        if (err < 0) {
            if (err != -EAGAIN) err = -EINTR;
            break;
        }
        t->line_end[t->bufsize] = is_end;
        t->buf[t->bufsize++] = (char)c;
        if (is_end) wake_readers(t);
    }
    if (!canon && t->bufsize) wake_readers(t);
    if (t->bufsize > sizeof(t->buf)) die("tty->bufsize <= sizeof(tty->buf)");
    // The group may have changed while the lock was dropped, so the present one is preferred, and
    // the one seen at the start is used only if there is none now.
    fg = t->fg_pgid ? t->fg_pgid : fg;
    unlock(&t->lock);
    flush_echo(t, echo);
    if (fg && sigs) {
        // The signals were kept as a set, so three interrupt characters in one call send a single
        // SIGINT, and they go out by number, not in the order typed.
        for (int s = 1; s < NUM_SIGS; s++)
            if (sigs & sig_mask(s)) send_group_signal(fg, s, SIGINFO_NIL);
    }
    if (i > 0) return (ssize_t)i;
    return err;
}

// Removes n bytes from the front of the buffer. The terminal lock must be held and n must not
// exceed bufsize. The marks in line_end move along with the bytes; were they to drift apart, lines
// would end in the wrong places.
static void read_into(struct tty* t, char* dst, size_t n) {
    if (n > t->bufsize) die("bufsize <= tty->bufsize");
    memcpy(dst, t->buf, n);
    memmove(t->buf, t->buf + n, t->bufsize - n);
    memmove(t->line_end, t->line_end + n, t->bufsize - n);
    t->bufsize -= n;
    // Wakes an input side that is sleeping in wait_space.
    notify(&t->input_space);
}

// The program has written what it had to say for now: its terminal's
// driver need not wait any longer to pass it on.
static void tell_reader_waiting(struct tty* t) {
    if (t->driver && t->driver->ops && t->driver->ops->reader_waiting) t->driver->ops->reader_waiting(t);
}

static void tty_awaiting_input(struct fd* f) {
    struct tty* t = f->tty.tty;
    lock(&t->lock);
    tell_reader_waiting(t);
    unlock(&t->lock);
}

// Job control: a process of a background group that reads its controlling
// terminal (sig SIGTTIN), or changes its settings or writes to it with
// TOSTOP set (SIGTTOU), stops its whole group and makes the call again
// once it goes on. If it ignores or blocks the signal, a read answers EIO
// and anything else goes through; an orphaned group answers EIO, as
// nothing would continue it. 0 lets the call go on. (No lock held.)
static int job_control(struct tty* t, int sig) {
    struct task* me = current;
    if (!me || !me->group || !me->sighand) return 0;
    lock(&pids_lock);
    struct tgroup* mine = me->group;
    lock(&t->lock);
    int32_t fg = t->fg_pgid;
    unlock(&t->lock);
    int r = 0;
    // Applies only to the caller's own controlling terminal with a foreground group set. If group
    // 50 is in front and a process of group 60 reads, the numbers differ and group 60 is stopped.
    if (mine->tty == t && fg && mine->pgid != fg) {
        lock(&me->sighand->lock);
        bool ignored = me->sighand->action[sig].handler == SIG_IGN_ || (me->blocked & sig_mask(sig));
        unlock(&me->sighand->lock);
        if (ignored) {
            r = sig == SIGTTIN_ ? -EIO : 0;
        } else if (pgroup_orphaned(mine->pgid)) {
            r = -EIO;
        } else {
            // Every process of the group; in the caller's own, the caller
            // takes it, as it is the one whose call waits for it.
            struct pid_slot* s = pid_get(mine->pgid);
            for (list* l = s ? s->pgroup.next : nullptr; s && l != &s->pgroup; l = l->next) {
                struct tgroup* g = klist_entry(l, struct tgroup, pgroup);
                if (g == mine)
                    send_signal(me, sig, SIGINFO_NIL);
                else if (g->leader)
                    send_process_signal(g->leader, sig, SIGINFO_NIL);
            }
            // Together with EINTR this makes the call run again from the start once the group is
            // continued, when it may be in the foreground.
            me->last_syscall.restart = true;
            r = -EINTR;
        }
    }
    unlock(&pids_lock);
    return r;
}

static ssize_t tty_read(struct fd* f, void* buf_, size_t len) {
    struct tty* t = f->tty.tty;
    char* buf = (char*)buf_;
    // Must come first, as packet mode below writes buf[0] without looking at the length again.
    if (len == 0) return 0;
    lock(&t->lock);
    ssize_t result = 0;
    size_t offset = 0;
    // (A master whose slave is gone reads what the slave left, then EIO.)
    if (t->hung_up) {
        unlock(&t->lock);
        return 0;
    }
    // job_control takes pids_lock and then this lock, so calling it with the lock held would break
    // the order and deadlock.
    unlock(&t->lock);
    int denied = job_control(t, SIGTTIN_);
    if (denied) return denied;
    lock(&t->lock);
    // In packet mode the first byte is a status. A nonzero status is delivered alone; otherwise a
    // zero byte goes in front of the data, which then has one byte less room.
    if (pty_is_master(t) && t->pty.packet_mode) {
        buf[0] = (char)t->packet_status;
        if (t->packet_status || len == 1) {
            unlock(&t->lock);
            return 1;
        }
        offset = 1;
        len--;
    }
    {
        bool canon = (t->termios.lflag & ICANON) != 0;
        // Called only once the buffer has proved too short, so what a closed slave left behind is
        // read before EIO shows. 0 means the caller may sleep.
        auto can_wait = [&]() -> int {
            if (master_slave_gone(t)) return -EIO;
            if (f->flags & guest::O_NONBLOCK_ || (fd_getflags(f) & guest::O_NONBLOCK_)) return -EAGAIN;
            return 0;
        };
        size_t n;
        if (canon) {
            while (true) {
                size_t end = 0;
                bool found = false;
                for (; end < t->bufsize; end++)
                    if (t->line_end[end]) {
                        found = true;
                        break;
                    }
                if (found) {
                    n = end + 1;
                    // A zero byte typed by the user is stored without the mark, so zero and mark
                    // together can only be the end of file character.
                    bool eof = t->buf[end] == 0;
                    size_t take = eof ? end : n;
                    // A line longer than the caller's buffer is handed out in parts. "hello" with
                    // its newline and a length of 4 gives "hell" first; the rest keeps its mark
                    // and the next read returns it.
                    if (take > len) take = len;
                    read_into(t, buf + offset, take);
                    // The end of file marker goes only when everything before it has been taken.
                    // Otherwise it stays to end the next read.
                    if (eof && take == end) {
                        char z;
                        read_into(t, &z, 1);
                    }
                    result = (ssize_t)take;
                    break;
                }
                int e = can_wait();
                if (e < 0) {
                    result = e;
                    goto out;
                }
                tell_reader_waiting(t);
                // After waking, the search starts over, as another reader may have taken the line
                // first.
                e = wait_for(&t->input_ready, &t->lock, nullptr);
                if (e < 0) {
                    result = e;
                    goto out;
                }
                if (t->hung_up) goto out;
            }
        } else {
            uint8_t vmin = t->termios.cc[VMIN], vtime = t->termios.cc[VTIME];
            while (t->bufsize < vmin) {
                int e = can_wait();
                if (e < 0) {
                    // Bytes already there are returned even if fewer than VMIN, in place of EAGAIN
                    // or EIO.
                    if (t->bufsize) break;
                    result = e;
                    goto out;
                }
                // VTIME counts tenths of a second: 25 gives 2 seconds and 500000000 nanoseconds.
                struct timespec to = {vtime / 10, (long)(vtime % 10) * 100000000L};
                tell_reader_waiting(t);
                // The timer runs only once a byte has arrived; until then the wait has no limit.
                // Each wait starts the full time again, so it measures the gap between bytes.
                e = wait_for(&t->input_ready, &t->lock, vtime && t->bufsize ? &to : nullptr);
                if (e == -ETIMEDOUT) break;
                if (e < 0) {
                    result = -EINTR;
                    goto out;
                }
                if (t->hung_up) break;
            }
            n = t->bufsize < len ? t->bufsize : len;
            read_into(t, buf + offset, n);
            result = (ssize_t)n;
        }
        if (t->bufsize && t->line_end[0] && t->buf[0] == 0) {
            char z;
            read_into(t, &z, 1);
        }
    }
    // Counts the status byte of packet mode: five bytes of data return 6. Errors leave through out
    // and are not touched.
    if (offset) result += 1;
    unlock(&t->lock);
    return result;
out:
    unlock(&t->lock);
    return result;
}

// Applies the output settings to a copy of the data and hands it to the driver with no terminal
// lock held. The settings are read once at the start, so a change made meanwhile affects only
// later writes.
static ssize_t tty_write(struct fd* f, const void* buf, size_t len) {
    struct tty* t = f->tty.tty;
    lock(&t->lock);
    // (A master whose slave is gone still writes, into the slave's input.)
    if (t->hung_up) {
        unlock(&t->lock);
        return -EIO;
    }
    uint32_t oflag = t->termios.oflag;
    bool tostop = t->termios.lflag & TOSTOP;
    unlock(&t->lock);
    if (tostop) {
        int denied = job_control(t, SIGTTOU_);
        if (denied) return denied;
    }
    bool blocking = !(fd_getflags(f) & guest::O_NONBLOCK_);
    const struct tty_driver_ops* ops = t->driver->ops;
    // A driver that cannot write swallows the output, and the program is told all of it went out.
    if (!ops || !ops->write) return (ssize_t)len;
    int r;
    if (!(oflag & OPOST)) {
        r = ops->write(t, buf, len, blocking);
    } else {
        std::string out;
        // Enough for the worst case, in which every byte is a newline that grows to two.
        out.reserve(len * 2);
        const char* in = (const char*)buf;
        bool onlcr = oflag & ONLCR, onlret = oflag & ONLRET, ocrnl = oflag & OCRNL;
        for (size_t i = 0; i < len; i++) {
            char c = in[i];
            if (c == '\r') {
                if (onlret) continue;
                out += (ocrnl ? '\n' : '\r');
            } else if (c == '\n') {
                if (onlcr)
                    out += "\r\n";
                else
                    out += '\n';
            } else {
                out += c;
            }
        }
        r = ops->write(t, out.data(), out.size(), blocking);
    }
    // Answers in the caller's bytes, not the expanded ones: "a" and a newline go out as three
    // bytes with ONLCR but return 2.
    return r < 0 ? r : (ssize_t)len;
}

// Output is reported as possible (0x4) in every state. Input (0x1) is reported only where a read
// would have something to return.
static int tty_poll(struct fd* f) {
    struct tty* t = f->tty.tty;
    lock(&t->lock);
    int r;
    if (t->hung_up)
        r = 0x1d;
    else if (master_slave_gone(t))
        r = 0x14 | (t->bufsize ? 0x1 : 0);
    else if (t->termios.lflag & ICANON) {
        // A half-typed line does not count as readable, since tty_read would still wait for its
        // end.
        bool line = false;
        for (size_t i = 0; i < t->bufsize; i++)
            if (t->line_end[i]) line = true;
        r = line ? 0x5 : 0x4;
    } else {
        r = t->bufsize ? 0x5 : 0x4;
    }
    if (pty_is_master(t) && t->packet_status) r |= 0x2;
    unlock(&t->lock);
    return r;
}

// The old System V settings (TCGETA, TCSETA*): the low halves of the flags
// and the first eight control characters; a set keeps the rest.
struct termio {
    uint16_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[8];
};
// The fields add up to 17 bytes, and the alignment of the 16-bit ones pads that to 18, the size
// copied to and from the program.
static_assert(sizeof(termio) == 18);

static void get_termio(const guest::termios& t, void* arg) {
    termio o = {(uint16_t)t.iflag, (uint16_t)t.oflag, (uint16_t)t.cflag, (uint16_t)t.lflag, t.line, {}};
    memcpy(o.cc, t.cc, sizeof(o.cc));
    memcpy(arg, &o, sizeof(o));
}

static void set_termio(guest::termios* t, const void* arg) {
    termio o;
    memcpy(&o, arg, sizeof(o));
    // Only the low half is replaced: 0x00010500 set with 0x0100 becomes 0x00010100.
    t->iflag = (t->iflag & 0xffff0000u) | o.iflag;
    t->oflag = (t->oflag & 0xffff0000u) | o.oflag;
    t->cflag = (t->cflag & 0xffff0000u) | o.cflag;
    t->lflag = (t->lflag & 0xffff0000u) | o.lflag;
    t->line = o.line;
    memcpy(t->cc, o.cc, sizeof(o.cc));
}

// Gives the number of bytes behind the argument. 0 means there are none, the argument being a
// plain value or unused, and -1 means the command is not known here. The sizes must agree with the
// memcpy calls in tty_ioctl.
static ssize_t tty_ioctl_size(int cmd) {
    switch ((uint32_t)cmd) {
        case 0x5401:
        case 0x5402:
        case 0x5403:
        case 0x5404: return 36;
        case 0x5405:
        case 0x5406:
        case 0x5407:
        case 0x5408: return sizeof(termio);
        case 0x5409:
        case 0x5425:
        case 0x5427:
        case 0x5428:
        case 0x540b:
        case 0x540e: return 0;
        case 0x540f:
        case 0x5410:
        case 0x541b:
        case 0x5420:
        case 0x80045430:
        case 0x40045431:
        case 0x80045438: return 4;
        case 0x5413:
        case 0x5414: return 8;
        default: return -1;
    }
}

// TIOCSPGRP: the foreground is a group of the caller's session, set on its
// own controlling terminal.
static int set_foreground(struct tty* t, void* arg) {
    int32_t pgid;
    memcpy(&pgid, arg, 4);
    if (pgid < 0) return -EINVAL;
    lock(&pids_lock);
    lock(&t->lock);
    int r = 0;
    struct tgroup* g = current->group;
    if (t->hung_up || !g || g->tty != t || g->sid != t->session) {
        r = -ENOTTY;
    } else {
        struct pid_slot* s = pid_get(pgid);
        // A slot can exist for the number without any process group in it. One member is enough
        // for the session check that follows, as a process group lies within a single session.
        if (!s || klist_empty(&s->pgroup))
            r = -ESRCH;
        else if (klist_entry(s->pgroup.next, struct tgroup, pgroup)->sid != g->sid)
            r = -EPERM;
        else
            t->fg_pgid = pgid;
    }
    unlock(&t->lock);
    unlock(&pids_lock);
    return r;
}

// The calls that change the terminal, which a background group may not
// make unasked (Linux's list; TIOCSWINSZ is not on it).
static bool changes_terminal(uint32_t cmd) {
    switch (cmd) {
        case 0x5402:  // TCSETS, TCSETSW, TCSETSF
        case 0x5403:
        case 0x5404:
        case 0x5406:  // TCSETA, TCSETAW, TCSETAF
        case 0x5407:
        case 0x5408:
        case 0x5409:  // TCSBRK, TCSBRKP, TIOCSBRK, TIOCCBRK
        case 0x5425:
        case 0x5427:
        case 0x5428:
        case 0x540b:  // TCFLSH
        case 0x5410:  // TIOCSPGRP
            return true;
        default: return false;
    }
}

static int tty_ioctl(struct fd* f, int cmd, void* arg) {
    struct tty* t = f->tty.tty;
    if (changes_terminal((uint32_t)cmd)) {
        // Settings and the foreground asked through a pty master are the
        // slave's, and so is the check (a flush or a break of the master
        // is its own).
        lock(&t->lock);
        bool hung_up = t->hung_up;
        bool settings = (cmd >= 0x5402 && cmd <= 0x5404) || (cmd >= 0x5406 && cmd <= 0x5408) || cmd == 0x5410;
        struct tty* checked = pty_is_master(t) && t->pty.other && settings ? t->pty.other : t;
        unlock(&t->lock);
        if (!hung_up) {
            int denied = job_control(checked, SIGTTOU_);
            // (An orphaned group's TIOCSPGRP answers as if the terminal
            // were none of its own.)
            if (denied) return denied == -EIO && cmd == 0x5410 ? -ENOTTY : denied;
        }
    }
    // Handled before the lock is taken for good, because set_foreground needs pids_lock first.
    if ((uint32_t)cmd == 0x5410) {
        lock(&t->lock);
        struct tty* slave = pty_is_master(t) && t->pty.other ? t->pty.other : t;
        unlock(&t->lock);
        return set_foreground(slave, arg);
    }
    lock(&t->lock);
    if (t->hung_up) {
        unlock(&t->lock);
        return cmd == 0x5410 ? -ENOTTY : -EIO;
    }
    // The last rows act on the slave of a pty master.
    struct tty* target = t;
    switch ((uint32_t)cmd) {
        case 0x541b:
        case 0x5401:
        case 0x5402:
        case 0x5403:
        case 0x5404:
        case 0x5405:
        case 0x5406:
        case 0x5407:
        case 0x5408:
        case 0x5413:
        case 0x5414:
            if (pty_is_master(t) && t->pty.other) {
                target = t->pty.other;
                unlock(&t->lock);
                // The master's lock is released before the slave's is taken, so the two are not
                // held together. From here on target's lock is the one held, and it is the one
                // released at the end.
                lock(&target->lock);
            }
            break;
        default: break;
    }
    int r = 0;
    int32_t winch_pgid = 0;
    switch ((uint32_t)cmd) {
        case 0x540b: {
            intptr_t a = (intptr_t)arg;
            // 0 and 2 drop the pending input, which makes room for a waiting writer. 1 asks for
            // output only, and this layer keeps none, so it succeeds without doing anything.
            if (a == 0 || a == 2) {
                t->bufsize = 0;
                notify(&t->input_space);
            } else if (a != 1) {
                r = -EINVAL;
            }
            break;
        }
        case 0x540e: {
            // Dropped and taken again to get pids_lock in first. This case releases both locks
            // itself and returns without going through the common exit.
            unlock(&t->lock);
            lock(&pids_lock);
            lock(&t->lock);
            struct tgroup* g = current->group;
            if (g->sid == current->pid && t->session == g->sid) {
                r = 0;
            } else if (g->sid != current->pid || g->tty) {  // only a session leader without one takes a terminal
                r = -EPERM;
            } else {
                if (t->session) {
                    // Taking a terminal away from another session needs both an argument of 1 and
                    // an effective user of 0.
                    if (!((intptr_t)arg == 1 && current->euid == 0)) {
                        r = -EPERM;
                        unlock(&t->lock);
                        unlock(&pids_lock);
                        return r;
                    }
                    // The groups of the old session lose the terminal along with the reference
                    // each held. The count cannot reach 0 here, as the file this call came through
                    // still holds one.
                    struct pid_slot* s = pid_get(t->session);
                    if (s) {
                        for (list* l = s->session.next; l != &s->session; l = l->next) {
                            struct tgroup* og = klist_entry(l, struct tgroup, session);
                            if (og->tty == t) {
                                og->tty = nullptr;
                                t->refcount--;
                            }
                        }
                    }
                }
                lock(&g->lock);
                if (!g->tty) {
                    t->refcount++;
                    g->tty = t;
                    t->session = g->sid;
                    t->fg_pgid = g->pgid;
                }
                unlock(&g->lock);
            }
            unlock(&t->lock);
            unlock(&pids_lock);
            return r;
        }
        case 0x540f:
            // A master may ask for the slave's foreground group without having it as controlling
            // terminal, and gets 0 if there is none.
            if (pty_is_master(t)) {
                int32_t pg = t->pty.other ? t->pty.other->fg_pgid : 0;
                memcpy(arg, &pg, 4);
            } else if (!current->group || current->group->tty != t || t->fg_pgid == 0) {
                r = -ENOTTY;
            } else {
                memcpy(arg, &t->fg_pgid, 4);
            }
            break;
        case 0x541b: {
            int32_t n = (int32_t)target->bufsize;
            memcpy(arg, &n, 4);
            break;
        }
        case 0x5401: memcpy(arg, &target->termios, 36); break;
        case 0x5402:
        case 0x5403: memcpy(&target->termios, arg, 36); break;
        case 0x5404:
            // This variant throws away unread input before the new settings apply, and wakes a
            // writer waiting for the room.
            target->bufsize = 0;
            notify(&target->input_space);
            memcpy(&target->termios, arg, 36);
            break;
        case 0x5405: get_termio(target->termios, arg); break;
        case 0x5408:
            target->bufsize = 0;
            notify(&target->input_space);
            [[fallthrough]];
        case 0x5406:
        case 0x5407: set_termio(&target->termios, arg); break;
        // A break (TCSBRK, TCSBRKP, TIOCSBRK, TIOCCBRK) means nothing on
        // these terminals: there is no line to hold low.
        case 0x5409:
        case 0x5425:
        case 0x5427:
        case 0x5428: break;
        case 0x5413: memcpy(arg, &target->winsize, 8); break;
        case 0x5414:
            memcpy(&target->winsize, arg, 8);
            // Only remembered here; the signal is sent after the lock is released.
            winch_pgid = target->fg_pgid;
            break;
        default:
            // The driver's handler runs with the terminal lock held, so it must not take that lock
            // itself.
            if (t->driver->ops && t->driver->ops->ioctl)
                r = t->driver->ops->ioctl(t, cmd, arg);
            else
                r = -ENOTTY;
    }
    unlock(&target->lock);
    if (winch_pgid) send_group_signal(winch_pgid, SIGWINCH_, SIGINFO_NIL);
    return r;
}

static int tty_close(struct fd* f) {
    struct tty* t = f->tty.tty;
    // Null after an open that failed, when there is nothing to unlink or release.
    if (!t) return 0;
    // Unlinked before the reference is dropped, so a wakeup walking the list cannot meet a file
    // that is going away, and the list head is still there to unlink from.
    lock(&t->fds_lock);
    klist_remove(&f->tty.tty_link);
    unlock(&t->fds_lock);
    lock(&ttys_lock);
    if (t->driver->ops && t->driver->ops->close) t->driver->ops->close(t);
    tty_release(t);
    unlock(&ttys_lock);
    f->tty.tty = nullptr;
    return 0;
}

// Stores the size and tells the foreground group once the lock is free. The signal goes out even
// if the size is the same as before; without a group the answer is 0.
int tty_set_winsize(struct tty* t, guest::winsize ws) {
    lock(&t->lock);
    t->winsize = ws;
    int32_t pg = t->fg_pgid;
    unlock(&t->lock);
    if (pg) return send_group_signal(pg, SIGWINCH_, SIGINFO_NIL);
    return 0;
}

// The caller must hold the terminal lock, as tty_wake releases it and takes it back. The flag is
// set first, so that woken readers find it and stop waiting.
void tty_hangup(struct tty* t) {
    t->hung_up = true;
    tty_wake(t);
}

// Wakes both sleeping reads and polls. The terminal lock must be held on entry and is held again
// on return, but not in between.
void tty_wake(struct tty* t) {
    notify(&t->input_ready);
    unlock(&t->lock);
    lock(&t->fds_lock);
    for (list* l = t->fds.next; l != &t->fds; l = l->next) {
        struct fd* f = klist_entry(l, struct fd, tty.tty_link);
        // Only tried, not waited for, so that this cannot deadlock with a thread that holds a poll
        // lock and wants the terminal. A file or poll whose lock is busy is passed over.
        if (!trylock(&f->poll_lock)) continue;
        for (list* p = f->poll_fds.next; p != &f->poll_fds; p = p->next) {
            struct poll_entry* e = klist_entry(p, struct poll_entry, fds);
            if (!e->poll || !trylock(&e->poll->lock)) continue;
            // A byte in the pipe ends the poll's sleep. The descriptor is negative when the poll
            // has no pipe.
            if (e->poll->notify_pipe[1] >= 0) {
                char b = 1;
                (void)!write(e->poll->notify_pipe[1], &b, 1);
            }
            unlock(&e->poll->lock);
        }
        unlock(&f->poll_lock);
    }
    unlock(&t->fds_lock);
    lock(&t->lock);
}

const struct dev_ops tty_dev = {
    tty_device_open,
    {.read = tty_read, .write = tty_write, .poll = tty_poll, .ioctl_size = tty_ioctl_size, .ioctl = tty_ioctl,
     .close = tty_close, .awaiting_input = tty_awaiting_input},
};
