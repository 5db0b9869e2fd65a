// Record locks, kept per file in its in-memory inode: POSIX ones, owned by
// descriptor tables, and open file description (OFD) ones, owned by the
// description they were set through.  Both kinds meet in one list and
// conflict alike; they differ in their owner and in what lets them go.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <map>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

struct file_lock {
    struct list link;  // first: the inode frees leftovers by this pointer
    int64_t start;
    int64_t end;  // inclusive; INT64_MAX reaches past any end
    int type;
    int32_t pid;  // -1 for an OFD lock, which no process owns
    // The struct fdtable of a POSIX lock, the struct fd of an OFD one:
    // compared only, and a lock is gone before its owner is.
    const void* owner;
    bool ofd;
    // Names this lock while it stands as it is: a lock taken away, cut
    // down or changed in type gets a new one (or is gone), a lock only
    // grown keeps its own.  A waiter watches the one it waits for.
    uint64_t serial;
};

static std::atomic<uint64_t> next_serial{1};
static uint64_t new_serial() { return next_serial.fetch_add(1, std::memory_order_relaxed); }

static bool still_there(const struct inode_data* ino, uint64_t serial) {
    for (const list* l = ino->posix_locks.next; l != &ino->posix_locks; l = l->next)
        if (klist_entry(l, file_lock, link)->serial == serial) return true;
    return false;
}

enum { F_RDLCK_ = 0, F_WRLCK_ = 1, F_UNLCK_ = 2 };

static int make_request(struct fd* f, const guest::flock* fl, bool ofd, file_lock* req) {
    int64_t base;
    switch (fl->whence) {
        case 0: base = 0; break;
        case 1:
            if (f->ops && f->ops->lseek) {
                lock(&f->lock);
                base = f->ops->lseek(f, 0, 1);
                unlock(&f->lock);
                if (base < 0) return (int)base;
            } else {
                base = 0;
            }
            break;
        case 2: {
            statbuf st{};
            int err = f->mount->fs->fstat(f, &st);
            if (err < 0) return err;
            base = (int64_t)st.size;
            break;
        }
        default: return -EINVAL;
    }
    int64_t start = base + fl->start;
    if (fl->len > 0) {
        req->start = start;
        req->end = start + fl->len - 1;
    } else if (fl->len < 0) {
        req->start = start + fl->len;
        req->end = start - 1;
    } else {
        req->start = start;
        req->end = INT64_MAX;
    }
    if (req->start < 0) return -EINVAL;
    req->type = fl->type;
    req->ofd = ofd;
    req->pid = ofd ? -1 : current ? current->pid : 0;
    req->owner = ofd ? (const void*)f : current ? current->files : nullptr;
    req->serial = 0;
    return 0;
}

static bool overlap(const file_lock* a, const file_lock* b) { return a->end >= b->start && b->end >= a->start; }

static bool conflicts(const file_lock* l, const file_lock* req) {
    return l->owner != req->owner && overlap(l, req) && (req->type == F_WRLCK_ || l->type == F_WRLCK_);
}

int fcntl_getlk(struct fd* f, guest::flock* fl, bool ofd) {
    if (fl->type != F_RDLCK_ && fl->type != F_WRLCK_) return -EINVAL;
    if (ofd && fl->pid != 0) return -EINVAL;
    if (!f->inode) {
        fl->type = F_UNLCK_;
        return 0;
    }
    struct inode_data* ino = f->inode;
    lock(&ino->lock);
    file_lock req;
    int err = make_request(f, fl, ofd, &req);
    if (err < 0) {
        unlock(&ino->lock);
        return err;
    }
    fl->type = F_UNLCK_;
    for (list* l = ino->posix_locks.next; l != &ino->posix_locks; l = l->next) {
        auto* fl2 = klist_entry(l, file_lock, link);
        if (conflicts(fl2, &req)) {
            fl->type = (int16_t)fl2->type;
            fl->whence = 0;
            fl->start = fl2->start;
            fl->len = fl2->end == INT64_MAX ? 0 : fl2->end - fl2->start + 1;
            fl->pid = fl2->pid;
            break;
        }
    }
    unlock(&ino->lock);
    return 0;
}

// Which owner each waiting thread's owner waits for, one entry per waiting
// thread (the threads of a process share its owner and may each wait): a
// wait whose chain of holders comes back to its own owner would never end.
// The chain follows each owner's latest wait, as Linux does.  Entries of
// one owner keep the order they came in: a wait keeps its entry, and its
// place, for as long as the lock it waits for stands, whatever else of the
// file is unlocked meanwhile.  A leaf lock, taken under an inode's.
// An OFD wait is not kept (no process owns its description, so the
// circle cannot be told, as on Linux): a chain ends at an OFD holder.
using lock_wait_map = std::multimap<const void*, const void*>;
static struct lock lock_waits_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
static lock_wait_map lock_waits;

static bool closes_circle(const void* owner, const void* holder) {
    for (size_t steps = 0; holder && steps <= lock_waits.size(); steps++) {
        if (holder == owner) return true;
        auto waits = lock_waits.equal_range(holder);
        holder = waits.first == waits.second ? nullptr : std::prev(waits.second)->second;
    }
    return false;
}

int fcntl_setlk(struct fd* f, guest::flock* fl, bool wait, int fdn, bool ofd) {
    if (fl->type < 0 || fl->type > 2) return -EINVAL;
    int acc = fd_getflags(f) & guest::O_ACCMODE_;
    if ((fl->type == F_RDLCK_ && acc == guest::O_WRONLY_) || (fl->type == F_WRLCK_ && acc == guest::O_RDONLY_))
        return -EBADF;
    if (ofd && fl->pid != 0) return -EINVAL;
    if (!f->inode) return 0;
    struct inode_data* ino = f->inode;
    lock(&ino->lock);
    file_lock req;
    for (;;) {
        int err = make_request(f, fl, ofd, &req);
        if (err < 0) {
            unlock(&ino->lock);
            return err;
        }
        const file_lock* held = nullptr;
        if (req.type != F_UNLCK_) {
            for (list* l = ino->posix_locks.next; l != &ino->posix_locks && !held; l = l->next)
                if (conflicts(klist_entry(l, file_lock, link), &req)) held = klist_entry(l, file_lock, link);
        }
        if (!held) break;
        if (!wait) {
            unlock(&ino->lock);
            return -EAGAIN;
        }
        lock(&lock_waits_lock);
        const bool circle = !req.ofd && closes_circle(req.owner, held->owner);
        lock_wait_map::iterator mine = lock_waits.end();
        if (!circle && !req.ofd) mine = lock_waits.emplace(req.owner, held->owner);
        unlock(&lock_waits_lock);
        if (circle) {
            unlock(&ino->lock);
            return -EDEADLK;
        }
        // Every unlock or close of a lock of the file's wakes its waiters,
        // but this one sleeps on while the lock it waits for stands.  Once
        // that is let go, the request is looked at again (its start too:
        // it may count from the position or the end); a lock still in the
        // way is a new wait, checked for a circle and the owner's newest.
        const uint64_t blocker = held->serial;
        int r;
        do r = wait_for(&ino->posix_unlock, &ino->lock, nullptr);
        while (r == 0 && still_there(ino, blocker));
        lock(&lock_waits_lock);
        if (mine != lock_waits.end()) lock_waits.erase(mine);
        unlock(&lock_waits_lock);
        if (r == -4) {
            unlock(&ino->lock);
            return -EINTR;
        }
    }
    const int64_t asked_start = req.start, asked_end = req.end;
    list* l = ino->posix_locks.next;
    bool seen_own = false;
    list* stop = &ino->posix_locks;
    // A lock grown by the request stays the same lock to its waiters: the
    // lowest of those merged into it, as on Linux.
    uint64_t kept = 0;
    int64_t kept_start = 0;
    while (l != &ino->posix_locks) {
        auto* cur = klist_entry(l, file_lock, link);
        list* next = l->next;
        if (cur->owner != req.owner) {
            if (seen_own) {
                stop = l;
                break;
            }
            l = next;
            continue;
        }
        seen_own = true;
        bool adjacent = (cur->end != INT64_MAX && cur->end + 1 == req.start) ||
                        (req.end != INT64_MAX && req.end + 1 == cur->start);
        if (cur->type == req.type && (overlap(cur, &req) || adjacent)) {
            if (cur->start < req.start) req.start = cur->start;
            if (cur->end > req.end) req.end = cur->end;
            if (!kept || cur->start < kept_start) {
                kept = cur->serial;
                kept_start = cur->start;
            }
            klist_remove(&cur->link);
            free(cur);
            notify(&ino->posix_unlock);
        } else if (cur->type != req.type && overlap(cur, &req)) {
            notify(&ino->posix_unlock);
            cur->serial = new_serial();
            if (cur->start < req.start && cur->end > req.end) {
                auto* tail = (file_lock*)malloc(sizeof(file_lock));
                if (!tail) {
                    unlock(&ino->lock);
                    return -ENOMEM;
                }
                *tail = *cur;
                tail->serial = new_serial();
                tail->start = req.end + 1;
                cur->end = req.start - 1;
                klist_add_after(&cur->link, &tail->link);
                next = tail->link.next;
            } else if (cur->start < req.start) {
                cur->end = req.start - 1;
            } else if (cur->end > req.end) {
                cur->start = req.end + 1;
            } else {
                klist_remove(&cur->link);
                free(cur);
            }
        }
        l = next;
    }
    if (req.type == F_UNLCK_) {
        unlock(&ino->lock);
        return 0;
    }
    auto* nl = (file_lock*)malloc(sizeof(file_lock));
    if (!nl) {
        unlock(&ino->lock);
        return -ENOMEM;
    }
    *nl = req;
    nl->serial = kept ? kept : new_serial();
    klist_add_after(stop->prev, &nl->link);
    unlock(&ino->lock);
    // Another thread may have closed the descriptor while this one waited
    // (or before the lock was set): its close took the owner's locks away
    // before this one came, and no descriptor would name the new lock
    // until some other close or the end of the process.  So the range
    // asked for is given back and the call fails as the descriptor does.
    // Looked at under the table's lock: a close after that takes the new
    // lock away itself.  (An OFD lock lasts as long as its description,
    // which this call holds: its last close takes the lock away.)
    struct fdtable* table = current ? current->files : nullptr;
    if (fdn >= 0 && !req.ofd && table) {
        lock(&table->lock);
        const bool gone = fdtable_get(table, fdn) != f;
        if (gone) {
            guest::flock back{};
            back.type = F_UNLCK_;
            back.start = asked_start;
            back.len = asked_end == INT64_MAX ? 0 : asked_end - asked_start + 1;
            fcntl_setlk(f, &back);
        }
        unlock(&table->lock);
        if (gone) return -EBADF;
    }
    return 0;
}

void file_lock_remove_owned_by(struct fd* f, const void* owner) {
    struct inode_data* ino = f->inode;
    if (!ino) return;
    lock(&ino->lock);
    for (list* l = ino->posix_locks.next; l != &ino->posix_locks;) {
        list* next = l->next;
        auto* fl = klist_entry(l, file_lock, link);
        if (fl->owner == owner) {
            klist_remove(l);
            free(fl);
            notify(&ino->posix_unlock);
        }
        l = next;
    }
    unlock(&ino->lock);
}
