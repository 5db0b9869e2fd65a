/*
 * Keeps two layers of values, stored and registered, under one mutex, and looks in the stored
 * layer first. A write passes the value through JSON, builds a changed copy of the stored map,
 * puts that copy on disk and only then makes it the map in memory. The typed readers fetch a copy
 * through object() and convert it after the lock is gone. Change notifications go out once the
 * mutex is released, because it is not recursive and an observer may read or write the same
 * object.
 */
#include "Platform/Foundation/Defaults.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"

#include <QFileInfo>
#include <QtDebug>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace fw {

struct Defaults::Impl {
    QString path;
    mutable std::mutex m;
    QVariantMap registered;
    QVariantMap stored;

    // Replaces the stored layer and leaves the registered one alone. Callers hold m, except the
    // constructor, whose object no other thread can know yet.
    void load() {
        stored.clear();
        if (!Files::exists(path)) return;
        Error e;
        const QByteArray bytes = Files::readFile(path, &e, -1, true);
        QVariant v;
        if (!e) v = JSON::read(bytes, &e);
        // Well-formed JSON with another top level, such as [1, 2], is treated like a damaged file
        // and moved aside as well.
        if (!e && v.typeId() == QMetaType::QVariantMap) {
            stored = v.toMap();
            return;
        }
        // Keep what we could not read out of the way of the next write.
        const QString aside = path + QStringLiteral(".corrupt");
        // An earlier ".corrupt" file has to go first, since the rename below does not replace an
        // existing target. So at most one set-aside file exists, the latest.
        Files::removeRecursively(aside);
        Files::renameNoReplace(path, aside);
        qWarning("Defaults: %s could not be read (%s); moved to %s", qPrintable(path),
                 qPrintable(e ? e.describe() : QStringLiteral("not a dictionary")), qPrintable(aside));
    }

    // Runs with m held. It takes the candidate map as an argument and leaves stored alone, so a
    // failed write needs no undoing in memory.
    bool persist(const QVariantMap& values, Error* error) {
        const QString dir = QFileInfo(path).absolutePath();
        if (!Files::createDirectories(dir, error, 0700)) return false;
        const QByteArray bytes = JSON::write(values, JSON::SortedKeys | JSON::Pretty, error);
        // Empty output can only mean failure: even a dictionary without keys is written with its
        // two braces.
        if (bytes.isEmpty()) return false;
        return Files::writeAtomically(path, bytes, error, 0600);
    }

    // Takes the mutex itself, so code that already holds m must not call it. The result is a copy
    // that stays valid after the lock is released.
    QVariant value(const QString& key) const {
        std::lock_guard l(m);
        auto it = stored.constFind(key);
        if (it != stored.constEnd()) return *it;
        return registered.value(key);
    }
};

namespace {

// Leading number of a text, as NSString's intValue/doubleValue read it.
// Locale-independent: Qt sets LC_NUMERIC from the environment, and a
// decimal comma must not change what a stored "1.5" means.
double leadingNumber(const QString& s) {
    const QByteArray b = s.trimmed().toLatin1();
    const char* p = b.constData();
    const char* end = p + b.size();
    // std::from_chars accepts a minus sign but no plus sign, so the plus is skipped by hand: "
    // +12abc" is trimmed, loses its plus and gives 12.
    if (p < end && *p == '+') ++p;
    double d = 0;
    auto r = std::from_chars(p, end, d);
    // Text without a leading number and numbers too large for a double, such as "1e999", both give
    // 0.
    return r.ec == std::errc() ? d : 0;
}

// A value in the form it has after a trip through the file, so a value
// reads the same before and after a restart.
bool normalize(const QVariant& in, QVariant* out, Error* error) {
    const QByteArray bytes = JSON::write(in, JSON::FragmentsAllowed, error);
    if (bytes.isEmpty()) return false;
    *out = JSON::read(bytes, error, JSON::FragmentsAllowed);
    return true;
}

}  // namespace

Defaults& Defaults::standard() {
    // Never deleted, so the object can still be used while other static objects are destroyed at
    // exit.
    static Defaults* d = new Defaults(AppPaths::preferences() + u'/' + kStandardFileName);
    return *d;
}

// Reuses the same object, so references obtained from standard() earlier stay valid. No change
// notification is posted.
void Defaults::resetStandardForTesting() {
    Defaults& d = standard();
    {
        std::lock_guard l(d.d_->m);
        d.d_->path = AppPaths::preferences() + u'/' + kStandardFileName;
        d.d_->registered.clear();
        d.d_->load();
    }
}

Defaults::Defaults(const QString& filePath) : d_(std::make_unique<Impl>()) {
    d_->path = filePath;
    d_->load();
}

Defaults::~Defaults() = default;

const QString& Defaults::filePath() const { return d_->path; }

void Defaults::registerDefaults(const QVariantMap& values) {
    {
        std::lock_guard l(d_->m);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            QVariant v;
            // With no error pointer to fill, a value JSON cannot write is skipped silently and the
            // other keys are still registered.
            if (normalize(it.value(), &v, nullptr)) d_->registered.insert(it.key(), v);
        }
    }
}

QVariant Defaults::object(const QString& key) const { return d_->value(key); }

bool Defaults::hasStoredValue(const QString& key) const {
    std::lock_guard l(d_->m);
    return d_->stored.contains(key);
}

QString Defaults::string(const QString& key) const {
    const QVariant v = object(key);
    if (IsString(v)) return v.toString();
    if (IsBool(v)) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (IsNumber(v)) {
        // The number is written as a one-element array and the brackets are cut off: 5 becomes
        // "[5]", and mid(1, 1) leaves "5". The text thus matches what the file would hold.
        const QByteArray text = JSON::write(QVariantList{v});
        return QString::fromUtf8(text.mid(1, text.size() - 2));
    }
    return {};
}

bool Defaults::boolean(const QString& key) const {
    const QVariant v = object(key);
    if (IsBool(v) || IsNumber(v)) return Flag(v);
    if (IsString(v)) {
        const QString s = v.toString().trimmed();
        if (s.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0 ||
            s.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
            return true;
        // The cast drops the fraction before the test, so the text "0.5" is false while "2 items"
        // is true.
        return qint64(leadingNumber(s)) != 0;
    }
    return false;
}

qint64 Defaults::integer(const QString& key) const {
    const QVariant v = object(key);
    if (IsBool(v)) return v.toBool() ? 1 : 0;
    if (IsNumber(v)) return Int(v);
    if (IsString(v)) {
        const double d = leadingNumber(v.toString());
        // std::from_chars also reads "inf" and "nan" as numbers; these have no integer form and
        // become 0.
        return std::isfinite(d) ? Int(QVariant(d)) : 0;
    }
    return 0;
}

double Defaults::real(const QString& key) const {
    const QVariant v = object(key);
    if (IsBool(v)) return v.toBool() ? 1 : 0;
    if (IsNumber(v)) return Num(v);
    if (IsString(v)) {
        const double d = leadingNumber(v.toString());
        return std::isfinite(d) ? d : 0;
    }
    return 0;
}

QVariantList Defaults::array(const QString& key) const { return Arr(object(key)); }
QVariantMap Defaults::dictionary(const QString& key) const { return Dict(object(key)); }

QStringList Defaults::stringArray(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() != QMetaType::QVariantList) return {};
    QStringList out;
    for (const QVariant& e : v.toList()) {
        // One foreign element rejects the whole array: ["a", 1] gives an empty list, not ["a"].
        if (!IsString(e)) return {};
        out << e.toString();
    }
    return out;
}

bool Defaults::set(const QString& key, const QVariant& value, Error* error) {
    if (!value.isValid()) return remove(key, error);
    QVariant v;
    if (!normalize(value, &v, error)) return false;
    {
        // The lock is held from copying the map until the copy is swapped in, file write included.
        // Otherwise two writers could start from the same map and the later one would drop the
        // other's key.
        std::lock_guard l(d_->m);
        QVariantMap next = d_->stored;
        next.insert(key, v);
        if (!d_->persist(next, error)) return false;
        d_->stored = std::move(next);
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, QVariant::fromValue<void*>(this));
    return true;
}

bool Defaults::remove(const QString& key, Error* error) {
    {
        std::lock_guard l(d_->m);
        // Removing a key that is not stored succeeds without touching the file or posting a
        // notification, even if a registered default exists for it.
        if (!d_->stored.contains(key)) return true;
        QVariantMap next = d_->stored;
        next.remove(key);
        if (!d_->persist(next, error)) return false;
        d_->stored = std::move(next);
    }
    NotificationCenter::defaultCenter().post(kDidChangeNotification, QVariant::fromValue<void*>(this));
    return true;
}

QVariantMap Defaults::dictionaryRepresentation() const {
    std::lock_guard l(d_->m);
    QVariantMap out = d_->registered;
    // insert() replaces an existing key, so registered {a: 1, b: 2} with stored {b: 3} gives {a:
    // 1, b: 3}.
    for (auto it = d_->stored.cbegin(); it != d_->stored.cend(); ++it) out.insert(it.key(), it.value());
    return out;
}

QVariantMap Defaults::persistentDomain() const {
    std::lock_guard l(d_->m);
    return d_->stored;
}

void Defaults::reload() {
    {
        std::lock_guard l(d_->m);
        d_->load();
    }
    // Posted without comparing old and new contents, so observers also hear of a reload that
    // changed nothing.
    NotificationCenter::defaultCenter().post(kDidChangeNotification, QVariant::fromValue<void*>(this));
}

}  // namespace fw
