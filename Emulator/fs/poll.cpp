// The waiting engine behind select, poll and epoll. Emulated files report
// readiness through their poll operation and wake waiters with poll_wakeup
// (a byte into the notify pipe); host-backed files are registered with a
// host epoll set, on which the waiter sleeps together with the pipe.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/fs/poll.h"
#include "Emulator/kernel/task.h"

// Keeps sets of watched files and puts a task to sleep until one of them is ready. The system
// calls fill a set with poll_add_fd and give poll_wait a callback that turns each ready entry into
// their own result form; select and poll build a set for one call and destroy it, while epoll
// keeps its set behind a descriptor. Readiness is read from the files' poll operations on every
// pass, so host events and pipe bytes only end a sleep or arm edges again. Where a file's
// poll_lock and a set's lock are both needed, the file's comes first.
static bool host_backed(struct fd* f) { return f->ops == &hostfs_fdops && f->real_fd >= 0; }

// Gives a set with no entries, or an error pointer (test with IS_ERR). The caller owns it and
// gives it back through poll_destroy.
struct poll* poll_create() {
    auto* p = (struct poll*)calloc(1, sizeof(struct poll));
    if (!p) return ERR_PTR<struct poll>(-ENOMEM);
    p->ep = epoll_create1(EPOLL_CLOEXEC);
    if (p->ep < 0) {
        // The error is taken before free, which could change errno.
        int e = errno_map();
        free(p);
        return ERR_PTR<struct poll>(e);
    }
    klist_init(&p->entries);
    klist_init(&p->retired);
    // -1 stands for no pipe: one exists only while somebody waits, and poll_wakeup tests for it
    // before writing.
    p->notify_pipe[0] = p->notify_pipe[1] = -1;
    lock_init(&p->lock);
    return p;
}

// An entry is known by file and descriptor number together, so one file watched under two numbers
// has two entries. The caller holds p->lock.
static struct poll_entry* find_entry(struct poll* p, struct fd* f, int fd_no) {
    for (list* l = p->entries.next; l != &p->entries; l = l->next) {
        auto* e = klist_entry(l, struct poll_entry, entries);
        if (e->fd == f && e->fd_no == fd_no) return e;
    }
    return nullptr;
}

bool poll_has_fd(struct poll* p, struct fd* f, int fd_no) {
    lock(&p->lock);
    bool r = find_entry(p, f, fd_no) != nullptr;
    unlock(&p->lock);
    return r;
}

// Re-registers a host-backed file with the union of what its entries want.
static int refresh(struct poll* p, struct fd* f) {
    if (!host_backed(f)) return 0;
    uint32_t u = 0;
    struct poll_entry* first = nullptr;
    for (list* l = p->entries.next; l != &p->entries; l = l->next) {
        // Entries of this file under other numbers count too, since the host knows them all as one
        // descriptor. Disabled ones ask for nothing.
        auto* e = klist_entry(l, struct poll_entry, entries);
        if (e->fd != f || e->disabled) continue;
        if (!first) first = e;
        u |= e->types;
    }
    if (u) {
        // The host's epoll refuses regular files and directories, so they are left unregistered
        // and their readiness comes from the poll operation alone.
        struct stat st;
        if (fstat(f->real_fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) u = 0;
    }
    // Nothing left to watch for. The file may not have been registered at all; the failing DEL is
    // then ignored, as the outcome is the same.
    if (!u) {
        epoll_ctl(p->ep, EPOLL_CTL_DEL, f->real_fd, nullptr);
        return 0;
    }
    struct epoll_event ev{};
    if (u & (guest::POLLIN_ | guest::POLLHUP_)) ev.events |= EPOLLIN | EPOLLRDHUP;
    if (u & guest::POLLOUT_) ev.events |= EPOLLOUT;
    if (u & guest::POLLPRI_) ev.events |= EPOLLPRI;
    if (u & EPOLLET_) ev.events |= EPOLLET;
    // The host returns this pointer with each event, and take_host_edges gets from it to the file.
    // Each refresh picks it anew, so it moves on when the entry it named is retired.
    ev.data.ptr = first;
    // MOD is tried first; ENOENT says that the host does not know the file yet, and only then is
    // it added.
    if (epoll_ctl(p->ep, EPOLL_CTL_MOD, f->real_fd, &ev) < 0) {
        if (errno != ENOENT || epoll_ctl(p->ep, EPOLL_CTL_ADD, f->real_fd, &ev) < 0) return errno_map();
    }
    return 0;
}

// Watches f under fd_no for `types`; `info` is handed back to the wait's callback untouched.
// Duplicates are not looked for here. The set takes no reference to f: the caller keeps it open,
// or poll_cleanup_fd unlinks it.
int poll_add_fd(struct poll* p, struct fd* f, int fd_no, uint32_t types, uint64_t info) {
    lock(&f->poll_lock);
    lock(&p->lock);
    struct poll_entry* e;
    if (!klist_empty(&p->retired)) {
        // A retired entry is used before a new one is allocated, so the retired list does not grow
        // with each add and delete. Its old contents are overwritten below.
        e = klist_entry(p->retired.next, struct poll_entry, entries);
        klist_remove(&e->entries);
    } else {
        e = (struct poll_entry*)calloc(1, sizeof(struct poll_entry));
        if (!e) {
            unlock(&p->lock);
            unlock(&f->poll_lock);
            return -ENOMEM;
        }
    }
    e->fd = f;
    e->fd_no = fd_no;
    e->types = types;
    e->info = info;
    e->fired = 0;
    e->disabled = false;
    e->poll = p;
    klist_add_head(&p->entries, &e->entries);
    klist_add_head(&f->poll_fds, &e->fds);
    int err = refresh(p, f);
    // The host refused the file: both links are undone under the same locks, so no other thread
    // sees the half-made entry.
    if (err < 0) {
        klist_remove(&e->entries);
        klist_remove(&e->fds);
        e->poll = nullptr;
        klist_add_head(&p->retired, &e->entries);
    }
    unlock(&p->lock);
    unlock(&f->poll_lock);
    return err;
}

// Takes an entry out of both lists but keeps its memory: a poll_wait that sleeps without the lock
// may still receive a host event holding its address. The null poll tells take_host_edges to pass
// over it. The caller holds both the file's poll_lock and p->lock.
static void retire(struct poll* p, struct poll_entry* e) {
    klist_remove(&e->entries);
    klist_remove(&e->fds);
    e->poll = nullptr;
    klist_add_head(&p->retired, &e->entries);
}

// The refresh after the removal either narrows the host's registration to what the file's other
// entries want or drops it. -ENOENT when the pair is not in the set.
int poll_del_fd(struct poll* p, struct fd* f, int fd_no) {
    lock(&f->poll_lock);
    lock(&p->lock);
    struct poll_entry* e = find_entry(p, f, fd_no);
    int err = -ENOENT;
    if (e) {
        retire(p, e);
        err = refresh(p, f);
    }
    unlock(&p->lock);
    unlock(&f->poll_lock);
    return err;
}

// Replaces what an entry waits for, and is also the way a one-shot entry that has fired is enabled
// again. -ENOENT when the pair is not in the set.
int poll_mod_fd(struct poll* p, struct fd* f, int fd_no, uint32_t types, uint64_t info) {
    lock(&f->poll_lock);
    lock(&p->lock);
    struct poll_entry* e = find_entry(p, f, fd_no);
    int err = -ENOENT;
    if (e) {
        e->types = types;
        e->info = info;
        // A change of the watch arms it anew: what is ready now is told.
        e->fired = 0;
        e->disabled = false;
        err = refresh(p, f);
    }
    unlock(&p->lock);
    unlock(&f->poll_lock);
    return err;
}

// Takes a file out of every set that watches it. The sets stay usable, and their entries go to the
// retired lists.
void poll_cleanup_fd(struct fd* f) {
    // A null next is a list head that was not set up, so there is nothing to walk.
    if (f->poll_fds.next == nullptr) return;
    lock(&f->poll_lock);
    while (!klist_empty(&f->poll_fds)) {
        auto* e = klist_entry(f->poll_fds.next, struct poll_entry, fds);
        struct poll* p = e->poll;
        if (!p) {
            klist_remove(&e->fds);
            continue;
        }
        lock(&p->lock);
        // All of the file's entries are going, so the registration is dropped outright and not
        // refreshed. A second entry in the same set repeats the DEL without effect.
        if (host_backed(f)) epoll_ctl(p->ep, EPOLL_CTL_DEL, f->real_fd, nullptr);
        retire(p, e);
        unlock(&p->lock);
    }
    unlock(&f->poll_lock);
}

// Called when `events` have newly come about on f. It only arms edges and wakes sleepers; the
// woken poll_wait asks the file itself what is ready.
void poll_wakeup(struct fd* f, uint32_t events) {
    if (f->poll_fds.next == nullptr) return;
    lock(&f->poll_lock);
    for (list* l = f->poll_fds.next; l != &f->poll_fds; l = l->next) {
        auto* e = klist_entry(l, struct poll_entry, fds);
        struct poll* p = e->poll;
        if (!p) continue;
        lock(&p->lock);
        if (!e->disabled) {
            // Forgetting that these bits were told lets an edge-triggered entry report them again,
            // even if the file was ready all along.
            if (e->types & EPOLLET_) e->fired &= ~events;
            // Without a waiter there is no pipe and no need for one: the next poll_wait reads
            // readiness before it sleeps. The pipe does not block, so a full one fails the write,
            // but its bytes already wake the sleeper.
            if (p->notify_pipe[1] >= 0) {
                char b = 1;
                (void)!write(p->notify_pipe[1], &b, 1);
            }
        }
        unlock(&p->lock);
    }
    unlock(&f->poll_lock);
}

// The host's edges of host-backed files (new data, a hangup) arm their
// edge-triggered entries again, even where the file was ready already.
static void take_host_edges(struct poll* p, const struct epoll_event* events, int n) {
    for (int i = 0; i < n; i++) {
        auto* e = (struct poll_entry*)events[i].data.ptr;
        // A null pointer is the notify pipe's event, and a null poll an entry retired while the
        // waiter slept. The caller holds p->lock.
        if (!e || !e->poll || !(e->types & EPOLLET_)) continue;
        uint32_t bits = 0;
        if (events[i].events & EPOLLIN) bits |= guest::POLLIN_;
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP)) bits |= guest::POLLHUP_;
        if (events[i].events & EPOLLOUT) bits |= guest::POLLOUT_;
        if (events[i].events & EPOLLERR) bits |= guest::POLLERR_;
        // Clear the edge bits of every entry of that file.
        for (list* l = p->entries.next; l != &p->entries; l = l->next) {
            auto* x = klist_entry(l, struct poll_entry, entries);
            if (x->fd == e->fd) x->fired &= ~bits;
        }
    }
}

// Seconds and nanoseconds as one count: 2 s and 500 ns give 2000000500. Both parts must not be
// negative.
static uint64_t timespec_ns(const struct timespec* t) { return (uint64_t)t->tv_sec * 1000000000ull + (uint64_t)t->tv_nsec; }

// Returns how many entries the callback counted (answered 1 for), 0 once the timeout has passed,
// or a negative error. A null timeout waits without end; a zero one still makes one full look. The
// callback runs with p->lock held, so it must not call back into the set. The lock is let go only
// for the sleep itself.
int poll_wait(struct poll* p, poll_callback_t cb, void* context, struct timespec* timeout) {
    lock(&p->lock);
    // The first waiter makes the notify pipe and the last one closes it, so all waiters of a set
    // share one.
    if (p->waiters++ == 0) {
        if (p->notify_pipe[0] != -1 || p->notify_pipe[1] != -1)
            die("poll_->notify_pipe[0] == -1 && poll_->notify_pipe[1] == -1");
        if (pipe2(p->notify_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
            int e = errno_map();
            p->waiters--;
            p->notify_pipe[0] = p->notify_pipe[1] = -1;
            unlock(&p->lock);
            return e;
        }
        struct epoll_event ev{};
        ev.events = EPOLLIN;
        // Entries are registered by address, so null tells the pipe's events apart from theirs.
        ev.data.ptr = nullptr;
        epoll_ctl(p->ep, EPOLL_CTL_ADD, p->notify_pipe[0], &ev);
    }
    // An absolute end, so passes cut short by wakeups or signals do not lengthen the wait.
    uint64_t deadline = timeout ? monotonic_ns() + timespec_ns(timeout) : 0;
    int result = 0;
    bool told = false;
    struct epoll_event events[64];
    while (true) {
        // Edges the host saw since the last look count before readiness is
        // read, a wait that finds its answer at once included: they are
        // not left for a later wait to take as new.
        bool host_edges = false;
        for (list* l = p->entries.next; l != &p->entries && !host_edges; l = l->next) {
            auto* e = klist_entry(l, struct poll_entry, entries);
            host_edges = !e->disabled && (e->types & EPOLLET_) && host_backed(e->fd);
        }
        if (host_edges) {
            // (Ready level-triggered files come back at every look and an
            // edge may wait behind them: a few looks reach it, without
            // going round the level ones for ever.)
            for (int look = 0; look < 8; look++) {
                int n = epoll_wait(p->ep, events, 64, 0);
                if (n > 0) take_host_edges(p, events, n);
                if (n < 64) break;
            }
        }
        int count = 0;
        for (list* l = p->entries.next; l != &p->entries; l = l->next) {
            auto* e = klist_entry(l, struct poll_entry, entries);
            if (e->disabled) continue;
            // A file without a poll operation counts as not ready.
            uint32_t ev = e->fd->ops && e->fd->ops->poll ? (uint32_t)e->fd->ops->poll(e->fd) : 0;
            // Errors and hangups are told even to an entry that did not ask for them.
            ev &= (e->types | guest::POLLERR_ | guest::POLLHUP_);
            // An edge-triggered entry is told when something came since it
            // was last told, and then all that is ready (new data after a
            // hangup: both).
            if ((e->types & EPOLLET_) && !(ev & ~e->fired)) continue;
            if (!ev) continue;
            if (cb(context, ev, e->info) == 1) count++;
            // A one-shot entry stays in the set but is silent until poll_mod_fd enables it. The
            // refresh takes its wishes off the host registration, which could otherwise go on
            // waking the waiter.
            if (e->types & EPOLLONESHOT_) {
                e->disabled = true;
                refresh(p, e->fd);
            }
            if (e->types & EPOLLET_) e->fired |= ev;
        }
        if (count > 0) {
            result = count;
            break;
        }
        // Looked at after readiness, so a ready file wins over a pending signal.
        if (current && signal_pending_unblocked(current)) {
            result = -EINTR;
            break;
        }
        // A sleep lasts a second at most, after which everything is looked at again. With 2500 ms
        // left the sleeps are at most 1000, 1000 and 500 ms.
        int slice_ms = 1000;
        if (timeout) {
            uint64_t now = monotonic_ns();
            if (now >= deadline) {
                result = 0;
                break;
            }
            // Rounded up to whole milliseconds: 1 ns left sleeps 1 ms. Rounding down would give 0
            // and spin until the deadline.
            uint64_t left = (deadline - now + 999999) / 1000000;
            if (left < (uint64_t)slice_ms) slice_ms = (int)left;
        }
        // Once per wait: the files waited on for input hear that a task
        // sleeps on them.
        if (!told) {
            told = true;
            for (list* l = p->entries.next; l != &p->entries; l = l->next) {
                auto* e = klist_entry(l, struct poll_entry, entries);
                if (!e->disabled && (e->types & guest::POLLIN_) && e->fd->ops && e->fd->ops->awaiting_input)
                    e->fd->ops->awaiting_input(e->fd);
            }
        }
        // Asleep, the waiter holds no lock, so other threads can add, remove and wake entries.
        // Nothing read from the lists before this point may be used after it.
        unlock(&p->lock);
        int n;
        if (current) __atomic_store_n(&current->futex_waiting, 0, __ATOMIC_RELAXED);
        long waited = host_wait_call(SYS_epoll_pwait, p->ep, (long)events, 64, slice_ms, 0, 8);
        n = waited < 0 ? -1 : (int)waited;
        int werr = waited < 0 ? (int)-waited : 0;
        lock(&p->lock);
        // A task on its way out leaves here, through the common end below, so that its place among
        // the waiters is given back.
        if (current && (current->exiting || !current->group)) {
            result = -EINTR;
            break;
        }
        if (n < 0) {
            if (werr == EINTR) continue;  // a signal: the next pass looks at it
            result = err_map(werr);
            break;
        }
        if (n > 0) {
            if (current) {
                uint64_t now = monotonic_ns();
                current->last_active = now;
                if (current->group) current->group->last_active = now;
            }
            take_host_edges(p, events, n);
            char drain[64];
            // One read loop takes the bytes of many wakeups and ends when the empty pipe refuses
            // to block. Bytes left in it would end the next sleep at once.
            while (read(p->notify_pipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (current && current->group && current->group->doing_group_exit) {
            result = -EINTR;
            break;
        }
    }
    if (--p->waiters == 0) {
        epoll_ctl(p->ep, EPOLL_CTL_DEL, p->notify_pipe[0], nullptr);
        close(p->notify_pipe[0]);
        close(p->notify_pipe[1]);
        p->notify_pipe[0] = p->notify_pipe[1] = -1;
    }
    unlock(&p->lock);
    return result;
}

// Frees the set with its live and retired entries. Nobody may be waiting on it, and its files must
// still be alive, since their lists are unlinked here.
void poll_destroy(struct poll* p) {
    lock(&p->lock);
    while (!klist_empty(&p->entries)) {
        auto* e = klist_entry(p->entries.next, struct poll_entry, entries);
        // This lock order is the reverse of the others' (file first, then set), so waiting here
        // could deadlock. On failure the set's lock is let go for the holder to finish, and the
        // list is read from its head again.
        if (!trylock(&e->fd->poll_lock)) {
            unlock(&p->lock);
            sched_yield();
            lock(&p->lock);
            continue;
        }
        klist_remove(&e->entries);
        klist_remove(&e->fds);
        unlock(&e->fd->poll_lock);
        free(e);
    }
    while (!klist_empty(&p->retired)) {
        auto* e = klist_entry(p->retired.next, struct poll_entry, entries);
        klist_remove(&e->entries);
        free(e);
    }
    if (p->ep > 2) close(p->ep);
    unlock(&p->lock);
    lock_destroy(&p->lock);
    free(p);
}

// ---- select / poll ----

struct select_ctx {
    // The result bitmaps for reading, writing and exceptions; null where the caller gave no set.
    uint8_t* sets[3];
};

// `info` is the descriptor number. Its bit lies in byte fd / 8: descriptor 10 sets bit 2 (0x04) of
// byte 1. An error marks a descriptor both readable and writable.
static int select_cb(void* context, uint32_t ev, uint64_t info) {
    auto* c = (select_ctx*)context;
    int fd = (int)info;
    if (c->sets[0] && (ev & (guest::POLLIN_ | guest::POLLERR_ | guest::POLLHUP_))) c->sets[0][fd / 8] |= (uint8_t)(1 << (fd % 8));
    if (c->sets[1] && (ev & (guest::POLLOUT_ | guest::POLLERR_))) c->sets[1][fd / 8] |= (uint8_t)(1 << (fd % 8));
    if (c->sets[2] && (ev & guest::POLLPRI_)) c->sets[2][fd / 8] |= (uint8_t)(1 << (fd % 8));
    return 1;
}

// Sets the signal mask for the length of the call; a null address leaves the mask alone.
static int install_mask(uint64_t mask_addr, uint64_t size) {
    if (!mask_addr) return 0;
    sigset_t_ set;
    int err = user_get_sigset(mask_addr, size, &set);
    if (err < 0) return err;
    sigmask_set_temp(set);
    return 0;
}

// pselect and ppoll leave what is left of their time in the guest's
// timeout, as Linux's do, so that a call a stop broke off goes on for that
// (none for a zero one; one the guest cannot have written is left as it is).
static void write_back_left(int64_t addr, const struct timespec* timeout, uint64_t deadline) {
    if (!addr || !timeout || (!timeout->tv_sec && !timeout->tv_nsec)) return;
    uint64_t now = monotonic_ns();
    uint64_t left = deadline > now ? deadline - now : 0;
    user_put((uint64_t)addr, guest::timespec{(int64_t)(left / 1000000000ull), (int64_t)(left % 1000000000ull)});
}

// The sets are copied in, turned into one entry for each wanted descriptor, and written back only
// if the wait did not fail.
int64_t sys_pselect(int64_t nfds_, int64_t rd, int64_t wr, int64_t ex, int64_t timeout_addr, int64_t mask_addr) {
    // A count above the descriptor limit is refused, as select(2) says:
    // it would otherwise ask for sets of any size.
    if ((int32_t)nfds_ < 0 || (uint64_t)(int32_t)nfds_ > nofile_limit()) return -EINVAL;
    int nfds = (int32_t)nfds_;
    struct timespec ts, *timeout = nullptr;
    if (timeout_addr) {
        guest::timespec g;
        if (user_get((uint64_t)timeout_addr, g)) return -EFAULT;
        ts = {(time_t)g.sec, (long)g.nsec};
        timeout = &ts;
    }
    // poll_wait reckons its own deadline; this one serves write_back_left afterwards.
    uint64_t deadline = timeout ? monotonic_ns() + timespec_ns(timeout) : 0;
    if (mask_addr) {
        // The last argument points to a pair, the mask's address and its size, and not to the mask
        // itself.
        struct {
            uint64_t set, size;
        } m;
        if (user_get((uint64_t)mask_addr, m)) return -EFAULT;
        int err = install_mask(m.set, m.size);
        if (err < 0) return err;
    }
    // Whole bytes that hold nfds bits: 8 descriptors take 1 byte, 9 take 2.
    size_t bytes = nfds == 0 ? 1 : (size_t)((nfds - 1) / 8 + 1);
    std::vector<uint8_t> in[3], out[3];
    int64_t addrs[3] = {rd, wr, ex};
    for (int i = 0; i < 3; i++) {
        in[i].assign(bytes, 0);
        out[i].assign(bytes, 0);
        if (addrs[i] && user_read((uint64_t)addrs[i], in[i].data(), bytes)) return -EFAULT;
    }
    struct poll* p = poll_create();
    if (IS_ERR(p)) return PTR_ERR(p);
    std::vector<struct fd*> held;
    int err = 0;
    for (int fd = 0; fd < nfds; fd++) {
        uint32_t want = 0;
        if (in[0][fd / 8] & (1 << (fd % 8))) want |= 0x19;
        if (in[1][fd / 8] & (1 << (fd % 8))) want |= 0xc;
        if (in[2][fd / 8] & (1 << (fd % 8))) want |= 0x2;
        if (!want) continue;
        struct fd* f = f_get(fd);
        if (!f) {
            err = -EBADF;
            break;
        }
        // The entries hold bare pointers, so the references from f_get are kept here until the set
        // is gone.
        held.push_back(f);
        err = poll_add_fd(p, f, fd, want, (uint64_t)fd);
        if (err < 0) break;
    }
    if (err == 0) {
        select_ctx c = {{addrs[0] ? out[0].data() : nullptr, addrs[1] ? out[1].data() : nullptr,
                         addrs[2] ? out[2].data() : nullptr}};
        err = poll_wait(p, select_cb, &c, timeout);
    }
    // The set goes before the files do: destroying it takes each file's poll_lock and unlinks from
    // its list.
    poll_destroy(p);
    for (auto* f : held) fd_close(f);
    write_back_left(timeout_addr, timeout, deadline);
    if (err < 0) return err;
    for (int i = 0; i < 3; i++)
        if (addrs[i] && user_write((uint64_t)addrs[i], out[i].data(), bytes)) return -EFAULT;
    return err;
}

// The guest's layout, 8 bytes an element; whole arrays are copied in and out as they are.
struct pollfd_ {
    int32_t fd;
    int16_t events;
    int16_t revents;
};

struct poll_ctx {
    std::vector<pollfd_>* fds;
    // Runs parallel to fds: the file of slot i, or null where the slot has none.
    std::vector<struct fd*>* files;
};

// One entry serves every slot that names the same file, and each slot takes only what it asked
// for. With 0x5 ready, a slot asking for 0x1 gets 0x1 and one asking for 0x4 gets 0x4.
static int poll_cb(void* context, uint32_t ev, uint64_t info) {
    auto* c = (poll_ctx*)context;
    struct fd* f = (struct fd*)info;
    for (size_t i = 0; i < c->fds->size(); i++) {
        if ((*c->files)[i] == f) {
            pollfd_& pf = (*c->fds)[i];
            pf.revents = (int16_t)(ev & ((uint32_t)(uint16_t)pf.events | 0x38));
        }
    }
    return 1;
}

static int64_t poll_for(uint64_t fds_addr, uint64_t nfds, struct timespec* timeout) {
    // Bounds the copies below: at 8 bytes a slot this allows 8 MiB.
    if (nfds > 1024 * 1024) return -EINVAL;
    std::vector<pollfd_> fds(nfds);
    if (nfds && user_read(fds_addr, fds.data(), nfds * sizeof(pollfd_))) return -EFAULT;
    std::vector<struct fd*> files(nfds, nullptr);
    struct poll* p = poll_create();
    if (IS_ERR(p)) return PTR_ERR(p);
    int err = 0;
    for (size_t i = 0; i < nfds; i++) {
        fds[i].revents = 0;
        // A negative descriptor means a slot to be skipped; its revents stay 0.
        if (fds[i].fd < 0) continue;
        struct fd* f = f_get(fds[i].fd);
        if (!f) {
            fds[i].revents = guest::POLLNVAL_;
            continue;
        }
        files[i] = f;
    }
    for (size_t i = 0; i < nfds && err == 0; i++) {
        if (!files[i]) continue;
        bool first = true;
        uint32_t want = 0;
        for (size_t j = 0; j < nfds; j++) {
            if (files[j] == files[i]) {
                if (j < i) first = false;
                // Widened without its sign: as a signed value 0x8000 would become 0xffff8000 and
                // set EPOLLET_ and EPOLLONESHOT_ by accident.
                want |= (uint16_t)fds[j].events;
            }
        }
        // The first slot of a file adds the entry with the wishes of all its slots; later ones are
        // covered by it.
        if (!first) continue;
        err = poll_add_fd(p, files[i], fds[i].fd, want | 0x38, (uint64_t)files[i]);
    }
    if (err == 0) {
        poll_ctx c = {&fds, &files};
        err = poll_wait(p, poll_cb, &c, timeout);
    }
    poll_destroy(p);
    for (auto* f : files)
        if (f) fd_close(f);
    if (err < 0) return err;
    if (nfds && user_write(fds_addr, fds.data(), nfds * sizeof(pollfd_))) return -EFAULT;
    return err;
}

int64_t sys_poll(uint64_t fds_addr, uint64_t nfds, int64_t timeout_ms) {
    struct timespec ts, *timeout = nullptr;
    // Negative means no timeout. 1500 ms become 1 s and 500000000 ns.
    if (timeout_ms >= 0) {
        ts = {(time_t)(timeout_ms / 1000), (long)(timeout_ms % 1000) * 1000000L};
        timeout = &ts;
    }
    return poll_for(fds_addr, nfds, timeout);
}

int64_t sys_ppoll(int64_t fds, int64_t nfds, int64_t timeout_addr, int64_t mask, int64_t mask_size) {
    struct timespec ts, *timeout = nullptr;
    if (timeout_addr) {
        guest::timespec g;
        if (user_get((uint64_t)timeout_addr, g)) return -EFAULT;
        // Checked before the mask is installed, so a bad timeout leaves nothing changed.
        if (g.sec < 0 || g.nsec < 0 || g.nsec >= 1000000000) return -EINVAL;
        ts = {(time_t)g.sec, (long)g.nsec};
        timeout = &ts;
    }
    uint64_t deadline = timeout ? monotonic_ns() + timespec_ns(timeout) : 0;
    int err = install_mask((uint64_t)mask, (uint64_t)mask_size);
    if (err < 0) return err;
    int64_t r = poll_for((uint64_t)fds, (uint64_t)nfds, timeout);
    write_back_left(timeout_addr, timeout, deadline);
    return r;
}

// ---- epoll ----

static int epoll_close(struct fd* f) {
    if (f->epoll.poll) poll_destroy(f->epoll.poll);
    f->epoll.poll = nullptr;
    return 0;
}
// The address of this table is also what marks a descriptor as an epoll one: the calls below
// compare ops with it.
static const struct fd_ops epoll_ops = {.close = epoll_close};

int64_t sys_epoll_create(int64_t flags) {
    if (flags & ~(int64_t)guest::O_CLOEXEC_) return -EINVAL;
    struct poll* p = poll_create();
    if (IS_ERR(p)) return PTR_ERR(p);
    struct fd* f = adhoc_fd_create(&epoll_ops);
    if (!f) {
        // No descriptor owns the set yet, so it is destroyed by hand; once it is stored in f,
        // epoll_close does that.
        poll_destroy(p);
        return -ENOMEM;
    }
    f->epoll.poll = p;
    f->stat.mode = 0600;
    f->flags = guest::O_RDWR_;  // (as Linux opens it; it is neither read nor written)
    return f_install(f, (int)flags);
}

struct epoll_event_ {
    uint32_t events;
    uint32_t pad;
    uint64_t data;
};
static_assert(sizeof(epoll_event_) == 16);

// Both descriptors are held for the length of the call, so neither file can go away under it.
int64_t sys_epoll_ctl(int64_t epfd, int64_t op, int64_t fdn, int64_t event_addr) {
    fd_ref ep(f_get((int)epfd));
    if (!ep) return -EBADF;
    if (ep->ops != &epoll_ops) return -EINVAL;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    struct poll* p = ep->epoll.poll;
    // Removal comes before any read of the event, so its address may be anything.
    if (op == 2) return poll_del_fd(p, f.get(), (int)fdn);
    epoll_event_ ev;
    if (op == 1) {
        // Such files cannot be watched, and Linux answers EPERM for them as well.
        if (f->type == guest::S_IFREG_ || f->type == guest::S_IFDIR_) return -EPERM;
        if (user_get((uint64_t)event_addr, ev)) return -EFAULT;
        if (poll_has_fd(p, f.get(), (int)fdn)) return -EEXIST;
        return poll_add_fd(p, f.get(), (int)fdn, ev.events, ev.data);
    }
    if (user_get((uint64_t)event_addr, ev)) return -EFAULT;
    return poll_mod_fd(p, f.get(), (int)fdn, ev.events, ev.data);
}

struct epoll_ctx {
    std::vector<epoll_event_>* out;
    size_t max;
};

// A full output answers 0, so that poll_wait does not count what was not stored.
static int epoll_cb(void* context, uint32_t ev, uint64_t info) {
    auto* c = (epoll_ctx*)context;
    if (c->out->size() >= c->max) return 0;
    c->out->push_back({ev, 0, info});
    return 1;
}

// The wait for `timeout` (none: no end); broken off, it notes its end for a
// restart that goes on with what is left.
static int64_t epoll_pwait_for(const int64_t args[6], struct timespec* timeout, uint64_t deadline) {
    // The timeout in args[3] is not used here: the callers have already turned it into `timeout`
    // and `deadline`.
    int64_t epfd = args[0], events = args[1], maxevents = args[2], mask = args[4], mask_size = args[5];
    int err = install_mask((uint64_t)mask, (uint64_t)mask_size);
    if (err < 0) return err;
    fd_ref ep(f_get((int)epfd));
    if (!ep) return -EBADF;
    if (ep->ops != &epoll_ops) return -EINVAL;
    if ((int)maxevents <= 0) return -EINVAL;
    std::vector<epoll_event_> out;
    epoll_ctx c = {&out, (size_t)(int)maxevents};
    int r = poll_wait(ep->epoll.poll, epoll_cb, &c, timeout);
    // A wait without a timeout needs no note, having no end to remember. The original arguments go
    // along, for epoll_pwait_on to use again.
    if (r == -EINTR && timeout) note_restart(22, args, deadline);
    // A host wait error is reported as the error it is.
    if (r < 0) return r;
    if (!out.empty() && user_write((uint64_t)events, out.data(), out.size() * sizeof(epoll_event_))) return -EFAULT;
    return (int64_t)out.size();
}

int64_t sys_epoll_pwait(int64_t epfd, int64_t events, int64_t maxevents, int64_t timeout_ms, int64_t mask,
                        int64_t mask_size) {
    const int64_t args[6] = {epfd, events, maxevents, timeout_ms, mask, mask_size};
    struct timespec ts, *timeout = nullptr;
    // Only the low 32 bits count, so a guest's 0xffffffff is -1 and waits without end.
    if ((int)timeout_ms >= 0) {
        ts = {(time_t)((int)timeout_ms / 1000), (long)((int)timeout_ms % 1000) * 1000000L};
        timeout = &ts;
    }
    uint64_t deadline = timeout ? monotonic_ns() + (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec : 0;
    return epoll_pwait_for(args, timeout, deadline);
}

// Goes on with a wait that was broken off. With the deadline at 5 s and the clock at 3.2 s it
// waits 1 s and 800000000 ns more; past the deadline it makes one look with a zero timeout.
int64_t epoll_pwait_on(const int64_t args[6], uint64_t deadline) {
    uint64_t now = monotonic_ns();
    uint64_t left = deadline > now ? deadline - now : 0;
    struct timespec ts = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
    return epoll_pwait_for(args, &ts, deadline);
}
