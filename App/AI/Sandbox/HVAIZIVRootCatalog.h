#pragma once
// The fixed list of root file system versions the sandbox may run: the one
// the app ships and the official downloadable one, each pinned to the
// SHA-256 of its whole archive. Nothing outside this list, and no file whose
// digest differs, is ever handed out. Downloaded archives are kept in
// Application Support/Lumbra/RootArchives (with the resume data of a
// stopped download); the chosen version is a user default per environment
// key.
//
// The class operations take no lock: the page calls them on the main
// thread, the runtime on its queue. The downloader (shared()) belongs to the
// main thread; one download runs at a time in the whole app.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace hvai {

struct HVAIZIVRootCatalogAccess;

inline const QString kHVAIRootCatalogErrorDomain = QStringLiteral("Lumbra.RootCatalog");
// User default holding the host (and port) of the release server the
// downloadable versions come from.
inline const QString kHVAIRootCatalogHostKey = QStringLiteral("LumbraRootCatalogHost");

using HVAIZIVRootProgress = std::function<void(double fraction)>;
using HVAIZIVRootCompletion = std::function<void(const fw::Error& error)>;

class HVAIZIVRootCatalog {
public:
    static HVAIZIVRootCatalog& shared();

    // {id, version, bundled, url, sha256} of each version; the first is the
    // default.
    static QVariantList catalog();
    // {cached, bytes, bundled}; empty for an identifier outside the list.
    // Hashes the whole archive on every call.
    static QVariantMap cacheInfo(const QString& identifier);
    // The stored choice for the key, else the first entry (never empty).
    static QVariantMap selection(const QString& sessionKey);
    // Path of the verified archive of the key's chosen version.
    static QString archive(const QString& sessionKey, fw::Error* error);
    // Stores the choice when its archive is verified; else keeps the old one.
    static bool select(const QString& identifier, const QString& sessionKey, fw::Error* error);
    static bool removeArchive(const QString& identifier, fw::Error* error);

    // The catalogue folder (created, 0700), or empty when it is reached
    // through a link or cannot be made.
    static QString catalogDirectory();
    static bool sessionKeyValid(const QString& key);
    // The catalogue as the environment's maintenance reaches it (installed
    // at launch).
    static HVAIZIVRootCatalogAccess environmentAccess();

    // Main thread. The completion runs exactly once, with an empty error
    // when the verified archive is in place.
    void download(const QString& identifier, HVAIZIVRootProgress progress, HVAIZIVRootCompletion completion);
    // Stops the running download and keeps what arrived for a later resume.
    void cancelDownload();
    // The identifier being downloaded, empty when idle (any thread).
    QString downloadingIdentifier() const;

    struct State;

private:
    HVAIZIVRootCatalog();
    std::shared_ptr<State> d_;
};

}  // namespace hvai
