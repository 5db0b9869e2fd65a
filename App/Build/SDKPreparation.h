#pragma once
// SDK preparation: validation of the SDK version and deployment target of
// a build, and the one-time unpacking of the bundle's SDK archive into the
// caches folder (process-wide lock, verified digest, staged then moved).

#include "App/Build/OutputNaming.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fw::build {

std::optional<QVariantMap> FWKSDKBuildSettings(const QVariantMap& options, const DefaultsLookup& defaults,
                                               Error* error);
Error SDKError(const QString& message);

// The downloadable resource store that provides SDK 26.0 when the bundle
// lacks it. verifiedPath answers the downloaded archive or ""; fetch starts
// a download and calls back (on any thread) with a path or an error.
struct SDKResourceStore {
    std::function<QString()> directory;
    std::function<QString(const QString& resource)> verifiedPath;
    std::function<void(const QString& resource, std::function<void(QString path, Error error)>)> fetch;
    // Whether the store's download list names the resource at all.
    std::function<bool(const QString& resource)> offers;
};
void FWKSetSDKResourceStore(const SDKResourceStore& store);

// The ready SDK folder, or "" with *error set.
QString FWKPrepareSelectedSDK(const QString& bundlePath, const QString& cachesFolder,
                              const QString& sdkVersion, Error* error);
QString FWKPrepareSDK(const QString& bundlePath, const QString& cachesFolder, Error* error);
bool FWKSDKIsInstalled(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion);
// Whether this app can provide the SDK at all: installed, its archive
// ships, or its manifest ships and the resource store offers its download.
// An SDK that is not available is never offered for selection.
bool FWKSDKIsAvailable(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion);
// Whether the SDK is already unpacked and checked (a build then has nothing
// to prepare).
bool FWKSDKIsPrepared(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion);
// Runs `work` holding the lock every SDK preparation holds, so what removes
// a prepared SDK never overlaps a preparation. A preparation can hold it
// for as long as its download takes, so this never waits: false, without
// running `work`, while one runs.
bool FWKWithSDKPreparationLock(const std::function<void()>& work);

}  // namespace fw::build
