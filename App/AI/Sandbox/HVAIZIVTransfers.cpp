// Copies across the boundary between the app and a session's Linux
// environment: a project's text sources in, single files in and out, and
// the lookup of an export's copy in Documents.

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Sandbox/HVAIZIVGuestFiles.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "Emulator/fs/fs.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvai {

namespace {

// Both limits are in bytes and inclusive: a file of exactly 4 GiB may come in and one of exactly 1
// GiB may go out. Each transfer tests its limit twice, on the size from stat and on the running
// count, because a file can grow while it is copied.
constexpr qint64 kImportLimit = 4294967296LL, kExportLimit = 1073741824LL;
constexpr qsizetype kStep = 65536;
// Lies beside the exported file in the same folder, so this name is reserved: ValidExportPath and
// HVAIZIVExportURL both refuse a file called this.
const QString kExportRecord = QStringLiteral(".lumbra-export.plist");

fw::Error ZIVError(const QString& message) { return fw::Error(kZIVErrorDomain, 1, message); }

// Hands the outcome to the main queue, so the callback runs there and not on the worker. A set
// error wins over a result, and an empty completion is simply dropped.
void Answer(const ZIVResultBlock& completion, const std::optional<QVariantMap>& result, const fw::Error& error) {
    if (!completion) return;
    fw::DispatchQueue::main().async([completion, result, error] { completion(error ? std::nullopt : result, error); });
}

// Writes all bytes through a guest descriptor; false when a write gives
// less than one byte.
bool GuestWriteAll(struct fd* f, const char* data, qsizetype size) {
    // A write may take only part of the data, so the loop goes on from where the last one stopped.
    // A descriptor without a write operation counts as a failed write. Size 0 succeeds without a
    // call, which lets empty source files through.
    qsizetype at = 0;
    while (at < size) {
        ssize_t n = f->ops && f->ops->write ? f->ops->write(f, data + at, (size_t)(size - at)) : -1;
        if (n < 1) return false;
        at += n;
    }
    return true;
}

// ------------------------------------------------------------ project source copy

struct Collected {
    QString relative;
    QByteArray data;
};

// The two bare names must match exactly, while the extension is compared in lower case: "View.MM"
// passes, "makefile" does not. Only the part after the last dot counts, so "notes.txt.gz" is
// refused.
bool SourceName(const QString& name) {
    // Allocated once and deliberately not freed, so no destructor runs for it at exit while a
    // worker might still be reading it.
    static const QStringList& extensions = *new QStringList{"m", "mm", "c", "cpp", "h", "hpp", "xm", "x", "xi", "xmi", "pch", "json", "plist", "md", "txt", "mk"};
    if (name == QLatin1String("Makefile") || name == QLatin1String("control")) return true;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && extensions.contains(name.mid(dot + 1).toLower());
}

// ProjectWalk::walk asks this of each entry before it knows the type, so it also leaves out files:
// a dotfile, or "build.mk", which starts with "build".
bool SkippedFolderName(const QString& name) {
    const QString lower = name.toLower();
    return name.startsWith(QLatin1Char('.')) || lower.startsWith(QLatin1String("build")) || lower == QLatin1String("node_modules") ||
           lower == QLatin1String("packages") || lower == QLatin1String("vendor") || lower == QLatin1String("deriveddata");
}

// Walks the project depth-first; skipped folders are not entered.
struct ProjectWalk {
    // State of one walk, shared by all levels of the recursion. entries counts what was seen,
    // skipped entries included; total is the byte sum of the files kept. After a false return,
    // error holds the reason and the collected files are not to be used.
    QString root;
    int entries = 0, skipped = 0;
    qint64 total = 0;
    QList<Collected> files;
    fw::Error error;

    bool fail(const QString& message) {
        error = ZIVError(message);
        return false;
    }

    // relativeDir is empty for the root and otherwise has no leading slash. False ends the whole
    // walk, as each level passes it straight up.
    bool walk(const QString& relativeDir, int depth) {
        QDir dir(relativeDir.isEmpty() ? root : root + QLatin1Char('/') + relativeDir);
        // QDir lists a folder it cannot open as empty: its sources would be
        // missing from a copy that reports success.
        DIR* listing = ::opendir(QFile::encodeName(dir.path()).constData());
        if (!listing) return fail(QStringLiteral("读取项目副本清单失败"));
        ::closedir(listing);
        // Hidden and System make dotfiles, dangling links and special files show up too, so they
        // count towards the limit and the skipped total. Sorting by name makes the order of the
        // copy repeatable.
        QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : names) {
            const QString relative = relativeDir.isEmpty() ? name : relativeDir + QLatin1Char('/') + name;
            // Counted before the skip test, so the 1001st entry fails even if it would be skipped.
            // The root is depth 0 and its entries are level 1: a path of 24 components passes,
            // while an entry inside a folder at depth 24 gives 25 and fails.
            if (++entries > 1000 || depth + 1 > 24)
                return fail(QStringLiteral("项目副本枚举超过 1000 项或 24 层，请改用选定文件导入。"));
            if (SkippedFolderName(name)) {
                skipped++;
                continue;
            }
            struct stat st {};
            // lstat does not follow links, so a symbolic link is neither folder nor regular file
            // below and ends up skipped. That keeps the walk from looping or leaving the project
            // through a linked folder.
            if (::lstat(QFile::encodeName(root + QLatin1Char('/') + relative).constData(), &st) != 0)
                return fail(QStringLiteral("读取项目副本清单失败"));
            if (S_ISDIR(st.st_mode)) {
                if (!walk(relative, depth + 1)) return false;
                continue;
            }
            if (!S_ISREG(st.st_mode) || !SourceName(name)) {
                skipped++;
                continue;
            }
            if (!take(relative, st.st_size)) return false;
        }
        return true;
    }

    bool take(const QString& relative, qint64 size) {
        const std::optional<QString> resolved = HVAISafePath(root, relative, false, &error);
        if (!resolved) return false;
        // Tested before the content is read, so with 24 files held a further candidate fails even
        // if it would turn out to be binary. The sum includes the new file: 1,000,000 bytes held
        // plus 50,000 makes 1,050,000, over the 1,048,576 allowed.
        if (size > 262144 || files.size() >= 24 || total + size > 1048576)
            return fail(QStringLiteral("项目文本副本超过 24 文件、单文件 256 KiB 或总计 1 MiB，请改用选定文件导入。"));
        QFile file(*resolved);
        errno = 0;  // Qt can fail without a system call; an older errno is no reason
        if (!file.open(QIODevice::ReadOnly)) {
            error = fw::Error(QStringLiteral("NSCocoaErrorDomain"), 256, fw::Files::deviceErrorText(file, errno));
            return false;
        }
        // Asks for one byte more than the 262,144 allowed, so a file that grew since lstat shows
        // up as too long instead of being cut off silently.
        const QByteArray bytes = file.read(262145);
        // Binary content behind a source extension is left out and counted; it does not stop the
        // copy.
        if (!ziv::ValidUtf8(bytes) || bytes.contains('\0')) {
            skipped++;
            return true;
        }
        // One hit refuses the whole project. Nothing has reached the guest by then, because
        // writing starts only after the walk has finished.
        if (HVAIContainsSecret(QString::fromUtf8(bytes)))
            return fail(QStringLiteral("项目文本含疑似密钥，已停止整批复制；请单独选择不含凭据的源码。"));
        if (bytes.size() > 262144 || total + bytes.size() > 1048576) return fail(QStringLiteral("项目文件在复制期间增大，已停止。"));
        total += bytes.size();
        files << Collected{relative, bytes};
        return true;
    }
};

// Writes the collected files below the destination; on failure everything
// made is removed again, newest first.
bool WriteProjectCopy(const QString& destination, const QList<Collected>& files, fw::Error* error) {
    QList<QPair<QByteArray, bool>> created;  // guest path, folder
    // Going backwards removes files before the folders that hold them, since rmdir needs an empty
    // folder. It returns false so that callers can undo and leave in one statement.
    auto undo = [&](const QString& message) {
        for (auto it = created.crbegin(); it != created.crend(); ++it)
            it->second ? generic_rmdirat(AT_PWD, it->first.constData()) : generic_unlinkat(AT_PWD, it->first.constData());
        if (error && !message.isEmpty()) *error = ZIVError(message);
        return false;
    };
    QString pathError;
    if (!ziv::GuestPath(destination, true, &pathError)) return undo(pathError);
    if (generic_mkdirat(AT_PWD, destination.toUtf8().constData(), 0700) < 0) return undo(QStringLiteral("无法创建项目副本目录"));
    created << qMakePair(destination.toUtf8(), true);
    // Folders already made. mkdir fails on an existing folder, which would undo the copy, so
    // "a/b/x.c" and "a/b/y.c" must create "a" and "a/b" only once.
    QSet<QString> folders;
    for (const Collected& c : files) {
        const QStringList parts = c.relative.split(QLatin1Char('/'));
        QString folder = destination;
        // Stops before the last part, which is the file name: "a/b/x.c" creates "a", then "a/b".
        // Parents thus come before children in created, as undo relies on.
        for (qsizetype i = 0; i + 1 < parts.size(); i++) {
            folder += QLatin1Char('/') + parts[i];
            if (folders.contains(folder)) continue;
            if (generic_mkdirat(AT_PWD, folder.toUtf8().constData(), 0700) < 0) return undo(QStringLiteral("创建源码子目录失败"));
            folders.insert(folder);
            created << qMakePair(folder.toUtf8(), true);
        }
        const QByteArray path = (destination + QLatin1Char('/') + c.relative).toUtf8();
        struct fd* f = generic_open(path.constData(), guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_ | guest::O_NOFOLLOW_, 0600);
        if (IS_ERR(f)) return undo(QStringLiteral("创建源码副本失败"));
        // Noted only once the open succeeded, so undo does not unlink a file it did not make, yet
        // before writing, so a half-written one is removed.
        created << qMakePair(path, false);
        const bool ok = GuestWriteAll(f, c.data.constData(), c.data.size());
        fd_close(f);
        if (!ok) return undo(QStringLiteral("写入源码副本失败"));
    }
    return true;
}

// ------------------------------------------------------------ exports

QString ExportArea() {
    // Resolved first because exportFile and HVAIZIVExportURL compare an export folder with its
    // canonical path; an unresolved link above Documents would make them differ. canonicalFilePath
    // is empty for a missing folder, hence the fallback.
    const QString documents = QFileInfo(fw::AppPaths::documents()).canonicalFilePath();
    return QDir(documents.isEmpty() ? fw::AppPaths::documents() : documents).filePath(QStringLiteral("LumbraLinuxExports"));
}

// Judges the text alone; whether the path is a regular file is settled later in exportFile. The
// limit is in UTF-8 bytes, not characters. "/root/" fails for its empty last part, and ".." is
// refused only as a whole part, so "/root/a..b" passes.
bool ValidExportPath(const QString& path) {
    if (!path.startsWith(QLatin1Char('/')) || path.toUtf8().size() > 4096 || ziv::HasControl(path)) return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.contains(QStringLiteral(".."))) return false;
    const QString last = parts.last();
    return !last.isEmpty() && last != QLatin1String(".") && last != kExportRecord;
}

}  // namespace

void HVAIZIVRuntime::importProjectCopy(const QString& root, const QString& session, ZIVResultBlock completion) {
    ziv::Async([root, session, completion] {
        const QString standard = QDir::cleanPath(root);
        struct stat st {};
        // Canonical and cleaned path are equal only if no component is a symbolic link. Cleaning
        // first lets a trailing slash through: "/p/app/" is compared as "/p/app".
        if (root.isEmpty() || QFileInfo(standard).canonicalFilePath() != standard ||
            ::lstat(QFile::encodeName(standard).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("项目目录无效或包含符号链接")));
        ProjectWalk walk;
        walk.root = standard;
        // The whole selection is read into memory, at most 1 MiB, before the session is prepared,
        // so a refused project leaves the guest untouched.
        if (!walk.walk(QString(), 0)) return Answer(completion, std::nullopt, walk.error);
        if (walk.files.isEmpty()) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("没有符合范围的 UTF-8 源码或配置文件。")));
        ziv::BindProject(session, root);
        fw::Error error;
        if (!ziv::PrepareSession(session, &error)) return Answer(completion, std::nullopt, error);
        // The fresh UUID gives each import a folder of its own, so a repeated import neither meets
        // nor overwrites an earlier copy.
        const QString destination =
            QStringLiteral("/workspace/projects/%1/source-%2").arg(sessionKey(root), fw::UUID::string());
        {
            ziv::InitContext init;
            if (!WriteProjectCopy(destination, walk.files, &error)) return Answer(completion, std::nullopt, error);
        }
        Answer(completion,
               QVariantMap{{QStringLiteral("path"), destination},
                           {QStringLiteral("files"), (qint64)walk.files.size()},
                           {QStringLiteral("bytes"), walk.total},
                           {QStringLiteral("skipped"), walk.skipped},
                           {QStringLiteral("originalModified"), false}},
               fw::Error());
    });
}

void HVAIZIVRuntime::importFile(const QUrl& source, const QString& name, const QString& session, ZIVResultBlock completion) {
    ziv::Async([source, name, session, completion] {
        // Keeps only what follows the last slash: "a/b.txt" becomes "b.txt". Without a slash,
        // lastIndexOf gives -1 and the whole name is used.
        const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
        if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") || last.contains(QLatin1Char('\\')) ||
            ziv::HasControl(last))
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("文件名无效")));
        if (!source.isLocalFile()) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("只能导入本机文件副本")));
        const int in = ::open(QFile::encodeName(source.toLocalFile()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("无法打开文件，符号链接不允许导入")));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{in};
        struct stat st {};
        // Asks the open descriptor, not the path, so the file checked is the one that gets read
        // even if the path is replaced meanwhile.
        if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kImportLimit)
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("只允许导入普通文件，单文件不超过 4 GiB")));
        fw::Error error;
        if (!ziv::PrepareSession(session, &error)) return Answer(completion, std::nullopt, error);
        const QString destination = QStringLiteral("/workspace/imports/") + fw::UUID::string() + QLatin1Char('-') + last;
        const QByteArray guestPath = destination.toUtf8();
        ziv::InitContext init;
        struct fd* f = generic_open(guestPath.constData(), guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_, 0600);
        if (IS_ERR(f)) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("无法创建沙盒文件")));
        // Doubles as the failure flag: empty after the loop means the copy is complete.
        QString message;
        qint64 total = 0;
        QByteArray buffer(kStep, Qt::Uninitialized);
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), (size_t)kStep);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                message = QStringLiteral("读取导入文件失败");
                break;
            }
            if (n == 0) break;
            total += n;
            // Tested before the block is written, so the guest file does not exceed the limit
            // either.
            if (total > kImportLimit) {
                message = QStringLiteral("文件在复制期间增大，超过 4 GiB");
                break;
            }
            if (!GuestWriteAll(f, buffer.constData(), n)) {
                message = QStringLiteral("写入沙盒失败，可能存储空间不足");
                break;
            }
        }
        fd_close(f);
        if (!message.isEmpty()) {
            generic_unlinkat(AT_PWD, guestPath.constData());
            return Answer(completion, std::nullopt, ZIVError(message));
        }
        Answer(completion,
               QVariantMap{{QStringLiteral("path"), destination},
                           {QStringLiteral("bytes"), total},
                           {QStringLiteral("copied"), true},
                           {QStringLiteral("originalModified"), false}},
               fw::Error());
    });
}

void HVAIZIVRuntime::exportFile(const QString& path, const QString& session, ZIVResultBlock completion) {
    ziv::Async([path, session, completion] {
        if (!ValidExportPath(path))
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("请输入沙盒内普通文件的绝对路径，不支持目录或越界路径")));
        fw::Error error;
        if (!ziv::PrepareSession(session, &error)) return Answer(completion, std::nullopt, error);
        const QByteArray guestPath = path.toUtf8();
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        ziv::InitContext init;
        statbuf st{};
        // The final false keeps the stat on the link itself, so a link fails the regular-file
        // test.
        if (generic_statat(AT_PWD, guestPath.constData(), &st, false) < 0 || (st.mode & guest::S_IFMT_) != guest::S_IFREG_ ||
            st.size > (quint64)kExportLimit)
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("只能导出沙盒内不超过 1 GiB 的普通文件，符号链接不会跟随")));
        // Non-blocking, so that a pipe put at this path after the stat cannot hold the open
        // waiting for a writer.
        struct fd* f = generic_open(guestPath.constData(), guest::O_RDONLY_ | guest::O_NOFOLLOW_ | guest::O_NONBLOCK_, 0);
        if (IS_ERR(f)) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("无法读取沙盒文件")));
        // Declared after init and therefore destroyed before it: the guest descriptor is closed
        // while the InitContext still exists, on every way out.
        struct GuestCloser {
            struct fd* f;
            ~GuestCloser() { fd_close(f); }
        } guestCloser{f};
        // The path may have changed between stat and open, so the type is checked again on what
        // was really opened.
        if (f->type != guest::S_IFREG_ || !f->ops || !f->ops->read)
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("沙盒文件类型已变化")));
        // Names a folder for this export alone, so equal file names do not collide and failWith
        // can delete the folder whole. HVAIZIVExportURL later finds the copy by this id.
        const QString exportID = fw::UUID::string();
        const QString folder = QDir(ExportArea()).filePath(exportID);
        if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
            return Answer(completion, std::nullopt, fw::Error(QStringLiteral("NSCocoaErrorDomain"), 512, QStringLiteral("无法创建导出目录")));
        ::chmod(QFile::encodeName(ExportArea()).constData(), 0700);
        auto failWith = [&](const QString& message) {
            QDir(folder).removeRecursively();
            Answer(completion, std::nullopt, ZIVError(message));
        };
        if (QFileInfo(folder).canonicalFilePath() != folder) return failWith(QStringLiteral("导出目录包含符号链接，未保存"));
        const int out = ::open(QFile::encodeName(QDir(folder).filePath(name)).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) return failWith(QStringLiteral("无法创建本机导出副本"));
        QString message;
        qint64 total = 0;
        QByteArray buffer(kStep, Qt::Uninitialized);
        for (;;) {
            ssize_t n = f->ops->read(f, buffer.data(), (size_t)kStep);
            if (n < 0) {
                message = QStringLiteral("读取沙盒文件失败");
                break;
            }
            if (n == 0) break;
            total += n;
            if (total > kExportLimit) {
                message = QStringLiteral("文件在导出时增大，超过 1 GiB");
                break;
            }
            // Finishes the block across partial writes: if 40,000 of 65,536 bytes are taken, the
            // next write starts there with 25,536 left. A failure sets message, which ends this
            // loop and then the outer one.
            for (ssize_t at = 0; at < n && message.isEmpty();) {
                ssize_t w = ::write(out, buffer.constData() + at, (size_t)(n - at));
                if (w < 0 && errno == EINTR) continue;
                if (w < 1) message = QStringLiteral("导出失败，请检查存储空间");
                else at += w;
            }
            if (!message.isEmpty()) break;
        }
        // close can report a write error that was held back, so it counts as a failure, but it
        // does not replace an earlier message.
        if (::close(out) != 0 && message.isEmpty()) message = QStringLiteral("保存导出副本失败");
        if (message.isEmpty()) {
            // Written last, after the copy is complete and closed, so a folder left by an
            // interrupted export has no record and HVAIZIVExportURL will not resolve it.
            const QVariantMap record{{QStringLiteral("session"), session}, {QStringLiteral("name"), name}, {QStringLiteral("bytes"), total}};
            const QByteArray bytes = fw::PlistWrite(record);
            if (bytes.isEmpty() || !fw::Files::writeAtomically(QDir(folder).filePath(kExportRecord), bytes, nullptr, 0600))
                message = QStringLiteral("保存导出索引失败");
        }
        if (!message.isEmpty()) return failWith(message);
        Answer(completion,
               QVariantMap{{QStringLiteral("export_id"), exportID},
                           {QStringLiteral("name"), name},
                           {QStringLiteral("bytes"), total},
                           {QStringLiteral("copied"), true},
                           {QStringLiteral("originalModified"), false}},
               fw::Error());
    });
}

// Turns an export's result map back into a file URL, but only for the session that made it. The id
// and name from the map merely locate the folder; session, name and size must then agree with the
// record stored there. Any mismatch gives nullopt without a reason.
std::optional<QUrl> HVAIZIVExportURL(const QVariantMap& record, const QString& session) {
    const QVariant id = record.value(QStringLiteral("export_id")), nameValue = record.value(QStringLiteral("name"));
    const QString name = nameValue.typeId() == QMetaType::QString ? nameValue.toString() : QString();
    // An empty session must be refused here: a stored record without that key also reads as an
    // empty string and would otherwise match.
    if (name == kExportRecord || session.isEmpty()) return std::nullopt;
    if (id.typeId() != QMetaType::QString || !fw::UUID::isValid(id.toString())) return std::nullopt;
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..") || ziv::HasControl(name))
        return std::nullopt;
    const QString folder = QDir(ExportArea()).filePath(id.toString());
    // A missing folder has an empty canonical path, so this refuses deleted exports as well as
    // linked folders.
    if (QFileInfo(folder).canonicalFilePath() != QDir::cleanPath(folder)) return std::nullopt;
    const QVariantMap stored = fw::PlistReadFile(QDir(folder).filePath(kExportRecord)).toMap();
    if (stored.value(QStringLiteral("session")).toString() != session || stored.value(QStringLiteral("name")).toString() != name)
        return std::nullopt;
    const QString file = QDir(folder).filePath(name);
    struct stat st {};
    // The size must still be the recorded one: with 1200 bytes on record, a copy since cut to 1100
    // is no longer offered.
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != stored.value(QStringLiteral("bytes")).toLongLong())
        return std::nullopt;
    return QUrl::fromLocalFile(file);
}

}  // namespace hvai
