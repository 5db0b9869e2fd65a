// Archive and .deb extraction: any bytes unpack into the new folder or
// fail leaving nothing behind, and nothing is ever written beside or above
// that folder.
#include "App/Projects/FWKExtractArchive.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QFile>
#include <QFileInfo>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The target sits deep in the scratch folder, so "../" escapes would
    // land inside the scratch tree where they are seen.
    const QString base = fuzz::scratch() + QStringLiteral("/archive");
    const QString deep = base + QStringLiteral("/a/b/c");
    QDir().mkpath(deep);
    const QString source = base + QStringLiteral("/input.bin");
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QStringList before = fuzz::tree(base);
    for (int deb = 0; deb < 2; ++deb) {
        const QString target = deep + QStringLiteral("/out");
        fw::Error error;
        const bool ok = deb ? fwk::FWKExtractDebPackage(source, target, nullptr, {}, &error)
                            : fwk::FWKExtractArchive(source, target, QString(), nullptr, {}, &error);
        if (!ok && QFileInfo::exists(target)) fuzz::fail("a failed extraction left its folder");
        if (ok) {
            for (const QString& entry : fuzz::tree(target)) {
                const QFileInfo info(target + QLatin1Char('/') + entry);
                if (info.isSymLink()) fuzz::fail("extraction made a link");
                if (!info.isDir() && !info.isFile()) fuzz::fail("extraction made something but a file or folder");
            }
            QDir(target).removeRecursively();
        }
        if (fuzz::tree(base) != before) fuzz::fail("extraction wrote outside its folder");
    }
    return 0;
}
