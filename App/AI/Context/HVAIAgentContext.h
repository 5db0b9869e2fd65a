#pragma once
// The agent's skills (Markdown instruction files read on demand), memory
// notes (user-kept reference notes with fingerprinted saves) and session
// compaction records. Class methods only; everything lives in files and is
// read afresh on every call.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

class HVAIAgentContext {
public:
    HVAIAgentContext() = delete;

    // Lower-case hex SHA-256 of the UTF-8 bytes (nothing counts as "").
    static QString fingerprint(const std::optional<QString>& text);

    // Skills: project skills first, hiding built-in ones of the same id.
    static QVariantList skills(const QString& root);
    static QString metadata(const QString& root);
    static std::optional<QVariantMap> readSkill(const QString& identifier, const QString& root, fw::Error* error);
    static bool installSkills(const QString& root, fw::Error* error);

    // Memory notes: "project", "global" and "daily:YYYY-MM-DD".
    static std::optional<QString> memory(const QString& root, fw::Error* error);
    static bool saveMemory(const QVariant& text, const QString& root, const std::optional<QString>& expected,
                           fw::Error* error);
    static std::optional<QString> readNote(const QString& identifier, const QString& root, fw::Error* error);
    static bool saveNote(const QVariant& text, const QString& identifier, const QString& root,
                         const std::optional<QString>& expected, fw::Error* error);
    static bool appendDaily(const QVariant& text, const QString& identifier, const std::optional<QString>& expected,
                            fw::Error* error);
    static QVariantList memoryEntries(const QString& root, const QString& query);
    static std::optional<QVariantMap> memoryResult(const QVariantMap& arguments, const QString& root, fw::Error* error);

    // Writes the local record of the older part of a long transcript and
    // returns the transcript from the cut on (or the input unchanged).
    static QVariantList compact(const QVariantList& messages, const QString& root, const QString& sessionID,
                                fw::Error* error);
};

// Whether a switchable tool module is on. The tool registry owns the
// switches; this reads the same user defaults with the same rule.
bool HVAIContextModuleEnabled(const QString& module);

}  // namespace hvai
