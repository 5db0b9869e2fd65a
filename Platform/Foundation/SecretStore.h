#pragma once
// Our keychain: generic passwords by service and account, answering with
// the keychain's status codes.
//
// Backends: KeyringSecretStore (the desktop's keyring through the
// freedesktop Secret Service, chosen when one answers on the session bus),
// FileSecretStore (the fallback; one 0600 file per service in a 0700
// folder, every change written atomically) and MemorySecretStore (for
// tests, with fault injection). The process-wide store is
// SecretStore::standard(); tests may replace it.
//
// Secret bytes never go to logs, errors or debug output from here.

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace fw {

enum SecStatus : int {
    errSecSuccess = 0,
    errSecParam = -50,
    errSecNotAvailable = -25291,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecInteractionNotAllowed = -25308,
    errSecDecode = -26275,
};

// Accessibility classes the callers ask for. They are stored with the item
// (an update without one keeps the item's); on this platform none of them
// restricts reading.
inline const QString kSecAttrAccessibleWhenUnlockedThisDeviceOnly = QStringLiteral("WhenUnlockedThisDeviceOnly");
inline const QString kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    QStringLiteral("AfterFirstUnlockThisDeviceOnly");

struct SecretItem {
    QString service;
    QString account;
    QByteArray data;
    QString accessible;
    double created = 0;   // seconds since 1970
    double modified = 0;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The data of one item.
    virtual int copy(const QString& service, const QString& account, QByteArray* data) = 0;
    // Every item of the service, oldest first; errSecItemNotFound when none.
    virtual int items(const QString& service, QList<SecretItem>* out) = 0;
    // A new item; errSecDuplicateItem when service and account exist.
    virtual int add(const QString& service, const QString& account, const QByteArray& data,
                    const QString& accessible = {}) = 0;
    // New data for an existing item; errSecItemNotFound when missing.
    virtual int update(const QString& service, const QString& account, const QByteArray& data,
                       const QString& accessible = {}) = 0;
    // errSecItemNotFound when missing.
    virtual int remove(const QString& service, const QString& account) = 0;

    // Update, else add: the usual "save" of the callers.
    int set(const QString& service, const QString& account, const QByteArray& data, const QString& accessible = {});
    // The item's data as UTF-8 text. Empty when the item is missing or
    // unreadable (the status tells which) or its bytes are not valid UTF-8
    // (errSecDecode).
    QString string(const QString& service, const QString& account, int* status = nullptr);

    // Keys (the keychain's key class, found by application tag), such as a
    // P-256 private key in its external representation. They live beside
    // the passwords under a service of their own that no password uses.
    int copyKey(const QByteArray& tag, QByteArray* key);
    int addKey(const QByteArray& tag, const QByteArray& key, const QString& accessible = {});
    int removeKey(const QByteArray& tag);
    static const QString& keyService();

    // The process-wide store: what setStandard() installed, else the
    // desktop keyring when a Secret Service answers (secrets left in the file
    // store move into it on first use), else the file store under the
    // container's Library/Keychains. FERNWICK_SECRET_STORE=file or =keyring
    // forces a backend.
    static SecretStore& standard();
    // Test seam; nullptr restores the automatic choice.
    static void setStandard(std::shared_ptr<SecretStore> store);
    // Which backend standard() uses: "keyring", "file" or "custom".
    static QString standardBackend();
};

class FileSecretStore final : public SecretStore {
public:
    // `folder` empty: <container>/Library/Keychains, looked up on every call
    // so a test's FERNWICK_HOME is honoured.
    explicit FileSecretStore(QString folder = {});

    int copy(const QString& service, const QString& account, QByteArray* data) override;
    int items(const QString& service, QList<SecretItem>* out) override;
    int add(const QString& service, const QString& account, const QByteArray& data,
            const QString& accessible = {}) override;
    int update(const QString& service, const QString& account, const QByteArray& data,
               const QString& accessible = {}) override;
    int remove(const QString& service, const QString& account) override;

    QString folder() const;
    // The file that holds a service's items.
    QString fileFor(const QString& service) const;
    // Every item of every service file in the folder (for moving them to
    // another store); files that cannot be read are skipped and counted.
    QList<SecretItem> allItems(int* unreadable = nullptr);

private:
    enum class Change { Add, Update, Remove };
    int change(Change what, const QString& service, const QString& account, const QByteArray& data,
               const QString& accessible);
    QString folder_;
};

// The desktop keyring. Items carry the container's path as an attribute, so
// two containers (a test's and the user's) never see each other's secrets.
class KeyringSecretStore final : public SecretStore {
public:
    // `container` empty: the current container root, looked up per call.
    explicit KeyringSecretStore(QString container = {});

    // True when a Secret Service answers on the session bus.
    static bool available();

    int copy(const QString& service, const QString& account, QByteArray* data) override;
    int items(const QString& service, QList<SecretItem>* out) override;
    int add(const QString& service, const QString& account, const QByteArray& data,
            const QString& accessible = {}) override;
    int update(const QString& service, const QString& account, const QByteArray& data,
               const QString& accessible = {}) override;
    int remove(const QString& service, const QString& account) override;

    // Moves every item of `files` into the keyring. An item already in the
    // keyring keeps whichever copy was modified last. A file item is removed
    // only after the keyring returns its bytes; returns how many moved, or -1
    // when the keyring refused a write (what was not moved stays in files).
    int adopt(FileSecretStore& files);

private:
    QString container() const;
    QString container_;
};

class MemorySecretStore final : public SecretStore {
public:
    enum class Op { Copy, Items, Add, Update, Remove };

    int copy(const QString& service, const QString& account, QByteArray* data) override;
    int items(const QString& service, QList<SecretItem>* out) override;
    int add(const QString& service, const QString& account, const QByteArray& data,
            const QString& accessible = {}) override;
    int update(const QString& service, const QString& account, const QByteArray& data,
               const QString& accessible = {}) override;
    int remove(const QString& service, const QString& account) override;

    // The next `count` calls of `op` answer `status` without touching the
    // items; a count below 0 keeps failing until clearFaults().
    void failNext(Op op, int status, int count = 1);
    void clearFaults();
    // How many calls of `op` were made (failed ones included).
    int calls(Op op) const;

private:
    int fault(Op op);
    mutable std::mutex mu_;
    QList<SecretItem> items_;  // creation order
    std::map<Op, std::pair<int, int>> faults_;  // op -> (status, remaining)
    std::map<Op, int> calls_;
};

}  // namespace fw
