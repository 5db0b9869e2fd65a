/*
 * Puts session records on disk directly, without going through the session code, and reads them
 * back for checks. WriteRecord and ReadRecordFile both find the file through hvai::SessionPath, so
 * a record goes out and comes back by the same project and id.
 */
#pragma once
// Helpers of the session tests: raw store files, readable QString output.

#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads must stand in Qt's own
// namespace when Qt is built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QVariant& v, std::ostream* os) {
    *os << fw::JSON::writeString(v, fw::JSON::SortedKeys | fw::JSON::FragmentsAllowed).toStdString();
}
QT_END_NAMESPACE

namespace sessiontest {

inline QString SessionsRoot() { return fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Sessions"); }

// Wipes the store so each test starts from nothing.
inline void ClearStore() { fw::Files::removeRecursively(SessionsRoot()); }

// Returns void because the ASSERT macros leave the function with a plain return; the calling test
// still runs on after a failure here.
inline void WriteRaw(const QString& path, const QByteArray& bytes) {
    // QFile creates the file but not its missing parent directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline void WriteRecord(const QString& project, const QVariantMap& record) {
    WriteRaw(hvai::SessionPath(project, record.value(QStringLiteral("id")).toString()), fw::JSON::write(record));
}

// A file that can't be opened reads as empty bytes, the same as an empty file.
inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A missing file gives an empty map, so a test can check for absence without an assertion failing
// here.
inline QVariantMap ReadRecordFile(const QString& project, const QString& id) {
    QFile f(hvai::SessionPath(project, id));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return fw::JSON::read(f.readAll()).toMap();
}

inline QVariantMap Message(const QString& role, const QString& content) {
    return QVariantMap{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// Both times are the same small fixed number, so a rewritten time stands out.
inline QVariantMap Record(const QString& id, const QVariantList& messages = {}) {
    return QVariantMap{{QStringLiteral("id"), id},
                       {QStringLiteral("schemaVersion"), 2},
                       {QStringLiteral("title"), QStringLiteral("T")},
                       {QStringLiteral("messages"), messages},
                       {QStringLiteral("state"), QStringLiteral("idle")},
                       {QStringLiteral("createdAt"), 100},
                       {QStringLiteral("updatedAt"), 100}};
}

}  // namespace sessiontest
