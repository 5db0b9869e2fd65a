#pragma once
// The single-instance entry of the app and its URL schemes.
//
//   fw::sys::SingleInstance instance;                 // per user
//   if (!instance.claim(QCoreApplication::arguments())) return 0;  // handed over
//   QObject::connect(&instance, &SingleInstance::urlsReceived, ...);
//
// * `claim(arguments)`: when another fernwick of the same user runs, the
//   URL arguments (`URLsFromArguments`) are sent to it over a local socket
//   and claim returns false (this process should exit). Otherwise this
//   process starts listening and returns true; URLs from later processes
//   arrive through `urlsReceived` on the main thread.
// * The socket lives in a private folder of the user (XDG_RUNTIME_DIR, else
//   a 0700 folder in the temporary folder), is reachable by the user only,
//   and every connecting peer's user id is checked; a stale socket left by a
//   crashed process is replaced.
// * `URLsFromArguments`: "holvane:" and "lumbra:" URLs as given (the scheme
//   in exactly these letters: QUrl would lower-case it), existing
//   files as file URLs (relative to the working folder), "file:" URLs kept;
//   options ("-x", "--x") and anything else are skipped.
// * `DesktopEntry(executable)` is the .desktop text that registers the two
//   schemes as handlers (Exec with %u); `InstallDesktopEntry` writes it to
//   a folder (default: ~/.local/share/applications).

#include "Platform/Foundation/Error.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QLocalServer;

namespace fw::sys {

QList<QUrl> URLsFromArguments(const QStringList& arguments, const QString& workingDirectory = {});
QString DesktopEntry(const QString& executable);
bool InstallDesktopEntry(const QString& executable, const QString& folder = {}, Error* error = nullptr);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the socket's name (tests use their own); empty: "fernwick".
    explicit SingleInstance(const QString& name = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    bool claim(const QStringList& arguments);
    bool isPrimary() const { return server_ != nullptr; }
    QString socketPath() const { return path_; }

signals:
    // Another launch of the app (with or without URLs): bring the window up.
    void activationRequested();
    void urlsReceived(const QList<QUrl>& urls);

private:
    void accept();
    QString path_;
    QLocalServer* server_ = nullptr;
};

}  // namespace fw::sys
