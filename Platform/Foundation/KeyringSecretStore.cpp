// The desktop keyring backend: generic passwords kept by the freedesktop
// Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC, ...).
// GLib names struct members "signals", which Qt defines as a macro: its
// headers come first.
#include <libsecret/secret.h>

#include "Platform/Foundation/SecretStore.h"

#include "Platform/Foundation/AppPaths.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace fw {

namespace {

// Built once on the first call and shared by all calls to libsecret. With DONT_MATCH_NAME an item
// is found by its attributes alone, so the schema's name plays no part in a lookup. Each attribute
// is a string, so a number must be formatted the same way when storing and when searching.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.brantlow.fernwick.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"container", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
            // Milliseconds since 1970: the keyring's own times are whole
            // seconds, too coarse to keep items in the order they were made.
            {"created", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// One compound change at a time within the process (update = store and
// clear, add = look up and store).
std::mutex& keyringMutex() {
    // This mutex is not recursive. copy() and items() do not take it, which is why add() and
    // remove() may call copy() while holding it; calling one locking method from another would
    // deadlock.
    static std::mutex mu;
    return mu;
}

// Owns a GLib table of attribute strings. The table frees its keys and values with g_free, so it
// must only be given heap copies. Moving leaves the source with a null table, which the destructor
// accepts but put() does not.
struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    Attributes() = default;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    Attributes(Attributes&& other) noexcept : table(other.table) { other.table = nullptr; }
    ~Attributes() {
        if (table) g_hash_table_unref(table);
    }
    // Copies both strings, so temporaries may be passed. Putting a key again replaces its value.
    Attributes& put(const char* key, const QString& value) {
        g_hash_table_insert(table, g_strdup(key), g_strdup(value.toUtf8().constData()));
        return *this;
    }
};

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The
// domain is compared along with the code because GLib codes are unique only within their domain.
int statusOf(GError* error) {
    if (!error) return errSecSuccess;
    const bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    g_error_free(error);
    return locked ? errSecInteractionNotAllowed : errSecNotAvailable;
}

// A missing attribute gives a null QString, which search() relies on when it parses "created".
QString attribute(GHashTable* attrs, const char* key) {
    const auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
    return v ? QString::fromUtf8(v) : QString();
}

// The keyring's items for the attributes, with their secrets.
int search(Attributes& attrs, QList<SecretItem>* out) {
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL at most one match would come back. No unlock flag is given, so
    // locked items are returned as locked and handled in the loop below.
    GList* found = secret_password_searchv_sync(
        schema(), attrs.table, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    if (error) return statusOf(error);
    // One unreadable item does not end the search: out can hold the readable items while the
    // status reports a failure. copy() and update() go on with what was found, whereas items() and
    // adopt() insist on success.
    int status = errSecSuccess;
    for (GList* l = found; l; l = l->next) {
        auto* r = SECRET_RETRIEVABLE(l->data);
        // The global SecretItem is libsecret's type, not the fw::SecretItem filled below. The type
        // test comes first because the cast is only valid for such an object.
        if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(reinterpret_cast<::SecretItem*>(l->data))) {
            status = errSecInteractionNotAllowed;
            continue;
        }
        SecretValue* value = secret_retrievable_retrieve_secret_sync(r, nullptr, &error);
        if (!value) {
            status = error ? statusOf(error) : errSecInteractionNotAllowed;
            // statusOf() has freed the error, and GLib expects a null error pointer on the next
            // call in the loop.
            error = nullptr;
            continue;
        }
        gsize length = 0;
        // The bytes belong to value, so they are copied with their length, zero bytes included,
        // before value is released.
        const gchar* bytes = secret_value_get(value, &length);
        GHashTable* a = secret_retrievable_get_attributes(r);
        SecretItem item;
        item.service = attribute(a, "service");
        item.account = attribute(a, "account");
        item.accessible = attribute(a, "accessible");
        item.data = QByteArray(bytes, qsizetype(length));
        bool ok = false;
        // "1700000000123" becomes 1700000000.123 seconds. If the attribute is absent or not a
        // number, ok is false and the keyring's own whole-second time is used.
        const double created = attribute(a, "created").toDouble(&ok) / 1000.0;
        item.created = ok ? created : double(secret_retrievable_get_created(r));
        item.modified = double(secret_retrievable_get_modified(r));
        g_hash_table_unref(a);
        secret_value_unref(value);
        out->append(item);
    }
    g_list_free_full(found, g_object_unref);
    // Oldest first, so callers take last() as the current item. Items with equal times stay in the
    // order the keyring gave them.
    std::stable_sort(out->begin(), out->end(),
                     [](const SecretItem& a, const SecretItem& b) { return a.created < b.created; });
    return status;
}

// All five attributes identify the item, so a different accessible or created value makes a second
// item beside the first. The time is rounded, not truncated, because seconds held in a double may
// land just below the intended millisecond and would then yield another "created" string.
int store(const QString& container, const QString& service, const QString& account, const QByteArray& data,
          const QString& accessible, double created) {
    Attributes attrs;
    attrs.put("container", container).put("service", service).put("account", account).put("accessible", accessible);
    attrs.put("created", QString::number(qRound64(created * 1000.0)));
    SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    // The two-argument arg() fills both places at once, so a "%2" inside the service name is left
    // as it is.
    const QByteArray label = QStringLiteral("fernwick: %1 (%2)").arg(service, account).toUtf8();
    GError* error = nullptr;
    secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.constData(), value,
                                       nullptr, &error);
    secret_value_unref(value);
    return statusOf(error);
}

// Rebuilds the same five strings that store() writes, to address one particular item where a
// search by service and account could match several.
Attributes exactAttributes(const QString& container, const SecretItem& item) {
    Attributes attrs;
    attrs.put("container", container).put("service", item.service).put("account", item.account);
    attrs.put("accessible", item.accessible).put("created", QString::number(qRound64(item.created * 1000.0)));
    return attrs;
}

// Deletes every item that has the given attributes; the fewer are given, the more it removes.
// Matching nothing sets no error and so counts as success.
int clear(Attributes& attrs) {
    GError* error = nullptr;
    secret_password_clearv_sync(schema(), attrs.table, nullptr, &error);
    return statusOf(error);
}

}  // namespace

KeyringSecretStore::KeyringSecretStore(QString container) : container_(std::move(container)) {}

// An empty container_ is resolved on each call, not fixed at construction.
QString KeyringSecretStore::container() const { return container_.isEmpty() ? AppPaths::containerRoot() : container_; }

bool KeyringSecretStore::available() {
    GError* error = nullptr;
    // Opening a session is a real call: it fails unless a service answers.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        if (error) g_error_free(error);
        return false;
    }
    // Without a default collection nothing could be stored.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) g_error_free(error);
    // A missing default collection gives null without an error, so the pointer decides and not the
    // error.
    const bool ok = collection != nullptr;
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return ok;
}

// Several items can match, since accessible and created are left out of the search; the one
// created last wins. A readable match counts as success even if another was locked. data may be
// null to test only for existence.
int KeyringSecretStore::copy(const QString& service, const QString& account, QByteArray* data) {
    if (service.isEmpty()) return errSecParam;
    Attributes attrs;
    attrs.put("container", container()).put("service", service).put("account", account);
    QList<SecretItem> found;
    const int status = search(attrs, &found);
    if (found.isEmpty()) return status == errSecSuccess ? errSecItemNotFound : status;
    if (data) *data = found.last().data;
    return errSecSuccess;
}

// All or nothing: if a single item is locked or unreadable the call fails and out is left
// untouched.
int KeyringSecretStore::items(const QString& service, QList<SecretItem>* out) {
    if (service.isEmpty()) return errSecParam;
    Attributes attrs;
    attrs.put("container", container()).put("service", service);
    QList<SecretItem> found;
    const int status = search(attrs, &found);
    if (status != errSecSuccess) return status;
    if (found.isEmpty()) return errSecItemNotFound;
    if (out) *out = found;
    return errSecSuccess;
}

int KeyringSecretStore::add(const QString& service, const QString& account, const QByteArray& data,
                            const QString& accessible) {
    if (service.isEmpty()) return errSecParam;
    std::lock_guard<std::mutex> lock(keyringMutex());
    const int existing = copy(service, account, nullptr);
    if (existing == errSecSuccess) return errSecDuplicateItem;
    // Any other failure, such as a locked item, stops here, because storing now could create a
    // second item beside one that could not be read.
    if (existing != errSecItemNotFound) return existing;
    return store(container(), service, account, data, accessible, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

int KeyringSecretStore::update(const QString& service, const QString& account, const QByteArray& data,
                               const QString& accessible) {
    if (service.isEmpty()) return errSecParam;
    std::lock_guard<std::mutex> lock(keyringMutex());
    Attributes attrs;
    attrs.put("container", container()).put("service", service).put("account", account);
    QList<SecretItem> found;
    const int status = search(attrs, &found);
    if (found.isEmpty()) return status == errSecSuccess ? errSecItemNotFound : status;
    const QString old = found.last().accessible;
    // The creation time is carried over, so the item keeps its place in the order and the
    // attributes can match those of the stored item.
    const double created = found.last().created;
    const QString kept = accessible.isEmpty() ? old : accessible;
    // Storing the same attributes replaces the item in place. A new
    // accessibility class makes a new item: it is written before the old
    // one goes, so a failure in between never loses the secret.
    if (const int s = store(container(), service, account, data, kept, created); s != errSecSuccess) return s;
    // "created" is left out, so all copies under the old class go. With the class unchanged there
    // is nothing to clear, and clearing would delete the secret just stored.
    if (kept != old) {
        Attributes stale;
        stale.put("container", container()).put("service", service).put("account", account).put("accessible", old);
        clear(stale);
    }
    return errSecSuccess;
}

int KeyringSecretStore::remove(const QString& service, const QString& account) {
    if (service.isEmpty()) return errSecParam;
    std::lock_guard<std::mutex> lock(keyringMutex());
    // clear() reports success even when nothing matches, so this lookup is what yields
    // errSecItemNotFound. The clear that follows covers every accessibility class.
    const int existing = copy(service, account, nullptr);
    if (existing != errSecSuccess) return existing;
    Attributes attrs;
    attrs.put("container", container()).put("service", service).put("account", account);
    return clear(attrs);
}

// Moves the file store's items into the keyring and returns how many left the files, or -1 at the
// first failure. Items handled before a failure stay moved, so a later call carries on with the
// rest. It uses search() and store() directly because add() and update() would lock the mutex
// again.
int KeyringSecretStore::adopt(FileSecretStore& files) {
    std::lock_guard<std::mutex> lock(keyringMutex());
    int moved = 0;
    for (const SecretItem& item : files.allItems()) {
        QList<SecretItem> found;
        {
            Attributes attrs;
            attrs.put("container", container()).put("service", item.service).put("account", item.account);
            if (search(attrs, &found) != errSecSuccess) return -1;
        }
        // The keyring's times are whole seconds; within the same second the
        // keyring's copy, written by a newer run, wins.
        const bool keyringNewer = !found.isEmpty() && found.last().modified >= std::floor(item.modified);
        // For a file item modified at 1000.7, a keyring time of 1000 wins and 999 loses.
        if (!keyringNewer) {
            if (store(container(), item.service, item.account, item.data, item.accessible, item.created) !=
                errSecSuccess)
                return -1;
            QList<SecretItem> back;
            Attributes exact = exactAttributes(container(), item);
            // The file copy is given up only after exactly one item with these attributes returns
            // the same bytes.
            if (search(exact, &back) != errSecSuccess || back.size() != 1 || back[0].data != item.data) return -1;
            // Older keyring copies of the item go only once the new one reads back.
            for (const SecretItem& old : found) {
                // An earlier item with the same class and millisecond is the one store() has just
                // replaced; clearing it would delete the new secret.
                if (old.accessible == item.accessible && qRound64(old.created * 1000.0) == qRound64(item.created * 1000.0))
                    continue;
                Attributes stale = exactAttributes(container(), old);
                clear(stale);
            }
        }
        if (files.remove(item.service, item.account) != errSecSuccess) return -1;
        // Items whose keyring copy won are counted too, as their file copy is gone.
        ++moved;
    }
    return moved;
}

}  // namespace fw
