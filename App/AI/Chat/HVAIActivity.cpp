/*
 * Turns the record of one tool call into Chinese display text: a one-line title and a longer
 * detail. The title joins a tool label, a short target taken from the arguments, the status and
 * the duration. The detail starts with headings from the arguments, then flattens the result into
 * labelled lines through the recursive Append, and ends with the summary. Keys and values go
 * through fixed lookup tables that are filled on first use and then only read, so calls share no
 * changing state and can come in any order.
 */
#include "App/AI/Chat/HVAIActivity.h"

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QFileInfo>
#include <QHash>

#include <cmath>

namespace hvai {

namespace {

// Counted in QString units (UTF-16). Append uses it to stop early and HVAIActivityDetail uses it
// for the final cut; both are needed, because Append tests the length before it adds a value and
// one long string can run far past the limit.
constexpr int kDetailLimit = 12000;

// A tool that is not in the table gets the generic label, so the title always starts with some
// text. A new tool works without an entry here but is not told apart from other unlisted ones.
QString ToolLabel(const QString& name) {
    static const QHash<QString, QString> labels{
        {"apply_approved_patch", "应用代码修改"}, {"binary_inspect", "分析本机二进制"},
        {"build_project", "构建项目"}, {"cancel_build", "停止构建"},
        {"classdump_export", "导出 IPA 头文件"}, {"classdump_headers", "读取 IPA 头文件"},
        {"clean_builds", "清理所选构建"}, {"clone_project", "克隆项目"},
        {"create_directory", "创建项目目录"}, {"create_file", "新建文件"},
        {"create_project", "创建项目"}, {"delete_file", "删除文件"},
        {"download_dependency", "下载依赖"}, {"download_file", "下载文件"},
        {"extract_archive", "解压文件"}, {"git_commit", "保存本机版本"},
        {"git_diff", "查看修改差异"}, {"git_download_updates", "下载仓库更新"},
        {"git_history", "读取版本历史"}, {"git_save_version", "保存本机版本"},
        {"git_stage", "暂存 Git 文件"}, {"git_status", "检查本机版本"},
        {"git_upload", "上传项目"}, {"github_query", "查询 GitHub"},
        {"list_artifacts", "查看构建产物"}, {"list_builds", "查看历史构建"},
        {"list_files", "浏览文件夹"}, {"list_projects", "查看项目列表"},
        {"list_symbols", "查看符号"}, {"prepare_project", "初始化项目配置"},
        {"propose_build_settings", "修改 SDK 与构建设置"}, {"propose_config_change", "准备配置修改"},
        {"propose_patch", "准备代码修改"}, {"read_app_state", "读取软件状态"},
        {"read_attachment", "读取附件"}, {"read_context", "回读会话原文"},
        {"read_development_guide", "查阅开发指南"}, {"read_diagnostics", "查看构建诊断"},
        {"read_file", "读取文件"}, {"read_project_config", "读取项目配置"},
        {"request_delete", "删除文件"}, {"search_text", "搜索代码"},
        {"select_project", "选择项目"}, {"set_app_settings", "更改软件设置"},
        {"update_plan", "更新任务进度"}, {"web_read", "阅读网页"}, {"web_search", "搜索网络"}};
    return labels.value(name, QStringLiteral("执行项目工具"));
}

// Unlike ToolLabel this has no fallback text: an unlisted status gives an empty string.
QString StatusLabel(const QString& status) {
    static const QHash<QString, QString> labels{
        {"completed", "已完成"}, {"denied", "已拒绝"}, {"failed", "失败"}, {"interrupted", "已中断"},
        {"recorded", "历史记录"}, {"requested", "准备中"}, {"running", "进行中"}, {"waitingApproval", "等待批准"}};
    return labels.value(status);
}

// An unlisted or missing action gives an empty string, which HVAIActivityTitle treats as having no
// target and leaves out.
QString ActionLabel(const QString& action) {
    static const QHash<QString, QString> labels{
        {"branches", "直接分支目标"}, {"decode", "已知编码变换"}, {"disassemble", "ARM64 反汇编"},
        {"headers", "导出头文件"}, {"overview", "结构与加密状态"}, {"strings", "字符串"}, {"symbols", "符号表"}};
    return labels.value(action);
}

// An unlisted key is returned unchanged, so a new field in a tool result still shows up in the
// detail under its raw name.
QString FieldLabel(const QString& key) {
    static const QHash<QString, QString> labels{
        {"address", "地址"}, {"afterBytes", "裁剪后大小"}, {"artifacts", "产物"}, {"assets", "发布附件"},
        {"beforeBytes", "裁剪前大小"}, {"binaries", "镜像结果"}, {"binary", "镜像"}, {"body", "正文"},
        {"branchKind", "分支类型"}, {"branchTarget", "直接分支目标"}, {"bytes", "字节"}, {"categories", "分类"},
        {"classes", "类"}, {"column", "列"}, {"config", "项目配置"}, {"content", "内容"},
        {"control", "control 原文"}, {"controlEntries", "控制文件"}, {"controlFields", "包元数据"},
        {"cpu", "CPU 架构"}, {"cpuArchitecture", "CPU 架构"}, {"cpuSubtype", "CPU 子类型"}, {"cpuType", "CPU 类型"},
        {"debugFile", "完整调试副本"}, {"decodedBytes", "解码字节数"}, {"default_branch", "默认分支"},
        {"defines", "预处理定义"}, {"dependencies", "动态库依赖"}, {"description", "介绍"}, {"diagnostics", "诊断"},
        {"dylibs", "动态库"}, {"encoding", "字节编码"}, {"encrypted", "映像加密标记"}, {"encryptionRanges", "加密范围"},
        {"error", "错误"}, {"exported", "导出名称"}, {"file", "文件"}, {"fileOffset", "文件偏移"},
        {"frameworks", "Framework"}, {"full_name", "仓库名称"}, {"hasMore", "还有下一页"}, {"has_more", "还有后续内容"},
        {"headers", "头文件数"}, {"hex", "十六进制结果"}, {"html_url", "页面链接"}, {"importNotes", "导入说明"},
        {"includeDirectories", "头文件目录"}, {"inspection", "本机检查"}, {"inspectionError", "检查提示"},
        {"installName", "动态库标识"}, {"installedPaths", "包内安装路径"}, {"instruction", "指令"}, {"items", "条目"},
        {"jobID", "头文件任务"}, {"libraries", "链接库"}, {"limitations", "导出范围"}, {"limited", "存在后续结果"},
        {"line", "行"}, {"links", "页面链接"}, {"message", "原因"}, {"name", "名称"}, {"next_line", "下一行"},
        {"next_offset", "下一页偏移"}, {"note", "说明"}, {"optimization", "优化方案"}, {"original", "原名称"},
        {"packageSchemes", "打包类型"}, {"path", "路径"}, {"productName", "动态库名称"}, {"protocols", "独立协议"},
        {"provider", "检索服务"}, {"query", "查询"}, {"renamed_headers", "重名声明"}, {"repository", "仓库"},
        {"results", "结果"}, {"retrievedAt", "检索时间"}, {"reused", "复用上次结果"}, {"rpaths", "运行时搜索路径"},
        {"savedBytes", "减少字节"}, {"scanned_files", "已扫描文件"}, {"sections", "节"}, {"severity", "级别"},
        {"skippedCount", "跳过头文件数"}, {"skippedHeaders", "跳过头文件数"}, {"skipped_headers", "跳过的头文件"},
        {"slices", "Mach-O 架构"}, {"snippet", "摘要"}, {"sources", "源码文件"}, {"stargazers_count", "Star 数"},
        {"start_line", "起始行"}, {"stripSymbols", "发布符号裁剪"}, {"success", "构建成功"},
        {"symbolPolicy", "符号处理"}, {"symbolProcessing", "符号处理结果"}, {"tag_name", "版本"}, {"text", "内容"},
        {"title", "标题"}, {"total_lines", "总行数"}, {"truncated", "内容已截断"}, {"url", "来源链接"},
        {"version", "版本"}, {"zipAvailable", "ZIP 已生成"}, {"zipName", "ZIP 文件"}};
    return labels.value(key, key);
}

// Append asks this at each map level, so a hidden key is dropped wherever it is nested, together
// with everything below it. The match is exact and case-sensitive.
bool Hidden(const QString& key) {
    return key == QLatin1String("sha256") || key == QLatin1String("digest") ||
           key == QLatin1String("runtimeValidated") || key == QLatin1String("modified");
}

// Whole doubles are printed as integers, so a line number held as 42.0 reads "42", while 0.1 goes
// through the 15-digit form and reads "0.1". Numbers of other types use their own text.
QString NumberText(const QVariant& v) {
    if (v.typeId() == QMetaType::Double) {
        double d = v.toDouble();
        // The 1e15 bound keeps the cast inside the range of qint64 and below 2^53, where a double
        // still holds each integer exactly. From 1e15 on the general format takes over and gives
        // "1e+15".
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
        return QString::number(d, 'g', 15);
    }
    return v.toString();
}

// Adds one value to text and calls itself for nested maps and lists. A map gives one "label：value"
// line per entry and a list gives one bullet per element, so {"file": "a.c", "line": 3} becomes
// "文件：a.c" and "行：3" on two lines. Text is only ever appended, so what the caller put there stays
// in front.
void Append(QString& text, const QVariant& value, int depth) {
    // Callers start at depth 0, so values at depths 0 to 8 are written. A deeper value adds
    // nothing, though the label or bullet its parent wrote before the call remains.
    if (text.size() > kDetailLimit || depth > 8) return;
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();  // QVariantMap iterates in ascending key order
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (Hidden(it.key())) continue;
            // The first entry gets no line break only when nothing has been written yet. In a
            // nested map the parent's label is already there, so its entries start on the line
            // below.
            const QString sep = text.isEmpty() ? QString() : QStringLiteral("\n");
            // A success value is accepted as a number or a boolean and shown as a word: 1 and true
            // both give "构建结果：成功". A value of another type falls through and is written like an
            // ordinary field.
            if (it.key() == QLatin1String("success") && fw::IsNumber(it.value())) {
                text += sep + QStringLiteral("构建结果：") + (fw::Num(it.value()) != 0 ? "成功" : "失败");
                continue;
            }
            if (it.key() == QLatin1String("success") && fw::IsBool(it.value())) {
                text += sep + QStringLiteral("构建结果：") + (it.value().toBool() ? "成功" : "失败");
                continue;
            }
            // An empty list is skipped before its label is written. Empty strings, empty maps and
            // null values are not, so those leave a label with nothing after it.
            if (it.value().typeId() == QMetaType::QVariantList && it.value().toList().isEmpty()) continue;
            text += sep + FieldLabel(it.key()) + QStringLiteral("：");
            Append(text, it.value(), depth + 1);
        }
    } else if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        // toList also converts a QStringList, so both types share this loop. Each bullet starts
        // with a line break even when text is empty; the trim at the end of HVAIActivityDetail
        // removes a leading one.
        for (const QVariant& e : value.toList()) {
            text += QStringLiteral("\n• ");
            Append(text, e, depth + 1);
        }
    } else if (value.typeId() == QMetaType::QString) {
        text += value.toString();
    } else if (fw::IsNumber(value)) {
        text += NumberText(value);
    } else if (!value.isValid() || value.isNull()) {
        return;
    } else if (fw::IsBool(value)) {
        text += value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else {
        text += value.toString();
    }
}

QString Trimmed(const QString& s) { return s.trimmed(); }

}  // namespace

// A read_file record with path "src/main.cpp", status "completed" and duration 1.24 gives "读取文件
// main.cpp · 已完成 · 1.2 秒".
QString HVAIActivityTitle(const QVariantMap& record) {
    const QString name = fw::Str(record, "name");
    const QVariantMap args = fw::Dict(record, "arguments");
    const QString status = fw::Str(record, "status");
    const QString summary = fw::Str(record, "summary");
    QString target;
    // The first non-empty argument wins, in the order path, query, url, repository. Only a path is
    // shortened, to its last component; a path that ends in a slash has none, so the target is
    // then left out.
    if (const QString path = fw::Str(args, "path"); !path.isEmpty()) target = QFileInfo(path).fileName();
    else if (const QString q = fw::Str(args, "query"); !q.isEmpty()) target = q;
    else if (const QString u = fw::Str(args, "url"); !u.isEmpty()) target = u;
    else target = fw::Str(args, "repository");
    // This replaces the target found above even when a path was given, so the title tells which
    // analysis ran and not which file it ran on.
    if (name == QLatin1String("binary_inspect")) target = ActionLabel(fw::Str(args, "action"));

    QString durationPart;
    // The type is tested, not the value: a duration of 0 is shown as "0.0 秒", and a missing one
    // adds nothing.
    if (fw::IsNumber(record.value("duration"))) {
        durationPart = QStringLiteral(" · %1 秒").arg(fw::Num(record, "duration"), 0, 'f', 1);
    }
    // While this export runs, its summary takes the place of both target and status. Without a
    // string summary the record falls through to the general form below.
    if (name == QLatin1String("classdump_export") && status == QLatin1String("running") &&
        fw::IsString(record.value("summary"))) {
        return QStringLiteral("导出 IPA 头文件 · ") + summary + durationPart;
    }
    QString statusPart = StatusLabel(status);
    // The summary joins the title only while the tool runs; for other statuses it appears in the
    // detail alone.
    if (status == QLatin1String("running") && !summary.isEmpty()) statusPart += QStringLiteral(" · ") + summary;
    return ToolLabel(name) + (target.isEmpty() ? QString() : QStringLiteral(" ") + target) + QStringLiteral(" · ") +
           statusPart + durationPart;
}

// The order of the parts is fixed: path with start line, query, the result's main text, its
// remaining fields, then the summary. Each part adds its own separator in front, depending on
// whether text is still empty.
QString HVAIActivityDetail(const QVariantMap& record) {
    const QVariantMap args = fw::Dict(record, "arguments");
    QVariant result = record.value("result");
    // A result may arrive as JSON in a string. Only an object or array replaces it; plain text, or
    // a string such as "42", is kept exactly as received.
    if (result.typeId() == QMetaType::QString) {
        QVariant parsed = fw::JSON::read(result.toString().toUtf8());
        if (parsed.typeId() == QMetaType::QVariantMap || parsed.typeId() == QMetaType::QVariantList) result = parsed;
    }
    QString text;
    QString path = fw::Str(args, "path");
    // The path in the arguments has priority; the one in the result only fills in when the call
    // named none.
    if (path.isEmpty() && result.typeId() == QMetaType::QVariantMap) path = fw::Str(result.toMap(), "path");
    if (!path.isEmpty()) text = path;
    if (args.contains("start_line")) {
        const QVariant v = args.value("start_line");
        text += QStringLiteral(" · 第 %1 行起").arg(fw::IsNumber(v) ? NumberText(v) : v.toString());
    }
    if (const QString q = fw::Str(args, "query"); !q.isEmpty()) {
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + QStringLiteral("搜索：") + q;
    }
    if (result.typeId() == QMetaType::QVariantMap) {
        // A copy from which the parts shown separately are removed, so that Append does not print
        // them a second time.
        QVariantMap rest = result.toMap();
        const QVariantMap recovery = fw::Dict(rest, "recovery");
        // The recovery entry is left out only when it names a tool as a string and the result also
        // carries an error string. In another shape it stays and is printed as a normal field.
        if (rest.value("recovery").typeId() == QMetaType::QVariantMap && fw::IsString(recovery.value("tool")) &&
            fw::IsString(rest.value("error")))
            rest.remove("recovery");
        // Only a path equal to the heading is dropped. If the result reports a different one, both
        // remain visible.
        if (!path.isEmpty() && fw::Str(rest, "path") == path) rest.remove("path");
        QString bodyKey = QStringLiteral("text");
        QString body = fw::Str(rest, bodyKey);
        // "text" is preferred over "content". When both are filled, "content" stays in rest and is
        // printed with the other fields.
        if (body.isEmpty()) {
            bodyKey = QStringLiteral("content");
            body = fw::Str(rest, bodyKey);
        }
        if (!body.isEmpty()) {
            text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) + body;
            rest.remove(bodyKey);
        }
        if (!rest.isEmpty()) {
            // Append starts its first entry with a line break of its own when text is not empty,
            // so this one makes a blank line between the body and the fields.
            if (!text.isEmpty()) text += QStringLiteral("\n");
            Append(text, rest, 0);
        }
    } else if (result.isValid() && !result.isNull()) {
        if (!text.isEmpty()) text += QStringLiteral("\n\n");
        Append(text, result, 0);
    }
    if (const QString s = fw::Str(record, "summary"); !s.isEmpty()) text += QStringLiteral("\n") + s;
    // Reached when the record has no path, start line, query, printable result or summary, as for
    // a call that has just been requested.
    if (text.isEmpty()) text = QStringLiteral("等待工具返回结果…");
    // Cutting comes before trimming, so the returned text can be shorter than the limit but not
    // longer.
    if (text.size() > kDetailLimit) text.truncate(kDetailLimit);
    return Trimmed(text);
}

}  // namespace hvai
