// Granted folders inside the sandbox: each available grant of the directory
// registry is shown read-only at /mounts/<grant id>. The file system never
// touches the host folder itself: every lookup, listing and read goes
// through the grant layer, which keeps to the granted tree, refuses links
// and special files, and re-validates the grant on every use.

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "Emulator/fs/fs.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UUID.h"

#include <QSet>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace hvai {

namespace {

// What one open descriptor answers from: the snapshot taken at open, its own copy of the mount's
// grant entry, the path relative to the grant and the attributes worked out once by Fill. Reads
// and listings use this snapshot, so they stay consistent while the descriptor is open, yet each
// use still asks Valid first.
struct ExternalFile {
    QVariantMap snapshot, entry;
    QString path;
    statbuf st{};
};

// Guards the map itself, not the records. FileOf returns a plain pointer after letting go of the
// lock, and that pointer holds only until ExternalClose deletes the record.
std::mutex gFilesLock;
std::unordered_map<struct fd*, ExternalFile*> gFiles;

// Null for a descriptor with no record; the operations below answer that with -EACCES, the same as
// for a withdrawn grant.
ExternalFile* FileOf(struct fd* f) {
    std::lock_guard<std::mutex> g(gFilesLock);
    auto it = gFiles.find(f);
    return it == gFiles.end() ? nullptr : it->second;
}

// Refers to the map ExternalMount allocated, so it must not be kept beyond ExternalUnmount;
// ExternalOpen copies it for that reason.
const QVariantMap& EntryOf(struct mount* m) { return *static_cast<QVariantMap*>(m->data); }

// The grant layer is given paths without a leading slash: "/docs/a.txt" becomes "docs/a.txt", and
// "/" becomes the empty path, the granted folder itself.
QString Relative(const char* path) {
    QString p = QString::fromUtf8(path);
    while (p.startsWith(QLatin1Char('/'))) p.remove(0, 1);
    return p;
}

// The mode carries no write bits, whatever the host's permissions are, and anything that is not a
// directory is shown as a regular file.
void Fill(const QVariantMap& snapshot, statbuf* out) {
    *out = statbuf{};
    const bool folder = snapshot.value(QStringLiteral("kind")) == QLatin1String("directory");
    out->inode = snapshot.value(QStringLiteral("inode")).toULongLong();
    out->mode = folder ? (guest::S_IFDIR_ | 0555) : (guest::S_IFREG_ | 0444);
    out->nlink = 1;
    out->size = snapshot.value(QStringLiteral("bytes")).toULongLong();
    out->blksize = 4096;
    // Counted in units of 512 bytes, rounded up: 513 bytes give (513 + 511) / 512 = 2.
    out->blocks = (out->size + 511) / 512;
}

// The grant still stands for the open file's path.
bool Valid(const ExternalFile& file) {
    return HVAIReadDirectoryReference(file.entry, {{QStringLiteral("action"), QStringLiteral("validate")}, {QStringLiteral("path"), file.path}})
        .has_value();
}

// The mount's source is the grant id. The mount succeeds only when the registry lists that grant
// as available, and it then owns a copy of the entry, which ExternalUnmount frees.
int ExternalMount(struct mount* m) {
    const QString grant = QString::fromUtf8(m->source ? m->source : "");
    for (const QVariant& v : HVAIDirectoryRegistry::entries()) {
        const QVariantMap e = v.toMap();
        if (e.value(QStringLiteral("directoryGrant")).toString() != grant || !e.value(QStringLiteral("available")).toBool()) continue;
        m->data = new QVariantMap(e);
        // No host descriptor stands behind this mount; paths are resolved through the grant layer
        // instead.
        m->root_fd = -1;
        return 0;
    }
    return -EACCES;
}

int ExternalUnmount(struct mount* m) {
    delete static_cast<QVariantMap*>(m->data);
    m->data = nullptr;
    return 0;
}

// Copies from the snapshot's bytes and moves the offset on. A grant withdrawn after the open makes
// the next read fail, even though the bytes are still in memory.
ssize_t ExternalRead(struct fd* f, void* buf, size_t size) {
    ExternalFile* file = FileOf(f);
    if (!file || !Valid(*file)) return -EACCES;
    if (file->snapshot.value(QStringLiteral("kind")) == QLatin1String("directory")) return -EISDIR;
    const QByteArray data = file->snapshot.value(QStringLiteral("data")).toByteArray();
    // Limiting the offset to the length keeps the subtraction below from wrapping. With 10 bytes,
    // offset 8 and size 5, this copies 2; the next read copies 0, the end of the file.
    const uint64_t length = (uint64_t)data.size(), at = std::min<uint64_t>(f->offset, length);
    const size_t n = (size_t)std::min<uint64_t>(size, length - at);
    memcpy(buf, data.constData() + at, n);
    f->offset += n;
    return (ssize_t)n;
}

// Positions past the end are accepted, and a read there returns 0. For a folder the end counts as
// 0, because its offset is an index into the names and not a byte count.
int64_t ExternalSeek(struct fd* f, int64_t off, int whence) {
    ExternalFile* file = FileOf(f);
    if (!file || !Valid(*file)) return -EACCES;
    const bool folder = file->snapshot.value(QStringLiteral("kind")) == QLatin1String("directory");
    int64_t base;
    if (whence == 0) base = 0;
    else if (whence == 1) base = (int64_t)f->offset;
    else if (whence == 2) base = folder ? 0 : (int64_t)file->snapshot.value(QStringLiteral("data")).toByteArray().size();
    else return -EINVAL;
    // A negative base is refused first, so adding a negative offset cannot overflow. The upper
    // bound is tested by subtraction, because base + off could itself exceed INT64_MAX.
    if (base < 0 || (off < 0 && base + off < 0) || (off > 0 && base > INT64_MAX - off)) return -EINVAL;
    f->offset = (uint64_t)(base + off);
    return (int64_t)f->offset;
}

// The offset is the index of the next name, so seeking to 0 starts the listing again. Returns 1
// with an entry and 0 at the end.
int ExternalReaddir(struct fd* f, dir_entry* out) {
    ExternalFile* file = FileOf(f);
    if (!file || !Valid(*file)) return -EACCES;
    if (file->snapshot.value(QStringLiteral("kind")) != QLatin1String("directory")) return -ENOTDIR;
    const QVariantList names = file->snapshot.value(QStringLiteral("names")).toList();
    if (f->offset >= (uint64_t)names.size()) return 0;
    const QByteArray name = names.at((qsizetype)f->offset).toString().toUtf8().left(255);
    f->offset++;
    // Taken after the increment, so the number is the position counted from one and is not zero.
    out->inode = f->offset;
    memcpy(out->name, name.constData(), (size_t)name.size());
    out->name[name.size()] = '\0';
    return 1;
}

// The record is deleted and its key removed under one hold of the lock; otherwise a later
// descriptor at the same address could find the old record.
int ExternalClose(struct fd* f) {
    std::lock_guard<std::mutex> g(gFilesLock);
    auto it = gFiles.find(f);
    if (it != gFiles.end()) {
        delete it->second;
        gFiles.erase(it);
    }
    return 0;
}

// Filled in by name from a zeroed struct, so operations not set here, writing among them, stay
// null.
const struct fd_ops kExternalFDOps = [] {
    struct fd_ops o {};
    o.read = ExternalRead;
    o.lseek = ExternalSeek;
    o.readdir = ExternalReaddir;
    o.close = ExternalClose;
    return o;
}();

// What a name the folder does not show answers: not there while the grant
// holds (so that a new name on the read-only mount is refused as on Linux,
// after its look-up), refused once it no longer does.
int Missing(struct mount* m) { return HVAIDirectoryGuestSnapshot(EntryOf(m), QString(), false) ? -ENOENT : -EACCES; }

// Takes the snapshot that all later reads and listings of this descriptor use. Modes that could
// write are refused before the grant layer is asked anything.
struct fd* ExternalOpen(struct mount* m, const char* path, int flags, int) {
    // Only reading. O_CREAT of a file that is there and O_APPEND without
    // write access change nothing, as on a read-only mount on Linux (the
    // kernel has refused a new name already).
    if ((flags & guest::O_ACCMODE_) != guest::O_RDONLY_ || (flags & guest::O_TRUNC_)) return ERR_PTR<struct fd>(-EROFS);
    const QString relative = Relative(path);
    const std::optional<QVariantMap> snapshot = HVAIDirectoryGuestSnapshot(EntryOf(m), relative, true);
    if (!snapshot) {
        const int missing = Missing(m);
        // With O_CREAT a missing name answers -EROFS, but only while the grant holds; a withdrawn
        // grant stays -EACCES.
        return ERR_PTR<struct fd>(missing == -ENOENT && (flags & guest::O_CREAT_) ? -EROFS : missing);
    }
    struct fd* f = fd_create(&kExternalFDOps);
    if (!f) return ERR_PTR<struct fd>(-ENOMEM);
    // Allocated after fd_create has succeeded, so the -ENOMEM return leaves nothing behind. The
    // entry is copied, so the descriptor does not depend on the mount's data.
    auto* file = new ExternalFile{*snapshot, EntryOf(m), relative, {}};
    Fill(*snapshot, &file->st);
    // The record must be in the map before the descriptor is returned, since every operation finds
    // it there.
    std::lock_guard<std::mutex> g(gFilesLock);
    gFiles[f] = file;
    return f;
}

// Asks the grant layer anew on each call, whereas ExternalFstat repeats the attributes from the
// time of opening.
int ExternalStat(struct mount* m, const char* path, statbuf* out) {
    const std::optional<QVariantMap> snapshot = HVAIDirectoryGuestSnapshot(EntryOf(m), Relative(path), false);
    if (!snapshot) return Missing(m);
    Fill(*snapshot, out);
    return 0;
}

int ExternalFstat(struct fd* f, statbuf* out) {
    ExternalFile* file = FileOf(f);
    if (!file || !Valid(*file)) return -EACCES;
    *out = file->st;
    return 0;
}

int ExternalGetpath(struct fd* f, char* buf) {
    ExternalFile* file = FileOf(f);
    if (!file || !Valid(*file)) return -EACCES;
    // The mount's own root is the empty path: the kernel puts the mount
    // point in front.
    const QByteArray p = file->path.isEmpty() ? QByteArray() : (QLatin1Char('/') + file->path).toUtf8().left(4095);
    memcpy(buf, p.constData(), (size_t)p.size());
    buf[p.size()] = '\0';
    return 0;
}

const struct fs_ops kExternalFS = [] {
    struct fs_ops o {};
    o.name = "lumbra-directory-ro";
    o.magic = 0;
    o.mount = ExternalMount;
    o.umount = ExternalUnmount;
    o.open = ExternalOpen;
    o.stat = ExternalStat;
    o.fstat = ExternalFstat;
    o.getpath = ExternalGetpath;
    return o;
}();

// Grants whose mount succeeded here. MountDirectory relies on it to avoid mounting twice, and
// MountGrantedDirectories to know what to take away.
QSet<QString> gMounted;  // runtime queue only

}  // namespace

// Can be repeated: a grant already mounted returns at once. The session plays no part, as the
// mount point depends on the grant alone.
bool ziv::MountDirectory(const QString& grant, const QString& session, fw::Error* error) {
    Q_UNUSED(session);
    if (gMounted.contains(grant)) return true;
    int r;
    {
        // Lives only as long as the inner block, so the context covers the kernel calls and has
        // ended before the result is reported.
        ziv::InitContext init;
        // The result is ignored because /mounts usually exists already; if it is really absent,
        // the next call fails and reports it.
        generic_mkdirat(AT_PWD, "/mounts", 0755);
        const QByteArray point = ("/mounts/" + grant).toUtf8();
        r = generic_mkdirat(AT_PWD, point.constData(), 0555);
        // -17 is EEXIST: a mount point left by an earlier launch is used again.
        if (r == 0 || r == -17) {
            lock(&mounts_lock);
            // Mount points are paths of the kernel's namespace.
            const QByteArray at = HVAIZIVRuntime::environmentMountPoint().toUtf8() + point;
            r = do_mount(&kExternalFS, grant.toUtf8().constData(), at.constData(), "", kMountReadOnly);
            unlock(&mounts_lock);
        }
    }
    if (r < 0) return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("只读目录挂载失败"));
    // Noted only after success, so a failed mount is tried again on the next call.
    gMounted.insert(grant);
    return true;
}

// Brings the mounts in line with the registry, removals first. With A and B mounted and B and C
// granted, A is unmounted, B is left alone and C is mounted.
void ziv::MountGrantedDirectories(const QString& session) {
    QSet<QString> granted;
    for (const QVariant& v : HVAIDirectoryRegistry::entries()) {
        const QString grant = v.toMap().value(QStringLiteral("directoryGrant")).toString();
        // The id becomes a path component below /mounts, so anything that is not a UUID is passed
        // over.
        if (fw::UUID::isValid(grant) && v.toMap().value(QStringLiteral("available")).toBool()) granted.insert(grant);
    }
    // A folder no longer granted loses its mount (one still in use, a
    // process's folder or open file inside it, stays until the next time).
    QSet<QString> gone = gMounted;
    gone.subtract(granted);
    for (const QString& grant : gone) {
        const QByteArray at = HVAIZIVRuntime::environmentMountPoint().toUtf8() + ("/mounts/" + grant).toUtf8();
        ziv::InitContext init;
        lock(&mounts_lock);
        const int r = do_umount(at.constData());
        unlock(&mounts_lock);
        // -EINVAL means nothing is mounted there, so the entry is dropped as well. Any other
        // failure keeps it, and the next call tries again.
        if (r == 0 || r == -EINVAL) gMounted.remove(grant);
    }
    // Errors are not collected: one folder that fails to mount does not keep the others from being
    // mounted.
    for (const QString& grant : granted) MountDirectory(grant, session, nullptr);
}

// Does its work through ziv::Async and hands the completion to the main queue, once on each way
// out: a path with an empty error, or an empty path with the error.
void HVAIZIVRuntime::attachDirectory(const QString& grant, const QString& session,
                                     std::function<void(const QString& path, const fw::Error& error)> completion) {
    ziv::Async([grant, session, completion] {
        auto answer = [&](const QString& path, const fw::Error& error) {
            if (completion) fw::DispatchQueue::main().async([completion, path, error] { completion(path, error); });
        };
        QVariantMap found;
        for (const QVariant& v : HVAIDirectoryRegistry::entries())
            if (v.toMap().value(QStringLiteral("directoryGrant")).toString() == grant) found = v.toMap();
        if (found.isEmpty() || !found.value(QStringLiteral("available")).toBool())
            return answer(QString(), fw::Error(kZIVErrorDomain, 1, QStringLiteral("目录授权已失效，请重新选择")));
        fw::Error error;
        // Preparation comes first, and its failure skips the mount; either one leaves its reason
        // in the same error.
        if (!ziv::PrepareSession(session, &error) || !ziv::MountDirectory(grant, session, &error)) return answer(QString(), error);
        // The list of grants is kept per session in the defaults. It is written only after the
        // mount worked, and a grant attached twice is listed once.
        const QString key = QStringLiteral("LumbraDirectoryMounts-") + sessionKey(session);
        QStringList grants = fw::Defaults::standard().object(key).toStringList();
        if (!grants.contains(grant)) grants << grant;
        fw::Defaults::standard().set(key, grants);
        answer(QStringLiteral("/mounts/") + grant, fw::Error());
    });
}

}  // namespace hvai
