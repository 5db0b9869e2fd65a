// The rule library, rule matching, fix-it lines of build logs, the repair
// path gate, header candidates and advice findings.
#include "App/Build/CompatibilityRules.h"
#include "Platform/Foundation/JSON.h"

#include "RepairTestSupport.h"

#include <QFile>

using namespace fw::build;
using namespace buildtest;

// Any input that is not an object with the number 1 as schemaVersion and an array under rules
// gives an empty list. The string "1" does not count as the number, a bare array of rules is
// refused for want of the object around it, and unparsable or empty bytes end the same way, so a
// caller sees no rules and no separate error.
TEST(CompatibilityRules, LibraryNeedsVersionOneAndAnArray) {
    struct Case { const char* bytes; int count; };
    const Case cases[] = {
        {R"({"schemaVersion":1,"rules":[{"id":"A"},{"id":"B"}]})", 2},
        {R"({"schemaVersion":2,"rules":[{"id":"A"}]})", 0},
        {R"({"schemaVersion":1,"rules":{"id":"A"}})", 0},
        {R"({"schemaVersion":"1","rules":[{"id":"A"}]})", 0},
        {R"([{"id":"A"}])", 0},
        {"not json", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FWKCompatibilityRulesFromData(c.bytes).size(), c.count) << c.bytes;
}

TEST(CompatibilityRules, ShippedLibraryEnablesEveryBuiltInRepair) {
    // An assertion and not an expectation: with an empty library each lookup below would fail too
    // and bury the one real cause.
    ASSERT_FALSE(FWKCompatibilityRules().isEmpty()) << "rules.json missing from the bundle";
    for (const char* id : {"HV001", "HV002", "HV003", "HV004", "HV005", "HV027", "HV028", "HV029", "HV030"})
        EXPECT_TRUE(FWKCompatibilityRuleEnabled(id)) << id;
    // FWKCompatibilityFindings leaves repairable rules out, so giving one of these three that
    // category in rules.json would silence its finding.
    for (const char* id : {"HV006", "HV007", "HV012"}) {
        const QVariantMap rule = FWKCompatibilityRule(id);
        ASSERT_FALSE(rule.isEmpty()) << id;
        EXPECT_NE(rule["handling"].toMap()["category"], "repairable") << id << " must be able to appear as a finding";
    }
    // Rules are looked up by id, so two entries with one id would leave it open which of them a
    // lookup means. The list holds the ids seen so far, and each new one is checked before it is
    // added.
    QStringList ids;
    for (const QVariant& r : FWKCompatibilityRules()) {
        EXPECT_FALSE(ids.contains(r.toMap()["id"].toString())) << "duplicate id";
        ids << r.toMap()["id"].toString();
    }
}

TEST(CompatibilityRules, EnabledNeedsAutomaticAndVerified) {
    // The last two arguments set the automatic flag and the status. B is verified but not
    // automatic, C is automatic but still a draft, and D is in no rule at all, which counts as
    // disabled.
    RulesOverride rules({testRule("A", {}), testRule("B", {}, "advice", false), testRule("C", {}, "advice", true, "draft")});
    EXPECT_TRUE(FWKCompatibilityRuleEnabled("A"));
    EXPECT_FALSE(FWKCompatibilityRuleEnabled("B"));
    EXPECT_FALSE(FWKCompatibilityRuleEnabled("C"));
    EXPECT_FALSE(FWKCompatibilityRuleEnabled("D"));
}

// A match has to come from anyContains or anyRegex; allContains and noneContains can only rule a
// message out. That is why allContains "expected" alone fails on a message that holds the word,
// and why "foo only" fails although its anyContains part fits. Case is ignored unless
// caseSensitive is true, for patterns as well as for plain text. A pattern that does not compile
// matches nothing, not even its own text.
TEST(CompatibilityRules, MatchConditions) {
    struct Case { QVariantMap conditions; const char* message; bool match; };
    const Case cases[] = {
        {{{"anyContains", QVariantList{"EXPECTED ';'"}}}, "error: expected ';' here", true},
        {{{"anyContains", QVariantList{"EXPECTED ';'"}}, {"caseSensitive", true}}, "error: expected ';' here", false},
        {{{"allContains", QVariantList{"expected"}}}, "expected ';'", false},  // nothing to match with
        {{{"allContains", QVariantList{"foo", "bar"}}, {"anyContains", QVariantList{"foo"}}}, "foo only", false},
        {{{"allContains", QVariantList{"foo", "bar"}}, {"anyContains", QVariantList{"foo"}}}, "foo and bar", true},
        {{{"noneContains", QVariantList{"macro"}}, {"anyContains", QVariantList{"x"}}}, "x from MACRO", false},
        {{{"anyRegex", QVariantList{"'[a-z]+\\.h' file not found"}}}, "'Foo.H' file not found", true},
        {{{"anyRegex", QVariantList{"'[a-z]+\\.h' file not found"}}, {"caseSensitive", true}}, "'Foo.H' file not found", false},
        {{{"anyRegex", QVariantList{"(unclosed"}}, {"anyContains", QVariantList{}}}, "(unclosed", false},
        {{}, "anything", false},
    };
    // Several cases share one message, so a failure prints the conditions as well to tell them
    // apart.
    for (const Case& c : cases)
        EXPECT_EQ(FWKCompatibilityRuleMatches(QVariantMap{{"diagnosticConditions", c.conditions}}, c.message), c.match)
            << c.message << " " << fw::JSON::write(c.conditions).toStdString();
}

// The input still has its quotes, and decoding stops at the closing one: "a","b" gives a. In the
// first line the C++ literal stands for nine characters, quotes included, and decodes to the five
// characters a"b\c. A refused string gives nullopt, which a caller can tell from a string that is
// really empty.
TEST(CompatibilityRules, DecodeClangString) {
    EXPECT_EQ(FWKDecodeClangString("\"a\\\"b\\\\c\""), std::optional<QString>("a\"b\\c"));
    EXPECT_EQ(FWKDecodeClangString("\"\\n\""), std::optional<QString>("\n"));
    EXPECT_EQ(FWKDecodeClangString("\"\\101\""), std::nullopt) << "octal escapes are not JSON";
    EXPECT_EQ(FWKDecodeClangString("\"a\",\"b\""), std::optional<QString>("a"));
}

// A fix-it line has no message of its own and belongs to the nearest diagnostic above it. It is
// returned only when it is the single fix-it there, so two under one error give none, while an
// error and a note with one each give two. A note about a macro expansion blocks the fix-it that
// follows it.
TEST(CompatibilityRules, FixItLinesOfABuildLog) {
    RepairProject p;
    p.write("Tweak.m", "int x = 1\n");
    const QString snap = p.snapshot;
    const QString diag = snap + "/Tweak.m:1:10: error: expected ';' at end of declaration";
    // Start and end are equal, so the range is empty and the repair inserts without replacing.
    // "int x = 1" has nine characters, which puts column 10 right behind the last one.
    const QString fix = "fix-it:\"" + snap + "/Tweak.m\":{1:10-1:10}:\";\"";
    struct Case { const char* name; QString log; int count; };
    // Paths may lie below the project root or the snapshot, and one that climbs with ".." is
    // dropped even though it begins with the snapshot path. The octal replacement spells a
    // semicolon, but FWKDecodeClangString refuses octal escapes, so that fix-it is dropped as
    // well.
    const Case cases[] = {
        {"one fix-it", diag + "\n  int x = 1\n         ^\n" + fix + "\n", 1},
        {"two fix-its", diag + "\n" + fix + "\n" + fix + "\n", 0},
        {"macro note", diag + "\n" + snap + "/Tweak.m:1:1: note: expanded from macro 'X'\n" + fix + "\n", 0},
        {"note starts its own", diag + "\n" + fix + "\n" + snap + "/Tweak.m:1:1: note: here\n" + fix + "\n", 2},
        {"project root path", diag + "\nfix-it:\"" + p.root + "/Tweak.m\":{1:10-1:10}:\";\"\n", 1},
        {"outside both roots", diag + "\nfix-it:\"/elsewhere/Tweak.m\":{1:10-1:10}:\";\"\n", 0},
        {"octal replacement", diag + "\nfix-it:\"" + snap + "/Tweak.m\":{1:10-1:10}:\"\\073\"\n", 0},
        {"escape in path", diag + "\nfix-it:\"" + snap + "/../Tweak.m\":{1:10-1:10}:\";\"\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FWKParseFixIts(c.log, p.root, p.snapshot).size(), c.count) << c.name;

    const QVariantList one = FWKParseFixIts(cases[0].log, p.root, p.snapshot);
    ASSERT_EQ(one.size(), 1);
    const QVariantMap r = one.first().toMap();
    // Exactly the ten keys read below: a key added to the result fails here until the test covers
    // it.
    EXPECT_EQ(r.keys().size(), 10);
    EXPECT_EQ(r["file"], "Tweak.m");
    EXPECT_EQ(r["path"], snap + "/Tweak.m");
    EXPECT_EQ(r["line"].toLongLong(), 1);
    EXPECT_EQ(r["column"].toLongLong(), 10);
    EXPECT_EQ(r["endLine"].toLongLong(), 1);
    EXPECT_EQ(r["endColumn"].toLongLong(), 10);
    EXPECT_EQ(r["replacement"], ";");
    EXPECT_EQ(r["message"], diag);
    EXPECT_EQ(r["severity"], "fix-it");
    EXPECT_EQ(r["compilerFixIt"], QVariant(true));
}

// The function takes a relative path and returns an absolute one, or an empty string when it
// refuses. The target need not exist, as new/file.h shows. Links are followed to decide: "in"
// leads back to src and passes, "out" leaves the root and fails, both as a folder on the way and
// as the target. A "." or ".." component is refused even where src/../a.m would land inside, while
// a doubled slash is tolerated.
TEST(CompatibilityRules, RepairPathStaysInsideTheRoot) {
    QTemporaryDir tmp, outside;
    const QString root = tmp.path() + "/p";
    QDir().mkpath(root + "/src");
    ASSERT_TRUE(QFile::link(outside.path(), root + "/out"));
    ASSERT_TRUE(QFile::link(root + "/src", root + "/in"));
    // The temporary folder may itself be reached through a link, so results are compared with the
    // resolved root. canonicalFilePath() gives an empty string for a missing path, hence the
    // folder is created first.
    const QString resolvedRoot = QFileInfo(root).canonicalFilePath();
    struct Case { const char* rel; bool ok; };
    const Case cases[] = {
        {"src/a.m", true}, {"new/file.h", true}, {"in/a.m", true}, {"a//b.m", true},
        {"", false}, {"/etc/passwd", false}, {"../x", false}, {"src/../a.m", false}, {"./a.m", false},
        {"out/a.m", false}, {"out", false},
    };
    for (const Case& c : cases) {
        const QString got = FWKRepairPath(root, c.rel);
        EXPECT_EQ(!got.isEmpty(), c.ok) << c.rel << " -> " << got.toStdString();
        // The slash at the end matters: without it a sibling folder such as p2 would pass as being
        // inside p.
        if (c.ok) EXPECT_TRUE(got.startsWith(resolvedRoot + "/")) << got.toStdString();
    }
    EXPECT_EQ(FWKRepairPath(root, "in/a.m"), resolvedRoot + "/in/a.m") << "links are kept in the result";
}

// The header is returned as written between the quotes, subfolder included, so it can be handed on
// to FWKHeaderCandidates. Other messages give an empty string.
TEST(CompatibilityRules, MissingHeader) {
    EXPECT_EQ(FWKMissingHeader("/s/T.xm:1:10: fatal error: 'Sub/Foo.h' file not found"), "Sub/Foo.h");
    EXPECT_EQ(FWKMissingHeader("error: expected ';'"), "");
}

// Results are relative to the root and match whole path components, so XFoo.h is no candidate for
// Foo.h. Hidden folders and linked folders are not searched. A name that is empty, absolute or
// climbs with ".." finds nothing.
TEST(CompatibilityRules, HeaderCandidates) {
    QTemporaryDir tmp, outside;
    const QString root = tmp.path();
    writeFile(root + "/include/Foo.h", "");
    writeFile(root + "/vendor/lib/Foo.h", "");
    writeFile(root + "/.hidden/Foo.h", "");
    writeFile(root + "/Sub/Bar.h", "");
    writeFile(root + "/XFoo.h", "");
    writeFile(outside.path() + "/Foo.h", "");
    ASSERT_TRUE(QFile::link(outside.path(), root + "/linked"));
    QStringList foo = FWKHeaderCandidates(root, "Foo.h");
    // The order in which a folder is walked is not fixed, so the list is sorted before it is
    // compared.
    foo.sort();
    EXPECT_EQ(foo, (QStringList{"include/Foo.h", "vendor/lib/Foo.h"}));
    EXPECT_EQ(FWKHeaderCandidates(root, "Sub/Bar.h"), QStringList{"Sub/Bar.h"});
    EXPECT_TRUE(FWKHeaderCandidates(root, "../Foo.h").isEmpty());
    EXPECT_TRUE(FWKHeaderCandidates(root, "/Foo.h").isEmpty());
    EXPECT_TRUE(FWKHeaderCandidates(root, "").isEmpty());
}

// Folders count as entries as well as files: three at the start plus 9,996 fillers make 9,999, the
// largest tree still searched. One more file and the result is empty, although inc/Foo.h is still
// there, instead of a list cut short.
TEST(CompatibilityRules, HeaderSearchGivesUpAtTenThousandEntries) {
    QTemporaryDir tmp;
    const QString root = tmp.path();
    writeFile(root + "/inc/Foo.h", "");  // two entries: the folder and the file
    QDir().mkpath(root + "/fill");       // a third
    for (int i = 0; i < 9996; ++i) {
        QFile f(root + QStringLiteral("/fill/f%1").arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(FWKHeaderCandidates(root, "Foo.h"), QStringList{"inc/Foo.h"}) << "9,999 entries";
    QFile extra(root + "/fill/last");
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    EXPECT_TRUE(FWKHeaderCandidates(root, "Foo.h").isEmpty()) << "10,000 entries";
}

// Each rule gives at most one finding, placed at the first diagnostic that fits it.
TEST(CompatibilityRules, Findings) {
    // HV006 and HV007 have the same pattern, so what separates them below is the number of header
    // candidates in the project: one for Once.h, two for Twice.h, none for None.h.
    RulesOverride rules({
        testRule("HV001", {{"anyContains", QVariantList{"typeof"}}}, "repairable"),
        testRule("HV006", {{"anyRegex", QVariantList{"file not found"}}}),
        testRule("HV007", {{"anyRegex", QVariantList{"file not found"}}}),
        testRule("HV012", {{"anyContains", QVariantList{"'class'"}}}),
        testRule("HV020", {{"anyContains", QVariantList{"undefined symbol"}}}),
        testRule("HV021", {{"anyContains", QVariantList{"arc"}}, {"fileExtensions", QVariantList{"m"}}}),
    });
    QTemporaryDir tmp;
    const QString root = tmp.path();
    writeFile(root + "/a/Once.h", "");
    writeFile(root + "/a/Twice.h", "");
    writeFile(root + "/b/Twice.h", "");
    // Flattens each finding to "id@file:line", so one comparison checks the number, order and
    // place of the findings.
    auto ids = [&](const QVariantList& diagnostics) {
        QStringList out;
        for (const QVariant& f : FWKCompatibilityFindings(root, diagnostics))
            out << f.toMap()["id"].toString() + "@" + f.toMap()["file"].toString() + ":" +
                       QString::number(f.toMap()["line"].toLongLong());
        return out;
    };
    // An invalid QVariant leaves the file key out altogether, as for a diagnostic that belongs to
    // no source file.
    auto d = [](const QVariant& file, qint64 line, const QString& message) {
        QVariantMap m{{"line", line}, {"message", message}};
        if (file.isValid()) m["file"] = file;
        return m;
    };
    EXPECT_EQ(ids({d("T.xm", 3, "unknown type name 'class'"), d("T.m", 4, "unknown type name 'class'")}),
              QStringList{"HV012@T.m:4"}) << "HV012 is never reported for xm files";
    EXPECT_EQ(ids({d("T.m", 1, "undefined symbol: _x"), d("U.m", 2, "undefined symbol: _y")}),
              QStringList{"HV020@T.m:1"}) << "one finding per rule, for the first diagnostic";
    // With no file in the diagnostic, the finding carries a fixed label in its place.
    EXPECT_EQ(ids({d(QVariant(), 0, "undefined symbol: _x")}), QStringList{"HV020@构建阶段:0"});
    // The first diagnostic fits only the repairable HV001. The next two fit the text of HV021 but
    // have the wrong extension or no file to take one from, so the finding lands on the fourth.
    EXPECT_EQ(ids({d("T.mm", 1, "typeof here"), d("T.x", 1, "no arc"), d(QVariant(), 1, "no arc"), d("T.m", 2, "no arc")}),
              QStringList{"HV021@T.m:2"}) << "repairable rules and other extensions stay out";
    EXPECT_EQ(ids({d("T.m", 1, "'Twice.h' file not found")}), (QStringList{"HV006@T.m:1", "HV007@T.m:1"}));
    EXPECT_EQ(ids({d("T.m", 1, "'Once.h' file not found")}), QStringList{"HV006@T.m:1"})
        << "HV007 needs two candidates";

    // A header that exists in the project swaps the rule's own explanation for advice on search
    // folders; None.h below keeps the rule's text.
    const QVariantList once = FWKCompatibilityFindings(root, {d("T.m", 1, "'Once.h' file not found")});
    EXPECT_EQ(once.first().toMap()["explanation"],
              "头文件存在于工程内，请核对搜索目录；若快照已变化，请重新构建后生成适配。");
    EXPECT_EQ(once.first().toMap()["sources"], QVariantList{"src-HV006"}) << "rule keys are carried along";
    const QVariantList missing = FWKCompatibilityFindings(root, {d("T.m", 1, "'None.h' file not found")});
    EXPECT_EQ(missing.first().toMap()["explanation"], "HV006 explanation");
}
