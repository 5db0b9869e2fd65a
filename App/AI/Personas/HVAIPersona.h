#pragma once
// The persona record: a named system-prompt profile kept by the persona
// store as a JSON dictionary, plus the prompt-text helpers shared by the
// store, the engine and the prompt hub (marker cleaning, the comparison form
// of a prompt and its content hash, list order, mode labels).

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString HVAIPersonaBeginMarker = QStringLiteral("<!-- lumbra-persona:begin -->");
inline const QString HVAIPersonaEndMarker = QStringLiteral("<!-- lumbra-persona:end -->");
inline const QString HVAIPersonaTailBeginMarker = QStringLiteral("<!-- lumbra-persona-tail:begin -->");
inline const QString HVAIPersonaTailEndMarker = QStringLiteral("<!-- lumbra-persona-tail:end -->");

// Immutable once built; only initWithJSON makes one, so every field is valid.
class HVAIPersona {
public:
    // Nil (nullopt) when the object fails validation.
    static std::optional<HVAIPersona> initWithJSON(const QVariant& object);
    // All 19 keys, every time.
    QVariantMap JSON() const;
    // UTF-8 length of body.
    quint64 byteCount() const;

    bool isBuiltin() const { return isBuiltin_; }
    bool pinned() const { return pinned_; }
    const QString& identifier() const { return identifier_; }
    const QString& name() const { return name_; }
    const QString& body() const { return body_; }
    const QString& mode() const { return mode_; }
    const QString& builtinKey() const { return builtinKey_; }
    const QString& summary() const { return summary_; }
    const QString& replyPrefix() const { return replyPrefix_; }
    const QString& selfCheckCommand() const { return selfCheckCommand_; }
    const QString& selfCheckReply() const { return selfCheckReply_; }
    const QString& generation() const { return generation_; }
    const QStringList& modelPatterns() const { return modelPatterns_; }
    const QStringList& providerIDs() const { return providerIDs_; }
    qint64 matchPriority() const { return matchPriority_; }
    const QString& contentHash() const { return contentHash_; }
    const QString& hubID() const { return hubID_; }
    const QString& hubContentHash() const { return hubContentHash_; }
    double updatedAt() const { return updatedAt_; }

private:
    HVAIPersona() = default;
    bool isBuiltin_ = false;
    bool pinned_ = false;
    QString identifier_, name_, body_, mode_, builtinKey_, summary_, replyPrefix_, selfCheckCommand_,
        selfCheckReply_, generation_;
    QStringList modelPatterns_, providerIDs_;
    qint64 matchPriority_ = 0;
    QString contentHash_, hubID_, hubContentHash_;
    double updatedAt_ = 0;
};

// A string that is one of "prepend", "append", "replace" (case-sensitive).
bool ModeValid(const QVariant& object);
// Absent (an invalid QVariant), or a list whose every element is a string.
// A JSON null is a present value and fails.
bool StringArrayValid(const QVariant& object);
// JSON's idea of a number: integers, doubles and booleans.
bool PersonaIsNumber(const QVariant& v);

QString HVAIPromptCleanMarkers(const QString& text);
QString HVAIPromptNormalize(const QString& text);
QString HVAIPromptContentHash(const QString& text);
QList<HVAIPersona> HVAIPersonasSorted(const QList<HVAIPersona>& personas);
QString HVAIPersonaModeLabel(const QString& mode);

}  // namespace hvai
