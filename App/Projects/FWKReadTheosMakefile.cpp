#include "App/Projects/FWKReadTheosMakefile.h"

#include "App/Projects/PathUtil.h"

#include "Platform/Foundation/Text.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVariantList>

#include <fnmatch.h>
#include <glob.h>

#include <vector>

namespace fwk {

namespace {

constexpr qsizetype kMaxText = 1048576;
constexpr unsigned kMaxExpandDepth = 32;
constexpr unsigned kMaxIncludeDepth = 16;
constexpr unsigned kMaxLines = 100000;
constexpr int kMaxNotes = 100;
constexpr size_t kMaxWildcardMatches = 100000;

const QString kUnresolvedMarker = QStringLiteral("$(FWK_UNSUPPORTED unresolved)");
const QString kNoteCondition = QStringLiteral("含未知条件的 Makefile 分支已跳过，请核对导入配置。");
const QString kNoteInclude = QStringLiteral("有 include 路径待手动配置。");
const QString kNoteWildcard = QStringLiteral("已跳过工程目录以外的 wildcard 路径。");
const QString kNoteFunction = QStringLiteral("未执行 Make 函数 %1；相关配置请手动补充。");

bool IsBlank(QChar c) { return c.isSpace(); }

bool IsLineBreak(QChar c) {
    const ushort u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool IsConditional(const QString& w) {
    return w == QLatin1String("ifeq") || w == QLatin1String("ifneq") || w == QLatin1String("ifdef") ||
           w == QLatin1String("ifndef");
}

bool IsInclude(const QString& w) {
    return w == QLatin1String("include") || w == QLatin1String("-include") || w == QLatin1String("sinclude");
}

bool IsInitial(const QString& name) {
    return name == QLatin1String("CURDIR") || name == QLatin1String("THEOS_PROJECT_DIR") ||
           name == QLatin1String("SCHEME");
}

// Text after the first word of a trimmed line, trimmed.
QString AfterFirstWord(const QString& line) {
    qsizetype i = 0;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    return makefile::Trim(line.mid(i));
}

QString JoinWords(const QStringList& words) { return words.join(QLatin1Char(' ')); }

// Shell pattern match on the UTF-8 bytes, as the C library does it.
bool PatternMatches(const QString& pattern, const QString& word) {
    return ::fnmatch(pattern.toUtf8().constData(), word.toUtf8().constData(), 0) == 0;
}

QString EscapeGlob(const QString& path) {
    QString out;
    out.reserve(path.size());
    for (QChar c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Cuts the line at the first "#" that is not escaped by a backslash.
QString StripComment(const QString& line) {
    qsizetype backslashes = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == '#' && backslashes % 2 == 0) return line.left(i);
        backslashes = (c == '\\') ? backslashes + 1 : 0;
    }
    return line;
}

}  // namespace

fw::Error MakeError(const QString& message) { return fw::Error(kMakefileErrorDomain, 1, message); }

namespace makefile {

QString Trim(const QString& text) { return text.trimmed(); }

QStringList Arguments(const QString& text) {
    QStringList out;
    int nesting = 0;
    QString current;
    for (QChar c : text) {
        if (c == '(' || c == '{') ++nesting;
        else if (c == ')' || c == '}') --nesting;
        if (c == ',' && nesting == 0) {
            out << current;
            current.clear();
            continue;
        }
        current += c;
    }
    out << current;
    return out;
}

std::optional<QString> Relative(const QString& path) {
    const QString p = StandardizePath(path);
    if (p.startsWith('/') || p.contains(':') || HasControlCharacter(p)) return std::nullopt;
    for (const QString& c : p.split('/'))
        if (c == QLatin1String("..")) return std::nullopt;
    return p;
}

}  // namespace makefile

QStringList FWKMakeWords(const QString& text) {
    QStringList words;
    QString current;
    QChar quote;
    bool inQuote = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == '\\') {
            if (i + 1 < n) current += text[++i];
            else current += c;
            continue;
        }
        if (inQuote) {
            if (c == quote) inQuote = false;
            else current += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            inQuote = true;
            quote = c;
            continue;
        }
        if (IsBlank(c) || IsLineBreak(c)) {
            if (!current.isEmpty()) words << current;
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.isEmpty()) words << current;
    return words;
}

FWKMakeReader::FWKMakeReader(const QString& root)
    : root_(StandardizePath(root)), resolvedRoot_(ResolvePath(root)) {
    for (const char* name : {"CURDIR", "THEOS_PROJECT_DIR"}) {
        values_.insert(QString::fromLatin1(name), QStringLiteral("."));
        simple_.insert(QString::fromLatin1(name));
    }
    values_.insert(QStringLiteral("SCHEME"), QStringLiteral("rootless"));
    simple_.insert(QStringLiteral("SCHEME"));
}

void FWKMakeReader::note(const QString& text) {
    if (notes_.size() >= kMaxNotes || notes_.contains(text)) return;
    notes_ << text;
}

void FWKMakeReader::fail(const QString& message) { failure_ = MakeError(message); }

std::optional<QString> FWKMakeReader::variable(const QString& rawName, unsigned depth) {
    const QString name = makefile::Trim(rawName);
    auto it = values_.constFind(name);
    if (it != values_.constEnd()) {
        if (simple_.contains(name)) return it.value();
        return expand(it.value(), depth + 1);
    }
    if (name.startsWith(QLatin1String("THEOS")) || name == QLatin1String("HOME") || name == QLatin1String("PATH") ||
        name == QLatin1String("SDKROOT"))
        return std::nullopt;
    return QString();
}

std::optional<QString> FWKMakeReader::expand(const QString& text, unsigned depth) {
    if (depth > kMaxExpandDepth || text.size() > kMaxText || text.contains('`')) return std::nullopt;
    QString out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != '$') {
            out += c;
            continue;
        }
        if (i + 1 >= n) return std::nullopt;
        const QChar next = text[i + 1];
        if (next == '$') {
            out += '$';
            ++i;
            continue;
        }
        if (next != '(' && next != '{') return std::nullopt;  // $@, $x and friends
        std::vector<QChar> closers{next == '(' ? QChar(')') : QChar('}')};
        qsizetype j = i + 2;
        for (; j < n && !closers.empty(); ++j) {
            const QChar d = text[j];
            if (d == '(') closers.push_back(QChar(')'));
            else if (d == '{') closers.push_back(QChar('}'));
            else if (d == closers.back()) closers.pop_back();
        }
        if (!closers.empty()) return std::nullopt;
        const QString inner = text.mid(i + 2, j - 1 - (i + 2));
        const std::optional<QString> value = expression(inner, depth + 1);
        if (!value) return std::nullopt;
        out += *value;
        if (out.size() > kMaxText) return std::nullopt;
        i = j - 1;
    }
    return out;
}

std::optional<QString> FWKMakeReader::expression(const QString& inner, unsigned depth) {
    qsizetype blank = -1;
    for (qsizetype i = 0; i < inner.size(); ++i)
        if (IsBlank(inner[i]) || IsLineBreak(inner[i])) {
            blank = i;
            break;
        }
    if (blank < 0) {
        const std::optional<QString> name = expand(inner, depth + 1);
        if (!name) return std::nullopt;
        return variable(*name, depth + 1);
    }
    const QString name = inner.left(blank);
    static const QSet<QString> kSupported{"wildcard", "addprefix", "addsuffix", "filter", "filter-out",
                                          "sort",     "strip",     "patsubst",  "subst"};
    if (!kSupported.contains(name)) {
        note(kNoteFunction.arg(name));
        return std::nullopt;
    }
    // Like make, the white space between the function name and its first
    // argument is not part of the argument.
    qsizetype start = blank;
    while (start < inner.size() && (IsBlank(inner[start]) || IsLineBreak(inner[start]))) ++start;
    QStringList args;
    for (const QString& raw : makefile::Arguments(inner.mid(start))) {
        const std::optional<QString> value = expand(raw, depth + 1);
        if (!value) return std::nullopt;
        args << *value;
    }
    return callFunction(name, args);
}

std::optional<QString> FWKMakeReader::callFunction(const QString& name, const QStringList& args) {
    const auto count = args.size();
    if (name == QLatin1String("subst")) {
        if (count != 3) return std::nullopt;
        QString text = args[2];
        if (!args[0].isEmpty()) text.replace(args[0], args[1]);
        return text;
    }
    if (name == QLatin1String("strip")) {
        if (count != 1) return std::nullopt;
        return JoinWords(FWKMakeWords(args[0]));
    }
    if (name == QLatin1String("wildcard")) {
        if (count != 1) return std::nullopt;
        return wildcard(args[0]);
    }
    if (name == QLatin1String("sort")) {
        if (count != 1) return std::nullopt;
        QStringList words = FWKMakeWords(args[0]);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        return JoinWords(words);
    }
    if (name == QLatin1String("addprefix") || name == QLatin1String("addsuffix")) {
        if (count != 2) return std::nullopt;
        const QString part = makefile::Trim(args[0]);
        QStringList words = FWKMakeWords(args[1]);
        for (QString& w : words) w = name == QLatin1String("addprefix") ? part + w : w + part;
        return JoinWords(words);
    }
    if (name == QLatin1String("filter") || name == QLatin1String("filter-out")) {
        if (count != 2) return std::nullopt;
        QStringList patterns = FWKMakeWords(args[0]);
        for (QString& p : patterns) p.replace('%', '*');
        const bool keepMatching = name == QLatin1String("filter");
        QStringList out;
        for (const QString& w : FWKMakeWords(args[1])) {
            bool matched = false;
            for (const QString& p : patterns)
                if (PatternMatches(p, w)) {
                    matched = true;
                    break;
                }
            if (matched == keepMatching) out << w;
        }
        return JoinWords(out);
    }
    if (name == QLatin1String("patsubst")) {
        if (count != 3) return std::nullopt;
        const QString pattern = makefile::Trim(args[0]);
        const QString replacement = makefile::Trim(args[1]);
        const QStringList parts = pattern.split('%');
        QStringList out;
        for (const QString& w : FWKMakeWords(args[2])) {
            if (parts.size() == 2) {
                const QString& head = parts[0];
                const QString& tail = parts[1];
                if (w.size() >= head.size() + tail.size() && w.startsWith(head) && w.endsWith(tail)) {
                    const QString stem = w.mid(head.size(), w.size() - head.size() - tail.size());
                    QString r = replacement;
                    r.replace('%', stem);
                    out << r;
                    continue;
                }
                out << w;
            } else {
                out << (w == pattern ? replacement : w);
            }
        }
        return JoinWords(out);
    }
    return std::nullopt;
}

std::optional<QString> FWKMakeReader::wildcard(const QString& patterns) {
    QStringList out;
    size_t total = 0;
    const QString prefix = root_ + QLatin1Char('/');
    for (const QString& word : FWKMakeWords(patterns)) {
        const std::optional<QString> rel = makefile::Relative(word);
        if (!rel) {
            note(kNoteWildcard);
            return std::nullopt;
        }
        const QByteArray pattern = (EscapeGlob(root_) + QLatin1Char('/') + *rel).toUtf8();
        glob_t g{};
        const int rc = ::glob(pattern.constData(), 0, nullptr, &g);
        if (rc != 0 && rc != GLOB_NOMATCH) {
            ::globfree(&g);
            return std::nullopt;
        }
        total += g.gl_pathc;
        if (total > kMaxWildcardMatches) {
            ::globfree(&g);
            return std::nullopt;
        }
        for (size_t k = 0; k < g.gl_pathc; ++k) {
            const QString match = QString::fromUtf8(g.gl_pathv[k]);
            if (match.startsWith(prefix)) out << match.mid(prefix.size());
        }
        ::globfree(&g);
    }
    return JoinWords(out);
}

FWKMakeReader::Condition FWKMakeReader::condition(const QString& rawLine) {
    const QString line = makefile::Trim(rawLine);
    const QString keyword = FWKMakeWords(line).value(0);
    const QString rest = AfterFirstWord(line);
    Condition result;
    if (keyword == QLatin1String("ifdef") || keyword == QLatin1String("ifndef")) {
        const std::optional<QString> name = expand(rest, 0);
        if (!name) return result;
        const std::optional<QString> value = variable(*name, 0);
        if (!value) return result;
        result.known = true;
        result.truth = !value->isEmpty();
        if (keyword == QLatin1String("ifndef")) result.truth = !result.truth;
        return result;
    }
    if (keyword == QLatin1String("ifeq") || keyword == QLatin1String("ifneq")) {
        QStringList operands;
        if (rest.startsWith('(') && rest.endsWith(')') && rest.size() >= 2)
            operands = makefile::Arguments(rest.mid(1, rest.size() - 2));
        else
            operands = FWKMakeWords(rest);
        if (operands.size() != 2) return result;
        const std::optional<QString> a = expand(operands[0], 0);
        const std::optional<QString> b = expand(operands[1], 0);
        if (!a || !b) return result;
        result.known = true;
        result.truth = makefile::Trim(*a) == makefile::Trim(*b);
        if (keyword == QLatin1String("ifneq")) result.truth = !result.truth;
    }
    return result;
}

void FWKMakeReader::read(const QString& path, unsigned depth) {
    const QString resolved = ResolvePath(path);
    if (depth > kMaxIncludeDepth || stack_.contains(resolved)) {
        fail(QStringLiteral("Makefile include 循环或层级过深"));
        return;
    }
    if (!resolved.startsWith(resolvedRoot_ + QLatin1Char('/'))) {
        fail(QStringLiteral("Makefile include 超出工程目录"));
        return;
    }
    QString text;
    {
        QFile file(resolved);
        const QString tooBig = QStringLiteral("Makefile 读取失败或体积超出限制");
        if (!QFileInfo(resolved).isFile() || !file.open(QIODevice::ReadOnly)) {
            fail(tooBig);
            return;
        }
        // A UTF-8 character takes at most 4 bytes: anything longer is over
        // the character limit whatever it holds.
        const QByteArray bytes = file.read(kMaxText * 4 + 1);
        if (bytes.size() > kMaxText * 4) {
            fail(tooBig);
            return;
        }
        const auto decoded = fw::Text::decodeUTF8(bytes);
        if (!decoded || decoded->size() > kMaxText) {
            fail(tooBig);
            return;
        }
        text = *decoded;
    }
    stack_.insert(resolved);
    text.replace(QLatin1String("\\\r\n"), QLatin1String(" "));
    text.replace(QLatin1String("\\\n"), QLatin1String(" "));

    struct Frame {
        bool parent, taken, blocked, sawElse;
    };
    std::vector<Frame> frames;
    bool active = true;
    bool inDefine = false;

    QStringList rawLines;
    {
        qsizetype from = 0;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (IsLineBreak(text[i])) {
                rawLines << text.mid(from, i - from);
                from = i + 1;
            }
        rawLines << text.mid(from);
        text.clear();
    }
    for (const QString& raw : rawLines) {
        if (++lines_ > kMaxLines) {
            fail(QStringLiteral("Makefile 行数超出限制"));
            break;
        }
        if (raw.startsWith('\t')) continue;  // a recipe line
        const QString line = makefile::Trim(StripComment(raw));
        if (line.isEmpty()) continue;
        if (inDefine) {
            if (line == QLatin1String("endef") || line.startsWith(QLatin1String("endef "))) inDefine = false;
            continue;
        }
        if (line.startsWith(QLatin1String("define ")) || line == QLatin1String("define")) {
            inDefine = true;
            continue;
        }
        const QString first = FWKMakeWords(line).value(0);
        if (IsConditional(first)) {
            const Condition c = condition(line);
            if (!c.known) note(kNoteCondition);
            frames.push_back({active, c.known && c.truth, !c.known, false});
            active = active && c.known && c.truth;
            continue;
        }
        if (first == QLatin1String("else")) {
            if (frames.empty() || frames.back().sawElse) {
                fail(QStringLiteral("Makefile else 缺少条件或重复出现"));
                break;
            }
            Frame& top = frames.back();
            const bool mayTake = !top.taken && !top.blocked;
            const QString rest = AfterFirstWord(line);
            if (rest.isEmpty()) {
                top.sawElse = true;
                active = top.parent && mayTake;
                top.taken = true;
                continue;
            }
            if (!IsConditional(FWKMakeWords(rest).value(0))) {
                fail(QStringLiteral("尚未支持此 Makefile else 条件写法"));
                break;
            }
            bool taken = false;
            if (mayTake) {
                const Condition c = condition(rest);
                if (!c.known) {
                    top.blocked = true;
                    note(kNoteCondition);
                }
                taken = c.known && c.truth;
            }
            active = top.parent && taken;
            if (taken) top.taken = true;
            continue;
        }
        if (first == QLatin1String("endif")) {
            if (frames.empty()) {
                fail(QStringLiteral("Makefile endif 缺少对应条件"));
                break;
            }
            active = frames.back().parent;
            frames.pop_back();
            continue;
        }
        if (!active) continue;
        if (IsInclude(first)) {
            const QString argument = AfterFirstWord(line);
            if (argument.contains(QLatin1String("$(THEOS)")) || argument.contains(QLatin1String("${THEOS}")) ||
                argument.contains(QLatin1String("THEOS_MAKE_PATH")))
                continue;  // the Theos makefile library itself
            const std::optional<QString> expanded = expand(argument, 0);
            if (!expanded) {
                note(kNoteInclude);
                continue;
            }
            for (const QString& word : FWKMakeWords(*expanded)) {
                const std::optional<QString> rel = makefile::Relative(word);
                if (!rel) {
                    fail(QStringLiteral("Makefile include 超出工程目录"));
                    continue;
                }
                // Include words are relative to the project root, as make
                // sees them when it runs there.
                const QString target = root_ + QLatin1Char('/') + *rel;
                if (QFileInfo::exists(target))
                    read(target, depth + 1);
                else if (first == QLatin1String("include"))
                    fail(QStringLiteral("缺少 Makefile include 文件：") + word);
            }
            if (failure_) break;
            continue;
        }
        assign(line);
    }
    if (!frames.empty() && !failure_) fail(QStringLiteral("Makefile 条件缺少 endif"));
    stack_.remove(resolved);
}

void FWKMakeReader::assign(QString line) {
    for (const char* prefix : {"export ", "override ", "private "}) {
        const QLatin1String p(prefix);
        if (line.startsWith(p)) line = makefile::Trim(line.mid(p.size()));
    }
    static const QRegularExpression kAssignment(QStringLiteral("^(.+?)\\s*([+:?]?=)\\s*(.*)$"));
    const QRegularExpressionMatch m = kAssignment.match(line);
    if (!m.hasMatch()) return;  // a rule or a directive
    const std::optional<QString> expandedName = expand(makefile::Trim(m.captured(1)), 0);
    if (!expandedName) return;
    const QString name = makefile::Trim(*expandedName);
    if (name.isEmpty() || IsInitial(name)) return;
    for (QChar c : name)
        if (IsBlank(c) || IsLineBreak(c)) return;
    const QString op = m.captured(2);
    const QString value = m.captured(3);
    const bool defined = values_.contains(name);
    if (op == QLatin1String("?=") && defined) return;
    QString text = value;
    if (op == QLatin1String(":=") || (op == QLatin1String("+=") && simple_.contains(name))) {
        const std::optional<QString> expanded = expand(value, 0);
        if (!expanded) {
            values_.insert(name, kUnresolvedMarker);
            simple_.remove(name);
            return;
        }
        text = *expanded;
    }
    if (op == QLatin1String("+=") && defined) {
        text = values_.value(name) + QLatin1Char(' ') + text;
    } else if (op == QLatin1String(":=")) {
        simple_.insert(name);
    } else {
        simple_.remove(name);
    }
    values_.insert(name, text);
}

std::optional<QVariantMap> FWKReadTheosMakefile(const QString& projectRoot, fw::Error* error) {
    const QString root = StandardizePath(projectRoot);
    QString file = root + QStringLiteral("/Makefile");
    if (!QFileInfo::exists(file)) {
        file = root + QStringLiteral("/makefile");
        if (!QFileInfo::exists(file))
            return QVariantMap{{"settings", QVariantMap()}, {"unresolved", QVariantMap()}, {"notes", QVariantList()}};
    }
    FWKMakeReader reader(root);
    reader.read(file, 0);
    if (reader.failure()) {
        fw::fail(error, *reader.failure());
        return std::nullopt;
    }
    QVariantMap settings, unresolved;
    const QMap<QString, QString> values = reader.values();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const std::optional<QString> value = reader.variable(it.key(), 0);
        if (value) {
            QVariantList words;
            for (const QString& w : FWKMakeWords(*value)) words << w;
            settings.insert(it.key(), words);
        } else {
            unresolved.insert(it.key(), it.value());
        }
    }
    QVariantList notes;
    for (const QString& n : reader.notes()) notes << n;
    return QVariantMap{{"settings", settings}, {"unresolved", unresolved}, {"notes", notes}, {"present", true}};
}

}  // namespace fwk
