/*
 * Tokenizes source text with a JavaScript highlighter on one serial queue and turns the tokens
 * into coloured spans. A caller derives the language from the file name, asks SyntaxTokens for
 * tokens, receives them on the main queue and hands them to SyntaxSpans with the text length and
 * the dark or light choice. The engine and the token cache are touched on the serial queue alone
 * and need no lock. Tokens carry class names instead of colours, so cached ones serve both
 * appearances.
 */
#include "App/Editor/Syntax.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/JavaScript/Context.h"

#include <QCache>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

#include <atomic>
#include <memory>

namespace fwk {

namespace {

// Keys must be lower case and without a dot, as extensionOf returns them.
const QHash<QString, QString>& extensionLanguages() {
    static const QHash<QString, QString> table = {
        {"c", "c"},           {"cpp", "cpp"},       {"h", "objectivec"},   {"hpp", "cpp"},
        {"js", "javascript"}, {"json", "json"},     {"m", "objectivec"},   {"mm", "objectivec"},
        {"plist", "xml"},     {"py", "python"},     {"swift", "swift"},    {"x", "objectivec"},
        {"xm", "objectivec"}, {"xml", "xml"},
    };
    return table;
}

// Values are 0xRRGGBB without alpha; SyntaxColor rebuilds them with qRgb, which makes them opaque.
struct Colors {
    QRgb dark;
    QRgb light;
};

const QHash<QString, Colors>& colorTable() {
    static const QHash<QString, Colors> table = {
        {"keyword", {0xC586C0, 0xAF00DB}},   {"type", {0x4EC9B0, 0x267F99}},
        {"title", {0xDCDCAA, 0x795E26}},     {"built_in", {0x4FC1FF, 0x0070C1}},
        {"string", {0xCE9178, 0xA31515}},    {"comment", {0x6A9955, 0x008000}},
        {"number", {0xB5CEA8, 0x098658}},    {"literal", {0x569CD6, 0x0000FF}},
        {"attr", {0x9CDCFE, 0x0451A5}},      {"attribute", {0x9CDCFE, 0x0451A5}},
        {"property", {0x9CDCFE, 0x0451A5}},  {"variable", {0x9CDCFE, 0x001080}},
        {"meta", {0xC586C0, 0xAF00DB}},      {"tag", {0x569CD6, 0x800000}},
        {"selector-tag", {0xD7BA7D, 0x800000}}, {"symbol", {0xD7BA7D, 0x795E26}},
        {"operator", {0xC586C0, 0x7B3FB2}},  {"punctuation", {0xABB2BF, 0x52606D}},
    };
    return table;
}

// Only the part after the last dot counts: "a.test.JS" gives "js", while "Makefile" gives an empty
// string and ends up as plaintext.
QString extensionOf(const QString& fileName) { return QFileInfo(fileName).suffix().toLower(); }

constexpr int kCacheCostLimit = 8 * 1024 * 1024;

// Everything below is created and used on the syntax queue only.
struct Tokenizer {
    std::unique_ptr<fw::js::Context> context;
    QCache<QString, QVariantList> cache{kCacheCostLimit};

    void load() {
        if (context) return;
        // Assigned before the scripts run, so a script that fails to load is not tried again on
        // every pass.
        context = std::make_unique<fw::js::Context>();
        const QString folder = fw::AppPaths::bundleRoot() + QStringLiteral("/Editor/");
        for (const char* name : {"highlight-11.11.1.min.js", "tokenize.js"}) {
            const QString path = folder + QLatin1String(name);
            // A missing script runs as the empty script: the pass then paints
            // plain text instead of failing.
            const QString source = QString::fromUtf8(fw::Files::readFile(path));
            context->evaluate(source, path);
        }
    }

    std::optional<QVariantList> tokenize(const QString& text, const QString& language) {
        load();
        fw::Error error;
        QJSValue function = context->global().property(QStringLiteral("tessaryTokens"));
        // Without the function the pass returns nothing, which SyntaxTokens delivers as an empty
        // list.
        if (!function.isCallable()) return std::nullopt;
        QJSValue value = function.call({QJSValue(text), QJSValue(language)});
        if (value.isError() || context->engine().hasError()) {
            // Takes the pending exception out of the engine so that it does not carry over into
            // the next pass.
            context->engine().catchError();
            return std::nullopt;
        }
        if (!value.isArray()) return std::nullopt;
        return value.toVariant().toList();
    }
};

// Written by the thread that tears the application down and read on the syntax queue, hence
// atomic.
std::atomic<bool> shuttingDown{false};

Tokenizer& tokenizer() {
    // Allocated and never deleted, so static destruction cannot pull it from under a job on the
    // queue.
    static auto* instance = new Tokenizer;
    return *instance;
}

// The queue and its engine live for the rest of the process, but the engine
// must be gone before the application object: a job still running in it
// while Qt tears down aborts the process. Jobs queued after this are skipped.
fw::SerialQueue& syntaxQueue();

void shutDownTokenizer() {
    // The flag goes up first so that waiting jobs return at once and none of them creates a new
    // engine; sync then waits for the running job before the engine is destroyed.
    shuttingDown = true;
    syntaxQueue().sync([] {
        tokenizer().context.reset();
        tokenizer().cache.clear();
    });
}

fw::SerialQueue& syntaxQueue() {
    static auto* queue = [] {
        auto* created = new fw::SerialQueue(QStringLiteral("tessary.syntax"));
        // Qt runs post routines while the application object is being destroyed. The registration
        // happens once, at the first use of the queue, and only if that object exists by then.
        if (QCoreApplication::instance()) qAddPostRoutine(shutDownTokenizer);
        return created;
    }();
    return *queue;
}

}  // namespace

QString SyntaxLanguage(const QString& fileName) {
    return extensionLanguages().value(extensionOf(fileName), QStringLiteral("plaintext"));
}

QString SyntaxLanguageLabel(const QString& fileName) {
    // Tested before the language, because xm maps to objectivec and would otherwise get the plain
    // Objective-C label.
    if (extensionOf(fileName) == QLatin1String("xm")) return QStringLiteral("LOGOS / OBJECTIVE-C++");
    const QString language = SyntaxLanguage(fileName);
    if (language == QLatin1String("objectivec")) return QStringLiteral("OBJECTIVE-C");
    return language.toUpper();
}

// The last class with a known colour wins: "hljs-title hljs-string" gives the string colour. Names
// without the prefix or missing from the table are passed over and do not clear a colour found
// earlier.
std::optional<QRgb> SyntaxColor(const QString& classList, bool dark) {
    std::optional<QRgb> color;
    const QStringList names = classList.split(QLatin1Char(' '));
    for (const QString& name : names) {
        if (!name.startsWith(QLatin1String("hljs-"))) continue;
        auto found = colorTable().constFind(name.mid(5));
        if (found == colorTable().constEnd()) continue;
        color = qRgb(qRed(dark ? found->dark : found->light), qGreen(dark ? found->dark : found->light),
                     qBlue(dark ? found->dark : found->light));
    }
    return color;
}

QList<SyntaxSpan> SyntaxSpans(const QVariantList& tokens, qsizetype textLength, bool dark) {
    QList<SyntaxSpan> spans;
    for (const QVariant& item : tokens) {
        const QVariantList token = item.toList();
        if (token.size() != 3) continue;
        bool okStart = false, okLength = false;
        const qlonglong start = token[0].toLongLong(&okStart);
        const qlonglong length = token[1].toLongLong(&okLength);
        if (!okStart || !okLength || start < 0 || length < 0) continue;
        // Compares by subtraction so that start + length cannot overflow. With a text length of
        // 10, start 8 and length 2 pass, while length 3 drops the token.
        if (start > textLength || length > textLength - start) continue;
        if (token[2].typeId() != QMetaType::QString) continue;
        auto color = SyntaxColor(token[2].toString(), dark);
        if (!color) continue;
        spans.append({qsizetype(start), qsizetype(length), *color});
    }
    return spans;
}

void SyntaxTokens(const QString& text, const QString& language, std::function<bool()> current,
                  std::function<void(const QVariantList& tokens)> completion) {
    syntaxQueue().async([text, language, current = std::move(current), completion = std::move(completion)] {
        // current is called on the syntax queue when the job's turn comes, so it must be callable
        // there. A request that is no longer current ends without a completion call. It is not
        // asked again after tokenizing, so the completion may receive tokens for a text that has
        // changed meanwhile.
        if (shuttingDown || (current && !current())) return;
        Tokenizer& t = tokenizer();
        // The NUL keeps the two parts apart: language "c" with text "pp" and language "cpp" with
        // no text get different keys.
        const QString key = language + QChar(0) + text;
        if (const QVariantList* hit = t.cache.object(key)) {
            // The list is copied into the job, since a later insert may evict the entry before the
            // main queue gets to it.
            fw::DispatchQueue::main().async([completion, tokens = *hit] { completion(tokens); });
            return;
        }
        std::optional<QVariantList> result = t.tokenize(text, language);
        if (result) {
            // A rough size: 64 bytes per token and two per UTF-16 unit, so 1000 tokens over 20000
            // units cost 104000. It is computed in 64 bits and checked against the limit before
            // being narrowed to int.
            const qlonglong cost = 64LL * result->size() + 2LL * text.size();
            // An entry dearer than the whole cache is simply not kept.
            if (cost <= kCacheCostLimit) t.cache.insert(key, new QVariantList(*result), int(cost));
        }
        // A failed pass delivers an empty list and is not cached, so the next request for the same
        // text tries again.
        fw::DispatchQueue::main().async(
            [completion, tokens = result.value_or(QVariantList())] { completion(tokens); });
    });
}

}  // namespace fwk
