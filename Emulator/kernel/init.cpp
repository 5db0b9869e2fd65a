// Kernel start: mounting the root, the first process (init), the children
// of init that the embedding application starts as jobs, and their
// standard streams.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

// Builds tasks piece by piece: construct_task gives a task its own group, session, memory, signal
// handlers, descriptor table and root directory, and start_first_process or adopt_new_init_child
// then makes it current. The stdio makers fill slots 0 to 2 of current's table, so they come after
// one of those two calls. The root is mounted before any of this, as construct_task opens "/". The
// limits here are copied slot by slot into each new group, with UINT64_MAX standing for no limit.
static const struct {
    uint64_t cur, max;
} init_rlimits[16] = {
    {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {134217728, UINT64_MAX},
    {0, UINT64_MAX},          {UINT64_MAX, UINT64_MAX}, {1024, 1024},             {1024, 4096},
    {65536, 65536},           {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {1024, 1024},
    {819200, 819200},         {0, 0},                   {0, 0},                   {UINT64_MAX, UINT64_MAX},
};

void set_console_device(uint32_t major, uint32_t minor) {
    console_major = major;
    console_minor = minor;
}

int mount_root(const struct fs_ops* fs, const char* host_path) {
    char* real = realpath(host_path, nullptr);
    if (!real) return errno_map();
    int err = do_mount(fs, real, "", "", 0);
    // realpath allocated this buffer because its second argument was null, so it is freed here
    // whether or not the mount succeeded.
    free(real);
    return err;
}

struct task* construct_task(struct task* parent) {
    struct task* t = task_create_(parent);
    if (!t) return ERR_PTR<struct task>(-ENOMEM);
    auto* g = (struct tgroup*)calloc(1, sizeof(struct tgroup));
    if (!g) return ERR_PTR<struct task>(-ENOMEM);
    klist_init(&g->threads);
    klist_init(&g->session);
    klist_init(&g->pgroup);
    klist_init(&g->queue);
    klist_add_head(&g->threads, &t->group_links);
    g->leader = t;
    lock_init(&g->lock);
    lock_init(&g->timers_lock);
    lock_init(&g->timer_table_lock);
    cond_init(&g->child_exit);
    cond_init(&g->stopped_cond);
    for (int i = 0; i < 16; i++) {
        g->limits[i].cur = init_rlimits[i].cur;
        g->limits[i].max = init_rlimits[i].max;
    }
    g->personality = 0x40000;
    g->last_active = monotonic_ns();
    ziv_live_guest_procs.fetch_add(1);
    t->group = g;
    // The new task leads its own group, so both ids are the same number.
    t->tgid = t->pid;
    // The lock is taken here, so a caller must not already hold pids_lock.
    lock(&pids_lock);
    task_setsid(t);
    unlock(&pids_lock);

    struct mm* m = mm_new();
    if (!m) return ERR_PTR<struct task>(-ENOMEM);
    t->mm = m;
    t->mem = &m->mem;
    t->cpu.mmu = &m->mem.mmu;
    t->sighand = sighand_new();
    if (!t->sighand) return ERR_PTR<struct task>(-ENOMEM);
    struct fdtable* files = fdtable_new(3);
    if (IS_ERR(files)) return ERR_PTR<struct task>(PTR_ERR(files));
    t->files = files;
    t->fs = fs_info_new();
    if (!t->fs) return ERR_PTR<struct task>(-ENOMEM);
    t->fs->umask = 022;

    struct task* saved = current;
    // generic_open takes no task argument, so the new task stands in as current while its root is
    // opened. The caller's task is put back before the result is checked, which keeps a failed
    // open from leaving current on a half-built task.
    current = t;
    struct fd* root = generic_open("/", 0, 0);
    current = saved;
    if (IS_ERR(root)) return ERR_PTR<struct task>(PTR_ERR(root));
    t->fs->root = root;
    // The root and the working directory are the same open directory but two holders, so the
    // second takes a reference of its own.
    t->fs->pwd = fd_retain(root);
    return t;
}

int start_first_process() {
    install_sigusr1_handler();
    // A write to a pipe whose reader has gone then fails with EPIPE instead of killing the whole
    // host process.
    signal(SIGPIPE, SIG_IGN);
    struct task* t = construct_task(nullptr);
    if (IS_ERR(t)) return (int)PTR_ERR(t);
    strcpy(t->comm, "init");
    current = t;
    return 0;
}

int adopt_new_init_child() {
    lock(&pids_lock);
    struct task* init = pid_get_task(1);
    // Released before construct_task, which takes the same lock for task_setsid.
    unlock(&pids_lock);
    if (!init) return -ESRCH;
    struct task* t = construct_task(init);
    if (IS_ERR(t)) return (int)PTR_ERR(t);
    t->clear_tid = 0;
    t->vfork = nullptr;
    // The child starts with no signal blocked, pending or waited for, whatever task_create_ left
    // in these fields.
    t->blocked = t->pending = t->waiting = 0;
    klist_init(&t->queue);
    t->exit_signal = SIGCHLD_;
    current = t;
    return 0;
}

void discard_new_init_child(struct task* t) {
    struct tgroup* g = t->group;
    unstarted_task_leave_group(t, g);
    unstarted_task_destroy(t, t->mm, t->files, t->fs, t->sighand, "discard");
}

int create_stdio(const char* path, uint32_t major, uint32_t minor) {
    struct fd* f = generic_open(path, guest::O_RDWR_, 0);
    // A path that cannot be opened, or that opens as something other than a character device, is
    // replaced by a descriptor made by hand and bound to the given device numbers through
    // dev_open.
    if (IS_ERR(f) || f->type != guest::S_IFCHR_) {
        if (!IS_ERR(f)) fd_close(f);
        f = adhoc_fd_create(nullptr);
        if (!f) return -ENOMEM;
        f->stat.rdev = guest::dev_make(major, minor);
        f->stat.mode = guest::S_IFCHR_ | 0400;
        f->type = (uint16_t)guest::S_IFCHR_;
        f->flags = guest::O_RDWR_;
        int err = dev_open((int)major, (int)minor, DEV_CHAR, f);
        if (err < 0) {
            fd_close(f);
            return err;
        }
    }
    struct fdtable* t = current->files;
    lock(&t->lock);
    for (int i = 0; i < 3; i++) {
        if ((unsigned)i >= t->size) fdtable_resize(t, (unsigned)i + 1);
        if (t->files[i]) fd_close(t->files[i]);
        // One open file serves all three slots: slot 0 takes over the reference from the open, and
        // slots 1 and 2 add one each, so closing one stream leaves the others open.
        t->files[i] = i == 0 ? f : fd_retain(f);
    }
    unlock(&t->lock);
    return 0;
}

int create_piped_stdio() {
    struct fdtable* t = current->files;
    lock(&t->lock);
    for (int i = 0; i < 3; i++) {
        struct fd* f = adhoc_fd_create(&hostfs_fdops);
        if (!f) {
            unlock(&t->lock);
            return -1;
        }
        f->real_fd = i;
        // The host descriptor stays the host's: closing the guest's must not close it.
        f->real_fd = dup(i);
        struct stat st;
        if (fstat(i, &st) == 0) statbuf_from_host(&f->stat, &st);
        if (S_ISSOCK(st.st_mode) || isatty(i)) {
            f->stat.mode = guest::S_IFCHR_ | 0620;
            f->stat.rdev = 0x8800;
        }
        // Derived after the override above, so a host terminal or socket has the character device
        // type here too, while a pipe stays a pipe.
        f->type = (uint16_t)(f->stat.mode & guest::S_IFMT_);
        f->flags = i == 0 ? guest::O_RDONLY_ : guest::O_WRONLY_;
        if (t->files[i]) fd_close(t->files[i]);
        t->files[i] = f;
    }
    unlock(&t->lock);
    return 0;
}
