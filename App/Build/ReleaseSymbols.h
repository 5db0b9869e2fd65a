#pragma once
// Optimization profile and symbol policy, release symbol stripping with a
// verified relink, the symbol index of a linked image and the provenance
// record of a build.

#include "App/Build/OutputNaming.h"
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace fw::build {

QString HVOptimizationProfile(const QVariantMap& options, const DefaultsLookup& defaults = {});
QString HVSymbolPolicy(const QVariantMap& options, const DefaultsLookup& defaults = {});
QString HVResolvedOptimization(const QVariantMap& options, const DefaultsLookup& defaults = {});
bool HVShouldStripSymbols(const QVariantMap& options, const DefaultsLookup& defaults = {});

bool Span(uint64_t size, uint64_t offset, uint64_t length);
// SHA-256 hex of the bytes, "unavailable" when there are none to read.
QString Hash(const std::optional<QByteArray>& bytes);

std::optional<QVariantMap> RuntimeSections(const QByteArray& image);
QVariantMap HVBinaryIndex(const QByteArray& image);
std::optional<QVariantMap> HVReleaseSymbolIndex(const QByteArray& full, const QByteArray& stripped,
                                                Error* error = nullptr);

bool FWKProcessReleaseSymbols(const QStringList& linkArguments, const QString& outputName,
                              const QString& scheme, const QString& recordFolder, FILE* input,
                              FILE* log, QVariantMap& indexByFile, QVariantList& summaries,
                              Error* error = nullptr);

QVariantMap HVBuildProvenance(const QString& projectRoot, const QStringList& compiledSources,
                              const QVariantMap& effectiveOptions, const QString& recordFolder,
                              const DefaultsLookup& defaults = {});

}  // namespace fw::build
