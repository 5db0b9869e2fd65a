#include "App/MachO/bridge/ClassDumpPaths.h"

#include "Platform/Foundation/Files.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

bool HVAIClassDumpZip(const QString& folder, const QString& zipPath, fw::Error* error) {
    using holvane::classdump::Error;
    if (fw::Files::exists(zipPath)) return fw::fail(error, Error(QStringLiteral("分享压缩包目标已存在")));

    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    bool ok = writer && archive_write_set_format_zip(writer.get()) == ARCHIVE_OK &&
              archive_write_open_filename(writer.get(), zipPath.toUtf8().constData()) == ARCHIVE_OK;
    const bool opened = ok;
    // A folder that cannot be read (or is missing) must not give an empty,
    // "successful" archive.
    if (ok && !fw::Files::isDirectory(folder)) ok = false;
    if (ok) {
        const bool walked = fw::Files::walk(folder, [&](const fw::Files::WalkEntry& e) {
            if (!ok) return fw::Files::WalkAction::Stop;
            if (!e.isRegularFile) return fw::Files::WalkAction::Continue;
            fw::Error readError;
            const QByteArray data = fw::Files::readFile(e.path, &readError);
            if (readError) { ok = false; return fw::Files::WalkAction::Stop; }
            std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
            const QByteArray name = e.relativePath.toUtf8();
            archive_entry_set_pathname_utf8(entry.get(), name.constData());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), data.size());
            if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) { ok = false; return fw::Files::WalkAction::Stop; }
            if (!data.isEmpty() && archive_write_data(writer.get(), data.constData(), size_t(data.size())) != data.size())
                ok = false;
            return ok ? fw::Files::WalkAction::Continue : fw::Files::WalkAction::Stop;
        });
        if (!walked) ok = false;
    }
    if (opened && archive_write_close(writer.get()) != ARCHIVE_OK) ok = false;
    writer.reset();
    if (!ok) {
        // Opening may have created the file before it failed: nothing was
        // there before this call, so nothing is left behind.
        fw::Files::removeRecursively(zipPath);
        return fw::fail(error, Error(QStringLiteral("头文件 ZIP 创建失败")));
    }
    return true;
}
