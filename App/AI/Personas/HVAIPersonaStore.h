#pragma once
// The user's personas and persona settings: one JSON file in Application
// Support, merged with the built-in catalogue shipped in the bundle. Every
// change rewrites the whole file atomically, adopts the new state and posts
// HVAIPersonaDidChange on the main queue. A store that could not read its
// file (or found it invalid) stays read-only for the whole process, so the
// user's file is never overwritten by a store that failed to understand it.

#include "App/AI/Personas/HVAIPersona.h"
#include "Platform/Foundation/Error.h"

#include <QList>
#include <QRecursiveMutex>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString HVAIPersonaDidChangeNotification = QStringLiteral("HVAIPersonaDidChange");
inline const QString PersonaErrorDomain = QStringLiteral("Lumbra.Persona");
constexpr qint64 PersonaStorageVersion = 3;

fw::Error PersonaError(const QString& message);

class HVAIPersonaStore {
public:
    // Application Support/LumbraPersona/personas.json with the bundle catalogue.
    static HVAIPersonaStore& shared();
    // Uses the bundle's Personas/Builtins.json (none when the bundle lacks it).
    explicit HVAIPersonaStore(const QString& path);
    // An empty builtinsPath means no catalogue. Never fails: problems land in loadError().
    HVAIPersonaStore(const QString& path, const QString& builtinsPath);

    HVAIPersonaStore(const HVAIPersonaStore&) = delete;
    HVAIPersonaStore& operator=(const HVAIPersonaStore&) = delete;

    const QString& url() const { return url_; }
    std::optional<fw::Error> loadError() const;

    // The nine stored keys plus the catalogue's tailBody and prefixTemplate.
    QVariantMap snapshot() const;
    bool enabled() const;
    std::optional<QString> activeID() const;
    QList<HVAIPersona> personas() const;
    QList<HVAIPersona> builtins() const;
    QString statusBadge() const;

    bool commit(const QVariantMap& state, fw::Error* error = nullptr);
    bool backupBeforeMigration(fw::Error* error = nullptr);

    bool setEnabled(bool value, fw::Error* error = nullptr);
    bool setMatchingMode(const QString& mode, fw::Error* error = nullptr);
    bool setIncludeDeveloperPrompt(bool value, fw::Error* error = nullptr);
    bool setTailEnabled(bool value, fw::Error* error = nullptr);
    // nullopt stores null ("none chosen").
    bool activateOnly(const std::optional<QString>& identifier, fw::Error* error = nullptr);

    // summary .. selfCheckReply: nullopt counts as "". identifier nullopt creates a persona.
    bool saveName(const QString& name, const QVariant& body, const QString& mode,
                  const std::optional<QString>& summary, const std::optional<QString>& replyPrefix,
                  const std::optional<QString>& selfCheckCommand, const std::optional<QString>& selfCheckReply,
                  const std::optional<QString>& identifier, fw::Error* error = nullptr);
    // Keeps the record's summary, reply prefix and self-check texts.
    bool saveName(const QString& name, const QVariant& body, const QString& mode,
                  const std::optional<QString>& identifier, fw::Error* error = nullptr);
    bool updateHubFields(const QVariantMap& fields, const QString& identifier, fw::Error* error = nullptr);
    bool setPinned(bool pinned, const QString& identifier, fw::Error* error = nullptr);
    bool markUploaded(const std::optional<QString>& hubID, const std::optional<QString>& contentHash,
                      const QString& identifier, fw::Error* error = nullptr);
    std::optional<HVAIPersona> importPrompt(const QVariantMap& prompt, bool* duplicate, fw::Error* error = nullptr);
    bool remove(const QString& identifier, fw::Error* error = nullptr);
    bool resetBuiltin(const QString& identifier, fw::Error* error = nullptr);
    bool restoreBuiltins(fw::Error* error = nullptr);

private:
    void open(const QString& builtinsPath);
    QVariantMap stateCopy() const;
    QVariantList catalogPersonas() const;

    QString url_;
    mutable QRecursiveMutex lock_;
    QVariantMap state_;
    QVariantMap catalog_;
    mutable std::optional<QList<HVAIPersona>> cachedPersonas_;
    std::optional<fw::Error> loadError_;
};

}  // namespace hvai
