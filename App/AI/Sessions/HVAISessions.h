#pragma once
// The on-device store of AI sessions. Each session is one JSON record file
// under Application Support "HolvaneAI/Sessions/<project>/<session>.json",
// with a small summary beside it in "index" for the session list and a
// permanent tombstone in "deleted" once removed. Nothing is kept in memory
// between calls: every call does its file work on the caller's thread under
// one process-wide recursive lock, so read, merge and write of a record are
// never interleaved with another store call.
//
// Several writers (chat, remote workspace, session list, intake) hold their
// own copies of a record; saving merges the incoming copy with the stored
// one by key group, and the counters metadataRevision and remoteRevision
// decide whose values win.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kSessionsErrorDomain = QStringLiteral("HVAISessions");
inline const QString kGeneralProject = QStringLiteral("general");
// Posted on the main queue after a save raised the stored remoteRevision;
// userInfo projectID, sessionID, remoteRevision.
inline const QString HVAISessionRemoteDidChange = QStringLiteral("HVAISessionRemoteDidChange");

// Largest record file the store reads (33 MiB) and the largest record it
// writes (32 MiB).
constexpr qint64 kSessionReadLimit = 34603008;
constexpr qint64 kSessionWriteLimit = 33554432;

class HVAISessions {
public:
    // The stored record of the session, repaired (an interrupted run without
    // a live mark becomes "interrupted"); nothing when it is missing,
    // removed, unreadable or refused. Never writes.
    static std::optional<QVariantMap> loadSession(const QString& sessionID, const QString& projectID);
    // Summaries in list order; with no project, those of every project folder.
    static QVariantList summaries(const std::optional<QString>& projectID);
    // Full records of the project in list order.
    static QVariantList sessions(const QString& projectID);
    // Writes the tombstone and deletes the record and its summary.
    static void remove(const QString& sessionID, const QString& projectID);

    // A new idle record, saved at once; returned even if that save failed.
    static QVariantMap create(const QString& projectID, const QString& title);
    // Merges the record with the stored copy and writes it.
    static bool save(const QVariantMap& record, const QString& projectID, fw::Error* error = nullptr);
    // Applies display-field changes (null removes a key) and raises
    // metadataRevision so the change wins over copies other writers hold.
    static bool saveMetadata(const QVariantMap& changes, const QString& sessionID, const QString& projectID,
                             fw::Error* error = nullptr);

    // Text attachments for a chat message from files and folders inside
    // root: {path, content, bytes, kind "text"} per file. Anything outside
    // the root, sensitive, a build product, binary, too large or holding
    // what looks like a credential is refused with the whole call (empty
    // list, error set); nothing is truncated.
    static QVariantList contextForPaths(const QVariantList& paths, const QString& root, fw::Error* error = nullptr);
};

// Helpers shared by the store's read and write sides and the archive code.
bool AIIdentifier(const QVariant& value);
QString AIStoreRoot(const QString& projectID);                       // empty for an invalid id
QString SessionPath(const QString& projectID, const QString& sessionID);  // empty when either id is invalid
QString SummaryPath(const QString& projectID, const QString& sessionID);
QString Tombstone(const QString& projectID, const QString& sessionID);
std::optional<QVariantMap> ReadJSON(const QString& path);
bool WriteJSON(const QVariant& object, const QString& path, fw::Error* error = nullptr);
std::optional<QVariantMap> Normalize(const QVariant& record, const QString& projectID);
QVariantMap MakeSummary(const QVariantMap& record, const QString& projectID);
QVariantList Sorted(QVariantList summaries);
fw::Error AIStoreError(const QString& message);

// Whether a path relative to a context root names something never attached
// (repository and build folders, key material, binaries, archives, images).
bool AIExcluded(const QString& relativePath);
// Whether the text holds a token, API key, private key or bearer credential.
bool AISensitiveText(const QString& text);

}  // namespace hvai
