/*
 * Gathers the helpers around a model run: judging tool results, recognising internal history or
 * looping prose in a reply, composing the developer prompt, declaring tools and checking their
 * arguments. Tool loading runs in a circle: HVAISelectRequestTools picks the declarations for a
 * request from a set of loaded names, the model calls search_tools, and HVAILoadTools adds names
 * to that set for the next selection. That set belongs to the caller; what is kept here is
 * constant tables built on first use. Several limits appear both in a schema and in the code that
 * checks the arguments, and the two must be changed together.
 */
#include "App/AI/Runtime/HVAIRunSupport.h"

#include "App/AI/Runtime/HVAIRuntimeTexts.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QRegularExpression>

namespace hvai {

using fw::Str;

fw::Error AIError(const QString& message) { return fw::Error(kRuntimeErrorDomain, 1, message); }

QString RunProgressJSON(const QVariant& object) {
    fw::Error error;
    // Sorted keys give equal objects equal text, and fragments let a bare string or number through
    // as well as an object or array.
    const QByteArray bytes = fw::JSON::write(object, fw::JSON::SortedKeys | fw::JSON::FragmentsAllowed, &error);
    // A failed write becomes an empty object, so callers get parseable JSON in either case.
    if (bytes.isEmpty() || !error.isNull()) return QStringLiteral("{}");
    return QString::fromUtf8(bytes);
}

// Tells whether a call really changed project files. An "error" key rules that out whatever else
// the result says, and tools other than the two named here never count.
bool RunProgressApplied(const QVariantMap& call, const QVariantMap& result) {
    const QString name = Str(call, QStringLiteral("name"));
    if (result.contains(QStringLiteral("error"))) return false;
    if (name != QLatin1String("apply_approved_patch") && name != QLatin1String("create_file")) return false;
    if (fw::Flag(result, QStringLiteral("applied"))) return true;
    // Without the applied flag, the status has to be backed by a list of files: status "applied"
    // with an empty files list is not counted.
    return Str(result, QStringLiteral("status")) == QLatin1String("applied") && !fw::Arr(result, QStringLiteral("files")).isEmpty();
}

bool RunProgressMilestone(const QVariantMap& call, const QVariantMap& result) {
    // The presence of one of these keys is enough; its value is not looked at.
    for (const char* key : {"proposal_id", "export_id", "artifact_id", "build_id", "jobID"})
        if (result.contains(QLatin1String(key))) return true;
    if (RunProgressApplied(call, result)) return true;
    // A build counts as a milestone by its name alone, a failed one included, because the error
    // test sits inside RunProgressApplied.
    return Str(call, QStringLiteral("name")) == QLatin1String("build_project");
}

QVariantMap RunProgressFacts(const QVariantMap& result) {
    QVariantMap facts;
    for (const char* key : {"proposal_id", "previewStoredLocally", "edit_count", "export_id", "artifact_id", "build_id", "jobID",
                            "name", "bytes", "success", "applied", "copied", "status", "files", "state", "sha256"}) {
        const QString k = QLatin1String(key);
        if (!result.contains(k)) continue;
        // The limit applies to each entry separately, measured as JSON text with its key. An entry
        // that is too long is dropped whole rather than cut, so a long files list disappears while
        // the short status beside it stays.
        if (RunProgressJSON(QVariantMap{{k, result.value(k)}}).size() < 512) facts.insert(k, result.value(k));
    }
    return facts;
}

const QStringList& ContextArtifactMarkers() {
    // Allocated once and never freed, so no destructor runs at exit while something may still read
    // the list; several tables below are held the same way. Both the full search and the partial
    // match in PendingContextPrefix read this list, so a new marker is covered by both.
    static const QStringList& markers = *new QStringList{"[LUMBRA_CONTEXT_OFFLOADED]", "Historical tool batch:", "Historical tool archive;",
                                     "[LUMBRA_WORKING_SET]",       "[LUMBRA_TASK_MEMORY]",  "[LUMBRA_RECOVERY]"};
    return markers;
}

bool IsContextArtifact(const QString& text) {
    // A marker counts wherever it stands in the text, and the case must match.
    for (const QString& m : ContextArtifactMarkers())
        if (text.contains(m)) return true;
    return false;
}

QString ContextArtifactFallback() {
    return QStringLiteral("这段内容是会话内部的历史压缩索引，不是面向用户的回答。我会根据需要重新读取历史记录并核对当前项目状态；请告诉我你要确认的具体结果。");
}

// Returns how many characters at the end of the text could be the start of a marker, so that text
// arriving in pieces can be held back until the next piece decides. "ok [LUMBRA_W" gives 9, since
// "[LUMBRA_W" begins one of the markers; text that ends in no such beginning gives 0.
int PendingContextPrefix(const QString& text) {
    int best = 0;
    for (const QString& marker : ContextArtifactMarkers()) {
        // Starts one short of the full marker, because a complete one is IsContextArtifact's
        // business. It counts down and stops at the best length so far, so the first hit is this
        // marker's longest and can only raise the result.
        for (int k = int(std::min<qsizetype>(marker.size() - 1, text.size())); k > best; --k) {
            if (text.endsWith(QStringView(marker).left(k))) {
                best = k;
                break;
            }
        }
    }
    return best;
}

// Recognises a user who asked for repetition, as in "repeat this 3 times" or "重复三次", where
// repeated output is no sign of a loop. An absent text is treated as empty and does not match.
bool HVAIExplicitRepetitionRequest(const std::optional<QString>& text) {
    static const QRegularExpression& pattern = *new QRegularExpression(
        QStringLiteral("(重复.{0,10}[0-9一二三四五六七八九十百]+次|重复输出|重复写|原样重复|repeat.{0,24}(times|exactly)|verbatim)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text.value_or(QString())).hasMatch();
}

// Looks for a reply that ends in the same passage over and over and returns how many characters to
// keep, so that one copy remains; nullopt means no loop was found. A 40-character sentence written
// eight times makes 320 characters: the unit 40 is found with i = 8, and 320 - 7 * 40 = 40
// characters stay.
std::optional<qsizetype> HVAIRepeatingProse(const QString& text) {
    // Code fences anywhere in the text end the check, as code may repeat itself legitimately. The
    // minimum of 192 characters makes the largest unit tried at least 192 / 6 = 32.
    if (text.size() < 192 || text.contains(QLatin1String("```")) || text.contains(QLatin1String("~~~"))) return std::nullopt;
    // Only the tail is examined, which bounds the cost on long replies; the returned length still
    // refers to the whole text.
    const QString window = text.right(8192);
    for (const QString& raw : window.split(QLatin1Char('\n'))) {
        QString line = raw;
        while (!line.isEmpty() && (line.front() == QLatin1Char(' ') || line.front() == QLatin1Char('\t'))) line.remove(0, 1);
        while (!line.isEmpty() && (line.back() == QLatin1Char(' ') || line.back() == QLatin1Char('\t'))) line.chop(1);
        // One line that looks like a table, quote, list item, heading or code makes the whole
        // window ineligible, since such structures repeat by nature. Leading blanks were stripped
        // first so that indented ones are caught too.
        for (const char* start : {"|", ">", "- ", "* ", "#"})
            if (line.startsWith(QLatin1String(start))) return std::nullopt;
        if (line.contains(QLatin1Char(';')) || line.contains(QLatin1Char('{'))) return std::nullopt;
    }
    const qsizetype w = window.size();
    // Six copies must fit into the window, so a longer unit could never reach the count needed
    // below.
    const qsizetype limit = std::min<qsizetype>(512, w / 6);
    static const QString ends = QStringLiteral("。！？.!?\n");
    // Shorter units come first. A period under 24 characters is still found through a multiple: a
    // 10-character sentence shows up as a unit of 30.
    for (qsizetype u = 24; u <= limit; ++u) {
        const QStringView tail = QStringView(window).right(u);
        bool sentence = false;
        for (QChar c : tail) sentence = sentence || ends.contains(c);
        // A unit without a sentence end or line break is passed over, so a long row of dashes is
        // not taken for looping prose.
        if (!sentence) continue;
        // Counts the exact, adjacent copies backwards from the end, the tail itself being the
        // first. The bound on (i + 1) * u keeps mid from reaching before the window's start.
        qsizetype i = 1;
        while ((i + 1) * u <= w && QStringView(window).mid(w - (i + 1) * u, u) == tail) ++i;
        // Keeps the earliest of the i copies found and drops the i - 1 that follow it.
        if (i >= 6) return text.size() - (i - 1) * u;
    }
    return std::nullopt;
}

QString HVAIAnswerStyle() {
    const QString style = fw::Str(fw::Defaults::standard().object(QStringLiteral("Lumbra.AI.AnswerStyle")));
    // A missing or unknown stored value falls through to "standard", so callers meet three
    // possible answers.
    if (style == QLatin1String("concise") || style == QLatin1String("detailed")) return style;
    return QStringLiteral("standard");
}

QString HVAIAnswerGuidance() {
    const QString style = HVAIAnswerStyle();
    QString text;
    if (style == QLatin1String("concise"))
        text = QStringLiteral("简洁回答，先给结论。简单问题通常用一到三句话；复杂任务只列关键改动、必要验证和未解决项。不要为凑短删代码、漏条件或省略失败。");
    else if (style == QLatin1String("detailed"))
        text = QStringLiteral("详细回答，按问题解释关键机制、实现依据、验证和限制；需要时给例子。展开有用的推理依据，不用同义改写、复述过程或重复总结来增加篇幅。");
    else
        text = QStringLiteral("回答长度与任务复杂度匹配，先给结果，再补必要依据。事实、已验证结果、推测和未验证项分清；同一结论只讲一次。");
    // The chosen style sets the first part only; these working rules follow for every style.
    return text + QStringLiteral(
                      "复杂任务可用update_plan，只在进展变化时更新；计划不是执行证据。工作时以当前用户目标为准：复用上下文中的源码和已验证结果，先完成一个可验证的小改动，再按新结果决定下一步。每次补查应解决一个明确缺口；仅当用户已要求且授权修改、已有足够原文时才生成并按权限应用提案，不反复宣布准备修改。修改后只验证受影响的范围，不重做全项目发现流程。执行中只播报有新信息的进展，不逐条复述工具参数或重复宣布即将操作；结果已经明确就交付。完整保留用户需要的代码、验证证据与重要限制，不为简短省略必要工作。用户明确指定的回答格式和详细程度优先于风格设置。仅问解释或方案时，不把建议说成已经改好。工具返回成功不等于整个任务验证通过，失败和限制要如实交代；没有真实数据时不给循环概率、耗时或费用百分比。");
}

// Builds the prompt from fixed sections, the answer guidance and a JSON snapshot of this turn.
// Sections that explain a tool are added only if that tool is among the schemas, so the model is
// not told about a tool it cannot call.
QString HVAIDeveloperPrompt(const std::optional<QVariantMap>& environment, const QVariantList& schemas) {
    QStringList names;
    for (const QVariant& s : schemas) {
        if (s.typeId() != QMetaType::QVariantMap) continue;
        const QVariant n = s.toMap().value(QStringLiteral("name"));
        // Entries without a usable name are skipped and duplicates dropped; the names keep the
        // order of the schemas, and that order shows in the snapshot.
        if (fw::IsString(n) && !n.toString().isEmpty() && !names.contains(n.toString())) names.append(n.toString());
    }
    const QVariantMap env = environment.value_or(QVariantMap());
    fw::Error error;
    QByteArray snapshot =
        fw::JSON::write(QVariantMap{{"promptVersion", "3.1"}, {"environment", env}, {"availableTools", names}}, fw::JSON::SortedKeys, &error);
    // If the environment cannot be written as JSON, the prompt still goes out with an empty
    // snapshot.
    if (snapshot.isEmpty()) snapshot = "{}";
    QString prompt = texts::kSection1 + texts::kSection2;
    if (names.contains(QStringLiteral("read_app_state"))) prompt += texts::kSection3;
    if (names.contains(QStringLiteral("read_development_guide"))) prompt += texts::kSection4;
    prompt += QStringLiteral("【回答风格】%1\n").arg(HVAIAnswerGuidance());
    if (names.contains(QStringLiteral("search_tools"))) prompt += texts::kSection6;
    const bool hasProject = fw::Flag(env, QStringLiteral("hasProject"));
    // At most one of these sections is added. Read-only recovery wins over the others, then come
    // ask mode with a project and the case without a project; a project in another mode adds
    // nothing.
    if (fw::Flag(env, QStringLiteral("recoveryReadOnly"))) prompt += texts::kSection7;
    else if (hasProject && Str(env, QStringLiteral("mode")) == QLatin1String("ask")) prompt += texts::kSection8;
    else if (!hasProject) prompt += texts::kSection9;
    prompt += QStringLiteral("【本轮环境快照】\n") + QString::fromUtf8(snapshot);
    return prompt;
}

namespace {

QVariantMap Declaration(const QString& name, const QString& description, const QVariantMap& properties,
                        const QStringList& required = {}) {
    QVariantMap parameters{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    // The required key is left out altogether when no parameter is mandatory, as with
    // list_projects.
    if (!required.isEmpty()) parameters.insert(QStringLiteral("required"), required);
    return {{"name", name}, {"description", description}, {"parameters", parameters}};
}

// A negative length means that no maxLength is written.
QVariantMap StringOf(int maxLength = -1) {
    QVariantMap s{{"type", "string"}};
    if (maxLength >= 0) s.insert(QStringLiteral("maxLength"), maxLength);
    return s;
}
QVariantMap EnumOf(const QStringList& values) { return {{"type", "string"}, {"enum", values}}; }
QVariantMap IntegerOf(qint64 minimum, std::optional<qint64> maximum = std::nullopt) {
    QVariantMap s{{"type", "integer"}, {"minimum", minimum}};
    if (maximum) s.insert(QStringLiteral("maximum"), *maximum);
    return s;
}

fw::Error DiscoveryError(const QString& message) { return fw::Error(QStringLiteral("Lumbra.ToolDiscovery"), 1, message); }

}  // namespace

QVariantMap HVAIToolSearchSchema(const QVariantList& declarations) {
    // The description carries every name on offer, so the model can ask for an exact tool without
    // listing the catalog first. The result therefore depends on the declarations passed in, which
    // is why it is built on each call and has no place in the table of HVAIRuntimeDeclaration.
    QStringList names;
    for (const QVariant& d : declarations) names.append(Str(d.toMap(), QStringLiteral("name")));
    return Declaration(
        QStringLiteral("search_tools"),
        QStringLiteral("Discover and load tools for the NEXT request. Use names for exact loading (up to 12), query for keyword lookup "
                       "in names/descriptions, or empty arguments to list the catalog. Loading never grants permissions. Keep working "
                       "in this conversation. Available names: ") +
            names.join(QStringLiteral(", ")),
        {{"names", QVariantMap{{"type", "array"}, {"items", QVariantMap{{"type", "string"}}}, {"maxItems", 12}}},
         {"query", StringOf(256)}});
}

QVariantMap HVAITaskPlanSchema() {
    // The schema only tells the model the limits; HVAITaskPlanResult enforces the same 20 steps,
    // 240 and 600 characters and four statuses.
    static const QVariantMap& schema = *new QVariantMap(Declaration(
        QStringLiteral("update_plan"),
        QStringLiteral("Record a plan for complex multi-step work in this conversation. Replace all steps when real progress changes; "
                       "an empty array clears the plan. Reuse visible evidence and work on the current step instead of repeating "
                       "discovery. Status is model-reported, not proof of execution. Do not use for trivial tasks or repeat unchanged "
                       "updates. Latest user instructions override any old plan."),
        {{"explanation", StringOf(600)},
         {"steps",
          QVariantMap{{"type", "array"},
                      {"maxItems", 20},
                      {"items", QVariantMap{{"type", "object"},
                                            {"properties", QVariantMap{{"content", QVariantMap{{"type", "string"}, {"minLength", 1}, {"maxLength", 240}}},
                                                                       {"status", EnumOf({"pending", "in_progress", "completed", "blocked"})}}},
                                            {"required", QStringList{"content", "status"}},
                                            {"additionalProperties", false}}}}}},
        {QStringLiteral("steps")}));
    return schema;
}

const QStringList& HVAIDevelopmentGuideTopics() {
    // Each topic needs an entry in the map of HVAIDevelopmentGuide, or the schema would offer one
    // that the lookup refuses.
    static const QStringList& topics = *new QStringList{"headers", "logos", "build", "artifacts", "deb", "binary", "git", "app"};
    return topics;
}

QVariantMap HVAIDevelopmentGuideSchema() {
    return Declaration(QStringLiteral("read_development_guide"), texts::kDesc_read_development_guide,
                       {{"topic", EnumOf(HVAIDevelopmentGuideTopics())}}, {QStringLiteral("topic")});
}

std::optional<QVariantMap> HVAIRuntimeDeclaration(const QString& name) {
    // Filled once by a lambda that is called on the spot, then only read. Callers get their own
    // copy and may extend it without touching the table.
    static const QMap<QString, QVariantMap>& table = *new QMap<QString, QVariantMap>([] {
        QMap<QString, QVariantMap> t;
        // The key is taken from the declaration itself, so the two cannot drift apart; a second
        // declaration of the same name would replace the first.
        auto add = [&t](const QVariantMap& d) { t.insert(Str(d, QStringLiteral("name")), d); };
        add(HVAIDevelopmentGuideSchema());
        add(HVAITaskPlanSchema());
        add(Declaration(QStringLiteral("list_projects"), texts::kDesc_list_projects, {}));
        add(Declaration(QStringLiteral("create_project"), texts::kDesc_create_project,
                        {{"name", StringOf()}, {"template", EnumOf({"logos", "objectivec", "dylib"})}}, {"name", "template"}));
        add(Declaration(QStringLiteral("clone_project"), texts::kDesc_create_project, {{"name", StringOf()}, {"url", StringOf()}},
                        {"name", "url"}));
        add(Declaration(QStringLiteral("select_project"), texts::kDesc_create_project, {{"project_id", StringOf()}}, {"project_id"}));
        add(Declaration(QStringLiteral("classdump_export"), texts::kDesc_classdump_export, {{"input_id", StringOf()}}, {"input_id"}));
        // The schema ties no optional field to a particular action; job_id and action are the only
        // ones it insists on.
        add(Declaration(QStringLiteral("classdump_headers"), texts::kDesc_classdump_headers,
                        {{"job_id", StringOf()},
                         {"action", EnumOf({"list", "read", "search"})},
                         {"path", StringOf()},
                         {"query", StringOf()},
                         {"offset", IntegerOf(0, 200000)},
                         {"start_line", IntegerOf(1)},
                         {"line_count", IntegerOf(1, 120)}},
                        {"job_id", "action"}));
        add(Declaration(QStringLiteral("agent_skill_read"), texts::kDesc_agent_skill_read, {{"id", StringOf()}}, {"id"}));
        add(Declaration(QStringLiteral("subtask_task"), texts::kDesc_subtask_task,
                        {{"action", EnumOf({"start", "status", "cancel", "resume"})},
                         {"id", StringOf()},
                         {"kind", EnumOf({"analysis", "build"})},
                         {"prompt", StringOf(8000)}},
                        {"action"}));
        // The pattern fixes the digit counts of the id, not whether the day exists. The 64
        // characters of expected_sha256 are the length of a SHA-256 written in hexadecimal.
        add(Declaration(QStringLiteral("agent_memory_append"), texts::kDesc_agent_memory_append,
                        {{"id", QVariantMap{{"type", "string"}, {"pattern", "^daily:[0-9]{4}-[0-9]{2}-[0-9]{2}$"}}},
                         {"text", QVariantMap{{"type", "string"}, {"minLength", 1}, {"maxLength", 8000}}},
                         {"expected_sha256", QVariantMap{{"type", "string"}, {"minLength", 64}, {"maxLength", 64}}}},
                        {"id", "text", "expected_sha256"}));
        add(Declaration(QStringLiteral("agent_memory_read"), texts::kDesc_agent_memory_read,
                        {{"action", EnumOf({"read", "search"})}, {"id", StringOf()}, {"offset", IntegerOf(0)}, {"query", StringOf(200)}}));
        add(Declaration(QStringLiteral("agent_build_tasks"), texts::kDesc_agent_build_tasks, {}));
        add(Declaration(QStringLiteral("remote_workspace_status"), texts::kDesc_remote_workspace_status, {}));
        // The exclusive flag changes the lower bound alone: number(0, 300, true) means above 0 and
        // up to and including 300, while number(0, 1) admits 0 itself.
        auto number = [](std::optional<double> minimum = std::nullopt, std::optional<double> maximum = std::nullopt, bool exclusive = false) {
            QVariantMap n{{"type", "number"}};
            if (minimum) n.insert(exclusive ? QStringLiteral("exclusiveMinimum") : QStringLiteral("minimum"), *minimum);
            if (maximum) n.insert(QStringLiteral("maximum"), *maximum);
            return n;
        };
        const QVariantMap boolean{{"type", "boolean"}};
        // The read-only turn's actions; the run loop adds the page
        // interactions outside such turns, and the screenshot when the
        // connection takes images.
        add(Declaration(QStringLiteral("web_browse"), texts::kDesc_web_browse,
                        {{"action", EnumOf({"navigate", "current", "follow_link", "scroll", "back", "forward", "observe"})},
                         {"url", StringOf()}, {"snapshot", StringOf()}, {"id", StringOf()}, {"text", StringOf(4096)},
                         {"link_index", IntegerOf(0, 99)}, {"direction", EnumOf({"up", "down"})}, {"amount", IntegerOf(1, 5)}}));
        add(Declaration(QStringLiteral("vuze_current_context"), texts::kDesc_vuze_current_context, {}));
        add(Declaration(QStringLiteral("vuze_live_read"), texts::kDesc_vuze_live_read,
                        {{"operation", EnumOf({"gesture_capabilities", "tool_catalog", "chat_status", "capabilities", "current", "screen_elements",
                                               "hit_test", "view_tree", "object_info", "class_search", "class_info", "runtime_images",
                                               "network_list", "cookies_list", "sandbox_list", "defaults_keys", "select_object"})},
                         {"id", StringOf(512)}, {"query", StringOf(512)}, {"name", StringOf(512)}, {"path", StringOf(512)},
                         {"offset", IntegerOf(0, 1200)}, {"x", number()}, {"y", number()}},
                        {"operation"}));
        // The offset's maximum equals 2^53 - 1, up to which a reader that stores JSON numbers as
        // doubles keeps every integer exact; it needs the qint64 of IntegerOf.
        add(Declaration(QStringLiteral("vuze_sensitive_read"), texts::kDesc_vuze_sensitive_read,
                        {{"operation", EnumOf({"class_header", "vuze_ui_state", "network_detail", "sandbox_read", "defaults_get", "keychain_list"})},
                         {"surface", EnumOf({"target", "vuze"})}, {"name", StringOf(512)}, {"id", StringOf(512)}, {"path", StringOf(512)},
                         {"key", StringOf(512)}, {"start_line", IntegerOf(1)}, {"line_count", IntegerOf(1, 120)},
                         {"offset", IntegerOf(0, 9007199254740991LL)}, {"limit", IntegerOf(1, 524288)}, {"tail", boolean}},
                        {"operation"}));
        // One flat schema serves all the operations, so fields such as row, angle or pages are
        // optional here and operation is the only required one.
        add(Declaration(QStringLiteral("vuze_control"), texts::kDesc_vuze_control,
                        {{"operation", EnumOf({"minimize_chat", "restore_chat", "open_tool", "navigate_back", "dismiss_tool", "select_row", "set_search",
                                               "vuze_scroll", "input_text", "set_control_value", "activate_control", "scroll_view", "set_view",
                                               "set_network_recording", "undo"})},
                         {"surface", EnumOf({"target", "vuze"})}, {"tool_id", StringOf(512)}, {"query", StringOf(512)}, {"id", StringOf(512)},
                         {"section", IntegerOf(0)}, {"row", IntegerOf(0)}, {"index", IntegerOf(0)},
                         {"kind", EnumOf({"tap", "double_tap", "long_press", "swipe", "drag", "pinch", "rotate"})},
                         {"x", number()}, {"y", number()}, {"end_x", number()}, {"end_y", number()}, {"value", number()},
                         {"duration", number(0.05, 3)}, {"start_radius", number(0, 300, true)}, {"end_radius", number(0, 300, true)},
                         {"radius", number(0, 300, true)}, {"angle", number(-360, 360)}, {"text", StringOf(4096)}, {"replace", boolean},
                         {"hidden", boolean}, {"enabled", boolean}, {"direction", EnumOf({"up", "down", "left", "right"})},
                         {"pages", number(0, 2, true)}, {"alpha", number(0, 1)}},
                        {"operation"}));
        add(Declaration(QStringLiteral("read_attachment"), texts::kDesc_read_attachment,
                        {{"id", StringOf()},
                         {"action", EnumOf({"list", "search", "read", "inspect"})},
                         {"path", StringOf()},
                         {"query", StringOf()},
                         {"offset", IntegerOf(0)},
                         {"start_line", IntegerOf(1)},
                         {"line_count", IntegerOf(1, 120)},
                         {"start_column", IntegerOf(0)}},
                        {"id"}));
        return t;
    }());
    const auto it = table.constFind(name);
    // An unknown name is an ordinary answer, not an error; search_tools, for one, is not in the
    // table.
    if (it == table.cend()) return std::nullopt;
    return *it;
}

// Checks a plan completely before it builds the result, so a plan with one bad step is refused as
// a whole. Each breach yields the same error, which restates the limits for the model.
std::optional<QVariantMap> HVAITaskPlanResult(const QVariant& arguments, fw::Error* error) {
    const auto refuse = [error]() -> std::optional<QVariantMap> {
        fw::fail(error, fw::Error(QStringLiteral("Lumbra.TaskPlan"), 1,
                                  QStringLiteral("任务计划需要最多 20 个步骤，每项含 content（1–240 字符）与有效 status。")));
        return std::nullopt;
    };
    if (arguments.typeId() != QMetaType::QVariantMap) return refuse();
    const QVariantMap args = arguments.toMap();
    const QVariant steps = args.value(QStringLiteral("steps"));
    // Missing steps fail the type test, whereas an empty list passes; that is how a plan is
    // cleared.
    if (steps.typeId() != QMetaType::QVariantList || steps.toList().size() > 20) return refuse();
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        if (it.key() != QLatin1String("steps") && it.key() != QLatin1String("explanation")) return refuse();
    if (args.contains(QStringLiteral("explanation"))) {
        const QVariant e = args.value(QStringLiteral("explanation"));
        // Sizes are counted in UTF-16 units, so an emoji outside the basic plane takes two of the
        // 600, and likewise two of a step's 240.
        if (!fw::IsString(e) || e.toString().size() > 600) return refuse();
    }
    static const QStringList& statuses = *new QStringList{"pending", "in_progress", "completed", "blocked"};
    for (const QVariant& s : steps.toList()) {
        // With exactly two entries, and both content and status verified below, there is no room
        // for a third key.
        if (s.typeId() != QMetaType::QVariantMap || s.toMap().size() != 2) return refuse();
        const QVariantMap step = s.toMap();
        const QVariant content = step.value(QStringLiteral("content"));
        if (!fw::IsString(content) || content.toString().isEmpty() || content.toString().size() > 240) return refuse();
        if (!statuses.contains(Str(step, QStringLiteral("status")))) return refuse();
    }
    // The steps are returned as they came. The two flags mark the plan as the model's own claim
    // rather than evidence that something ran.
    QVariantMap result{{"steps", steps}, {"model_reported", true}, {"execution_verified", false}};
    if (args.contains(QStringLiteral("explanation"))) result.insert(QStringLiteral("explanation"), args.value(QStringLiteral("explanation")));
    return result;
}

bool HVAILazyToolsEnabled() { return fw::Flag(fw::Defaults::standard().object(QStringLiteral("Lumbra.AI.LazyTools"))); }

// Chooses the declarations for one request: search_tools first, then the basic and the loaded
// tools in the order of the available list. A loaded name that is not available is simply not
// sent, so loading cannot bring in a tool the run lacks.
QVariantList HVAISelectRequestTools(const QVariantList& available, const QSet<QString>& loaded) {
    static const QSet<QString>& basic = *new QSet<QString>{"update_plan",       "read_context", "read_development_guide", "read_app_state", "read_file",
                                     "list_files",        "read_attachment", "agent_skill_read",    "list_projects",  "select_project"};
    QVariantList out{HVAIToolSearchSchema(available)};
    for (const QVariant& d : available) {
        const QString name = Str(d.toMap(), QStringLiteral("name"));
        if (basic.contains(name) || loaded.contains(name) ||
            (name == QLatin1String("binary_inspect") && loaded.contains(QStringLiteral("binary_obfuscation_scan"))))
            out.append(d);
    }
    return out;
}

// Answers a search_tools call and records the chosen names in loadedSet. The set is touched only
// after all arguments have passed, so a refused call leaves it unchanged.
std::optional<QVariantMap> HVAILoadTools(const QVariant& arguments, const QVariantList& available, QSet<QString>& loadedSet,
                                         fw::Error* error) {
    if (arguments.typeId() != QMetaType::QVariantMap) {
        fw::fail(error, DiscoveryError(QStringLiteral("工具查询参数必须为对象。")));
        return std::nullopt;
    }
    const QVariantMap args = arguments.toMap();
    bool valid = args.size() <= 2;
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        valid = valid && (it.key() == QLatin1String("query") || it.key() == QLatin1String("names"));
    const QVariant q = args.value(QStringLiteral("query"));
    const QVariant n = args.value(QStringLiteral("names"));
    if (args.contains(QStringLiteral("query"))) valid = valid && fw::IsString(q) && q.toString().size() <= 256;
    QStringList names;
    if (args.contains(QStringLiteral("names"))) {
        valid = valid && n.typeId() == QMetaType::QVariantList && n.toList().size() <= 12;
        // If names is not a list, valid is already false and toList gives an empty list, so the
        // loop does nothing.
        for (const QVariant& v : n.toList()) {
            valid = valid && fw::IsString(v);
            names.append(v.toString());
        }
    }
    if (!valid) {
        fw::fail(error, DiscoveryError(QStringLiteral("使用 query 或最多 12 个 names 查询工具。")));
        return std::nullopt;
    }
    const QString query = q.toString();
    // Without a query and names the whole catalog is returned and nothing is loaded.
    const bool listing = query.isEmpty() && names.isEmpty();
    QVariantList catalog;
    QStringList loaded;
    QSet<QString> seen;
    for (const QVariant& d : available) {
        const QVariantMap declaration = d.toMap();
        const QString name = Str(declaration, QStringLiteral("name"));
        const QString description = Str(declaration, QStringLiteral("description"));
        const bool requested = names.contains(name);
        // The query is one case-insensitive substring of name and description, not a set of
        // keywords: "read file" does not hit the name read_file.
        const bool matched = !query.isEmpty() && (name + QLatin1Char(' ') + description).contains(query, Qt::CaseInsensitive);
        if (!listing && !requested && !matched) continue;
        catalog.append(QVariantMap{{"name", name}, {"description", description.left(180)}});
        // Named tools and query hits share twelve places in the order of the available list. If a
        // query hits 15 tools, the catalog shows all 15 but the first 12 are loaded.
        if ((requested || matched) && loaded.size() < 12) {
            loaded.append(name);
            loadedSet.insert(name);
        }
        seen.insert(name);
    }
    QStringList unavailable;
    // Reports names that match no available tool. One that merely missed the twelve places is not
    // listed here, because it was seen.
    for (const QString& name : names)
        if (!seen.contains(name)) unavailable.append(name);
    return QVariantMap{{"catalog", catalog},
                       {"loaded", loaded},
                       {"unavailable", unavailable},
                       {"effective", "next_request"},
                       {"permissionsUnchanged", true}};
}

std::optional<QVariantMap> HVAIDevelopmentGuide(const QVariantMap& arguments, fw::Error* error) {
    // "deb" and "artifacts" lead to the same text; the answer still repeats the topic as it was
    // asked for.
    static const QMap<QString, QString>& guides = *new QMap<QString, QString>{{"headers", texts::kGuide_headers}, {"logos", texts::kGuide_logos},
                                               {"build", texts::kGuide_build},     {"artifacts", texts::kGuide_artifacts},
                                               {"deb", texts::kGuide_artifacts},   {"binary", texts::kGuide_binary},
                                               {"git", texts::kGuide_git},         {"app", texts::kGuide_app}};
    const QVariant topic = arguments.value(QStringLiteral("topic"));
    // The topic must be the sole argument, so an additional key is refused like an unknown topic.
    if (arguments.size() != 1 || !fw::IsString(topic) || !guides.contains(topic.toString())) {
        fw::fail(error, fw::Error(QStringLiteral("Holvane.AI.Guide"), 1,
                                  QStringLiteral("请选择一个内置指南主题：headers、logos、build、deb/artifacts、binary、git 或 app。")));
        return std::nullopt;
    }
    return QVariantMap{{"topic", topic}, {"version", "2"}, {"content", guides.value(topic.toString())}, {"readOnly", true}};
}

// Accepts a command if each of its parts starts with a listed program and carries none of the
// refused options. The text is split at separators outside quotes: "cd src && grep foo a.c | head"
// gives cd, an empty part, grep and head, and passes. Whatever cannot be split with certainty is
// refused.
bool HVAIObservationalShell(const QVariant& command) {
    if (!fw::IsString(command)) return false;
    const QString text = command.toString();
    if (text.isEmpty() || text.size() > 32768) return false;
    // Looks at the raw text, quotes included, so grep '>' notes is refused as well. This must come
    // before splitting, since the splitter knows nothing of redirection, substitution,
    // here-documents or continued lines.
    if (text.contains(QLatin1Char('>')) || text.contains(QLatin1Char('`')) || text.contains(QLatin1String("$(")) ||
        text.contains(QLatin1String("<<")) || text.contains(QLatin1String("\\\n")))
        return false;
    QStringList segments;
    QString current;
    QChar quote;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quote.isNull()) {
            if (c == QLatin1Char('\'') || c == QLatin1Char('"')) quote = c;
            else if (c == QLatin1Char('\\')) {
                // A backslash with nothing after it leaves the command unfinished.
                if (i + 1 >= text.size()) return false;
                current += c;
                // Takes the escaped character along unread, so that \; or \| does not split the
                // command and \" does not open a quote.
                current += text[++i];
                continue;
            } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('&') || c == QLatin1Char(';') ||
                       c == QLatin1Char('|')) {
                // A double sign such as && or || splits twice and leaves an empty part, which the
                // loop below skips.
                segments.append(current);
                current.clear();
                continue;
            }
        } else if (c == quote) {
            quote = QChar();
        } else if (c == QLatin1Char('\\') && quote != QLatin1Char('\'')) {
            if (i + 1 >= text.size()) return false;
            current += c;
            current += text[++i];
            continue;
        }
        current += c;
    }
    // An unclosed quote means that the parts found do not reflect how a shell would read the text.
    if (!quote.isNull()) return false;
    segments.append(current);
    static const QSet<QString>& readers = *new QSet<QString>{"sed",  "cat",     "head",         "tail",    "rg",      "grep", "strings", "nm",   "llvm-nm",
                                       "llvm-objdump", "objdump", "otool", "find", "ls", "wc", "file", "pwd", "cd", "readelf",
                                       "stat", "hexdump", "xxd", "sort", "uniq", "cut"};
    // An option counts when it stands as a word of its own, with its attached value where the
    // pattern allows one, as in -i.bak. The test ignores which program is called, so grep -i and
    // grep -o are turned down too.
    static const QRegularExpression& writes = *new QRegularExpression(
        QStringLiteral("(?:^|\\s)(?:-i\\S*|--in-place\\S*|-exec\\S*|-delete|-fprint\\S*|-fprintf|-ok\\S*|--pre\\S*|-o|--output\\S*)(?:\\s|$)"));
    for (const QString& raw : segments) {
        const QString segment = raw.trimmed();
        if (segment.isEmpty()) continue;
        // The directory is cut off, so /usr/bin/grep is looked up as grep. A leading assignment
        // such as A=1 is taken for the program and refused.
        const QString program = segment.split(QRegularExpression(QStringLiteral("\\s+"))).value(0).section(QLatin1Char('/'), -1);
        if (!readers.contains(program)) return false;
        // With -r, xxd turns a hex dump back into binary and can write it to a file, which the
        // general option pattern does not cover.
        if (program == QLatin1String("xxd") && segment.contains(QLatin1String(" -r"))) return false;
        if (writes.match(segment).hasMatch()) return false;
    }
    return true;
}

}  // namespace hvai
