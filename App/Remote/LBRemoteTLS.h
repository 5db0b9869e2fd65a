#pragma once
// Local secrets of remote access (the keychain service
// "Lumbra.Remote.LocalSecrets.v1") and a TLS server identity for one IPv4
// address: a P-256 key kept in the keychain and a self-signed certificate,
// cached in "certificate.json" and renewed after 80 days.
#include "Platform/Foundation/Error.h"
#include "Platform/Network/Network.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace lb {

inline const QString kRemoteTLSErrorDomain = QStringLiteral("Lumbra.Remote.TLS");
inline const QString kRemoteSecretService = QStringLiteral("Lumbra.Remote.LocalSecrets.v1");

fw::Error TLSError(long code);

// A non-empty value is stored; an empty or absent value deletes the item.
bool LBRemoteSetSecret(const QString& account, const std::optional<QString>& value, fw::Error* error = nullptr);
std::optional<QString> LBRemoteGetSecret(const QString& account);

// DER of a new self-signed certificate for the address, signed with the
// private key (DER, as the keychain keeps it).
std::optional<QByteArray> LBRemoteCreateCertificate(const QByteArray& privateKeyDer, const QString& address,
                                                    fw::Error* error = nullptr);

class LBRemoteTLS {
public:
    LBRemoteTLS(QString directory, QString keyTag);

    bool prepareAddress(const QString& address, fw::Error* error = nullptr);

    const std::optional<fw::net::TlsIdentity>& identity() const { return identity_; }
    const QByteArray& certificate() const { return certificate_; }
    const QString& fingerprint() const { return fingerprint_; }
    const QString& directory() const { return directory_; }

    // Test seam: the clock, seconds since 1970.
    std::function<double()> now;

private:
    QString directory_;
    QString keyTag_;
    QString fingerprint_;
    QByteArray certificate_;
    std::optional<fw::net::TlsIdentity> identity_;
};

}  // namespace lb
