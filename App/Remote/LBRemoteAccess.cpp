/*
 * Decides who may use the remote server, working on one list of grants that is held in memory and
 * written out whole when a grant is added, upgraded or revoked; if that write fails, the list is
 * put back. A browser trades the pairing code for a token, sends the token back as a cookie, and
 * gets the workspace only once approve() has raised its grant. Pairing, cookie checks and listings
 * first drop what has expired. The audit log, failure windows and workspace requests live in
 * memory alone.
 */
#include "App/Remote/LBRemoteAccess.h"

#include "App/Remote/LBRemoteHTTP.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <algorithm>
#include <QFileInfo>

#include <sys/stat.h>

namespace lb {
namespace {


// Both present, same UTF-8 length, and every byte compared.
bool Equal(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    if (x.size() != y.size()) return false;
    // Differences are gathered instead of ending the loop, so the time taken does not tell how
    // many leading characters were right. Only a wrong length returns early.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// A fixed prefix, so the CSRF value differs from the token's stored hash.
const QString kCsrfPrefix = QStringLiteral("lumbra-remote-csrf");  // 18 characters

}  // namespace

// A test program links a stand-in random source (tests/support); the app
// links none and always draws from the system's random bytes.
std::function<std::optional<QString>()> LBRemoteTestRandomSource() __attribute__((weak));

std::optional<QString> LBRemoteRandom() {
    // An undefined weak function has a null address, so this asks whether the symbol was linked at
    // all. A linked but empty source falls through to the system's bytes.
    if (LBRemoteTestRandomSource)
        if (const auto source = LBRemoteTestRandomSource()) return source();
    fw::Error error;
    const QByteArray bytes = fw::RandomBytes(32, &error);
    // A short read fails outright instead of giving a shorter token; authenticateCookie() accepts
    // 64 characters and nothing else.
    if (bytes.size() != 32) return std::nullopt;
    return QString::fromLatin1(bytes.toHex());
}

QString LBRemoteHash(const QString& text) { return fw::Sha256Hex(text); }

// Loads leniently: a missing file, one above 65536 bytes or JSON that is not an array leaves no
// grants, and a bad or expired entry is skipped by itself. Nothing is written here, so skipped
// entries stay in the file until the next save().
LBRemoteAccess::LBRemoteAccess(QString store) : now(fw::TimeIntervalSince1970), store_(std::move(store)) {
    const QFileInfo info(store_);
    QByteArray bytes;
    if (info.exists() && info.size() <= 65536) bytes = fw::Files::readFile(store_);
    const QVariant parsed = fw::JSON::read(bytes);
    if (parsed.typeId() != QMetaType::QVariantList) return;
    const double t = now();
    for (const QVariant& item : parsed.toList()) {
        if (records_.size() >= kMaxGrants) break;
        if (item.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap e = item.toMap();
        const QVariant id = e.value("id"), name = e.value("name"), hash = e.value("hash"), expires = e.value("expiresAt");
        // The hash length is that of LBRemoteHash(). An expiry equal to the current time already
        // counts as past, as in prune().
        if (!isText(id) || id.toString().size() > 64 || !isText(name) || name.toString().size() > 64 ||
            !isText(hash) || hash.toString().size() != 64 || !fw::IsNumberOrBool(expires) || expires.toDouble() <= t)
            continue;
        const QString permission = e.value("permission").toString();
        // Rebuilt field by field, so unknown keys are not carried along. An unknown permission
        // falls back to the lowest one, and lastSeen starts at zero, which shows the device as
        // offline.
        QVariantMap grant{{"id", id.toString()},
                          {"name", name.toString()},
                          {"hash", hash.toString()},
                          {"createdAt", fw::IsNumberOrBool(e.value("createdAt")) ? e.value("createdAt").toDouble() : 0.0},
                          {"expiresAt", expires.toDouble()},
                          {"lastSeen", 0.0},
                          {"permission", (permission == "workspace" || permission == "webdav") ? permission
                                                                                                  : QStringLiteral("overview:read")},
                          {"projectID", isText(e.value("projectID")) ? e.value("projectID").toString() : QString()},
                          {"readOnly", fw::Flag(e.value("readOnly"))}};
        records_.append(grant);
    }
}

// Leaves lastSeen out, which is why authenticateCookie() can update it on each request without
// touching the disk.
bool LBRemoteAccess::save(fw::Error* error) {
    const QString folder = QFileInfo(store_).absolutePath();
    if (!fw::Files::createDirectories(folder, error, 0700)) return false;
    QVariantList out;
    for (const QVariant& r : records_) {
        const QVariantMap g = r.toMap();
        out.append(QVariantMap{{"id", g.value("id").toString()},
                               {"name", g.value("name").toString()},
                               {"hash", g.value("hash").toString()},
                               {"expiresAt", g.value("expiresAt").toDouble()},
                               {"createdAt", g.value("createdAt").toDouble()},
                               {"permission", g.value("permission", "overview:read").toString()},
                               {"projectID", g.value("projectID").toString()},
                               {"readOnly", g.value("readOnly").toBool()}});
    }
    fw::Error encodeError;
    const QByteArray bytes = fw::JSON::write(out, fw::JSON::None, &encodeError);
    // Even an empty list encodes to some text, so no bytes means that encoding failed, not that
    // there are no grants.
    if (bytes.isEmpty()) {
        if (error) *error = encodeError;
        return false;
    }
    // Written 0600 from the start, so the grants never sit readable by others.
    if (!fw::Files::writeAtomically(store_, bytes, error, 0600)) return false;
    // If the mode cannot be set, the file is deleted: losing the stored grants is preferred to
    // leaving them readable by others.
    if (::chmod(store_.toLocal8Bit().constData(), 0600) != 0) {
        fw::Files::removeRecursively(store_);
        if (error) *error = fw::Error{kRemoteErrorDomain, 1, QStringLiteral("保存设备授权的文件权限失败"), {}};
        return false;
    }
    return true;
}

namespace {

// Trims the log to its limit, counted entries first, oldest first.
void trim(QVariantList& audit, int limit) {
    // The index stays put after a removal because the next entry moves into that slot. With a
    // limit of 200 and 201 entries, one of them counted, that one goes and all 200 recorded events
    // remain.
    for (qsizetype i = 0; audit.size() > limit && i < audit.size();) {
        if (audit[i].toMap().contains("count"))
            audit.removeAt(i);
        else
            ++i;
    }
    while (audit.size() > limit) audit.removeFirst();
}

}  // namespace

// The new entry has no "count", which also closes the current run of counted entries: count() does
// not look past it.
void LBRemoteAccess::record(const QString& event) {
    audit_.append(QVariantMap{{"event", event}, {"timestamp", now()}});
    trim(audit_, kMaxEvents);
}

// Searches back through the counted entries at the end of the log. After three "pair_refused", a
// fourth raises the count to 4 and renews the timestamp; once another event has been recorded, the
// next refusal starts a new entry at 1.
void LBRemoteAccess::count(const QString& event) {
    for (qsizetype i = audit_.size() - 1; i >= 0; --i) {
        QVariantMap entry = audit_[i].toMap();
        if (!entry.contains("count")) break;
        if (entry.value("event").toString() != event) continue;
        entry["count"] = entry.value("count").toULongLong() + 1;
        entry["timestamp"] = now();
        audit_[i] = entry;
        return;
    }
    audit_.append(QVariantMap{{"event", event}, {"timestamp", now()}, {"count", 1ull}});
    trim(audit_, kMaxEvents);
}

// Works on memory only; expired grants leave the file with the next save(). A failure window is
// timed from its first miss, so misses at 0 and 59 seconds are forgotten together once 60 seconds
// have passed.
void LBRemoteAccess::prune() {
    const double t = now();
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        if (t - it.value().toMap().value("time").toDouble() > 60)
            it = attempts_.erase(it);
        else
            ++it;
    }
    records_.removeIf([t](const QVariant& r) { return r.toMap().value("expiresAt").toDouble() <= t; });
    // Must run after the grants are pruned, since a request is kept only while its device still
    // holds one.
    requests_.removeIf([&](const QVariant& r) {
        const QVariantMap m = r.toMap();
        if (m.value("expiresAt").toDouble() <= t) return true;
        for (const QVariant& g : records_)
            if (g.toMap().value("id") == m.value("deviceID")) return false;
        return true;
    });
}

// Replaces any code, fixed or random, with one valid for 300 seconds. Without random bytes there
// is no code at all, and beginPair() refuses every attempt until one is set.
void LBRemoteAccess::rotateCode() {
    fixedCode_ = false;
    prune();
    const auto random = LBRemoteRandom();
    if (!random) {
        pairingCode_.clear();
        codeExpiry_ = 0;
        return;
    }
    // Twelve hex digits are 48 bits, about 281 trillion values, so reducing them to eight decimal
    // digits leaves hardly any bias. Leading zeros are kept: 42 becomes "00000042".
    const quint64 value = random->left(12).toULongLong(nullptr, 16) % 100000000ull;
    pairingCode_ = QString::asprintf("%08llu", static_cast<unsigned long long>(value));
    codeExpiry_ = now() + 300;
    codeFailures_ = 0;
}

// Compares against ASCII '0' to '9', so digits of other scripts are refused. A rejected code
// leaves the current one in force.
bool LBRemoteAccess::setFixedCode(const QVariant& code, fw::Error* error) {
    prune();
    const QString text = code.toString();
    bool ok = isText(code) && text.size() >= 6 && text.size() <= 12;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) ok = false;
    if (!ok) {
        if (error) *error = fw::Error{kRemoteErrorDomain, 2, QStringLiteral("授权码需为 6–12 位数字"), {}};
        return false;
    }
    fixedCode_ = true;
    pairingCode_ = text;
    // Zero means no expiry here: beginPair() checks the time for random codes only. A fixed code
    // also outlives a successful pairing and is not rotated after misses.
    codeExpiry_ = 0;
    codeFailures_ = 0;
    record("pair_code_fixed");
    return true;
}

// Only failed attempts count, so browsers that pair correctly never lock
// each other out; the window for the whole listener stops a guesser that
// cycles through source addresses (every 127.x address is a peer of its
// own in local mode).
bool LBRemoteAccess::rate(const QString& peer) {
    // Pruning first means that the counts below come from windows still running; a missing window
    // reads as zero.
    prune();
    return attempts_.value("global").toMap().value("count").toUInt() < kMaxGlobalFailures &&
           attempts_.value("peer:" + peer).toMap().value("count").toUInt() < kMaxFailures;
}

// Books one miss in both windows. The "peer:" prefix keeps an address from ever sharing a key with
// the global window.
void LBRemoteAccess::noteFailure(const QString& peer) {
    for (const QString& key : {QStringLiteral("global"), "peer:" + peer}) {
        QVariantMap window = attempts_.value(key).toMap();
        // The start time is set only for a new window, so further misses do not prolong the
        // lockout.
        if (window.isEmpty()) window = {{"time", now()}, {"count", 0u}};
        window["count"] = window.value("count").toUInt() + 1;
        attempts_[key] = window;
    }
    // A random code that has been guessed at often enough is worth no more
    // than a new one: the phone shows the replacement.
    if (!fixedCode_ && !pairingCode_.isEmpty() && ++codeFailures_ >= kRotateAfterFailures) {
        // Reached on the tenth miss against one code, from whichever addresses. A successful
        // rotation zeroes codeFailures_, giving the new code ten misses of its own.
        rotateCode();
        record("pair_code_rotated");
    }
}

QVariantMap LBRemoteAccess::fail(int status, const QString& code, const QString& message) const {
    return {{"status", status}, {"error", QVariantMap{{"code", code}, {"message", message}}}};
}

// The order matters: the limit is checked before the code, so a blocked client learns nothing
// about its guess, and the code before the other fields. Only a failed code counts as a miss; a
// bad name or a full device list neither adds to the windows nor uses up the code.
QVariantMap LBRemoteAccess::beginPair(const QVariantMap& body, const QString& peer) {
    if (!rate(peer)) {
        count("pair_rate_limited");
        return fail(429, "rate_limited", QStringLiteral("配对请求过多，请一分钟后再试"));
    }
    const QVariant code = body.value("code");
    const double t = now();
    // Missing, wrong and expired codes all get the same reply, so the caller cannot tell which it
    // was.
    if (!isText(code) || pairingCode_.isEmpty() || (!fixedCode_ && t > codeExpiry_) ||
        !Equal(code.toString(), pairingCode_)) {
        count("pair_refused");
        noteFailure(peer);
        return fail(403, "invalid_code", QStringLiteral("配对码无效或已过期"));
    }
    // Leaving the field out means no workspace is wanted; a field of the wrong type is refused,
    // not read as false.
    const QVariant workspace = body.value("workspace");
    if (body.contains("workspace") && !fw::IsNumberOrBool(workspace))
        return fail(400, "invalid_permission", QStringLiteral("权限参数需为布尔值"));
    const QVariant nameValue = body.value("name");
    const QString name = nameValue.toString();
    bool nameOk = isText(nameValue) && !name.isEmpty() && name.size() <= 64;
    // A surrogate pair is joined so that the real character is classified; its second half is then
    // visited alone and passes as a surrogate. Format characters such as zero-width marks are
    // refused because they would be invisible in the device list. Length is counted in UTF-16
    // units, so an emoji outside the basic plane takes two of the 64.
    for (qsizetype i = 0; nameOk && i < name.size(); ++i) {
        const char32_t c = name.at(i).isHighSurrogate() && i + 1 < name.size()
                               ? QChar::surrogateToUcs4(name.at(i), name.at(i + 1))
                               : char32_t(name.at(i).unicode());
        const auto cat = QChar::category(c);
        if (cat == QChar::Other_Control || cat == QChar::Other_Format) nameOk = false;
    }
    if (!nameOk) return fail(400, "invalid_device", QStringLiteral("设备名称需为 1–64 个可见字符"));
    if (records_.size() >= kMaxGrants) return fail(429, "device_limit", QStringLiteral("待确认或已授权设备已达上限"));
    const auto token = LBRemoteRandom();
    if (!token) return fail(503, "entropy_unavailable", QStringLiteral("随机数服务未就绪"));
    const QString id = fw::UUID::string();
    // Only the hash is kept; the token itself leaves in the reply and cannot be recovered later.
    // The grant lasts 2592000 seconds, or 30 days, and starts read-only even if the workspace was
    // asked for.
    records_.append(QVariantMap{{"id", id},
                                {"name", name},
                                {"hash", LBRemoteHash(*token)},
                                {"createdAt", t},
                                {"expiresAt", t + 2592000},
                                {"lastSeen", 0.0},
                                {"permission", "overview:read"}});
    fw::Error error;
    if (!save(&error)) {
        // Takes back the grant just appended so memory holds none the client has no token for. The
        // code is still valid, so the client can try again.
        records_.removeLast();
        return fail(503, "storage_failed", error.message.isEmpty() ? QStringLiteral("授权保存失败") : error.message);
    }
    // A random code pairs one browser. It is cleared only now, after the grant has been stored.
    if (!fixedCode_) {
        pairingCode_.clear();
        codeExpiry_ = 0;
    }
    record("pair_approved_direct");
    // A browser gets read-only access; the workspace is a request that the
    // user confirms on the device.
    QVariantMap data{{"state", "approved"}, {"deviceID", id}, {"permission", "overview:read"}};
    if (fw::Flag(workspace)) {
        // The request has an id of its own; approve() looks for this one, not for the device's.
        const QString request = fw::UUID::string();
        requests_.append(QVariantMap{{"id", request}, {"deviceID", id}, {"name", name}, {"peer", peer},
                                     {"permission", "workspace"}, {"createdAt", t}, {"expiresAt", t + kRequestSeconds}});
        data["workspace"] = "pending";
        record("workspace_requested");
    }
    return {{"status", 200}, {"data", data}, {"token", *token}};
}

// Finds the grant whose hash matches the cookie's token. The permission is read from the grant on
// each call, so an approval or revocation takes effect with the next request.
std::optional<QVariantMap> LBRemoteAccess::authenticateCookie(const QString& header, const QString& name) {
    prune();
    std::optional<QString> token;
    // The equals sign belongs to the prefix, so looking for "sid" does not match "sid2=...".
    const QString prefix = name + "=";
    for (const QString& raw : header.split(';')) {
        const QString piece = raw.trimmed();
        if (!piece.startsWith(prefix)) continue;
        // Two cookies of the same name are refused, as there is no telling which one is meant.
        if (token) return std::nullopt;
        token = piece.mid(prefix.size());
    }
    if (!token || token->size() != 64) return std::nullopt;
    const QString hash = LBRemoteHash(*token);
    // Iterates by reference so that the new lastSeen reaches the stored record.
    for (QVariant& r : records_) {
        QVariantMap grant = r.toMap();
        if (!Equal(hash, grant.value("hash").toString())) continue;
        grant["lastSeen"] = now();
        r = grant;
        return QVariantMap{{"id", grant.value("id")},
                           {"name", grant.value("name")},
                           {"csrf", csrfForToken(*token)},
                           {"permission", grant.value("permission", "overview:read").toString()},
                           {"projectID", grant.value("projectID").toString()},
                           {"readOnly", grant.value("readOnly").toBool()}};
    }
    return std::nullopt;
}

// Computed from the token on demand, so it needs no storage and stays the same for as long as the
// token is used.
QString LBRemoteAccess::csrfForToken(const QString& token) const { return LBRemoteHash(kCsrfPrefix + token); }

// A device is online if it was seen less than 30 seconds ago. The token hash is not part of the
// result.
QVariantList LBRemoteAccess::devices() {
    prune();
    const double t = now();
    QVariantList out;
    for (const QVariant& r : records_) {
        const QVariantMap g = r.toMap();
        out.append(QVariantMap{{"id", g.value("id")},
                               {"name", g.value("name")},
                               {"createdAt", g.value("createdAt").toDouble()},
                               {"expiresAt", g.value("expiresAt").toDouble()},
                               {"online", t - g.value("lastSeen").toDouble() < 30 ? 1 : 0},
                               {"permission", g.value("permission", "overview:read").toString()},
                               {"projectID", g.value("projectID").toString()},
                               {"readOnly", g.value("readOnly").toBool()}});
    }
    return out;
}

QVariantList LBRemoteAccess::pending() {
    prune();
    QVariantList out;
    for (const QVariant& r : requests_) {
        const QVariantMap m = r.toMap();
        out.append(QVariantMap{{"id", m.value("id")}, {"deviceID", m.value("deviceID")}, {"name", m.value("name")},
                               {"peer", m.value("peer")}, {"permission", m.value("permission")},
                               {"expiresAt", m.value("expiresAt")}});
    }
    return out;
}

// An unknown or expired id returns false and leaves the error untouched; a failed save returns
// false as well, with the error passed to save().
bool LBRemoteAccess::approve(const QString& id, bool accepted, fw::Error* error) {
    prune();
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [&](const QVariant& r) { return r.toMap().value("id").toString() == id; });
    if (found == requests_.end()) return false;
    // Copied before the erase, which invalidates the iterator.
    const QVariantMap request = found->toMap();
    requests_.erase(found);
    if (!accepted) {
        // The user does not know this browser: it keeps no grant and no
        // device slot.
        const QVariantList before = records_;
        records_.removeIf([&](const QVariant& r) { return r.toMap().value("id") == request.value("deviceID"); });
        if (records_.size() != before.size() && !save(error)) {
            // Grant and request both come back, so the user can answer again; the request moves to
            // the end of the list.
            records_ = before;
            requests_.append(request);
            return false;
        }
        record("workspace_denied");
        return true;
    }
    for (QVariant& r : records_) {
        QVariantMap grant = r.toMap();
        if (grant.value("id") != request.value("deviceID")) continue;
        const QVariant before = r;
        // Taken from the stored request, not from the caller. The expiry stays as it was, so the
        // 30 days still run from the pairing.
        grant["permission"] = request.value("permission");
        r = grant;
        if (!save(error)) {
            r = before;
            return false;
        }
        record("workspace_approved");
        return true;
    }
    return false;
}

QVariantMap LBRemoteAccess::claimPair(const QString&, const QString&) {
    prune();
    return fail(403, "invalid_pair", QStringLiteral("配对凭据无效或已过期"));
}

// Only a missing value clears the whole list; an empty string is compared like any other id. An id
// that matches nothing still saves and returns true. Workspace requests of a removed device go
// with the next prune().
bool LBRemoteAccess::revoke(const std::optional<QString>& id, fw::Error* error) {
    const QVariantList copy = records_;
    if (id)
        records_.removeIf([&](const QVariant& r) { return r.toMap().value("id").toString() == *id; });
    else
        records_.clear();
    if (!save(error)) {
        records_ = copy;
        return false;
    }
    record(id ? "device_revoked" : "all_devices_revoked");
    return true;
}

// The password is a fresh token, returned here once and stored only as a hash. The grant lasts
// 86400 seconds, one day, and takes a slot from the same limit as browsers. A full list or missing
// random bytes gives nothing and leaves the error unset.
std::optional<QVariantMap> LBRemoteAccess::issueDAV(const QString& projectID, bool readOnly, fw::Error* error) {
    prune();
    if (records_.size() >= kMaxGrants) return std::nullopt;
    const auto token = LBRemoteRandom();
    if (!token) return std::nullopt;
    const QString id = fw::UUID::string();
    const double t = now();
    records_.append(QVariantMap{{"id", id},
                                {"name", QStringLiteral("WebDAV 客户端")},
                                {"hash", LBRemoteHash(*token)},
                                {"createdAt", t},
                                {"expiresAt", t + 86400},
                                {"lastSeen", 0.0},
                                {"permission", "webdav"},
                                {"projectID", projectID},
                                {"readOnly", readOnly}});
    if (!save(error)) {
        records_.removeLast();
        return std::nullopt;
    }
    record("webdav_credential_issued");
    return QVariantMap{{"username", "lumbra"}, {"password", *token}, {"id", id}};
}

// Keeps the grants and the audit log. Setting lastSeen to zero makes every device show as offline,
// and since that field is not stored, no save is needed.
void LBRemoteAccess::resetEphemeral() {
    attempts_.clear();
    requests_.clear();
    pairingCode_.clear();
    codeExpiry_ = 0;
    fixedCode_ = false;
    for (QVariant& r : records_) {
        QVariantMap g = r.toMap();
        g["lastSeen"] = 0.0;
        r = g;
    }
}

}  // namespace lb
