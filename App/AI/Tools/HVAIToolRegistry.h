#pragma once
// The registry of every tool the agent may be offered: one fixed declaration
// table, the user's switches (a module switch each, and per project a list
// of tools switched off), the narrowing of offered schemas to what is
// possible in the current round, and the two-phase check of every call
// against the schema the model was shown and the one it would be shown now.
// Class methods only; every method may be called from any thread.
#include "Platform/Foundation/Error.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kToolRegistryErrorDomain = QStringLiteral("Lumbra.ToolRegistry");
inline const QString kToolRegistryChangedNotification = QStringLiteral("LumbraToolRegistryChanged");
inline const QString kToolRecoveryKey = QStringLiteral("HVAIToolRecovery");

// One row of the declaration table: name, description, effect, scope, tier,
// permissionTier, approvalPolicy, requiresUserApproval (integer 1/0),
// requiresForeground (boolean), module, availability.
using HVAIToolDeclaration = QVariantMap;
// What a model round may use (projectRoot, foreground, hasSession, the ID
// lists, ...); a missing flag is false and a missing list empty.
using HVAIToolAvailability = QVariantMap;

class HVAIToolRegistry {
public:
    HVAIToolRegistry() = delete;

    // skills, mcp, browser, memory, build_queue, sandbox, remote, isolation.
    static QStringList modules();
    // The declared tool names, sorted.
    static QStringList toolNames();
    static std::optional<HVAIToolDeclaration> descriptor(const QString& name);

    // Module switches: "core" is always on, unknown names never; remote and
    // isolation are off until switched on, every other module on.
    static bool enabled(const QString& module);
    static void setEnabled(bool flag, const QString& module);

    // Tools switched off for one project (shared by every path that leads to
    // the same folder); nothing for an empty root.
    static QSet<QString> disabledTools(const QString& root);
    static void setTool(const QString& name, bool enabled, const QString& root);
    static std::optional<QString> WorkspacePreferencesKey(const QString& root);

    // The entries (declaration + offered schema) and the offered schemas of
    // a round, in the order of the candidate schemas.
    static QVariantList entries(const QVariantList& schemas, const HVAIToolAvailability& context);
    static QVariantList schemas(const QVariantList& schemas, const HVAIToolAvailability& context);
    // The app action catalog narrowed to the actions possible now.
    static QVariantMap actionCatalog(const QVariantMap& catalog, const HVAIToolAvailability& context);

    static bool Available(const std::optional<HVAIToolDeclaration>& declaration,
                          const HVAIToolAvailability& context);
    static bool ActionAvailable(const QString& action, const HVAIToolAvailability& context);

    // Checks a call {name, arguments} against the schema advertised in the
    // request that produced it and against the schema offered now. Nothing
    // runs and nothing changes; on false the error (domain
    // Lumbra.ToolRegistry, codes 1-5) carries the recovery record.
    static bool preflight(const QVariant& call, const QVariantList& advertised,
                          const HVAIToolAvailability& context, fw::Error* error = nullptr);
};

// The subset of JSON schema that tool arguments are checked with. On false
// *failure holds {parameter, rule, message}.
bool Validate(const QVariant& value, const QVariant& schema, int depth, const QString& path,
              QVariantMap* failure = nullptr);
bool Invalid(QVariantMap* failure, const QString& path, const QString& rule, const QString& message);
QString FieldPath(const QString& path, const QString& key);

}  // namespace hvai
