/*
 * Carries out file operations on the guest's tree through the emulated kernel's own calls, with
 * limits on size, depth and count. RunFileCall checks the path, picks the branch for the operation
 * and leaves a result or an error in the call. Search, tree, copy, move and rename all start from
 * GuestTree's bounded walk, and reading goes through ReadAll with a limit set by the caller. Apart
 * from probe, nothing here follows links. Text is replaced by renaming a finished temporary file
 * over the old one, while copies and moves refuse existing targets and are undone when a step
 * fails.
 */
#include "App/AI/Sandbox/HVAIZIVGuestFiles.h"

#include "Emulator/fs/fs.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QSet>

#include <algorithm>

namespace hvai::ziv {

// Strict decoding: cut-off sequences, overlong forms, surrogates and values above U+10FFFF are
// refused, and empty input passes. Names and contents are tested with it before they become a
// QString, which would otherwise replace bad bytes and no longer match the original.
bool ValidUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        unsigned c = p[i];
        // The lead byte gives the length: 0xE4 >> 4 is 14, so 3 bytes. A stray continuation byte
        // such as 0x80 matches no case and gives 0, which is refused.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n) return false;
        // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three
        // and 0x07 for four.
        uint32_t cp = len == 1 ? c : c & (0x3f >> (len - 1));
        for (int k = 1; k < len; k++) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Refuses a value written longer than it needs: C0 AF decodes to 0x2F, a slash, which is
        // below 0x80 and so not allowed in two bytes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Covers the characters below 0x20 and 0x7f; the range from 0x80 to 0x9f is not counted as control
// here.
bool HasControl(const QString& text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

// Absolute, at most 4096 UTF-16 units, no control characters and no ".." component. A name such as
// "a..b" passes, since only a whole component is compared.
bool PlainGuestPath(const QString& path) {
    if (!path.startsWith(QLatin1Char('/')) || path.size() > 4096 || HasControl(path)) return false;
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part == QLatin1String("..")) return false;
    return true;
}

// Works on the text alone: "/a//./b/" becomes "/a/b" and "/" stays "/". A ".." is kept as it
// stands, so PlainGuestPath has to refuse it beforehand.
QString StandardPath(const QString& path) {
    QStringList parts;
    for (const QString& p : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (p != QLatin1String(".")) parts << p;
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

// Each name here has a branch in RunFileCall, and the two must be changed together: an operation
// without a branch ends with no result. The list is allocated once and not freed, so no destructor
// runs at exit.
const QStringList& FileOperations() {
    static const QStringList& operations = *new QStringList{"list", "read", "write", "mkdir", "copy", "move", "rename", "search", "tree",
                                        "probe", "read_range"};
    return operations;
}

// Stats every prefix in turn without following links: for "/a/b" first "/a", then "/a/b". One
// link, device or other special file on the way refuses the whole path. "/" has no components and
// passes.
bool GuestPath(const QString& path, bool allowMissingLast, QString* error) {
    auto fail = [&](const char* message) {
        if (error) *error = QString::fromUtf8(message);
        return false;
    };
    if (!PlainGuestPath(path)) return fail("Linux 路径无效");
    const QString standard = StandardPath(path);
    QString prefix;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        prefix += QLatin1Char('/') + part;
        statbuf st{};
        const int r = generic_statat(AT_PWD, prefix.toUtf8().constData(), &st, false);
        if (r < 0) {
            // -2 is ENOENT. Only the last component may be missing: for "/workspace/x/new" with x
            // missing, the failure comes at "/workspace/x", which differs from the standard path,
            // and is refused. Other stat errors are refused too.
            if (allowMissingLast && prefix == standard && r == -2) return true;
            return fail("路径不可读取或父目录不存在");
        }
        const uint32_t type = st.mode & guest::S_IFMT_;
        if (type != guest::S_IFREG_ && type != guest::S_IFDIR_) return fail("不跟随链接，不访问设备或特殊文件");
    }
    return true;
}

namespace {

// 64 MiB of file sizes. The running total belongs to the caller, so a copy of several sources
// shares this one allowance, while the entry limit below applies to each source's own list.
constexpr quint64 kWalkBytes = 67108864;
constexpr int kWalkEntries = 1000, kWalkDepth = 24;

// Reads up to `limit` bytes of an open regular file in 16 KiB chunks.
bool ReadAll(struct fd* f, qint64 limit, QByteArray* out, QString* error, const char* tooLarge, const char* failed,
             bool checkBeforeAppend) {
    char buf[16384];
    for (;;) {
        ssize_t n = f->ops->read(f, buf, sizeof(buf));
        if (n == 0) return true;
        if (n < 0) {
            *error = QString::fromUtf8(failed);
            return false;
        }
        // Checking first keeps the buffer within the limit even on failure; checking after the
        // append lets it run over by up to one chunk before the error. Either way, content of
        // exactly the limit is accepted.
        if (checkBeforeAppend && out->size() + n > limit) {
            *error = QString::fromUtf8(tooLarge);
            return false;
        }
        out->append(buf, (qsizetype)n);
        if (!checkBeforeAppend && out->size() > limit) {
            *error = QString::fromUtf8(tooLarge);
            return false;
        }
    }
}

}  // namespace

// The error may be null, in which case the message goes to a local string. Both the path and the
// opened descriptor are checked, because the tree can change between the two.
std::optional<QByteArray> GuestRead(const QString& path, qint64 limit, QString* error) {
    QString local;
    QString& message = error ? *error : local;
    if (!GuestPath(path, false, &message)) return std::nullopt;
    // O_NOFOLLOW refuses a link put in the last place after the check, and O_NONBLOCK keeps the
    // open of a pipe from waiting for a writer.
    struct fd* f = generic_open(path.toUtf8().constData(), guest::O_RDONLY_ | guest::O_NOFOLLOW_ | guest::O_NONBLOCK_, 0);
    if (IS_ERR(f)) {
        message = QStringLiteral("文件无法打开");
        return std::nullopt;
    }
    QByteArray bytes;
    bool ok = false;
    if (f->type != guest::S_IFREG_ || !f->ops || !f->ops->read) message = QStringLiteral("只读取普通文件");
    else ok = ReadAll(f, limit, &bytes, &message, "读取内容超限", "文件读取失败", true);
    // Closed before the outcome is looked at, so a failed read does not leave the descriptor open.
    fd_close(f);
    if (!ok) return std::nullopt;
    return bytes;
}

// Lists a folder before its contents, an order CopyOrMove needs so that parents are made before
// their children. The error must not be null, and the total is added to, not reset. On failure the
// list holds what was walked so far and is not to be used.
bool GuestTree(const QString& root, QVariantList& list, int depth, quint64* total, QString* error) {
    // The root is depth 0, so entries down to depth 24 pass. The test comes before the append: the
    // 1000th entry is added with 999 in the list, the 1001st is refused.
    if (depth > kWalkDepth || list.size() >= kWalkEntries) {
        *error = QStringLiteral("目录超过 24 层或 1000 项，请缩小范围");
        return false;
    }
    // Repeated for every child, so a link or special file anywhere below fails the whole walk
    // instead of being passed over.
    if (!GuestPath(root, false, error)) return false;
    const QByteArray path = root.toUtf8();
    statbuf st{};
    if (generic_statat(AT_PWD, path.constData(), &st, false) < 0) return false;
    const bool directory = (st.mode & guest::S_IFMT_) == guest::S_IFDIR_;
    if (!directory) {
        // The size alone is tested first. Once it is at most 64 MiB, the sum is of two small
        // numbers and cannot wrap around.
        if (st.size > kWalkBytes || *total + st.size > kWalkBytes) {
            *error = QStringLiteral("目录处理上限为 64 MiB");
            return false;
        }
        *total += st.size;
    }
    list << QVariantMap{{QStringLiteral("path"), root},
                        {QStringLiteral("kind"), directory ? QStringLiteral("directory") : QStringLiteral("file")},
                        {QStringLiteral("bytes"), (quint64)st.size}};
    if (!directory) return true;
    struct fd* f = generic_open(path.constData(), guest::O_DIRECTORY_ | guest::O_NOFOLLOW_, 0);
    if (IS_ERR(f) || !f->ops || !f->ops->readdir) {
        if (!IS_ERR(f)) fd_close(f);
        *error = QStringLiteral("目录无法打开");
        return false;
    }
    // The names are taken first, so the walk below holds one descriptor.
    QStringList names;
    dir_entry e;
    int r;
    while ((r = f->ops->readdir(f, &e)) > 0) {
        const QByteArray name(e.name);
        // Names that are not UTF-8 are left out, because a QString could not lead back to the same
        // bytes.
        if (name == "." || name == ".." || !ValidUtf8(name)) continue;
        names << QString::fromUtf8(name);
        // Each child adds an entry: past the limit the walk fails anyway.
        if (list.size() + names.size() > kWalkEntries) break;
    }
    fd_close(f);
    // Leaving the loop early keeps r positive, so only a real read error is reported here; the
    // recursion then reports the limit.
    if (r < 0) {
        *error = QStringLiteral("目录读取不完整");
        return false;
    }
    // Avoids a doubled slash for "/": the child is "/etc" and not "//etc", which would no longer
    // match a standard path.
    const QString base = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    for (const QString& name : names)
        if (!GuestTree(base + name, list, depth + 1, total, error)) return false;
    return true;
}

namespace {

// The added slash stops at component borders: "/workspace/ab" is not inside "/workspace/a". Apart
// from "/", a folder is not inside itself.
bool IsInside(const QString& path, const QString& folder) {
    return path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

// Search matches the query against whole paths, regardless of case, and does not look into files;
// tree returns the contents of text files. An empty map alone would not tell a failure, hence the
// separate ok.
QVariantMap SearchOrTree(const QString& op, const QString& path, const QVariantMap& args, QString* error, bool* ok) {
    *ok = false;
    QVariantList walk;
    quint64 total = 0;
    if (!GuestTree(path, walk, 0, &total, error)) return {};
    QVariantList items;
    QStringList skipped;
    if (op == QLatin1String("search")) {
        // Only a string is taken as the query; another type becomes the empty string and is
        // refused like a missing one.
        const QVariant q = args.value(QStringLiteral("query"));
        const QString query = q.typeId() == QMetaType::QString ? q.toString() : QString();
        if (query.isEmpty() || query.size() > 200) {
            *error = QStringLiteral("请输入 1–200 字符搜索词");
            return {};
        }
        for (const QVariant& v : walk) {
            const QVariantMap entry = v.toMap();
            if (!entry.value(QStringLiteral("path")).toString().contains(query, Qt::CaseInsensitive)) continue;
            // The first 200 matches are returned in full; later ones appear only by path under
            // "skipped".
            if (items.size() < 200) items << entry;
            else skipped << entry.value(QStringLiteral("path")).toString();
        }
    } else {
        // Tree takes at most 24 files of up to 256 KiB each and 1 MiB together. A file that does
        // not fit is skipped, not the end of the loop: with 1,000,000 bytes collected, one of
        // 100,000 is skipped and a later one of 40,000 still fits.
        qsizetype collected = 0;
        const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        for (const QVariant& v : walk) {
            const QVariantMap entry = v.toMap();
            if (entry.value(QStringLiteral("kind")) != QLatin1String("file")) continue;
            const QString file = entry.value(QStringLiteral("path")).toString();
            std::optional<QByteArray> bytes;
            // The listed size spares opening large files; GuestRead applies the same limit again
            // in case the file has grown since the walk.
            if (entry.value(QStringLiteral("bytes")).toULongLong() <= 262144) {
                QString ignored;
                bytes = GuestRead(file, 262144, &ignored);
            }
            if (!bytes || !ValidUtf8(*bytes) || items.size() >= 24 || collected + bytes->size() > 1048576) {
                skipped << file;
                continue;
            }
            collected += bytes->size();
            // When the path is itself a file, its bare name is used. Otherwise the folder is cut
            // off: "/w/src/a/b.c" under "/w/src" gives "a/b.c".
            const QString relative = file == path ? file.mid(file.lastIndexOf(QLatin1Char('/')) + 1) : file.mid(prefix.size());
            items << QVariantMap{{QStringLiteral("path"), file},
                                 {QStringLiteral("relative"), relative},
                                 {QStringLiteral("content"), QString::fromUtf8(*bytes)},
                                 {QStringLiteral("sha256"), fw::Sha256Hex(*bytes)},
                                 {QStringLiteral("bytes"), (qint64)bytes->size()}};
        }
    }
    *ok = true;
    return {{QStringLiteral("items"), items},
            {QStringLiteral("skipped"), skipped},
            {QStringLiteral("truncated"), skipped.isEmpty() ? 0 : 1},
            {QStringLiteral("path"), path},
            {QStringLiteral("project_modified"), false}};
}

// One source that passed all checks, with its target and walk. A copy follows the tree entry by
// entry; a move renames the source whole and needs the walk only for its limits.
struct Plan {
    QString source, target;
    QVariantList tree;
};

// Writes a copy of one file, created exclusively so nothing is overwritten.
bool CopyFile(const QString& from, const QString& to, QStringList& created, QString* error) {
    // The whole source is read before the target is created, so a failed read leaves nothing to
    // remove.
    std::optional<QByteArray> bytes = GuestRead(from, 67108864, error);
    if (!bytes) return false;
    struct fd* f = generic_open(to.toUtf8().constData(),
                                guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_ | guest::O_NOFOLLOW_, 0600);
    if (IS_ERR(f)) {
        *error = QStringLiteral("文件复制失败，不覆盖现有目标");
        return false;
    }
    // Noted before anything is written, so that the rollback also removes a file that was only
    // partly written.
    created << to;
    qsizetype at = 0;
    bool ok = true;
    while (at < bytes->size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
        // Zero counts as a failure, since the loop would otherwise not end.
        ssize_t n = f->ops && f->ops->write ? f->ops->write(f, bytes->constData() + at, (size_t)(bytes->size() - at)) : -1;
        if (n < 1) {
            ok = false;
            break;
        }
        at += n;
    }
    fd_close(f);
    if (!ok) *error = QStringLiteral("复制写入失败");
    return ok;
}

// Works in two passes: every source is checked and planned first, then the changes are made, so a
// refusal in the first pass leaves the tree untouched. Rename has one source and a destination
// that is the full new path; copy and move take "paths" and a destination folder.
std::optional<QVariantMap> CopyOrMove(const QString& op, const QString& path, const QVariantMap& args, QString* error) {
    const bool rename = op == QLatin1String("rename");
    const bool moving = rename || op == QLatin1String("move");
    QVariant paths = rename ? QVariant(QVariantList{path}) : args.value(QStringLiteral("paths"));
    const QVariant destinationArg = args.value(QStringLiteral("destination"));
    const QString destination = destinationArg.typeId() == QMetaType::QString ? destinationArg.toString() : QString();
    const QVariantList sources = paths.typeId() == QMetaType::QVariantList ? paths.toList() : QVariantList();
    QString pathError;
    // The last component of the destination may be missing for rename, where it is the new name;
    // for copy and move the destination must exist.
    if (sources.isEmpty() || sources.size() > 50 || !GuestPath(destination, rename, &pathError)) {
        *error = pathError.isEmpty() ? QStringLiteral("请选择 1–50 项及有效目标目录") : pathError;
        return std::nullopt;
    }
    // A comparison of text is enough because GuestPath has already refused ".." and links. The
    // slash in the prefix keeps out a neighbour such as "/workspace-old".
    if (destination != QLatin1String("/workspace") && !destination.startsWith(QLatin1String("/workspace/"))) {
        *error = QStringLiteral("复制与移动目标仅限 /workspace");
        return std::nullopt;
    }
    QList<Plan> plans;
    QSet<QString> taken;
    quint64 total = 0;
    for (const QVariant& element : sources) {
        if (element.typeId() != QMetaType::QString) {
            *error = QStringLiteral("Linux 路径无效");
            return std::nullopt;
        }
        if (!GuestPath(element.toString(), false, error)) return std::nullopt;
        Plan plan;
        plan.source = StandardPath(element.toString());
        if (moving && !plan.source.startsWith(QLatin1String("/workspace/"))) {
            *error = QStringLiteral("移动与改名仅限 /workspace 内的文件");
            return std::nullopt;
        }
        plan.target = StandardPath(rename ? destination
                                          : destination + QLatin1Char('/') + plan.source.mid(plan.source.lastIndexOf(QLatin1Char('/')) + 1));
        statbuf st{};
        // The target must be known to be absent: only -2 (ENOENT) passes, and any other stat
        // result counts as taken. The set catches two sources of the same name, such as x/a and
        // y/a going to one folder, which the stat cannot see yet.
        if (plan.target == plan.source || IsInside(plan.target, plan.source) || taken.contains(plan.target) ||
            generic_statat(AT_PWD, plan.target.toUtf8().constData(), &st, false) != -2) {
            *error = QStringLiteral("目标已存在、重复或处于源目录内部，未覆盖任何文件");
            return std::nullopt;
        }
        // Overlapping sources are refused because moving the outer folder would take the inner one
        // away before its own turn.
        for (const Plan& earlier : plans)
            if (IsInside(plan.source, earlier.source) || IsInside(earlier.source, plan.source) || plan.source == earlier.source) {
                *error = QStringLiteral("不能同时选择目录及其子项");
                return std::nullopt;
            }
        if (!GuestTree(plan.source, plan.tree, 0, &total, error)) return std::nullopt;
        taken.insert(plan.target);
        plans << plan;
    }
    // Points into plans, which must not be changed from here on or the pointers would dangle.
    QList<const Plan*> moved;
    QList<QPair<QString, bool>> created;  // path, directory
    bool failed = false;
    for (const Plan& plan : plans) {
        if (moving) {
            // The target was absent when planned; a file or folder made
            // there since is kept, not replaced, and the move fails.
            if (generic_renameat(AT_PWD, plan.source.toUtf8().constData(), AT_PWD, plan.target.toUtf8().constData(), guest::RENAME_NOREPLACE_) <
                0) {
                *error = QStringLiteral("移动失败，正在回滚本次已移动项");
                failed = true;
                break;
            }
            moved << &plan;
            continue;
        }
        for (const QVariant& v : plan.tree) {
            const QVariantMap entry = v.toMap();
            const QString from = entry.value(QStringLiteral("path")).toString();
            // Swaps the source prefix for the target: with source "/workspace/a" and target
            // "/workspace/out/a", "/workspace/a/b.txt" goes to "/workspace/out/a/b.txt". The
            // source's own entry leaves nothing after the prefix and gives the target itself.
            const QString to = plan.target + from.mid(plan.source.size());
            if (entry.value(QStringLiteral("kind")) == QLatin1String("directory")) {
                // A folder that exists already is a failure, not a merge; so the rollback removes
                // only folders made by this call.
                if (generic_mkdirat(AT_PWD, to.toUtf8().constData(), 0700) < 0) {
                    *error = QStringLiteral("目录复制失败");
                    failed = true;
                    break;
                }
                created << qMakePair(to, true);
                continue;
            }
            QStringList made;
            const bool ok = CopyFile(from, to, made, error);
            // Taken over before the result is tested, so a file left half written is on the
            // rollback list.
            for (const QString& m : made) created << qMakePair(m, false);
            if (!ok) {
                failed = true;
                break;
            }
        }
        if (failed) break;
    }
    if (failed) {
        bool clean = true;
        // Undone in reverse order. The &= evaluates its right side even after a failure, so every
        // remaining step is still tried, and RENAME_NOREPLACE keeps a file that has meanwhile
        // appeared at the old place.
        for (auto it = moved.crbegin(); it != moved.crend(); ++it)
            clean &= generic_renameat(AT_PWD, (*it)->target.toUtf8().constData(), AT_PWD, (*it)->source.toUtf8().constData(),
                                      guest::RENAME_NOREPLACE_) == 0;
        // Going backwards removes files before the folders holding them. rmdir takes only an empty
        // folder, so one that has received something else stays and is reported as an incomplete
        // rollback.
        for (auto it = created.crbegin(); it != created.crend(); ++it) {
            const QByteArray p = it->first.toUtf8();
            clean &= (it->second ? generic_rmdirat(AT_PWD, p.constData()) : generic_unlinkat(AT_PWD, p.constData())) == 0;
        }
        if (!clean) *error = QStringLiteral("操作失败且部分回滚失败，请重新检查源与目标目录；没有覆盖现有文件");
        return std::nullopt;
    }
    return QVariantMap{{QStringLiteral("operation"), op},
                       {QStringLiteral("count"), (qint64)plans.size()},
                       {QStringLiteral("bytes"), total},
                       {QStringLiteral("destination"), destinationArg},
                       {QStringLiteral("project_modified"), false}};
}

// Whatever is not search or tree goes to CopyOrMove, which treats any operation other than move
// and rename as a copy; the caller therefore passes only these five.
std::optional<QVariantMap> GuestAdvanced(const QString& op, const QString& path, const QVariantMap& args, QString* error) {
    if (op == QLatin1String("search") || op == QLatin1String("tree")) {
        bool ok = false;
        QVariantMap r = SearchOrTree(op, path, args, error, &ok);
        if (!ok) return std::nullopt;
        return r;
    }
    return CopyOrMove(op, path, args, error);
}

// 256 KiB, for reading and for writing alike, so that text saved here can be opened again.
constexpr qsizetype kTextLimit = 262144;

// Used for listings, which show links and special files by kind although the other operations
// refuse them.
QString KindOf(uint32_t mode) {
    switch (mode & guest::S_IFMT_) {
        case guest::S_IFLNK_: return QStringLiteral("symlink");
        case guest::S_IFDIR_: return QStringLiteral("directory");
        case guest::S_IFREG_: return QStringLiteral("file");
        default: return QStringLiteral("special");
    }
}

// Reads a whole regular file (at most kTextLimit bytes); false with the error.
bool ReadText(const QByteArray& path, QByteArray* out, QString* error, bool* opened) {
    struct fd* f = generic_open(path.constData(), guest::O_RDONLY_ | guest::O_NOFOLLOW_ | guest::O_NONBLOCK_, 0);
    *opened = !IS_ERR(f);
    // Returns without setting an error: RunFileCall reports this as a failure for read, but for
    // write takes it to mean that there is no file yet.
    if (!*opened) return false;
    bool ok = false;
    if (f->type != guest::S_IFREG_ || !f->ops || !f->ops->read) *error = QStringLiteral("只支持普通 UTF-8 文件");
    else ok = ReadAll(f, kTextLimit, out, error, "文本预览与编辑上限为 256 KiB，可改用导出分享", "读取文件失败", false);
    fd_close(f);
    return ok;
}

}  // namespace

// Each branch ends the call with a result or an error. The error has to be empty on entry, because
// the read and write branch takes any text in it as a failure.
void RunFileCall(FileCall& c) {
    const QByteArray path = c.path.toUtf8();
    // Attributes of the last component checked; read_range takes the file's size from here.
    statbuf last{};
    if (c.op != QLatin1String("probe")) {
        // Every component exists (only the last may be missing for write and
        // mkdir) and none is a link.
        const QString standard = StandardPath(c.path);
        QString prefix;
        for (const QString& part : c.path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (part == QLatin1String(".")) continue;
            prefix += QLatin1Char('/') + part;
            statbuf st{};
            if (generic_statat(AT_PWD, prefix.toUtf8().constData(), &st, false) < 0) {
                // Left to the branch itself: mkdir makes the folder and write creates the file. A
                // missing component further up does not equal the standard path and is an error.
                if (prefix == standard && (c.op == QLatin1String("write") || c.op == QLatin1String("mkdir"))) break;
                c.error = QStringLiteral("路径不存在或不可读取");
                return;
            }
            // Only links are refused at this point, so that listings may start anywhere; special
            // files are turned away by the type checks after opening.
            if ((st.mode & guest::S_IFMT_) == guest::S_IFLNK_) {
                c.error = QStringLiteral("文件浏览不跟随符号链接");
                return;
            }
            last = st;
        }
    }
    if (c.op == QLatin1String("probe")) {
        statbuf st{};
        // The one stat that follows links, so a link to a program counts as the program. A missing
        // path is a normal answer with "exists" 0, not an error.
        const bool exists = generic_statat(AT_PWD, path.constData(), &st, true) == 0;
        const uint32_t type = st.mode & guest::S_IFMT_;
        c.result = {{QStringLiteral("path"), c.path},
                    {QStringLiteral("exists"), exists ? 1 : 0},
                    {QStringLiteral("executable"), exists && type == guest::S_IFREG_ && (st.mode & 0111) ? 1 : 0},
                    {QStringLiteral("directory"), exists && type == guest::S_IFDIR_ ? 1 : 0}};
        return;
    }
    if (c.op == QLatin1String("read_range")) {
        const quint64 offset = c.args.value(QStringLiteral("offset")).toULongLong();
        quint64 window = c.args.contains(QStringLiteral("max_bytes")) ? c.args.value(QStringLiteral("max_bytes")).toULongLong() : 16384;
        // Between 1 and the size of the buffer below: 0 becomes 1 and 100000 becomes 16384.
        window = std::clamp<quint64>(window, 1, 16384);
        struct fd* f = generic_open(path.constData(), guest::O_RDONLY_ | guest::O_NOFOLLOW_ | guest::O_NONBLOCK_, 0);
        if (IS_ERR(f) || f->type != guest::S_IFREG_ || !f->ops || !f->ops->read) {
            if (!IS_ERR(f)) fd_close(f);
            c.error = QStringLiteral("分页只支持普通文件");
            return;
        }
        // An offset equal to the size is allowed and gives an empty last page. The shift refuses
        // values that would turn negative in the cast to int64_t.
        if (offset > last.size || (offset >> 63) || !f->ops->lseek || f->ops->lseek(f, (int64_t)offset, 0) < 0) {
            fd_close(f);
            c.error = QStringLiteral("读取偏移超出文件范围");
            return;
        }
        char buf[16384];
        // One read is enough even if it returns less than the window, because next_offset is
        // worked out from the bytes actually kept.
        ssize_t n = f->ops->read(f, buf, (size_t)window);
        fd_close(f);
        if (n < 0) {
            c.error = QStringLiteral("分页读取失败");
            return;
        }
        QByteArray bytes(buf, (qsizetype)n);
        // Drops a character cut off by the end of the page: 61 62 E4 is not valid, 61 62 is, so 2
        // bytes are kept and the next page begins with E4.
        qsizetype keep = bytes.size();
        while (keep > 0 && bytes.size() - keep < 4 && !ValidUtf8(bytes.left(keep))) keep--;
        // A cut character leaves at most 3 bytes over, so dropping 4 means the content is not
        // UTF-8. Keeping none covers an offset inside a character and a window smaller than the
        // first one.
        if (bytes.size() && (bytes.size() - keep >= 4 || keep == 0)) {
            c.error = QStringLiteral("所选范围不是 UTF-8 或偏移切入字符内部，可导出二进制文件");
            return;
        }
        bytes.truncate(keep);
        c.result = {{QStringLiteral("path"), c.path},
                    {QStringLiteral("content"), QString::fromUtf8(bytes)},
                    {QStringLiteral("bytes_read"), (qint64)bytes.size()},
                    {QStringLiteral("offset"), offset},
                    {QStringLiteral("next_offset"), offset + (quint64)bytes.size()},
                    {QStringLiteral("hasMore"), offset + (quint64)bytes.size() < last.size ? 1 : 0},
                    {QStringLiteral("total_bytes"), (quint64)last.size},
                    {QStringLiteral("project_modified"), false}};
        return;
    }
    if (c.op == QLatin1String("copy") || c.op == QLatin1String("move") || c.op == QLatin1String("rename") ||
        c.op == QLatin1String("search") || c.op == QLatin1String("tree")) {
        if (auto r = GuestAdvanced(c.op, c.path, c.args, &c.error)) c.result = *r;
        return;
    }
    if (c.op == QLatin1String("mkdir")) {
        // A folder that is there already passes the path check above and is refused here by the
        // kernel.
        if (generic_mkdirat(AT_PWD, path.constData(), 0700) < 0) {
            c.error = QStringLiteral("创建目录失败，可能已经存在");
            return;
        }
        c.result = {{QStringLiteral("path"), c.path}, {QStringLiteral("created"), true}};
        return;
    }
    if (c.op == QLatin1String("list")) {
        struct fd* f = generic_open(path.constData(), guest::O_DIRECTORY_ | guest::O_NOFOLLOW_, 0);
        if (IS_ERR(f) || !f->ops || !f->ops->readdir) {
            if (!IS_ERR(f)) fd_close(f);
            c.error = QStringLiteral("无法读取目录");
            return;
        }
        QVariantList items;
        bool truncated = false;
        int r;
        dir_entry e;
        const QString base = c.path.endsWith(QLatin1Char('/')) ? c.path : c.path + QLatin1Char('/');
        while ((r = f->ops->readdir(f, &e)) > 0) {
            const QByteArray name(e.name);
            if (name == "." || name == ".." || !ValidUtf8(name)) continue;
            // Reached only when a further entry follows the 2000th, so a folder of exactly 2000 is
            // not marked as truncated. r stays positive and is not mistaken for a read error
            // below.
            if (items.size() >= 2000) {
                truncated = true;
                break;
            }
            const QString full = base + QString::fromUtf8(name);
            statbuf st{};
            // An entry that vanished between the listing and this stat is left out without failing
            // the call.
            if (generic_statat(AT_PWD, full.toUtf8().constData(), &st, false) < 0) continue;
            items << QVariantMap{{QStringLiteral("name"), QString::fromUtf8(name)},
                                 {QStringLiteral("path"), full},
                                 {QStringLiteral("kind"), KindOf(st.mode)},
                                 {QStringLiteral("bytes"), (quint64)st.size}};
        }
        fd_close(f);
        if (r < 0) {
            c.error = QStringLiteral("目录读取失败");
            return;
        }
        // Folders first, then names in the file layer's Finder order. The sort comes after the
        // cut, so a truncated list holds the first 2000 entries the folder delivered, not the
        // first 2000 by name.
        std::stable_sort(items.begin(), items.end(), [](const QVariant& a, const QVariant& b) {
            const bool da = a.toMap().value(QStringLiteral("kind")) == QLatin1String("directory");
            const bool db = b.toMap().value(QStringLiteral("kind")) == QLatin1String("directory");
            if (da != db) return da;
            return fw::Files::finderCompare(a.toMap().value(QStringLiteral("name")).toString(),
                                            b.toMap().value(QStringLiteral("name")).toString()) < 0;
        });
        c.result = {{QStringLiteral("path"), c.path}, {QStringLiteral("items"), items}, {QStringLiteral("truncated"), truncated}};
        return;
    }
    if (c.op == QLatin1String("read") || c.op == QLatin1String("write")) {
        QByteArray bytes;
        bool opened = false;
        // The return value is not needed: opened and the error together tell apart a missing file,
        // a refused one and a good one. Write reads the current content as well, to compare its
        // digest.
        ReadText(path, &bytes, &c.error, &opened);
        if (!opened && c.op == QLatin1String("read")) c.error = QStringLiteral("文件不存在或无法读取");
        if (!c.error.isEmpty()) return;
        if (!ValidUtf8(bytes)) {
            c.error = QStringLiteral("文件不是 UTF-8 文本，可直接导出分享");
            return;
        }
        // "missing" stands in for the digest of a file that could not be opened. A caller creating
        // a file has to send that word, so if the file has appeared meanwhile, the digests differ
        // and it is not overwritten.
        const QString digest = opened ? fw::Sha256Hex(bytes) : QStringLiteral("missing");
        if (c.op == QLatin1String("read")) {
            c.result = {{QStringLiteral("path"), c.path},
                        {QStringLiteral("content"), QString::fromUtf8(bytes)},
                        {QStringLiteral("bytes"), (qint64)bytes.size()},
                        {QStringLiteral("sha256"), digest},
                        {QStringLiteral("project_modified"), false}};
            return;
        }
        const QVariant content = c.args.value(QStringLiteral("content"));
        const QByteArray next = content.typeId() == QMetaType::QString ? content.toString().toUtf8() : QByteArray();
        // The type is tested separately because an empty string is valid content and empties the
        // file, while a missing argument must not do so.
        if (content.typeId() != QMetaType::QString || next.size() > kTextLimit ||
            c.args.value(QStringLiteral("sha256")).toString() != digest) {
            c.error = QStringLiteral("文件已变化或正文无效，请重新打开后编辑");
            return;
        }
        // The temporary file goes into the target's own folder ("/workspace/a.txt" gives
        // "/workspace/"), since a rename cannot cross file systems.
        const QString dir = c.path.left(c.path.lastIndexOf(QLatin1Char('/')) + 1);
        const QByteArray temp = (dir + QStringLiteral(".lumbra-edit-") + fw::UUID::string()).toUtf8();
        struct fd* f = generic_open(temp.constData(), guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_, 0600);
        if (IS_ERR(f)) {
            c.error = QStringLiteral("无法创建临时文件");
            return;
        }
        qsizetype at = 0;
        while (at < next.size()) {
            ssize_t n = f->ops && f->ops->write ? f->ops->write(f, next.constData() + at, (size_t)(next.size() - at)) : -1;
            if (n < 1) {
                c.error = QStringLiteral("写入失败，原文件保留");
                break;
            }
            at += n;
        }
        fd_close(f);
        // Only a completely written file gets this far. The rename replaces the old one in a
        // single step, so a reader sees either the old text or the new; no flag against replacing
        // is given, as replacing is the purpose.
        if (c.error.isEmpty() && generic_renameat(AT_PWD, temp.constData(), AT_PWD, path.constData()) < 0)
            c.error = QStringLiteral("原子替换失败，原文件保留");
        if (!c.error.isEmpty()) {
            // Both a failed write and a failed rename end here, with the target untouched and only
            // the temporary file to remove.
            generic_unlinkat(AT_PWD, temp.constData());
            return;
        }
        // The digest returned is that of the new text, so the caller can send it with its next
        // write without reading the file again.
        c.result = {{QStringLiteral("path"), c.path},
                    {QStringLiteral("content"), QString::fromUtf8(next)},
                    {QStringLiteral("bytes"), (qint64)next.size()},
                    {QStringLiteral("sha256"), fw::Sha256Hex(next)},
                    {QStringLiteral("project_modified"), false}};
        return;
    }
}


}  // namespace hvai::ziv
