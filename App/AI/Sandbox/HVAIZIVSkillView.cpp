// The agent's skills as read-only files in the sandbox: the enabled skills
// of a session's project are written into a host folder of the session's
// own, below one folder of all sessions' views, which is mounted once at
// /skills (read-only) with a copy of the kernel's host-backed file system.
// A job's processes reach only /skills/<their session's key> through it:
// the other sessions' folders are not listed and cannot be opened, so one
// session's skills never show in another's guest.

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hvai {

namespace {

fw::Error FileError(const QString& message) { return fw::Error(QStringLiteral("NSPOSIXErrorDomain"), errno, message); }

// The session key of each running job, by the job's tag (any thread).
std::mutex gJobKeysLock;
std::unordered_map<uint64_t, std::string> gJobKeys;

// Whether the calling task may reach `name` (a path below the mount, or an
// entry of its folder): the runtime's own calls (no job) reach everything,
// a job's processes the mount's folder and their session's view.
bool Reaches(const char* name) {
    const uint64_t tag = current && current->group ? current->group->job_tag : 0;
    if (!tag) return true;
    while (*name == '/') name++;
    if (!*name) return true;
    const size_t n = strcspn(name, "/");
    std::lock_guard<std::mutex> g(gJobKeysLock);
    const auto it = gJobKeys.find(tag);
    return it != gJobKeys.end() && it->second.size() == n && memcmp(it->second.data(), name, n) == 0;
}

bool IsMountFolder(const char* path) { return path[strspn(path, "/")] == '\0'; }

// The mount's folder lists only what the caller reaches.
int SkillRootReaddir(struct fd* f, dir_entry* out) {
    for (;;) {
        const int r = hostfs_fdops.readdir(f, out);
        if (r <= 0 || strcmp(out->name, ".") == 0 || strcmp(out->name, "..") == 0 || Reaches(out->name)) return r;
    }
}

const struct fd_ops& SkillRootOps() {
    static const struct fd_ops ops = [] {
        struct fd_ops o = hostfs_fdops;
        o.readdir = SkillRootReaddir;
        return o;
    }();
    return ops;
}

struct fd* SkillOpen(struct mount* m, const char* path, int flags, int mode) {
    if (!Reaches(path)) return ERR_PTR<struct fd>(-ENOENT);
    if ((flags & guest::O_ACCMODE_) != guest::O_RDONLY_ || (flags & (guest::O_CREAT_ | guest::O_TRUNC_ | guest::O_APPEND_)))
        return ERR_PTR<struct fd>(-EROFS);
    struct fd* f = hostfs.open(m, path, flags, mode);
    if (!IS_ERR(f) && IsMountFolder(path)) f->ops = &SkillRootOps();
    return f;
}

int SkillStat(struct mount* m, const char* path, statbuf* out) {
    return Reaches(path) ? hostfs.stat(m, path, out) : -ENOENT;
}

ssize_t SkillReadlink(struct mount* m, const char* path, char* buf, size_t size) {
    return Reaches(path) ? hostfs.readlink(m, path, buf, size) : -ENOENT;
}

const struct fs_ops& SkillFS() {
    static const struct fs_ops ops = [] {
        struct fs_ops o = hostfs;
        o.name = "lumbra-skills-ro";
        o.open = SkillOpen;
        o.stat = SkillStat;
        o.readlink = SkillReadlink;
        o.link = nullptr;
        o.unlink = nullptr;
        o.rmdir = nullptr;
        o.rename = nullptr;
        o.symlink = nullptr;
        o.mknod = nullptr;
        o.mkdir = nullptr;
        o.setattr = nullptr;
        o.fsetattr = nullptr;
        o.utime = nullptr;
        return o;
    }();
    return ops;
}

bool gSkillsMounted = false;  // runtime queue only

}  // namespace

void ziv::SetJobSession(uint64_t tag, const QString& key) {
    std::lock_guard<std::mutex> g(gJobKeysLock);
    gJobKeys[tag] = key.toStdString();
}

void ziv::ForgetJobSession(uint64_t tag) {
    std::lock_guard<std::mutex> g(gJobKeysLock);
    gJobKeys.erase(tag);
}

std::optional<QString> HVAIZIVSkillView::refresh(const QString& root, const QString& key, fw::Error* error) {
    static const QRegularExpression& hex = *new QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(key).hasMatch()) return std::nullopt;
    const QString base = fw::Files::resolvingSymlinksInPath(QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/SkillViews")));
    const QString view = base + QLatin1Char('/') + key;
    if (!QDir().mkpath(view) || ::chmod(QFile::encodeName(view).constData(), 0700) != 0) {
        if (error) *error = FileError(QStringLiteral("无法创建技能视图目录"));
        return std::nullopt;
    }
    if (fw::Files::resolvedPath(view) != view) return std::nullopt;
    const QVariantList skills = HVAIContextModuleEnabled(QStringLiteral("skills")) ? HVAIAgentContext::skills(root) : QVariantList();
    QSet<QString> kept;
    for (const QVariant& v : skills) {
        const QVariantMap skill = v.toMap();
        const QString id = skill.value(QStringLiteral("id")).toString();
        if (id.isEmpty() || id.contains(QLatin1Char('/')) || id.startsWith(QLatin1Char('.'))) continue;
        const std::optional<QVariantMap> read = HVAIAgentContext::readSkill(id, root, nullptr);
        if (!read) continue;
        const QString folder = view + QLatin1Char('/') + id, file = folder + QStringLiteral("/SKILL.md");
        struct stat st {};
        if ((::lstat(QFile::encodeName(folder).constData(), &st) == 0 && !S_ISDIR(st.st_mode)) ||
            (::lstat(QFile::encodeName(file).constData(), &st) == 0 && !S_ISREG(st.st_mode)))
            return std::nullopt;
        if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST) {
            if (error) *error = FileError(QStringLiteral("无法创建技能目录"));
            return std::nullopt;
        }
        const QByteArray text = QStringLiteral("# %1\n\n%2\n\n%3")
                                    .arg(skill.value(QStringLiteral("name")).toString(), skill.value(QStringLiteral("description")).toString(),
                                         read->value(QStringLiteral("body")).toString())
                                    .toUtf8();
        QFile existing(file);
        const QByteArray current = existing.open(QIODevice::ReadOnly) ? existing.readAll() : QByteArray();
        existing.close();
        if (current != text || !QFileInfo::exists(file)) {
            ::chmod(QFile::encodeName(file).constData(), 0600);
            fw::Error e;
            if (!fw::Files::writeAtomically(file, text, &e, 0444)) {
                if (error) *error = e;
                return std::nullopt;
            }
        }
        ::chmod(QFile::encodeName(file).constData(), 0444);
        kept.insert(id);
    }
    for (const QString& name : QDir(view).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (kept.contains(name)) continue;
        const QString path = view + QLatin1Char('/') + name;
        const bool removed = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (!removed) {
            if (error) *error = FileError(QStringLiteral("无法清理技能视图"));
            return std::nullopt;
        }
    }
    return view;
}

bool ziv::MountSkills(const QString& root, const QString& key, fw::Error* error) {
    const std::optional<QString> view = HVAIZIVSkillView::refresh(root, key, error);
    if (!view) {
        if (error && !*error) *error = fw::Error(kZIVErrorDomain, 1, QStringLiteral("技能只读视图准备失败，请检查技能目录。"));
        return false;
    }
    if (gSkillsMounted) return true;
    int r;
    {
        ziv::InitContext init;
        r = generic_mkdirat(AT_PWD, "/skills", 0755);
        if (r == 0 || r == -17) {
            lock(&mounts_lock);
            // Mount points are paths of the kernel's namespace; the views'
            // folder is the parent of this session's view.
            const QByteArray at = HVAIZIVRuntime::environmentMountPoint().toUtf8() + "/skills";
            const QByteArray views = QFile::encodeName(QFileInfo(*view).path());
            r = do_mount(&SkillFS(), views.constData(), at.constData(), "", kMountReadOnly);
            unlock(&mounts_lock);
        }
    }
    if (r < 0) return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("技能只读视图挂载失败 (%1)").arg(r));
    gSkillsMounted = true;
    return true;
}

}  // namespace hvai
