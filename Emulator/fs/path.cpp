// Path normalisation (with its cache), permission checks and the generic
// path operations every name-level system call is built on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

bool path_is_normalized(const char* path) {
    if (path[0] == '\0') return true;
    if (path[0] != '/') return false;
    return strstr(path, "//") == nullptr;
}

void path_tidy(char* path) {
    const char* r = path;
    char* w = path;
    bool absolute = *r == '/';
    while (*r) {
        while (*r == '/') r++;
        if (!*r) break;
        const char* end = strchr(r, '/');
        size_t n = end ? (size_t)(end - r) : strlen(r);
        if (n == 1 && r[0] == '.') {
            r += n;
            continue;
        }
        if (w != path || absolute) *w++ = '/';
        memmove(w, r, n);
        w += n;
        r += n;
    }
    if (w == path && absolute) *w++ = '/';
    *w = '\0';
}

bool path_next_component(const char** cursor, char* component, int* err) {
    const char* p = *cursor;
    if (*p == '\0') return false;
    if (*p != '/') die("path_next_component: cursor at '%c'", *p);
    p++;
    const char* end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n >= 256) {
        *err = -ENAMETOOLONG;
        return false;
    }
    memcpy(component, p, n);
    component[n] = '\0';
    *cursor = p + n;
    return true;
}

// ---- cache ----
//
// The key holds the task's root as well as the unresolved path joined to its
// start: two tasks with different roots resolve the same text differently
// (an absolute link target lands under each one's root), so an entry made
// by one must never answer the other.

namespace {
constexpr int CACHE_SLOTS = 512;
struct cache_entry {
    char key[2 * MAX_PATH];
    size_t key_len;
    char value[MAX_PATH];
    uint64_t time;
    uint64_t generation;
    // The folders on the way were searched with these owner and mode
    // changes seen, by this user and group.
    uint64_t attributes;
    uint32_t euid, egid;
    int flags;
    bool valid;
};
cache_entry* cache;
struct lock cache_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
std::atomic<uint64_t> generation{1};
std::atomic<uint64_t> stats[6];
enum { ST_HIT, ST_KEY, ST_GEN, ST_AGE, ST_FLAGS, ST_INVAL };

thread_local bool resolved_through_caller_link = false;

// A lookup made through the kernel is taken as it was for this long: every
// change made through the kernel bumps the generation, and this bounds
// how long a change made on the host behind its back goes unseen.
constexpr uint64_t FRESH_NS = 100000000ull;

// Whether what was filed under generation stored_gen at stored_time still
// holds under gen at now.
bool fresh(uint64_t stored_gen, uint64_t stored_time, uint64_t gen, uint64_t now) {
    return stored_gen == gen && now - stored_time <= FRESH_NS;
}

// Folders passed on the way to a name's last part: not links, and their
// owner and mode for the search check. A run of look-ups of names in the
// same folders (a tree walk, git's index refresh) otherwise asks the file
// system twice per folder per name. Owner and mode changes bump
// attributes_generation, which only these entries watch.
constexpr int FOLDER_SLOTS = 256;
constexpr size_t FOLDER_KEY = 256;
struct folder_entry {
    char key[FOLDER_KEY];
    size_t key_len;
    uint64_t time;
    uint64_t generation;
    uint64_t attributes;
    statbuf st;
    bool valid;
};
folder_entry* folders;
std::atomic<uint64_t> attributes_generation{1};

uint32_t key_hash(const char* key, size_t len) {
    uint32_t h = 5381;
    for (size_t i = 0; i < len; i++) h = h * 33 + (uint32_t)(int32_t)(int8_t)key[i];
    return h % CACHE_SLOTS;
}
}  // namespace

void path_cache_invalidate() {
    generation.fetch_add(1);
    stats[ST_INVAL].fetch_add(1);
}

void path_attributes_changed() { attributes_generation.fetch_add(1); }

// The folder at path (len bytes) as met before under the generations gen
// and attrs, into st.
static bool known_folder(const char* path, size_t len, uint64_t gen, uint64_t attrs, statbuf* st) {
    if (len >= FOLDER_KEY) return false;
    const uint64_t now = monotonic_ns();
    lock(&cache_lock);
    const folder_entry* e = folders ? &folders[key_hash(path, len) % FOLDER_SLOTS] : nullptr;
    const bool hit = e && e->valid && e->key_len == len && fresh(e->generation, e->time, gen, now) && e->attributes == attrs &&
                     memcmp(e->key, path, len) == 0;
    if (hit) *st = e->st;
    unlock(&cache_lock);
    return hit;
}

static void remember_folder(const char* path, size_t len, uint64_t gen, uint64_t attrs, const statbuf& st) {
    if (len >= FOLDER_KEY) return;
    lock(&cache_lock);
    if (!folders) folders = (folder_entry*)calloc(FOLDER_SLOTS, sizeof(folder_entry));
    if (folders) {
        folder_entry& e = folders[key_hash(path, len) % FOLDER_SLOTS];
        memcpy(e.key, path, len);
        e.key_len = len;
        e.time = monotonic_ns();
        e.generation = gen;
        e.attributes = attrs;
        e.st = st;
        e.valid = true;
    }
    unlock(&cache_lock);
}

void path_cache_stats(uint64_t out[6]) {
    for (int i = 0; i < 6; i++) out[i] = stats[i].load();
}

static int getpath_any(struct fd* f, char* out);

// Path of the current task's root ("" when it is "/" or there is none). A
// removed root keeps the path it had last as the limit of "..": it is still
// the root, though that name is another folder's or nothing's now (*removed
// is set).
static int root_text(char* out, bool* removed) {
    out[0] = '\0';
    *removed = false;
    if (!current || !current->fs) return 0;
    struct fs_info* fs = current->fs;
    lock(&fs->lock);
    struct fd* root = fs->root ? fd_retain(fs->root) : nullptr;
    unlock(&fs->lock);
    if (!root) return 0;
    int err = getpath_any(root, out);
    fd_close(root);
    if (err < 0) {
        out[0] = '\0';
        return err;
    }
    *removed = err > 0;
    if (strcmp(out, "/") == 0) out[0] = '\0';
    return 0;
}

// Where a walk is: in a folder its path names, or in a removed one (the
// folder it started from, or the task's root), which holds no names.
enum { IN_PLACE = 0, IN_REMOVED_START = 1, IN_REMOVED_ROOT = 2 };

// Walks path from at_path (the root when null) into out: 0, or where it
// ended when that is a removed folder (IN_REMOVED_*; `inside` is where it
// starts).
static int resolve(const char* at_path, const char* path, char* out, int flags, int depth, const char* root,
                   bool root_removed, int inside) {
    size_t root_len = strlen(root);
    // Loaded before any part is looked at: a change made meanwhile leaves
    // what this lookup learns unremembered.
    const uint64_t gen = generation.load();
    const uint64_t attrs = attributes_generation.load();
    if (path[0] == '\0') return -ENOENT;
    size_t len = 0;
    if (at_path && strcmp(at_path, "/") != 0) {
        size_t n = strlen(at_path);
        if (n > 4093) return -ENAMETOOLONG;
        memcpy(out, at_path, n);
        len = n;
    }
    out[len] = '\0';
    const char* p = path;
    while (*p == '/') p++;
    while (true) {
        if (p[0] == '.' && (p[1] == '/' || p[1] == '\0')) {
            p++;
            while (*p == '/') p++;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
            // A removed folder's ".." is still its parent; the root's is
            // the root itself, removed or not.
            if (len > root_len) {
                while (len > 0 && out[len - 1] != '/') len--;
                if (len > 0) len--;
                out[len] = '\0';
                inside = IN_PLACE;
            }
            if (root_removed && len == root_len) inside = IN_REMOVED_ROOT;
            p += 2;
            while (*p == '/') p++;
            continue;
        }
        if (*p == '\0') return inside;
        // A removed folder holds no names, and its name is another's or
        // nothing's now.
        if (inside != IN_PLACE) return -ENOENT;
        // Append the component.
        if (MAX_PATH - 1 - len < 2) return -ENAMETOOLONG;
        size_t comp_start = len;
        out[len++] = '/';
        while (*p && *p != '/') {
            if (MAX_PATH - 1 - len < 1) return -ENAMETOOLONG;
            out[len++] = *p++;
        }
        out[len] = '\0';
        bool more = *p == '/';
        while (*p == '/') p++;
        bool last = *p == '\0';  // with `more`: a trailing slash, so it must be a directory

        // A trailing slash asks for a folder: the last part is followed even
        // when links are not, and must be one.
        statbuf known{};
        if (more && known_folder(out, len, gen, attrs, &known)) {
            if (access_check(&known, 1) < 0) return -EACCES;
        } else if (!last || more || (flags & N_SYMLINK_FOLLOW)) {
            char probe[MAX_PATH];
            memcpy(probe, out, len + 1);
            struct mount* m = find_mount_and_trim_path(probe);
            if (m->fs->readlink) {
                char target[MAX_PATH];
                ssize_t n = m->fs->readlink(m, probe, target, MAX_PATH - 1);
                if (n >= 0) {
                    // procfs links name the caller's own entries (/proc/self,
                    // /proc/PID/fd/N), so a path through one must not answer
                    // another task from the cache.
                    const bool in_proc = m->fs == &procfs;
                    if (in_proc) resolved_through_caller_link = true;
                    mount_release(m);
                    target[n] = '\0';
                    // (An object with no place in the tree is named by its
                    // kind, "pipe:[N]", where /proc/self names a folder
                    // beside it by a number.)
                    // A removed file is named by its last path and
                    // " (deleted)": the link leads to the file itself, as
                    // the other objects' links do.
                    if (in_proc && last && !more &&
                        (((flags & N_ANONYMOUS_LINK) && target[0] != '/' && strchr(target, ':')) ||
                         ((flags & (N_ANONYMOUS_LINK | N_REMOVED_LINK)) && n > 10 &&
                          strcmp(target + n - 10, " (deleted)") == 0 && proc_link_removed(probe))))
                        continue;
                    if (depth > 4) return -ELOOP;
                    // The target goes on from the root (an absolute one) or
                    // from the link's folder, then the rest of the path.
                    char base[MAX_PATH], next[MAX_PATH];
                    int from = IN_PLACE;
                    if (target[0] == '/') {
                        memcpy(base, root, root_len + 1);
                        if (root_removed) from = IN_REMOVED_ROOT;
                    } else {
                        memcpy(base, out, comp_start);
                        base[comp_start] = '\0';
                    }
                    const size_t bl = strlen(base);
                    size_t nl = (size_t)n;
                    if (bl + 1 + nl > MAX_PATH - 1) return -ENAMETOOLONG;
                    memcpy(next, target, nl + 1);
                    if (*p) {
                        if (bl + nl + 2 + strlen(p) > MAX_PATH - 1) return -ENAMETOOLONG;
                        next[nl++] = '/';
                        strcpy(next + nl, p);
                    } else if (more) {
                        next[nl++] = '/';
                        next[nl] = '\0';
                    }
                    if (next[0] == '\0') strcpy(next, ".");
                    return resolve(bl ? base : nullptr, next, out, flags, depth + 1, root, root_removed, from);
                }
            }
            if (more) {
                statbuf st{};
                int err = m->fs->stat ? m->fs->stat(m, probe, &st) : -ENOENT;
                // procfs answers for the caller (/proc/self), so only what
                // it says is not remembered.
                const bool for_anyone = m->fs != &procfs;
                mount_release(m);
                if (err == 0) {
                    if ((st.mode & guest::S_IFMT_) != guest::S_IFDIR_) return -ENOTDIR;
                    if (for_anyone) remember_folder(out, len, gen, attrs, st);
                    if (access_check(&st, 1) < 0) return -EACCES;
                }
            } else {
                mount_release(m);
            }
        }
    }
}

int path_normalize(struct fd* at, const char* path, char* out, int flags) {
    return path_normalize_itself(at, path, out, flags, nullptr);
}

int path_normalize_itself(struct fd* at, const char* path, char* out, int flags, struct fd** itself) {
    if (path[0] == '\0') return -ENOENT;
    struct fd* start = nullptr;
    if (current && current->fs) {
        struct fs_info* fs = current->fs;
        lock(&fs->lock);
        if (path[0] == '/')
            start = fs->root;
        else if (at == AT_PWD)
            start = fs->pwd;
        else
            start = at;
        if (start) fd_retain(start);
        unlock(&fs->lock);
    } else if (path[0] != '/' && at != AT_PWD && at) {
        start = fd_retain(at);
    }
    fd_ref start_ref(start);

    char root[MAX_PATH];
    bool root_removed;
    root_text(root, &root_removed);

    char start_path[MAX_PATH];
    start_path[0] = '\0';
    int inside = IN_PLACE;
    if (start) {
        // A relative path starts from a folder; a pipe, socket or file has
        // no place in the tree to start from.
        if (path[0] != '/' && start->type && start->type != guest::S_IFDIR_) return -ENOTDIR;
        int err = getpath_any(start, start_path);
        if (err < 0) return err;
        // A removed folder's path is the one it had last: it finds no names,
        // but its ".." is the parent's place that path names.
        if (err > 0) inside = path[0] == '/' ? IN_REMOVED_ROOT : IN_REMOVED_START;
        if (start_path[0] != '/') return -ENOTDIR;
    }
    // (What a walk through a removed folder finds is not remembered: a new
    // folder of its name finds other things by the same key.)
    const bool cacheable = !root_removed && inside == IN_PLACE;

    // key = root NUL start/path
    static thread_local char key[2 * MAX_PATH];
    size_t rl = strlen(root);
    memcpy(key, root, rl);
    key[rl] = '\0';
    char* k = key + rl + 1;
    int kl;
    if (!start || strcmp(start_path, "/") == 0)
        kl = snprintf(k, MAX_PATH, "%s", path);
    else
        kl = snprintf(k, MAX_PATH, "%s/%s", start_path, path);
    if (kl > (int)MAX_PATH - 1) kl = MAX_PATH - 1;
    size_t key_len = rl + 1 + (size_t)kl;

    lock(&cache_lock);
    if (!cache) cache = (cache_entry*)calloc(CACHE_SLOTS, sizeof(cache_entry));
    unlock(&cache_lock);

    uint64_t gen = generation.load();
    const uint64_t attrs = attributes_generation.load();
    const uint32_t uid = current ? current->euid : 0, gid = current ? current->egid : 0;
    uint32_t slot = key_hash(key, key_len);
    uint64_t now = monotonic_ns();
    if (cache && cacheable) {
        lock(&cache_lock);
        cache_entry& e = cache[slot];
        if (!e.valid || e.key_len != key_len || memcmp(e.key, key, key_len) != 0) {
            stats[ST_KEY]++;
        } else if (e.generation != gen) {
            stats[ST_GEN]++;
        } else if (now - e.time > FRESH_NS) {
            stats[ST_AGE]++;
        } else if (e.flags != flags || e.attributes != attrs || e.euid != uid || e.egid != gid) {
            stats[ST_FLAGS]++;
        } else {
            strcpy(out, e.value);
            stats[ST_HIT]++;
            unlock(&cache_lock);
            return 0;
        }
        unlock(&cache_lock);
    }

    resolved_through_caller_link = false;
    int err = resolve(start ? start_path : nullptr, path, out, flags, 0, root, root_removed, inside);
    if (err < 0) return err;
    if (err > 0) {
        // The walk ended in a removed folder (only "." parts, or ".." at a
        // removed root): the folder itself, which no path names.
        if (!itself) return -ENOENT;
        if (err == IN_REMOVED_START) {
            *itself = fd_retain(start);
        } else {
            struct fs_info* fs = current->fs;
            lock(&fs->lock);
            *itself = fs->root ? fd_retain(fs->root) : nullptr;
            unlock(&fs->lock);
            if (!*itself) return -ENOENT;
        }
        return 1;
    }

    if (cache && cacheable && !resolved_through_caller_link) {
        lock(&cache_lock);
        cache_entry& e = cache[slot];
        memcpy(e.key, key, key_len);
        e.key_len = key_len;
        strcpy(e.value, out);
        e.time = monotonic_ns();
        e.generation = gen;
        e.attributes = attrs;
        e.euid = uid;
        e.egid = gid;
        e.flags = flags;
        e.valid = true;
        unlock(&cache_lock);
    }
    return 0;
}

struct mount* find_mount_and_trim_path(char* path) {
    path_tidy(path);
    struct mount* m = mount_find(path);
    size_t n = strlen(m->point);
    memmove(path, path + n, strlen(path + n) + 1);
    return m;
}

bool contains_mount_point(const char* path) {
    size_t n = strlen(path);
    bool found = false;
    lock(&mounts_lock);
    for (list* l = mounts.next; l != &mounts; l = l->next) {
        struct mount* m = klist_entry(l, struct mount, mounts);
        if (strncmp(m->point, path, n) == 0 && (m->point[n] == '/' || m->point[n] == '\0')) {
            found = true;
            break;
        }
    }
    unlock(&mounts_lock);
    return found;
}

int access_check(const statbuf* st, int mask) {
    if (mask == 0 || !current || current->euid == 0) return 0;
    uint32_t bits;
    if (current->euid == st->uid)
        bits = (st->mode >> 6) & 7;
    else if (current->egid == st->gid)
        bits = (st->mode >> 3) & 7;
    else
        bits = st->mode & 7;
    return ((uint32_t)mask & ~bits) ? -EACCES : 0;
}

// The host names a descriptor's file only through a readlink in /proc,
// which every lookup paid up to twice (for the task's root and the folder
// it starts from) and a folder listing once per entry. A folder's path
// changes only by a rename or removal, which bump the generation; procfs
// names its folders for the caller and is asked every time.
int fd_mount_path(struct fd* f, char* rel) {
    if (!f->mount || !f->mount->fs->getpath) return -EBADF;
    if (f->type != guest::S_IFDIR_ || f->mount->fs == &procfs) return f->mount->fs->getpath(f, rel);
    const uint64_t gen = generation.load();
    const uint64_t now = monotonic_ns();
    lock(&cache_lock);
    const bool hit = f->known_path && fresh(f->known_path_generation, f->known_path_time, gen, now);
    if (hit) strcpy(rel, f->known_path);
    unlock(&cache_lock);
    if (hit) return 0;
    const int err = f->mount->fs->getpath(f, rel);
    // (A removed folder's last path is not kept: it names another now.)
    if (err != 0) return err;
    lock(&cache_lock);
    if (!f->known_path) f->known_path = (char*)malloc(MAX_PATH);
    if (f->known_path) {
        strcpy(f->known_path, rel);
        f->known_path_generation = gen;
        f->known_path_time = now;
    }
    unlock(&cache_lock);
    return 0;
}

// The kernel path of f; 1 for one removed since, with its last path.
static int getpath_any(struct fd* f, char* out) {
    char rel[MAX_PATH];
    const int gone = fd_mount_path(f, rel);
    if (gone < 0) return gone;
    size_t pl = strlen(f->mount->point), rl = strlen(rel);
    if (pl + rl > MAX_PATH - 1) return -ENAMETOOLONG;
    memcpy(out, f->mount->point, pl);
    memcpy(out + pl, rel, rl + 1);
    // A file system may name its root "/" or end a name with "/" or "/.":
    // joined to the mount point that would leave "//" or "." parts.
    path_tidy(out);
    if (out[0] == '\0') strcpy(out, "/");
    return gone;
}

int generic_getpath(struct fd* f, char* out) {
    const int err = getpath_any(f, out);
    return err > 0 ? -ENOENT : err;
}

int generic_linkname(struct fd* f, char* out) {
    const int err = getpath_any(f, out);
    if (err <= 0) return err;
    static const char deleted[] = " (deleted)";
    const size_t n = strlen(out);
    if (n + sizeof(deleted) > MAX_PATH) return -ENAMETOOLONG;
    memcpy(out + n, deleted, sizeof(deleted));
    return 0;
}

int fs_root_path(struct fs_info* fs, char* out) {
    lock(&fs->lock);
    fd_ref root(fs->root ? fd_retain(fs->root) : nullptr);
    unlock(&fs->lock);
    if (!root) {
        strcpy(out, "/");
        return 0;
    }
    // (A removed root is still the root, at the place it had last.)
    const int err = getpath_any(root.get(), out);
    return err < 0 ? err : 0;
}

bool path_below_root(const char* root, char* path) {
    if (strcmp(root, "/") == 0) return true;
    size_t n = strlen(root);
    if (strncmp(path, root, n) != 0 || (path[n] != '/' && path[n] != '\0')) return false;
    memmove(path, path + n, strlen(path + n) + 1);
    if (path[0] == '\0') strcpy(path, "/");
    return true;
}

// An open with O_TRUNC must not truncate a file the permission check is
// going to refuse, so an existing file is checked before the file system
// opens it.
static int precheck_existing(struct mount* m, const char* path, int flags) {
    if (!m->fs->stat) return 0;
    statbuf st{};
    if (m->fs->stat(m, path, &st) < 0) return 0;  // missing: the open decides
    if ((flags & guest::O_CREAT_) && (flags & guest::O_EXCL_)) return 0;
    if ((st.mode & guest::S_IFMT_) == guest::S_IFLNK_) return 0;
    int acc = flags & guest::O_ACCMODE_;
    int mask = acc == guest::O_RDWR_ ? 6 : acc == guest::O_WRONLY_ ? 2 : 4;
    if (flags & guest::O_TRUNC_) mask |= 2;
    if ((st.mode & guest::S_IFMT_) == guest::S_IFDIR_ && (acc != guest::O_RDONLY_ || (flags & guest::O_TRUNC_)))
        return -EISDIR;
    return access_check(&st, mask);
}

// Whether writing the named object would touch the mount: a device, a pipe
// or a socket on a read-only mount may still be written.
static bool written_in_place(uint32_t mode) {
    const uint32_t type = mode & guest::S_IFMT_;
    return type == guest::S_IFREG_ || type == guest::S_IFDIR_ || type == guest::S_IFLNK_;
}

// What a new name on a read-only mount answers (the name is not there):
// the folder it would go in is looked up first, so a missing one is ENOENT
// (a file in its place ENOTDIR), as on Linux; else err.
static int new_name_refusal(struct mount* m, const char* norm, int err) {
    const char* slash = strrchr(norm, '/');
    const std::string parent(norm, slash ? (size_t)(slash - norm) : 0);
    statbuf st{};
    if (int there = m->fs->stat(m, parent.c_str(), &st)) return there;
    return (st.mode & guest::S_IFMT_) == guest::S_IFDIR_ ? err : -ENOTDIR;
}

// On a read-only mount, an open that would create a file (a nameless one
// in a folder too), or write or truncate one in place, is refused.
static int open_refusal(struct mount* m, const char* path, int flags) {
    int err = mount_writable(m);
    if (err == 0) return 0;
    const bool writes = (flags & guest::O_ACCMODE_) != guest::O_RDONLY_ || (flags & guest::O_TRUNC_);
    statbuf st{};
    if (!m->fs->stat) return (flags & guest::O_CREAT_) ? err : 0;
    if (int there = m->fs->stat(m, path, &st)) {
        if (!(flags & guest::O_CREAT_)) return 0;
        return there == -ENOENT ? new_name_refusal(m, path, err) : there;
    }
    if ((flags & guest::O_CREAT_) && (flags & guest::O_EXCL_)) return -EEXIST;
    // (A folder opened to write answers EISDIR, as on any mount.)
    const bool folder = (st.mode & guest::S_IFMT_) == guest::S_IFDIR_;
    if (folder && (flags & guest::O_TMPFILE_) == guest::O_TMPFILE_ && writes) return err;
    return writes && !folder && written_in_place(st.mode) ? err : 0;
}

// A name with its trailing slashes taken off ("/" itself stays); false when
// it had none.
static bool strip_trailing_slashes(const char* path, std::string* name) {
    size_t len = strlen(path);
    if (len < 2 || path[len - 1] != '/') return false;
    name->assign(path, len);
    while (name->size() > 1 && name->back() == '/') name->pop_back();
    return true;
}

// lstat of a normalised path.
static int stat_normalized(const char* norm, statbuf* st) {
    char n[MAX_PATH];
    snprintf(n, sizeof(n), "%s", norm);
    struct mount* m = find_mount_and_trim_path(n);
    int err = m->fs->stat ? m->fs->stat(m, n, st) : -ENOENT;
    mount_release(m);
    return err;
}

// A name ending in "/" asks for a folder, which open, link, symlink and
// mknod never make. The lookup goes as far as the name's own folder, so a
// missing one still gives ENOENT; then open answers EISDIR whatever is
// there, the others EEXIST when something is there and ENOENT when not.
static int create_with_trailing_slash(struct fd* at, const std::string& name, bool open) {
    char norm[MAX_PATH];
    int err = path_normalize(at, name.c_str(), norm, N_SYMLINK_NOFOLLOW);
    if (err < 0) return err;
    statbuf st{};
    if (stat_normalized(norm, &st) == 0) return open ? -EISDIR : -EEXIST;
    if (!open) return -ENOENT;
    char* slash = strrchr(norm, '/');
    if (slash == norm)
        slash[1] = '\0';
    else if (slash)
        *slash = '\0';
    err = stat_normalized(norm, &st);
    if (err < 0) return err;
    return (st.mode & guest::S_IFMT_) == guest::S_IFDIR_ ? -EISDIR : -ENOTDIR;
}

// Whether a path's last part, as written (trailing slashes aside), is a
// name, "." or "..", or the path is "/" itself.
enum last_part { LAST_NAME, LAST_DOT, LAST_DOTDOT, LAST_ROOT };
static last_part last_part_of(const char* path) {
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/') end--;
    if (end == 0) return path[0] == '/' ? LAST_ROOT : LAST_NAME;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') start--;
    if (end - start == 1 && path[start] == '.') return LAST_DOT;
    if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return LAST_DOTDOT;
    return LAST_NAME;
}

// A path ending in "." or ".." names a folder by its place, never an entry
// a call can make, remove or move: the folder must be there (ENOENT or
// ENOTDIR as for any lookup), and then the call answers `refusal`.
static int refuse_dot_name(struct fd* at, const char* path, int refusal) {
    char norm[MAX_PATH];
    struct fd* itself = nullptr;
    int err = path_normalize_itself(at, path, norm, N_SYMLINK_FOLLOW, &itself);
    if (err < 0) return err;
    if (err > 0) {
        fd_close(itself);
        return refusal;
    }
    statbuf st{};
    err = stat_normalized(norm, &st);
    return err < 0 ? err : refusal;
}

struct fd* generic_reopen(struct fd* target, int flags) {
    struct mount* m = target->mount;
    statbuf st{};
    int err = m->fs->fstat ? m->fs->fstat(target, &st) : -ENOENT;
    if (err < 0) return ERR_PTR<struct fd>(err);
    const uint32_t type = st.mode & guest::S_IFMT_;
    const int acc = flags & guest::O_ACCMODE_;
    if (type != guest::S_IFDIR_ && (flags & guest::O_DIRECTORY_)) return ERR_PTR<struct fd>(-ENOTDIR);
    // A descriptor that only names the file needs nothing more of it.
    if (!(flags & guest::O_PATH_)) {
        if (type == guest::S_IFDIR_ && (acc != guest::O_RDONLY_ || (flags & guest::O_CREAT_)))
            return ERR_PTR<struct fd>(-EISDIR);
        // A FIFO and a device open as what they are (a FIFO's pipe, the
        // device its numbers name), as an open by their name does; a
        // socket is opened by no open.
        const bool node = type == guest::S_IFIFO_ || type == guest::S_IFCHR_ || type == guest::S_IFBLK_;
        if (type != guest::S_IFDIR_ && type != guest::S_IFREG_ && !node) return ERR_PTR<struct fd>(-ENXIO);
        // (A cut writes the file, whatever the descriptor is opened for.)
        int mask = acc == guest::O_RDWR_ ? 6 : acc == guest::O_WRONLY_ ? 2 : 4;
        if (flags & guest::O_TRUNC_) mask |= 2;
        if (access_check(&st, mask) < 0) return ERR_PTR<struct fd>(-EACCES);
        // (What is written to a FIFO or a device is not written to the
        // mount.)
        if (!node && (acc != guest::O_RDONLY_ || (flags & guest::O_TRUNC_)) && (err = mount_writable(m)) < 0)
            return ERR_PTR<struct fd>(err);
    }
    struct fd* f = m->fs->reopen(target, flags);
    if (IS_ERR(f)) return f;
    mount_retain(m);
    f->mount = m;
    if (target->inode) {
        inode_retain(target->inode);
        f->inode = target->inode;
    }
    f->type = (uint16_t)type;
    f->flags = (uint32_t)flags;
    if (!(flags & guest::O_PATH_) && (type == guest::S_IFCHR_ || type == guest::S_IFBLK_)) {
        err = dev_open((int)guest::dev_major(st.rdev), (int)guest::dev_minor(st.rdev),
                       type == guest::S_IFBLK_ ? DEV_BLOCK : DEV_CHAR, f);
        if (err < 0) {
            fd_close(f);
            return ERR_PTR<struct fd>(err);
        }
    }
    return f;
}

struct fd* generic_openat(struct fd* at, const char* path, int flags, int mode) {
    // A descriptor that only names a file keeps no other flag: it creates,
    // truncates and reads nothing, and needs no permission on the file.
    const bool path_only = flags & guest::O_PATH_;
    if (path_only) flags &= (int)(guest::O_PATH_ | guest::O_DIRECTORY_ | guest::O_NOFOLLOW_ | guest::O_CLOEXEC_);
    if ((flags & guest::O_ACCMODE_) == 3) return ERR_PTR<struct fd>(-EINVAL);
    // O_CREAT with O_EXCL never follows a last link, dangling or not: the
    // name is taken.
    bool exclusive = (flags & guest::O_CREAT_) && (flags & guest::O_EXCL_);
    int nflags = (flags & guest::O_NOFOLLOW_) || exclusive ? N_SYMLINK_NOFOLLOW : N_SYMLINK_FOLLOW | N_ANONYMOUS_LINK;
    if (flags & guest::O_CREAT_) nflags |= N_PARENT_DIR_WRITE;
    char norm[MAX_PATH];
    std::string name;
    if ((flags & guest::O_CREAT_) && strip_trailing_slashes(path, &name))
        return ERR_PTR<struct fd>(create_with_trailing_slash(at, name, true));
    struct fd* itself = nullptr;
    int err = path_normalize_itself(at, path, norm, nflags, &itself);
    if (err < 0) return ERR_PTR<struct fd>(err);
    if (err > 0) {
        fd_ref held(itself);
        return itself->mount->fs->reopen ? generic_reopen(itself, flags) : ERR_PTR<struct fd>(-ENOENT);
    }
    struct mount* m = find_mount_and_trim_path(norm);
    // A /proc/PID/fd link to a pipe opens the pipe again, as on Linux. A
    // followed link is never opened as itself: when its descriptor was
    // closed since the lookup kept it, it names nothing.
    if (m->fs == &procfs && !path_only && (nflags & N_ANONYMOUS_LINK) && strstr(norm, "/fd/")) {
        struct fd* anonymous = proc_open_anonymous(norm, flags);
        mount_release(m);
        return anonymous ? anonymous : ERR_PTR<struct fd>(-ENOENT);
    }
    // procfs makes no names, and opens what it has whatever the flags: a
    // name there taken is answered here.
    statbuf there{};
    if (exclusive && m->fs == &procfs && m->fs->stat(m, norm, &there) == 0) {
        mount_release(m);
        return ERR_PTR<struct fd>(-EEXIST);
    }
    err = path_only ? 0 : open_refusal(m, norm, flags);
    if (err == 0 && !path_only) err = precheck_existing(m, norm, flags);
    if (err < 0) {
        mount_release(m);
        return ERR_PTR<struct fd>(err);
    }
    struct fd* f = m->fs->open(m, norm, flags, mode);
    if (IS_ERR(f)) {
        mount_release(m);
        return f;
    }
    f->mount = m;
    statbuf st{};
    if (f->inode || m->fs == &procfs) {
        // (procfs answers from the task tables, whose locks come before
        // the inodes' lock, never under it.)
        err = m->fs->fstat(f, &st);
        if (err >= 0 && !f->inode && !(f->inode = inode_get(m, st.inode))) err = -ENOMEM;
    } else {
        lock(&inodes_lock);
        err = m->fs->fstat(f, &st);
        if (err >= 0) {
            f->inode = inode_get_unlocked(m, st.inode);
            if (!f->inode) err = -ENOMEM;
        }
        unlock(&inodes_lock);
    }
    if (err < 0) {
        fd_close(f);
        return ERR_PTR<struct fd>(err);
    }
    f->type = (uint16_t)(st.mode & guest::S_IFMT_);
    f->flags = (uint32_t)flags;
    uint32_t type = st.mode & guest::S_IFMT_;
    if (path_only) {
        // The link itself when it was not followed; a device is not opened.
        if (type != guest::S_IFDIR_ && (flags & guest::O_DIRECTORY_)) {
            fd_close(f);
            return ERR_PTR<struct fd>(-ENOTDIR);
        }
        return f;
    }
    int acc = flags & guest::O_ACCMODE_;
    int mask = acc == guest::O_RDWR_ ? 6 : acc == guest::O_WRONLY_ ? 2 : 4;
    if (access_check(&st, mask) < 0) {
        fd_close(f);
        return ERR_PTR<struct fd>(-EACCES);
    }
    if (type == guest::S_IFCHR_ || type == guest::S_IFBLK_) {
        err = dev_open((int)guest::dev_major(st.rdev), (int)guest::dev_minor(st.rdev),
                       type == guest::S_IFBLK_ ? DEV_BLOCK : DEV_CHAR, f);
        if (err < 0) {
            fd_close(f);
            return ERR_PTR<struct fd>(err);
        }
    } else if (type == guest::S_IFLNK_) {
        fd_close(f);
        return ERR_PTR<struct fd>(-ELOOP);
    } else if (type == guest::S_IFSOCK_) {
        fd_close(f);
        return ERR_PTR<struct fd>(-ENXIO);
    }
    if (type == guest::S_IFDIR_ && acc != guest::O_RDONLY_) {
        fd_close(f);
        return ERR_PTR<struct fd>(-EISDIR);
    }
    if (type != guest::S_IFDIR_ && (flags & guest::O_DIRECTORY_)) {
        fd_close(f);
        return ERR_PTR<struct fd>(-ENOTDIR);
    }
    return f;
}

struct fd* generic_open(const char* path, int flags, int mode) { return generic_openat(AT_PWD, path, flags, mode); }

// What a walk that ended in a removed folder finds: the folder itself.
static int stat_itself(struct fd* itself, statbuf* out) {
    fd_ref held(itself);
    *out = statbuf{};
    return itself->mount->fs->fstat ? itself->mount->fs->fstat(itself, out) : -ENOENT;
}

int generic_statat(struct fd* at, const char* path, statbuf* out, bool follow) {
    char norm[MAX_PATH];
    struct fd* itself = nullptr;
    int err = path_normalize_itself(at, path, norm, follow ? N_SYMLINK_FOLLOW | N_ANONYMOUS_LINK : N_SYMLINK_NOFOLLOW,
                                    &itself);
    if (err < 0) return err;
    if (err > 0) return stat_itself(itself, out);
    struct mount* m = find_mount_and_trim_path(norm);
    memset(out, 0, sizeof(*out));
    // A /proc/PID/fd link to a pipe or a socket leads to the object itself.
    if (follow && m->fs == &procfs && strstr(norm, "/fd/")) {
        err = proc_stat_anonymous(norm, out);
        if (err <= 0) {
            mount_release(m);
            return err;
        }
    }
    err = m->fs->stat(m, norm, out);
    mount_release(m);
    return err;
}

int generic_accessat(struct fd* at, const char* path, int mask) {
    char norm[MAX_PATH];
    struct fd* itself = nullptr;
    int err = path_normalize_itself(at, path, norm, N_SYMLINK_FOLLOW, &itself);
    if (err < 0) return err;
    statbuf st{};
    if (err > 0) {
        struct mount* m = itself->mount;
        mount_retain(m);
        err = stat_itself(itself, &st);
        if (err == 0 && (mask & 2)) err = mount_writable(m);
        mount_release(m);
        if (err < 0) return err;
        return access_check(&st, mask);
    }
    struct mount* m = find_mount_and_trim_path(norm);
    err = m->fs->stat(m, norm, &st);
    if (err == 0 && (mask & 2) && written_in_place(st.mode)) err = mount_writable(m);
    mount_release(m);
    if (err < 0) return err;
    return access_check(&st, mask);
}

// What a /proc/PID/fd link at norm (in m) names when no path names it (a
// removed file), held; nullptr for any other path.
static struct fd* link_object(struct mount* m, const char* norm) {
    if (m->fs != &procfs || !strstr(norm, "/fd/")) return nullptr;
    return proc_link_object(norm);
}

// Normalises one path and finds its mount; the caller releases it.
static struct mount* resolve_for(struct fd* at, const char* path, char* norm, int flags, int* err) {
    *err = path_normalize(at, path, norm, flags);
    if (*err < 0) return nullptr;
    return find_mount_and_trim_path(norm);
}

// A new name refused for `err` answers as Linux's look-up of it would
// first: EEXIST when the name is there, ENOENT or ENOTDIR when its folder
// is not; err only after that.
static int refuse_new_name(struct mount* m, const char* norm, int err) {
    if (err == 0 || !m->fs->stat) return err;
    statbuf st{};
    const int there = m->fs->stat(m, norm, &st);
    if (there == 0) return -EEXIST;
    return there == -ENOENT ? new_name_refusal(m, norm, err) : there;
}

// On a read-only mount a name that is there already answers EEXIST, a new
// one EROFS (once its folder is found).
static int create_refusal(struct mount* m, const char* norm) { return refuse_new_name(m, norm, mount_writable(m)); }

// Changing what a name is needs it to be there, then a writable mount. A
// size (attr ATTR_SIZE) is only a regular file's: a folder answers EISDIR,
// anything else EINVAL, before the mount is asked.
static int change_refusal(struct mount* m, const char* norm, int attr = -1) {
    int err = mount_writable(m);
    if (err == 0 || !m->fs->stat) return err;
    statbuf st{};
    if (int there = m->fs->stat(m, norm, &st)) return there;
    if (attr == ATTR_SIZE) {
        const uint32_t type = st.mode & guest::S_IFMT_;
        if (type == guest::S_IFDIR_) return -EISDIR;
        if (type != guest::S_IFREG_) return -EINVAL;
    }
    return err;
}

int generic_changeable_at(struct fd* at, const char* path, bool follow) {
    char n[MAX_PATH];
    int err;
    struct mount* m = resolve_for(at, path, n, follow ? N_SYMLINK_FOLLOW : N_SYMLINK_NOFOLLOW, &err);
    if (!m) return err;
    statbuf st{};
    err = m->fs->stat ? m->fs->stat(m, n, &st) : 0;
    if (err == 0) err = mount_writable(m);
    mount_release(m);
    return err;
}

int generic_linkat(struct fd* src_at, const char* src, struct fd* dst_at, const char* dst, bool follow) {
    char a[MAX_PATH], b[MAX_PATH];
    int err;
    const int flags = follow ? N_SYMLINK_FOLLOW | N_REMOVED_LINK : N_SYMLINK_NOFOLLOW;
    struct mount* ma = resolve_for(src_at, src, a, flags, &err);
    if (!ma) return err;
    // A /proc/PID/fd link of a removed file gives that file the new name.
    fd_ref object(follow ? link_object(ma, a) : nullptr);
    if (object && object->mount->fs->flink) {
        mount_release(ma);
        ma = object->mount;
        mount_retain(ma);
    }
    std::string name;
    if (last_part_of(dst) != LAST_NAME) {
        mount_release(ma);
        return refuse_dot_name(dst_at, dst, -EEXIST);
    }
    if (strip_trailing_slashes(dst, &name)) {
        mount_release(ma);
        return create_with_trailing_slash(dst_at, name, false);
    }
    struct mount* mb = resolve_for(dst_at, dst, b, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE, &err);
    if (!mb) {
        mount_release(ma);
        return err;
    }
    if (ma != mb)
        err = -EXDEV;
    else if ((err = create_refusal(ma, b)) == 0 && object && object->mount->fs->flink)
        err = ma->fs->flink(object.get(), b);
    else if (err == 0)
        err = ma->fs->link ? ma->fs->link(ma, a, b) : -EPERM;
    mount_release(ma);
    mount_release(mb);
    path_cache_invalidate();
    return err;
}

int generic_unlinkat(struct fd* at, const char* path) {
    char n[MAX_PATH];
    int err;
    if (last_part_of(path) != LAST_NAME) return refuse_dot_name(at, path, -EISDIR);
    // "name/" is never removed here: a folder answers EISDIR, anything else
    // (a link to a folder included, which is not followed) ENOTDIR.
    std::string name;
    if (strip_trailing_slashes(path, &name)) {
        err = path_normalize(at, name.c_str(), n, N_SYMLINK_NOFOLLOW);
        statbuf st{};
        if (err == 0) err = stat_normalized(n, &st);
        if (err < 0) return err;
        return (st.mode & guest::S_IFMT_) == guest::S_IFDIR_ ? -EISDIR : -ENOTDIR;
    }
    struct mount* m = resolve_for(at, path, n, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE, &err);
    if (!m) return err;
    if ((err = mount_writable(m)) == 0) err = m->fs->unlink ? m->fs->unlink(m, n) : -EPERM;
    mount_release(m);
    path_cache_invalidate();
    return err;
}

int generic_rmdirat(struct fd* at, const char* path) {
    char n[MAX_PATH];
    switch (last_part_of(path)) {
        case LAST_DOT: return refuse_dot_name(at, path, -EINVAL);
        case LAST_DOTDOT: return refuse_dot_name(at, path, -ENOTEMPTY);
        case LAST_ROOT: return -EBUSY;
        case LAST_NAME: break;
    }
    // The last part is never followed, a trailing slash or not: a link to
    // a folder is no folder to remove.
    std::string name;
    if (strip_trailing_slashes(path, &name)) path = name.c_str();
    int err = path_normalize(at, path, n, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE);
    if (err < 0) return err;
    if (contains_mount_point(n)) return -EBUSY;
    struct mount* m = find_mount_and_trim_path(n);
    if ((err = mount_writable(m)) == 0) err = m->fs->rmdir ? m->fs->rmdir(m, n) : -EPERM;
    mount_release(m);
    path_cache_invalidate();
    return err;
}

int generic_renameat(struct fd* src_at, const char* src, struct fd* dst_at, const char* dst, unsigned flags) {
    char a[MAX_PATH], b[MAX_PATH];
    const bool exchange = flags & guest::RENAME_EXCHANGE_;
    if (last_part_of(src) != LAST_NAME) return refuse_dot_name(src_at, src, -EBUSY);
    if (last_part_of(dst) != LAST_NAME) return refuse_dot_name(dst_at, dst, -EBUSY);
    int err = path_normalize(src_at, src, a, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE);
    if (err < 0) return err;
    err = path_normalize(dst_at, dst, b, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE);
    if (err < 0) return err;
    if (contains_mount_point(a) || (exchange && contains_mount_point(b))) return -EBUSY;
    // Only a folder may be named with a trailing slash, on either side (the
    // source's own name, a link included, is not followed); in a swap each
    // side answers for its own name.
    std::string name;
    const bool src_slash = strip_trailing_slashes(src, &name);
    if (exchange && strip_trailing_slashes(dst, &name)) {
        char own[MAX_PATH];
        statbuf st{};
        err = path_normalize(dst_at, name.c_str(), own, N_SYMLINK_NOFOLLOW);
        if (err < 0) return err;
        if (stat_normalized(own, &st) == 0 && (st.mode & guest::S_IFMT_) != guest::S_IFDIR_) return -ENOTDIR;
    }
    if (src_slash || (!exchange && strip_trailing_slashes(dst, &name))) {
        char own[MAX_PATH];
        statbuf st{};
        if (src_slash) {
            err = path_normalize(src_at, name.c_str(), own, N_SYMLINK_NOFOLLOW);
            if (err < 0) return err;
        } else {
            snprintf(own, sizeof(own), "%s", a);
        }
        if (stat_normalized(own, &st) == 0 && (st.mode & guest::S_IFMT_) != guest::S_IFDIR_) return -ENOTDIR;
    }
    struct mount* ma = find_mount_and_trim_path(a);
    struct mount* mb = find_mount_and_trim_path(b);
    if (ma != mb)
        err = -EXDEV;
    else if ((err = mount_writable(ma)) == 0)
        err = ma->fs->rename ? ma->fs->rename(ma, a, b, flags) : -EPERM;
    mount_release(ma);
    mount_release(mb);
    // After the rename, never before: a look-up that ran during it may have
    // seen the old names, and must find them filed under a dead generation.
    path_cache_invalidate();
    return err;
}

int generic_symlinkat(const char* target, struct fd* at, const char* path) {
    char n[MAX_PATH];
    int err;
    if (target[0] == '\0') return -ENOENT;
    std::string name;
    if (last_part_of(path) != LAST_NAME) return refuse_dot_name(at, path, -EEXIST);
    if (strip_trailing_slashes(path, &name)) return create_with_trailing_slash(at, name, false);
    struct mount* m = resolve_for(at, path, n, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE, &err);
    if (!m) return err;
    if ((err = create_refusal(m, n)) == 0) err = m->fs->symlink ? m->fs->symlink(m, target, n) : -EPERM;
    mount_release(m);
    path_cache_invalidate();
    return err;
}

int generic_mknodat(struct fd* at, const char* path, uint32_t mode, uint64_t dev) {
    uint32_t type = mode & guest::S_IFMT_;
    // (A folder is mkdir's to make: EPERM, as Linux answers.)
    if (type == guest::S_IFDIR_) return -EPERM;
    if (type != 0 && type != guest::S_IFREG_ && type != guest::S_IFCHR_ && type != guest::S_IFBLK_ && type != guest::S_IFIFO_ &&
        type != guest::S_IFSOCK_)
        return -EINVAL;
    const bool device = type == guest::S_IFCHR_ || type == guest::S_IFBLK_;
    char n[MAX_PATH];
    int err;
    std::string name;
    if (last_part_of(path) != LAST_NAME) return refuse_dot_name(at, path, -EEXIST);
    if (strip_trailing_slashes(path, &name)) return create_with_trailing_slash(at, name, false);
    struct mount* m = resolve_for(at, path, n, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE, &err);
    if (!m) return err;
    err = create_refusal(m, n);
    // Only root makes devices; anyone else is refused once the name is
    // looked up, as on Linux (a name taken is EEXIST whoever asks).
    if (err == 0 && device && (!current || current->euid != 0)) err = refuse_new_name(m, n, -EPERM);
    if (err == 0) err = m->fs->mknod ? m->fs->mknod(m, n, mode, dev) : -EPERM;
    mount_release(m);
    // A refused creation (the name taken, most often: every start makes
    // sure of its device nodes and folders) names nothing new, and must
    // not make every look-up after it ask the file system again. One whose
    // record failed (EIO) may have left the host object, which a bind
    // mount's look-up takes in.
    if (err == 0 || err == -EIO) path_cache_invalidate();
    return err;
}

int generic_mkdirat(struct fd* at, const char* path, uint32_t mode) {
    char n[MAX_PATH];
    int err;
    // "name/" is the folder to make: whatever is there already answers
    // EEXIST, a file or a link (never followed) included.
    if (last_part_of(path) != LAST_NAME) return refuse_dot_name(at, path, -EEXIST);
    std::string name;
    if (strip_trailing_slashes(path, &name)) path = name.c_str();
    struct mount* m = resolve_for(at, path, n, N_SYMLINK_NOFOLLOW | N_PARENT_DIR_WRITE, &err);
    if (!m) return err;
    if ((err = create_refusal(m, n)) == 0) err = m->fs->mkdir ? m->fs->mkdir(m, n, mode) : -EPERM;
    mount_release(m);
    if (err == 0 || err == -EIO) path_cache_invalidate();  // as for mknod
    return err;
}

int generic_setattrat(struct fd* at, const char* path, int attr, uint64_t value, bool follow) {
    char n[MAX_PATH];
    int err;
    struct mount* m = resolve_for(at, path, n, follow ? N_SYMLINK_FOLLOW | N_REMOVED_LINK : N_SYMLINK_NOFOLLOW, &err);
    if (!m) return err;
    if (fd_ref object(follow ? link_object(m, n) : nullptr); object && object->mount->fs->setattr_of) {
        mount_release(m);
        if ((err = mount_writable(object->mount)) < 0) return err;
        err = object->mount->fs->setattr_of(object.get(), attr, value);
        if (err == 0 && attr != ATTR_SIZE) path_attributes_changed();
        return err;
    }
    if ((err = change_refusal(m, n, attr)) == 0) {
        if (m->fs->setattr) {
            err = m->fs->setattr(m, n, attr, value);
        } else {
            // A file system that keeps no owners (/proc) can only be given
            // the owner a file shows.
            statbuf st{};
            const bool owner = attr == ATTR_UID || attr == ATTR_GID;
            err = owner && m->fs->stat && m->fs->stat(m, n, &st) == 0 &&
                          value == (attr == ATTR_UID ? st.uid : st.gid)
                      ? 0
                      : -EPERM;
        }
    }
    mount_release(m);
    // Only who may search a folder is remembered with it: a size change or a
    // refused call leaves every remembered folder as it was.
    if (err == 0 && (attr == ATTR_MODE || attr == ATTR_UID || attr == ATTR_GID)) path_attributes_changed();
    return err;
}

int generic_utime(struct fd* at, const char* path, guest::timespec atime, guest::timespec mtime, bool follow) {
    char n[MAX_PATH];
    int err;
    // No name: the times of the open file itself (futimens), whatever it is.
    if (!path) {
        if (!at || at == AT_PWD) return -EFAULT;
        if ((err = mount_writable(at->mount)) < 0) return err;
        if (at->mount->fs->futime) return at->mount->fs->futime(at, atime, mtime);
        if (!at->mount->fs->getpath || !at->mount->fs->utime) return -EPERM;
        if ((err = at->mount->fs->getpath(at, n)) != 0) return err < 0 ? err : -ENOENT;
        return at->mount->fs->utime(at->mount, n, atime, mtime);
    }
    struct mount* m = resolve_for(at, path, n, follow ? N_SYMLINK_FOLLOW | N_REMOVED_LINK : N_SYMLINK_NOFOLLOW, &err);
    if (!m) return err;
    if (fd_ref object(follow ? link_object(m, n) : nullptr); object && object->mount->fs->futime) {
        mount_release(m);
        if ((err = mount_writable(object->mount)) < 0) return err;
        return object->mount->fs->futime(object.get(), atime, mtime);
    }
    if ((err = change_refusal(m, n)) == 0) err = m->fs->utime ? m->fs->utime(m, n, atime, mtime) : -EPERM;
    mount_release(m);
    return err;
}

ssize_t generic_readlinkat(struct fd* at, const char* path, char* buf, size_t size) {
    char n[MAX_PATH];
    int err;
    // An empty name reads the link the descriptor itself is (one opened
    // with O_PATH and O_NOFOLLOW).
    if (path[0] == '\0' && at != AT_PWD && at) {
        if (at->type != guest::S_IFLNK_) return -ENOENT;
        if (at->mount->fs->freadlink) return at->mount->fs->freadlink(at, buf, size);
        if (!at->mount->fs->getpath || !at->mount->fs->readlink) return -EINVAL;
        if ((err = at->mount->fs->getpath(at, n)) != 0) return err < 0 ? err : -ENOENT;
        return at->mount->fs->readlink(at->mount, n, buf, size);
    }
    struct mount* m = resolve_for(at, path, n, N_SYMLINK_NOFOLLOW, &err);
    if (!m) return err;
    ssize_t r = m->fs->readlink ? m->fs->readlink(m, n, buf, size) : -EINVAL;
    mount_release(m);
    return r;
}

int generic_seek(struct fd* f, int64_t off, int whence, uint64_t size) {
    int64_t pos;
    switch (whence) {
        case 0: pos = off; break;
        case 1:
            if (__builtin_add_overflow((int64_t)f->offset, off, &pos)) return -EINVAL;
            break;
        case 2:
            if (__builtin_add_overflow((int64_t)size, off, &pos)) return -EINVAL;
            break;
        default: return -EINVAL;
    }
    if (pos < 0) return -EINVAL;
    f->offset = (uint64_t)pos;
    return 0;
}
