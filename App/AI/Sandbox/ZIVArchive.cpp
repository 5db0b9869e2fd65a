/*
 * Unpacks an archive with libarchive, passing each entry from a reader to a disk writer block by
 * block, so a large file is never held whole in memory. Names are checked while still relative,
 * then prefixed with the destination's real path before the header is written. The loop keeps the
 * order libarchive needs: header, data, finish entry, and one close at the end. A failure returns
 * at once, and entries already written stay on disk.
 */
#include "App/AI/Sandbox/ZIVArchive.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace hvai {

bool ZIVExtractArchive(const QString& archive, const QString& dest, QString* message) {
    auto fail = [&](const QString& m) {
        if (message) *message = m;
        return false;
    };
    std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return fail(QStringLiteral("out of memory"));
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    // UNLINK removes an existing file before its replacement is created. libarchive's own refusal
    // of absolute paths is not requested, because each name becomes absolute through the base
    // prefix; inside() refuses absolute names instead.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    const QByteArray path = QFile::encodeName(archive);
    if (archive_read_open_filename(in.get(), path.constData(), 65536) != ARCHIVE_OK)
        return fail(QString::fromUtf8(archive_error_string(in.get())));
    // Entries are placed below the folder's real path, so that no link on
    // the way to it counts as a link inside the archive.
    const QString real = QFileInfo(dest).canonicalFilePath();
    if (real.isEmpty()) return fail(QStringLiteral("destination missing"));
    const std::string base = QFile::encodeName(real).toStdString() + "/";
    // Compares whole components: "a/../b" is refused, while "a..b/c" passes because no component
    // is exactly two dots.
    auto inside = [](const char* name) {
        if (name[0] == '/') return false;
        for (const char* p = name; *p;) {
            const char* end = strchr(p, '/');
            size_t n = end ? (size_t)(end - p) : strlen(p);
            if (n == 2 && p[0] == '.' && p[1] == '.') return false;
            if (!end) break;
            p = end + 1;
        }
        return true;
    };
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // Codes below ARCHIVE_WARN mean the entry or the archive is unusable; a mere warning lets
        // the extraction go on.
        if (r < ARCHIVE_WARN) return fail(QString::fromUtf8(archive_error_string(in.get())));
        const mode_t type = archive_entry_filetype(e);
        if (type == AE_IFCHR || type == AE_IFBLK) continue;
        const char* name = archive_entry_pathname(e);
        if (!name || !*name) continue;
        const char* hard = archive_entry_hardlink(e);
        if (!inside(name) || (hard && !inside(hard))) return fail(QStringLiteral("entry outside the root: %1").arg(QString::fromUtf8(name)));
        archive_entry_set_pathname(e, (base + name).c_str());
        // A hard link names another entry of the archive, so its target needs the same prefix as
        // the path. Symbolic link targets stay as written.
        if (hard) archive_entry_set_hardlink(e, (base + hard).c_str());
        r = archive_write_header(out.get(), e);
        if (r < ARCHIVE_WARN) return fail(QString::fromUtf8(archive_error_string(out.get())));
        if (archive_entry_size(e) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            // Each block carries its own offset, so holes in sparse files survive the copy.
            while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return fail(QString::fromUtf8(archive_error_string(out.get())));
            if (r != ARCHIVE_EOF) return fail(QString::fromUtf8(archive_error_string(in.get())));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(QString::fromUtf8(archive_error_string(out.get())));
    }
    // The disk writer leaves some folder permissions and times until close, so an error here still
    // fails the extraction.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(QString::fromUtf8(archive_error_string(out.get())));
    return true;
}

}  // namespace hvai
