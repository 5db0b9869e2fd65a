// The project tools that read the project or its repository, and the
// manifest creation of prepare_project. Every answer is bounded and passes
// the credential scan before it reaches the model.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/Build/OutputNaming.h"
#include "App/Build/SDKPreparation.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace hvai {
namespace {


// The list is allocated once and deliberately never destroyed, so the returned reference stays
// valid even while static objects are being torn down at exit.
const QVariantList& AvailableSDKs() {
    static const QVariantList& l = *new QVariantList{"16.4", "26.0"};
    return l;
}
const QVariantList& AvailableCxx() {
    static const QVariantList& l = *new QVariantList{"c++14", "gnu++14", "c++17", "gnu++17", "c++20", "gnu++20"};
    return l;
}

// Two different failures end here. Malformed text passes on the parser's own error, while
// well-formed JSON of another kind, such as an array, leaves e null and gets the "not an object"
// message instead.
std::optional<QVariantMap> ParseObject(const QString& text, fw::Error* error) {
    fw::Error e;
    const QVariant v = fw::JSON::read(text.toUtf8(), &e);
    if (v.typeId() != QMetaType::QVariantMap) {
        fw::fail(error, e.isNull() ? HVAIToolError(QStringLiteral("项目配置不是 JSON 对象")) : e);
        return std::nullopt;
    }
    return v.toMap();
}

// A URL with neither user info nor a query is returned as it came, so the fully encoded rewriting
// touches only URLs from which something has to be removed. Host, path and port survive the
// cleaning.
QString CleanURL(const QString& value) {
    QUrl url(value);
    if (!url.isValid() || (url.userName().isEmpty() && url.password().isEmpty() && !url.hasQuery())) return value;
    url.setUserInfo(QString());
    url.setQuery(QString());
    url.setQuery(QUrl().query());  // no query at all
    return url.isValid() ? url.toString(QUrl::FullyEncoded) : QString();
}

}  // namespace

// Dispatches on the tool name, and each branch returns its own result. A nullopt means the call
// failed or was refused, with the reason in error; conditions the model can act on, such as a
// missing config or repository, come back as ordinary maps.
std::optional<QVariantMap> HVAIToolbox::performRead(const QString& tool, const QVariantMap& args, fw::Error* error) {
    if (tool == QLatin1String("list_files")) {
        const auto listed = files(fw::Str(args, "path"), error);
        if (!listed) return std::nullopt;
        // files() stops collecting at 1001 entries, so the extra entry only signals that more
        // exist. With 1001 listed, limited is true and 1000 are returned.
        const bool limited = listed->size() > 1000;
        QVariantList out;
        for (qsizetype i = 0; i < std::min<qsizetype>(listed->size(), 1000); ++i) out.append(listed->at(i));
        return QVariantMap{{"files", out},
                           {"limited", limited},
                           {"message", limited ? "超过 1000 项，请缩小目录查询" : "已排除凭据、构建产物、缓存和符号链接"}};
    }
    if (tool == QLatin1String("read_file") || tool == QLatin1String("list_symbols")) {
        const QString path = fw::Str(args, "path");
        const auto target = HVAISafePath(root_, path, false, error);
        if (!target) return std::nullopt;
        const auto text = ReadText(*target, error);
        if (!text) return std::nullopt;
        const QStringList lines = text->split(QLatin1Char('\n'));
        if (tool == QLatin1String("read_file")) {
            const qint64 start = std::max<qint64>(1, args.contains("start_line") ? fw::Int(args, "start_line") : 1);
            const qint64 count = std::min<qint64>(200, args.contains("line_count") ? fw::Int(args, "line_count") : 100);
            if (start > lines.size()) return HVAIToolRefuse(error, "起始行超过文件行数"), std::nullopt;
            // For a file of 250 lines with start 201 and count 100, n becomes min(100, 50) = 50.
            // The last returned line is then 250, so has_more is 0.
            const qint64 n = std::min<qint64>(count, lines.size() - start + 1);
            const QString content = lines.mid(start - 1, n).join(QLatin1Char('\n'));
            // The limit counts UTF-8 bytes, because QString::size() counts UTF-16 units and would
            // understate non-ASCII text. Oversized selections are refused rather than cut.
            if (content.toUtf8().size() > 65536) return HVAIToolRefuse(error, "所选行超过 64 KB，请缩小范围"), std::nullopt;
            // The digest covers the whole text, not just the selected lines, so successive windows
            // of an unchanged file carry the same value.
            return QVariantMap{{"path", path},
                               {"start_line", start},
                               {"total_lines", qint64(lines.size())},
                               {"sha256", HVAIDigest(text->toUtf8())},
                               {"content", content},
                               {"has_more", qint64(start + n - 1 < lines.size() ? 1 : 0)}};
        }
        // Works on one line at a time. A function counts only if its opening brace is on the same
        // line, so prototypes are passed over; "if (x) {" also has that shape, which is why the
        // result is flagged heuristic.
        static const QRegularExpression& symbol = *new QRegularExpression(QStringLiteral(
            "^\\s*(?:@(?:interface|implementation|protocol)\\b|[+-]\\s*\\(|(?:[A-Za-z_][\\w:<>&* ]+\\s+)?[A-Za-z_]\\w*\\s*\\([^;]*\\)\\s*\\{|(?:class|struct|enum|typedef)\\b)"));
        QVariantList symbols;
        for (qsizetype i = 0; i < lines.size() && symbols.size() < 200; ++i)
            if (symbol.match(lines[i]).hasMatch())
                symbols.append(QVariantMap{{"line", qint64(i + 1)}, {"text", lines[i].left(300)}});
        return QVariantMap{{"path", path}, {"symbols", symbols}, {"heuristic", true}, {"limited", qint64(symbols.size() >= 200 ? 1 : 0)}};
    }
    if (tool == QLatin1String("search_text")) {
        const QString query = fw::Str(args, "query");
        // An empty query has to be refused because indexOf finds an empty string at position 0 of
        // every line.
        if (query.isEmpty() || query.size() > 500) return HVAIToolRefuse(error, "搜索内容需要 1～500 个字符"), std::nullopt;
        const auto listed = files(fw::Str(args, "path"), error);
        if (!listed) return std::nullopt;
        QElapsedTimer clock;
        // Timing starts after files() has returned, so enumeration, which has its own limit,
        // doesn't use up the 10 seconds for searching.
        clock.start();
        bool limited = listed->size() > 1000;
        qint64 skipped = 0, taken = 0;
        QVariantList matches;
        for (const QString& path : *listed) {
            // Cancellation discards the matches found so far, whereas running out of time or files
            // keeps them and sets limited.
            if (cancelled()) return HVAIToolRefuse(error, "搜索已停止"), std::nullopt;
            if (taken >= 1000 || clock.elapsed() > 10000) {
                limited = true;
                break;
            }
            ++taken;
            // No error is passed here: a file that fails the path check or can't be read is
            // counted in skipped_files, and the search goes on.
            const auto target = HVAISafePath(root_, path, false);
            const auto text = target ? ReadText(*target) : std::nullopt;
            if (!text) {
                ++skipped;
                continue;
            }
            const QStringList lines = text->split(QLatin1Char('\n'));
            bool full = false;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                // Only the first occurrence in a line is reported, so a line contributes at most
                // one match.
                const qsizetype o = lines[i].indexOf(query);
                if (o < 0) continue;
                // Keeps up to 80 characters of context before the match. For a match at offset 200
                // the excerpt starts at 120, while column still reports 201, its place in the full
                // line.
                const qsizetype from = o <= 80 ? 0 : o - 80;
                matches.append(QVariantMap{{"path", path}, {"line", qint64(i + 1)}, {"column", qint64(o + 1)}, {"text", lines[i].mid(from, 300)}});
                if (matches.size() >= 100) {
                    full = true;
                    break;
                }
            }
            // The inner break leaves only the line loop; full carries the stop to the file loop.
            // Reaching exactly 100 matches also reports limited.
            if (full) {
                limited = true;
                break;
            }
        }
        return QVariantMap{{"matches", matches}, {"limited", limited}, {"skipped_files", skipped}};
    }
    if (tool == QLatin1String("prepare_project")) {
        const auto report = fwk::FWKPrepareImportedProject(root_, QFileInfo(root_).fileName(), error);
        if (!report) return std::nullopt;
        // The config is read back from disk after the import, so the answer shows the stored file
        // rather than the import report's view of it.
        const auto text = ReadText(root_ + QStringLiteral("/Quillfold.json"), error);
        if (!text) return std::nullopt;
        const auto config = ParseObject(*text, error);
        if (!config) return std::nullopt;
        // Failure to derive settings is tolerated: no error is requested and an empty map takes
        // their place, so the config and import report still reach the caller.
        const auto settings = fw::build::FWKSDKBuildSettings(*config, fw::build::StandardDefaults(), nullptr);
        return QVariantMap{{"config", *config}, {"import", *report}, {"prepared", true}, {"effectiveSettings", settings.value_or(QVariantMap())}};
    }
    if (tool == QLatin1String("read_project_config")) {
        if (!fw::Files::exists(root_ + QStringLiteral("/Quillfold.json")))
            return QVariantMap{{"availableCxxStandards", AvailableCxx()},
                               {"availableSDKs", AvailableSDKs()},
                               {"configExists", false},
                               {"defaultCxxStandard", "gnu++17"},
                               {"message", "尚未初始化本机构建配置；调用 prepare_project 从 Makefile 或源码导入，原文件保留"},
                               {"needsPreparation", true},
                               {"nextTool", "prepare_project"}};
        const auto target = HVAISafePath(root_, QStringLiteral("Quillfold.json"), false, error);
        if (!target) return std::nullopt;
        const auto text = ReadText(*target, error);
        if (!text) return std::nullopt;
        const auto config = ParseObject(*text, error);
        if (!config) return std::nullopt;
        QVariantMap settings = fw::build::FWKSDKBuildSettings(*config, fw::build::StandardDefaults(), nullptr).value_or(QVariantMap());
        const QString cxx = fw::Str(fw::build::FWKEffectiveBuildOptions(*config, fw::build::StandardDefaults()), "cxxStandard");
        // The standard comes from the effective build options and overwrites any value already in
        // settings. The fallback equals the defaultCxxStandard reported when no config exists, so
        // the two should change together.
        settings.insert("cxxStandard", cxx.isEmpty() ? QStringLiteral("gnu++17") : cxx);
        return QVariantMap{{"config", *config},
                           {"configExists", true},
                           {"effectiveSettings", settings},
                           {"availableSDKs", AvailableSDKs()},
                           {"availableCxxStandards", AvailableCxx()},
                           {"sha256", HVAIDigest(text->toUtf8())}};
    }
    const bool gitTool = tool == QLatin1String("git_status") || tool == QLatin1String("git_history") || tool == QLatin1String("git_diff");
    // One reply serves all three Git tools, hence both an empty files and an empty history list.
    // Checking first keeps git_ from being called without a repository.
    if (gitTool && !fw::Files::exists(root_ + QStringLiteral("/.git")))
        return QVariantMap{{"files", QVariantList()},
                           {"history", QVariantList()},
                           {"message", "此项目未启用 Git，尚无提交基线可用于差异或历史比较。可继续 read_file/propose_patch；如需版本管理，先请求 app_action 的 git_initialize。"},
                           {"repositoryInitialized", false},
                           {"state", "not_initialized"}};
    if (tool == QLatin1String("git_status")) {
        auto status = git_->status(error);
        if (!status) return std::nullopt;
        // Account details are taken out before the status leaves: the user name is dropped, and
        // both URLs lose any embedded user info and query.
        status->remove("authUsername");
        for (const char* key : {"remote", "pushURL"}) status->insert(QString::fromLatin1(key), CleanURL(fw::Str(*status, QString::fromLatin1(key))));
        return *status;
    }
    if (tool == QLatin1String("git_history")) {
        const auto history = git_->history(error);
        if (!history) return std::nullopt;
        const QVariantList first = history->mid(0, 30);
        const auto json = HVAIJSON(first);
        // Only the 30 entries about to be returned are scanned. One hit refuses the whole answer
        // instead of dropping the entry concerned.
        if (json && HVAIContainsSecret(QString::fromUtf8(*json))) return HVAIToolRefuse(error, "历史记录含疑似密钥，未发送给模型"), std::nullopt;
        return QVariantMap{{"history", first}, {"limited", qint64(history->size() > 30 ? 1 : 0)}};
    }
    if (tool == QLatin1String("git_diff")) {
        const QString path = fw::Str(args, "path");
        // Used purely as a check; git_ receives the project-relative path, not the resolved one.
        if (!HVAISafePath(root_, path, false, error)) return std::nullopt;
        const auto diff = git_->diff(path, QString(), fw::Flag(args, "staged"), error);
        if (!diff) return std::nullopt;
        if (diff->toUtf8().size() > 65536 || HVAIContainsSecret(*diff))
            return HVAIToolRefuse(error, "差异超过 64 KB 或含疑似密钥；请在源代码管理中检查"), std::nullopt;
        return QVariantMap{{"path", path}, {"diff", *diff}};
    }
    // Reached by any name without a branch above, including list_builds, read_diagnostics and
    // list_artifacts, although those count as read-only tools.
    return HVAIToolRefuse(error, "读取工具尚未接入"), std::nullopt;
}

}  // namespace hvai
