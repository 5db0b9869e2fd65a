/*
 * Gives the build tests real images to work on: C text is compiled by clang-14 and linked by
 * ld64.lld-14 into an arm64 dylib in a folder the caller names, and the image's signature can be
 * checked page by page. makeDylib drives the other helpers: it writes the stub and the source,
 * then runs both tools, each reading what the step before left on disk. Failures are reported
 * through gtest inside the helpers, so a test can carry on with the path of an image that was not
 * made.
 */
#pragma once
// Shared helpers of the build tests: temp folders, running the system's
// clang-14 / ld64.lld-14 to make real Mach-O images, and file helpers.

#include <QByteArray>
#include <QCryptographicHash>
#include <QtEndian>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// gtest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace QString
// belongs to, which these macros open when Qt was built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace buildtest {

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper but not the test
// that called it.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A file that can't be opened reads the same as an empty one.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

struct ProcResult {
    int exit = -1;
    QByteArray out;
};

inline ProcResult run(const QString& program, const QStringList& args, const QString& cwd = {}) {
    QProcess p;
    // Compilers report on stderr, so the streams are merged to let the caller print the reason for
    // a bad exit code.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.start(program, args);
    p.waitForFinished(120000);
    ProcResult r;
    r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAll();
    return r;
}

// A TAPI v4 stub of libSystem with the symbols the test sources use.
inline QByteArray systemStub() {
    return "--- !tapi-tbd\n"
           "tbd-version: 4\n"
           "targets: [ arm64-ios ]\n"
           "install-name: '/usr/lib/libSystem.B.dylib'\n"
           "current-version: 1311\n"
           "exports:\n"
           "  - targets: [ arm64-ios ]\n"
           "    symbols: [ dyld_stub_binder, _printf ]\n"
           "...\n";
}

// Compiles the C text for arm64-apple-ios15.0 and links it into an
// ad-hoc signed dylib with the given extra linker arguments.
inline QString makeDylib(const QString& folder, const QString& name, const QByteArray& source,
                         const QStringList& linkExtra = {}, const QStringList& compileExtra = {}) {
    writeFile(folder + "/libSystem.tbd", systemStub());
    writeFile(folder + "/" + name + ".c", source);
    // compileExtra follows the default flags, so a later option such as -O0 wins over -O2.
    ProcResult c = run("clang-14", QStringList{"--target=arm64-apple-ios15.0", "-c", "-g", "-O2"} + compileExtra +
                                QStringList{folder + "/" + name + ".c", "-o", folder + "/" + name + ".o"});
    EXPECT_EQ(c.exit, 0) << c.out.toStdString();
    const QString out = folder + "/" + name + ".dylib";
    QStringList args = {"-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0", "16.4",
                        "-adhoc_codesign"};
    args << linkExtra << folder + "/" + name + ".o" << folder + "/libSystem.tbd" << "-o" << out;
    ProcResult l = run("ld64.lld-14", args);
    EXPECT_EQ(l.exit, 0) << l.out.toStdString();
    return out;
}

inline const QByteArray kSampleC =
    "int printf(const char*, ...);\n"
    "int answer(int x) { return x * 42; }\n"
    "int hello(void) { return printf(\"hi %d\\n\", answer(2)); }\n";

// An independent reading of an embedded ad-hoc signature: every code slot
// of the primary CodeDirectory must hash the page it covers.
inline bool independentlySigned(const QByteArray& image) {
    auto le = [&](qsizetype o) { return qFromLittleEndian<quint32>(image.constData() + o); };
    auto be = [&](qsizetype o) { return qFromBigEndian<quint32>(image.constData() + o); };
    if (image.size() < 32 || le(0) != 0xFEEDFACF) return false;
    qsizetype off = 32, sigOff = -1;
    // Load commands follow the 32-byte header and vary in length, so each step adds the command's
    // own size, kept at +4.
    for (quint32 i = 0, n = le(16); i < n; ++i) {
        if (le(off) == 0x1D) sigOff = le(off + 8);
        off += le(off + 4);
    }
    if (sigOff < 0 || be(sigOff) != 0xFADE0CC0) return false;
    for (quint32 i = 0, n = be(sigOff + 8); i < n; ++i) {
        if (be(sigOff + 12 + 8 * i) != 0) continue;
        qsizetype cd = sigOff + be(sigOff + 12 + 8 * i + 4);
        if (be(cd) != 0xFADE0C02) return false;
        quint32 hashOff = be(cd + 16), nSlots = be(cd + 28), limit = be(cd + 32);
        // The page size is stored as a power of two: 12 gives 4096. With a limit of 10000, the
        // third page starts at 8192 and its hash covers only the last 1808 bytes.
        int page = 1 << quint8(image[cd + 39]);
        // The signed range has to end exactly where the signature begins.
        if (limit != quint32(sigOff)) return false;
        for (quint32 s = 0; s < nSlots; ++s) {
            QByteArray chunk = image.mid(qsizetype(s) * page, qMin<qsizetype>(page, limit - qsizetype(s) * page));
            if (QCryptographicHash::hash(chunk, QCryptographicHash::Sha256) != image.mid(cd + hashOff + 32 * s, 32))
                return false;
        }
        return true;
    }
    return false;
}

}  // namespace buildtest
