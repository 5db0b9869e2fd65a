// Native offload of host tools registered by the embedding application.
#include "Emulator/kernel/offload.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/task.h"

namespace {

// One registered builtin. The name is the entry's own copy, and abort stays null until an abort
// handler is set for that name.
struct offload_entry {
    char* name;
    native_offload_entry entry;
    native_offload_abort abort;
};

// Entries are only appended to this fixed array, so a pointer from find stays valid while a
// builtin runs and can be shared through the task.
offload_entry registry[32];
int registered = 0;
thread_local std::string host_cwd;

const char* last_component(const char* path) {
    const char* base = strrchr(path, '/');
    return base ? base + 1 : path;
}

// Matches on the last component alone, so "/usr/bin/ffmpeg" and "/tmp/ffmpeg" find the same entry;
// limits on the directory are applied by native_offload_lookup_exec. Of two entries with one name
// the earlier wins.
offload_entry* find(const char* path) {
    const char* name = last_component(path);
    for (int i = 0; i < registered; i++)
        if (strcmp(registry[i].name, name) == 0) return &registry[i];
    return nullptr;
}

// The block holds strings back to back, ended by an empty one. Whole strings are compared, so
// "NO_OFFLOAD=10" does not match "NO_OFFLOAD=1"; a null block holds nothing.
bool block_has(const char* block, const char* text) {
    for (const char* p = block; p && *p; p += strlen(p) + 1)
        if (strcmp(p, text) == 0) return true;
    return false;
}

// The guest path with "." and ".." resolved by their text, never above the
// root, so that a guest argument cannot name a host file outside the tree.
std::string lexical(const char* path) {
    std::vector<std::string> parts;
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        std::string part(p, n);
        // "/a/../../etc/./x" pushes a, pops it, ignores the second ".." on the empty list, and
        // gives "/etc/x".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        p += n;
    }
    std::string out;
    for (auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// A guest path as the host path the tool should use: below a bind mount its
// host folder, in a metafs or host folder tree that folder's file; empty
// when the path lies elsewhere or the result does not fit.
std::string host_path(const char* guest_path) {
    std::string clean = lexical(guest_path);
    char buf[MAX_PATH];
    snprintf(buf, sizeof(buf), "%s", clean.c_str());
    struct mount* m = find_mount_and_trim_path(buf);
    std::string out;
    char bound[1024];
    if (m->source && m->root_fd >= 0 && (m->fs == &metafs || m->fs == &hostfs)) {
        if (m == bind_mount_host() && metafs_bind_mount_translate_path(buf, bound, sizeof(bound)))
            out = bound;
        else
            out = std::string(m->source) + buf;
    }
    // The mount is let go only here because its source and file system are read above.
    mount_release(m);
    return out.size() < 1023 ? out : "";
}

bool is_url(const char* arg) { return strstr(arg, "://") != nullptr; }

// Shared by native_offload_exec and one forwarding thread. The thread closes read_end; the exec
// call keeps the reference on guest and joins the thread before dropping it, so the struct can
// live on its stack.
struct relay {
    int read_end;
    struct fd* guest;
    struct task* task;
    pthread_t thread;
    bool running = false;
};

void* pipe_forward_thread(void* arg) {
    auto* r = static_cast<relay*>(arg);
    // The guest descriptor's write runs on this host thread, so the thread takes on the identity
    // of the task that owns the output.
    current = r->task;
    works_for_current = true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(r->read_end, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Progress lines ("50%\r60%\r") become lines of their own.
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\r' && !(i + 1 < n && buf[i + 1] == '\n')) buf[i] = '\n';
        // With nowhere to write, the pipe is still drained; otherwise the builtin would block once
        // it was full.
        if (!r->guest->ops->write) continue;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = r->guest->ops->write(r->guest, buf + done, (size_t)(n - done));
            // A failed write drops the rest of this chunk only, and reading goes on for the same
            // reason.
            if (w <= 0) break;
            done += w;
        }
    }
    close(r->read_end);
    current = nullptr;
    return nullptr;
}

void register_file_if_new(struct mount* m, const std::string& guest, const std::string& host) {
    struct stat st;
    // An empty host path, which host_path gives for places it cannot map, fails here too, so
    // callers need not test for it.
    if (stat(host.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return;
    std::string key = guest;
    size_t point = strlen(m->point);
    if (key.compare(0, point, m->point) != 0) return;
    // Keys are relative to the mount point: with point "/mnt", "/mnt/a.txt" becomes "/a.txt".
    key.erase(0, point);
    auto* db = static_cast<metafs_db*>(m->data);
    db_begin_write(db);
    bool made = false;
    // Only a path with no inode gets a record, so a file the guest already knew keeps its owner
    // and mode. The lookup is inside the write transaction together with the creation.
    if (path_get_inode(db, key.c_str()) == 0) {
        fake_stat rec{(uint32_t)(st.st_mode & 0777) | guest::S_IFREG_, current->euid, current->egid, 0};
        path_create(db, key.c_str(), &rec);
        made = true;
    }
    if (db_commit(db) == 0 && made) ziv_printk("native_offload: registered %s in metafs\n", guest.c_str());
}

void scan_dir_for_new_files(struct mount* m, const std::string& guest_dir) {
    std::string host_dir = host_path(guest_dir.c_str());
    if (host_dir.empty()) return;
    DIR* d = opendir(host_dir.c_str());
    if (!d) return;
    // An empty base for the root keeps the joined names from starting with "//".
    std::string base = guest_dir == "/" ? "" : guest_dir;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // Some file systems do not report a type; those entries pass, and the stat in
        // register_file_if_new decides.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        register_file_if_new(m, base + "/" + e->d_name, host_dir + "/" + e->d_name);
    }
    closedir(d);
}

std::string guest_cwd() {
    if (!current->fs) return "";
    lock(&current->fs->lock);
    // The reference is taken under the lock, so a change of directory by another user of this fs
    // cannot release pwd while its path is worked out below.
    struct fd* pwd = current->fs->pwd ? fd_retain(current->fs->pwd) : nullptr;
    unlock(&current->fs->lock);
    if (!pwd) return "";
    char path[MAX_PATH];
    int err = generic_getpath(pwd, path);
    fd_close(pwd);
    return err < 0 ? "" : path;
}

void register_new_files(size_t argc, const char* argv) {
    struct mount* m = bind_mount_host();
    if (!m) return;
    std::string cwd = guest_cwd();
    // Outputs given as bare names, such as "out.mp4", are skipped in the loop below and found by
    // this scan.
    if (!cwd.empty()) scan_dir_for_new_files(m, cwd);
    const char* p = argv;
    for (size_t i = 0; i < argc && *p; i++, p += strlen(p) + 1) {
        if (i == 0) continue;
        bool relative = strncmp(p, "./", 2) == 0;
        if ((p[0] != '/' && !relative) || is_url(p)) continue;
        // With cwd "/home/u", "./../out.mp4" becomes "/home/out.mp4".
        std::string guest = relative ? lexical((cwd + "/" + (p + 2)).c_str()) : lexical(p);
        register_file_if_new(m, guest, host_path(guest.c_str()));
        size_t slash = guest.rfind('/');
        std::string dir = slash == 0 ? "/" : guest.substr(0, slash);
        // An argument may be a pattern rather than a file, as "/out/%03d.png" is, so its folder is
        // scanned for what was really written. The working directory has been scanned already.
        if (dir != "/" && dir != cwd) scan_dir_for_new_files(m, dir);
    }
}

}  // namespace

int native_offload_add_handler(const char* name, native_offload_entry entry) {
    if (registered >= 32) return -1;
    registry[registered++] = {strdup(name), entry, nullptr};
    fprintf(stderr, "native_offload: %s → [builtin]\n", name);
    return 0;
}

int native_offload_set_abort_handler(const char* name, native_offload_abort abort) {
    for (int i = 0; i < registered; i++) {
        if (strcmp(registry[i].name, name) != 0) continue;
        if (!registry[i].entry) return -1;
        registry[i].abort = abort;
        fprintf(stderr, "native_offload: %s abort handler registered\n", name);
        return 0;
    }
    return -1;
}

int native_offload_add(const char*, const char*) {
    fprintf(stderr, "native_offload: posix_spawn not available on this platform\n");
    return -1;
}

bool native_offload_name_is_generic(const char* name) { return strcmp(name, "ffmpeg") != 0 && strcmp(name, "ffprobe") != 0; }

bool native_offload_path_allowed(const char* name, const char* path) {
    if (native_offload_name_is_generic(name)) return true;
    // The text must match exactly: "/usr/bin/../bin/ffmpeg" is refused although it leads to the
    // same place.
    for (const char* dir : {"/bin/", "/usr/bin/", "/usr/local/bin/"})
        if (std::string(path) == std::string(dir) + name) return true;
    return false;
}

bool native_offload_env_disabled(const char* name, const char* envp_block) {
    if (native_offload_name_is_generic(name)) return false;
    return block_has(envp_block, "TOVICK_NO_FFMPEG_OFFLOAD=1") || block_has(envp_block, "NO_OFFLOAD=1");
}

const char* native_offload_lookup_exec(const char* path, const char* envp_block, bool* gated) {
    if (gated) *gated = false;
    offload_entry* e = find(path);
    if (!e) return nullptr;
    bool generic = native_offload_name_is_generic(e->name);
    // Set before the checks below, so the caller learns that the name is gated even when null is
    // returned.
    if (gated) *gated = !generic;
    if (!native_offload_path_allowed(e->name, path)) {
        fprintf(stderr, "native_offload: %s: not a system path, running the guest's own file\n", path);
        return nullptr;
    }
    if (envp_block && native_offload_env_disabled(e->name, envp_block)) {
        fprintf(stderr, "native_offload: %s: disabled by environment, running the guest's own file\n", path);
        return nullptr;
    }
    return "[builtin]";
}

const char* native_offload_lookup(const char* path) { return native_offload_lookup_exec(path, nullptr, nullptr); }

const char* native_offload_cwd() { return host_cwd.c_str(); }

int native_offload_forward_signal(struct task* t, int sig) {
    // Pairs with the release store in native_offload_exec. Null means that no builtin is running
    // on the task.
    auto* e = static_cast<const offload_entry*>(__atomic_load_n(&t->offload_entry, __ATOMIC_ACQUIRE));
    if (!e || !e->abort) return 0;
    // Only SIGHUP, SIGINT, SIGQUIT, SIGKILL and SIGTERM count as requests to stop.
    if (sig != 1 && sig != 2 && sig != 3 && sig != 9 && sig != 15) return 0;
    int accepted = e->abort(sig);
    ziv_printk("native_offload: signal %d → in-process handler %s abort (%s)\n", sig, e->name, accepted ? "accepted" : "declined");
    return 0;
}

int native_offload_exec(const char*, const char* path, size_t argc, const char* argv_block, const char*) {
    offload_entry* e = find(path);
    // Checked before the old program is ended, so the caller still has an intact process to go on
    // with.
    if (!e || !e->entry) return -ENOEXEC;
    if (int err = exec_end_old_program(); err < 0) return err;
    std::vector<std::string> args;
    const char* p = argv_block;
    for (size_t i = 0; i < argc && *p; i++, p += strlen(p) + 1) {
        // Only arguments that begin with "/" are translated. Options, relative names, URLs and
        // paths with no host counterpart are passed as they are.
        std::string host = p[0] == '/' && !is_url(p) ? host_path(p) : "";
        args.push_back(host.empty() ? std::string(p) : host);
    }
    std::vector<char*> host_argv;
    // The pointers are taken once args is complete, since growing the vector could move its
    // strings.
    for (auto& a : args) host_argv.push_back(a.data());
    host_argv.push_back(nullptr);
    ziv_printk("native_offload: [builtin] %s (pid %d)\n", path, current->pid);

    struct fd* guest_fd[3] = {};
    if (current->files) {
        lock(&current->files->lock);
        for (int i = 0; i < 3; i++) {
            struct fd* f = fdtable_get(current->files, i);
            guest_fd[i] = f ? fd_retain(f) : nullptr;
        }
        unlock(&current->files->lock);
    }
    // Input is not relayed: the builtin reads the host descriptor itself, or gets -1 where the
    // guest has none.
    int in = guest_fd[0] ? guest_fd[0]->real_fd : -1;
    int out[2] = {-1, -1};
    relay relays[2];
    for (int i = 1; i <= 2; i++) {
        relay& r = relays[i - 1];
        if (!guest_fd[i]) continue;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0) continue;
        r = {ends[0], guest_fd[i], current, {}, false};
        if (pthread_create(&r.thread, nullptr, pipe_forward_thread, &r) != 0) {
            close(ends[0]);
            close(ends[1]);
            continue;
        }
        r.running = true;
        out[i - 1] = ends[1];
    }
    // Comes after the references on descriptors 0 to 2 were taken, so the relays keep their
    // targets even if close-on-exec removes them from the table.
    apply_exec_semantics(path);

    std::string cwd = guest_cwd();
    host_cwd = host_path(cwd.empty() ? "/" : cwd.c_str());
    __atomic_store_n(&current->offload_entry, (const void*)e, __ATOMIC_RELEASE);
    int code = e->entry((int)args.size(), host_argv.data(), in, out[0], out[1]);
    __atomic_store_n(&current->offload_entry, (const void*)nullptr, __ATOMIC_RELEASE);
    host_cwd.clear();

    // Closing the write ends gives the relay threads end of file. It must come before the joins,
    // which would otherwise wait for ever.
    for (int fd : out)
        if (fd >= 0) close(fd);
    for (auto& r : relays)
        if (r.running) pthread_join(r.thread, nullptr);
    for (struct fd* f : guest_fd)
        if (f) fd_close(f);
    ziv_printk("native_offload: [builtin] %s exited with code %d\n", path, code);
    // Still needs the task's working directory and ids, so it runs before the exit.
    register_new_files(argc, argv_block);
    // Builds a wait status with the code in its second byte: 3 gives 0x300, and -1 gives 0xff00.
    do_exit((code & 0xff) << 8);
}
