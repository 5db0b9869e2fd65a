/*
 * Turns stored JSON dictionaries into validated persona records and back, and holds the text rules
 * by which two prompts count as equal. Loading checks the whole dictionary before it fills a
 * record, then computes the content hash from the body through marker cleaning and normalization.
 * The remaining helpers order personas for a list and name their modes. Nothing here keeps shared
 * mutable state.
 */
#include "App/AI/Personas/HVAIPersona.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QRegularExpression>

#include <algorithm>

namespace hvai {

// Booleans count as numbers here, so code that reads a value accepted by this test has to handle
// the boolean case as well.
bool PersonaIsNumber(const QVariant& v) { return fw::IsNumber(v) || fw::IsBool(v); }

bool ModeValid(const QVariant& object) {
    if (!fw::IsString(object)) return false;
    const QString mode = object.toString();
    return mode == QLatin1String("prepend") || mode == QLatin1String("append") || mode == QLatin1String("replace");
}

bool StringArrayValid(const QVariant& object) {
    if (!object.isValid()) return true;
    if (object.typeId() != QMetaType::QVariantList && object.typeId() != QMetaType::QStringList) return false;
    // A QStringList can hold nothing but strings, so its elements need no check; a QVariantList is
    // checked element by element below.
    if (object.typeId() == QMetaType::QStringList) return true;
    const QVariantList list = object.toList();
    return std::all_of(list.begin(), list.end(), [](const QVariant& e) { return fw::IsString(e); });
}

namespace {

// A missing key passes, while a key that is present with a non-string value fails.
bool optionalString(const QVariantMap& m, const char* key) {
    const QString k = QLatin1String(key);
    return !m.contains(k) || fw::IsString(m.value(k));
}

// A missing key reads as an empty string. Call it after validation: QVariant would otherwise turn
// a number into text without complaint.
QString stringOr(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString(); }

QVariantList toVariantList(const QStringList& list) {
    QVariantList out;
    out.reserve(list.size());
    for (const QString& s : list) out.append(s);
    return out;
}

}  // namespace

// Validation comes first and returns at the first failure, so no half-filled record can leave this
// method. Keys it does not know are ignored and do not survive a round trip through JSON().
std::optional<HVAIPersona> HVAIPersona::initWithJSON(const QVariant& object) {
    if (object.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap m = object.toMap();
    const QVariant id = m.value(QStringLiteral("id"));
    if (!fw::IsString(id) || !fw::UUID::isValid(id.toString())) return std::nullopt;
    if (!fw::IsString(m.value(QStringLiteral("name"))) || !fw::IsString(m.value(QStringLiteral("body"))))
        return std::nullopt;
    if (!ModeValid(m.value(QStringLiteral("mode")))) return std::nullopt;
    if (!PersonaIsNumber(m.value(QStringLiteral("updatedAt"))) || !PersonaIsNumber(m.value(QStringLiteral("isBuiltin"))))
        return std::nullopt;
    for (const char* key : {"builtinKey", "summary", "replyPrefix", "selfCheckCommand", "selfCheckReply", "generation",
                            "contentHash", "hubID", "hubContentHash"}) {
        if (!optionalString(m, key)) return std::nullopt;
    }
    // These lists are optional without a contains test: value() yields an invalid QVariant for a
    // missing key, which StringArrayValid accepts.
    if (!StringArrayValid(m.value(QStringLiteral("modelPatterns"))) ||
        !StringArrayValid(m.value(QStringLiteral("providerIDs"))))
        return std::nullopt;
    // The contains test makes these two keys optional, unlike updatedAt and isBuiltin above, which
    // must be present.
    for (const char* key : {"matchPriority", "pinned"}) {
        const QString k = QLatin1String(key);
        if (m.contains(k) && !PersonaIsNumber(m.value(k))) return std::nullopt;
    }

    HVAIPersona p;
    p.isBuiltin_ = fw::Flag(m.value(QStringLiteral("isBuiltin")));
    p.pinned_ = fw::Flag(m.value(QStringLiteral("pinned")));
    p.identifier_ = id.toString();
    p.name_ = stringOr(m, "name");
    p.body_ = stringOr(m, "body");
    p.mode_ = stringOr(m, "mode");
    p.builtinKey_ = stringOr(m, "builtinKey");
    p.summary_ = stringOr(m, "summary");
    p.replyPrefix_ = stringOr(m, "replyPrefix");
    p.selfCheckCommand_ = stringOr(m, "selfCheckCommand");
    p.selfCheckReply_ = stringOr(m, "selfCheckReply");
    p.generation_ = stringOr(m, "generation");
    p.modelPatterns_ = fw::Strings(m.value(QStringLiteral("modelPatterns")));
    p.providerIDs_ = fw::Strings(m.value(QStringLiteral("providerIDs")));
    const QVariant priority = m.value(QStringLiteral("matchPriority"));
    // A boolean priority is mapped by hand, true to 1 and false to 0; other numbers go through
    // fw::Int, with 0 as the default for a missing key.
    p.matchPriority_ = fw::IsBool(priority) ? (priority.toBool() ? 1 : 0) : fw::Int(priority, 0);
    // The hash is computed afresh from the body; a contentHash in the input is checked for its
    // type but its value is not used. hubContentHash, by contrast, is kept as given.
    p.contentHash_ = HVAIPromptContentHash(p.body_);
    p.hubID_ = stringOr(m, "hubID");
    p.hubContentHash_ = stringOr(m, "hubContentHash");
    const QVariant updated = m.value(QStringLiteral("updatedAt"));
    p.updatedAt_ = fw::IsBool(updated) ? (updated.toBool() ? 1.0 : 0.0) : updated.toDouble();
    return p;
}

// Optional fields that were absent on input are written as empty strings, empty lists, false or 0.
// These are values initWithJSON accepts, so the output can be loaded again.
QVariantMap HVAIPersona::JSON() const {
    QVariantMap m;
    m.insert(QStringLiteral("id"), identifier_);
    m.insert(QStringLiteral("name"), name_);
    m.insert(QStringLiteral("body"), body_);
    m.insert(QStringLiteral("mode"), mode_);
    m.insert(QStringLiteral("builtinKey"), builtinKey_);
    m.insert(QStringLiteral("summary"), summary_);
    m.insert(QStringLiteral("replyPrefix"), replyPrefix_);
    m.insert(QStringLiteral("selfCheckCommand"), selfCheckCommand_);
    m.insert(QStringLiteral("selfCheckReply"), selfCheckReply_);
    m.insert(QStringLiteral("generation"), generation_);
    m.insert(QStringLiteral("contentHash"), contentHash_);
    m.insert(QStringLiteral("hubID"), hubID_);
    m.insert(QStringLiteral("hubContentHash"), hubContentHash_);
    m.insert(QStringLiteral("isBuiltin"), isBuiltin_);
    m.insert(QStringLiteral("pinned"), pinned_);
    m.insert(QStringLiteral("updatedAt"), updatedAt_);
    m.insert(QStringLiteral("matchPriority"), matchPriority_);
    m.insert(QStringLiteral("modelPatterns"), toVariantList(modelPatterns_));
    m.insert(QStringLiteral("providerIDs"), toVariantList(providerIDs_));
    return m;
}

// Counts encoded bytes, not characters: a body of two Chinese characters has a QString size of 2
// but gives 6 here.
quint64 HVAIPersona::byteCount() const { return static_cast<quint64>(body_.toUtf8().size()); }

// Deletes the marker strings themselves and keeps the text between them, unlike the engine's
// strip, which removes the whole block.
QString HVAIPromptCleanMarkers(const QString& text) {
    QString out = text;
    out.remove(HVAIPersonaBeginMarker);
    out.remove(HVAIPersonaEndMarker);
    return out;
}

QString HVAIPromptNormalize(const QString& text) {
    QString s = HVAIPromptCleanMarkers(text);
    // These zero-width characters are not in the whitespace class used below, so they must be
    // removed separately. They leave no space behind: a word split by one is joined again.
    for (char16_t invisible : {u'\u200B', u'\u200C', u'\u200D', u'\uFEFF'}) s.remove(QChar(invisible));
    for (QChar& c : s) {
        const char16_t u = c.unicode();
        char16_t mapped = u;
        switch (u) {
        case 0xFF0C: mapped = ','; break;
        case 0x3002: mapped = '.'; break;
        case 0xFF01: mapped = '!'; break;
        case 0xFF1F: mapped = '?'; break;
        case 0xFF1B: mapped = ';'; break;
        case 0xFF1A: mapped = ':'; break;
        case 0x3001: mapped = ','; break;
        case 0x3010: mapped = '['; break;
        case 0x3011: mapped = ']'; break;
        case 0xFF08: mapped = '('; break;
        case 0xFF09: mapped = ')'; break;
        case 0x300A: mapped = '<'; break;
        case 0x300B: mapped = '>'; break;
        case 0x201C: case 0x201D: mapped = '"'; break;
        case 0x2018: case 0x2019: mapped = '\''; break;
        case 0x3000: mapped = ' '; break;
        default:
            // Covers the remaining fullwidth forms, which sit at a fixed distance from ASCII:
            // U+FF21 minus 0xFEE0 is 0x41, the letter A.
            if (u >= 0xFF01 && u <= 0xFF5E) mapped = static_cast<char16_t>(u - 0xFEE0);
        }
        // Runs after the width mapping so that fullwidth capitals are lowered too. Letters outside
        // ASCII keep their case.
        if (mapped >= 'A' && mapped <= 'Z') mapped = static_cast<char16_t>(mapped + ('a' - 'A'));
        c = QChar(mapped);
    }
    // Compiled once and deliberately kept on the heap, so no destructor runs at exit. Line breaks
    // belong to the class, so a prompt that is merely wrapped differently normalizes to the same
    // text.
    static const QRegularExpression& spaces = *new QRegularExpression(QStringLiteral("[\\s\\p{Z}]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed();
}

// Prompts with the same normalized form get the same hash, so it answers "same prompt?" and not
// "same bytes?".
QString HVAIPromptContentHash(const QString& text) {
    const QString normalized = HVAIPromptNormalize(text);
    // An unpaired surrogate has no UTF-8 form; such a text hashes as empty.
    bool wellFormed = true;
    // A high surrogate followed by a low one is a valid pair, and the extra step skips its second
    // half. A low surrogate reached by the loop itself therefore has no partner.
    for (qsizetype i = 0; i < normalized.size(); ++i) {
        const QChar c = normalized.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 < normalized.size() && normalized.at(i + 1).isLowSurrogate()) { ++i; continue; }
            wellFormed = false;
            break;
        }
        if (c.isLowSurrogate()) { wellFormed = false; break; }
    }
    return fw::Sha256Hex(wellFormed ? normalized.toUtf8() : QByteArray());
}

// Pinned personas come first, newest first; the rest keep their incoming order. With a (unpinned,
// 5), b (pinned, 3) and c (pinned, 9) the result is c, b, a. The stable sort keeps pinned entries
// with equal times in their incoming order.
QList<HVAIPersona> HVAIPersonasSorted(const QList<HVAIPersona>& personas) {
    QList<HVAIPersona> pinned, rest;
    for (const HVAIPersona& p : personas) (p.pinned() ? pinned : rest).append(p);
    std::stable_sort(pinned.begin(), pinned.end(),
                     [](const HVAIPersona& a, const HVAIPersona& b) { return a.updatedAt() > b.updatedAt(); });
    return pinned + rest;
}

// A mode other than prepend or replace gets the append label, matching how the engine's build
// places such a block.
QString HVAIPersonaModeLabel(const QString& mode) {
    if (mode == QLatin1String("prepend")) return QStringLiteral("前置");
    if (mode == QLatin1String("replace")) return QStringLiteral("替换");
    return QStringLiteral("后置");
}

}  // namespace hvai
