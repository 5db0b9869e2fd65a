#include "Platform/Foundation/Plist.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTimeZone>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace fw {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 kAppleEpochOffset = 978307200;
const QString kCocoa = QStringLiteral("NSCocoaErrorDomain");

struct Node {
    plist_t p = nullptr;
    ~Node() { if (p) plist_free(p); }
    plist_t take() { plist_t t = p; p = nullptr; return t; }
};

QVariant toVariant(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative values are
        // stored in two's complement, so the signed reading is the right one.
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return QVariant(qlonglong(qint64(u)));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return QVariant(QString::fromUtf8(s ? s : "", qsizetype(length)));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* d = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(d ? d : "", qsizetype(length)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // libplist splits the stored seconds towards zero and hands out the
        // fraction without its sign, so before the reference date the
        // fraction counts backwards. (Within the second after the reference
        // date the two readings cannot be told apart; the later one wins.)
        const double seconds = sec < 0 ? double(sec) - double(usec) / 1e6 : double(sec) + double(usec) / 1e6;
        const qint64 ms = qint64(std::llround((seconds + double(kAppleEpochOffset)) * 1000.0));
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(qsizetype(n));
        for (uint32_t i = 0; i < n; ++i) list.append(toVariant(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            map.insert(QString::fromUtf8(key ? key : ""), toVariant(value));
            std::free(key);
        }
        std::free(it);
        return map;
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return QVariantMap{{QStringLiteral("CF$UID"), QVariant(qlonglong(u))}};
    }
    default:
        return {};
    }
}

QString describePath(const QStringList& path) {
    return path.isEmpty() ? QStringLiteral("the top level") : path.join(QLatin1Char('.'));
}

bool utf8Bytes(const QString& s, QByteArray* out) {
    *out = s.toUtf8();
    return !out->contains('\0');
}

plist_t fromVariant(const QVariant& v, PlistFormat format, QStringList& path, Error* error) {
    auto invalid = [&](const QString& why) -> plist_t {
        fail(error, kCocoa, kPlistWriteInvalidError,
             QStringLiteral("Property list invalid at %1: %2").arg(describePath(path), why));
        return nullptr;
    };
    if (!v.isValid() || v.metaType().id() == QMetaType::Nullptr)
        return invalid(QStringLiteral("null cannot be written"));
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::Char:
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: {
        const qulonglong u = v.toULongLong();
        // Would be written as a negative number otherwise.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return invalid(QStringLiteral("integer above the signed 64-bit range"));
        return plist_new_uint(uint64_t(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString: {
        QByteArray utf8;
        if (!utf8Bytes(v.toString(), &utf8)) return invalid(QStringLiteral("string contains a NUL character"));
        return plist_new_string(utf8.constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid()) return invalid(QStringLiteral("invalid date"));
        const double seconds = double(dt.toMSecsSinceEpoch()) / 1000.0 - double(kAppleEpochOffset);
        const double whole = std::floor(seconds);
        if (whole < double(std::numeric_limits<int32_t>::min()) || whole > double(std::numeric_limits<int32_t>::max()))
            return invalid(QStringLiteral("date out of range"));
        // XML dates carry whole seconds only; cut the fraction here (towards
        // the past, as the system's own writer does) rather than leave the
        // rounding of negative times to the library.
        const int32_t usec = format == PlistFormat::XML ? 0 : int32_t(std::llround((seconds - whole) * 1e6));
        return plist_new_date(int32_t(whole), usec);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Node array{plist_new_array()};
        const QVariantList list = v.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            path.append(QString::number(i));
            plist_t item = fromVariant(list[i], format, path, error);
            path.removeLast();
            if (!item) return nullptr;
            plist_array_append_item(array.p, item);
        }
        return array.take();
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        Node dict{plist_new_dict()};
        const QVariantMap map = v.metaType().id() == QMetaType::QVariantMap ? v.toMap() : [&] {
            QVariantMap m;
            const QVariantHash h = v.toHash();
            for (auto it = h.begin(); it != h.end(); ++it) m.insert(it.key(), it.value());
            return m;
        }();
        for (auto it = map.begin(); it != map.end(); ++it) {
            QByteArray key;
            path.append(it.key());
            if (!utf8Bytes(it.key(), &key)) {
                plist_t none = invalid(QStringLiteral("key contains a NUL character"));
                path.removeLast();
                return none;
            }
            plist_t item = fromVariant(it.value(), format, path, error);
            path.removeLast();
            if (!item) return nullptr;
            plist_dict_set_item(dict.p, key.constData(), item);
        }
        return dict.take();
    }
    default:
        return invalid(QStringLiteral("values of type %1 cannot be written")
                           .arg(QString::fromLatin1(v.metaType().name())));
    }
}

}  // namespace

QVariant PlistRead(const QByteArray& bytes, Error* error, PlistFormat* format) {
    auto corrupt = [&](const QString& why) {
        fail(error, kCocoa, kPlistReadCorruptError, why);
        return QVariant();
    };
    if (bytes.isEmpty()) return corrupt(QStringLiteral("The property list is empty."));
    if (bytes.size() > qsizetype(std::numeric_limits<uint32_t>::max()))
        return corrupt(QStringLiteral("The property list is too large."));
    const bool binary = plist_is_binary(bytes.constData(), uint32_t(bytes.size())) != 0;
    Node root;
    if (binary)
        plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &root.p);
    else
        plist_from_xml(bytes.constData(), uint32_t(bytes.size()), &root.p);
    if (!root.p)
        return corrupt(binary ? QStringLiteral("The data is not a valid binary property list.")
                              : QStringLiteral("The data is not a valid XML property list."));
    if (format) *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    return toVariant(root.p);
}

QVariant PlistReadFile(const QString& path, Error* error, PlistFormat* format) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const int err = errno ? errno : EIO;
        fail(error, QStringLiteral("NSPOSIXErrorDomain"), err, file.errorString(), {{QStringLiteral("path"), path}});
        return {};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        fail(error, QStringLiteral("NSPOSIXErrorDomain"), EIO, file.errorString(), {{QStringLiteral("path"), path}});
        return {};
    }
    return PlistRead(bytes, error, format);
}

QByteArray PlistWrite(const QVariant& value, PlistFormat format, Error* error) {
    QStringList path;
    Node root{fromVariant(value, format, path, error)};
    if (!root.p) return {};
    char* out = nullptr;
    uint32_t length = 0;
    QByteArray bytes;
    if (format == PlistFormat::Binary) {
        plist_to_bin(root.p, &out, &length);
        if (out) bytes = QByteArray(out, qsizetype(length));
        plist_to_bin_free(out);
    } else {
        plist_to_xml(root.p, &out, &length);
        if (out) bytes = QByteArray(out, qsizetype(length));
        plist_to_xml_free(out);
    }
    if (bytes.isEmpty())
        fail(error, kCocoa, kPlistWriteInvalidError, QStringLiteral("The property list could not be written."));
    return bytes;
}

}  // namespace fw
