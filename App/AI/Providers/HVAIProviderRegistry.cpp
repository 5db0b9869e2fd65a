/*
 * Serves the provider catalogs from JSON resources, reading each file on first use and keeping it
 * for the life of the process. The provider rows are filtered once from the "Providers" catalog,
 * and lookups by id scan that list. One mutex guards both the files and the rows, and callers
 * receive copies.
 */
#include "App/AI/Providers/HVAIProviderRegistry.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <map>
#include <mutex>

namespace hvai {

namespace {

// An empty rows list can be a valid result, so rowsLoaded records that the filtering has been
// done.
struct CatalogCache {
    std::mutex mu;
    std::map<QString, QVariantMap> files;
    bool rowsLoaded = false;
    QVariantList rows;
};

// Never destroyed, so it stays usable while the process exits.
CatalogCache& Cache() {
    static auto* cache = new CatalogCache;
    return *cache;
}

// The environment variable replaces the resource folder entirely, with no fallback to the bundled
// file. An unreadable file, a non-object or a schemaVersion other than the number 1 gives an empty
// map.
QVariantMap LoadFile(const QString& name) {
    QString path;
    const QByteArray folder = qgetenv("LUMBRA_PROVIDER_RESOURCES");
    if (!folder.isEmpty()) path = QDir(QString::fromUtf8(folder)).filePath(name + QStringLiteral(".json"));
    else path = fw::AppPaths::resourcePath(name, QStringLiteral("json"), QStringLiteral("AIProviders"));
    QByteArray data;
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) data = file.readAll();
    }
    const QVariant parsed = fw::JSON::read(data);
    if (parsed.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap object = parsed.toMap();
    const QVariant version = object.value(QStringLiteral("schemaVersion"));
    if (!fw::IsNumber(version) || version.toDouble() != 1) return {};
    return object;
}

}  // namespace

QVariantMap Catalog(const QString& name) {
    CatalogCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.files.find(name);
    // An empty result is stored too, so a failed load is not tried again until the reset. The lock
    // is held while the file is read, so two threads cannot load it twice.
    if (it == cache.files.end()) it = cache.files.emplace(name, LoadFile(name)).first;
    return it->second;
}

QVariantList HVAIProviderRegistry() {
    // Must come before the lock: Catalog takes the same mutex, which is not recursive.
    const QVariantMap file = Catalog(QStringLiteral("Providers"));
    CatalogCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    if (!cache.rowsLoaded) {
        static const QStringList& wires = *new QStringList{"chat", "responses", "anthropic", "gemini"};
        QSet<QString> seen;
        for (const QVariant& row : fw::Arr(file, QStringLiteral("providers"))) {
            if (row.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap r = row.toMap();
            const QVariant id = r.value(QStringLiteral("id"));
            if (!fw::IsString(id) || seen.contains(id.toString())) continue;
            // Runs before the id is recorded, so a row with an unknown protocol does not block a
            // later valid row with the same id. Among valid rows the first one wins.
            if (!wires.contains(fw::Str(r, QStringLiteral("wireProtocol")))) continue;
            seen.insert(id.toString());
            cache.rows.append(r);
        }
        cache.rowsLoaded = true;
    }
    return cache.rows;
}

QVariantMap HVAIProvider(const QString& providerID) {
    for (const QVariant& row : HVAIProviderRegistry()) {
        const QVariantMap r = row.toMap();
        if (fw::Str(r, QStringLiteral("id")) == providerID) return r;
    }
    return {};
}

QString HVAIWireProtocol(const QString& providerID) {
    const QVariantMap row = HVAIProvider(providerID);
    // An id without a row is returned unchanged, so a plain protocol name such as "gemini" can be
    // passed in as well.
    return row.isEmpty() ? providerID : fw::Str(row, QStringLiteral("wireProtocol"));
}

void HVAIResetCatalogsForTesting() {
    CatalogCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    cache.files.clear();
    cache.rows.clear();
    cache.rowsLoaded = false;
}

}  // namespace hvai
