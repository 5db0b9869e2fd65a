#pragma once
// Staged Mach-O files for the agent's binary tools and the binary view page:
// a private copy per binary id under Application Support/HolvaneAI/Binaries
// with its SHA-256, re-checked on every use before any analysis. Nothing here
// executes, decrypts, patches or uploads a binary.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// {"binaryInputID", "name"} of a new private copy of data.
std::optional<QVariantMap> HVAIBinaryStage(const QByteArray& data, const QString& name, fw::Error* error);
// The analysis result for the staged binary (the arguments of binary_inspect;
// "headers" runs a class dump job over the copy and publishes its ZIP).
std::optional<QVariantMap> HVAIBinaryExecute(const QString& binaryID, const QVariantMap& arguments, fw::Error* error);
// Writes one unencrypted arm64/arm64e slice beside the copy; its path.
std::optional<QString> HVAIBinarySliceURL(const QString& binaryID, quint64 slice, fw::Error* error);
// The staged input.dylib after a full check.
std::optional<QString> HVAIBinaryInputURL(const QString& binaryID, fw::Error* error);
// The binary ids that the attachment records of a dictionary carry.
QSet<QString> HVAIBinarySelectedIDs(const QVariant& value);
// The declarations of binary_inspect and binary_obfuscation_scan.
QVariantList HVAIBinarySchemas();
QVariantList HVAIObfuscationSchemas();

namespace holvane::binary {
// Application Support/HolvaneAI/Binaries (not created).
QString Root();
QString Digest(const QByteArray& data);
}  // namespace holvane::binary
