// Bind mounts of host folders and files into the metafs root, the embedding
// code's path hooks, and the feed of paths the guest changed.
//
// A bind mount is a host symbolic link inside the data folder plus a record
// in the database; metafs sends operations on paths below it to the host
// folder instead, always resolved beneath that folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/task.h"

// Asks procfs for the path behind an open descriptor. The result is ended by hand, since readlink
// writes no NUL; a path longer than size - 1 is cut without an error. On failure out is left
// unended.
int host_fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return -1;
    out[n] = '\0';
    return 0;
}

namespace {

// Size of the mount table; one more mount than this gets -ENOMEM.
constexpr int kSlots = 32;

// One mount. A slot counts while active is set, and the other fields of an inactive slot may be
// stale. The lengths must be renewed whenever their strings change, because the reverse lookup
// compares by host_len.
struct bind_mount {
    // Kept exactly as the caller spelled it, with or without a leading "/". Remounting and
    // unmounting find the slot by this spelling, so "/mnt/a" and "mnt/a" are different names to
    // them.
    char linux_path[1024];
    char host_path[1024];
    uint32_t linux_len;
    uint32_t host_len;
    uint8_t active;
    uint8_t read_only;
    uint8_t is_file;
};

bind_mount g_bind_mounts[kSlots];
// The metafs root that holds the links; null until bind_mount_set_host is given one.
struct mount* g_metafs_mount = nullptr;
// The hooks are atomic so that they can be swapped while other threads are translating paths.
std::atomic<metafs_translate_hook> g_path_translate_hook{nullptr};
std::atomic<metafs_reverse_hook> g_path_reverse_hook{nullptr};
// Host folder of the root's data without trailing slashes; a length of 0 means it is not set.
char g_rootfs_data_path[1024];
int g_rootfs_data_len = 0;

metafs_db* db_of(struct mount* m) { return static_cast<metafs_db*>(m->data); }

// The path with one leading "/".
std::string slashed(const char* path) {
    // Null and "" both become "/".
    std::string p = path ? path : "";
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    if (p.size() > 4096) p.resize(4096);
    return p;
}

// Matches whole path parts: prefix "/mnt/a" covers "/mnt/a" and "/mnt/a/b" but not "/mnt/ab".
// path[n] is read after the first n characters have matched, so it lies within the string or on
// its NUL.
bool continues(const char* path, const char* prefix, size_t n) {
    return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Whatever is at name inside dir: a folder with everything in it, or a file.
void remove_tree_at(int dir, const char* name) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so an old mount link is itself unlinked
    // below. Following it would delete the contents of the user's host folder.
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(dir, name, 0);
        return;
    }
    // On success the stream owns fd, and closedir closes it; on failure it must be closed here.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // The names are gathered before the first deletion so that the folder does not change under
    // readdir.
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        entries.push_back({e->d_name, e->d_type == DT_DIR});
    }
    for (auto& [n, is_dir] : entries) {
        if (is_dir)
            remove_tree_at(dirfd(d), n.c_str());
        else
            unlinkat(dirfd(d), n.c_str(), 0);
    }
    closedir(d);
    unlinkat(dir, name, AT_REMOVEDIR);
}

// A link at name inside dir to target, relative to the folder that holds
// the link when both paths can be had.
int create_relative_symlink(int dir, const char* name, const char* target) {
    char base[1024];
    // Both paths have their links resolved before they are compared; otherwise the ".." steps
    // could be counted along a different route from the one the kernel takes.
    char real[PATH_MAX];
    std::string link = name;
    if (host_fd_path(dir, base, sizeof(base)) < 0) {
        fprintf(stderr, "create_relative_symlink: F_GETPATH failed\n");
        return symlinkat(target, dir, name);
    }
    if (!realpath(target, real)) {
        fprintf(stderr, "create_relative_symlink: realpath(%s) failed, falling back\n", target);
        return symlinkat(target, dir, name);
    }
    std::string holder = std::string(base);
    size_t slash = link.rfind('/');
    // A name with folders in it, such as "mnt/x", puts the link in base/mnt, and the ".." steps
    // have to start there.
    if (slash != std::string::npos) holder += "/" + link.substr(0, slash);
    auto split = [](const std::string& p) {
        std::vector<std::string> parts;
        size_t i = 0;
        while (i < p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (j > i) parts.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        return parts;
    };
    // With the holder /data/root/mnt and the target /data/shared/x one part is common. The two
    // left in the holder give "../..", and the rest of the target makes it "../../shared/x".
    std::vector<std::string> from = split(holder), to = split(real);
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
    std::string rel;
    for (size_t i = common; i < from.size(); i++) rel += rel.empty() ? ".." : "/..";
    for (size_t i = common; i < to.size(); i++) rel += (rel.empty() ? "" : "/") + to[i];
    // The target is the holder itself.
    if (rel.empty()) rel = ".";
    if (rel.size() >= 1024) rel.resize(1023);
    fprintf(stderr, "create_relative_symlink: \"%s\" -> \"%s\" (relative: \"%s\")\n", name, real, rel.c_str());
    return symlinkat(rel.c_str(), dir, name);
}

// Writes mode into the record of the slot's guest path, making it when
// there is none; false when the database failed.
bool put_mount_record(int slot, const char* key, uint32_t mode, bool announce_created) {
    metafs_db* db = db_of(g_metafs_mount);
    // The lookup and the write share one transaction, so no other writer can add the path between
    // them.
    db_begin_write(db);
    fake_stat st{};
    uint64_t inode = 0;
    if (path_read_stat(db, key, &st, &inode)) {
        // An existing record keeps its owner and its inode; just the mode is replaced. The
        // announce_created flag affects the log wording and nothing else.
        st.mode = mode;
        inode_write_stat(db, inode, &st);
        if (announce_created)
            fprintf(stderr, "metafs_bind_mount: slot[%d] updated fsmeta.db mode to 0%o\n", slot, mode & 0755);
        else
            fprintf(stderr, "metafs_bind_mount: slot[%d] fsmeta.db entry refreshed for \"%s\" (inode=%lld) mode=0%o\n", slot,
                    g_bind_mounts[slot].linux_path, (long long)inode, mode & 0755);
    } else {
        fake_stat fresh{mode, 0, 0, 0};
        path_create(db, key, &fresh);
        if (announce_created)
            fprintf(stderr, "metafs_bind_mount: slot[%d] created fsmeta.db entry with mode 0%o\n", slot, mode & 0755);
        else
            fprintf(stderr, "metafs_bind_mount: slot[%d] created fsmeta.db entry for \"%s\" mode=0%o\n", slot,
                    g_bind_mounts[slot].linux_path, mode & 0755);
    }
    return db_commit(db) == 0;
}

// Replaces whatever is at name with a link to host. The folder that is to hold the link must
// already exist, since symlinkat makes no parents.
bool make_link(int slot, const char* name, const char* host, const char* verb) {
    int root = g_metafs_mount->root_fd;
    fprintf(stderr, "metafs_bind_mount: slot[%d] %s symlink: host_link=\"%s\" -> host_path=\"%s\" (root_fd=%d)\n", slot, verb,
            name, host, root);
    // symlinkat refuses a name that is taken, so the old entry has to go first.
    remove_tree_at(root, name);
    int r = create_relative_symlink(root, name, host);
    fprintf(stderr, "metafs_bind_mount: slot[%d] symlinkat returned %d (errno=%d)\n", slot, r, r < 0 ? errno : 0);
    if (r < 0) return false;
    // Reading the link back serves the log; a failure here does not fail the mount.
    char back[1024];
    ssize_t n = readlinkat(root, name, back, sizeof(back) - 1);
    if (n >= 0) {
        back[n] = 0;
        fprintf(stderr, "metafs_bind_mount: slot[%d] VERIFY readlinkat(\"%s\") => \"%s\"\n", slot, name, back);
    } else {
        fprintf(stderr, "metafs_bind_mount: slot[%d] VERIFY readlinkat(\"%s\") FAILED (errno=%d)\n", slot, name, errno);
    }
    return true;
}

}  // namespace

struct mount* bind_mount_host() { return g_metafs_mount; }

// Attaching a root empties the mount table, so mounts must be added after this call. Passing null
// detaches the root, and mounting and unmounting then return -ENODEV.
void bind_mount_set_host(struct mount* m) {
    if (m) {
        g_metafs_mount = m;
        memset(g_bind_mounts, 0, sizeof(g_bind_mounts));
    } else {
        g_metafs_mount = nullptr;
    }
}

// Mounts a host folder or regular file at a guest path, or refreshes the mount already there.
// Returns 0 or a negative errno. A refresh writes the record and then replaces the link if the
// host path changed; a new mount takes a slot, makes the link and then writes the record.
int metafs_bind_mount(const char* linux_path, const char* host_path, bool read_only) {
    const char* L = linux_path ? linux_path : "";
    const char* H = host_path ? host_path : "";
    fprintf(stderr, "metafs_bind_mount: ENTER linux_path=\"%s\" (len=%zu) host_path=\"%s\" (len=%zu) read_only=%d\n", L, strlen(L), H,
            strlen(H), read_only ? 1 : 0);
    if (!g_metafs_mount) {
        fprintf(stderr, "metafs_bind_mount: FAIL g_metafs_mount is NULL\n");
        return -ENODEV;
    }
    // The slot's buffers hold 1023 characters and a NUL; a longer path is refused rather than cut.
    if (strlen(L) >= 1024 || strlen(H) >= 1024) return -ENAMETOOLONG;
    // The guest path as a key of the mount: one "/" before every part.
    char key[MAX_PATH];
    snprintf(key, sizeof(key), "/%s", L);
    path_tidy(key);
    if (strcmp(key, "/") == 0) key[0] = 0;
    // The *at calls need a path relative to root_fd: key "/mnt/x" gives name "mnt/x". An absolute
    // name would make them ignore root_fd.
    const char* name = key[0] ? key + 1 : ".";
    fprintf(stderr, "metafs_bind_mount: fix_path(\"%s\") => \"%s\" (len=%zu)\n", L, name, strlen(name));
    char root_path[1024];
    if (host_fd_path(g_metafs_mount->root_fd, root_path, sizeof(root_path)) == 0)
        fprintf(stderr, "metafs_bind_mount: root_fd=%d path=\"%s\"\n", g_metafs_mount->root_fd, root_path);
    else
        fprintf(stderr, "metafs_bind_mount: root_fd=%d (F_GETPATH failed)\n", g_metafs_mount->root_fd);
    struct stat hs;
    // stat follows links, so a link to a folder is accepted and counts as a folder.
    if (stat(H, &hs) < 0) {
        fprintf(stderr, "metafs_bind_mount: FAIL host_path does not exist\n");
        return -ENOENT;
    }
    if (!S_ISDIR(hs.st_mode) && !S_ISREG(hs.st_mode)) {
        fprintf(stderr, "metafs_bind_mount: FAIL host_path is neither a dir nor a regular file\n");
        return -ENOENT;
    }
    char canon[PATH_MAX];
    // The resolved path makes two spellings of one folder compare equal below, and it has the form
    // in which procfs reports open files. The caller's spelling is kept if it cannot be resolved
    // or would not fit.
    const char* host = realpath(H, canon) && strlen(canon) < 1024 ? canon : H;
    uint32_t mode = S_ISDIR(hs.st_mode) ? (guest::S_IFDIR_ | 0555) : (guest::S_IFREG_ | 0444);
    // A writable folder gets 0555 | 0200 = 0755 and a writable file 0644; read-only ones stay at
    // 0555 and 0444.
    if (!read_only) mode |= 0200;

    for (int i = 0; i < kSlots; i++) {
        bind_mount& b = g_bind_mounts[i];
        if (!b.active || strcmp(b.linux_path, L) != 0) continue;
        b.read_only = read_only;
        b.is_file = !S_ISDIR(hs.st_mode);
        if (!put_mount_record(i, key, mode, true)) return -EIO;
        // The link already points to the right place, so the new mode and flags are all that a
        // refresh needs.
        if (strcmp(b.host_path, host) == 0) {
            fprintf(stderr, "metafs_bind_mount: slot[%d] already mounted with same host_path, mode refreshed\n", i);
            return 0;
        }
        fprintf(stderr, "metafs_bind_mount: slot[%d] host_path changed from \"%s\" to \"%s\"\n", i, b.host_path, host);
        snprintf(b.host_path, sizeof(b.host_path), "%s", host);
        b.host_len = (uint32_t)strlen(b.host_path);
        if (!make_link(i, name, b.host_path, "UPDATE")) {
            // Without its link the mount cannot be reached, so the slot is given up.
            b.active = 0;
            return -EINVAL;
        }
        return 0;
    }
    // Takes the lowest free slot, so slots released by an unmount are used again.
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; i++)
        if (!g_bind_mounts[i].active) slot = i;
    if (slot < 0) {
        fprintf(stderr, "metafs_bind_mount: FAIL no free slots (max=%d)\n", kSlots);
        return -ENOMEM;
    }
    fprintf(stderr, "metafs_bind_mount: using free slot[%d]\n", slot);
    bind_mount& b = g_bind_mounts[slot];
    snprintf(b.linux_path, sizeof(b.linux_path), "%s", L);
    snprintf(b.host_path, sizeof(b.host_path), "%s", host);
    b.linux_len = (uint32_t)strlen(b.linux_path);
    b.host_len = (uint32_t)strlen(b.host_path);
    b.active = 1;
    b.read_only = read_only;
    b.is_file = !S_ISDIR(hs.st_mode);
    // The slot is filled in first because the link is made from its stored host path.
    if (!make_link(slot, name, b.host_path, "NEW")) {
        b.active = 0;
        return -EINVAL;
    }
    if (!put_mount_record(slot, key, mode, false)) return -EIO;
    // Lookups cached before the mount may still describe what used to be at this path.
    path_cache_invalidate();
    return 0;
}

// Ends the mount whose guest path is spelled exactly like linux_path; -ENOENT if there is none.
int metafs_bind_unmount(const char* linux_path) {
    if (!g_metafs_mount) return -ENODEV;
    for (int i = 0; i < kSlots; i++) {
        bind_mount& b = g_bind_mounts[i];
        if (!b.active || strcmp(b.linux_path, linux_path ? linux_path : "") != 0) continue;
        b.active = 0;
        const char* name = b.linux_path;
        while (*name == '/') name++;
        // Flag 0 removes the link and leaves the host folder behind it alone.
        unlinkat(g_metafs_mount->root_fd, *name ? name : ".", 0);
        path_cache_invalidate();
        return 0;
    }
    return -ENOENT;
}

// Finds the mount that covers path and returns its slot, or -1 with the outputs untouched. The
// lowest matching slot wins, whatever the length of its guest path.
int bind_mount_slot(const char* path, const char** rest, bool* read_only) {
    std::string p = slashed(path);
    for (int i = 0; i < kSlots; i++) {
        const bind_mount& b = g_bind_mounts[i];
        if (!b.active) continue;
        // A slot's guest path with or without its leading "/".
        const char* lp = b.linux_path[0] == '/' ? b.linux_path : nullptr;
        std::string own = lp ? std::string(lp) : "/" + std::string(b.linux_path);
        if (continues(p.c_str(), own.c_str(), own.size())) {
            // rest points into the caller's own string and lives as long as it does. It is counted
            // from the end because p may have gained a "/": for "mnt/x/a" under "/mnt/x" the tail
            // has 2 characters, so rest starts at 7 - 2 = 5, at "/a".
            if (rest) *rest = path + (strlen(path) - (p.size() - own.size()));
            if (read_only) *read_only = b.read_only;
            return i;
        }
    }
    return -1;
}

// False for a path outside the mounts as well, so it does not tell a writable mount from none.
bool bind_mount_read_only(const char* path) {
    bool ro = false;
    return bind_mount_slot(path, nullptr, &ro) >= 0 && ro;
}

bool bind_mount_within(const char* path) { return bind_mount_slot(path, nullptr, nullptr) >= 0; }

// Opens the folder that operations on a mounted path start from and writes the remaining path to
// rel. n must come from bind_mount_slot, and the caller closes the descriptor; -1 with errno set
// on failure.
int bind_mount_open_slot(int n, const char* rest, char* rel, size_t rel_size) {
    const bind_mount& b = g_bind_mounts[n];
    while (*rest == '/') rest++;
    if (b.is_file) {
        // A file stands alone: nothing lies below it.
        if (*rest) {
            errno = ENOTDIR;
            return -1;
        }
        // The descriptor must be a folder, so a mounted file is reached through its parent:
        // /srv/a.txt opens /srv with rel "a.txt".
        std::string host = b.host_path;
        size_t slash = host.rfind('/');
        std::string dir = slash == 0 ? "/" : host.substr(0, slash);
        snprintf(rel, rel_size, "%s", host.c_str() + slash + 1);
        return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // The mount point itself becomes ".", as an empty path would be refused by the *at calls.
    snprintf(rel, rel_size, "%s", *rest ? rest : ".");
    return open(b.host_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Turns a guest path into a host path and returns 1, or 0 if neither the hook nor a mount claims
// it. The hook is asked first and can override a mount; *hook tells the caller which of the two
// answered.
int bind_mount_translate_path_ex(const char* path, char* out, size_t size, bool* hook) {
    if (hook) *hook = false;
    std::string p = slashed(path);
    if (metafs_translate_hook h = g_path_translate_hook.load()) {
        // Work done outside a guest task has no group and is reported with tag 0.
        uint64_t tag = current && current->group ? current->group->job_tag : 0;
        if (h(p.c_str(), tag, out, size)) {
            if (hook) *hook = true;
            return 1;
        }
    }
    for (int i = 0; i < kSlots; i++) {
        const bind_mount& b = g_bind_mounts[i];
        if (!b.active) continue;
        std::string own = b.linux_path[0] == '/' ? std::string(b.linux_path) : "/" + std::string(b.linux_path);
        if (continues(p.c_str(), own.c_str(), own.size())) {
            // With /srv/p mounted at /mnt/x, "/mnt/x/a" gives "/srv/p/a".
            snprintf(out, size, "%s%s", b.host_path, p.c_str() + own.size());
            return 1;
        }
    }
    return 0;
}

int metafs_bind_mount_translate_path(const char* path, char* out, size_t size) {
    return bind_mount_translate_path_ex(path, out, size, nullptr);
}

// The way back, from a host path to the guest's. Here the mounts are tried before the hook, the
// reverse of the order in bind_mount_translate_path_ex.
int metafs_bind_mount_resolve_path(const char* host_path, char* out, size_t size) {
    // Lookups repeat often, so the notice is printed once per slot for the life of the process.
    static bool warned[kSlots];
    for (int i = 0; i < kSlots; i++) {
        const bind_mount& b = g_bind_mounts[i];
        if (!b.active) continue;
        if (g_rootfs_data_len > 0 && continues(g_rootfs_data_path, b.host_path, b.host_len)) {
            if (!warned[i]) {
                warned[i] = true;
                fprintf(stderr,
                        "metafs_bind_mount_resolve_path: skipping self-containing mount slot[%d] host=\"%s\" (ancestor of rootfs "
                        "data \"%s\") — every rootfs fd would otherwise reverse-map into this mount\n",
                        i, b.host_path, g_rootfs_data_path);
            }
            continue;
        }
        const char* rest = nullptr;
        // The second form handles systems where /var is a link to /private/var: a mount stored as
        // "/var/f" also matches "/private/var/f/a", with "/a" as the rest.
        if (continues(host_path, b.host_path, b.host_len))
            rest = host_path + b.host_len;
        else if (strncmp(b.host_path, "/var/", 5) == 0 && strncmp(host_path, "/private", 8) == 0 &&
                 continues(host_path + 8, b.host_path, b.host_len))
            rest = host_path + 8 + b.host_len;
        if (rest) {
            snprintf(out, size, "%s%s", b.linux_path, rest);
            return 1;
        }
    }
    // Only the lowest bit of the hook's answer counts as success.
    if (metafs_reverse_hook h = g_path_reverse_hook.load()) return h(host_path, out, size) & 1;
    return 0;
}

// Returns the inode number of path, making a default record if the file exists on the host but not
// in the database. 0 means that there is no such file or that the database failed.
uint64_t bind_mount_ensure_inode(metafs_db* db, struct mount* m, const char* path) {
    // The common case, a known path, is settled in a read transaction and needs no write. The host
    // is then queried outside any transaction.
    db_begin_read(db);
    uint64_t inode = path_get_inode(db, path);
    if (db_commit(db) < 0) return 0;
    if (inode) return inode;
    struct stat st;
    char host[MAX_PATH];
    bool ok;
    if (bind_mount_translate_path_ex(path, host, sizeof(host), nullptr)) {
        ok = stat(host, &st) == 0;
    } else {
        const char* rel = path;
        while (*rel == '/') rel++;
        if (!*rel) rel = ".";
        // Paths here are relative to root_fd, and the first try describes a link itself rather
        // than its target.
        ok = fstatat(m->root_fd, rel, &st, AT_SYMLINK_NOFOLLOW) == 0 || fstatat(m->root_fd, rel, &st, 0) == 0;
    }
    if (!ok) return 0;
    fake_stat rec{S_ISDIR(st.st_mode) ? (guest::S_IFDIR_ | 0755) : S_ISLNK(st.st_mode) ? (guest::S_IFLNK_ | 0777) : (guest::S_IFREG_ | 0644),
                  0, 0, 0};
    db_begin_write(db);
    // Looked up again because another thread may have added the path since the read transaction
    // ended.
    inode = path_get_inode(db, path);
    if (!inode) inode = path_create(db, path, &rec);
    if (db_commit(db) < 0) return 0;
    return inode;
}

void metafs_set_path_translate_hook(metafs_translate_hook hook) {
    g_path_translate_hook.store(hook);
    // Cached lookups may rest on the previous hook's answers.
    path_cache_invalidate();
}

void metafs_set_path_reverse_hook(metafs_reverse_hook hook) { g_path_reverse_hook.store(hook); }

void metafs_set_rootfs_data_path(const char* host_path) {
    if (!host_path || !*host_path) {
        g_rootfs_data_len = 0;
        g_rootfs_data_path[0] = 0;
        fprintf(stderr, "metafs: rootfs_data_path cleared\n");
        return;
    }
    // A trailing slash would defeat the comparison by whole parts: "/data/" is stored as "/data",
    // while "/" alone is kept.
    size_t n = strlen(host_path);
    while (n > 1 && host_path[n - 1] == '/') n--;
    // A path that does not fit leaves the earlier setting in force.
    if (n >= sizeof(g_rootfs_data_path)) {
        fprintf(stderr, "metafs: rootfs_data_path too long (%zu chars, max %zu) — ignored\n", n, sizeof(g_rootfs_data_path) - 1);
        return;
    }
    memcpy(g_rootfs_data_path, host_path, n);
    g_rootfs_data_path[n] = 0;
    g_rootfs_data_len = (int)n;
    fprintf(stderr, "metafs: rootfs_data_path registered \"%s\" (len=%d)\n", g_rootfs_data_path, g_rootfs_data_len);
}

// ---- the change feed ----

namespace {

constexpr uint64_t kRing = 1024;
constexpr size_t kBatch = 64;

// Passes changes from the threads that make them to one draining thread. The counters written and
// read keep growing; their difference is the fill, and their remainder by kRing the place in the
// ring. The lock guards the ring and both counters, and consumer_lock guards the callback.
struct change_feed {
    metafs_change ring[kRing];
    uint64_t written = 0, read = 0;
    std::atomic<uint64_t> dropped{0};
    std::mutex lock;
    std::mutex consumer_lock;
    std::function<void(const metafs_change*, size_t)> consumer;
    std::atomic<bool> on{false};
    // Coalescing signal to the draining thread.
    std::mutex signal_lock;
    std::condition_variable signal;
    bool pending = false;
};

change_feed& feed() {
    // Not destroyed at exit, because the detached thread may still be using it then.
    static change_feed* f = new change_feed;  // lives for the process
    return *f;
}

void drain() {
    change_feed& f = feed();
    std::vector<metafs_change> batch(kBatch);
    for (;;) {
        {
            std::unique_lock<std::mutex> g(f.signal_lock);
            // The flag keeps a signal sent while the thread was busy from being lost, and many
            // signals merge into one wake-up.
            f.signal.wait(g, [&] { return f.pending; });
            // Cleared before the ring is read, so a change that arrives during the reading sets it
            // again. At worst this costs one pass over an empty ring.
            f.pending = false;
        }
        size_t n;
        do {
            {
                std::lock_guard<std::mutex> g(f.lock);
                n = 0;
                while (f.read != f.written && n < kBatch) batch[n++] = f.ring[f.read++ % kRing];
            }
            if (n == 0) break;
            std::function<void(const metafs_change*, size_t)> consumer;
            {
                std::lock_guard<std::mutex> g(f.consumer_lock);
                // Copied so that the callback runs with no lock held: a slow consumer does not
                // hold up writers, and it may itself record changes or install another consumer.
                consumer = f.consumer;
            }
            if (consumer) consumer(batch.data(), n);
        } while (n == kBatch);
    }
}

}  // namespace

// Queues one change. Until a consumer has been installed changes are discarded and do not count as
// dropped.
void metafs_record_change(const char* path, int kind) {
    change_feed& f = feed();
    if (!path || !f.on.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> g(f.lock);
        // When full, the oldest entry gives way. With written 1030 and read 6, read moves to 7 and
        // the new change goes to place 1030 % 1024 = 6.
        if (f.written - f.read >= kRing) {
            f.read++;
            f.dropped.fetch_add(1);
        }
        metafs_change& c = f.ring[f.written % kRing];
        snprintf(c.path, sizeof(c.path), "%s", path);
        c.kind = kind;
        c.time = monotonic_ns();
        // Taken now, while the task that made the change is current; the draining thread could not
        // find it out later.
        c.job_tag = current && current->group ? current->group->job_tag : 0;
        f.written++;
    }
    {
        // Set after the entry is in the ring, so the woken thread is sure to find it.
        std::lock_guard<std::mutex> g(f.signal_lock);
        f.pending = true;
    }
    f.signal.notify_one();
}

void metafs_install_change_consumer(std::function<void(const metafs_change*, size_t)> consumer) {
    // An empty function is ignored, so a consumer can be replaced but not removed.
    if (!consumer) return;
    change_feed& f = feed();
    {
        std::lock_guard<std::mutex> g(f.consumer_lock);
        f.consumer = std::move(consumer);
    }
    // exchange lets one caller alone start the thread. The consumer is stored before this, so the
    // first recorded change already has somewhere to go.
    if (!f.on.exchange(true)) {
        std::thread t(drain);
        pthread_setname_np(t.native_handle(), "ziv.fakechange");
        t.detach();
    }
}

// Total of overwritten changes since the process started; it is not reset by reading.
uint64_t metafs_change_dropped_count() { return feed().dropped.load(); }
