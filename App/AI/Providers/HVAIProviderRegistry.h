#pragma once
// The provider catalog shipped with the app (folder AIProviders of the
// bundle, or the folder named by LUMBRA_PROVIDER_RESOURCES): the provider
// rows and the wire protocol each provider id speaks. Files are loaded once
// per process, on first use.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

// One catalog file ("Providers", "ModelCapabilities", "Thinking") as a JSON
// object whose schemaVersion is 1, else an empty record. Loaded once.
QVariantMap Catalog(const QString& name);

// The accepted provider rows, in file order.
QVariantList HVAIProviderRegistry();
// The first row with this id, else an empty record.
QVariantMap HVAIProvider(const QString& providerID);
// The row's wire protocol, else the id itself.
QString HVAIWireProtocol(const QString& providerID);

// Test seam: forget the loaded files so the next use reads them again
// (after a test changed LUMBRA_PROVIDER_RESOURCES).
void HVAIResetCatalogsForTesting();

}  // namespace hvai
