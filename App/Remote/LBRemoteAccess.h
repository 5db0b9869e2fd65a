#pragma once
// Who may use the remote server: device grants of paired browsers and
// WebDAV clients (kept in a small 0600 file, only token hashes stored), the
// pairing code, pairing rate limits, cookie sessions with their CSRF value,
// WebDAV credentials and a short audit log. Used from the service queue only.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace lb {

// 32 random bytes as 64 lower-case hex digits; nothing when the system's
// random generator fails.
std::optional<QString> LBRemoteRandom();
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
QString LBRemoteHash(const QString& text);

using LBRemoteDeviceRecord = QVariantMap;

class LBRemoteAccess {
public:
    explicit LBRemoteAccess(QString store);

    bool save(fw::Error* error = nullptr);
    // Pairing, grants, revocations and the like: one entry each.
    void record(const QString& event);
    // Routine requests and repeated refusals: counted into one entry per
    // kind since the last recorded event, so they never push the events
    // that matter out of the log.
    void count(const QString& event);
    QVariantList events() const { return audit_; }
    void prune();
    void rotateCode();
    bool setFixedCode(const QVariant& code, fw::Error* error = nullptr);
    // Whether this client address may try a code now: failures count per
    // address and for the listener as a whole, so cycling source addresses
    // gains nothing.
    bool rate(const QString& peer);
    QVariantMap beginPair(const QVariantMap& body, const QString& peer);
    std::optional<QVariantMap> authenticateCookie(const QString& header, const QString& name);
    QString csrfForToken(const QString& token) const;
    QVariantList devices();
    // Workspace requests of paired browsers awaiting the user's answer.
    QVariantList pending();
    bool approve(const QString& id, bool accepted, fw::Error* error = nullptr);
    QVariantMap claimPair(const QString& id, const QString& secret);
    // An empty id revokes every grant.
    bool revoke(const std::optional<QString>& id, fw::Error* error = nullptr);
    std::optional<QVariantMap> issueDAV(const QString& projectID, bool readOnly, fw::Error* error = nullptr);
    void resetEphemeral();

    bool fixedCode() const { return fixedCode_; }
    QString pairingCode() const { return pairingCode_; }
    double codeExpiry() const { return codeExpiry_; }
    const QString& store() const { return store_; }
    const QVariantList& records() const { return records_; }

    // Test seams: the clock and the random source (whose setter only test
    // programs link, from tests/support).
    std::function<double()> now;
    static void setRandomForTesting(std::function<std::optional<QString>()> source);

    static constexpr int kMaxGrants = 32;
    static constexpr int kMaxEvents = 200;
    static constexpr unsigned kMaxFailures = 5;      // failed codes per client address and minute
    static constexpr unsigned kMaxGlobalFailures = 20;  // failed codes per minute from all addresses together
    static constexpr unsigned kRotateAfterFailures = 10;  // a random code is replaced after this many misses
    static constexpr double kRequestSeconds = 300;   // a workspace request waits this long

private:
    QVariantMap fail(int status, const QString& code, const QString& message) const;
    void noteFailure(const QString& peer);

    bool fixedCode_ = false;
    unsigned codeFailures_ = 0;  // misses against the current code
    QString pairingCode_;
    double codeExpiry_ = 0;
    QString store_;
    QVariantList records_;
    QVariantList audit_;
    QVariantMap attempts_;
    QVariantList requests_;
};

}  // namespace lb
