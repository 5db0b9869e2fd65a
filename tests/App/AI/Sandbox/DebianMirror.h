/*
 * Builds a complete signed package mirror while it is constructed, then serves it from memory.
 * Packages are built first, because the index quotes their sizes and hashes, and the index comes
 * before the signed Release text, which quotes its hash in turn. All of it goes through put() into
 * files_, where the server's handler looks up request paths. The handler reads files_ without a
 * lock, so put() belongs in the constructor, before a client learns the port; mutex_ guards only
 * the list of requested paths. Staging trees and key rings share one temporary folder.
 */
#pragma once
// A loopback Debian-style mirror of our own: packages built with the host's
// dpkg-deb, a Packages index per suite and Release files signed with a
// throw-away key made with the host's gpg. Suites:
//   bookworm  InRelease signed with the key the guest is told to trust
//   unsigned  a Release without any signature
//   forged    InRelease signed with another key, which nobody trusts
// Served under /debian/ over plain HTTP, as a Debian mirror usually is.

#include "tests/support/LoopbackServer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <mutex>

namespace ziv_test {

struct DebianPackage {
    // The name is also the staging folder and the .deb file name in build(), so it must be unique
    // within a mirror; a second package of the same name would pick up the first one's files.
    QString name, version;
    // Keys start with a slash, as in "/usr/bin/tool", since build() appends them directly to the
    // staging folder.
    QMap<QString, QByteArray> files;  // path in the root → content
    QString depends;                  // Depends field, may be empty
    QByteArray postinst;              // maintainer script, may be empty
};

class DebianMirror {
public:
    explicit DebianMirror(const QList<DebianPackage>& packages) {
        QByteArray index;
        for (const DebianPackage& p : packages) {
            const QByteArray deb = build(p);
            // Package hello in version 1.0 becomes pool/main/hello_1.0_arm64.deb. The index gives
            // this path without /debian/, because apt resolves Filename against the mirror's base
            // URL.
            const QString path = QStringLiteral("pool/main/%1_%2_arm64.deb").arg(p.name, p.version);
            put("/debian/" + path, deb);
            // Size and SHA256 come from the same bytes that put() stored, and the fields repeat
            // those of the control file in build(). The empty line at the end closes the stanza.
            index += "Package: " + p.name.toUtf8() + "\nVersion: " + p.version.toUtf8() + "\nArchitecture: arm64\n" +
                     "Maintainer: Mirror Test <mirror@test.invalid>\nInstalled-Size: 1\n" +
                     (p.depends.isEmpty() ? QByteArray() : "Depends: " + p.depends.toUtf8() + "\n") + "Filename: " + path.toUtf8() +
                     "\nSize: " + QByteArray::number(deb.size()) + "\nSHA256: " + sha256(deb) + "\nDescription: " + p.name.toUtf8() +
                     " for the mirror test\n\n";
        }
        trusted_ = key("trusted");
        // Only the key ring is needed here, for clearsign() to sign the forged suite with; the
        // public key is dropped, so no guest can be given it.
        key("stranger");
        // The suites share one index and differ only in name and signature, so a different outcome
        // in apt comes from the signature.
        for (const char* suite : {"bookworm", "unsigned", "forged"}) {
            const QByteArray base = QByteArray("/debian/dists/") + suite;
            put(base + "/main/binary-arm64/Packages", index);
            // The C locale keeps day and month names English on any host, as the Date field
            // requires. The path after hash and size is relative to the suite's folder, not to
            // /debian/.
            const QByteArray release = "Origin: Mirror Test\nLabel: Mirror Test\nSuite: " + QByteArray(suite) + "\nCodename: " + suite +
                                       "\nDate: " + QLocale::c().toString(QDateTime::currentDateTimeUtc(), "ddd, dd MMM yyyy hh:mm:ss").toLatin1() +
                                       " UTC\nArchitectures: arm64\nComponents: main\nSHA256:\n " + sha256(index) + " " +
                                       QByteArray::number(index.size()) + " main/binary-arm64/Packages\n";
            // For the unsigned suite InRelease is never stored, so a request for it gets a 404.
            if (QByteArray(suite) == "unsigned") put(base + "/Release", release);
            else put(base + "/InRelease", clearsign(QByteArray(suite) == "bookworm" ? "trusted" : "stranger", release));
        }
    }
    // gpg leaves an agent running for each home folder. Both are stopped here, while work_ still
    // exists; the folder is removed only after this body.
    ~DebianMirror() {
        for (const char* who : {"trusted", "stranger"})
            QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--homedir"), work_.filePath(who), QStringLiteral("--kill"),
                                                          QStringLiteral("gpg-agent")});
    }

    // The armored public key the guest is to trust.
    QByteArray trustedKey() const { return trusted_; }
    // A sources.list line for one suite.
    QString line(const QString& suite) const { return QStringLiteral("deb %1 %2 main").arg(url(), suite); }
    QString url() const { return server_.url(QStringLiteral("/debian")).toString(); }
    int port() const { return server_.port(); }
    // Paths asked for so far.
    QStringList requested() {
        // The handler may be adding a path at the same time, so the list is copied under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

private:
    static QByteArray sha256(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

    QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        p.start(program, args);
        p.write(input);
        // gpg reads the text to sign until its input ends, so without closing the channel it would
        // wait for more.
        p.closeWriteChannel();
        p.waitForFinished(60000);
        // A failing program is only reported: the caller still gets whatever was printed, possibly
        // nothing. A broken mirror therefore shows up first as this warning.
        if (p.exitCode() != 0) qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return p.readAllStandardOutput();
    }
    QStringList gpg(const QString& who) {
        // Each signer has a home folder of its own, so its ring holds one key and neither export
        // nor signing has to name it. gpg complains about a home that others can access, hence the
        // owner-only permissions.
        QDir().mkpath(work_.filePath(who));
        QFile::setPermissions(work_.filePath(who), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return {QStringLiteral("--homedir"), work_.filePath(who), QStringLiteral("--batch"), QStringLiteral("--pinentry-mode"),
                QStringLiteral("loopback"), QStringLiteral("--passphrase"), QString()};
    }
    QByteArray key(const QString& who) {
        run(QStringLiteral("gpg"), gpg(who) + QStringList{QStringLiteral("--quick-gen-key"), who + QStringLiteral(" <") + who +
                                                              QStringLiteral("@mirror.test.invalid>"),
                                                          QStringLiteral("ed25519"), QStringLiteral("sign"), QStringLiteral("never")});
        // Export without a name writes the whole ring, which is just the key made above.
        return run(QStringLiteral("gpg"), gpg(who) + QStringList{QStringLiteral("--armor"), QStringLiteral("--export")});
    }
    QByteArray clearsign(const QString& who, const QByteArray& text) {
        return run(QStringLiteral("gpg"), gpg(who) + QStringList{QStringLiteral("--clearsign"), QStringLiteral("--output"), QStringLiteral("-")},
                   text);
    }
    // Lays out a staging tree of the package's files plus DEBIAN/, has dpkg-deb pack it and
    // returns the archive's bytes.
    QByteArray build(const DebianPackage& p) {
        const QString root = work_.filePath(QStringLiteral("build/") + p.name);
        QDir().mkpath(root + "/DEBIAN");
        for (auto it = p.files.begin(); it != p.files.end(); ++it) {
            QDir().mkpath(QFileInfo(root + it.key()).path());
            QFile f(root + it.key());
            f.open(QIODevice::WriteOnly);
            f.write(it.value());
            // Only paths with a /bin/ folder become executable: "/usr/bin/tool" does,
            // "/etc/tool.conf" keeps the default mode.
            if (it.key().contains(QLatin1String("/bin/")))
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                 QFile::ReadOther | QFile::ExeOther);
        }
        QFile control(root + "/DEBIAN/control");
        control.open(QIODevice::WriteOnly);
        control.write("Package: " + p.name.toUtf8() + "\nVersion: " + p.version.toUtf8() +
                      "\nArchitecture: arm64\nMaintainer: Mirror Test <mirror@test.invalid>\n" +
                      (p.depends.isEmpty() ? QByteArray() : "Depends: " + p.depends.toUtf8() + "\n") + "Description: " + p.name.toUtf8() +
                      " for the mirror test\n");
        // Closing flushes the buffered text; dpkg-deb is another process and would otherwise find
        // an incomplete control file.
        control.close();
        if (!p.postinst.isEmpty()) {
            QFile script(root + "/DEBIAN/postinst");
            script.open(QIODevice::WriteOnly);
            script.write(p.postinst);
            // dpkg-deb refuses a maintainer script that is not executable.
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                  QFile::ReadOther | QFile::ExeOther);
        }
        const QString out = work_.filePath(p.name + ".deb");
        // The staged files belong to the user running the test; this option records them as root's
        // in the package.
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("--build"), root, out});
        QFile deb(out);
        deb.open(QIODevice::ReadOnly);
        return deb.readAll();
    }
    void put(const QString& path, const QByteArray& data) { files_[path.toUtf8()] = data; }

    QTemporaryDir work_;
    QMap<QByteArray, QByteArray> files_;
    QByteArray trusted_;
    std::mutex mutex_;
    QStringList requested_;
    // Declared last, so the map, mutex and list its handler uses exist before the server starts
    // and outlive it on destruction.
    fwtest::LoopbackServer server_{[this](fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Noted before the lookup, so requested() also shows paths that were answered with
            // 404.
            requested_ << QString::fromUtf8(r.path);
        }
        const auto it = files_.constFind(r.path);
        if (it == files_.constEnd()) return c.respond(404, "missing");
        c.respond(200, *it);
    }};
};

}  // namespace ziv_test
