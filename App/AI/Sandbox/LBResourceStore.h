#pragma once
// The large resources the app does not ship in its bundle (the offline tool
// archives of the Linux sandbox, the SDK archive): listed with their exact
// size and SHA-256 in the bundle's "DownloadResources.json", downloaded over
// HTTPS into Application Support/Lumbra/DownloadedResources and handed out
// only once verified. One download serves every caller waiting for it.
//
// Jobs live on the main queue; fetch and cancel may be called from any
// thread; status reads a locked table.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

inline const QString LBResourceStatusChanged = QStringLiteral("Lumbra.Resource.StatusChanged");
inline const QString kLBResourceErrorDomain = QStringLiteral("Lumbra.Resources");

using LBResourceCompletion = std::function<void(const QString& path, const fw::Error& error)>;

class LBResourceStore {
public:
    static LBResourceStore& shared();

    // The manifest's usable entries {id, file, sha256, bytes, url}.
    static QVariantList catalog();
    static std::optional<QVariantMap> entry(const QString& identifier);
    static QString directory();
    // The stored file when its size and SHA-256 match the manifest (hashed
    // again only after the file changed).
    static std::optional<QString> verifiedPath(const QString& identifier, fw::Error* error = nullptr);

    // {state: notDownloaded|checking|downloading|verifying|downloaded|failed,
    //  progress: 0..1, error}.
    QVariantMap status(const QString& identifier);
    void fetch(const QString& identifier, LBResourceCompletion completion);
    void cancel(const QString& identifier);
    // Main thread only.
    bool remove(const QString& identifier, fw::Error* error = nullptr);

    struct State;

private:
    LBResourceStore();
    std::shared_ptr<State> d_;
};

// Lets SDK preparation take SDK 26.0 from this store (launch).
void LBInstallSDKResourceStore();

}  // namespace hvai
