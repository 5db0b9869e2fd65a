#include "App/Build/SDKPreparation.h"

#include "App/Build/BuildFiles.h"
#include "App/Projects/FWKExtractArchive.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

namespace fw::build {

namespace {

const QString kDomain = QStringLiteral("HolvaneSDK");

QMutex gPrepareLock;
QMutex gStoreLock;
SDKResourceStore gStore;

SDKResourceStore store() {
    QMutexLocker lock(&gStoreLock);
    return gStore;
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QString archiveName(const QString& version) { return version == "16.4" ? "SDK.zip" : "SDK26.zip"; }
QString manifestName(const QString& version) {
    return version == "16.4" ? "SDKResource.plist" : "SDK26Resource.plist";
}

// The manifest's digest when it is exactly 64 lower-case hex characters.
QString manifestDigest(const QString& bundlePath, const QString& version) {
    const QString digest = Str(Dict(PlistReadFile(bundlePath + "/" + manifestName(version))), "sha256");
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(digest).hasMatch() ? digest : QString();
}

bool ready(const QString& folder, const QString& digest) {
    bool ok = false;
    const QByteArray marker = ReadFileBytes(folder + "/.complete", &ok);
    return ok && marker == digest.toUtf8() && QFileInfo::exists(folder + "/usr/include/stdio.h");
}

}  // namespace

Error SDKError(const QString& message) { return Error(kDomain, 4, message); }

void FWKSetSDKResourceStore(const SDKResourceStore& s) {
    QMutexLocker lock(&gStoreLock);
    gStore = s;
}

std::optional<QVariantMap> FWKSDKBuildSettings(const QVariantMap& options, const DefaultsLookup& defaults,
                                               Error* error) {
    auto read = [&](const QString& key, const QString& defaultsKey, const QString& fallback) -> QVariant {
        QVariant v = options.value(key);
        if (v.isValid() && !v.isNull()) return v;
        v = defaults ? defaults(defaultsKey) : StandardUserDefault(defaultsKey);
        if (v.isValid() && !v.isNull()) return v;
        return fallback;
    };
    const QVariant version = read("sdkVersion", "TessarySDKVersion", "16.4");
    const QVariant target = read("deploymentTarget", "TessaryDeploymentTarget", "15.0");
    if (!IsString(version) || (version.toString() != "16.4" && version.toString() != "26.0")) {
        fail(error, SDKError(QStringLiteral("SDK 请选择 iOS 16.4 或 26.0")));
        return std::nullopt;
    }
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,2}\\.[0-9]{1,2}(?:\\.[0-9]{1,2})?$"));
    if (!IsString(target) || !pattern.match(target.toString()).hasMatch()) {
        fail(error, SDKError(QStringLiteral("最低系统版本格式如 15.0、16.4 或 26.0")));
        return std::nullopt;
    }
    if (fw::Text::compareDottedVersions(target.toString(), "15.0") < 0 ||
        fw::Text::compareDottedVersions(target.toString(), version.toString()) > 0) {
        fail(error, SDKError(QStringLiteral("最低系统版本应在 15.0 到 %1 之间；这是当前内嵌工具链支持范围。")
                                 .arg(version.toString())));
        return std::nullopt;
    }
    return QVariantMap{{"sdkVersion", version.toString()}, {"deploymentTarget", target.toString()}};
}

QString FWKPrepareSelectedSDK(const QString& bundlePath, const QString& cachesFolder,
                              const QString& sdkVersion, Error* error) {
    if (sdkVersion != "16.4" && sdkVersion != "26.0") {
        fail(error, SDKError(QStringLiteral("内置 SDK 版本不受支持")));
        return {};
    }
    QMutexLocker lock(&gPrepareLock);
    QString archive = bundlePath + "/" + archiveName(sdkVersion);
    const bool download = sdkVersion == "26.0" && !QFileInfo::exists(archive);
    // An app that carries neither the archive nor the manifest of SDK 26.0
    // does not offer that SDK at all; nothing of it is damaged.
    if (download && !QFileInfo::exists(bundlePath + "/" + manifestName(sdkVersion))) {
        fail(error, SDKError(QStringLiteral("内置 SDK 版本不受支持")));
        return {};
    }
    const QString digest = manifestDigest(bundlePath, sdkVersion);
    if (digest.isEmpty()) {
        fail(error, kDomain, 1, QStringLiteral("内置 SDK 清单损坏，请重新安装软件。"));
        return {};
    }
    const SDKResourceStore resources = store();
    const QString cacheRoot = cachesFolder + "/HolvaneSDK";
    const QString downloadDir = resources.directory ? resources.directory() : QString();
    if (download && downloadDir.isEmpty()) {
        fail(error, SDKError(QStringLiteral("请先从“安装工具”下载 iOS 26.0 SDK。")));
        return {};
    }
    const QString root = download ? downloadDir + "/SDK26Installed" : cacheRoot;
    const QString target = root + "/" + digest;
    if (ready(target, digest)) return target;

    if (download) {
        const QString cached = cacheRoot + "/" + digest;
        if (ready(cached, digest)) {
            QDir().mkpath(root);
            return QDir().rename(cached, target) ? target : cached;
        }
        archive = resources.verifiedPath ? resources.verifiedPath("sdk26") : QString();
        if (archive.isEmpty()) {
            if (isMainThread() || !resources.fetch) {
                fail(error, SDKError(QStringLiteral("请先从“安装工具”下载 iOS 26.0 SDK。")));
                return {};
            }
            struct Outcome { QString path; Error error; };
            auto outcome = std::make_shared<Outcome>();
            auto done = std::make_shared<QSemaphore>(0);
            resources.fetch("sdk26", [outcome, done](QString path, Error e) {
                outcome->path = path;
                outcome->error = e;
                done->release();
            });
            if (!done->tryAcquire(1, 1810 * 1000)) {
                fail(error, SDKError(QStringLiteral("SDK 下载等待超时；请在安装工具页查看状态后重试构建。")));
                return {};
            }
            if (outcome->path.isEmpty()) {
                fail(error, outcome->error);
                return {};
            }
            archive = outcome->path;
        }
    }

    Error readError;
    bool ok = false;
    const QByteArray bytes = ReadFileBytes(archive, &ok, &readError);
    if (!ok) {
        fail(error, readError);
        return {};
    }
    if (SHA256Hex(bytes) != digest) {
        fail(error, kDomain, 2, QStringLiteral("内置 SDK 校验失败，请重新安装软件。"));
        return {};
    }
    Error mkError;
    if (!Files::createDirectories(root, &mkError)) {
        fail(error, mkError);
        return {};
    }
    const QString staging = root + "/preparing-" + UUID::string();
    Error extractError;
    // A real SDK links headers and stubs to one another inside itself.
    fwk::ExtractLimits limits;
    limits.keepInternalLinks = true;
    if (!fwk::FWKExtractArchiveWithLimits(archive, staging, QString(), {}, {}, limits, &extractError)) {
        QDir(staging).removeRecursively();
        fail(error, extractError);
        return {};
    }
    const QVariantMap settings = Dict(PlistReadFile(staging + "/SDKSettings.plist"));
    if (Str(settings, "Version") != sdkVersion || !QFileInfo::exists(staging + "/usr/include/stdio.h")) {
        QDir(staging).removeRecursively();
        fail(error, kDomain, 3, QStringLiteral("内置 SDK 缺少必要头文件。"));
        return {};
    }
    Error writeError;
    if (!WriteFileAtomically(staging + "/.complete", digest.toUtf8(), &writeError)) {
        QDir(staging).removeRecursively();
        fail(error, writeError);
        return {};
    }
    QDir(target).removeRecursively();
    if (!QDir().rename(staging, target)) {
        QDir(staging).removeRecursively();
        fail(error, "NSCocoaErrorDomain", 512, QStringLiteral("无法移动 SDK 目录"));
        return {};
    }
    return target;
}

QString FWKPrepareSDK(const QString& bundlePath, const QString& cachesFolder, Error* error) {
    return FWKPrepareSelectedSDK(bundlePath, cachesFolder, "16.4", error);
}

bool FWKWithSDKPreparationLock(const std::function<void()>& work) {
    if (!gPrepareLock.tryLock()) return false;
    work();
    gPrepareLock.unlock();
    return true;
}

bool FWKSDKIsInstalled(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion) {
    if (sdkVersion != "16.4" && sdkVersion != "26.0") return false;
    if (QFileInfo::exists(bundlePath + "/" + archiveName(sdkVersion))) return true;
    return FWKSDKIsPrepared(bundlePath, cachesFolder, sdkVersion);
}

bool FWKSDKIsPrepared(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion) {
    if (sdkVersion != "16.4" && sdkVersion != "26.0") return false;
    const QString digest = manifestDigest(bundlePath, sdkVersion);
    if (digest.size() != 64) return false;
    const SDKResourceStore resources = store();
    const QString downloadDir = resources.directory ? resources.directory() : QString();
    if (!downloadDir.isEmpty() && ready(downloadDir + "/SDK26Installed/" + digest, digest)) return true;
    return ready(cachesFolder + "/HolvaneSDK/" + digest, digest);
}

bool FWKSDKIsAvailable(const QString& bundlePath, const QString& cachesFolder, const QString& sdkVersion) {
    if (FWKSDKIsInstalled(bundlePath, cachesFolder, sdkVersion)) return true;
    if (sdkVersion != "26.0" || manifestDigest(bundlePath, sdkVersion).size() != 64) return false;
    const SDKResourceStore resources = store();
    return resources.offers && resources.offers(QStringLiteral("sdk26"));
}

}  // namespace fw::build
