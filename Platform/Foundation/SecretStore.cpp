/*
 * Stores small secrets by service and account and reports each outcome as a status code. The
 * saving, text and key helpers are built on the virtual copy, items, add, update and remove, so
 * they behave alike on every backend. The file store sends each change through one routine that
 * loads the service's file, edits the list in memory and writes it back under a process mutex and
 * a folder lock; its reads take the mutex alone. The process-wide store is picked on first use and
 * stays picked until the override is cleared. The in-memory store consults its planned faults
 * before it looks at its items.
 */
#include "Platform/Foundation/SecretStore.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QVariantList>
#include <QVariantMap>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fw {

namespace {

// Wall-clock seconds with the milliseconds as a fraction: 1500 ms since the epoch gives 1.5.
double now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// One mutex for all file stores in the process, even those on different folders. It is not
// recursive, so code that holds it must call loadItems() and not items(), which would lock it
// again.
std::mutex& fileStoreMutex() {
    static std::mutex mu;
    return mu;
}

// Holds the folder's lock file for one read-modify-write, so two processes
// sharing the container cannot lose each other's changes.
class FolderLock {
public:
    // The folder must already exist, or the open fails and ok() is false. O_NOFOLLOW refuses a
    // symbolic link in place of the lock file, and O_CLOEXEC keeps a program started meanwhile
    // from inheriting the descriptor and with it the lock.
    explicit FolderLock(const QString& folder) {
        fd_ = ::open(QFile::encodeName(folder + QStringLiteral("/.lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // flock() blocks until the other holder lets go; a signal can interrupt the wait,
            // which is then simply resumed.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    ~FolderLock() {
        // Closing the descriptor releases the lock. The lock file itself stays: if it were
        // deleted, a waiting process and a newcomer could each lock a different file of the same
        // name.
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The bytes go out as Base64 because a JSON string cannot carry arbitrary binary data. The service
// is left out here, since change() writes it once for the whole file.
QVariantMap itemRecord(const SecretItem& item) {
    return {{QStringLiteral("account"), item.account},
            {QStringLiteral("data"), QString::fromLatin1(item.data.toBase64())},
            {QStringLiteral("accessible"), item.accessible},
            {QStringLiteral("created"), item.created},
            {QStringLiteral("modified"), item.modified}};
}

// On false, out may already hold the records that came before the bad one, so callers must drop
// the list.
bool parseItems(const QByteArray& bytes, const QString& service, QList<SecretItem>* out) {
    const QVariant root = JSON::read(bytes);
    if (root.metaType().id() != QMetaType::QVariantMap) return false;
    const QVariantMap map = root.toMap();
    // The service recorded inside must match the one asked for, so a file copied or renamed to
    // another service's name is rejected.
    if (Str(map, QStringLiteral("service")) != service) return false;
    for (const QVariant& v : Arr(map, QStringLiteral("items"))) {
        const QVariantMap r = Dict(v);
        // One malformed record rejects the whole file. Skipping it would make the next change
        // write the file back without that record and lose it for good.
        if (!IsString(r.value(QStringLiteral("account"))) || !IsString(r.value(QStringLiteral("data")))) return false;
        SecretItem item;
        item.service = service;
        item.account = Str(r, QStringLiteral("account"));
        item.data = QByteArray::fromBase64(Str(r, QStringLiteral("data")).toLatin1());
        item.accessible = Str(r, QStringLiteral("accessible"));
        item.created = Num(r, QStringLiteral("created"));
        item.modified = Num(r, QStringLiteral("modified"));
        out->append(item);
    }
    return true;
}

// Accounts compare exactly, case included. Add refuses duplicates, so the first hit is the only
// one in a list built through this store; -1 means none.
qsizetype indexOf(const QList<SecretItem>& items, const QString& account) {
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items[i].account == account) return i;
    return -1;
}

// Guards the override, the chosen backend and the list of retired stores. It is not recursive
// either, so nothing holding it may call standard().
std::mutex& standardMutex() {
    static std::mutex mu;
    return mu;
}
// Never destroyed: worker threads may still ask for a secret while the
// process exits.
std::shared_ptr<SecretStore>& standardOverride() {
    static auto* store = new std::shared_ptr<SecretStore>;
    return *store;
}

}  // namespace

// --- SecretStore ---------------------------------------------------------------

int SecretStore::set(const QString& service, const QString& account, const QByteArray& data,
                     const QString& accessible) {
    // Update goes first so that an existing item keeps its creation time and, when accessible is
    // empty, its accessibility. For a new item the path is update -25300, then add 0. Any other
    // failure is returned as it is, without trying to add.
    int status = update(service, account, data, accessible);
    if (status == errSecItemNotFound) {
        status = add(service, account, data, accessible);
        // Another writer added it in between: our update wins, as a retry would.
        if (status == errSecDuplicateItem) status = update(service, account, data, accessible);
    }
    return status;
}

// An empty secret and a missing one both give empty text; only the status tells them apart.
QString SecretStore::string(const QString& service, const QString& account, int* status) {
    QByteArray data;
    int s = copy(service, account, &data);
    QString text;
    if (s == errSecSuccess) {
        if (const auto decoded = fw::Text::decodeUTF8(data)) text = *decoded;
        else s = errSecDecode;
    }
    if (status) *status = s;
    return text;
}

// Changing this text would strand keys already saved, because every lookup goes by the service
// name.
const QString& SecretStore::keyService() {
    static const QString service = QStringLiteral("fernwick.keychain.class-key");
    return service;
}

// A tag may hold any bytes, while an account is text, so the tag is spelled in hex: the bytes 61
// 00 become "6100". Different tags therefore never share an account.
int SecretStore::copyKey(const QByteArray& tag, QByteArray* key) {
    return copy(keyService(), QString::fromLatin1(tag.toHex()), key);
}

// Uses add and not set, so a key already stored under the tag is kept and the caller gets
// errSecDuplicateItem.
int SecretStore::addKey(const QByteArray& tag, const QByteArray& key, const QString& accessible) {
    return add(keyService(), QString::fromLatin1(tag.toHex()), key, accessible);
}

int SecretStore::removeKey(const QByteArray& tag) {
    return remove(keyService(), QString::fromLatin1(tag.toHex()));
}

namespace {

// Unset means that the next standard() call without an override has to choose.
enum class Backend { Unset, File, Keyring };

// Read and written only with standardMutex() held.
Backend& chosenBackend() {
    static Backend backend = Backend::Unset;
    return backend;
}

}  // namespace

SecretStore& SecretStore::standard() {
    std::lock_guard<std::mutex> lock(standardMutex());
    // An installed store wins before the environment or the keyring is looked at, so a test with
    // its own store triggers no probing and no move of secrets.
    if (standardOverride()) return *standardOverride();
    static FileSecretStore* files = new FileSecretStore;  // live for the process
    static KeyringSecretStore* keyring = new KeyringSecretStore;
    Backend& backend = chosenBackend();
    if (backend == Backend::Unset) {
        // Only the exact values "file" and "keyring" force a choice; an unset variable or any
        // other text leads to the automatic one. Forcing "file" skips both the probe and the move.
        const QByteArray forced = qgetenv("FERNWICK_SECRET_STORE");
        if (forced == "file") backend = Backend::File;
        else if (forced == "keyring") backend = Backend::Keyring;
        else backend = KeyringSecretStore::available() ? Backend::Keyring : Backend::File;
        // Secrets kept in files before a keyring appeared move into it; what
        // could not move stays readable in the files until the next start.
        if (backend == Backend::Keyring && keyring->adopt(*files) < 0) backend = Backend::File;
    }
    if (backend == Backend::Keyring) return *keyring;
    return *files;
}

QString SecretStore::standardBackend() {
    {
        // The lock is confined to this block because standard() below takes the same mutex and
        // would otherwise deadlock.
        std::lock_guard<std::mutex> lock(standardMutex());
        if (standardOverride()) return QStringLiteral("custom");
    }
    // Called for its side effect: it settles the backend if none has been chosen yet.
    standard();
    std::lock_guard<std::mutex> lock(standardMutex());
    return chosenBackend() == Backend::Keyring ? QStringLiteral("keyring") : QStringLiteral("file");
}

void SecretStore::setStandard(std::shared_ptr<SecretStore> store) {
    std::lock_guard<std::mutex> lock(standardMutex());
    // A caller may still hold the reference standard() gave out: keep every
    // replaced store alive rather than leave it dangling.
    static auto* retired = new std::vector<std::shared_ptr<SecretStore>>;
    if (standardOverride()) retired->push_back(standardOverride());
    // Clearing the override chooses the backend afresh (tests change the
    // environment between cases).
    if (!store) chosenBackend() = Backend::Unset;
    standardOverride() = std::move(store);
}

// --- FileSecretStore --------------------------------------------------------------

FileSecretStore::FileSecretStore(QString folder) : folder_(std::move(folder)) {}

QString FileSecretStore::folder() const {
    return folder_.isEmpty() ? AppPaths::library() + QStringLiteral("/Keychains") : folder_;
}

QString FileSecretStore::fileFor(const QString& service) const {
    // Named by digest: a service name never becomes a path.
    return folder() + QLatin1Char('/') + Sha256Hex(service) + QStringLiteral(".json");
}

namespace {

// Reads a service file: success with the items (none when there is no
// file), or errSecNotAvailable when it cannot be read or makes no sense;
// then nothing may be written over it either.
int loadItems(const QString& path, const QString& service, QList<SecretItem>* items) {
    // No file counts as an empty list and not as an error, so the first add for a service can go
    // ahead.
    if (!Files::exists(path)) return errSecSuccess;
    Error error;
    const QByteArray bytes = Files::readFile(path, &error, 64 * 1024 * 1024);
    if (!error.isNull() || !parseItems(bytes, service, items)) return errSecNotAvailable;
    return errSecSuccess;
}

}  // namespace

// A missing folder gives an empty list and a count of 0. Services come in the order of their file
// names, which are digests, so not alphabetically; within a service the file's order is kept.
QList<SecretItem> FileSecretStore::allItems(int* unreadable) {
    std::lock_guard<std::mutex> lock(fileStoreMutex());
    QList<SecretItem> all;
    int bad = 0;
    const QDir dir(folder());
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString path = dir.filePath(name);
        Error error;
        const QByteArray bytes = Files::readFile(path, &error, 64 * 1024 * 1024);
        const QVariantMap root = Dict(JSON::read(bytes));
        const QString service = Str(root, QStringLiteral("service"));
        // A fresh list for each file, so records parsed before a fault never reach the result.
        QList<SecretItem> items;
        // A file is the service's only when its name is the service's digest.
        if (!error.isNull() || service.isEmpty() || fileFor(service) != path || !parseItems(bytes, service, &items)) {
            ++bad;
            continue;
        }
        all.append(items);
    }
    if (unreadable) *unreadable = bad;
    return all;
}

// Takes no lock itself, since items() does. A null data pointer turns the call into a test for
// existence.
int FileSecretStore::copy(const QString& service, const QString& account, QByteArray* data) {
    QList<SecretItem> all;
    const int status = items(service, &all);
    if (status != errSecSuccess) return status;
    const qsizetype i = indexOf(all, account);
    if (i < 0) return errSecItemNotFound;
    if (data) *data = all[i].data;
    return errSecSuccess;
}

int FileSecretStore::items(const QString& service, QList<SecretItem>* out) {
    // Readers do not wait for the folder lock. A change made by another process is seen either
    // before or after, because files are replaced atomically.
    std::lock_guard<std::mutex> lock(fileStoreMutex());
    QList<SecretItem> all;
    const int status = loadItems(fileFor(service), service, &all);
    if (status != errSecSuccess) return status;
    // An empty list becomes errSecItemNotFound here, and out is left untouched on every failure.
    if (all.isEmpty()) return errSecItemNotFound;
    if (out) *out = all;
    return errSecSuccess;
}

int FileSecretStore::add(const QString& service, const QString& account, const QByteArray& data,
                         const QString& accessible) {
    return change(Change::Add, service, account, data, accessible);
}

int FileSecretStore::update(const QString& service, const QString& account, const QByteArray& data,
                            const QString& accessible) {
    return change(Change::Update, service, account, data, accessible);
}

int FileSecretStore::remove(const QString& service, const QString& account) {
    return change(Change::Remove, service, account, {}, {});
}

// The order matters: mutex, folder, folder lock, load, edit, write. Loading before the lock is
// held could bring back a list another process is about to replace, and writing it would undo that
// change. Each early return leaves the service's file as it was.
int FileSecretStore::change(Change what, const QString& service, const QString& account, const QByteArray& data,
                            const QString& accessible) {
    std::lock_guard<std::mutex> lock(fileStoreMutex());
    const QString dir = folder();
    // The folder has to exist before the lock file can be opened in it.
    if (!Files::createDirectories(dir, nullptr, 0700)) return errSecNotAvailable;
    ::chmod(QFile::encodeName(dir).constData(), 0700);  // also when an older folder was laxer
    FolderLock folderLock(dir);
    if (!folderLock.ok()) return errSecNotAvailable;

    const QString path = fileFor(service);
    QList<SecretItem> all;
    const int status = loadItems(path, service, &all);
    if (status != errSecSuccess) return status;
    const qsizetype i = indexOf(all, account);
    switch (what) {
    case Change::Add: {
        if (i >= 0) return errSecDuplicateItem;
        SecretItem item{service, account, data, accessible, now(), now()};
        // Appending keeps the list oldest first, the order items() promises.
        all.append(item);
        break;
    }
    case Change::Update:
        if (i < 0) return errSecItemNotFound;
        all[i].data = data;
        // An empty class means the caller gave none, so the stored one stays. The creation time
        // and the position in the list do not change either.
        if (!accessible.isEmpty()) all[i].accessible = accessible;
        all[i].modified = now();
        break;
    case Change::Remove:
        if (i < 0) return errSecItemNotFound;
        all.removeAt(i);
        break;
    }

    // Only a removal can get here, as the other two changes leave at least one item. The file is
    // then deleted instead of kept with an empty list, and a file already gone counts as success.
    if (all.isEmpty()) {
        return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT ? errSecSuccess
                                                                                     : errSecNotAvailable;
    }
    QVariantList records;
    for (const SecretItem& item : all) records.append(itemRecord(item));
    const QByteArray bytes =
        JSON::write(QVariantMap{{QStringLiteral("service"), service}, {QStringLiteral("items"), records}});
    // Empty output is treated as a failure to encode; writing it would replace good secrets with a
    // file that parseItems() rejects.
    if (bytes.isEmpty() || !Files::writeAtomically(path, bytes, nullptr, 0600)) return errSecNotAvailable;
    return errSecSuccess;
}

// --- MemorySecretStore --------------------------------------------------------------

int MemorySecretStore::fault(Op op) {
    ++calls_[op];
    auto it = faults_.find(op);
    if (it == faults_.end()) return errSecSuccess;
    const int status = it->second.first;
    // With a count of 2, the first call lowers it to 1, the second to 0 and erases the entry, and
    // the third succeeds. A negative count is never lowered, so it lasts. The status was copied
    // out beforehand because erasing invalidates the iterator.
    if (it->second.second > 0 && --it->second.second == 0) faults_.erase(it);
    return status;
}

void MemorySecretStore::failNext(Op op, int status, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    // A count of 0 cancels the planned fault. Otherwise the new plan replaces the old one for that
    // operation; counts do not add up.
    if (count == 0) faults_.erase(op);
    else faults_[op] = {status, count};
}

// Drops the planned faults only; the call counts carry on.
void MemorySecretStore::clearFaults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

// Counts calls of the virtual operations, so one set() of a new item shows up as one Update and
// one Add. The lookup uses find() because operator[] would insert an entry, which a const method
// cannot do.
int MemorySecretStore::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

int MemorySecretStore::copy(const QString& service, const QString& account, QByteArray* data) {
    std::lock_guard<std::mutex> lock(mu_);
    // A planned fault returns before the items are searched, so data keeps its old value.
    if (const int f = fault(Op::Copy)) return f;
    for (const SecretItem& item : items_) {
        if (item.service == service && item.account == account) {
            if (data) *data = item.data;
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

int MemorySecretStore::items(const QString& service, QList<SecretItem>* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const int f = fault(Op::Items)) return f;
    QList<SecretItem> found;
    for (const SecretItem& item : items_)
        if (item.service == service) found.append(item);
    if (found.isEmpty()) return errSecItemNotFound;
    if (out) *out = found;
    return errSecSuccess;
}

int MemorySecretStore::add(const QString& service, const QString& account, const QByteArray& data,
                           const QString& accessible) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const int f = fault(Op::Add)) return f;
    for (const SecretItem& item : items_)
        if (item.service == service && item.account == account) return errSecDuplicateItem;
    // Added at the end, so items() can return creation order without sorting.
    items_.append(SecretItem{service, account, data, accessible, now(), now()});
    return errSecSuccess;
}

int MemorySecretStore::update(const QString& service, const QString& account, const QByteArray& data,
                              const QString& accessible) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const int f = fault(Op::Update)) return f;
    // Edits the item in place, by reference, so its creation time and its place in the order
    // survive, as in the file store.
    for (SecretItem& item : items_) {
        if (item.service == service && item.account == account) {
            item.data = data;
            if (!accessible.isEmpty()) item.accessible = accessible;
            item.modified = now();
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

int MemorySecretStore::remove(const QString& service, const QString& account) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const int f = fault(Op::Remove)) return f;
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (items_[i].service == service && items_[i].account == account) {
            // Removing shifts the later items down and would upset the index, but the loop is left
            // at once; add allows just one item per service and account.
            items_.removeAt(i);
            return errSecSuccess;
        }
    }
    return errSecItemNotFound;
}

}  // namespace fw
