/*
 * Writes a folder's contents as a ZIP through libarchive, into a side file that takes the final
 * name only at the end. The walk visits the entries one by one; each gets a header and, for
 * regular files, its bytes. The first failure stops the walk and is kept in a local error, which
 * reaches the caller after the side file has been removed.
 */
#include "App/Home/FWKFolderZip.h"

#include "Platform/Foundation/Files.h"

#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

bool archiveError(fw::Error* error, archive* a) {
    // Must run before the archive is freed, because libarchive keeps the error text inside the
    // archive object.
    const char* text = a ? archive_error_string(a) : nullptr;
    return fw::fail(error, QStringLiteral("Lumbra.Archive"), 1,
                    QStringLiteral("无法写入压缩包：%1").arg(text ? QString::fromUtf8(text) : QStringLiteral("未知错误")));
}

}  // namespace

bool FWKFolderZip(const QString& folder, const QString& zipPath, fw::Error* error) {
    if (!fw::Files::isDirectory(folder))
        return fw::fail(error, fw::Files::kErrorDomain, ENOTDIR, QStringLiteral("“%1”不是文件夹。").arg(QFileInfo(folder).fileName()));
    // The side file lies next to the target, so the later rename stays within one file system and
    // puts the finished archive in place in one step.
    const QString temporary = zipPath + QStringLiteral(".partial");
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    if (archive_write_open_filename(a.get(), QFile::encodeName(temporary).constData()) != ARCHIVE_OK)
        return archiveError(error, a.get());
    bool ok = true;
    fw::Error failure;
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    const bool walked = fw::Files::walk(folder, [&](const fw::Files::WalkEntry& item) {
        // An empty relative path stands for the folder itself, which gets no entry of its own.
        if (item.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
        // One entry object serves the whole walk, so it is cleared first; otherwise a link target
        // or size from the previous item would carry over.
        archive_entry_clear(entry.get());
        const QByteArray name = item.relativePath.toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), name.constData());
        archive_entry_set_mtime(entry.get(), time_t(item.modified), 0);
        archive_entry_set_perm(entry.get(), item.mode & 07777);
        if (item.isDirectory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else if (item.isSymlink) {
            char buffer[4096];
            // readlink adds no terminator, so one byte of the buffer stays free for the zero
            // written below.
            const ssize_t n = readlink(QFile::encodeName(item.path).constData(), buffer, sizeof buffer - 1);
            if (n < 0) return fw::Files::WalkAction::Continue;
            buffer[n] = 0;
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), buffer);
        } else if (item.isRegularFile) {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), item.size);
        } else {
            return fw::Files::WalkAction::Continue;  // sockets, fifos, devices
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            ok = archiveError(&failure, a.get());
            return fw::Files::WalkAction::Stop;
        }
        if (item.isRegularFile) {
            const int fd = fw::Files::openNoFollow(item.path, O_RDONLY);
            if (fd < 0) {
                ok = fw::fail(&failure, fw::Files::kErrorDomain, errno, QStringLiteral("无法读取“%1”。").arg(item.relativePath));
                return fw::Files::WalkAction::Stop;
            }
            char buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                if (archive_write_data(a.get(), buffer, size_t(n)) < 0) {
                    ok = archiveError(&failure, a.get());
                    break;
                }
            }
            // read gives 0 at the end of the file and -1 on failure. A failed archive write leaves
            // the loop with n above 0, so its error is not replaced here.
            if (n < 0) ok = fw::fail(&failure, fw::Files::kErrorDomain, errno, QStringLiteral("无法读取“%1”。").arg(item.relativePath));
            close(fd);
            if (!ok) return fw::Files::WalkAction::Stop;
        }
        return fw::Files::WalkAction::Continue;
    });
    if (ok && !walked) ok = fw::fail(&failure, fw::Files::kErrorDomain, EIO, QStringLiteral("部分文件夹无法读取。"));
    // Closing writes the ZIP's central directory, so it has to succeed before the rename.
    if (ok && archive_write_close(a.get()) != ARCHIVE_OK) ok = archiveError(&failure, a.get());
    a.reset();
    if (ok && ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(zipPath).constData()) != 0)
        ok = fw::fail(&failure, fw::Files::kErrorDomain, errno, QStringLiteral("无法保存压缩包。"));
    if (!ok) {
        QFile::remove(temporary);
        if (error) *error = failure;
    }
    return ok;
}
