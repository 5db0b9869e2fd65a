// procfs. The tree is a set of static entry descriptions; directories whose
// members vary (the process directories, descriptor lists, the defaults
// directories) produce their members through a readdir hook. Process entries
// refer to tasks by id only, so an open descriptor outlives its task and then
// gives -ESRCH.
#include "Emulator/fs/proc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/host_stats.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

const char* proc_ziv_version = "";
char** (*get_all_defaults_keys)() = nullptr;
char* (*get_friendly_name)(const char*) = nullptr;
char* (*get_underlying_name)(const char*) = nullptr;
bool (*get_user_default)(const char*, char**, size_t*) = nullptr;
bool (*set_user_default)(const char*, const char*, size_t) = nullptr;
bool (*remove_user_default)(const char*) = nullptr;
char* (*get_documents_directory)() = nullptr;

struct proc_dir_entry;

struct proc_children {
    size_t count;
    struct proc_dir_entry* entries;
};

struct proc_dir_entry {
    const char* name;
    uint16_t mode;
    void (*getname)(struct proc_entry* e, char* buf);
    int (*show)(struct proc_entry* e, struct proc_data* d);
    int (*update)(struct proc_entry* e, struct proc_data* d);
    ssize_t (*pread)(struct proc_entry* e, void* buf, size_t size, int64_t off);
    ssize_t (*pwrite)(struct proc_entry* e, const void* buf, size_t size, int64_t off);
    int (*readlink)(struct proc_entry* e, char* buf);
    int (*unlink)(struct proc_entry* e);
    struct proc_children* children;
    bool (*readdir)(struct proc_entry* e, unsigned long* pos, struct proc_entry* out);
    // Finds a member by its name without a walk of the listing (a
    // directory of ids): 1 with *out set, 0 for none of that name, -1 for
    // a name of the kind it does not look up (the listing is walked then).
    int (*lookup)(struct proc_entry* dir, const char* name, struct proc_entry* out);
    struct proc_dir_entry* parent;  // set once by the first lookup through it
    uint32_t inode;                 // likewise: a number no other description has
    // A file of the network's (net/'s): one inode number in every
    // process's and thread's folder, as on Linux, where the number of any
    // other entry below a process's folder is its own. Its number is fixed,
    // below FIRST_HANDED_INODE, the same in a thread's net/.
    bool network;
};

// The root has inode number 1 and the network's files the next.
constexpr uint32_t FIRST_HANDED_INODE = 5;

struct proc_entry {
    struct proc_dir_entry* meta;
    char** names;  // member names cached by a defaults directory
    size_t names_count;
    char* name;  // own name of entries produced by the defaults hooks
    int32_t pid;
    int32_t fd;
    // Below a thread's folder (task/TID), the id of its process, which
    // names the folder above (the thread's is in pid).
    int32_t tgid;
};

constexpr size_t PROC_NAME_MAX = 256;

// ---- text buffers ----

void proc_buf_append(struct proc_data* d, const void* bytes, size_t length) {
    if (d->size + length > d->capacity) {
        size_t cap = d->capacity;
        while (d->size + length > cap) cap = (cap + 1) * 2;
        char* n = (char*)realloc(d->data, cap);
        if (!n) return;
        d->data = n;
        d->capacity = cap;
    }
    memcpy(d->data + d->size, bytes, length);
    d->size += length;
}

void proc_printf(struct proc_data* d, const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0) return;
    if ((size_t)n < sizeof(buf)) {
        proc_buf_append(d, buf, (size_t)n);
        return;
    }
    char* big = (char*)malloc((size_t)n + 1);
    if (!big) {
        proc_buf_append(d, buf, sizeof(buf) - 1);
        return;
    }
    va_start(args, format);
    vsnprintf(big, (size_t)n + 1, format, args);
    va_end(args);
    proc_buf_append(d, big, (size_t)n);
    free(big);
}

// ---- entries ----

static void proc_entry_cleanup(struct proc_entry* e) {
    if (e->names) {
        for (size_t i = 0; i < e->names_count; i++) free(e->names[i]);
        free(e->names);
    }
    free(e->name);
    e->names = nullptr;
    e->names_count = 0;
    e->name = nullptr;
}

static void proc_entry_getname(struct proc_entry* e, char* buf) {
    if (e->meta->getname)
        e->meta->getname(e, buf);
    else if (e->meta->name)
        snprintf(buf, PROC_NAME_MAX, "%s", e->meta->name);
    else
        die("procfs: entry without a name");
}

static uint32_t proc_entry_mode(struct proc_entry* e) {
    uint32_t mode = e->meta->mode;
    if ((mode & guest::S_IFMT_) == 0) mode |= guest::S_IFREG_;
    if ((mode & 0777) == 0) {
        uint32_t type = mode & guest::S_IFMT_;
        mode |= type == guest::S_IFDIR_ ? 0555 : type == guest::S_IFLNK_ ? 0777 : 0444;
    }
    return mode;
}

static bool is_dir(struct proc_entry* e) { return (proc_entry_mode(e) & guest::S_IFMT_) == guest::S_IFDIR_; }

// A member's shared description learns its parent and inode number the
// first time any entry of it is met. The numbers (but the root's and the
// network's files') are handed out in turn, so no two descriptions have
// one: members at the same place in two folders (a process's status and
// its thread's) are told apart.
static void proc_entry_adopt(struct proc_dir_entry* parent, struct proc_entry* out) {
    struct proc_dir_entry* expected = nullptr;
    __atomic_compare_exchange_n(&out->meta->parent, &expected, parent, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&out->meta->inode, __ATOMIC_ACQUIRE)) return;
    static uint32_t next_inode = FIRST_HANDED_INODE;
    uint32_t none = 0;
    __atomic_compare_exchange_n(&out->meta->inode, &none, __atomic_fetch_add(&next_inode, 1, __ATOMIC_RELAXED), false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// One member at *pos (advancing it): true, or false at the end.
static bool proc_dir_read(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    *out = proc_entry{};
    bool got;
    if (dir->meta->readdir) {
        got = dir->meta->readdir(dir, pos, out);
    } else if (dir->meta->children) {
        got = *pos < dir->meta->children->count;
        if (got) {
            out->meta = &dir->meta->children->entries[*pos];
            out->pid = dir->pid;
            out->tgid = dir->tgid;
            (*pos)++;
        }
    } else {
        die("procfs: directory without members");
    }
    if (got) proc_entry_adopt(dir->meta, out);
    return got;
}

extern struct proc_dir_entry proc_root;

static int proc_lookup(const char* path, struct proc_entry* out) {
    struct proc_entry cur = {.meta = &proc_root};
    const char* cursor = path;
    char comp[PROC_NAME_MAX];
    int err = 0;
    while (path_next_component(&cursor, comp, &err)) {
        if (!is_dir(&cur)) {
            proc_entry_cleanup(&cur);
            return -ENOTDIR;
        }
        unsigned long pos = 0;
        struct proc_entry next;
        const int looked = cur.meta->lookup ? cur.meta->lookup(&cur, comp, &next) : -1;
        bool found = looked == 1;
        while (looked < 0 && !found && proc_dir_read(&cur, &pos, &next)) {
            char name[PROC_NAME_MAX];
            proc_entry_getname(&next, name);
            if (strcmp(name, comp) == 0) {
                found = true;
                break;
            }
            proc_entry_cleanup(&next);
        }
        proc_entry_cleanup(&cur);
        if (!found) return -ENOENT;
        cur = next;
    }
    if (err < 0) {
        proc_entry_cleanup(&cur);
        return err;
    }
    *out = cur;
    return 0;
}

static uint64_t proc_entry_inode(const struct proc_entry* e) {
    const uint32_t pid = e->meta->network ? 0 : (uint32_t)e->pid;
    return (uint64_t)e->meta->inode | (uint64_t)pid << 16 | (uint64_t)(uint32_t)e->fd << 48;
}

static int proc_entry_stat(struct proc_entry* e, statbuf* st) {
    *st = statbuf{};
    st->mode = proc_entry_mode(e);
    if (e->pid) {
        lock(&pids_lock);
        struct task* t = pid_get_task_zombie(e->pid);
        if (t) {
            st->uid = t->uid;
            st->gid = t->gid;
        }
        unlock(&pids_lock);
    }
    st->inode = proc_entry_inode(e);
    return 0;
}

// ---- process entries ----

// Runs fn on task `pid` with the task table's lock and the task's own lock
// held; -ESRCH when it is gone or exiting. With `ended_leader_too`, also on
// a process's leader that has ended: a zombie, or one whose process lives
// on in other threads (it reads as a zombie too, as Linux has it). Its
// memory and its own hold on the signal actions are gone then (mm, mem and
// sighand are null; ended_sighand holds the actions); fn must do without
// them. An ended thread that is not a leader is gone at once, as on Linux.
template <typename F> static int with_task_held(int pid, bool ended_leader_too, F fn) {
    lock(&pids_lock);
    struct task* t = ended_leader_too ? pid_get_task_zombie(pid) : pid_get_task(pid);
    const bool ended_leader =
        ended_leader_too && t && t->group && t->group->leader == t && (t->zombie || t->exiting);
    if (!t || !t->group || (!ended_leader && (t->exiting || !t->sighand))) {
        unlock(&pids_lock);
        return -ESRCH;
    }
    lock(&t->general_lock);
    int r = fn(t);
    unlock(&t->general_lock);
    unlock(&pids_lock);
    return r;
}

template <typename F> static int with_task(int pid, F fn) { return with_task_held(pid, false, fn); }
template <typename F> static int with_task_or_ended(int pid, F fn) { return with_task_held(pid, true, fn); }

// A directory member's name as an id: the id (0 for one past MAX_PID), or
// -1 for a name that is not a number.
static int proc_name_id(const char* name) {
    if (name[0] < '1' || name[0] > '9') return -1;
    char* end;
    long id = strtol(name, &end, 10);
    if (*end) return -1;
    return id > MAX_PID ? 0 : (int)id;
}

static void pid_getname(struct proc_entry* e, char* buf) { snprintf(buf, PROC_NAME_MAX, "%d", e->pid); }
static void fd_getname(struct proc_entry* e, char* buf) { snprintf(buf, PROC_NAME_MAX, "%d", e->fd); }

// (A zombie's command line reads empty, its memory being gone, as on
// Linux; its auxv is not read at all.)
static int show_range(struct proc_entry* e, struct proc_data* d, bool auxv) {
    auto show = [&](struct task* t) {
        if (!t->mm) return 0;
        uint64_t start = auxv ? t->mm->auxv_start : t->mm->argv_start;
        uint64_t end = auxv ? t->mm->auxv_end : t->mm->argv_end;
        if (end <= start) return 0;
        size_t n = (size_t)(end - start);
        char* buf = (char*)malloc(n);
        if (!buf) return -ENOMEM;
        if (user_read_task(t, start, buf, n) == 0) proc_buf_append(d, buf, n);
        free(buf);
        return 0;
    };
    return auxv ? with_task(e->pid, show) : with_task_or_ended(e->pid, show);
}
static int show_auxv(struct proc_entry* e, struct proc_data* d) { return show_range(e, d, true); }
static int show_cmdline(struct proc_entry* e, struct proc_data* d) { return show_range(e, d, false); }

// An ended process has no folder and no program left to name: ENOENT, as
// on Linux, until it is reaped.
static int readlink_cwd(struct proc_entry* e, char* buf) {
    return with_task_or_ended(e->pid, [&](struct task* t) {
        if (!t->fs) return -ENOENT;
        lock(&t->fs->lock);
        fd_ref pwd(t->fs->pwd ? fd_retain(t->fs->pwd) : nullptr);
        unlock(&t->fs->lock);
        if (!pwd) return -ENOENT;
        return generic_linkname(pwd.get(), buf);
    });
}

static int readlink_exe(struct proc_entry* e, char* buf) {
    return with_task_or_ended(e->pid, [&](struct task* t) {
        if (!t->mm || !t->mm->exe) return -ENOENT;
        return generic_linkname(t->mm->exe, buf);
    });
}

// Looks at descriptor slot `n` of the task: fn gets a referenced descriptor,
// or the result is -ENOENT for an empty slot.
template <typename F> static int with_task_fd(int pid, int n, F fn) {
    return with_task(pid, [&](struct task* t) {
        struct fdtable* ft = t->files;
        if (!ft) return -ENOENT;
        lock(&ft->lock);
        struct fd* f = n >= 0 && (unsigned)n < ft->size && ft->files[n] ? fd_retain(ft->files[n]) : nullptr;
        unlock(&ft->lock);
        if (!f) return -ENOENT;
        fd_ref held(f);
        return fn(f);
    });
}

static int readlink_fd(struct proc_entry* e, char* buf) {
    return with_task_fd(e->pid, e->fd, [&](struct fd* f) { return generic_linkname(f, buf); });
}

extern struct proc_dir_entry proc_fd_link, proc_thread_fd_link;

// The descriptors' links of a process's folder (`link` proc_fd_link) or a
// thread's (proc_thread_fd_link, a description of its own: its place and
// numbers are the thread's).
static bool readdir_fd_as(struct proc_dir_entry* link, struct proc_entry* dir, unsigned long* pos,
                          struct proc_entry* out) {
    int found = -1;
    with_task(dir->pid, [&](struct task* t) {
        struct fdtable* ft = t->files;
        if (!ft) return 0;
        lock(&ft->lock);
        for (unsigned long i = *pos; i < ft->size; i++) {
            if (ft->files[i]) {
                found = (int)i;
                break;
            }
        }
        unlock(&ft->lock);
        return 0;
    });
    if (found < 0) return false;
    out->meta = link;
    out->pid = dir->pid;
    out->tgid = dir->tgid;
    out->fd = found;
    *pos = (unsigned long)found + 1;
    return true;
}

static bool readdir_fd(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    return readdir_fd_as(&proc_fd_link, dir, pos, out);
}

static bool readdir_thread_fd(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    return readdir_fd_as(&proc_thread_fd_link, dir, pos, out);
}

extern struct proc_dir_entry proc_thread_dir;

// Whether thread `o` is listed under task/ of the process of group `g`:
// a live thread, and the leader until its process is reaped (it has left
// the group's threads when it ended before them, and when the process
// ended; pids_lock held).
static bool in_task_dir(struct tgroup* g, struct task* o) {
    return o && g && o->group == g && (o == g->leader || (!o->exiting && !o->zombie));
}

// Every thread of the process, in id order; *pos is the last id given.
static bool readdir_task(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    int next = 0;
    lock(&pids_lock);
    struct task* t = pid_get_task_zombie(dir->pid);
    struct tgroup* g = t ? t->group : nullptr;
    const int32_t tgid = t ? t->tgid : 0;
    if (g) {
        auto consider = [&](struct task* o) {
            if (in_task_dir(g, o) && o->pid > (long)*pos && (!next || o->pid < next)) next = o->pid;
        };
        consider(g->leader);
        for (list* l = g->threads.next; l != &g->threads; l = l->next)
            consider(klist_entry(l, struct task, group_links));
    }
    unlock(&pids_lock);
    if (!next) return false;
    out->meta = &proc_thread_dir;
    out->pid = next;
    out->tgid = tgid;
    *pos = (unsigned long)next;
    return true;
}

// A thread under task/ by its id, at once: a walk of the listing would
// scan the whole group for every member stepped over.
static int lookup_task(struct proc_entry* dir, const char* name, struct proc_entry* out) {
    const int id = proc_name_id(name);
    if (id < 0) return -1;
    lock(&pids_lock);
    struct task* t = pid_get_task_zombie(dir->pid);
    bool there = id > 0 && t && in_task_dir(t->group, pid_get_task_zombie(id));
    const int32_t tgid = t ? t->tgid : 0;
    unlock(&pids_lock);
    if (!there) return 0;
    *out = proc_entry{};
    out->meta = &proc_thread_dir;
    out->pid = id;
    out->tgid = tgid;
    proc_entry_adopt(dir->meta, out);
    return 1;
}

// Walks the task's pages in address order; `line` gets each run of pages
// with equal protection and backing. With `reserved`, the pages still
// without entries count in their maps' runs too: a file map's (see
// pt_map_file) and lazy anonymous memory's (a large static array, a large
// map without access), so that a listing does not change as they are
// touched.
struct maps_run {
    uint64_t start, end;  // pages
    uint32_t flags;
    struct page_data* data;
    uint64_t offset;  // file offset of the first page
    uint32_t moved_by;  // of its pages (see pt_entry)
};

template <typename F> static void walk_runs(struct mem* mem, F line, bool reserved = false) {
    maps_run run{};
    bool have = false;
    auto add = [&](uint64_t start, uint64_t end, uint32_t flags, struct page_data* data, uint64_t offset,
                   uint32_t moved_by) {
        bool anon = flags & P_ANONYMOUS;
        // (A file's pages that go on where the run's leave off are one map
        // with them, as a map grown in place is, though its blocks are two.)
        const bool goes_on = run.offset + (run.end - run.start) * PAGE_SIZE == offset;
        const bool file_goes_on = run.data && data && run.data->fd && run.data->fd == data->fd && goes_on;
        // Shared anonymous memory is an object of its own for each mmap
        // that made it: its pages are one map only where they go on in the
        // same object (a second mapping next to the first is a map of its
        // own). Private anonymous neighbours alike are one map, where they
        // have not moved apart (see pt_entry's moved_by).
        const bool shared_anon = anon && (flags & P_SHARED);
        const bool private_anon = anon && !shared_anon;
        // (Memory that grows down is a map apart from its neighbours.)
        const uint32_t kind = P_RWX | P_SHARED | P_MAP_KIND | P_GROWSDOWN;
        bool same = have && run.end == start && (run.flags & kind) == (flags & kind) &&
                    (shared_anon ? run.data == data && goes_on
                                 : private_anon ? (run.flags & P_ANONYMOUS) && run.moved_by == moved_by
                                                : run.data == data || file_goes_on);
        if (same) {
            run.end = end;
            return;
        }
        if (have) line(run);
        run = maps_run{start, end, flags, data, offset, moved_by};
        have = true;
    };
    std::vector<const struct reservation*> held;
    if (reserved)
        for (const struct reservation* r = mem->reservations; r; r = r->next) held.push_back(r);
    std::sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->start < b->start; });
    size_t next = 0;
    for (uint64_t page = 0; page < MEM_PAGES;) {
        const uint64_t mapped = mem_first_mapped(mem, page, MEM_PAGES);
        while (next < held.size() && held[next]->start + held[next]->count <= page) next++;
        if (next < held.size() && std::max(held[next]->start, page) < mapped) {
            const struct reservation* r = held[next];
            const uint64_t from = std::max(r->start, page);
            const uint64_t to = std::min(r->start + r->count, mapped);
            add(from, to, r->flags, r->pd,
                r->pd ? r->pd->file_offset + r->offset + (from - r->start) * PAGE_SIZE : 0, r->moved_by);
            page = to;
            continue;
        }
        if (mapped == MEM_PAGES) break;
        struct pt_entry* pe = mem_pt(mem, mapped);
        add(mapped, mapped + 1, pe->flags, pe->data, pe->data->file_offset + pe->offset, pe->moved_by);
        page = mapped + 1;
    }
    if (have) line(run);
}

// The device and inode a shared anonymous object shows: on Linux it is a
// deleted file of the shared memory device, one for each object, which
// every map of it (a forked child's too) shows alike. The object is given
// one the first time it is listed.
static void shared_anon_identity(struct page_data* pd, uint64_t* dev, uint64_t* inode) {
    static uint64_t shm_dev;  // the host's shared memory device, atomic
    uint64_t have = __atomic_load_n(&pd->listed_inode, __ATOMIC_ACQUIRE);
    if (!have) {
        uint64_t fresh_dev, fresh;
        if (!host_new_identity(false, &fresh_dev, &fresh)) return;
        __atomic_store_n(&shm_dev, fresh_dev, __ATOMIC_RELAXED);
        // (Another listing may have named it meanwhile: its name stands.)
        have = __atomic_compare_exchange_n(&pd->listed_inode, &have, fresh, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE)
                   ? fresh
                   : have;
    }
    *dev = __atomic_load_n(&shm_dev, __ATOMIC_RELAXED);
    *inode = have;
}

static int show_maps(struct proc_entry* e, struct proc_data* d) {
    struct line {
        uint64_t start, end;
        uint32_t flags;
        uint64_t offset;
        std::string name;
        struct fd* file;  // a file map's description (held), for its device and inode
        uint64_t dev, inode;  // where it is no file's
    };
    std::vector<line> lines;
    // (An ended process's maps read empty.)
    int err = with_task_or_ended(e->pid, [&](struct task* t) {
        struct mem* mem = t->mem;
        if (!mem) return 0;
        read_wrlock(&mem->lock);
        // The program break's pages, which Linux lists as a map of their
        // own: the heap.
        const uint64_t heap_start = t->mm ? t->mm->start_brk / PAGE_SIZE : 0;
        const uint64_t heap_end = t->mm ? (t->mm->brk + PAGE_SIZE - 1) / PAGE_SIZE : 0;
        // The main thread's stack is the map its first stack pointer lies
        // in; a MAP_GROWSDOWN map is no name's.
        const uint64_t stack_page = t->mm ? t->mm->stack_start / PAGE_SIZE : MEM_PAGES;
        walk_runs(mem, [&](const maps_run& r) {
            char name[MAX_PATH] = "";
            const bool anon = r.flags & P_ANONYMOUS;
            const bool shared_anon = anon && (r.flags & P_SHARED);
            uint64_t dev = 0, inode = 0;
            if ((r.flags & P_GROWSDOWN) && stack_page >= r.start && stack_page < r.end)
                strcpy(name, "[stack]");
            else if (shared_anon) {
                strcpy(name, "/dev/zero (deleted)");
                if (r.data) shared_anon_identity(r.data, &dev, &inode);
            } else if (!r.data)
                name[0] = '\0';
            else if (r.data->name)
                snprintf(name, sizeof(name), "%s", r.data->name);
            else if (r.data->fd && generic_linkname(r.data->fd, name) < 0)
                name[0] = '\0';
            // (Private anonymous memory is at no offset of anything.)
            const uint64_t offset = anon && !shared_anon ? 0 : r.offset;
            struct fd* file = !anon && r.data && r.data->fd ? r.data->fd : nullptr;
            if (!anon || shared_anon || (r.flags & P_GROWSDOWN) || r.end <= heap_start || r.start >= heap_end) {
                lines.push_back(line{r.start * PAGE_SIZE, r.end * PAGE_SIZE, r.flags, offset, name,
                                     file ? fd_retain(file) : nullptr, dev, inode});
                return;
            }
            // Private anonymous memory that the break's pages are part of:
            // the pages before them (a program's zeroed data) and after
            // them are lines of their own.
            const uint64_t cuts[] = {r.start, std::max(r.start, heap_start), std::min(r.end, heap_end), r.end};
            for (int i = 0; i < 3; i++)
                if (cuts[i] < cuts[i + 1])
                    lines.push_back(line{cuts[i] * PAGE_SIZE, cuts[i + 1] * PAGE_SIZE, r.flags, 0,
                                         i == 1 ? "[heap]" : "", nullptr, 0, 0});
        }, true);
        read_wrunlock(&mem->lock);
        return 0;
    });
    // The files are asked for their device and inode with no lock held: a
    // file system's stat may look up its own records.
    // (A file's maps come one after another: it is asked once for them all.)
    const struct fd* asked = nullptr;
    statbuf st{};
    for (const line& l : lines) {
        if (l.file != asked || !l.file) {
            st = statbuf{};
            if (l.file && l.file->mount->fs->fstat(l.file, &st) < 0) st = statbuf{};
            if (!l.file) st.dev = l.dev, st.inode = l.inode;
            asked = l.file;
        }
        // As Linux writes it: the addresses at least eight digits, and a
        // name (where there is one) from the 74th column on.
        char head[128];
        int n = snprintf(head, sizeof head, "%08llx-%08llx %c%c%c%c %08llx %02x:%02x %llu ", (unsigned long long)l.start,
                            (unsigned long long)l.end, l.flags & P_READ ? 'r' : '-', l.flags & P_WRITE ? 'w' : '-',
                            l.flags & P_EXEC ? 'x' : '-', l.flags & P_SHARED ? 's' : 'p',
                            (unsigned long long)l.offset, guest::dev_major(st.dev), guest::dev_minor(st.dev),
                            (unsigned long long)st.inode);
        if (l.name.empty())
            proc_printf(d, "%s\n", head);
        else
            proc_printf(d, "%s%*s%s\n", head, n < 73 ? 73 - n : 0, "", l.name.c_str());
    }
    for (const line& l : lines)
        if (l.file) fd_close(l.file);
    return err;
}

// A task's pages: mapped and reserved ones count in its size, those the
// host holds in memory as resident (see mem_residency), and of those the
// ones of shared mappings and the file's own pages of private file mappings
// (see mem_resident_pages) as shared, shared anonymous memory's among them
// as shmem. Data is the size of the private writable mappings, resident,
// reserved or not (the stack's too: Linux's data is its data and stack),
// stack the size of the stack's, exec that of the executable mappings
// other than writable ones and the stack, text the program's executable
// segments' pages. Tables is the count of page tables Linux would hold for
// the mapped pages: one for each 2 MiB, 1 GiB and 512 GiB span that has
// any. The peaks are the largest size and resident count any reading saw.
struct page_counts {
    unsigned long size = 0, resident = 0, shared = 0, shmem = 0, text = 0, data = 0, stack = 0, exec = 0, tables = 0;
    unsigned long peak_size = 0, peak_resident = 0;
};
static page_counts count_pages(struct task* t) {
    page_counts c;
    struct mem* mem = t->mem;
    if (!mem) return c;
    unsigned long mapped = 0, reserved = 0;
    auto kinds = [&](uint32_t flags, unsigned long pages) {
        if ((flags & (P_SHARED | P_WRITE)) == P_WRITE) c.data += pages;
        if (flags & P_GROWSDOWN)
            c.stack += pages;
        else if ((flags & (P_EXEC | P_WRITE)) == P_EXEC)
            c.exec += pages;
    };
    read_wrlock(&mem->lock);
    // (Each level's last span counted: the runs come in address order.)
    uint64_t last[3] = {~0ull, ~0ull, ~0ull};
    walk_runs(mem, [&](const maps_run& r) {
        mapped += r.end - r.start;
        kinds(r.flags, r.end - r.start);
        const unsigned shifts[3] = {9, 18, 27};
        for (int level = 0; level < 3; level++) {
            const uint64_t first = r.start >> shifts[level], end = ((r.end - 1) >> shifts[level]) + 1;
            c.tables += end - (last[level] != ~0ull && last[level] >= first ? last[level] + 1 : first);
            last[level] = end - 1;
        }
    });
    for (struct reservation* r = mem->reservations; r; r = r->next) {
        // (Its committed pages counted by a walk that skips missing tables:
        // a reservation may be of terabytes.)
        uint64_t held = r->count;
        for (uint64_t p = mem_first_mapped(mem, r->start, r->start + r->count); p < r->start + r->count;
             p = mem_first_mapped(mem, p + 1, r->start + r->count))
            held--;
        reserved += held;
        kinds(r->flags, held);
    }
    uint64_t shared = 0, shmem = 0;
    c.resident = mem_resident_pages(mem, &shared, &shmem);
    c.shared = shared;
    c.shmem = shmem;
    read_wrunlock(&mem->lock);
    c.size = mapped + reserved;
    if (struct mm* m = t->mm) {
        if (m->end_code)
            c.text = (unsigned long)(((m->end_code + 4095) & ~4095ull) - (m->start_code & ~4095ull)) / 4096;
        auto raise = [](uint64_t* peak, uint64_t now) {
            uint64_t seen = __atomic_load_n(peak, __ATOMIC_RELAXED);
            while (seen < now &&
                   !__atomic_compare_exchange_n(peak, &seen, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            }
            return seen > now ? seen : now;
        };
        c.peak_size = (unsigned long)raise(&m->peak_size, c.size);
        c.peak_resident = (unsigned long)raise(&m->peak_resident, c.resident);
    }
    return c;
}

// (An ended process's counts are all 0, its memory gone.)
static int show_statm(struct proc_entry* e, struct proc_data* d) {
    return with_task_or_ended(e->pid, [&](struct task* t) {
        page_counts c = count_pages(t);
        proc_printf(d, "%lu %lu %lu %lu %lu %lu %lu\n", c.size, c.resident, c.shared, c.text, 0ul, c.data, 0ul);
        return 0;
    });
}

// Another process's memory is open to those that may trace it. A copy
// goes page by page up to the first page it cannot read or write, and says
// how much it copied; EIO where it copied nothing, as Linux has it.
template <class Copy>
static ssize_t copy_mem(struct proc_entry* e, size_t size, int64_t off, Copy&& copy) {
    return with_task(e->pid, [&](struct task* t) -> ssize_t {
        if (!ptrace_may_access(current, t)) return -EPERM;
        size_t done = 0;
        while (done < size) {
            const uint64_t at = (uint64_t)off + done;
            size_t chunk = 4096 - (size_t)(at & 4095);
            if (chunk > size - done) chunk = size - done;
            if (copy(t, at, done, chunk)) break;
            done += chunk;
        }
        return done || !size ? (ssize_t)done : -EIO;
    });
}

static ssize_t pread_mem(struct proc_entry* e, void* buf, size_t size, int64_t off) {
    return copy_mem(e, size, off, [&](struct task* t, uint64_t at, size_t done, size_t chunk) {
        return user_read_task_ptrace(t, at, (char*)buf + done, chunk);
    });
}

static ssize_t pwrite_mem(struct proc_entry* e, const void* buf, size_t size, int64_t off) {
    // Debuggers set breakpoints through here, in read-only code too.
    return copy_mem(e, size, off, [&](struct task* t, uint64_t at, size_t done, size_t chunk) {
        return user_write_task_ptrace(t, at, (const char*)buf + done, chunk);
    });
}

static sigset_t_ signal_bits(struct sighand* sh, bool ignored) {
    sigset_t_ bits = 0;
    for (int n = 1; n < NUM_SIGS; n++) {
        uint64_t h = sh->action[n].handler;
        if (ignored ? h == SIG_IGN_ : (h != SIG_IGN_ && h != SIG_DFL_)) bits |= sig_mask(n);
    }
    return bits;
}

// Whether the task sleeps in a wait.  It is marked as waiting a little
// before its host thread falls asleep and until a little after it wakes,
// doing its own work meanwhile (a pipe write that never has to wait is
// marked throughout, a futex wait between its slices), and Linux calls a
// thread sleeping only while it sleeps: a program that waits to see
// another asleep in a call takes the sleep for a sign that the call has
// begun.  So the host is asked whether the thread sleeps (its state in the
// host's /proc is S), and the mark is looked at again after: a thread that
// left its call and sleeps on a lock this look holds (the task list's, the
// task's own) is not asleep in a wait.  A task whose host thread is not
// known, or not to be looked at, is taken at its mark.
static bool sleeps_in_wait(struct task* t) {
    auto marked = [t] {
        return __atomic_load_n(&t->in_cond_wait, __ATOMIC_RELAXED) ||
               __atomic_load_n(&t->in_host_wait, __ATOMIC_RELAXED) ||
               __atomic_load_n(&t->futex_waiting, __ATOMIC_RELAXED);
    };
    if (!marked()) return false;
    const int32_t host_tid = __atomic_load_n(&t->host_tid, __ATOMIC_RELAXED);
    if (host_tid <= 0) return true;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)host_tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return marked();
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    buf[n > 0 ? n : 0] = 0;
    const char* p = strrchr(buf, ')');
    const bool host_sleeps = !p || p[1] != ' ' || p[2] == 'S';
    return host_sleeps && marked();
}

// The task's state as stat and status show it (the group's lock held):
// held by its tracer (t, "tracing stop", also a traced thread in its
// group's stop, as one listening there); stopped once the thread is in its
// group's stop, as each thread enters it on its own; sleeping while it
// sleeps in a wait in the kernel or in a host call.
static char task_state(struct task* t, bool ended, bool asleep) {
    struct tgroup* g = t->group;
    return ended                                                                               ? 'Z'
           : __atomic_load_n(&t->ptrace_stopped, __ATOMIC_SEQ_CST) || t->ptrace_listening ? 't'
           : g->stopped && t->in_group_stop                                                ? (t->traced ? 't' : 'T')
           : asleep                                                                        ? 'S'
                                                                                           : 'R';
}

// The process's threads (the group's lock held). The leader counts until
// its process is reaped, after it has left the group's threads too.
static long thread_count(struct tgroup* g) {
    long threads = g->leader && (g->leader->exiting || g->leader->zombie) ? 1 : 0;
    for (list* l = g->threads.next; l && l != &g->threads; l = l->next) threads++;
    return threads;
}

// The id of the process a task's process was made by (as getppid answers
// it): not the thread that made a thread, nor the id of the thread that
// forked the process.  (Read under pids_lock.)
static int parent_process_id(struct task* t) {
    struct task* leader = t->group && t->group->leader ? t->group->leader : t;
    struct task* parent = leader->parent ? leader->parent : t->parent;
    return parent ? parent->tgid : 0;
}

static int show_stat(struct proc_entry* e, struct proc_data* d) {
    return with_task_or_ended(e->pid, [&](struct task* t) {
        // A leader that has ended is a zombie until its process is reaped,
        // also while other threads of it run; its memory is gone (sizes
        // and addresses read 0) and so are its pending signals, but the
        // process's signal actions and its own mask are still read, as
        // Linux reads them.
        const bool ended = t->zombie || t->exiting;
        // Size in bytes and resident pages, as statm counts them (node and
        // ps read the resident set here).
        const page_counts pages = ended ? page_counts{} : count_pages(t);
        // (Looked at before the group's lock is taken: the host look does
        // not need it, and a thread that sleeps on it is not asleep in a
        // wait. An ended thread's host id may be another's by now.)
        const bool asleep = !ended && sleeps_in_wait(t);
        struct tgroup* g = t->group;
        lock(&g->lock);
        const char state = task_state(t, ended, asleep);
        const long threads = thread_count(g);
        int tty_nr = 0, tpgid = 0;
        if (g->tty) {
            int major = g->tty->type, minor = g->tty->num;
            tty_nr = (major << 8) | (minor & 0xff) | ((minor >> 8) << 20);
            tpgid = g->tty->fg_pgid;
        }
        int32_t pgid = g->pgid, sid = g->sid;
        unlock(&g->lock);
        uint32_t ignored = 0, caught = 0;
        if (struct sighand* sh = t->sighand ? t->sighand : t->ended_sighand) {
            lock(&sh->lock);
            ignored = (uint32_t)signal_bits(sh, true);
            caught = (uint32_t)signal_bits(sh, false);
            unlock(&sh->lock);
        }
        proc_printf(d, "%d (%.16s) %c %d %d %d %d %d %u ", t->pid, t->comm, state, parent_process_id(t), pgid, sid,
                    tty_nr, tpgid, 0u);
        const long nice = __atomic_load_n(&t->nice, __ATOMIC_RELAXED);
        proc_printf(d, "%lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lld ", 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0l,
                    0l, 20 + nice, nice, threads, 0l, 0ll);
        proc_printf(d, "%lu %ld %lu %lu %lu %lu %lu %lu ", pages.size * 4096ul, (long)pages.resident, ~0ul, 0ul, 0ul,
                    (unsigned long)(t->mm && !ended ? t->mm->stack_start : 0), 0ul, 0ul);
        proc_printf(d, "%lu %lu %lu %lu %lu %lu %lu %d %d\n", ended ? 0ul : (unsigned long)(uint32_t)t->pending,
                    (unsigned long)(uint32_t)t->blocked, (unsigned long)ignored, (unsigned long)caught, 0ul, 0ul,
                    0ul, t->exit_signal, 0);
        return 0;
    });
}


// The signal records queued for the user whose processes `uid` names, on
// any of its threads or for any of its processes, as Linux counts them
// against the user's pending-signal limit (pids_lock held).
static unsigned long queued_signals_of(uint32_t uid) {
    unsigned long n = 0;
    // (The tasks there are, not every pid: this is made on each read of a
    // status file.)
    for (list* at = pid_tasks.next; at != &pid_tasks; at = at->next) {
        struct task* o = klist_entry(at, struct task, pid_links);
        if (o->uid != uid || !o->sighand || !o->group) continue;
        lock(&o->sighand->lock);
        for (list* l = o->queue.next; l && l != &o->queue; l = l->next) n++;
        if (o->group->leader == o)
            for (list* l = o->group->queue.next; l && l != &o->group->queue; l = l->next) n++;
        unlock(&o->sighand->lock);
    }
    return n;
}

// The host's counts of the switches of the thread that runs a task (false
// where it cannot tell).
static bool host_switches(int32_t host_tid, unsigned long* voluntary, unsigned long* forced) {
    if (host_tid <= 0) return false;
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)host_tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0;) got += (size_t)n;
    ::close(fd);
    buf[got] = 0;
    const char* v = strstr(buf, "\nvoluntary_ctxt_switches:");
    const char* f = strstr(buf, "\nnonvoluntary_ctxt_switches:");
    if (!v || !f) return false;
    *voluntary = strtoul(strchr(v, ':') + 1, nullptr, 10);
    *forced = strtoul(strchr(f, ':') + 1, nullptr, 10);
    return true;
}

// The processors a task may run on, as a mask in Linux's form (32 bits a
// group, the highest first, commas between) and as a list of ranges.
static void append_cpus(struct proc_data* d, struct task* t) {
    const unsigned n = guest_cpu_count();
    uint64_t mask[16];
    task_cpus(t, mask);
    auto bit = [&](unsigned i) { return (mask[i / 64] >> (i % 64)) & 1; };
    proc_printf(d, "Cpus_allowed:\t");
    // (The highest group as wide as its processors need: 15 give 4 digits.)
    for (unsigned top = (n - 1) / 32 + 1; top-- > 0;) {
        const uint32_t word = (uint32_t)(mask[top / 2] >> (top % 2 * 32));
        if (top == (n - 1) / 32)
            proc_printf(d, "%0*x", (int)((n - top * 32 + 3) / 4), word);
        else
            proc_printf(d, ",%08x", word);
    }
    proc_printf(d, "\nCpus_allowed_list:\t");
    bool first = true;
    for (unsigned i = 0; i < n; i++) {
        if (!bit(i)) continue;
        unsigned last = i;
        while (last + 1 < n && bit(last + 1)) last++;
        proc_printf(d, last > i ? "%s%u-%u" : "%s%u", first ? "" : ",", i, last);
        first = false;
        i = last;
    }
    proc_printf(d, "\n");
}

// /proc/PID/status, line by line as Linux 6 writes it. An ended task (a
// zombie, a leader ended before its threads) has no folder, descriptors or
// memory left: its umask and memory lines are left out and its FDSize is
// 0, as on Linux. The peaks are the largest figures a reading has seen
// (see count_pages). What this kernel does not have reads as Linux's
// without it: no NUMA (Ngid 0, one node), no swap, huge pages, locked or
// pinned memory, core dump under way, seccomp or no_new_privs; the
// speculation controls read as where the call to get them answers EINVAL,
// as it does here. The capabilities are those Linux gives a process that
// started as root: all of them while its effective uid is 0, the
// permitted set while any of its uids is.
static int show_status(struct proc_entry* e, struct proc_data* d) {
    lock(&pids_lock);
    struct task* owner = pid_get_task_zombie(e->pid);
    const unsigned long queued = owner ? queued_signals_of(owner->uid) : 0;
    unlock(&pids_lock);
    return with_task_or_ended(e->pid, [&](struct task* t) {
        const bool ended = t->zombie || t->exiting;
        const bool asleep = !ended && sleeps_in_wait(t);
        struct tgroup* g = t->group;
        lock(&g->lock);
        const char state = task_state(t, ended, asleep);
        const long threads = thread_count(g);
        const int32_t pgid = g->pgid, sid = g->sid;
        const uint64_t queue_limit = g->limits[11].cur;
        unlock(&g->lock);

        proc_printf(d, "Name:\t");
        for (size_t i = 0; i < sizeof t->comm && t->comm[i]; i++) {
            const char c = t->comm[i];
            proc_printf(d, c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "%c", c);
        }
        proc_printf(d, "\n");
        if (!ended && t->fs) {
            lock(&t->fs->lock);
            const unsigned umask = t->fs->umask;
            unlock(&t->fs->lock);
            proc_printf(d, "Umask:\t%#04o\n", umask);
        }
        const char* state_name = state == 'R' ? "running" : state == 'S' ? "sleeping" : state == 'T' ? "stopped"
                                 : state == 't' ? "tracing stop" : "zombie";
        proc_printf(d, "State:\t%c (%s)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n", state,
                    state_name, t->tgid, t->pid, parent_process_id(t), t->tracer ? t->tracer->pid : 0);
        proc_printf(d, "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\n", t->uid, t->euid, t->suid, t->euid, t->gid,
                    t->egid, t->sgid, t->egid);
        unsigned fd_size = 0;
        if (!ended && t->files) {
            lock(&t->files->lock);
            fd_size = t->files->size;
            unlock(&t->files->lock);
        }
        proc_printf(d, "FDSize:\t%u\nGroups:\t", fd_size);
        for (uint32_t i = 0; i < t->ngroups && i < sizeof t->groups / sizeof t->groups[0]; i++)
            proc_printf(d, i ? " %u" : "%u", t->groups[i]);
        proc_printf(d, " \nNStgid:\t%d\nNSpid:\t%d\nNSpgid:\t%d\nNSsid:\t%d\nKthread:\t0\n", t->tgid, t->pid, pgid,
                    sid);
        if (!ended && t->mm) {
            const page_counts c = count_pages(t);
            const unsigned long rss_file = c.shared - c.shmem, rss_anon = c.resident - c.shared;
            // (The program's code as far as it is mapped executable; the
            // rest of the executable maps are its libraries'.)
            const unsigned long text = std::min(c.text, c.exec);
            const struct {
                const char* name;
                unsigned long pages;
            } lines[] = {
                {"VmPeak", c.peak_size},    {"VmSize", c.size},        {"VmLck", 0},
                {"VmPin", 0},               {"VmHWM", c.peak_resident}, {"VmRSS", c.resident},
                {"RssAnon", rss_anon},      {"RssFile", rss_file},     {"RssShmem", c.shmem},
                {"VmData", c.data - std::min(c.data, c.stack)}, {"VmStk", c.stack}, {"VmExe", text},
                {"VmLib", c.exec - text},   {"VmPTE", c.tables},       {"VmSwap", 0},
                {"HugetlbPages", 0},
            };
            for (const auto& l : lines) proc_printf(d, "%s:\t%8lu kB\n", l.name, l.pages * 4);
            proc_printf(d, "CoreDumping:\t0\nTHP_enabled:\t0\nuntag_mask:\t0xffffffffffffffff\n");
        }
        sigset_t_ pending = 0, shared_pending = 0, ignored = 0, caught = 0;
        if (struct sighand* sh = t->sighand ? t->sighand : t->ended_sighand) {
            lock(&sh->lock);
            pending = ended ? 0 : t->pending;
            shared_pending = g->pending;
            ignored = signal_bits(sh, true);
            caught = signal_bits(sh, false);
            unlock(&sh->lock);
        }
        proc_printf(d, "Threads:\t%ld\nSigQ:\t%lu/%llu\n", threads, queued, (unsigned long long)queue_limit);
        proc_printf(d, "SigPnd:\t%016llx\nShdPnd:\t%016llx\nSigBlk:\t%016llx\nSigIgn:\t%016llx\nSigCgt:\t%016llx\n",
                    (unsigned long long)pending, (unsigned long long)shared_pending, (unsigned long long)t->blocked,
                    (unsigned long long)ignored, (unsigned long long)caught);
        uint64_t effective, permitted;
        task_capabilities(t, &effective, &permitted);
        proc_printf(d, "CapInh:\t%016llx\nCapPrm:\t%016llx\nCapEff:\t%016llx\nCapBnd:\t%016llx\nCapAmb:\t%016llx\n",
                    0ull, (unsigned long long)permitted, (unsigned long long)effective, (unsigned long long)kAllCapabilities, 0ull);
        proc_printf(d, "NoNewPrivs:\t0\nSeccomp:\t0\nSeccomp_filters:\t0\nSpeculation_Store_Bypass:\tunknown\n"
                       "SpeculationIndirectBranch:\tunsupported\n");
        append_cpus(d, t);
        proc_printf(d, "Mems_allowed:\t1\nMems_allowed_list:\t0\n");
        unsigned long voluntary = t->ended_switches[0], forced = t->ended_switches[1];
        if (!ended) host_switches(__atomic_load_n(&t->host_tid, __ATOMIC_RELAXED), &voluntary, &forced);
        proc_printf(d, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", voluntary, forced);
        return 0;
    });
}

// The thread's name, as it is (a newline written into it too).
static int show_comm(struct proc_entry* e, struct proc_data* d) {
    return with_task_or_ended(e->pid, [&](struct task* t) {
        proc_printf(d, "%.*s\n", (int)strnlen(t->comm, sizeof t->comm), t->comm);
        return 0;
    });
}

// A write names the thread by its first 15 bytes, as PR_SET_NAME does.
static int update_comm(struct proc_entry* e, struct proc_data* d) {
    return with_task(e->pid, [&](struct task* t) {
        memset(t->comm, 0, sizeof t->comm);
        memcpy(t->comm, d->data, std::min(d->size, sizeof t->comm - 1));
        return 0;
    });
}

static int show_mountinfo(struct proc_entry* e, struct proc_data* d);
static int show_pid_mounts(struct proc_entry* e, struct proc_data* d);

extern struct proc_children proc_net_children;

// A process's members; a thread's folder (task/TID) has the same but
// task/, which is last for that.
static struct proc_dir_entry proc_pid_members[] = {
    {.name = "auxv", .show = show_auxv},
    {.name = "cmdline", .show = show_cmdline},
    {.name = "comm", .mode = guest::S_IFREG_ | 0644, .show = show_comm, .update = update_comm},
    {.name = "cwd", .mode = guest::S_IFLNK_, .readlink = readlink_cwd},
    {.name = "exe", .mode = guest::S_IFLNK_, .readlink = readlink_exe},
    {.name = "fd", .mode = guest::S_IFDIR_, .readdir = readdir_fd},
    {.name = "maps", .show = show_maps},
    {.name = "mem", .mode = guest::S_IFREG_ | 0600, .pread = pread_mem, .pwrite = pwrite_mem},
    {.name = "mountinfo", .show = show_mountinfo},
    {.name = "mounts", .show = show_pid_mounts},
    {.name = "net", .mode = guest::S_IFDIR_, .children = &proc_net_children},
    {.name = "stat", .show = show_stat},
    {.name = "statm", .show = show_statm},
    {.name = "status", .show = show_status},
    {.name = "task", .mode = guest::S_IFDIR_, .readdir = readdir_task, .lookup = lookup_task},
};
constexpr size_t PID_MEMBERS = sizeof(proc_pid_members) / sizeof(proc_pid_members[0]);
static struct proc_children proc_pid_children = {PID_MEMBERS, proc_pid_members};

extern struct proc_children proc_thread_net_children;

// A thread's members are descriptions of their own, each learning its
// place below the thread's folder (its path names task/TID), and so are
// the members of its fd/ and net/.
static struct proc_dir_entry proc_thread_members[PID_MEMBERS - 1];
static struct proc_children proc_thread_children = {PID_MEMBERS - 1, [] {
    for (size_t i = 0; i + 1 < PID_MEMBERS; i++) {
        proc_thread_members[i] = proc_pid_members[i];
        if (proc_thread_members[i].readdir == readdir_fd) proc_thread_members[i].readdir = readdir_thread_fd;
        if (proc_thread_members[i].children == &proc_net_children)
            proc_thread_members[i].children = &proc_thread_net_children;
    }
    return proc_thread_members;
}()};

struct proc_dir_entry proc_fd_link = {.mode = guest::S_IFLNK_, .getname = fd_getname, .readlink = readlink_fd};
struct proc_dir_entry proc_thread_fd_link = proc_fd_link;
// task/TID: the thread's own folder, as on Linux.
struct proc_dir_entry proc_thread_dir = {
    .mode = guest::S_IFDIR_, .getname = pid_getname, .children = &proc_thread_children};
static struct proc_dir_entry proc_pid_dir = {
    .mode = guest::S_IFDIR_, .getname = pid_getname, .children = &proc_pid_children};

// ---- system files ----

static int show_cpuinfo(struct proc_entry*, struct proc_data* d) {
    unsigned n = guest_cpu_count();
    for (unsigned i = 0; i < n; i++) {
        proc_printf(d, "processor\t: %u\n", i);
        proc_printf(d, "BogoMIPS\t: 48.00\n");
        proc_printf(d, "Features\t: fp asimd evtstrm aes pmull atomics fphp asimdhp\n");
        proc_printf(d, "CPU implementer\t: 0x00\n");
        proc_printf(d, "CPU architecture: 8\n");
        proc_printf(d, "CPU variant\t: 0x0\n");
        proc_printf(d, "CPU part\t: 0x000\n");
        proc_printf(d, "CPU revision\t: 0\n");
        proc_printf(d, "\n");
    }
    return 0;
}

static int show_meminfo(struct proc_entry*, struct proc_data* d) {
    struct mem_usage m = get_mem_usage();
    const uint64_t cap = 0x100000000ull;
    unsigned long long total = (m.total > cap ? cap : m.total) / 1000;
    unsigned long long free_kb = (m.free > cap ? cap : m.free) / 1000;
    proc_printf(d, "%s%8llu kB\n", "MemTotal:       ", total);
    proc_printf(d, "%s%8llu kB\n", "MemFree:        ", free_kb);
    proc_printf(d, "%s%8llu kB\n", "MemShared:      ", free_kb);
    for (const char* label : {"Shmem:          ", "Buffers:        ", "Cached:         ", "SwapTotal:      ",
                              "SwapFree:       ", "Dirty:          ", "Writeback:      ", "AnonPages:      ",
                              "Mapped:         ", "Slab:           "})
        proc_printf(d, "%s%8llu kB\n", label, 0ull);
    return 0;
}

static void append_escaped(struct proc_data* d, const char* s) {
    for (; *s; s++) {
        if (*s == ' ' || *s == '\t' || *s == '\\')
            proc_printf(d, "\\%03o", (unsigned)(unsigned char)*s);
        else
            proc_buf_append(d, s, 1);
    }
}

// The kernel path of a task's root ("" for the namespace's own root), or
// an error.
static int root_path_of(int pid, std::string* out) {
    struct fd* root = nullptr;
    int err = with_task(pid, [&](struct task* t) {
        if (!t->fs) return -ENOENT;
        lock(&t->fs->lock);
        root = t->fs->root ? fd_retain(t->fs->root) : nullptr;
        unlock(&t->fs->lock);
        return 0;
    });
    if (err < 0) return err;
    out->clear();
    if (!root) return 0;
    fd_ref held(root);
    char path[MAX_PATH];
    if ((err = generic_getpath(root, path)) < 0) return err;
    if (strcmp(path, "/") != 0) *out = path;
    return 0;
}

// The mounts a task sees, as it names them: mount points inside its root,
// relative to it (others are left out); host folders behind a mount are
// no business of the guest, so a source that is a host path shows as the
// file system's name and options naming host paths are left out.
struct mount_row {
    std::string point, source, fs, options;
    int flags;
};
static std::vector<mount_row> visible_mounts(const std::string& root) {
    std::vector<mount_row> rows;
    lock(&mounts_lock);
    for (list* l = mounts.next; l && l != &mounts; l = l->next) {
        struct mount* m = klist_entry(l, struct mount, mounts);
        char below[MAX_PATH];
        snprintf(below, sizeof(below), "%s", m->point);
        if (!root.empty() && !path_below_root(root.c_str(), below)) continue;
        std::string point = below[0] ? below : "/";
        mount_row r;
        r.point = point;
        r.fs = m->fs->name ? m->fs->name : "";
        r.source = m->source && m->source[0] != '/' ? m->source : r.fs;
        r.flags = m->flags;
        if (m->info) {
            std::string info = m->info, part;
            for (size_t at = 0; at <= info.size();) {
                size_t end = info.find(',', at);
                if (end == std::string::npos) end = info.size();
                part = info.substr(at, end - at);
                if (!part.empty() && part.find('/') == std::string::npos) r.options += "," + part;
                at = end + 1;
            }
        }
        rows.push_back(r);
    }
    unlock(&mounts_lock);
    // The table keeps the newest first (the longest match wins); Linux
    // lists mounts in the order they were made.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

static void append_flags(struct proc_data* d, int flags) {
    proc_printf(d, "%s", flags & 1 ? "ro" : "rw");
    if (flags & 2) proc_printf(d, "%snosuid", ",");
    if (flags & 4) proc_printf(d, "%snodev", ",");
    if (flags & 8) proc_printf(d, "%snoexec", ",");
}

static int show_mounts_of(int pid, struct proc_data* d) {
    std::string root;
    if (int err = root_path_of(pid, &root); err < 0) return err;
    for (const mount_row& r : visible_mounts(root)) {
        append_escaped(d, r.source.c_str());
        proc_buf_append(d, " ", 1);
        append_escaped(d, r.point.c_str());
        proc_printf(d, " %s ", r.fs.c_str());
        append_flags(d, r.flags);
        proc_printf(d, "%s 0 0\n", r.options.c_str());
    }
    return 0;
}

static int show_pid_mounts(struct proc_entry* e, struct proc_data* d) { return show_mounts_of(e->pid, d); }

// mountinfo: mount ids in table order, each one's parent the closest mount
// above its point (the first is its own parent).
static int show_mountinfo(struct proc_entry* e, struct proc_data* d) {
    std::string root;
    if (int err = root_path_of(e->pid, &root); err < 0) return err;
    std::vector<mount_row> rows = visible_mounts(root);
    for (size_t i = 0; i < rows.size(); i++) {
        size_t parent = i, best = 0;
        for (size_t j = 0; j < rows.size(); j++) {
            const std::string& p = rows[j].point;
            if (j == i || p.size() >= rows[i].point.size()) continue;
            const bool above = p == "/" || (rows[i].point.compare(0, p.size(), p) == 0 && rows[i].point[p.size()] == '/');
            if (above && p.size() + 1 > best) {
                best = p.size() + 1;
                parent = j;
            }
        }
        proc_printf(d, "%zu %zu 0:%zu / ", 20 + i, 20 + parent, 20 + i);
        append_escaped(d, rows[i].point.c_str());
        proc_buf_append(d, " ", 1);
        append_flags(d, rows[i].flags);
        proc_printf(d, " - %s ", rows[i].fs.c_str());
        append_escaped(d, rows[i].source.c_str());
        proc_printf(d, " %s%s\n", rows[i].flags & 1 ? "ro" : "rw", rows[i].options.c_str());
    }
    return 0;
}

// /proc/self names the caller's process (its thread group), as on Linux,
// whichever of its threads asks; /proc/thread-self the caller's own
// thread's folder in it.
static int readlink_self(struct proc_entry*, char* buf) {
    snprintf(buf, MAX_PATH, "%d", current ? current->tgid : 0);
    return 0;
}

static int readlink_thread_self(struct proc_entry*, char* buf) {
    snprintf(buf, MAX_PATH, "%d/task/%d", current ? current->tgid : 0, current ? current->pid : 0);
    return 0;
}

// /proc/mounts and /proc/net are the caller's process's, by links into
// /proc/self, as on Linux.
static int readlink_into_self(struct proc_entry* e, char* buf) {
    snprintf(buf, MAX_PATH, "self/%s", e->meta->name);
    return 0;
}

// The totals, then a line per processor (the host's totals shared out
// evenly): libuv counts the processors by these lines.
static int show_stat_file(struct proc_entry*, struct proc_data* d) {
    struct cpu_usage c = get_cpu_usage();
    const unsigned n = guest_cpu_count();
    auto line = [&](const char* name, unsigned long long div) {
        proc_printf(d, "%s %llu %llu %llu %llu 0 0 0 0 0 0\n", name, (unsigned long long)c.user_ticks / div,
                    (unsigned long long)c.nice_ticks / div, (unsigned long long)c.system_ticks / div,
                    (unsigned long long)c.idle_ticks / div);
    };
    line("cpu ", 1);
    for (unsigned i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof(name), "cpu%u", i);
        line(name, n);
    }
    proc_printf(d, "btime %ld\n", (long)time(nullptr) - (long)get_uptime().uptime_ticks);
    return 0;
}

static int show_uptime(struct proc_entry*, struct proc_data* d) {
    unsigned long u = (unsigned long)get_uptime().uptime_ticks * 100;
    proc_printf(d, "%lu.%lu %lu.%lu\n", u / 100, u % 100, u / 100, u % 100);
    return 0;
}

static int show_version(struct proc_entry*, struct proc_data* d) {
    utsname_ u;
    do_uname(&u);
    proc_printf(d, "%s version %s %s\n", u.sysname, u.release, u.version);
    return 0;
}

// The guest sees one loopback interface (as the route netlink socket
// reports it); its counters are not kept.
static int show_net_dev(struct proc_entry*, struct proc_data* d) {
    proc_printf(d, "Inter-|   Receive                                                |  Transmit\n");
    proc_printf(d, " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                   "fifo colls carrier compressed\n");
    proc_printf(d, "    lo: %7d %7d %4d %4d %4d %5d %10d %9d %8d %7d %4d %4d %4d %5d %7d %10d\n", 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 0, 0, 0, 0);
    return 0;
}
static int show_if_inet6(struct proc_entry*, struct proc_data* d) {
    proc_printf(d, "00000000000000000000000000000001 01 80 10 80       lo\n");
    return 0;
}
static int show_net_route(struct proc_entry*, struct proc_data* d) {
    proc_printf(d, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    return 0;
}

static struct proc_dir_entry proc_net_members[] = {
    {.name = "dev", .show = show_net_dev, .inode = 2, .network = true},
    {.name = "if_inet6", .show = show_if_inet6, .inode = 3, .network = true},
    {.name = "route", .show = show_net_route, .inode = 4, .network = true},
};
constexpr size_t NET_MEMBERS = sizeof(proc_net_members) / sizeof(proc_net_members[0]);
static_assert(NET_MEMBERS + 2 == FIRST_HANDED_INODE);
struct proc_children proc_net_children = {NET_MEMBERS, proc_net_members};
// A thread's net/ (the same files, each a description of its own: its
// place is below the thread's folder, and so the path an open one names).
static struct proc_dir_entry proc_thread_net_members[NET_MEMBERS];
struct proc_children proc_thread_net_children = {NET_MEMBERS, [] {
    std::copy(proc_net_members, proc_net_members + NET_MEMBERS, proc_thread_net_members);
    return proc_thread_net_members;
}()};

// ---- /proc/ziv ----

static int show_colors(struct proc_entry*, struct proc_data* d) {
    auto samples = [&](int from, const char* before, const char* after) {
        proc_printf(d, "%s", before);
        for (int c = from; c < from + 8; c++) proc_printf(d, "%s\x1b[%dmzIV\x1b[39m", c == from ? "" : " ", c);
        proc_printf(d, "%s\n", after);
    };
    samples(30, "", "");
    samples(40, "\x1b[7m", "\x1b[0m\x1b[1m");
    samples(90, "", "");
    samples(100, "\x1b[7m", "\x1b[0m");
    return 0;
}

static int show_documents(struct proc_entry*, struct proc_data* d) {
    char* dir = get_documents_directory ? get_documents_directory() : nullptr;
    proc_printf(d, "%s\n", dir ? dir : "");
    free(dir);
    return 0;
}

static int show_ziv_version(struct proc_entry*, struct proc_data* d) {
    proc_printf(d, "%s\n", proc_ziv_version ? proc_ziv_version : "");
    return 0;
}

static void own_getname(struct proc_entry* e, char* buf) { snprintf(buf, PROC_NAME_MAX, "%s", e->name ? e->name : ""); }

// Fetches the keys again into the directory's cache.
static void refresh_keys(struct proc_entry* dir) {
    proc_entry_cleanup(dir);
    char** keys = get_all_defaults_keys ? get_all_defaults_keys() : nullptr;
    if (!keys) return;
    size_t n = 0;
    while (keys[n]) n++;
    dir->names = keys;  // keeps the hook's array; freed entry by entry
    dir->names_count = n;
}

static char* next_key(struct proc_entry* dir, unsigned long* pos) {
    if (*pos == 0) refresh_keys(dir);
    if (*pos >= dir->names_count) return nullptr;
    return dir->names[(*pos)++];
}

extern struct proc_dir_entry proc_default_file, proc_default_link;

static bool readdir_defaults_files(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    char* key = next_key(dir, pos);
    if (!key) return false;
    out->meta = &proc_default_file;
    out->name = strdup(key);
    return out->name != nullptr;
}

static bool readdir_defaults_links(struct proc_entry* dir, unsigned long* pos, struct proc_entry* out) {
    while (char* key = next_key(dir, pos)) {
        char* friendly = get_friendly_name ? get_friendly_name(key) : nullptr;
        if (!friendly) continue;
        out->meta = &proc_default_link;
        out->name = friendly;
        return true;
    }
    return false;
}

static int show_default(struct proc_entry* e, struct proc_data* d) {
    char* data = nullptr;
    size_t len = 0;
    if (!get_user_default || !get_user_default(e->name, &data, &len)) return -EIO;
    if (data) proc_buf_append(d, data, len);
    free(data);
    return 0;
}

static int update_default(struct proc_entry* e, struct proc_data* d) {
    if (!set_user_default || !set_user_default(e->name, d->data ? d->data : "", d->size)) return -EIO;
    return 0;
}

static int unlink_default(struct proc_entry* e) {
    return remove_user_default && remove_user_default(e->name) ? 0 : -EIO;
}

static int readlink_default(struct proc_entry* e, char* buf) {
    char* key = get_underlying_name ? get_underlying_name(e->name) : nullptr;
    if (!key) return -EIO;
    snprintf(buf, MAX_PATH, "../.defaults/%s", key);
    free(key);
    return 0;
}

static int unlink_default_link(struct proc_entry* e) {
    char* key = get_underlying_name ? get_underlying_name(e->name) : nullptr;
    if (!key) return -EIO;
    bool ok = remove_user_default && remove_user_default(key);
    free(key);
    return ok ? 0 : -EIO;
}

struct proc_dir_entry proc_default_file = {.mode = guest::S_IFREG_ | 0666,
                                           .getname = own_getname,
                                           .show = show_default,
                                           .update = update_default,
                                           .unlink = unlink_default};
struct proc_dir_entry proc_default_link = {
    .mode = guest::S_IFLNK_, .getname = own_getname, .readlink = readlink_default, .unlink = unlink_default_link};

static struct proc_dir_entry proc_ziv_members[] = {
    {.name = "colors", .show = show_colors},
    {.name = ".defaults", .mode = guest::S_IFDIR_, .readdir = readdir_defaults_files},
    {.name = "defaults", .mode = guest::S_IFDIR_, .readdir = readdir_defaults_links},
    {.name = "documents", .show = show_documents},
    {.name = "version", .show = show_ziv_version},
};
static struct proc_children proc_ziv_children = {sizeof(proc_ziv_members) / sizeof(proc_ziv_members[0]),
                                                 proc_ziv_members};

static struct proc_dir_entry proc_root_members[] = {
    {.name = "cpuinfo", .show = show_cpuinfo},
    {.name = "ziv", .mode = guest::S_IFDIR_, .children = &proc_ziv_children},
    {.name = "meminfo", .show = show_meminfo},
    {.name = "mounts", .mode = guest::S_IFLNK_, .readlink = readlink_into_self},
    {.name = "net", .mode = guest::S_IFLNK_, .readlink = readlink_into_self},
    {.name = "self", .mode = guest::S_IFLNK_, .readlink = readlink_self},
    {.name = "thread-self", .mode = guest::S_IFLNK_, .readlink = readlink_thread_self},
    {.name = "stat", .show = show_stat_file},
    {.name = "uptime", .show = show_uptime},
    {.name = "version", .show = show_version},
};
constexpr unsigned long ROOT_FIXED = sizeof(proc_root_members) / sizeof(proc_root_members[0]);

static bool proc_root_readdir(struct proc_entry*, unsigned long* pos, struct proc_entry* out) {
    if (*pos < ROOT_FIXED) {
        out->meta = &proc_root_members[*pos];
        (*pos)++;
        return true;
    }
    // (A place past the last id, as a seek may leave, is the end.)
    if (*pos - ROOT_FIXED >= (unsigned long)MAX_PID) return false;
    int found = 0;
    lock(&pids_lock);
    // Only processes are listed, as on Linux: a thread's directory is
    // reached by its id (and under its process's task/) but not listed, so
    // a walk of /proc does not meet threads that come and go beneath it.
    // (Zombies too, as ps lists them.)
    for (int id = (int)(*pos - ROOT_FIXED + 1); id <= MAX_PID; id++) {
        struct task* t = pid_get_task_zombie(id);
        if (t && t->pid == t->tgid) {
            found = id;
            break;
        }
    }
    unlock(&pids_lock);
    if (!found) return false;
    out->meta = &proc_pid_dir;
    out->pid = found;
    *pos = (unsigned long)found + ROOT_FIXED;
    return true;
}

// Any task's directory by its id, a thread's included (the listing names
// processes only), and a zombie's.
static int proc_root_lookup_pid(struct proc_entry*, const char* name, struct proc_entry* out) {
    const int id = proc_name_id(name);
    if (id < 0) return -1;
    lock(&pids_lock);
    bool there = id > 0 && pid_get_task_zombie(id) != nullptr;
    unlock(&pids_lock);
    if (!there) return 0;
    *out = proc_entry{};
    out->meta = &proc_pid_dir;
    out->pid = id;
    proc_entry_adopt(&proc_root, out);
    return 1;
}

struct proc_dir_entry proc_root = {
    .name = "", .mode = guest::S_IFDIR_, .readdir = proc_root_readdir, .lookup = proc_root_lookup_pid, .inode = 1};

// ---- file-system operations ----

// The description the /proc/PID/fd link at `path` is of, held; nullptr
// when it is no such link.
static struct fd* link_target(const char* path) {
    struct proc_entry e;
    if (proc_lookup(path, &e) < 0) return nullptr;
    struct fd* target = nullptr;
    if (e.meta == &proc_fd_link || e.meta == &proc_thread_fd_link) {
        with_task_fd(e.pid, e.fd, [&](struct fd* f) {
            target = fd_retain(f);
            return 0;
        });
    }
    proc_entry_cleanup(&e);
    return target;
}

// The description a /proc/PID/fd link at `path` names when it names no
// place in the tree (a pipe, a socket, a removed file), held; nullptr
// otherwise.
static struct fd* anonymous_link_target(const char* path) {
    struct fd* target = link_target(path);
    if (!target) return nullptr;
    char name[MAX_PATH];
    if (generic_getpath(target, name) == 0 && name[0] == '/') {
        fd_close(target);
        return nullptr;
    }
    return target;
}

struct fd* proc_link_object(const char* path) { return anonymous_link_target(path); }

bool proc_link_removed(const char* path) {
    fd_ref target(link_target(path));
    char rel[MAX_PATH];
    return target && fd_mount_path(target.get(), rel) == 1;
}

int proc_stat_anonymous(const char* path, statbuf* out) {
    struct fd* target = anonymous_link_target(path);
    if (!target) return 1;
    // (Asked outside the task's locks, as an fstat of the descriptor is.)
    fd_ref held(target);
    *out = statbuf{};
    return target->mount->fs->fstat ? target->mount->fs->fstat(target, out) : -ENOENT;
}

struct fd* proc_open_anonymous(const char* path, int flags) {
    struct fd* target = anonymous_link_target(path);
    if (!target) return nullptr;
    // (Opened outside the task's locks: a pipe's open may wait for its
    // other side.)
    fd_ref held(target);
    if (target->mount && target->mount->fs->reopen) return generic_reopen(target, flags);
    if (flags & guest::O_DIRECTORY_) return ERR_PTR<struct fd>(-ENOTDIR);
    if (target->type == guest::S_IFIFO_ && target->real_fd >= 0) return pipe_reopen(target, flags);
    return memory_file_reopen(target, flags);
}

extern const struct fd_ops procfs_fdops;

static struct fd* proc_open(struct mount*, const char* path, int, int) {
    struct proc_entry e;
    int err = proc_lookup(path, &e);
    if (err < 0) return ERR_PTR<struct fd>(err);
    struct fd* f = fd_create(&procfs_fdops);
    auto* held = (struct proc_entry*)malloc(sizeof(struct proc_entry));
    if (!f || !held) {
        free(held);
        if (f) fd_close(f);
        proc_entry_cleanup(&e);
        return ERR_PTR<struct fd>(-ENOMEM);
    }
    *held = e;
    f->proc.entry = held;
    f->proc.data = nullptr;
    return f;
}

static int proc_close(struct fd* f) {
    if (f->proc.entry) {
        proc_entry_cleanup(f->proc.entry);
        free(f->proc.entry);
        f->proc.entry = nullptr;
    }
    if (f->proc.data) {
        free(f->proc.data->data);
        free(f->proc.data);
        f->proc.data = nullptr;
    }
    return 0;
}

static int proc_stat(struct mount*, const char* path, statbuf* out) {
    struct proc_entry e;
    int err = proc_lookup(path, &e);
    if (err < 0) return err;
    proc_entry_stat(&e, out);
    proc_entry_cleanup(&e);
    return 0;
}

static int proc_fstat(struct fd* f, statbuf* out) { return proc_entry_stat(f->proc.entry, out); }

// Paths of files (cwd, exe, descriptors) are told as the reader sees them:
// below its own root, whose path is taken off the front.
static void strip_reader_root(char* target) {
    if (target[0] != '/' || !current || !current->fs) return;
    char rootp[MAX_PATH];
    if (fs_root_path(current->fs, rootp) == 0) path_below_root(rootp, target);
}

static int entry_readlink(struct proc_entry* e, char* target) {
    if ((proc_entry_mode(e) & guest::S_IFMT_) != guest::S_IFLNK_ || !e->meta->readlink) return -EINVAL;
    int err = e->meta->readlink(e, target);
    if (err == 0) strip_reader_root(target);
    return err;
}

static ssize_t proc_readlink(struct mount*, const char* path, char* buf, size_t size) {
    struct proc_entry e;
    int err = proc_lookup(path, &e);
    if (err < 0) return err;
    char target[MAX_PATH] = "";
    err = entry_readlink(&e, target);
    proc_entry_cleanup(&e);
    if (err < 0) return err;
    size_t n = strlen(target);
    if (n > size) n = size;
    memcpy(buf, target, n);
    return (ssize_t)n;
}

static int proc_unlink(struct mount*, const char* path) {
    struct proc_entry e;
    int err = proc_lookup(path, &e);
    if (err < 0) return err;
    err = e.meta->unlink ? e.meta->unlink(&e) : -EPERM;
    proc_entry_cleanup(&e);
    return err;
}

static int proc_getpath(struct fd* f, char* buf) {
    struct proc_entry* e = f->proc.entry;
    // Names from the entry up to the root, then written root first. Only the
    // entry itself can be named by its pid/fd/own name; its ancestors are
    // either fixed descriptions or the process directory of the same pid.
    char names[16][PROC_NAME_MAX];
    int n = 0;
    struct proc_entry walk = *e;
    for (struct proc_dir_entry* m = e->meta; m && m != &proc_root; m = m->parent) {
        if (n == 16) return -ENAMETOOLONG;
        walk.meta = m;
        proc_entry_getname(&walk, names[n++]);
        // A thread's folder is below its process's.
        if (m == &proc_thread_dir && walk.tgid) walk.pid = walk.tgid;
    }
    size_t len = 0;
    buf[0] = '\0';
    for (int i = n - 1; i >= 0; i--) {
        size_t l = strlen(names[i]);
        if (len + 1 + l > MAX_PATH - 1) return -ENAMETOOLONG;
        buf[len++] = '/';
        memcpy(buf + len, names[i], l + 1);
        len += l;
    }
    return 0;
}

// Regenerates the whole text of a file into the descriptor's buffer.
static int regenerate(struct fd* f) {
    struct proc_entry* e = f->proc.entry;
    if (!e->meta->show) return -EINVAL;
    if (!f->proc.data) {
        auto* d = (struct proc_data*)calloc(1, sizeof(struct proc_data));
        char* mem = d ? (char*)malloc(4096) : nullptr;
        if (!mem) {
            free(d);
            return -ENOMEM;
        }
        d->data = mem;
        d->capacity = 4096;
        f->proc.data = d;
    }
    f->proc.data->size = 0;
    return e->meta->show(e, f->proc.data);
}

// Reads and seeks are called with the descriptor's lock held (it guards the
// buffer the text is made in).
static ssize_t proc_pread(struct fd* f, void* buf, size_t size, int64_t off) {
    struct proc_entry* e = f->proc.entry;
    if (e->meta->pread) return e->meta->pread(e, buf, size, off);
    if (is_dir(e)) return -EISDIR;
    int err = regenerate(f);
    size_t n = 0;
    if (err == 0 && off >= 0 && (uint64_t)off < f->proc.data->size) {
        n = f->proc.data->size - (size_t)off;
        if (n > size) n = size;
        memcpy(buf, f->proc.data->data + off, n);
    }
    return err < 0 ? err : (ssize_t)n;
}

static ssize_t proc_pwrite(struct fd* f, const void* buf, size_t size, int64_t off) {
    struct proc_entry* e = f->proc.entry;
    if (is_dir(e)) return -EISDIR;
    if (e->meta->pwrite) return e->meta->pwrite(e, buf, size, off);
    if (!e->meta->update) return -EPERM;
    struct proc_data d = {(char*)buf, size, size};
    int err = e->meta->update(e, &d);
    return err < 0 ? err : (ssize_t)size;
}

// A folder's place is one in its listing (a place a listing gave resumes
// it there); it counts as of size 0, as on Linux.
static int64_t proc_seek(struct fd* f, int64_t off, int whence) {
    struct proc_entry* e = f->proc.entry;
    uint64_t size = 0;
    if (e->meta->pread) {
        if (whence == 2 || (whence == 0 && off < 0)) return -EINVAL;
    } else if (!is_dir(e)) {
        int err = regenerate(f);
        size = err == 0 ? f->proc.data->size : 0;
        if (err < 0) return err;
    }
    int err = generic_seek(f, off, whence, size);
    return err < 0 ? err : (int64_t)f->offset;
}

// Every listing gives "." and ".." first, at places 0 and 1; the members
// follow, each at its place among them (as its directory counts it) plus 2.
// Each record has the type and inode number a stat of the entry gives.
constexpr unsigned long DOT_ENTRIES = 2;

static int proc_readdir(struct fd* f, dir_entry* out) {
    struct proc_entry* e = f->proc.entry;
    if (!is_dir(e)) return -ENOTDIR;
    if (f->offset < DOT_ENTRIES) {
        // The parent of the root is the root; any other's is a fixed
        // description or the process directory of the same pid (a thread
        // folder's, task/ of its process's).
        struct proc_dir_entry* up = f->offset == 1 ? e->meta->parent : nullptr;
        const int32_t up_pid = e->meta == &proc_thread_dir && e->tgid ? e->tgid : e->pid;
        const struct proc_entry parent = {.meta = up, .pid = up == &proc_root ? 0 : up_pid};
        out->inode = proc_entry_inode(up ? &parent : e);
        snprintf(out->name, sizeof(out->name), "%s", f->offset == 0 ? "." : "..");
        out->type = guest::DT_DIR_;
        f->offset++;
        return 1;
    }
    unsigned long pos = (unsigned long)f->offset - DOT_ENTRIES;
    struct proc_entry member;
    if (!proc_dir_read(e, &pos, &member)) return 0;
    f->offset = pos + DOT_ENTRIES;
    out->inode = proc_entry_inode(&member);
    out->type = guest::dt_of_mode(proc_entry_mode(&member));
    char name[PROC_NAME_MAX];
    proc_entry_getname(&member, name);
    snprintf(out->name, sizeof(out->name), "%s", name);
    proc_entry_cleanup(&member);
    return 1;
}

extern const struct fd_ops procfs_fdops;

bool procfs_text_only(const struct fd* f) {
    if (f->ops != &procfs_fdops) return false;
    struct proc_entry* e = f->proc.entry;
    return e && e->meta && !is_dir(e) && !e->meta->pread && !e->meta->pwrite && !e->meta->update;
}

const struct fd_ops procfs_fdops = {
    .pread = proc_pread,
    .pwrite = proc_pwrite,
    .lseek = proc_seek,
    .readdir = proc_readdir,
    .close = proc_close,
};

const struct fs_ops procfs = {
    .name = "proc",
    .magic = 0x9fa0,
    .open = proc_open,
    .readlink = proc_readlink,
    .unlink = proc_unlink,
    .stat = proc_stat,
    .fstat = proc_fstat,
    .getpath = proc_getpath,
};
