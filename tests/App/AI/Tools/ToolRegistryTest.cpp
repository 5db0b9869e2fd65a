// The declaration table, the switches, the narrowing of offered schemas and
// the two-phase preflight with its validator.
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "ToolsTestSupport.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <limits>

using namespace hvai;

namespace {

// Follows a tool from its row in the declaration table to the refusal of a single call. A list of
// schemas passes through schemas(), which drops what is undeclared, repeated, switched off or
// unavailable and narrows ID arguments to the current IDs; preflight() then judges a call against
// the list offered earlier and again against the present context. The helpers here build small
// inputs, and the tests change one context entry or switch at a time. Switches are kept in the
// defaults, so changes made early in a test still hold further down.
QVariantMap J(const char* text) { return fw::JSON::read(QByteArray(text)).toMap(); }
// Keeps the value as it was parsed, so [] reaches the validator as an array. J would turn it into
// an empty map, and the row that expects a type error would pass.
QVariant JV(const char* text) { return fw::JSON::read(QByteArray(text), nullptr, fw::JSON::FragmentsAllowed); }

// Grants what the project and web tools need, so a test can take away one thing and see what goes.
// projectRoot is empty, so no project's switch list applies. The MCP names, the isolation targets
// and vuzeLiveAvailable are not set; tests that need them add them.
HVAIToolAvailability FullContext() {
    return {{"projectRoot", ""},        {"foreground", true},       {"hasSession", true},
            {"hasProject", true},       {"hasBridge", true},        {"hasApproval", true},
            {"readOnly", false},        {"sandboxAvailable", true}, {"compilerAvailable", true},
            {"webEnabled", true},       {"browserAvailable", true}, {"remoteAvailable", true},
            {"attachmentIDs", QVariantList{"att1", "att2"}}, {"binaryIDs", QVariantList{"bin1"}}};
}

// The parameters member is left out when none are given. Such a tool takes any argument object, as
// update_plan shows in the preflight test.
QVariantMap Schema(const QString& name, const QVariantMap& parameters = {}) {
    QVariantMap s{{"name", name}, {"description", name + " tool"}};
    if (!parameters.isEmpty()) s.insert("parameters", parameters);
    return s;
}

// Keeps the order of the list, so comparing the result checks order as well as content.
QStringList Names(const QVariantList& schemas) {
    QStringList out;
    for (const QVariant& s : schemas) out << fw::Str(s.toMap(), "name");
    return out;
}

// Project tools come first and web tools after them. The table of example calls further down is
// matched to this order by index.
QVariantList AllOwnSchemas() {
    QVariantList all = HVAIToolbox::schemas();
    all += HVAIWebTools::schemas();
    return all;
}

}  // namespace

// Adds nothing to FreshHome; the checks of default switches need a home where none has been
// stored.
class ToolRegistryTest : public FreshHome {};

TEST_F(ToolRegistryTest, DeclarationTableRows) {
    // The plainest row of the table: a read inside the project, tier A, no approval and no need
    // for the foreground.
    auto readFile = HVAIToolRegistry::descriptor("read_file");
    ASSERT_TRUE(readFile);
    EXPECT_EQ(readFile->size(), 11);
    EXPECT_EQ(fw::Str(*readFile, "effect"), "read");
    EXPECT_EQ(fw::Str(*readFile, "scope"), "current_project");
    EXPECT_EQ(fw::Str(*readFile, "tier"), "A");
    EXPECT_EQ(fw::Str(*readFile, "permissionTier"), "A");
    EXPECT_EQ(fw::Str(*readFile, "approvalPolicy"), "none");
    EXPECT_EQ(fw::Str(*readFile, "module"), "core");
    EXPECT_EQ(fw::Str(*readFile, "availability"), "project");
    // The text follows the pattern of name, effect and scope, the latter two in brackets.
    EXPECT_EQ(fw::Str(*readFile, "description"), "read_file (read; current_project)");
    // The approval flag is an integer in JSON, the foreground flag a boolean.
    EXPECT_EQ(fw::JSON::write(QVariantMap{{"a", readFile->value("requiresUserApproval")},
                                          {"f", readFile->value("requiresForeground")}}),
              QByteArray(R"({"a":0,"f":false})"));

    // The strict counterpart to read_file: it asks on every call and needs the foreground, so both
    // flags turn around.
    auto memory = HVAIToolRegistry::descriptor("agent_memory_append");
    ASSERT_TRUE(memory);
    EXPECT_EQ(fw::Str(*memory, "approvalPolicy"), "every_call");
    EXPECT_EQ(fw::JSON::write(QVariantMap{{"a", memory->value("requiresUserApproval")},
                                          {"f", memory->value("requiresForeground")}}),
              QByteArray(R"({"a":1,"f":true})"));
    // A tool that writes does not have to be in the foreground; effect, tier and foreground are
    // separate entries of a row.
    auto vuze = HVAIToolRegistry::descriptor("vuze_control");
    ASSERT_TRUE(vuze);
    EXPECT_EQ(fw::Str(*vuze, "effect"), "write");
    EXPECT_EQ(fw::Str(*vuze, "tier"), "B");
    EXPECT_FALSE(fw::Flag(*vuze, "requiresForeground"));

    // The three names fail for different reasons: the first is unknown, an MCP tool gets its row
    // only while schemas are being offered, and core is a module and not a tool.
    EXPECT_FALSE(HVAIToolRegistry::descriptor("nope"));
    EXPECT_FALSE(HVAIToolRegistry::descriptor("mcp_fetch"));
    EXPECT_FALSE(HVAIToolRegistry::descriptor("core"));

    const QStringList names = HVAIToolRegistry::toolNames();
    EXPECT_EQ(names.size(), 74);
    // A set as large as the list proves that no name occurs twice.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 74);
    EXPECT_EQ(names.first(), "agent_build_tasks");
    EXPECT_EQ(names.last(), "web_search");

    const QStringList modules = HVAIToolRegistry::modules();
    // core is not offered as a switch because it cannot be turned off, which the next test checks.
    EXPECT_FALSE(modules.contains("core"));
    QMap<QString, int> perModule;
    // QMap starts an unseen module at 0, so the counts are exact. The dereference relies on
    // toolNames() giving names that have a descriptor.
    for (const QString& n : names) perModule[fw::Str(*HVAIToolRegistry::descriptor(n), "module")]++;
    EXPECT_EQ(perModule["memory"], 2);
    EXPECT_EQ(perModule["build_queue"], 2);
    EXPECT_EQ(perModule["remote"], 1);
    EXPECT_EQ(perModule["isolation"], 2);
    // Every project and web tool we offer has a declaration.
    for (const QVariant& s : AllOwnSchemas())
        EXPECT_TRUE(HVAIToolRegistry::descriptor(fw::Str(s.toMap(), "name"))) << fw::Str(s.toMap(), "name").toStdString();
}

TEST_F(ToolRegistryTest, ModuleAndProjectSwitches) {
    // Remote and isolation have to be switched on by the user; the other modules start on. core is
    // not in this list and is checked by itself below.
    for (const QString& m : HVAIToolRegistry::modules())
        EXPECT_EQ(HVAIToolRegistry::enabled(m), m != "remote" && m != "isolation") << m.toStdString();
    EXPECT_TRUE(HVAIToolRegistry::enabled("core"));
    EXPECT_FALSE(HVAIToolRegistry::enabled("unknown"));

    QVariantList posted;
    fw::ScopedObserver obs(fw::NotificationCenter::defaultCenter(),
                           fw::NotificationCenter::defaultCenter().addObserver(
                               kToolRegistryChangedNotification, [&](const fw::Notification& n) { posted << n.object; }));
    // Neither call changes anything: core stays on and an unknown module has no switch. So no
    // notification may go out either.
    HVAIToolRegistry::setEnabled(false, "core");
    HVAIToolRegistry::setEnabled(false, "unknown");
    EXPECT_TRUE(posted.isEmpty());
    HVAIToolRegistry::setEnabled(true, "remote");
    EXPECT_TRUE(HVAIToolRegistry::enabled("remote"));
    HVAIToolRegistry::setEnabled(false, "mcp");
    EXPECT_FALSE(HVAIToolRegistry::enabled("mcp"));
    // The notification carries the module's name and comes in the order of the switches, whichever
    // way they were turned.
    EXPECT_EQ(posted, (QVariantList{"remote", "mcp"}));

    // A project reached through a link shares the real folder's list.
    const QString project = homePath() + "/Proj";
    ASSERT_TRUE(QDir().mkpath(project));
    ASSERT_TRUE(QFile::link(project, homePath() + "/Link"));
    // The path is given through the link and with a slash at its end, and must still lead to the
    // same stored list as the plain folder path.
    HVAIToolRegistry::setTool("read_file", false, homePath() + "/Link/");
    // The notification passes on the path as the caller wrote it, not the real folder it was
    // resolved to.
    EXPECT_EQ(posted.last(), homePath() + "/Link/");
    EXPECT_EQ(HVAIToolRegistry::disabledTools(project), QSet<QString>{"read_file"});
    HVAIToolRegistry::setTool("mcp_fetch", false, project);  // no declaration: ignored
    HVAIToolRegistry::setTool("git_diff", false, project);
    // The list is stored in sorted order: git_diff was switched off after read_file but stands
    // before it. The undeclared mcp_fetch has left no trace.
    EXPECT_EQ(fw::Defaults::standard().object(*HVAIToolRegistry::WorkspacePreferencesKey(project)),
              QVariant(QVariantList{"git_diff", "read_file"}));
    const int before = posted.size();
    // Without a project there is no list to write to, so nothing is stored and nothing is
    // announced.
    HVAIToolRegistry::setTool("read_file", false, "");
    EXPECT_EQ(posted.size(), before);
    EXPECT_TRUE(HVAIToolRegistry::disabledTools("").isEmpty());

    HVAIToolAvailability ctx = FullContext();
    ctx.insert("projectRoot", project);
    // The same schemas are offered twice with different roots. read_file is missing for the
    // project that switched it off and returns once the root is another folder.
    const QVariantList offered = HVAIToolRegistry::schemas(HVAIToolbox::schemas(), ctx);
    EXPECT_FALSE(Names(offered).contains("read_file"));
    EXPECT_TRUE(Names(offered).contains("list_files"));
    ctx.insert("projectRoot", homePath());
    EXPECT_TRUE(Names(HVAIToolRegistry::schemas(HVAIToolbox::schemas(), ctx)).contains("read_file"));
    // The stored list names what is off, so switching a tool on takes its name out and leaves the
    // others.
    HVAIToolRegistry::setTool("read_file", true, project);
    EXPECT_EQ(HVAIToolRegistry::disabledTools(project), QSet<QString>{"git_diff"});

    // Switches an earlier build saved under the inspector tools' former names
    // (spelled from bytes here too) are kept, and stored under today's names.
    const QString former = QString::fromLatin1(QByteArray::fromHex("666c6578"));
    const QString key = *HVAIToolRegistry::WorkspacePreferencesKey(project);
    // Written straight into the defaults, past setTool, which ignores names without a declaration.
    fw::Defaults::standard().set(key, QVariantList{former + "_control", "git_diff"});
    EXPECT_EQ(HVAIToolRegistry::disabledTools(project), (QSet<QString>{"vuze_control", "git_diff"}));
    // Reading the list is what rewrites it, so this check has to come after the disabledTools call
    // above.
    EXPECT_EQ(fw::Defaults::standard().object(key), QVariant(QVariantList{"git_diff", "vuze_control"}));
    // vuze_control also needs this entry, which FullContext leaves out. The first call, with
    // another root, shows that the tool is otherwise offered, so the empty result for the project
    // comes from the converted switch.
    ctx.insert("vuzeLiveAvailable", true);
    ctx.insert("projectRoot", homePath());
    EXPECT_EQ(HVAIToolRegistry::schemas({Schema("vuze_control")}, ctx).size(), 1);
    ctx.insert("projectRoot", project);
    EXPECT_TRUE(HVAIToolRegistry::schemas({Schema("vuze_control")}, ctx).isEmpty());
}

TEST_F(ToolRegistryTest, OfferedSchemasFollowAvailability) {
    HVAIToolAvailability ctx = FullContext();
    // Duplicates keep the first; undeclared names are never offered.
    QVariantList list{Schema("read_file", J(R"({"type":"object","properties":{"path":{"type":"string"}}})")),
                      Schema("read_file"), Schema("invented_tool")};
    // Three rows go in and one comes out. The parameters member tells the first read_file from the
    // second, which has none, and the description is the one from the schema, not the one of the
    // declaration table.
    QVariantList e = HVAIToolRegistry::entries(list, ctx);
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(fw::Str(e[0].toMap(), "description"), "read_file tool");
    EXPECT_TRUE(e[0].toMap().value("schema").toMap().contains("parameters"));

    // MCP rows made on the fly.
    HVAIToolRegistry::setEnabled(true, "mcp");
    // The context decides which MCP tools exist: mcp_c is not named here and is dropped. mcp_b is
    // also on the confirm list, so it is treated as a control tool that asks, while mcp_a counts
    // as a tier A tool without approval.
    ctx.insert("mcpNames", QVariantList{"mcp_a", "mcp_b"});
    ctx.insert("mcpConfirmNames", QVariantList{"mcp_b"});
    e = HVAIToolRegistry::entries({Schema("mcp_a"), Schema("mcp_b"), Schema("mcp_c")}, ctx);
    ASSERT_EQ(e.size(), 2);
    EXPECT_EQ(fw::Str(e[0].toMap(), "approvalPolicy"), "none");
    EXPECT_EQ(fw::Str(e[0].toMap(), "tier"), "A");
    EXPECT_EQ(fw::Str(e[1].toMap(), "effect"), "control");
    EXPECT_EQ(fw::Str(e[1].toMap(), "approvalPolicy"), "confirmation");
    // A read-only round keeps mcp_a and loses mcp_b, whose effect is control.
    ctx.insert("readOnly", true);
    EXPECT_EQ(Names(HVAIToolRegistry::schemas({Schema("mcp_a"), Schema("mcp_b")}, ctx)), QStringList{"mcp_a"});
    ctx.insert("readOnly", false);
    // The names are still in the context, but the module switch comes on top of them and empties
    // the list.
    HVAIToolRegistry::setEnabled(false, "mcp");
    EXPECT_TRUE(HVAIToolRegistry::schemas({Schema("mcp_a")}, ctx).isEmpty());

    // ID arguments list exactly the IDs valid now.
    const QVariantMap attach = Schema("read_attachment", J(R"({"type":"object","properties":{"id":{"type":"string"}}})"));
    // The schema goes in with a plain string and comes out with an enum of the two attachment IDs
    // in the context. A call with another ID can then be refused by the ordinary enum rule.
    QVariantList s = HVAIToolRegistry::schemas({attach}, ctx);
    ASSERT_EQ(s.size(), 1);
    EXPECT_EQ(s[0].toMap()["parameters"].toMap()["properties"].toMap()["id"].toMap()["enum"],
              QVariant(QVariantList{"att1", "att2"}));
    // With no ID to choose from there is no valid call left, so the tool is withdrawn instead of
    // being offered with an empty enum.
    ctx.insert("attachmentIDs", QVariantList{});
    EXPECT_TRUE(HVAIToolRegistry::schemas({attach}, ctx).isEmpty());

    // app_action keeps only the actions possible now.
    const QVariantMap action = Schema(
        "app_action",
        J(R"({"type":"object","properties":{"action":{"type":"string","enum":["git_commit","open_settings","session_info","list_projects"]}}})"));
    // Entries that are missing from the context count as not available. As the catalog below
    // shows, git_commit is bound to the current project and open_settings to the foreground;
    // list_projects needs neither and remains.
    HVAIToolAvailability bare{{"foreground", false}};
    s = HVAIToolRegistry::schemas({action}, bare);
    ASSERT_EQ(s.size(), 1);
    EXPECT_EQ(s[0].toMap()["parameters"].toMap()["properties"].toMap()["action"].toMap()["enum"],
              QVariant(QVariantList{"list_projects"}));
    const QVariantMap onlyGit = Schema(
        "app_action", J(R"({"type":"object","properties":{"action":{"type":"string","enum":["git_commit"]}}})"));
    // When no action is left, the whole tool goes, as with an empty ID list.
    EXPECT_TRUE(HVAIToolRegistry::schemas({onlyGit}, bare).isEmpty());
    QVariantMap catalog = HVAIToolRegistry::actionCatalog(
        J(R"({"actions":{"git_commit":{"mutates":true},"open_settings":{},"list_projects":{"mutates":false}},"guide":"g"})"),
        FullContext());
    EXPECT_EQ(fw::Str(catalog, "guide"), "g");
    // The registry adds its members to each action and keeps those already there. mutates true
    // turns approval on; false or a missing mutates leaves it off, and the missing one is not
    // filled in. The JSON types are the reverse of a descriptor's: here the foreground flag is the
    // integer and the approval flag the boolean.
    EXPECT_EQ(fw::JSON::write(catalog["actions"]),
              QByteArray(R"({"git_commit":{"mutates":true,"requiresForeground":0,"requiresUserApproval":true,"scope":"current_project","tier":"A"},)"
                         R"("list_projects":{"mutates":false,"requiresForeground":0,"requiresUserApproval":false,"scope":"declared_app_action","tier":"A"},)"
                         R"("open_settings":{"requiresForeground":1,"requiresUserApproval":false,"scope":"declared_app_action","tier":"A"}})"));

    // Tier C never for a remote-driven run; foreground tools vanish in the background.
    HVAIToolRegistry::setEnabled(true, "isolation");
    HVAIToolAvailability iso = FullContext();
    // The module switch alone does not make the tool appear in this test; the context also gets
    // its own isolation flag and a target ID, which FullContext does not have.
    iso.insert("isolationEnabled", true);
    iso.insert("targetAppIDs", QVariantList{"t1"});
    const QVariantMap target = Schema("target_app_metadata");
    EXPECT_EQ(HVAIToolRegistry::schemas({target}, iso).size(), 1);
    // Nothing but this entry changes between the two calls, so it alone takes the tool away.
    iso.insert("remoteExecution", true);
    EXPECT_TRUE(HVAIToolRegistry::schemas({target}, iso).isEmpty());
    HVAIToolAvailability bg = FullContext();
    bg.insert("foreground", false);
    EXPECT_TRUE(HVAIToolRegistry::schemas({Schema("set_app_settings")}, bg).isEmpty());
    EXPECT_EQ(HVAIToolRegistry::schemas({Schema("set_app_settings")}, FullContext()).size(), 1);

    HVAIToolAvailability ro = FullContext();
    ro.insert("readOnly", true);
    // Added so that vuze_control is missing below because of the read-only round and not because
    // the live connection is absent; vuze_live_read shows that it is there.
    ro.insert("vuzeLiveAvailable", true);
    EXPECT_TRUE(HVAIToolRegistry::schemas({Schema("sandbox_execute")}, ro).isEmpty());
    HVAIToolAvailability noApproval = FullContext();
    // Lack of an approval channel withdraws sandbox_execute just as a read-only round does. The
    // call with the full context after it shows that the tool is offered when neither stands in
    // the way.
    noApproval.insert("hasApproval", false);
    EXPECT_TRUE(HVAIToolRegistry::schemas({Schema("sandbox_execute")}, noApproval).isEmpty());
    EXPECT_EQ(HVAIToolRegistry::schemas({Schema("sandbox_execute")}, FullContext()).size(), 1);
    EXPECT_EQ(Names(HVAIToolRegistry::schemas({Schema("vuze_live_read"), Schema("vuze_control")}, ro)),
              QStringList{"vuze_live_read"});
}

// One row per validator rule: the value, the schema, the failing path (or
// empty when it passes), the rule and the message.
struct ValidateCase {
    // Parsed with JV, so it may be something other than an object.
    const char* value;
    const char* schema;
    // When this is empty, the rule and message of the row are not looked at.
    const char* path;
    const char* rule;
    const char* message;
};

// Validate is called with depth 0 and the path "arguments", and extends that path as it goes down:
// a wrong path in the third edit is reported as arguments.edits[2].path. It stops at the first
// failure, so [1,2,3] against object items names edits[0] and not the later ones.
TEST_F(ToolRegistryTest, ValidatorRulesAndMessages) {
    // The emoji is one character but two UTF-16 units, so it breaks maxLength 1. Type is checked
    // before enum: 5 is listed in the enum but fails as not being a string. Enum numbers compare
    // by value, so 5.0 matches 5, while true does not match 1. A null counts as a missing required
    // field. Extra members pass unless additionalProperties forbids them or gives them a schema.
    // In the last row a list of types and a pattern have no effect.
    const ValidateCase cases[] = {
        {R"({"path":5})", R"({"type":"object","properties":{"path":{"type":"string"}}})", "arguments.path", "type", "必须是字符串"},
        {R"({"path":"ab"})", R"({"type":"object","properties":{"path":{"type":"string","minLength":3}}})", "arguments.path", "minLength", "长度不得少于 3 个 UTF-16 单位"},
        {R"({"path":"abcd"})", R"({"type":"object","properties":{"path":{"type":"string","maxLength":3}}})", "arguments.path", "maxLength", "长度不得超过 3 个 UTF-16 单位"},
        {R"({"s":"😀"})", R"({"type":"object","properties":{"s":{"type":"string","maxLength":1}}})", "arguments.s", "maxLength", "长度不得超过 1 个 UTF-16 单位"},
        {R"({"b":1})", R"({"type":"object","properties":{"b":{"type":"boolean"}}})", "arguments.b", "type", "必须是布尔值"},
        {R"({"n":true})", R"({"type":"object","properties":{"n":{"type":"integer"}}})", "arguments.n", "type", "必须是整数，不能使用布尔值或小数"},
        {R"({"n":1.5})", R"({"type":"object","properties":{"n":{"type":"integer"}}})", "arguments.n", "type", "必须是整数，不能使用布尔值或小数"},
        {R"({"n":1.0})", R"({"type":"object","properties":{"n":{"type":"integer"}}})", "", "", ""},
        {R"({"n":"1"})", R"({"type":"object","properties":{"n":{"type":"number"}}})", "arguments.n", "type", "必须是有限数值，不能使用布尔值"},
        {R"({"n":0})", R"({"type":"object","properties":{"n":{"type":"integer","minimum":1}}})", "arguments.n", "minimum", "必须大于或等于 1"},
        {R"({"n":2.75})", R"({"type":"object","properties":{"n":{"type":"number","maximum":2.5}}})", "arguments.n", "maximum", "必须小于或等于 2.5"},
        {R"({"a":{}})", R"({"type":"object","properties":{"a":{"type":"array"}}})", "arguments.a", "type", "必须是数组"},
        {R"({"a":[]})", R"({"type":"object","properties":{"a":{"type":"array","minItems":1}}})", "arguments.a", "minItems", "至少需要 1 项"},
        {R"({"a":[1,2,3]})", R"({"type":"object","properties":{"a":{"type":"array","maxItems":2}}})", "arguments.a", "maxItems", "最多允许 2 项"},
        {R"({"edits":[{"path":"a"},{"path":"b"},{"path":7}]})",
         R"({"type":"object","properties":{"edits":{"type":"array","items":{"type":"object","properties":{"path":{"type":"string"}}}}}})",
         "arguments.edits[2].path", "type", "必须是字符串"},
        {R"({"edits":[1,2,3]})", R"({"type":"object","properties":{"edits":{"type":"array","items":{"type":"object"}}}})",
         "arguments.edits[0]", "type", "必须是 JSON 对象"},
        {R"([])", R"({"type":"object"})", "arguments", "type", "必须是 JSON 对象"},
        {R"({})", R"({"type":"object","minProperties":1})", "arguments", "minProperties", "至少需要 1 个字段"},
        {R"({})", R"({"type":"object","required":["path"]})", "arguments.path", "required", "缺少必填字段"},
        {R"({"path":null})", R"({"type":"object","required":["path"]})", "arguments.path", "required", "缺少必填字段"},
        {R"({"force":true})", R"({"type":"object","properties":{},"additionalProperties":false})", "arguments.force", "additionalProperties", "该字段未在工具参数中声明，请移除"},
        {R"({"force":true})", R"({"type":"object","properties":{}})", "", "", ""},
        {R"({"force":true})", R"({"type":"object","additionalProperties":true})", "", "", ""},
        {R"({"force":1})", R"({"type":"object","additionalProperties":{"type":"boolean"}})", "arguments.force", "type", "必须是布尔值"},
        {R"({"m":"x"})", R"({"type":"object","properties":{"m":{"type":"string","enum":["auto","keep"]}}})", "arguments.m", "enum", "必须使用本轮工具声明中的可选值或已下发 ID"},
        {R"({"m":5})", R"({"type":"object","properties":{"m":{"type":"string","enum":["auto",5]}}})", "arguments.m", "type", "必须是字符串"},
        {R"({"m":5.0})", R"({"type":"object","properties":{"m":{"type":"number","enum":[5]}}})", "", "", ""},
        {R"({"m":true})", R"({"type":"object","properties":{"m":{"enum":[1]}}})", "arguments.m", "enum", "必须使用本轮工具声明中的可选值或已下发 ID"},
        {R"({"x":{"anything":[1,{"deep":true}]}})", R"({"type":"object","properties":{"x":{"type":"object"}}})", "", "", ""},
        {R"({"x":1})", R"({"type":"object","properties":{"x":{"type":["string","number"],"pattern":"^a"}}})", "", "", ""},
    };
    for (const ValidateCase& c : cases) {
        // Fresh for each row, so details left from an earlier failure cannot satisfy the checks of
        // this one.
        QVariantMap failure;
        const bool ok = Validate(JV(c.value), J(c.schema), 0, "arguments", &failure);
        // Names the row in the failure output, since the checks in the loop share the same source
        // lines.
        SCOPED_TRACE(std::string(c.value) + " against " + c.schema);
        if (!*c.path) {
            EXPECT_TRUE(ok) << fw::JSON::writeString(failure).toStdString();
            continue;
        }
        // Ends the test when a bad value passes, as there would be no failure details to compare.
        ASSERT_FALSE(ok);
        EXPECT_EQ(fw::Str(failure, "parameter"), QString::fromUtf8(c.path));
        EXPECT_EQ(fw::Str(failure, "rule"), QString::fromUtf8(c.rule));
        EXPECT_EQ(fw::Str(failure, "message"), QString::fromUtf8(c.message));
    }

    // Non-finite numbers never come from JSON text but can reach a caller.
    QVariantMap failure;
    const QVariantMap numberSchema = J(R"({"type":"object","properties":{"n":{"type":"number"}}})");
    // NaN and infinity are doubles, yet they get the same refusal as a string or boolean where a
    // number is expected.
    EXPECT_FALSE(Validate(QVariantMap{{"n", std::numeric_limits<double>::quiet_NaN()}}, numberSchema, 0, "arguments", &failure));
    EXPECT_EQ(fw::Str(failure, "message"), "必须是有限数值，不能使用布尔值");
    EXPECT_FALSE(Validate(QVariantMap{{"n", INFINITY}}, numberSchema, 0, "arguments", &failure));

    // A long member name is cut in the path.
    const QString longKey(70, QLatin1Char('k'));
    EXPECT_FALSE(Validate(QVariantMap{{longKey, 1}}, J(R"({"type":"object","additionalProperties":false})"), 0,
                          "arguments", &failure));
    // 64 of the 70 letters are kept and the ellipsis marks the cut, so a long key from a caller
    // cannot swell the message.
    EXPECT_EQ(fw::Str(failure, "parameter"), "arguments." + QString(64, QLatin1Char('k')) + "…");

    // Depth: the argument object is depth 0; a value at depth 17 fails
    // whatever its schema; below a value without a schema nothing is visited.
    QVariant nested = QVariantMap{{"leaf", 1}};
    // Sixteen wrappers put the map with the leaf at depth 16 and the value 1 at depth 17, one
    // deeper than allowed.
    for (int i = 0; i < 16; ++i) nested = QVariantMap{{"n", nested}};
    // The same value passes here because neither schema says anything about the inner members, so
    // the walk ends long before depth 17.
    EXPECT_TRUE(Validate(nested, QVariant(), 0, "arguments", &failure));
    EXPECT_TRUE(Validate(nested, QVariantMap{{"type", "object"}}, 0, "arguments", &failure));
    // Wraps an empty schema in the given number of object schemas, each applied to the members of
    // the one outside it, so the validator is led down level by level.
    auto chain = [](int levels) {
        QVariantMap s;  // the innermost value may be anything
        for (int i = 0; i < levels; ++i) s = QVariantMap{{"type", "object"}, {"additionalProperties", s}};
        return s;
    };
    // Seventeen object schemas cover depths 0 to 16 and hand the empty schema to the leaf at depth
    // 17, which is refused for its depth alone. With the outer wrapper taken off, the leaf sits at
    // depth 16 and passes.
    const QVariantMap deep = chain(17);
    EXPECT_FALSE(Validate(nested, deep, 0, "arguments", &failure));
    EXPECT_EQ(fw::Str(failure, "rule"), "depth");
    EXPECT_EQ(fw::Str(failure, "message"), "参数嵌套层级超过上限 16");
    // The path names the value that is too deep: sixteen times .n and then .leaf.
    EXPECT_EQ(fw::Str(failure, "parameter"), "arguments" + QString(".n").repeated(16) + ".leaf");
    // Sixteen levels are fine.
    EXPECT_TRUE(Validate(nested.toMap().value("n"), chain(16), 0, "arguments", &failure));
}

// The codes follow the order of the checks: 1 for a malformed call, 2 for a tool that was not
// advertised, 3 for arguments that miss the advertised schema, 4 for a tool that is no longer
// available, 5 for an argument that was valid when offered but is not now. The recovery map in the
// error tells the agent the same thing in fields, with the phase as advertised or current.
TEST_F(ToolRegistryTest, PreflightErrors) {
    // The schemas as the toolbox gives them, not narrowed by schemas(), so the first phase can be
    // tried apart from the context.
    const QVariantList advertised = HVAIToolbox::schemas();
    const HVAIToolAvailability ctx = FullContext();
    auto recovery = [](const fw::Error& e) { return e.userInfo.value(kToolRecoveryKey).toMap(); };
    fw::Error e;

    // The arguments are JSON text and not a parsed object. The text would be a correct call, but
    // it is refused and not parsed on the caller's behalf.
    EXPECT_FALSE(HVAIToolRegistry::preflight(QVariantMap{{"name", "read_file"}, {"arguments", R"({"path":"a"})"}},
                                             advertised, ctx, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 1));
    EXPECT_EQ(e.message, "工具名称或参数格式有误；参数必须是 JSON 对象。未执行，无需重新授权。");
    // The tool member is empty although the call named read_file: a malformed call is not quoted
    // back.
    EXPECT_EQ(fw::JSON::write(recovery(e)),
              QByteArray(R"({"executed":false,"nextAction":"Correct the tool name and JSON argument object; do not request user authorization for a formatting error.","phase":"advertised","reason":"invalid_arguments","requiresUserAuthorization":false,"tool":""})"));

    // read_file is declared and available, but the list passed in holds just the web tools. What
    // counts is what this round was offered.
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"read_file","arguments":{"path":"a"}})"),
                                             HVAIWebTools::schemas(), ctx, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 2));
    EXPECT_EQ(fw::Str(recovery(e), "reason"), "tool_not_advertised");
    // For this code the member is left out altogether, whereas codes 1 and 3 carry it as false.
    // That is why presence and value are checked separately below.
    EXPECT_FALSE(recovery(e).contains("requiresUserAuthorization"));

    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"read_file","arguments":{"path":5}})"), advertised, ctx, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 3));
    EXPECT_EQ(e.message, "工具 read_file 参数不符合声明：arguments.path 必须是字符串。未执行；这是参数校验失败，无需重新授权。"
                         "请按本轮工具声明修正参数后重试。");
    EXPECT_EQ(fw::Str(recovery(e), "parameter"), "arguments.path");
    EXPECT_EQ(fw::Str(recovery(e), "rule"), "type");
    EXPECT_EQ(fw::Str(recovery(e), "tool"), "read_file");
    // The field the agent has to correct is named in the advice itself, which also tells it not to
    // repeat steps that already took effect.
    EXPECT_EQ(fw::Str(recovery(e), "nextAction"),
              "Correct arguments.path to match the advertised schema and retry this tool only. Do not replay "
              "completed side effects or request authorization to fix an argument error. 请按本轮工具声明修正参数后重试。");
    EXPECT_FALSE(fw::Flag(recovery(e), "requiresUserAuthorization"));
    EXPECT_TRUE(recovery(e).contains("requiresUserAuthorization"));

    // The limit 0 breaks the minimum of 1 like any other argument. For this tool the message has
    // an ending of its own about offset and limit, so just the end is compared.
    const QVariantMap readContext = Schema("read_context", J(R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":4096}}})"));
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"read_context","arguments":{"limit":0}})"), {readContext}, ctx, &e));
    EXPECT_TRUE(e.message.endsWith("不能与 offset/limit 混用。"));

    // Tool switched off since the request: code 4.
    HVAIToolAvailability noProject = ctx;
    // The call still fits the advertised schemas; the context alone has changed. The refusal
    // therefore belongs to the current phase and names no parameter, since no argument is at
    // fault.
    noProject.insert("hasProject", false);
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"read_file","arguments":{"path":"a"}})"), advertised, noProject, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 4));
    EXPECT_EQ(e.message, "工具 read_file 当前不可用：设备能力、会话、开关或授权状态已变化。未执行；请检查对应状态后使用新一轮工具清单。");
    EXPECT_EQ(fw::Str(recovery(e), "phase"), "current");
    EXPECT_FALSE(recovery(e).contains("parameter"));
    // Here the context stays as it was and the stored switch changes, so preflight must consult
    // the switches again and not rely on the list from the start of the round.
    HVAIToolRegistry::setEnabled(false, "sandbox");
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"sandbox_execute","arguments":{}})"), {Schema("sandbox_execute")}, ctx, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 4));

    // An ID no longer selected: code 5; none selected: code 4.
    const QVariantMap attach = Schema("read_attachment", J(R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})"));
    // Offered while both attachments are valid, so its enum holds att1 and att2 and the call for
    // att2 passes the first phase in all the calls below.
    const QVariantList shown = HVAIToolRegistry::schemas({attach}, ctx);
    const QVariant call = J(R"({"name":"read_attachment","arguments":{"id":"att2"}})");
    EXPECT_TRUE(HVAIToolRegistry::preflight(call, shown, ctx, &e));
    HVAIToolAvailability later = ctx;
    // The schema narrowed again for this context lists att1 alone. The tool is still there but
    // att2 is not, hence code 5 and not 4.
    later.insert("attachmentIDs", QVariantList{"att1"});
    EXPECT_FALSE(HVAIToolRegistry::preflight(call, shown, later, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 5));
    EXPECT_EQ(e.message, "工具 read_attachment 的当前授权范围已变化：arguments.id 必须使用本轮工具声明中的可选值或已下发 ID。未执行。"
                         "请重新读取当前可用范围，不能沿用已失效的 ID。");
    EXPECT_EQ(fw::Str(recovery(e), "reason"), "authorization_changed");
    EXPECT_EQ(fw::Str(recovery(e), "rule"), "enum");
    // With no attachment left the tool itself is withdrawn, so the code changes to 4 although the
    // call is the same.
    later.insert("attachmentIDs", QVariantList{});
    EXPECT_FALSE(HVAIToolRegistry::preflight(call, shown, later, &e));
    EXPECT_TRUE(e.is(kToolRegistryErrorDomain, 4));

    // No parameters: any argument object.
    EXPECT_TRUE(HVAIToolRegistry::preflight(J(R"({"name":"update_plan","arguments":{"x":[1,2]}})"), {Schema("update_plan")}, ctx, &e));
}

// Every tool schema of ours, with a documented example call, one member of
// the wrong type and one undeclared member. Tools with a required argument
// are also called without it.
struct ToolExample {
    // Rows must stand in the order of AllOwnSchemas(), as the loop finds the schema of a row by
    // its index.
    const char* name;
    // Has to pass as it stands; the bad calls are changed copies of it.
    const char* example;
    // Null where the example has no arguments, which skips the wrong-type call.
    const char* wrongMember;  // member set to a value of the wrong type
    const char* wrongType;    // its message
};

// Tries each example as written, then with an undeclared member, with one member of the wrong
// type, and without each required member in turn. The calls after the loop cover rules inside list
// arguments and enums.
TEST_F(ToolRegistryTest, EveryOwnToolSchemaAcceptsItsExamplesAndRefusesBadCalls) {
    const char* kString = "必须是字符串";
    const ToolExample examples[] = {
        {"list_files", R"({"path":"Sources"})", "path", kString},
        {"read_file", R"({"path":"Tweak.x","start_line":10,"line_count":40})", "start_line", "必须是整数，不能使用布尔值或小数"},
        {"search_text", R"({"query":"%hook","path":"Sources"})", "query", kString},
        {"list_symbols", R"({"path":"Tweak.x"})", "path", kString},
        {"propose_patch", R"({"edits":[{"path":"Tweak.x","before":"return 1;","after":"return 2;"}]})", "edits", "必须是数组"},
        {"apply_approved_patch", R"({"proposal_id":"P1","paths":["Tweak.x"]})", "paths", "必须是数组"},
        {"create_directory", R"({"path":"Resources/Icons"})", "path", kString},
        {"git_stage", R"({"paths":["Tweak.x"],"unstage":false})", "unstage", "必须是布尔值"},
        {"create_file", R"({"path":"Hooks.x","content":"%hook SpringBoard\n%end\n"})", "content", kString},
        {"request_delete", R"({"path":"Old.x"})", "path", kString},
        {"read_project_config", R"({})", nullptr, nullptr},
        {"prepare_project", R"({})", nullptr, nullptr},
        {"propose_build_settings", R"({"sdkVersion":"16.5","deploymentTarget":"15.0","cxxStandard":"gnu++17","symbolPolicy":"keep"})", "cxxStandard", kString},
        {"list_builds", R"({})", nullptr, nullptr},
        {"clean_builds", R"({"build_ids":["B1","B2"]})", "build_ids", "必须是数组"},
        {"propose_config_change", R"({"config":{"name":"Demo","files":["Tweak.x"]}})", "config", "必须是 JSON 对象"},
        {"build_project", R"({})", nullptr, nullptr},
        {"cancel_build", R"({})", nullptr, nullptr},
        {"read_diagnostics", R"({})", nullptr, nullptr},
        {"list_artifacts", R"({})", nullptr, nullptr},
        {"git_status", R"({})", nullptr, nullptr},
        {"git_diff", R"({"path":"Tweak.x","staged":true})", "staged", "必须是布尔值"},
        {"git_history", R"({})", nullptr, nullptr},
        {"git_save_version", R"({"message":"Hook the lock screen"})", "message", kString},
        {"git_download_updates", R"({})", nullptr, nullptr},
        {"git_upload", R"({})", nullptr, nullptr},
        {"download_file", R"({"url":"https://example.com/a.zip","path":"vendor/a.zip"})", "url", kString},
        {"extract_archive", R"({"path":"vendor/a.zip","destination":"vendor/a"})", "destination", kString},
        {"web_read", R"({"url":"https://example.com/docs"})", "url", kString},
        {"web_search", R"({"query":"theos logos hook"})", "query", kString},
        {"github_query", R"({"action":"read_file","repository":"theos/theos","path":"README.md","ref":"master","page":"2","number":"1"})", "page", kString},
    };
    const QVariantList all = AllOwnSchemas();
    // A new tool without an example row fails here. It is an ASSERT because the loop indexes one
    // list with positions of the other.
    ASSERT_EQ(all.size(), int(std::size(examples)));
    const HVAIToolAvailability ctx = FullContext();
    const QVariantList offered = HVAIToolRegistry::schemas(all, ctx);
    // The full context must not withdraw any of the tools; a missing one would shift the later
    // schemas away from their rows.
    ASSERT_EQ(offered.size(), all.size());
    for (const ToolExample& ex : examples) {
        SCOPED_TRACE(ex.name);
        const QVariantMap args = J(ex.example);
        fw::Error e;
        EXPECT_TRUE(HVAIToolRegistry::preflight(QVariantMap{{"name", ex.name}, {"arguments", args}}, offered, ctx, &e))
            << e.describe().toStdString();

        QVariantMap extra = args;
        // The refusal depends on each schema setting additionalProperties to false, as an omitted
        // one would let the extra member pass. A new schema without it fails here.
        extra.insert("force", true);
        EXPECT_FALSE(HVAIToolRegistry::preflight(QVariantMap{{"name", ex.name}, {"arguments", extra}}, offered, ctx, &e));
        EXPECT_EQ(e.code, 3);
        EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "parameter"), "arguments.force");
        EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "additionalProperties");
        EXPECT_TRUE(e.message.contains("该字段未在工具参数中声明，请移除"));

        if (ex.wrongMember) {
            QVariantMap wrong = args;
            // Picks a value that cannot be right: 17 for cxxStandard and page, 5 for other members
            // whose example is a string, and "x" for the rest. So path "Tweak.x" becomes 5 and
            // start_line 10 becomes "x".
            wrong.insert(ex.wrongMember, QString::fromLatin1(ex.wrongMember) == "cxxStandard" || QString::fromLatin1(ex.wrongMember) == "page" ? QVariant(17) : (fw::IsString(args.value(ex.wrongMember)) ? QVariant(5) : QVariant("x")));
            EXPECT_FALSE(HVAIToolRegistry::preflight(QVariantMap{{"name", ex.name}, {"arguments", wrong}}, offered, ctx, &e));
            EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "parameter"), QStringLiteral("arguments.") + ex.wrongMember);
            // cxxStandard and page also land on the type rule, since type is judged before any
            // list of allowed values.
            EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "type");
            EXPECT_TRUE(e.message.contains(QString::fromUtf8(ex.wrongType))) << e.message.toStdString();
        }
        // ex is a reference into the array, so its address minus the start gives the row index.
        // The required names are read from the offered schema, so an argument that becomes
        // required is tried without a change to the table.
        for (const QString& req : fw::Strings(fw::Dict(offered[&ex - examples].toMap(), "parameters").value("required"))) {
            QVariantMap missing = args;
            missing.remove(req);
            EXPECT_FALSE(HVAIToolRegistry::preflight(QVariantMap{{"name", ex.name}, {"arguments", missing}}, offered, ctx, &e));
            EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "parameter"), "arguments." + req);
            EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "required");
        }
    }
    // Item schemas and bounds of the list arguments.
    fw::Error e;
    // The edits member is present and of the right type, so the required and type rules are
    // satisfied and the lower bound on the list is what refuses it.
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"propose_patch","arguments":{"edits":[]}})"), offered, ctx, &e));
    EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "minItems");
    // Undeclared members are refused inside the list items too, and the path points at the item.
    EXPECT_FALSE(HVAIToolRegistry::preflight(
        J(R"({"name":"propose_patch","arguments":{"edits":[{"path":"a","before":"x","after":"y","mode":"all"}]}})"), offered, ctx, &e));
    EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "parameter"), "arguments.edits[0].mode");
    // The example table has the accepted value keep for the same member, so this refusal is about
    // the value and not the member.
    EXPECT_FALSE(HVAIToolRegistry::preflight(
        J(R"({"name":"propose_build_settings","arguments":{"symbolPolicy":"strip"}})"), offered, ctx, &e));
    EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "rule"), "enum");
    // A list of the right kind can still hold a wrong item; the error names the item, not the
    // list.
    EXPECT_FALSE(HVAIToolRegistry::preflight(J(R"({"name":"git_stage","arguments":{"paths":[3]}})"), offered, ctx, &e));
    EXPECT_EQ(fw::Str(e.userInfo[kToolRecoveryKey].toMap(), "parameter"), "arguments.paths[0]");
    // In ask mode the run loop offers only the tools that write nothing.
    QVariantList readOnly;
    for (const QVariant& s : HVAIToolbox::schemas())
        if (HVAIToolbox::readOnlyToolNames().contains(fw::Str(s.toMap(), "name"))) readOnly << s;
    // The read-only names come from the toolbox and the effects from the registry's table. The
    // loop below holds the two together, so a tool that writes cannot be put on the read-only list
    // without failing here.
    EXPECT_EQ(readOnly.size(), 11);
    for (const QVariant& s : readOnly)
        EXPECT_EQ(fw::Str(*HVAIToolRegistry::descriptor(fw::Str(s.toMap(), "name")), "effect"), "read");
}
