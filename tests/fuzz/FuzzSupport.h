#pragma once
// Helpers shared by the fuzz targets.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A scratch folder of the process, made once.
inline const QString& scratch() {
    static const QString dir = [] {
        char tmpl[] = "/tmp/fernwick-fuzz.XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        qputenv("FERNWICK_HOME", QByteArray(tmpl) + "/home");
        return QString::fromLocal8Bit(tmpl);
    }();
    return dir;
}

// Every entry under `root`, as relative paths, links not followed.
inline QStringList tree(const QString& root) {
    QStringList out;
    const QDir dir(root);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        out << name;
        const QFileInfo info(dir.filePath(name));
        if (info.isDir() && !info.isSymLink())
            for (const QString& sub : tree(dir.filePath(name))) out << name + QLatin1Char('/') + sub;
    }
    return out;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

}  // namespace fuzz
