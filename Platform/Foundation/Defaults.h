#pragma once
// User defaults in the shape of NSUserDefaults: stored values in one JSON
// file (written whole and atomically on every change), registered defaults
// underneath them (never stored, but visible in dictionaryRepresentation()),
// and a "NSUserDefaultsDidChangeNotification" on the default notification
// center after every change, posted on the changing thread with this object
// (as a pointer) as the object. Values keep their JSON types: a stored true
// reads back as a bool and 1 as an integer, also after a restart. Every
// method may be called from any thread.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace fw {

class Defaults {
public:
    static inline const QString kDidChangeNotification = QStringLiteral("NSUserDefaultsDidChangeNotification");
    static inline const QString kStandardFileName = QStringLiteral("com.brantlow.holvane.json");

    // The app's defaults: Library/Preferences/<kStandardFileName> in the
    // container, opened the first time it is asked for.
    static Defaults& standard();
    // Test seam: points standard() at the file of the current container
    // (after a test changed FERNWICK_HOME) and forgets registered defaults.
    static void resetStandardForTesting();

    // Defaults kept in a file of their own (tests, other suites). A missing
    // file is an empty store; an unreadable one is moved aside to
    // "<file>.corrupt" so the next write cannot destroy what is in it.
    explicit Defaults(const QString& filePath);
    ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    const QString& filePath() const;

    // Adds registered defaults (later registrations win per key).
    void registerDefaults(const QVariantMap& values);

    // The stored value, else the registered one, else an invalid QVariant.
    QVariant object(const QString& key) const;
    // Whether a value is stored (registered defaults do not count).
    bool hasStoredValue(const QString& key) const;

    // NSUserDefaults' typed readers and their conversions:
    // string: a string, or a number written as text; else null.
    QString string(const QString& key) const;
    // boolean: a bool; a non-zero number; a string "YES"/"true" (any case) or
    // a non-zero integer text; else false.
    bool boolean(const QString& key) const;
    // integer / real: a number (bool as 0/1) or a string's leading number; else 0.
    qint64 integer(const QString& key) const;
    double real(const QString& key) const;
    // array / dictionary: a value of that type, else empty.
    QVariantList array(const QString& key) const;
    QVariantMap dictionary(const QString& key) const;
    // stringArray: an array whose elements are all strings, else empty.
    QStringList stringArray(const QString& key) const;

    // Stores value (an invalid QVariant removes the key). Only values JSON
    // can hold are accepted; false (with the error) otherwise, or when the
    // file cannot be written — the stored state then stays as before.
    bool set(const QString& key, const QVariant& value, Error* error = nullptr);
    bool remove(const QString& key, Error* error = nullptr);

    // Registered defaults overlaid with the stored values.
    QVariantMap dictionaryRepresentation() const;
    // The stored values only.
    QVariantMap persistentDomain() const;

    // Reads the file again (changes written by another process).
    void reload();

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace fw
