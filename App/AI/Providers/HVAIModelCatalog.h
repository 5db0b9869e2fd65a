#pragma once
// What a model of a connection is: normalised ids, the scopes that key
// learned metadata and manual settings, the reduction of a provider's model
// list entry to capability and reasoning metadata, the built-in capability
// table and family thinking rules, and the resolution of each capability
// from manual setting, probe, service declaration, catalog and family rule.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

QString HVAINormalizedModelID(const QVariant& model);
// The normalised id with "." and "_" replaced by "-".
QString HVCatalogKey(const QVariant& model);

QString HVAIModelMetadataScope(const QVariantMap& connection);
QString HVAICapabilityScope(const QVariantMap& connection);

QVariantMap HVAISanitizeModelMetadata(const QVariant& entry);
QVariantMap HVAIModelMetadata(const QVariantMap& connection);
QVariantMap HVAICatalogModelMetadata(const QVariantMap& connection);

QStringList HVAIThinkingWires(const QString& protocolID = QString());
QStringList HVAIThinkingLevelsForWire(const QString& wire);
QVariantList HVAIFamilyReasoningOptions(const QVariantMap& connection);

// The canonical order of effort level ids.
const QStringList& HVAIEffortLevels();

// {state, source} of one of "text", "stream", "image", "tools", "thinking".
QVariantMap HVAIResolvedCapability(const QVariantMap& connection, const QString& capability);
bool HVAIToolsAllowed(const QVariantMap& connection);
bool HVAIImagesAllowed(const QVariantMap& connection);
QVariantMap HVAIObservedCapabilities(const QVariantMap& connection);
QString HVAIConnectionCaption(const QVariantMap& connection);

}  // namespace hvai
