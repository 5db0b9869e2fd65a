/*
 * Lets one process per user own a local socket and makes later launches hand their URLs to it. A
 * later launch turns its arguments into absolute URLs, sends them as one line of JSON and waits
 * briefly for a reply; the owner checks the peer's user id, parses the line, filters the URLs
 * again and emits signals. The socket path is fixed at construction, and claim() decides which of
 * the two roles this process takes. The same URL schemes are registered with the desktop through a
 * generated .desktop entry.
 */
#include "Platform/System/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw::sys {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kIoMs = 3000;
constexpr qint64 kMaxMessage = 1 << 20;

// An empty result means no folder passed the checks; the constructor then leaves path_ empty and
// claim() runs without a socket.
QString privateFolder() {
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QFileInfo info(base);
    if (base.isEmpty() || !info.isDir() || info.ownerId() != getuid()) {
        base = QDir::temp().filePath(QStringLiteral("fernwick-%1").arg(getuid()));
        QDir().mkpath(base);
        ::chmod(QFile::encodeName(base).constData(), 0700);
        // Somebody else's folder, or one others can enter: not ours to use.
        struct stat st {};
        // The results of mkpath and chmod are not looked at, because this check covers both. lstat
        // examines the entry itself, so a symbolic link fails the directory test. The mask 0077
        // holds the group and other bits: mode 0700 passes, 0750 leaves 0050 and is refused.
        if (::lstat(QFile::encodeName(base).constData(), &st) != 0 || st.st_uid != getuid() || (st.st_mode & 0077) != 0 ||
            !S_ISDIR(st.st_mode))
            return {};
    }
    return base;
}

// The kernel supplies these credentials for the connected socket, so the peer cannot choose the
// uid it reports.
bool peerIsSameUser(QLocalSocket* socket) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

}  // namespace

QList<QUrl> URLsFromArguments(const QStringList& arguments, const QString& workingDirectory) {
    QList<QUrl> out;
    const QDir cwd(workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory);
    for (const QString& arg : arguments) {
        if (arg.isEmpty() || arg.startsWith(QLatin1Char('-'))) continue;
        const QUrl url(arg, QUrl::StrictMode);
        const QString scheme = url.scheme();
        // QUrl lower-cases schemes; the app's schemes count only as written.
        const bool ours = arg.startsWith(QLatin1String("holvane:")) || arg.startsWith(QLatin1String("lumbra:"));
        if (url.isValid() && ours) {
            out << url;
            continue;
        }
        if (url.isValid() && scheme == QLatin1String("file") && url.isLocalFile()) {
            out << url;
            continue;
        }
        const QFileInfo file(cwd.absoluteFilePath(arg));
        if (file.exists()) out << QUrl::fromLocalFile(file.absoluteFilePath());
    }
    return out;
}

QString DesktopEntry(const QString& executable) {
    QString exec = executable;
    // The Exec key quotes arguments that hold spaces or special characters.
    if (exec.contains(QRegularExpression(QStringLiteral("[\\s\"'\\\\$`]")))) {
        // Backslashes must be doubled first; done later, this would also double the ones added in
        // front of quotes, dollars and backticks.
        exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        exec.replace(QLatin1Char('$'), QStringLiteral("\\$")).replace(QLatin1Char('`'), QStringLiteral("\\`"));
        exec = QLatin1Char('"') + exec + QLatin1Char('"');
    }
    // arg() replaces only markers made of % and digits, so %u reaches the entry unchanged for the
    // desktop to fill with the URL.
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Lumbra\n"
               "Comment=iOS tweak development environment\n"
               "Exec=%1 %u\n"
               "Terminal=false\n"
               "Categories=Development;IDE;\n"
               "MimeType=x-scheme-handler/holvane;x-scheme-handler/lumbra;\n")
        .arg(exec);
}

bool InstallDesktopEntry(const QString& executable, const QString& folder, Error* error) {
    const QString dir = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) : folder;
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return fail(error, QStringLiteral("Holvane.Share"), 10, QStringLiteral("无法创建应用程序目录"));
    QSaveFile file(QDir(dir).filePath(QStringLiteral("fernwick.desktop")));
    if (!file.open(QIODevice::WriteOnly)) return fail(error, QStringLiteral("Holvane.Share"), 11, file.errorString());
    file.write(DesktopEntry(executable).toUtf8());
    // QSaveFile writes to a temporary file and renames it here, so a failed write shows up at this
    // call and an existing entry stays intact.
    if (!file.commit()) return fail(error, QStringLiteral("Holvane.Share"), 11, file.errorString());
    return true;
}

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent) {
    const QString folder = privateFolder();
    if (!folder.isEmpty())
        path_ = QDir(folder).filePath((name.isEmpty() ? QStringLiteral("fernwick") : name) + QStringLiteral(".sock"));
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

// Uses blocking waits, so it works before an event loop runs. True means "keep running", not "is
// listening": isPrimary() tells the two apart.
bool SingleInstance::claim(const QStringList& arguments) {
    if (path_.isEmpty()) return true;  // no private place: run alone
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (probe.waitForConnected(kConnectMs)) {
        QJsonArray list;
        // mid(1) drops the program name. Relative paths are resolved here, as the running process
        // may have another working folder.
        for (const QUrl& u : URLsFromArguments(arguments.mid(1))) list.append(u.toString(QUrl::FullyEncoded));
        // The newline ends the message: accept() reads nothing before it arrives, and compact JSON
        // contains no raw newline itself.
        probe.write(QJsonDocument(list).toJson(QJsonDocument::Compact) + '\n');
        probe.flush();
        probe.waitForBytesWritten(kIoMs);
        probe.waitForReadyRead(kIoMs);  // the running one answers "ok"
        probe.disconnectFromServer();
        return false;
    }
    // Nobody answers: a socket file left by a crashed process goes.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        // Clearing server_ keeps isPrimary() false; the app still starts, but later launches
        // cannot reach it.
        delete server_;
        server_ = nullptr;
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Connected before the user check so that a rejected socket is freed as well.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
                return;
            }
            // Data may come in pieces; a partial line stays buffered until a later readyRead
            // completes it. The check above drops a peer with more than 1048576 bytes waiting.
            if (!socket->canReadLine()) return;
            const QByteArray line = socket->readLine(kMaxMessage);
            // Confirms receipt only, before parsing, so the sender can exit without waiting for
            // the URLs to be handled.
            socket->write("ok\n");
            socket->flush();
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            QList<QUrl> urls;
            // Malformed JSON yields an empty array, so such a message still activates the app but
            // delivers no URLs.
            for (const QJsonValue& v : doc.array()) {
                const QUrl u(v.toString(), QUrl::StrictMode);
                const QString text = v.toString();
                const bool ours = text.startsWith(QLatin1String("holvane:")) || text.startsWith(QLatin1String("lumbra:"));
                if (u.isValid() && (ours || u.isLocalFile())) urls << u;
            }
            emit activationRequested();
            if (!urls.isEmpty()) emit urlsReceived(urls);
        });
    }
}

}  // namespace fw::sys
