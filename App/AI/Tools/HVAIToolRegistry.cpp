/*
 * Decides which tools a model request may be offered and whether a returned call may run. A static
 * table of declarations is joined with the caller's availability map, the stored module switches
 * and the per-workspace disabled list; entries applies all of these to the candidate schemas and
 * narrows their enums to the IDs and actions usable now. preflight closes the loop: it validates a
 * call against the schemas that were advertised, then rebuilds them from the present state and
 * validates again. Apart from the stored switches, nothing is remembered between calls, so callers
 * must pass the advertised list and a fresh availability map each time.
 */
#include "App/AI/Tools/HVAIToolRegistry.h"

#include "App/AI/Context/HVAIToolHelpers.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace hvai {
namespace {

// One row declares a group of tools that share the same policy; Declarations expands it to one
// entry per name. Names must stay unique across rows, because a later insert of the same name
// would replace the earlier one.
struct Row {
    QStringList tools;
    const char* effect;
    const char* scope;
    // Tier C gets extra gates in Available: it is refused during remote execution, and its rules
    // need isolation enabled, an approval path, a session that isn't read-only and at least one
    // enrolled ID.
    const char* tier;
    // Anything other than "none" makes requiresUserApproval 1, so "existing" and "every_call"
    // differ in approvalPolicy but not in that flag.
    const char* approval;
    bool foreground;
    // Must be "core" or one of the names in modules(); enabled() answers false for any other text,
    // which would hide the tool for good.
    const char* module;
    // Selects the branch in Available that reads the availability map. A new word here needs a
    // matching branch there, otherwise the tool falls through to false and is not offered.
    const char* availability;
};

const QList<Row>& Rows() {
    // Allocated once and deliberately never freed, so the reference stays valid even for code that
    // runs during static destruction. The other tables here use the same pattern.
    static const QList<Row>& rows = *new QList<Row>{
        {{"read_development_guide", "read_app_state", "search_tools"}, "read", "app_public_state", "A", "none", false, "core", "always"},
        {{"update_plan"}, "transcript", "current_session_plan", "A", "none", false, "core", "session"},
        {{"read_context"}, "read", "current_session_history", "A", "none", false, "core", "session"},
        {{"set_app_settings"}, "write", "declared_app_preferences", "A", "existing", true, "core", "always"},
        {{"app_action"}, "mixed", "declared_app_actions", "A", "existing", false, "core", "actions"},
        {{"list_projects"}, "read", "local_project_index", "A", "none", false, "core", "bridge"},
        {{"create_project", "clone_project", "select_project"}, "write", "confirmed_workspace", "A", "existing", true, "core", "bridge"},
        {{"list_files", "read_file", "search_text", "list_symbols", "read_project_config", "git_status", "git_diff", "git_history"},
         "read", "current_project", "A", "none", false, "core", "project"},
        {{"propose_patch", "propose_config_change", "propose_build_settings"}, "read", "current_project_proposal", "A", "none", false, "core", "project"},
        {{"apply_approved_patch", "create_directory", "create_file", "request_delete", "prepare_project", "git_stage",
          "git_save_version", "git_download_updates", "git_upload", "download_file", "extract_archive"},
         "write", "current_project", "A", "existing", false, "core", "project"},
        {{"list_builds", "read_diagnostics", "list_artifacts"}, "read", "current_project_builds", "A", "none", false, "core", "projectBridge"},
        {{"clean_builds", "cancel_build"}, "write", "current_project_builds", "A", "existing", false, "core", "projectBridge"},
        {{"build_project"}, "write", "current_project_build", "A", "existing", false, "core", "compiler"},
        {{"binary_inspect", "binary_obfuscation_scan"}, "read", "selected_staged_binary", "A", "none", false, "core", "binary"},
        {{"classdump_export"}, "read", "selected_staged_ipa_derived_output", "A", "none", false, "core", "ipa"},
        {{"classdump_headers"}, "read", "selected_local_headers", "A", "none", false, "core", "headers"},
        {{"web_read", "web_search", "github_query"}, "read", "public_web", "A", "none", false, "core", "web"},
        {{"sandbox_install_tools", "sandbox_process_start", "sandbox_process_write", "sandbox_process_resize", "sandbox_process_stop"},
         "write", "session_linux_process", "A", "existing", false, "sandbox", "sandbox"},
        {{"sandbox_process_read", "sandbox_process_list", "sandbox_files"}, "read", "session_linux_process", "A", "none", false, "sandbox", "sandbox"},
        {{"sandbox_preview"}, "read", "session_owned_loopback_http", "A", "none", true, "sandbox", "sandbox"},
        {{"sandbox_reverse"}, "mixed", "selected_binary_in_session_linux", "A", "existing", false, "sandbox", "sandbox"},
        {{"sandbox_browser"}, "mixed", "session_owned_loopback_http", "A", "existing", true, "sandbox", "sandbox"},
        {{"sandbox_execute", "sandbox_import_attachment", "sandbox_export_file"}, "write", "session_linux_sandbox", "A", "existing", false, "sandbox", "sandbox"},
        {{"agent_skill_read"}, "read", "project_or_bundled_skill_text", "A", "none", false, "skills", "skills"},
        {{"web_browse"}, "mixed", "ephemeral_public_web", "A", "existing", true, "browser", "browser"},
        {{"agent_memory_append"}, "write", "confirmed_local_daily_note", "A", "every_call", true, "memory", "always"},
        {{"agent_memory_read"}, "read", "project_or_local_MEMORY.md", "A", "none", false, "memory", "always"},
        {{"subtask_task"}, "mixed", "current_project_child_tasks", "A", "existing", false, "build_queue", "projectBridge"},
        {{"agent_build_tasks"}, "read", "current_project_tasks", "A", "none", false, "build_queue", "projectBridge"},
        {{"read_attachment"}, "read", "selected_attachment_or_live_directory_grant", "B", "none", false, "core", "attachment"},
        {{"remote_workspace_status"}, "read", "explicitly_enabled_remote_service", "B", "none", false, "remote", "remote"},
        {{"vuze_current_context"}, "read", "paired_VUZE_selected_object", "B", "none", false, "core", "vuzeContext"},
        {{"vuze_live_read"}, "read", "paired_VUZE_live_runtime", "B", "none", false, "core", "vuzeLive"},
        {{"vuze_sensitive_read"}, "read", "paired_VUZE_sensitive_content", "B", "every_call", false, "core", "vuzeLive"},
        {{"vuze_control"}, "write", "paired_VUZE_bounded_controls", "B", "every_call", false, "core", "vuzeLive"},
        {{"target_app_metadata"}, "read", "one_native_enrolled_app_Info.plist", "C", "every_call", true, "isolation", "targetApp"},
        {{"own_plugin_logs"}, "read", "one_native_enrolled_own_plugin_log", "C", "every_call", true, "isolation", "pluginLog"},
    };
    return rows;
}

// The table, built once; concurrent first callers see one table.
const QMap<QString, HVAIToolDeclaration>& Declarations() {
    static const QMap<QString, HVAIToolDeclaration>& table = *new QMap<QString, HVAIToolDeclaration>([] {
        QMap<QString, HVAIToolDeclaration> t;
        for (const Row& row : Rows()) {
            for (const QString& name : row.tools) {
                const QString approval = QString::fromLatin1(row.approval);
                // The description built here is a placeholder, for example "git_diff (read;
                // current_project)"; entries replaces it with the text of the schema being
                // offered. The tier is stored under both tier and permissionTier, so the two have
                // to change together.
                t.insert(name, HVAIToolDeclaration{
                                   {"name", name},
                                   {"description", QStringLiteral("%1 (%2; %3)").arg(name, row.effect, row.scope)},
                                   {"effect", QString::fromLatin1(row.effect)},
                                   {"scope", QString::fromLatin1(row.scope)},
                                   {"tier", QString::fromLatin1(row.tier)},
                                   {"permissionTier", QString::fromLatin1(row.tier)},
                                   {"approvalPolicy", approval},
                                   {"requiresUserApproval", qint64(approval == QLatin1String("none") ? 0 : 1)},
                                   {"requiresForeground", row.foreground},
                                   {"module", QString::fromLatin1(row.module)},
                                   {"availability", QString::fromLatin1(row.availability)},
                               });
            }
        }
        return t;
    }());
    return table;
}

// Links a tool argument to the availability list that holds its allowed values: argument names the
// schema property, key names the list.
struct IDParameter {
    const char* argument;
    const char* key;
};

// Tools whose argument must be an ID handed out by the app. entries writes the current list into
// that argument's enum, and Validate then rejects any other ID. For example, with binaryIDs
// holding b1 and b2, binary_inspect accepts a binary_id of b1 or b2 only. Each of these tools also
// needs a non-empty list in Available, so the enum written is not empty.
const QMap<QString, IDParameter>& IDParameters() {
    static const QMap<QString, IDParameter>& table = *new QMap<QString, IDParameter>{
        {"agent_skill_read", {"id", "skillIDs"}},
        {"binary_inspect", {"binary_id", "binaryIDs"}},
        {"binary_obfuscation_scan", {"binary_id", "binaryIDs"}},
        {"classdump_export", {"input_id", "ipaIDs"}},
        {"classdump_headers", {"job_id", "headerIDs"}},
        {"own_plugin_logs", {"target_id", "pluginLogIDs"}},
        {"read_attachment", {"id", "attachmentIDs"}},
        {"sandbox_import_attachment", {"id", "attachmentIDs"}},
        {"sandbox_reverse", {"binary_id", "binaryIDs"}},
        {"target_app_metadata", {"target_id", "targetAppIDs"}},
    };
    return table;
}

// Actions that work on the current session; ActionAvailable drops them when the map has no
// session. open_model_controls, open_permissions and choose_attachment need the foreground as
// well, through the separate check there.
const QSet<QString>& SessionBoundActions() {
    static const QSet<QString>& s = *new QSet<QString>{"session_info",      "session_rename",      "session_pin",
                                    "list_session_files", "read_session_file",   "open_model_controls",
                                    "open_permissions",   "choose_attachment"};
    return s;
}

// Guards the read, change and write back of the disabled list in setTool. It is not recursive, and
// setTool calls disabledTools while holding it, so disabledTools must not take it.
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}

bool Truth(const HVAIToolAvailability& c, const char* key) { return fw::Flag(c.value(QString::fromLatin1(key))); }
QVariantList IDs(const HVAIToolAvailability& c, const QString& key) { return fw::Arr(c.value(key)); }
bool HasIDs(const HVAIToolAvailability& c, const char* key) { return !IDs(c, QString::fromLatin1(key)).isEmpty(); }

// The prefix is part of the stored preference name. Changing it would make each saved module
// switch look unset and send enabled() back to its defaults.
QString ModuleKey(const QString& module) { return QStringLiteral("Lumbra.Tools.v1.") + module; }

// Equality of JSON values: numbers by value, booleans apart from numbers.
bool JSONEqual(const QVariant& a, const QVariant& b) {
    // Booleans are settled before numbers so that true never matches 1. If only one side is a
    // boolean, the answer is already false.
    if (fw::IsBool(a) || fw::IsBool(b)) return fw::IsBool(a) && fw::IsBool(b) && a.toBool() == b.toBool();
    // Both sides are compared as doubles, so an enum value of 3 matches an argument that was
    // parsed as 3.0.
    if (fw::IsNumber(a) || fw::IsNumber(b)) return fw::IsNumber(a) && fw::IsNumber(b) && a.toDouble() == b.toDouble();
    if (fw::IsString(a) || fw::IsString(b)) return fw::IsString(a) && fw::IsString(b) && a.toString() == b.toString();
    // An invalid variant and a null one count as the same JSON null.
    const bool aNull = !a.isValid() || a.isNull(), bNull = !b.isValid() || b.isNull();
    if (aNull || bNull) return aNull && bNull;
    if (a.typeId() == QMetaType::QVariantList && b.typeId() == QMetaType::QVariantList) {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size()) return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!JSONEqual(x[i], y[i])) return false;
        return true;
    }
    if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        // Map keys come out sorted, so the order in which the members were written plays no part.
        // Once the key lists are equal, the lookups below cannot miss.
        if (x.keys() != y.keys()) return false;
        for (auto it = x.begin(); it != x.end(); ++it)
            if (!JSONEqual(it.value(), y.value(it.key()))) return false;
        return true;
    }
    return false;
}

// Writes a schema bound for an error message without a needless fraction: 4096.0 gives "4096" and
// 0.5 gives "0.5".
QString BoundText(const QVariant& bound) {
    const double d = bound.toDouble();
    // The size limit stays just below the largest qint64, about 9.22e18, because converting a
    // larger double to qint64 is undefined. Bounds beyond it are printed as floating point.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

bool IsDict(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }
// A list holding only strings may arrive as a QStringList rather than a QVariantList; both count
// as a JSON array here.
bool IsList(const QVariant& v) { return v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList; }

// Builds the error for a refused call and passes back the result of fw::fail. The recovery map
// lets the caller tell a malformed call from a lost permission, and records that nothing was
// executed. failure is null when the refusal did not come from Validate; otherwise its parameter
// and rule are copied in.
bool PreflightError(fw::Error* error, int code, const QString& tool, const QString& reason, const QString& phase,
                    const QVariantMap* failure, const QString& message, const QString& nextAction) {
    QVariantMap recovery{{"tool", tool},   {"reason", reason},         {"phase", phase},
                         {"executed", false}, {"nextAction", nextAction}};
    if (failure) {
        recovery.insert("parameter", failure->value("parameter"));
        recovery.insert("rule", failure->value("rule"));
    }
    // Set only for malformed arguments, where asking the user for permission would not help.
    if (reason == QLatin1String("invalid_arguments")) recovery.insert("requiresUserAuthorization", false);
    return fw::fail(error, kToolRegistryErrorDomain, code, message, {{kToolRecoveryKey, recovery}});
}

// Returns the first match, in line with entries, which also keeps the first of several schemas
// with one name.
std::optional<QVariantMap> FirstSchemaNamed(const QVariantList& schemas, const QString& name) {
    for (const QVariant& s : schemas) {
        const QVariantMap m = fw::Dict(s);
        if (fw::IsString(m.value("name")) && m.value("name").toString() == name) return m;
    }
    return std::nullopt;
}

}  // namespace

// The modules a user can switch. "core" is left out on purpose: enabled() answers true for it
// before looking here, and setEnabled ignores it, so it cannot be turned off.
QStringList HVAIToolRegistry::modules() {
    return {"skills", "mcp", "browser", "memory", "build_queue", "sandbox", "remote", "isolation"};
}

QStringList HVAIToolRegistry::toolNames() {
    return Declarations().keys();  // QMap keys come sorted by ordinary comparison
}

// Returns a copy, so entries can alter a declaration without touching the shared table. Names that
// are not in the table, such as MCP tools, give nullopt.
std::optional<HVAIToolDeclaration> HVAIToolRegistry::descriptor(const QString& name) {
    const auto& t = Declarations();
    auto it = t.find(name);
    if (it == t.end()) return std::nullopt;
    return it.value();
}

bool HVAIToolRegistry::enabled(const QString& module) {
    if (module == QLatin1String("core")) return true;
    if (!modules().contains(module)) return false;
    // A stored choice wins over the default. Only when nothing is stored does the last line apply,
    // which starts remote and isolation off and the other modules on.
    const QVariant stored = fw::Defaults::standard().object(ModuleKey(module));
    if (stored.isValid() && !stored.isNull()) return fw::Defaults::standard().boolean(ModuleKey(module));
    return module != QLatin1String("remote") && module != QLatin1String("isolation");
}

void HVAIToolRegistry::setEnabled(bool flag, const QString& module) {
    if (!modules().contains(module)) return;
    fw::Defaults::standard().set(ModuleKey(module), flag);
    fw::NotificationCenter::defaultCenter().post(kToolRegistryChangedNotification, module);
}

// Names the preference that holds one workspace's disabled tools. The path is standardized and its
// symlinks are resolved before hashing, so a folder reached through a link and the same folder
// reached directly share one list. Without a root there is no key: disabledTools then returns an
// empty set and setTool does nothing.
std::optional<QString> HVAIToolRegistry::WorkspacePreferencesKey(const QString& root) {
    if (root.isEmpty()) return std::nullopt;
    const QString resolved = fw::Files::resolvingSymlinksInPath(fw::Files::standardizingPath(root));
    return QStringLiteral("Lumbra.DisabledTools.v1.") + fw::Sha256Hex(resolved);
}

// Reads the disabled tools of one workspace, mapping each stored name to its current one. It can
// also write: if any name was mapped, the list is saved again, so later reads find nothing to
// convert. An old and a new name for the same tool collapse into one set entry.
QSet<QString> HVAIToolRegistry::disabledTools(const QString& root) {
    const auto key = WorkspacePreferencesKey(root);
    if (!key) return {};
    QSet<QString> out;
    bool renamed = false;
    for (const QString& s : fw::Strings(fw::Defaults::standard().object(*key))) {
        const QString name = HVAICurrentInspectorName(s);
        renamed |= name != s;
        out.insert(name);
    }
    if (renamed) {
        // Switches saved under the inspector tools' earlier names are stored
        // once under today's names.
        QStringList sorted(out.begin(), out.end());
        // A QSet has no fixed iteration order; sorting makes the stored list the same for the same
        // set of tools.
        std::sort(sorted.begin(), sorted.end());
        fw::Defaults::standard().set(*key, QVariant(sorted).toList());
    }
    return out;
}

// Stores exceptions only: switching a tool on removes its name, switching it off adds it. A
// missing root or a name outside the table returns before anything is written or posted, so MCP
// tools cannot be switched here.
void HVAIToolRegistry::setTool(const QString& name, bool on, const QString& root) {
    {
        std::lock_guard<std::mutex> lock(RegistryLock());
        const auto key = WorkspacePreferencesKey(root);
        if (!key || !descriptor(name)) return;
        QSet<QString> set = disabledTools(root);
        if (on) set.remove(name);
        else set.insert(name);
        QStringList sorted(set.begin(), set.end());
        std::sort(sorted.begin(), sorted.end());
        fw::Defaults::standard().set(*key, QVariant(sorted).toList());
    }
    // Posted after the lock's scope has closed, so an observer that runs inside the post can call
    // setTool again without a deadlock.
    fw::NotificationCenter::defaultCenter().post(kToolRegistryChangedNotification, root);
}

// Answers whether a declared tool can be used in the given state. The checks common to all tools
// come first (module switch, tier, foreground), and then the availability word picks one rule. A
// missing declaration or an unknown word gives false, so a tool is shown only if some rule admits
// it.
bool HVAIToolRegistry::Available(const std::optional<HVAIToolDeclaration>& declaration,
                                 const HVAIToolAvailability& c) {
    if (!declaration) return false;
    const HVAIToolDeclaration& d = *declaration;
    if (!enabled(fw::Str(d, "module"))) return false;
    if (fw::Str(d, "tier") == QLatin1String("C") && Truth(c, "remoteExecution")) return false;
    if (fw::Flag(d, "requiresForeground") && !Truth(c, "foreground")) return false;
    const QString rule = fw::Str(d, "availability");
    const QString name = fw::Str(d, "name");
    if (rule == "always" || rule == "actions") return true;
    if (rule == "session") return Truth(c, "hasSession");
    if (rule == "bridge") return Truth(c, "hasBridge");
    if (rule == "project") return Truth(c, "hasProject");
    if (rule == "projectBridge") return Truth(c, "hasProject") && Truth(c, "hasBridge");
    if (rule == "compiler") return Truth(c, "hasProject") && Truth(c, "hasBridge") && Truth(c, "compilerAvailable");
    if (rule == "binary") return HasIDs(c, "binaryIDs");
    if (rule == "ipa") return HasIDs(c, "ipaIDs");
    if (rule == "headers") return HasIDs(c, "headerIDs");
    if (rule == "attachment") return HasIDs(c, "attachmentIDs");
    if (rule == "web") return Truth(c, "webEnabled");
    if (rule == "browser") return Truth(c, "webEnabled") && Truth(c, "browserAvailable");
    if (rule == "skills") return HasIDs(c, "skillIDs");
    if (rule == "remote") return Truth(c, "remoteAvailable");
    if (rule == "vuzeContext") return Truth(c, "vuzeContextAvailable");
    // A read-only state blocks only the tools here that are not pure reads: vuze_control is
    // hidden, while vuze_live_read and vuze_sensitive_read remain.
    if (rule == "vuzeLive")
        return Truth(c, "vuzeLiveAvailable") && (fw::Str(d, "effect") == QLatin1String("read") || !Truth(c, "readOnly"));
    // The common sandbox conditions apply to its reading tools too, so a read-only state or a
    // missing approval path hides the whole group. Two tools also need something to work on: an
    // attachment to import, or a binary to examine.
    if (rule == "sandbox") {
        if (!Truth(c, "sandboxAvailable") || !Truth(c, "hasSession") || !Truth(c, "hasApproval") || Truth(c, "readOnly"))
            return false;
        if (name == QLatin1String("sandbox_import_attachment")) return HasIDs(c, "attachmentIDs");
        if (name == QLatin1String("sandbox_reverse")) return HasIDs(c, "binaryIDs");
        return true;
    }
    // Handles the targetApp and pluginLog rules, which have no branch of their own above. Each
    // looks only at its own list, so an enrolled log does not make target_app_metadata available.
    if (fw::Str(d, "tier") == QLatin1String("C"))
        return Truth(c, "isolationEnabled") && !Truth(c, "readOnly") && Truth(c, "hasApproval") &&
               HasIDs(c, rule == QLatin1String("targetApp") ? "targetAppIDs" : "pluginLogIDs");
    if (rule == "mcp") return fw::Strings(c.value("mcpNames")).contains(name);
    return false;
}

// Filters single actions, both for the app_action enum and for actionCatalog. Each test can only
// refuse, so an action matching several must pass them all: open_permissions needs the foreground
// and a session. An action matching none is allowed.
bool HVAIToolRegistry::ActionAvailable(const QString& action, const HVAIToolAvailability& c) {
    if (action.startsWith(QLatin1String("git_")) && !Truth(c, "hasProject")) return false;
    if ((action.startsWith(QLatin1String("open_")) || action == QLatin1String("choose_attachment")) &&
        !Truth(c, "foreground"))
        return false;
    if (SessionBoundActions().contains(action) && !Truth(c, "hasSession")) return false;
    return true;
}

// Turns candidate schemas into the tools on offer, each a declaration with its narrowed schema
// attached. Candidates that are not maps, have no string name, are disabled or fail Available are
// skipped, and the input order is kept.
QVariantList HVAIToolRegistry::entries(const QVariantList& schemas, const HVAIToolAvailability& c) {
    const QSet<QString> disabled = disabledTools(fw::Str(c, "projectRoot"));
    const QStringList mcpNames = fw::Strings(c.value("mcpNames"));
    const QStringList mcpConfirm = fw::Strings(c.value("mcpConfirmNames"));
    QVariantList result;
    QSet<QString> seen;
    for (const QVariant& item : schemas) {
        if (!IsDict(item)) continue;
        const QVariantMap schema = item.toMap();
        if (!fw::IsString(schema.value("name"))) continue;
        const QString name = schema.value("name").toString();
        if (disabled.contains(name) || seen.contains(name)) continue;
        // Marked before the availability checks, so the first schema of a name decides: if it is
        // refused, a later duplicate is not tried in its place.
        seen.insert(name);
        std::optional<HVAIToolDeclaration> decl = descriptor(name);
        const bool isMCP = name.startsWith(QLatin1String("mcp_"));
        // MCP tools have no table row, so a declaration is made up here, but only for names the
        // caller lists in mcpNames. An mcp_ name missing from that list stays undeclared and
        // Available refuses it.
        if (!decl && isMCP && mcpNames.contains(name)) {
            decl = HVAIToolDeclaration{{"name", name},          {"effect", "read"},
                                       {"scope", "user_allowed_MCP_query"}, {"tier", "A"},
                                       {"permissionTier", "A"}, {"approvalPolicy", "none"},
                                       {"requiresUserApproval", false}, {"requiresForeground", false},
                                       {"module", "mcp"},       {"availability", "mcp"}};
        }
        // Tools that need confirmation have their read declaration raised to a control one. They
        // are dropped when the state is read-only or has no approval path, since no one could then
        // confirm them.
        if (decl && isMCP && mcpConfirm.contains(name)) {
            decl->insert("effect", "control");
            decl->insert("scope", "user_enabled_MCP_service");
            decl->insert("approvalPolicy", "confirmation");
            decl->insert("requiresUserApproval", true);
            if (Truth(c, "readOnly") || !Truth(c, "hasApproval")) continue;
        }
        if (!Available(decl, c)) continue;

        QVariantMap offered = schema;
        QVariantMap parameters = fw::Dict(schema, "parameters");
        const bool hadProperties = IsDict(parameters.value("properties"));
        QVariantMap properties = fw::Dict(parameters, "properties");
        if (IDParameters().contains(name)) {
            const IDParameter p = IDParameters().value(name);
            QVariantMap arg = fw::Dict(properties, QString::fromLatin1(p.argument));
            // Replaces any enum the candidate schema carried, so the allowed IDs come from the
            // present state and not from the time the schema was made.
            arg.insert("enum", IDs(c, QString::fromLatin1(p.key)));
            properties.insert(QString::fromLatin1(p.argument), arg);
        }
        if (name == QLatin1String("app_action")) {
            QVariantMap action = fw::Dict(properties, "action");
            QVariantList kept;
            for (const QVariant& a : fw::Arr(action, "enum"))
                if (fw::IsString(a) && ActionAvailable(a.toString(), c)) kept.append(a);
            // With no action left there is nothing valid to call, so the whole tool is withheld.
            // An action parameter without an enum ends here as well.
            if (kept.isEmpty()) continue;
            action.insert("enum", kept);
            properties.insert("action", action);
        }
        // A schema that came without a properties map is offered as it was rather than being given
        // one.
        if (hadProperties) {
            parameters.insert("properties", properties);
            offered.insert("parameters", parameters);
        }
        HVAIToolDeclaration entry = *decl;
        entry.insert("description", fw::Str(schema, "description"));
        entry.insert("schema", offered);
        result.append(entry);
    }
    return result;
}

QVariantList HVAIToolRegistry::schemas(const QVariantList& candidates, const HVAIToolAvailability& c) {
    QVariantList out;
    for (const QVariant& e : entries(candidates, c)) out.append(e.toMap().value("schema"));
    return out;
}

// Returns the catalog with unavailable actions removed and policy fields added to the rest; its
// other top-level keys pass through. It uses the same ActionAvailable test as entries, so the
// catalog and the app_action enum agree for the same state.
QVariantMap HVAIToolRegistry::actionCatalog(const QVariantMap& catalog, const HVAIToolAvailability& c) {
    QVariantMap out = catalog;
    const QVariantMap actions = fw::Dict(catalog, "actions");
    QVariantMap kept;
    for (auto it = actions.begin(); it != actions.end(); ++it) {
        const QString name = it.key();
        if (!ActionAvailable(name, c)) continue;
        QVariantMap d = fw::Dict(it.value());
        d.insert("tier", "A");
        d.insert("scope", name.startsWith(QLatin1String("git_")) ? "current_project" : "declared_app_action");
        // Only a real boolean in mutates is taken over; a missing value or one of another type
        // gives false.
        d.insert("requiresUserApproval", fw::IsBool(d.value("mutates")) ? d.value("mutates").toBool() : false);
        d.insert("requiresForeground",
                 qint64(name.startsWith(QLatin1String("open_")) || name == QLatin1String("choose_attachment") ? 1 : 0));
        kept.insert(name, d);
    }
    out.insert("actions", kept);
    return out;
}

// Records why a value was refused and returns false, so Validate can report and leave in one
// statement. failure may be null when the caller wants only the verdict.
bool Invalid(QVariantMap* failure, const QString& path, const QString& rule, const QString& message) {
    if (failure)
        *failure = QVariantMap{{"parameter", path.isEmpty() ? QStringLiteral("arguments") : path},
                               {"rule", rule},
                               {"message", message}};
    return false;
}

// Adds a member name to the path shown in errors, as in "arguments.files[2].name". Keys are chosen
// by the caller of the tool, so a long one is cut: 70 characters become the first 64 and an
// ellipsis.
QString FieldPath(const QString& path, const QString& key) {
    const QString k = key.size() > 64 ? key.left(64) + QStringLiteral("…") : key;
    return path + QLatin1Char('.') + k;
}

// Checks a value against the subset of JSON Schema used by the tools and stops at the first
// failure, leaving its path and rule in failure. The enum is tested before the type, and type then
// selects a single branch. Keywords that are not read here have no effect.
bool Validate(const QVariant& value, const QVariant& schemaValue, int depth, const QString& path,
              QVariantMap* failure) {
    // The top-level arguments are depth 0, and each array item or object member adds one, so
    // values at depth 16 are still checked and depth 17 is refused. This bounds the recursion.
    if (depth > 16) return Invalid(failure, path, "depth", QStringLiteral("参数嵌套层级超过上限 16"));
    // No schema means no restriction. Array items without an items schema and undeclared members
    // that are permitted both end here.
    if (!IsDict(schemaValue)) return true;
    const QVariantMap schema = schemaValue.toMap();
    const QString type = fw::Str(schema, "type");
    if (IsList(schema.value("enum"))) {
        bool found = false;
        for (const QVariant& e : schema.value("enum").toList())
            if (JSONEqual(e, value)) { found = true; break; }
        if (!found) return Invalid(failure, path, "enum", QStringLiteral("必须使用本轮工具声明中的可选值或已下发 ID"));
    }
    // Reads one size limit into the shared bound variable. It returns false if the keyword is
    // absent or not a number, which skips that check; a negative limit counts as 0.
    auto unsignedBound = [&](const char* key, qint64* out) {
        const QVariant b = schema.value(QString::fromLatin1(key));
        if (!fw::IsNumber(b)) return false;
        *out = std::max<qint64>(0, fw::Int(b));
        return true;
    };
    qint64 bound = 0;
    if (type == "string") {
        if (!fw::IsString(value)) return Invalid(failure, path, "type", QStringLiteral("必须是字符串"));
        // Counts UTF-16 units, as the messages say, so one emoji outside the basic plane uses 2 of
        // the allowed length.
        const qint64 len = value.toString().size();
        if (unsignedBound("minLength", &bound) && len < bound)
            return Invalid(failure, path, "minLength",
                           QStringLiteral("长度不得少于 %1 个 UTF-16 单位").arg(BoundText(schema.value("minLength"))));
        if (unsignedBound("maxLength", &bound) && len > bound)
            return Invalid(failure, path, "maxLength",
                           QStringLiteral("长度不得超过 %1 个 UTF-16 单位").arg(BoundText(schema.value("maxLength"))));
        return true;
    }
    if (type == "boolean") {
        if (!fw::IsBool(value)) return Invalid(failure, path, "type", QStringLiteral("必须是布尔值"));
        return true;
    }
    if (type == "number" || type == "integer") {
        const bool integer = type == "integer";
        const QString message = integer ? QStringLiteral("必须是整数，不能使用布尔值或小数")
                                        : QStringLiteral("必须是有限数值，不能使用布尔值");
        if (!fw::IsNumber(value)) return Invalid(failure, path, "type", message);
        const double d = value.toDouble();
        // The finite test comes first, because infinity equals its own floor and would otherwise
        // pass as an integer. Whole values such as 3.0 are accepted as integers; 3.5 is not.
        if (!std::isfinite(d) || (integer && d != std::floor(d))) return Invalid(failure, path, "type", message);
        if (fw::IsNumber(schema.value("minimum")) && d < schema.value("minimum").toDouble())
            return Invalid(failure, path, "minimum",
                           QStringLiteral("必须大于或等于 %1").arg(BoundText(schema.value("minimum"))));
        if (fw::IsNumber(schema.value("maximum")) && d > schema.value("maximum").toDouble())
            return Invalid(failure, path, "maximum",
                           QStringLiteral("必须小于或等于 %1").arg(BoundText(schema.value("maximum"))));
        return true;
    }
    if (type == "array") {
        if (!IsList(value)) return Invalid(failure, path, "type", QStringLiteral("必须是数组"));
        const QVariantList items = value.toList();
        if (unsignedBound("minItems", &bound) && items.size() < bound)
            return Invalid(failure, path, "minItems", QStringLiteral("至少需要 %1 项").arg(BoundText(schema.value("minItems"))));
        if (unsignedBound("maxItems", &bound) && items.size() > bound)
            return Invalid(failure, path, "maxItems", QStringLiteral("最多允许 %1 项").arg(BoundText(schema.value("maxItems"))));
        for (qsizetype i = 0; i < items.size(); ++i)
            if (!Validate(items[i], schema.value("items"), depth + 1, path + QStringLiteral("[%1]").arg(i), failure))
                return false;
        return true;
    }
    if (type == "object") {
        if (!IsDict(value)) return Invalid(failure, path, "type", QStringLiteral("必须是 JSON 对象"));
        const QVariantMap object = value.toMap();
        if (unsignedBound("minProperties", &bound) && object.size() < bound)
            return Invalid(failure, path, "minProperties",
                           QStringLiteral("至少需要 %1 个字段").arg(BoundText(schema.value("minProperties"))));
        for (const QVariant& r : fw::Arr(schema, "required")) {
            if (!fw::IsString(r)) continue;
            const QString name = r.toString();
            const QVariant member = object.value(name);
            // A required member that is present but null counts as missing, so a call cannot
            // satisfy the rule with an explicit null.
            if (!object.contains(name) || !member.isValid() || member.isNull())
                return Invalid(failure, FieldPath(path, name), "required", QStringLiteral("缺少必填字段"));
        }
        const QVariantMap properties = fw::Dict(schema, "properties");
        // Members outside properties are refused only when additionalProperties is exactly false.
        // If it is a map, they are validated against that map; if it is absent or true, they are
        // accepted.
        const QVariant additional = schema.value("additionalProperties");
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString memberPath = FieldPath(path, it.key());
            if (properties.contains(it.key())) {
                if (!Validate(it.value(), properties.value(it.key()), depth + 1, memberPath, failure)) return false;
            } else if (fw::IsBool(additional) && !additional.toBool()) {
                return Invalid(failure, memberPath, "additionalProperties",
                               QStringLiteral("该字段未在工具参数中声明，请移除"));
            } else if (!Validate(it.value(), IsDict(additional) ? additional : QVariant(), depth + 1, memberPath,
                                 failure)) {
                return false;
            }
        }
        return true;
    }
    // Reached when type is missing or not one handled above; the value has then passed the enum
    // test, if there was one, and nothing more is asked of it.
    return true;
}

// Checks a call just before it runs and returns true only if it fits both the advertised schemas
// and the present state. Codes 1 to 5 follow the order of the checks: malformed call, tool not
// advertised, bad arguments, tool no longer available, scope changed. It runs nothing itself, so
// each refusal can state that the call was not executed.
bool HVAIToolRegistry::preflight(const QVariant& call, const QVariantList& advertised,
                                 const HVAIToolAvailability& context, fw::Error* error) {
    if (!IsDict(call) || !fw::IsString(call.toMap().value("name")) || !IsDict(call.toMap().value("arguments")))
        return PreflightError(error, 1, QString(), "invalid_arguments", "advertised", nullptr,
                              QStringLiteral("工具名称或参数格式有误；参数必须是 JSON 对象。未执行，无需重新授权。"),
                              QStringLiteral("Correct the tool name and JSON argument object; do not request user "
                                             "authorization for a formatting error."));
    const QString name = call.toMap().value("name").toString();
    const QVariant arguments = call.toMap().value("arguments");
    // advertised has to be the list sent with this request; a name known only from an earlier turn
    // is refused here even if the tool exists.
    const auto shown = FirstSchemaNamed(advertised, name);
    if (!shown)
        return PreflightError(error, 2, QString(), "tool_not_advertised", "advertised", nullptr,
                              QStringLiteral("此工具未在本轮下发，未执行。请只使用当前请求提供的工具，不要重放历史工具调用。"),
                              QStringLiteral("Use only currently advertised tool schemas; do not replay an old call "
                                             "or ask for unrelated authorization."));
    QVariantMap failure;
    if (!Validate(arguments, shown->value("parameters"), 0, QStringLiteral("arguments"), &failure)) {
        const QString hint =
            name == QLatin1String("read_context")
                ? QStringLiteral("此工具只回读当前会话原文。原始分页的 limit 可省略（默认 4096），或使用 1–4096 的整数；"
                                 "offset 从 0 开始，续读使用返回的 next_offset。文本字段模式使用 field、start_line、"
                                 "line_count、column，max_chars 为 1–16384 的整数；预算紧张时建议 512–1024，不能与 "
                                 "offset/limit 混用。")
                : QStringLiteral("请按本轮工具声明修正参数后重试。");
        const QString parameter = fw::Str(failure, "parameter");
        return PreflightError(
            error, 3, name, "invalid_arguments", "advertised", &failure,
            QStringLiteral("工具 %1 参数不符合声明：%2 %3。未执行；这是参数校验失败，无需重新授权。%4")
                .arg(name, parameter, fw::Str(failure, "message"), hint),
            QStringLiteral("Correct %1 to match the advertised schema and retry this tool only. Do not replay "
                           "completed side effects or request authorization to fix an argument error. %2")
                .arg(parameter, hint));
    }
    // Runs the advertised schemas through entries again with the current map, so switches, IDs and
    // capabilities that changed since the request take effect.
    const auto current = FirstSchemaNamed(schemas(advertised, context), name);
    if (!current)
        return PreflightError(
            error, 4, name, "tool_unavailable", "current", nullptr,
            QStringLiteral("工具 %1 当前不可用：设备能力、会话、开关或授权状态已变化。未执行；请检查对应状态后使用新一轮工具清单。")
                .arg(name),
            QStringLiteral("Re-check the tool's current availability and refresh the next request schemas. Never "
                           "bypass the current capability or authorization checks."));
    failure.clear();
    // The same arguments have already passed the advertised schema, so a failure now means that
    // the scope has shrunk. For example, read_attachment was offered with IDs a and b, and a was
    // removed before the call arrived: id a passes the first validation and fails this one. It
    // gets its own reason, so that it is not treated as a formatting mistake.
    if (!Validate(arguments, current->value("parameters"), 0, QStringLiteral("arguments"), &failure))
        return PreflightError(
            error, 5, name, "authorization_changed", "current", &failure,
            QStringLiteral("工具 %1 的当前授权范围已变化：%2 %3。未执行。请重新读取当前可用范围，不能沿用已失效的 ID。")
                .arg(name, fw::Str(failure, "parameter"), fw::Str(failure, "message")),
            QStringLiteral("Refresh current resources and advertised schemas. Do not substitute a newly granted ID "
                           "within the old request or bypass approval."));
    return true;
}

}  // namespace hvai
