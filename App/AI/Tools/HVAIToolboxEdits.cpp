// Transactional file edits: every target is proven unchanged since the
// preview, a backup record with both sides of every file is written before
// the first file, files are replaced one by one (each atomically), and the
// set either becomes "applied" with the undo pointer on it or is rolled
// back. A transaction interrupted by the end of the process is finished or
// rolled back the next time the session's toolbox works, so each file ends
// either as before or as after and the record says which.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QSet>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvai {

// A test program links a hook that sees (and may fail) each step of an
// edit transaction (tests/support); the app links none.
std::function<void(int)> HVAIToolboxTestTransactionHook() __attribute__((weak));

namespace {

void Step(int step) {
    if (!HVAIToolboxTestTransactionHook) return;
    if (const auto hook = HVAIToolboxTestTransactionHook()) hook(step);
}

const QString kEditTempPrefix = QStringLiteral(".tessary-ai-edit-");

// Replaces the file in one rename, through a temporary file beside it whose
// name recovery recognises when a process ends between the two.
bool ReplaceFile(const QString& target, const QByteArray& data, int mode, fw::Error* error) {
    const QString folder = QFileInfo(target).path();
    const QString temp = folder + QLatin1Char('/') + kEditTempPrefix + fw::UUID::string();
    const QByteArray nativeTemp = QFile::encodeName(temp);
    auto posix = [&](int code) {
        ::unlink(nativeTemp.constData());
        return fw::fail(error, fw::Files::kErrorDomain, code,
                        QStringLiteral("无法写入文件“%1”").arg(QFileInfo(target).fileName()));
    };
    const int fd = ::open(nativeTemp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fw::fail(error, fw::Files::kErrorDomain, errno, fw::ErrnoText(errno));
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0) {
            const int code = errno;
            ::close(fd);
            return posix(code);
        }
        done += n;
    }
    const bool synced = ::fchmod(fd, mode_t(mode)) == 0 && ::fsync(fd) == 0;
    const int code = errno;
    if (::close(fd) != 0 || !synced) return posix(synced ? errno : code);
    Step(-1);
    if (::rename(nativeTemp.constData(), QFile::encodeName(target).constData()) != 0) return posix(errno);
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

QString CurrentDigest(const QString& path) {
    if (!fw::Files::exists(path)) return QStringLiteral("missing");
    fw::Error e;
    const QByteArray bytes = fw::Files::readFile(path, &e);
    if (e) return QStringLiteral("unreadable");
    return HVAIDigest(bytes);
}

}  // namespace

QString HVAIToolbox::backupsFolder() const { return privateRoot_ + QStringLiteral("/Backups"); }

bool HVAIToolbox::validateEdits(const QVariantList& edits, fw::Error* error) const {
    if (edits.isEmpty()) return fw::fail(error, HVAIToolError(QStringLiteral("没有待应用修改")));
    for (const QVariant& value : edits) {
        const QVariantMap edit = fw::Dict(value);
        const QString path = fw::Str(edit, "path");
        const auto target = HVAISafePath(root_, path, false, error);
        if (!target) return false;
        if (CurrentDigest(*target) != fw::Str(edit, "hash"))
            return fw::fail(error, HVAIToolError(QStringLiteral("预览后文件已变化，请重新读取：") + path));
        if (!fw::Files::isDirectory(QFileInfo(*target).path()))
            return fw::fail(error, HVAIToolError(QStringLiteral("目标父目录已变化")));
    }
    return true;
}

bool HVAIToolbox::writeEdit(const QVariantMap& record, bool restore, fw::Error* error) const {
    const auto target = HVAISafePath(root_, fw::Str(record, "path"), false, error);
    if (!target) return false;
    const bool wanted = fw::Flag(record, restore ? "exists" : "afterExists");
    if (wanted) {
        const QVariant data = record.value(restore ? "beforeData" : "afterData");
        const QByteArray encoded = fw::Str(data).toLatin1();
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!fw::IsString(data) || !decoded)
            return fw::fail(error, HVAIToolError(QStringLiteral("事务备份数据有误")));
        const int mode = record.contains("mode") ? int(fw::Int(record, "mode")) : 0644;
        return ReplaceFile(*target, *decoded, mode & 07777, error);
    }
    if (!fw::Files::exists(*target)) return true;
    if (::unlink(QFile::encodeName(*target).constData()) != 0)
        return fw::fail(error, fw::Files::kErrorDomain, errno, fw::ErrnoText(errno));
    return true;
}

bool HVAIToolbox::writeBackup(const QVariantMap& record, const QString& path, fw::Error* error) const {
    return HVAIWriteJSON(record, path, error);
}

void HVAIToolbox::restoreWritten(const QVariantList& written, bool* complete) const {
    *complete = true;
    for (qsizetype i = written.size() - 1; i >= 0; --i)
        if (!writeEdit(written[i].toMap(), true)) *complete = false;
}

std::optional<QVariantMap> HVAIToolbox::applyEdits(const QVariantList& edits, fw::Error* error) {
    if (!validateEdits(edits, error)) return std::nullopt;
    QVariantList records;
    QStringList files;
    for (const QVariant& value : edits) {
        QVariantMap r = value.toMap();
        const QString before = fw::Str(r, "before"), after = fw::Str(r, "after");
        const bool hadBefore = r.contains("before"), hadAfter = r.contains("after");
        r.remove("before");
        r.remove("after");
        if (hadBefore) r.insert("beforeData", QString::fromLatin1(before.toUtf8().toBase64()));
        if (hadAfter) r.insert("afterData", QString::fromLatin1(after.toUtf8().toBase64()));
        r.insert("afterHash", fw::Flag(r, "afterExists") ? HVAIDigest(after.toUtf8()) : QStringLiteral("missing"));
        const auto target = HVAISafePath(root_, fw::Str(r, "path"), false);
        struct stat st {};
        const bool known = target && ::stat(QFile::encodeName(*target).constData(), &st) == 0;
        r.insert("mode", qint64(known ? (st.st_mode & 07777) : 0644));
        records.append(r);
        files.append(fw::Str(r, "path"));
    }
    const QString id = fw::UUID::string();
    const QString recordPath = backupsFolder() + QLatin1Char('/') + id + QStringLiteral(".json");
    QVariantMap backup{{"id", id}, {"date", Now()}, {"state", "pending"}, {"edits", records}};
    if (!fw::Files::createDirectories(backupsFolder(), error, 0700) || !writeBackup(backup, recordPath, error))
        return std::nullopt;
    Step(0);

    QVariantList written;
    fw::Error stop;
    int step = 1;
    for (const QVariant& r : records) {
        if (cancelled()) {
            stop = HVAIToolError(QStringLiteral("操作已停止，回滚尚未完成的事务"));
            break;
        }
        if (!writeEdit(r.toMap(), false, &stop)) break;
        written.append(r);
        Step(step++);
    }
    if (written.size() != records.size()) {
        bool complete = false;
        restoreWritten(written, &complete);
        backup.insert("state", complete ? "rolledBack" : "recoveryRequired");
        writeBackup(backup, recordPath, nullptr);
        fw::fail(error, complete ? stop
                                 : HVAIToolError(QStringLiteral("写入失败且回滚未完成；已保留恢复备份，请停止编辑并检查")));
        return std::nullopt;
    }
    backup.insert("state", "applied");
    if (!writeBackup(backup, recordPath, nullptr)) {
        bool complete = false;
        restoreWritten(written, &complete);
        fw::fail(error, HVAIToolError(complete ? QStringLiteral("备份记录保存失败，文件修改已回滚")
                                               : QStringLiteral("备份状态保存失败，需检查恢复记录")));
        return std::nullopt;
    }
    Step(step++);
    fw::Error pointerError;
    if (!HVAIWriteJSON(QVariantMap{{"backup", recordPath}}, privateRoot_ + QStringLiteral("/last-undo.json"), &pointerError)) {
        bool complete = false;
        restoreWritten(written, &complete);
        backup.insert("state", complete ? "rolledBack" : "recoveryRequired");
        writeBackup(backup, recordPath, nullptr);
        fw::fail(error, pointerError);
        return std::nullopt;
    }
    Step(step++);
    QVariantList fileList;
    for (const QString& f : files) fileList.append(f);
    return QVariantMap{{"status", "applied"},
                       {"files", fileList},
                       {"backupID", id},
                       {"message", "已应用本地修改并保存备份；可撤回本次修改"}};
}

// A record left "pending" was cut off while its files were written: every
// file that already holds its new side is put back and the record says
// "rolledBack" ("recoveryRequired" when a file holds neither side, which is
// then left alone). A record that reached "applied" without the undo
// pointer moving to it was cut off after its last file: it is complete, so
// the pointer is moved to it. An undo cut off the same way ("undoing") is
// finished: the files still holding their new side are put back.
void HVAIToolbox::recoverInterruptedTransactions() {
    const QDir dir(backupsFolder());
    if (!dir.exists()) return;
    const auto pointer = HVAIReadJSON(privateRoot_ + QStringLiteral("/last-undo.json"));
    const QString pointed = pointer ? fw::Str(pointer->toMap(), "backup") : QString();
    double pointedDate = -1;
    if (!pointed.isEmpty()) {
        const auto rec = HVAIReadJSON(pointed);
        if (rec) pointedDate = fw::Num(rec->toMap(), "date");
    }
    QString newestApplied;
    double newestDate = pointedDate;
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString path = dir.filePath(name);
        const auto stored = HVAIReadJSON(path);
        if (!stored || stored->typeId() != QMetaType::QVariantMap) continue;
        QVariantMap record = stored->toMap();
        const QString state = fw::Str(record, "state");
        if (state == QLatin1String("applied") && path != pointed && fw::Num(record, "date") > newestDate) {
            newestDate = fw::Num(record, "date");
            newestApplied = path;
        }
        const bool undoing = state == QLatin1String("undoing");
        if (state != QLatin1String("pending") && !undoing) continue;
        // A file write cut off before its rename leaves its temporary file.
        QSet<QString> folders;
        for (const QVariant& e : fw::Arr(record, "edits")) {
            const auto target = HVAISafePath(root_, fw::Str(e.toMap(), "path"), false);
            if (target) folders.insert(QFileInfo(*target).path());
        }
        for (const QString& folder : folders)
            for (const QString& temp : QDir(folder).entryList({kEditTempPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden))
                QFile::remove(folder + QLatin1Char('/') + temp);
        bool complete = true;
        const QVariantList edits = fw::Arr(record, "edits");
        for (qsizetype i = edits.size() - 1; i >= 0; --i) {
            const QVariantMap e = edits[i].toMap();
            const auto target = HVAISafePath(root_, fw::Str(e, "path"), false);
            if (!target) {
                complete = false;
                continue;
            }
            const QString now = CurrentDigest(*target);
            if (now == fw::Str(e, "hash")) continue;  // never written
            if (now == fw::Str(e, "afterHash")) {
                if (!writeEdit(e, true)) complete = false;
            } else {
                complete = false;
            }
        }
        record.insert("state", !complete ? "recoveryRequired" : undoing ? "undone" : "rolledBack");
        writeBackup(record, path, nullptr);
    }
    if (!newestApplied.isEmpty())
        HVAIWriteJSON(QVariantMap{{"backup", newestApplied}}, privateRoot_ + QStringLiteral("/last-undo.json"));
}

}  // namespace hvai
