// Repair plans from the shipped rule library: line repairs, accepted
// compiler fix-its, the manifest repair, narrowing and collisions.
#include "App/Build/CompatibilityPlan.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include "RepairTestSupport.h"

using namespace fw::build;
using namespace buildtest;

namespace {

// The marker returned for a missing entry differs from every expected text, so a lost entry shows
// up as a plain mismatch.
QString afterOf(const QVariantList& plan, const QString& file) {
    for (const QVariant& e : plan)
        if (e.toMap()["file"] == file) return e.toMap()["after"].toString();
    return "<no entry>";
}

// Keeps the order of the plan and of the edits within each entry, so comparing the list checks the
// order as well as the choice.
QStringList editIDs(const QVariantList& plan) {
    QStringList ids;
    for (const QVariant& e : plan)
        for (const QVariant& ed : e.toMap()["edits"].toList()) ids << ed.toMap()["id"].toString();
    return ids;
}

}  // namespace

// Each case pairs a text with the diagnostics reported on it and gives the whole file expected
// afterwards. The refusals matter as much as the repairs: a matching message is not enough,
// because the file type, the code on the reported line and the includes already present have a say
// too.
TEST(CompatibilityPlan, LineRepairs) {
    const QString unqualified = "expected unqualified-id";
    const QString unsignedAssign = "assigning to 'NSUInteger' from incompatible type 'NSInteger'";
    struct Case {
        const char* name;
        const char* file;
        QByteArray text;
        QList<QPair<qint64, QString>> diagnostics;
        QString after;  // empty: no plan
    };
    // Near twins in this table differ in one condition. The first and second rows share text and
    // message and differ only in the extension, .mm against .m; the two integerValue rows differ
    // only in the trailing comment. Two identical diagnostics on one line must still change it
    // once, and an include put at offset 0 must get along with a repair of the first line.
    const Case cases[] = {
        {"typeof in mm", "T.mm", "void f(id o) {\n  __weak typeof(o) w = o;\n}\n", {{2, unqualified}},
         "void f(id o) {\n  __weak __typeof__(o) w = o;\n}\n"},
        {"typeof in m stays", "T.m", "void f(id o) {\n  __weak typeof(o) w = o;\n}\n", {{2, unqualified}}, ""},
        {"typeof in a comment", "T.mm", "// __weak typeof(o) w = o;\n", {{1, unqualified}}, ""},
        {"integerValue cast", "T.m", "  self.count = [value integerValue];\n", {{1, unsignedAssign}},
         "  self.count = (NSUInteger)[value integerValue];\n"},
        {"cast not to the end of line", "T.m", "  self.count = [value integerValue]; // count\n", {{1, unsignedAssign}}, ""},
        {"two diagnostics one line", "T.mm", "__weak typeof(o) w = o;\n", {{1, unqualified}, {1, unqualified}},
         "__weak __typeof__(o) w = o;\n"},
        {"include before changed first line", "T.mm", "__weak typeof(o) w = o;\nstruct task_basic_info info;\n",
         {{1, unqualified}, {2, "variable has incomplete type 'struct task_basic_info'"}},
         "#include <mach/task_info.h>\n__weak __typeof__(o) w = o;\nstruct task_basic_info info;\n"},
        {"task info already included", "T.c", "#include <mach/task_info.h>\nstruct task_basic_info info;\n",
         {{2, "incomplete type 'struct task_basic_info'"}}, ""},
        {"task info only in a comment", "T.c", "/* struct task_basic_info */ int x;\n",
         {{1, "incomplete type 'struct task_basic_info'"}}, ""},
        {"line out of range", "T.mm", "__weak typeof(o) w = o;\n", {{9, unqualified}}, ""},
    };
    for (const Case& c : cases) {
        RepairProject p;
        p.write(c.file, c.text);
        QVariantList diagnostics;
        for (const auto& d : c.diagnostics) diagnostics << p.diagnostic(c.file, d.first, d.second);
        const QVariantList plan = FWKCompatibilityPlan(p.root, diagnostics);
        if (c.after.isEmpty()) {
            EXPECT_TRUE(plan.isEmpty()) << c.name << ": " << fw::JSON::write(plan).toStdString();
            continue;
        }
        // An ASSERT rather than an EXPECT, since plan.first() below needs an entry to exist.
        ASSERT_EQ(plan.size(), 1) << c.name;
        EXPECT_EQ(afterOf(plan, c.file), c.after) << c.name;
        // An entry carries the full text the plan was made from, which is what later lets a
        // changed file be noticed.
        EXPECT_EQ(plan.first().toMap()["before"].toByteArray(), c.text) << c.name;
        for (const QVariant& e : plan.first().toMap()["edits"].toList()) {
            const QVariantMap edit = e.toMap();
            EXPECT_TRUE(edit.contains("offset") && edit.contains("length")) << c.name;
            EXPECT_EQ(edit["kind"], "source");
            EXPECT_FALSE(edit["ruleName"].toString().isEmpty());
        }
    }
}

// The two texts differ by one trailing blank. The first text with this line and message does get a
// repair in LineRepairs, so the difference alone has to empty the plan.
TEST(CompatibilityPlan, ProjectEditedAfterTheBuildGetsNothing) {
    RepairProject p;
    p.write("T.mm", "__weak typeof(o) w = o;\n");
    p.write("T.mm", "__weak typeof(o) w = o; \n", false);
    EXPECT_TRUE(FWKCompatibilityPlan(p.root, {p.diagnostic("T.mm", 1, "expected unqualified-id")}).isEmpty());
}

// Columns are one-based and count bytes, and the end column is exclusive. In the "extra paren"
// case 14 to 15 removes just the second ')', while equal columns insert without removing anything.
TEST(CompatibilityPlan, CompilerFixIts) {
    struct Case {
        const char* name;
        const char* file;
        QByteArray line;
        qint64 column, endColumn;
        QString replacement, message;
        QByteArray after;  // empty: refused
    };
    const QString semi = "T.m:1:1: error: expected ';' at end of declaration";
    // In "after multi-byte text" the two Chinese characters take six bytes, so the end of the
    // 26-byte line is column 27; counted in characters it would be 23. "  int x = 1" has 11 bytes,
    // so 12 is its end and 14 lies beyond it.
    const Case cases[] = {
        {"semicolon", "T.m", "  int x = 1", 12, 12, ";", semi, "  int x = 1;"},
        {"after multi-byte text", "T.m", "  int n = sizeof(\"中文\")", 27, 27, ";", semi, "  int n = sizeof(\"中文\");"},
        {"line with a comment", "T.m", "  int x = 1 // one", 12, 12, ";", semi, ""},
        {"inside a literal", "T.m", "  f(\"a b\");", 7, 7, ";", semi, ""},
        {"preprocessor line", "T.m", "#define X 1", 12, 12, ";", semi, ""},
        {"not a semicolon", "T.m", "  int x = 1", 12, 12, ":", semi, ""},
        {"at sign", "T.m", "  NSString *s = \"abc\";", 17, 17, "@",
         "T.m:1:17: error: string literal must be prefixed by '@'", "  NSString *s = @\"abc\";"},
        {"at sign in c file", "T.c", "  NSString *s = \"abc\";", 17, 17, "@",
         "T.c:1:17: error: string literal must be prefixed by '@'", ""},
        {"extra paren", "T.c", "  int y = (2));", 14, 15, "", "T.c:1:14: error: extraneous ')' before ';'",
         "  int y = (2);"},
        {"struct tag", "T.m", "  S s;", 3, 3, "struct ", "T.m:1:3: error: must use 'struct' tag to refer to type 'S'",
         "  struct S s;"},
        {"comma", "T.m", "enum E { A B };", 11, 11, ", ", "T.m:1:11: error: missing ',' between enumerators",
         "enum E { A,  B };"},
        {"unknown message", "T.m", "  int x = 1", 12, 12, ";", "T.m:1:1: error: something else", ""},
        {"column past the line", "T.m", "  int x = 1", 14, 14, ";", semi, ""},
    };
    for (const Case& c : cases) {
        RepairProject p;
        // The second line gives an overlong column something to land on: column 14 of the 11-byte
        // line would reach into "int tail;" if the column were not held to its own line.
        p.write(c.file, c.line + "\nint tail;\n");
        const QVariantMap fix = p.fixit(c.file, 1, c.column, c.endColumn, c.replacement, c.message);
        const QVariantList plan = FWKCompatibilityPlan(p.root, {p.diagnostic(c.file, 1, c.message, c.column, {fix})});
        if (c.after.isEmpty()) {
            EXPECT_TRUE(plan.isEmpty()) << c.name << ": " << fw::JSON::write(plan).toStdString();
            continue;
        }
        ASSERT_EQ(plan.size(), 1) << c.name;
        EXPECT_EQ(afterOf(plan, c.file), QString::fromUtf8(c.after + "\nint tail;\n")) << c.name;
        const QVariantMap edit = plan.first().toMap()["edits"].toList().first().toMap();
        // The display texts hold the affected line alone, without its newline, whereas "after"
        // holds the whole file.
        EXPECT_EQ(edit["displayBefore"].toString(), QString::fromUtf8(c.line)) << c.name;
        EXPECT_EQ(edit["displayAfter"].toString(), QString::fromUtf8(c.after)) << c.name;
        EXPECT_TRUE(edit["reason"].toString().startsWith("Clang 14 Fix-It 精确字节范围：")) << c.name;
    }

    RepairProject twoLines;
    twoLines.write("T.m", "  int x = 1\nint y;\n");
    QVariantMap span = twoLines.fixit("T.m", 1, 12, 12, ";", semi);
    // The end line is overwritten by hand to stretch an otherwise acceptable fix-it across the
    // line break.
    span["endLine"] = 2;
    EXPECT_TRUE(FWKCompatibilityPlan(twoLines.root, {twoLines.diagnostic("T.m", 1, semi, 12, {span})}).isEmpty())
        << "a range over two lines is refused";
}

// A line repair takes up its whole line, not just the word it changes. A fix-it strictly inside
// that range collides with it and both are dropped, while one that only touches either end is kept
// beside it.
TEST(CompatibilityPlan, FixItsCollideWithLineRepairsInsideTheLine) {
    const QString typeofMessage = "T.mm:1:1: error: expected unqualified-id";
    const QByteArray line = "__weak typeof(o) w = o";  // 22 bytes
    struct Case { const char* name; qint64 column; const char* after; };
    // Column 8 is offset 7, right before "typeof", and still counts as inside. Columns 1 and 23
    // are offsets 0 and 22, the two ends of the 22-byte line, so the semicolon lands before or
    // after the repaired text.
    const Case cases[] = {
        {"inside", 8, nullptr},
        {"at the start", 1, ";__weak __typeof__(o) w = o\n"},
        {"at the end", 23, "__weak __typeof__(o) w = o;\n"},
    };
    for (const Case& c : cases) {
        RepairProject p;
        p.write("T.mm", line + "\n");
        const QVariantMap fix = p.fixit("T.mm", 1, c.column, c.column, ";", "T.mm:1:1: error: expected ';' after expression");
        // The second diagnostic's own message is only "x", so the wording that identifies the
        // semicolon repair has to come from the fix itself.
        const QVariantList plan =
            FWKCompatibilityPlan(p.root, {p.diagnostic("T.mm", 1, typeofMessage), p.diagnostic("T.mm", 1, "x", 1, {fix})});
        if (!c.after) {
            EXPECT_TRUE(plan.isEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(plan.size(), 1) << c.name;
        EXPECT_EQ(afterOf(plan, "T.mm"), c.after) << c.name;
        // Both edits are merged into one entry, because a file has one "before" and one "after".
        EXPECT_EQ(plan.first().toMap()["edits"].toList().size(), 2) << c.name;
    }
}

// The folder is added only if exactly one header fits, it lies below the root and it is not listed
// yet. An includeDirectories value of the wrong type is left alone, not replaced.
TEST(CompatibilityPlan, ManifestGetsTheFolderOfAHeaderFoundOnce) {
    struct Case { const char* name; QStringList headers; QVariant includes; QStringList expected; };
    const Case cases[] = {
        {"found once below the root", {"vendor/inc/Foo.h"}, QVariant(), {"vendor/inc"}},
        {"kept existing entries", {"vendor/inc/Foo.h"}, QVariantList{"a"}, {"a", "vendor/inc"}},
        {"already listed", {"vendor/inc/Foo.h"}, QVariantList{"vendor/inc"}, {}},
        {"at the project root", {"Foo.h"}, QVariant(), {}},
        {"found twice", {"a/Foo.h", "b/Foo.h"}, QVariant(), {}},
        {"includes not an array", {"vendor/inc/Foo.h"}, "vendor", {}},
    };
    for (const Case& c : cases) {
        RepairProject p;
        QVariantMap manifest{{"name", "T"}};
        // An invalid QVariant stands for a manifest without the key, which differs from one with
        // an empty list.
        if (c.includes.isValid()) manifest["includeDirectories"] = c.includes;
        p.write("Quillfold.json", fw::JSON::write(manifest));
        p.write("Tweak.x", "#import \"Foo.h\"\n");
        for (const QString& h : c.headers) p.write(h, "// header\n", false);
        // The compiler names the file by its path in the snapshot, not by its path in the project.
        const QString message = p.snapshot + "/Tweak.x:1:9: fatal error: 'Foo.h' file not found";
        const QVariantList plan = FWKCompatibilityPlan(p.root, {p.diagnostic("Tweak.x", 1, message)});
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(plan.isEmpty()) << c.name;
            continue;
        }
        ASSERT_EQ(plan.size(), 1) << c.name;
        const QVariantMap entry = plan.first().toMap();
        EXPECT_EQ(entry["file"], "Quillfold.json");
        // The manifest is parsed again before comparing, so key order and spacing don't matter
        // here.
        EXPECT_EQ(fw::Strings(fw::JSON::read(entry["after"].toString().toUtf8()).toMap()["includeDirectories"]),
                  c.expected) << c.name;
        // The repair changes the manifest but rests on two other files, the importing source and
        // the header found. Their full texts travel with the entry, and applying the plan is
        // refused if either has changed since.
        const QVariantMap pre = entry["preconditions"].toMap();
        EXPECT_EQ(pre.value("Tweak.x"), "#import \"Foo.h\"\n");
        EXPECT_EQ(pre.value(c.headers.first()), "// header\n");
        EXPECT_EQ(editIDs(plan), QStringList{"HV005:Quillfold.json:0"});
    }
}

// Selecting some of a plan's edits has to rebuild each file from its "before" text, as the stored
// "after" contains all of them.
TEST(CompatibilityPlan, Narrowing) {
    RepairProject p;
    p.write("A.mm", "__weak typeof(a) x = a;\n__weak typeof(b) y = b;\n");
    p.write("B.m", "  int x = 1\n");
    const QVariantMap fix = p.fixit("B.m", 1, 12, 12, ";", "B.m:1:12: error: expected ';' at end of declaration");
    const QVariantList plan = FWKCompatibilityPlan(
        p.root, {p.diagnostic("A.mm", 1, "expected unqualified-id"), p.diagnostic("A.mm", 2, "expected unqualified-id"),
                 p.diagnostic("B.m", 1, "x", 12, {fix})});
    ASSERT_EQ(plan.size(), 2);
    const QStringList ids = editIDs(plan);
    EXPECT_EQ(ids, (QStringList{"HV001:A.mm:1", "HV001:A.mm:0", "HV004:B.m:11"})) << "largest offset first";
    const QSet<QString> all(ids.begin(), ids.end());
    EXPECT_EQ(FWKSelectedCompatibilityPlan(plan, all), plan);
    EXPECT_TRUE(FWKSelectedCompatibilityPlan(plan, {}).isEmpty());
    // Only the second line of A.mm changes, and B.m, left without a chosen edit, drops out of the
    // plan altogether.
    const QVariantList second = FWKSelectedCompatibilityPlan(plan, {"HV001:A.mm:1"});
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(afterOf(second, "A.mm"), "__weak typeof(a) x = a;\n__weak __typeof__(b) y = b;\n");

    QVariantList stale = plan;
    QVariantMap entry = stale[0].toMap();
    // The edits stay as they were while the text under one of them changes. B.m is unaffected, yet
    // it must not be returned alone.
    entry["before"] = entry["before"].toString().replace("typeof(a)", "typeof(c)");
    stale[0] = entry;
    EXPECT_TRUE(FWKSelectedCompatibilityPlan(stale, all).isEmpty()) << "a stale edit empties the whole plan";
}

TEST(CompatibilityPlan, CodeOnlyAndPositions) {
    const QString text = "a /* b */ \"c\\\"d\" 'e' // f\r\ng";
    const QString code = FWKCodeOnly(text);
    EXPECT_EQ(code.size(), text.size());
    // Offsets 1 to 24 turn into blanks, quotes and comment marks included, while the line break
    // stays. Equal length means an offset found in the blanked text can be used in the original.
    // The escaped quote at 13 must not end the literal, or the "d" after it would survive as code.
    EXPECT_EQ(code, "a" + QString(24, ' ') + "\r\ng");
    // A position lies between characters: 1 is just after "a", 4 is within the comment, 9 is just
    // past its end and 12 is within the string.
    EXPECT_TRUE(FWKCodePosition(text, 1));
    EXPECT_FALSE(FWKCodePosition(text, 4));
    EXPECT_TRUE(FWKCodePosition(text, 9));
    EXPECT_FALSE(FWKCodePosition(text, 12));
    EXPECT_TRUE(FWKCodePosition("a/", 2)) << "a delimiter counts only when both units lie before";

    const QByteArray bytes = "ab\ncd";
    EXPECT_EQ(FWKBytePosition(bytes, 1, 1), 0);
    EXPECT_EQ(FWKBytePosition(bytes, 1, 3), 2) << "just after the last character";
    EXPECT_EQ(FWKBytePosition(bytes, 1, 4), -1);
    EXPECT_EQ(FWKBytePosition(bytes, 2, 2), 4);
    EXPECT_EQ(FWKBytePosition(bytes, 3, 1), -1);
    EXPECT_EQ(FWKBytePosition(bytes, 0, 1), -1);
}
