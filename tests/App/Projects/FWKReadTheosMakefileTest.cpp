/*
 * Checks a Makefile reader that works out variables without running anything. Where the syntax is
 * fully supported, GNU make acts as the reference: the same files go through both, and names and
 * words have to agree. The remaining tests cover what has no such reference, namely values that
 * depend on Theos, the environment or a shell, which must end up as unresolved or as a note, and
 * the errors and limits that stop the read altogether. The make tool has to be available for the
 * comparison test.
 */
#include "App/Projects/FWKReadTheosMakefile.h"

#include "Platform/Foundation/Records.h"
#include "TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// One Makefile for the comparison with make. Rows stay within syntax the reader supports in full,
// since the test also demands that nothing is left unresolved and no note is written.
struct DiffCase {
    const char* name;
    const char* makefile;
    // Pairs of relative path and content. Empty content is enough for the wildcard rows, because
    // wildcard looks at names only.
    std::vector<std::pair<const char*, const char*>> files;  // extra project files
};

// Each Makefile is read by the reader and by GNU make; every variable make
// defines from the project's files must come out with the same words.
const DiffCase kDiffCases[] = {
    {"recursive_sees_later_value", "A = $(B) y\nB = x\n", {}},
    {"simple_does_not", "A := $(B) y\nB = x\n", {}},
    {"conditional_assignment", "A ?= one\nA ?= two\nB = b\nB ?= c\n", {}},
    {"append_flavours", "A += a\nB = $(X)\nB += b\nX = x\nC := c\nC += $(X)\nX = late\n", {}},
    {"prefixes", "export A = 1\noverride B := 2\nprivate C = 3\nexport override D = 4\n", {}},
    {"braces_and_dollar", "A = x\nB = ${A} $$HOME $(A)\n", {}},
    {"computed_names", "T = Tweak\nTweak_FILES = a.x b.m\nFILES = $($(T)_FILES)\n$(T)_CFLAGS = -O2\n", {}},
    {"comments_and_blank", "# heading\nA = one # trailing\n\n   \nB = two#x\n", {}},
    {"continuation", "A = one \\\n   two \\\n\tthree\nB = b\n", {}},
    {"recipes_ignored", "all:\n\tA = wrong\nA = right\n", {}},
    {"ifeq_paren", "X = 1\nifeq ($(X),1)\nA = yes\nelse\nA = no\nendif\n", {}},
    {"ifeq_empty", "ifeq ($(UNDEF),)\nA = empty\nendif\nifneq (,$(UNDEF))\nB = wrong\nendif\n", {}},
    {"ifeq_quoted", "X = v\nifeq \"$(X)\" \"v\"\nA = q\nendif\nifneq 'a' 'b'\nB = n\nendif\n", {}},
    {"ifdef_ifndef", "D = 1\nifdef D\nA = d\nendif\nifndef D\nB = wrong\nelse\nB = nd\nendif\nifdef NOPE\nC = wrong\nendif\n", {}},
    {"else_ifeq_chain",
     "M = c\nifeq ($(M),a)\nR = A\nelse ifeq ($(M),b)\nR = B\nelse ifeq ($(M),c)\nR = C\nelse\nR = other\nendif\n", {}},
    {"else_chain_first_taken",
     "M = a\nifeq ($(M),a)\nR = A\nelse ifeq ($(M),a)\nR = again\nelse\nR = other\nendif\n", {}},
    {"else_chain_falls_through", "M = z\nifeq ($(M),a)\nR = A\nelse ifneq ($(M),z)\nR = B\nelse\nR = last\nendif\n", {}},
    {"nested_conditionals",
     "A = 1\nB = 2\nifeq ($(A),1)\nifeq ($(B),3)\nR = wrong\nelse\nR = inner\nendif\nS = outer\nelse\nifeq ($(B),2)\nS = wrong\nendif\nendif\n",
     {}},
    {"include_files", "A = top\ninclude sub/inc.mk\nB = $(C) after\n",
     {{"sub/inc.mk", "C = included\ninclude sub/more.mk\n"}, {"sub/more.mk", "D = deeper\n"}}},
    {"optional_includes", "-include missing.mk\nsinclude also-missing.mk opt.mk\nA = $(O)\n", {{"opt.mk", "O = opt\n"}}},
    {"include_computed", "INC = conf.mk\ninclude $(INC)\n", {{"conf.mk", "Z = z\n"}}},
    {"fn_wildcard", "S = $(wildcard src/*.m) $(wildcard *.x)\nN = $(wildcard none/*.c)\n",
     {{"src/b.m", ""}, {"src/a.m", ""}, {"src/c.h", ""}, {"Tweak.x", ""}}},
    {"fn_addprefix_addsuffix", "L = a b  c\nP = $(addprefix src/,$(L))\nQ = $(addsuffix .m,$(L))\n", {}},
    {"fn_filter", "L = a.m b.c c.m d.x\nM = $(filter %.m %.x,$(L))\nN = $(filter-out %.m,$(L))\n", {}},
    {"fn_sort", "S = $(sort b a c b a)\n", {}},
    {"fn_strip", "S = $(strip   a   b    c  )\n", {}},
    {"fn_patsubst", "O = $(patsubst %.m,%.o,a.m b.c c.m)\nP = $(patsubst src/%,obj/%.o,src/x src/y z)\nQ = $(patsubst a,b,a aa)\n",
     {}},
    {"fn_subst", "S = $(subst .m,.o,a.m b.m)\nT = $(subst ee,EE,feet on the street)\n", {}},
    {"fn_nested", "F = x.m y.c z.m\nO = $(sort $(addprefix obj/,$(patsubst %.m,%.o,$(filter %.m,$(F)))))\n", {}},
    {"theos_like",
     "ARCHS = arm64 arm64e\nTARGET := iphone:clang:latest:15.0\nTWEAK_NAME = Demo\nDemo_FILES = Tweak.x $(wildcard Sources/*.m)\n"
     "Demo_CFLAGS = -fobjc-arc -DDEMO=1 -Iinclude\nDemo_FRAMEWORKS = UIKit CoreGraphics\nDemo_LIBRARIES = substrate\n"
     "ifeq ($(SCHEME),rootful)\nDemo_CFLAGS += -DROOTFUL\nendif\n",
     {{"Tweak.x", ""}, {"Sources/A.m", ""}, {"Sources/B.m", ""}}},
};

// Asks GNU make for the words of each name and collects in fileVariables the names that the
// project's own files define. Values come from info lines and names from make's printed database,
// since the database shows recursive variables unexpanded: for A = $(B) y it prints that text, not
// the final words.
QMap<QString, QStringList> MakeValues(const QString& root, const QStringList& names, QSet<QString>* fileVariables) {
    TempDir side;
    QByteArray dump;
    // Each name becomes a line such as $(info @@A@@=$(A)), which make expands and prints while it
    // reads dump.mk.
    for (const QString& n : names) dump += "$(info @@" + n.toUtf8() + "@@=$(" + n.toUtf8() + "))\n";
    // Many of the test Makefiles have no target, and make stops with an error when it has none.
    // This one has a recipe that does nothing.
    dump += "__fwdump: ; @:\n";
    WriteFile(side("dump.mk"), dump);
    // dump.mk is given second so that the project's variables have their final values when the
    // info lines are expanded. -C makes wildcard and include paths start at the project folder, -p
    // prints the database and -n keeps recipes from running.
    const fwtest::Run r = fwtest::RunTool("make", {"-C", root, "-pn", "-s", "-f", "Makefile", "-f", side("dump.mk"),
                                                   "__fwdump"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QMap<QString, QStringList> values;
    const QStringList lines = QString::fromUtf8(r.out).split('\n');
    static const QRegularExpression kInfo("^@@(.+?)@@=(.*)$");
    // Skips any override, export or private words and captures the name in front of the assignment
    // operator, so "export A = 1" gives A.
    static const QRegularExpression kVar("^(?:override |export |private )*(\\S+) (?::=|=|\\+=|\\?=) ?");
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = kInfo.match(lines[i]);
        if (m.hasMatch()) values[m.captured(1)] = m.captured(2).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        // In the database a line naming the source file comes right before the definition, hence
        // the look at the next line. Entries that come from dump.mk are not the project's and are
        // passed over.
        if (lines[i].startsWith("# makefile (from '") && i + 1 < lines.size() && !lines[i].contains("dump.mk")) {
            const auto v = kVar.match(lines[i + 1]);
            if (v.hasMatch()) fileVariables->insert(v.captured(1));
        }
    }
    return values;
}

}  // namespace

// The comparison runs both ways: each name the reader reports must have make's words, and each
// name make found in the files must be known to the reader. One direction alone would miss either
// invented or lost variables.
TEST(FWKReadTheosMakefile, AgreesWithGnuMake) {
    for (const DiffCase& c : kDiffCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir("Makefile"), c.makefile);
        for (const auto& [rel, content] : c.files) WriteFile(dir(rel), content);
        fw::Error error;
        const auto result = fwk::FWKReadTheosMakefile(dir.path(), &error);
        ASSERT_TRUE(result) << error.describe().toStdString();
        EXPECT_TRUE(fw::Flag(*result, "present"));
        EXPECT_TRUE(fw::Dict(*result, "unresolved").isEmpty());
        EXPECT_TRUE(fw::Arr(*result, "notes").isEmpty());
        const QVariantMap settings = fw::Dict(*result, "settings");
        QStringList names;
        // SCHEME appears in settings even if the Makefile never sets it, so make has no equal
        // value for it; the two folder variables are left out of the comparison as well. The
        // theos_like row still works, because its test for rootful fails both for make's empty
        // SCHEME and for the reader's rootless.
        for (auto it = settings.begin(); it != settings.end(); ++it)
            if (it.key() != "CURDIR" && it.key() != "THEOS_PROJECT_DIR" && it.key() != "SCHEME") names << it.key();
        QSet<QString> makeNames;
        const auto make = MakeValues(dir.path(), names, &makeNames);
        // An empty set would mean the database output was not recognised, and the second loop
        // below would then pass without checking anything.
        EXPECT_FALSE(makeNames.isEmpty());
        for (const QString& n : names)
            EXPECT_EQ(fw::Strings(settings.value(n)), make.value(n)) << n.toStdString();
        for (const QString& n : makeNames)
            EXPECT_TRUE(settings.contains(n)) << "make defines " << n.toStdString();
    }
}

// No Makefile at all is a success with empty settings and no present key, so a caller can go on to
// scan the folder. Passing no error object is allowed.
TEST(FWKReadTheosMakefile, MissingAndLowerCaseMakefile) {
    TempDir none;
    const auto empty = fwk::FWKReadTheosMakefile(none.path(), nullptr);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->contains("present"));
    EXPECT_TRUE(fw::Dict(*empty, "settings").isEmpty());

    TempDir lower;
    WriteFile(lower("makefile"), "A = 1\n");
    const auto read = fwk::FWKReadTheosMakefile(lower.path(), nullptr);
    ASSERT_TRUE(read);
    EXPECT_TRUE(fw::Flag(*read, "present"));
    EXPECT_EQ(fw::Strings(fw::Dict(*read, "settings").value("A")), QStringList{"1"});
    // The Makefile holds only A = 1, so this value is the reader's own default.
    EXPECT_EQ(fw::Strings(fw::Dict(*read, "settings").value("SCHEME")), QStringList{"rootless"});
}

// Each way a command could run gets its own marker file: simple and recursive assignment,
// backquotes, a condition and a recipe. If one of them ran in the project folder, its marker would
// exist.
TEST(FWKReadTheosMakefile, ShellIsNeverExecuted) {
    TempDir dir;
    WriteFile(dir("Makefile"),
              "X := $(shell touch ran-simple)\nY = $(shell touch ran-recursive)\nZ = ok\nW = `touch ran-backquote`\n"
              "ifeq ($(shell touch ran-condition),)\nA = 1\nendif\nall:\n\ttouch ran-recipe\n");
    const auto result = fwk::FWKReadTheosMakefile(dir.path(), nullptr);
    ASSERT_TRUE(result);
    for (const char* marker : {"ran-simple", "ran-recursive", "ran-backquote", "ran-condition", "ran-recipe"})
        EXPECT_FALSE(QFileInfo::exists(dir(marker))) << marker;
    const QVariantMap unresolved = fw::Dict(*result, "unresolved");
    // A := assignment is expanded at once, so X keeps a placeholder in place of the result, while
    // the recursive Y keeps its original text. The placeholder has the form of a function call,
    // which is why the notes list FWK_UNSUPPORTED among the functions that were not run.
    EXPECT_EQ(unresolved.value("X").toString(), "$(FWK_UNSUPPORTED unresolved)");
    EXPECT_EQ(unresolved.value("Y").toString(), "$(shell touch ran-recursive)");
    EXPECT_TRUE(unresolved.contains("W"));
    EXPECT_EQ(fw::Strings(fw::Dict(*result, "settings").value("Z")), QStringList{"ok"});
    // In make the condition would hold, because touch prints nothing and the comparison is with an
    // empty string. The reader does not guess the output, so the branch is skipped and A is not
    // set.
    EXPECT_FALSE(fw::Dict(*result, "settings").contains("A"));
    const QStringList notes = fw::Strings(result->value("notes"));
    EXPECT_TRUE(notes.contains("未执行 Make 函数 shell；相关配置请手动补充。"));
    EXPECT_TRUE(notes.contains("未执行 Make 函数 FWK_UNSUPPORTED；相关配置请手动补充。"));
    EXPECT_TRUE(notes.contains("含未知条件的 Makefile 分支已跳过，请核对导入配置。"));
}

// Separates undefined from unknown. An ordinary undefined name reads as empty, as in make, so
// "$(UNDEFINED_ORDINARY) x" gives just x. Names such as THEOS or HOME get their value from outside
// the Makefile, so whatever uses them stays unresolved.
TEST(FWKReadTheosMakefile, UnresolvedValuesAndNotes) {
    struct Case {
        const char* makefile;
        const char* variable;
        // True when the variable should be in settings with the given words, or read as empty;
        // false when it must be listed as unresolved.
        bool resolved;
        QStringList words;
        // Null means the row does not look at the notes, not that there must be none.
        const char* note;
    } cases[] = {
        {"include $(THEOS)/makefiles/common.mk\nA = $(THEOS)/x\n", "A", false, {}, nullptr},
        {"A = $(UNDEFINED_ORDINARY) x\n", "A", true, {"x"}, nullptr},
        {"A = $(HOME)\n", "A", false, {}, nullptr},
        {"A = $(A) x\n", "A", false, {}, nullptr},  // self reference ends, unresolved
        {"A = $@\n", "A", false, {}, nullptr},
        {"A = $(B\n", "A", false, {}, nullptr},
        {"A = $(wildcard ../*.m)\n", "A", false, {}, "已跳过工程目录以外的 wildcard 路径。"},
        {"A = $(foreach x,a b,$(x))\n", "A", false, {}, "未执行 Make 函数 foreach；相关配置请手动补充。"},
        {"A = $(subst a,b)\n", "A", false, {}, nullptr},  // wrong argument count
        {"A = $(B:.m=.o)\nB = x.m\n", "A", true, {}, nullptr},  // substitution reference reads empty
        {"ifeq ($(THEOS_DEVICE_IP),)\nA = one\nelse\nA = two\nendif\nB = b\n", "B", true, {"b"},
         "含未知条件的 Makefile 分支已跳过，请核对导入配置。"},
        {"-include $(THEOS_MAKE_PATH)/x.mk\nB = b\n", "B", true, {"b"}, nullptr},
        {"include $(THEOS_OTHER)\nB = b\n", "B", true, {"b"}, "有 include 路径待手动配置。"},
        {"A = a\\#b c # comment\n", "A", true, {"a#b", "c"}, nullptr},
        {"\tA = recipe\n", "A", true, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.makefile);
        TempDir dir;
        WriteFile(dir("Makefile"), c.makefile);
        const auto result = fwk::FWKReadTheosMakefile(dir.path(), nullptr);
        ASSERT_TRUE(result);
        const QVariantMap settings = fw::Dict(*result, "settings");
        if (c.resolved) {
            EXPECT_EQ(fw::Strings(settings.value(c.variable)), c.words);
        } else {
            // The two maps exclude each other here: a value that is only partly known must not
            // reach settings, where a caller would take it for complete.
            EXPECT_FALSE(settings.contains(c.variable));
            EXPECT_TRUE(fw::Dict(*result, "unresolved").contains(c.variable));
        }
        if (c.note) EXPECT_TRUE(fw::Strings(result->value("notes")).contains(c.note));
    }
    // Only the conditional on THEOS is undecided: neither branch is taken.
    TempDir dir;
    // Treating THEOS as undefined would choose the else branch and set A to 2. Leaving A out of
    // both branches avoids settings that would be wrong on a machine with Theos.
    WriteFile(dir("Makefile"), "ifdef THEOS\nA = 1\nelse\nA = 2\nendif\n");
    const auto result = fwk::FWKReadTheosMakefile(dir.path(), nullptr);
    ASSERT_TRUE(result);
    EXPECT_FALSE(fw::Dict(*result, "settings").contains("A"));
    EXPECT_EQ(fw::Strings(result->value("notes")), QStringList{"含未知条件的 Makefile 分支已跳过，请核对导入配置。"});
}

TEST(FWKReadTheosMakefile, ExpansionDepthLimit) {
    // V0 refers through ten further variables: resolved. Eleven: not.
    for (int chain : {10, 11}) {
        QByteArray text;
        // Builds V0 = $(V1), V1 = $(V2) and so on. With a chain of 10 the last link is V9 =
        // $(V10), and the line after the loop sets V10 to end.
        for (int i = 0; i < chain; ++i) text += "V" + QByteArray::number(i) + " = $(V" + QByteArray::number(i + 1) + ")\n";
        text += "V" + QByteArray::number(chain) + " = end\n";
        TempDir dir;
        WriteFile(dir("Makefile"), text);
        const auto result = fwk::FWKReadTheosMakefile(dir.path(), nullptr);
        ASSERT_TRUE(result);
        // Only V0 is checked, as it needs the whole chain. In the longer run V1 is just ten steps
        // from the end.
        EXPECT_EQ(fw::Dict(*result, "settings").contains("V0"), chain == 10) << chain;
    }
}

// Unlike unknown values, these stop the read with no result at all, even if usable lines follow,
// as A = 1 does after the missing include. They include a drive-letter path, bytes that are not
// valid UTF-8, and a conditional opened in an included file but closed in the including one: each
// file has to balance its own.
TEST(FWKReadTheosMakefile, FatalErrors) {
    struct Case {
        const char* makefile;
        std::vector<std::pair<const char*, const char*>> files;
        const char* message;
    } cases[] = {
        {"include Makefile\n", {}, "Makefile include 循环或层级过深"},
        {"include a.mk\n", {{"a.mk", "include b.mk\n"}, {"b.mk", "include a.mk\n"}}, "Makefile include 循环或层级过深"},
        {"include ../outside.mk\n", {}, "Makefile include 超出工程目录"},
        {"include /etc/hostname\n", {}, "Makefile include 超出工程目录"},
        {"include c:x.mk\n", {}, "Makefile include 超出工程目录"},
        {"include missing.mk\nA = 1\n", {}, "缺少 Makefile include 文件：missing.mk"},
        {"ifeq (a,a)\nelse\nelse\nendif\n", {}, "Makefile else 缺少条件或重复出现"},
        {"else\n", {}, "Makefile else 缺少条件或重复出现"},
        {"ifeq (a,b)\nelse foo\nendif\n", {}, "尚未支持此 Makefile else 条件写法"},
        {"endif\n", {}, "Makefile endif 缺少对应条件"},
        {"ifeq (a,a)\nA = 1\n", {}, "Makefile 条件缺少 endif"},
        {"include inc.mk\nendif\n", {{"inc.mk", "ifdef X\n"}}, "Makefile 条件缺少 endif"},
        {"A = \xff\xfe\n", {}, "Makefile 读取失败或体积超出限制"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.makefile);
        TempDir dir;
        WriteFile(dir("Makefile"), c.makefile);
        for (const auto& [rel, content] : c.files) WriteFile(dir(rel), content);
        fw::Error error;
        EXPECT_FALSE(fwk::FWKReadTheosMakefile(dir.path(), &error));
        EXPECT_EQ(error.domain, "HolvaneMakefile");
        // Domain and code are the same for every row, so only the message identifies the cause.
        EXPECT_EQ(error.code, 1);
        EXPECT_EQ(error.message, QString::fromUtf8(c.message));
    }
}

// Sixteen nested includes below the Makefile are accepted and seventeen are not. The message is
// the same as for a loop, since both are stopped by one rule on include nesting.
TEST(FWKReadTheosMakefile, IncludeDepthAndLinkLimits) {
    TempDir outside;
    // The content is valid on its own, so a refusal can only come from where the file lies.
    WriteFile(outside("evil.mk"), "A = 1\n");
    for (int depth : {16, 17}) {
        TempDir dir;
        WriteFile(dir("Makefile"), "include i1.mk\n");
        // Writes i1.mk up to the file before the last, each including the next. For depth 16 that
        // is i1 to i15, and i16.mk then holds the variable that shows the end was reached.
        for (int i = 1; i < depth; ++i)
            WriteFile(dir(QString("i%1.mk").arg(i)), "include i" + QByteArray::number(i + 1) + ".mk\n");
        WriteFile(dir(QString("i%1.mk").arg(depth)), "LAST = yes\n");
        fw::Error error;
        const auto result = fwk::FWKReadTheosMakefile(dir.path(), &error);
        if (depth == 16) {
            ASSERT_TRUE(result) << error.describe().toStdString();
            EXPECT_EQ(fw::Strings(fw::Dict(*result, "settings").value("LAST")), QStringList{"yes"});
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(error.message, "Makefile include 循环或层级过深");
        }
    }
    TempDir dir;
    WriteFile(dir("Makefile"), "include link.mk\n");
    // The link's own path is inside the project, so the check has to follow it to its target to
    // refuse it.
    ASSERT_TRUE(QFile::link(outside("evil.mk"), dir("link.mk")));
    fw::Error error;
    EXPECT_FALSE(fwk::FWKReadTheosMakefile(dir.path(), &error));
    EXPECT_EQ(error.message, "Makefile include 超出工程目录");
}

TEST(FWKReadTheosMakefile, LineEndingsAndSizeLimits) {
    TempDir lf, crlf;
    // The continuation joins both lines into "one two", so B is set only if the joined value is
    // right. With CRLF endings a carriage return stands between the backslash and the line feed,
    // and the line must still continue.
    const QByteArray text = "A = one \\\n two\nifeq ($(strip $(A)),one two)\nB = yes\nendif\n";
    WriteFile(lf("Makefile"), text);
    QByteArray crlfText = text;
    crlfText.replace("\n", "\r\n");
    WriteFile(crlf("Makefile"), crlfText);
    const auto a = fwk::FWKReadTheosMakefile(lf.path(), nullptr);
    const auto b = fwk::FWKReadTheosMakefile(crlf.path(), nullptr);
    ASSERT_TRUE(a && b);
    // The two folders have different paths, so equality also means that no setting carries the
    // absolute path of its project.
    EXPECT_EQ(fw::Dict(*a, "settings"), fw::Dict(*b, "settings"));
    EXPECT_EQ(fw::Strings(fw::Dict(*a, "settings").value("B")), QStringList{"yes"});

    TempDir many;
    // At 100000 bytes this file is far smaller than the one refused for its size below, so the
    // number of lines is what counts here.
    WriteFile(many("Makefile"), QByteArray(100000, '\n'));  // 100001 lines
    fw::Error error;
    EXPECT_FALSE(fwk::FWKReadTheosMakefile(many.path(), &error));
    EXPECT_EQ(error.message, "Makefile 行数超出限制");

    TempDir big;
    // The run of x alone is one byte more than 1048576, and with "A = " in front the file has
    // 1048581 bytes.
    WriteFile(big("Makefile"), "A = " + QByteArray(1048577, 'x'));
    EXPECT_FALSE(fwk::FWKReadTheosMakefile(big.path(), &error));
    EXPECT_EQ(error.message, "Makefile 读取失败或体积超出限制");
}

// Quotes group words and a backslash keeps the next character as it is, but odd input is accepted
// without an error: an open quote runs to the end of the text and a lone backslash at the end
// stays. Empty quotes give no word at all, where a shell would pass an empty argument, so '' "" x
// yields only x.
TEST(FWKReadTheosMakefile, WordsSplitLikeAShell) {
    const std::pair<QString, QStringList> cases[] = {
        {"  a  b\tc\n", {"a", "b", "c"}},
        {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"'' \"\" x", {"x"}},
        {"tail\\", {"tail\\"}},
        {"'open quote", {"open quote"}},
        {"a\\\"b", {"a\"b"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(fwk::FWKMakeWords(text), words) << text.toStdString();
}
