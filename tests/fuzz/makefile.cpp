// The Theos Makefile reader, without make: any Makefile (and a file it may
// include, after the first NUL byte of the input) gives a result or an
// error, within its depth and size limits.
#include "App/Projects/FWKReadTheosMakefile.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QFile>

namespace {
void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    f.write(bytes);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString root = fuzz::scratch() + QStringLiteral("/project");
    QDir().mkpath(root);
    const QByteArray input = fuzz::bytes(data, size);
    const qsizetype nul = input.indexOf('\0');
    put(root + QStringLiteral("/Makefile"), nul < 0 ? input : input.left(nul));
    put(root + QStringLiteral("/extra.mk"), nul < 0 ? QByteArray() : input.mid(nul + 1));
    fw::Error error;
    (void)fwk::FWKReadTheosMakefile(root, &error);
    (void)fwk::FWKMakeWords(QString::fromUtf8(input));
    return 0;
}
