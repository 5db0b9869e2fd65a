// The JavaScript context: results, exceptions as errors, CommonJS modules,
// the two repairs Qt 6.4's engine needs, and the highlight.js proof: the
// Objective-C token stream equals what Node computes from the same files.

#include "Platform/JavaScript/Context.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the global
// namespace, where the Qt types live. Without them a failed comparison would print the text as a
// list of characters.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

using fw::Error;
using fw::js::Context;

namespace {

// Replaces the file's contents but does not create folders, so the parent must exist. The return
// type is void because ASSERT_TRUE leaves the function with a bare return.
void writeFile(const QString& path, const QString& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

// Lies under the source tree's package cache; the highlight test is skipped when the library is
// absent there.
const QString kHighlightDir = QStringLiteral(FERNWICK_SOURCE_DIR "/.cache/npm/node_modules/highlight.js");

// Flattens a highlight result into [scope path, text] pairs; the same
// function runs in both engines.
const char* kTokenize = R"JS(
function fwTokens(hljs, code, language) {
  var r = hljs.highlight(code, { language: language, ignoreIllegals: true });
  var out = [];
  (function walk(node, scopes) {
    if (typeof node === 'string') { out.push([scopes.join('.'), node]); return; }
    var next = node.scope ? scopes.concat([node.scope]) : scopes;
    (node.children || []).forEach(function (c) { walk(c, next); });
  })(r._emitter.rootNode, []);
  var auto = hljs.highlightAuto(code, ['objectivec', 'cpp', 'c']);
  return JSON.stringify({ relevance: r.relevance, tokens: out, html: r.value,
                          auto: auto.language, autoRelevance: auto.relevance,
                          second: auto.secondBest ? auto.secondBest.language : null });
}
)JS";

// A small mix of directives, comments, strings, numbers, a block and a protocol, so that many
// grammar rules are exercised. It is plain ASCII, so encoding cannot cause a difference between
// the engines.
const char* kObjC = R"OBJC(#import <UIKit/UIKit.h>
// A tweak's hook target
@interface FWKDemo : NSObject <UITableViewDelegate>
@property (nonatomic, copy) NSString *name;
- (void)greet:(NSInteger)count;
@end

@implementation FWKDemo
- (void)greet:(NSInteger)count {
    for (int i = 0; i < count; i++) {
        NSLog(@"Hello %@ #%d", self.name, i); /* logs */
    }
    dispatch_async(dispatch_get_main_queue(), ^{ [self setName:@"done"]; });
    CGFloat x = 0x1F + 3.5e2;
    if (x > 10 && YES) return;
}
@end
)OBJC";

}  // namespace

TEST(JavaScriptContext, ResultsErrorsAndCalls) {
    Context js;
    Error error;
    EXPECT_EQ(js.evaluate("1 + 2", "sum.js", &error).toInt(), 3);
    EXPECT_FALSE(error);

    // Only the start of the message is compared, since the rest of a syntax error depends on the
    // engine. A thrown value that is not an Error gets the prefix "Uncaught".
    struct Case { const char* source; const char* message; };
    const Case cases[] = {
        {"throw new TypeError('bad value')", "TypeError: bad value"},
        {"undefinedName + 1", "ReferenceError: undefinedName is not defined"},
        {"function (", "SyntaxError"},
        {"throw 'plain'", "Uncaught plain"},
    };
    for (const Case& c : cases) {
        Error e;
        const QJSValue v = js.evaluate(c.source, "bad.js", &e);
        // A script that throws gives undefined, never the exception object, so the Error is the
        // only sign of failure.
        EXPECT_TRUE(v.isUndefined()) << c.source;
        EXPECT_EQ(e.domain, "JavaScript") << c.source;
        EXPECT_EQ(e.code, 1) << c.source;
        EXPECT_TRUE(e.message.startsWith(c.message)) << c.source << " -> " << e.message.toStdString();
    }
    // The context is still usable after an exception.
    js.evaluate("var ns = { twice: function (x) { if (x < 0) throw new RangeError('negative'); return x * 2; } };", {}, &error);
    // The dotted name is resolved one property at a time from the global object to reach the
    // function: 21 doubled is 42.
    EXPECT_EQ(js.call("ns.twice", {21}, &error).toInt(), 42);
    Error callError;
    EXPECT_TRUE(js.call("ns.twice", {-1}, &callError).isUndefined());
    EXPECT_EQ(callError.message, "RangeError: negative");
    Error missing;
    js.call("ns.nothing", {}, &missing);
    // Code 2 says there was no such function to call, while code 1 is an exception thrown by a
    // script.
    EXPECT_EQ(missing.code, 2);
    js.evaluate("console.log('a', {b: 1})");
    // Each entry begins with its level, and an object is written as JSON instead of "[object
    // Object]".
    EXPECT_EQ(js.consoleOutput(), QStringList({"log a {\"b\":1}"}));
}

TEST(JavaScriptContext, ProtoNullEntriesAreRewritten) {
    struct Case { const char* in; const char* out; };
    // A removed entry takes one comma with it: the one after it, or the one before it when it
    // comes last. An entry standing alone leaves "{}". A prototype other than null is real code
    // and stays as written.
    const Case cases[] = {
        {"var a = {__proto__: null, x: 1};", "var a = { x: 1};"},
        {"var a = Object.freeze({\n  __proto__: null,\n  A: A\n});", "var a = Object.freeze({\n  \n  A: A\n});"},
        {"f({x: 1, __proto__ : null })", "f({x: 1})"},
        {"var e = {__proto__: null};", "var e = {};"},
        {"var keep = {__proto__: base, y: 2};", "var keep = {__proto__: base, y: 2};"},
        {"var n = 1;", "var n = 1;"},
    };
    for (const Case& c : cases) EXPECT_EQ(Context::compatibleSource(c.in).toStdString(), c.out);

    // What the rewrite protects: Object.assign must not copy a "__proto__"
    // entry onto its target.
    Context js;
    Error error;
    // Three things must hold: the target keeps its own function, receives A, and the frozen object
    // lists only "A" as a key.
    const QJSValue ok = js.evaluate(
        "var MODES = Object.freeze({ __proto__: null, A: 1 });"
        "var target = { own: function () { return 'kept'; } };"
        "Object.assign(target, MODES);"
        "typeof target.own === 'function' && target.A === 1 && Object.keys(MODES).join() === 'A'",
        {}, &error);
    EXPECT_FALSE(error) << error.message.toStdString();
    EXPECT_TRUE(ok.toBool());
}

// Checks that elements put in by unshift are still there when sort reads the array, since a lost
// one would show in the joined text.
TEST(JavaScriptContext, UnshiftedElementsSurviveSort) {
    Context js;
    Error error;
    // The array goes from 3,1,2 to 0,3,1,2 and then to 5,4,0,3,1,2. The unshift without arguments
    // adds nothing and returns the length, which is the 6 before the colon.
    const QJSValue v = js.evaluate(
        "var r = [{v: 3}, {v: 1}, {v: 2}]; r.unshift({v: 0}); r.unshift({v: 5}, {v: 4});"
        "var n = r.unshift(); var s = r.sort(function (a, b) { return b.v - a.v; });"
        "n + ':' + s.map(function (x) { return x.v; }).join(',')",
        {}, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(v.toString(), "6:5,4,3,2,1,0");
}

TEST(JavaScriptContext, CommonJsModulesAndRequire) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath("lib/sub"));
    writeFile(dir.filePath("lib/sub/util.js"), "exports.inc = function (x) { return x + 1; };");
    // The path is tried with and without ".js", and both must lead to the same exports object. A
    // module that ran twice would give two objects and make "same" false.
    writeFile(dir.filePath("lib/main.js"),
              "const util = require('./sub/util');\nmodule.exports = { three: util.inc(2), same: require('./sub/util.js') === util };");
    // A bare name with nothing installed under it, so the failure happens inside a module that was
    // itself found.
    writeFile(dir.filePath("lib/broken.js"), "require('left-pad');");
    Context js;
    Error error;
    const QJSValue main = js.require(dir.filePath("lib/main.js"), &error);
    ASSERT_FALSE(error) << error.message.toStdString();
    // The result went through both files: the inner module adds 1 to 2, and the outer one exports
    // it as "three".
    EXPECT_EQ(main.property("three").toInt(), 3);
    EXPECT_TRUE(main.property("same").toBool());
    Error broken;
    js.require(dir.filePath("lib/broken.js"), &broken);
    // The error of the inner require must reach the outer caller with the missing module's name
    // intact.
    EXPECT_TRUE(broken.message.contains("Cannot find module 'left-pad'")) << broken.message.toStdString();
    Error missing;
    js.require(dir.filePath("lib/none.js"), &missing);
    // Code 3 marks a module file that could not be loaded, as distinct from an exception (1) or an
    // unknown function (2).
    EXPECT_EQ(missing.code, 3);
}

TEST(JavaScriptContext, HighlightJsObjectiveCTokensMatchNode) {
    const QString core = kHighlightDir + "/lib/core.js";
    // Skipped, not failed, because the library is fetched separately and may not be installed.
    if (!QFileInfo::exists(core)) GTEST_SKIP() << "highlight.js is not installed (run scripts/bootstrap)";
    // If package.json cannot be read the text is empty, and the version check below fails.
    const QString version = [] {
        QFile f(kHighlightDir + "/package.json");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    // The token walk reads _emitter, an internal field of the library that may differ in another
    // release, so the version is fixed.
    ASSERT_TRUE(version.contains("\"version\": \"11.11.1\""));

    // Our engine.
    Context js;
    Error error;
    // The core comes without languages, so the three that fwTokens uses must be registered before
    // it runs.
    QJSValue hljs = js.require(core, &error);
    ASSERT_FALSE(error) << error.message.toStdString();
    for (const char* lang : {"objectivec", "cpp", "c"}) {
        const QJSValue def = js.require(kHighlightDir + "/lib/languages/" + lang + ".js", &error);
        ASSERT_FALSE(error) << lang << ": " << error.message.toStdString();
        // Called with hljs as "this", as a method call in a script would do.
        hljs.property("registerLanguage").callWithInstance(hljs, {QString::fromLatin1(lang), def});
    }
    // Defines fwTokens as a global function in this context, which is how the call below finds it
    // by name.
    js.evaluate(kTokenize, "tokenize.js", &error);
    ASSERT_FALSE(error);
    const QString ours = js.call("fwTokens", {hljs, QString::fromUtf8(kObjC), QStringLiteral("objectivec")}, &error).toString();
    ASSERT_FALSE(error) << error.message.toStdString();

    // Node, from the same files.
    QTemporaryDir dir;
    const QString script = dir.filePath("tokens.js");
    const QString source = QString::fromUtf8(kObjC);
    // Starts with the same kTokenize source, so a difference in output comes from the engines and
    // not from two versions of the walk.
    writeFile(script, QString(kTokenize) +
                          "const path = " + QString("'%1'").arg(kHighlightDir) + ";\n"
                          "const hljs = require(path + '/lib/core.js');\n"
                          "for (const l of ['objectivec', 'cpp', 'c']) hljs.registerLanguage(l, require(path + '/lib/languages/' + l + '.js'));\n"
                          "const code = require('fs').readFileSync(process.argv[2], 'utf8');\n"
                          "process.stdout.write(fwTokens(hljs, code, 'objectivec'));\n");
    writeFile(dir.filePath("code.m"), source);
    QProcess node;
    // The file name is the script's first argument, which Node places at process.argv[2], after
    // its own path and the script's.
    node.start("node", {script, dir.filePath("code.m")});
    // Gives Node up to 60 seconds; a Node that cannot be started also gives false here.
    ASSERT_TRUE(node.waitForFinished(60000));
    ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const QString theirs = QString::fromUtf8(node.readAllStandardOutput());

    ASSERT_FALSE(theirs.isEmpty());
    // Equal outputs alone could both lack scopes, so this first checks that directives, keywords
    // and strings were really recognised.
    EXPECT_TRUE(ours.contains("\"meta\"") && ours.contains("\"keyword\"") && ours.contains("\"string\""));
    // Comparing the whole JSON text covers the tokens, the HTML, the relevance scores and the
    // guessed language all at once. It works because the same function builds the keys in the same
    // order in both engines.
    EXPECT_EQ(ours.toStdString(), theirs.toStdString());
}
