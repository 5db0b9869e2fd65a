/*
 * Exercises the agent's skill, note and compaction functions against real files, with no user
 * interface. The fixture gives each test a new project and built-in skill folder, and clears the
 * notes and switches that outlive a test because they sit in shared application support and
 * defaults. Writes are checked through fingerprints: a caller passes the hash of the text it last
 * saw, and a save against any other state is refused. The limits are tested on both sides of the
 * boundary, and symbolic links that lead out of the project must be turned down.
 */
#include "App/AI/Context/HVAIAgentContext.h"

#include "ContextTestSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace hvai;
using namespace ctxtest;

namespace {

// Creates missing parent folders first, so a test can name a deep path directly. The file is
// closed when f goes out of scope, so its bytes are on disk before the code under test reads them.
// A failed ASSERT here leaves only this helper, not the calling test.
void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives empty bytes for a file that can't be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Puts the body straight after the closing dashes. Its leading newline is therefore part of what
// readSkill must return: the default gives "\nBody\n", not "Body\n".
QByteArray SkillFile(const QString& name, const QString& description, const QString& body = "\nBody\n") {
    return ("---\nname: " + name + "\ndescription: " + description + "\n---" + body).toUtf8();
}

class AgentContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        project = dir.path() + "/project";
        builtin = dir.path() + "/builtin";
        QDir().mkpath(project);
        QDir().mkpath(builtin);
        ::setenv("LUMBRA_SKILL_RESOURCES", builtin.toUtf8().constData(), 1);
        // Global and daily notes live outside the temporary folder, so without this a note saved
        // by one test would make the next test's empty fingerprint stale.
        fw::Files::removeRecursively(fw::AppPaths::applicationSupport() + "/Lumbra/Agent");
        // With no stored value both features count as on; tests that switch one off rely on this
        // reset.
        fw::Defaults::standard().remove("Lumbra.Tools.v1.skills");
        fw::Defaults::standard().remove("Lumbra.Tools.v1.memory");
    }
    void TearDown() override { ::unsetenv("LUMBRA_SKILL_RESOURCES"); }

    QString ProjectSkill(const QString& id) { return project + "/.lumbra/skills/" + id + "/SKILL.md"; }

    QTemporaryDir dir;
    QString project, builtin;
};

}  // namespace

TEST_F(AgentContext, SkillsFromProjectAndBundle) {
    // Every line ending becomes CRLF, which the header parser has to accept.
    Write(ProjectSkill("alpha"), SkillFile("Alpha", "Project alpha").replace("\n", "\r\n"));
    // A project skill without a description is invalid, and must not hide the valid built-in one
    // with the same id.
    Write(ProjectSkill("broken"), "---\nname: Broken\n---\nno description");
    Write(builtin + "/broken/SKILL.md", SkillFile("Broken", "Built-in replacement"));
    Write(builtin + "/alpha/SKILL.md", SkillFile("Alpha builtin", "hidden by the project"));
    Write(builtin + "/.hidden/SKILL.md", SkillFile("Hidden", "never"));
    // Padding with spaces brings this file to exactly 128 KiB (131072 bytes), which is still
    // listed; the next one is a single byte larger and is dropped.
    Write(builtin + "/exact/SKILL.md", SkillFile("Exact", "x").leftJustified(131072, ' '));
    Write(builtin + "/over/SKILL.md", SkillFile("Over", "x").leftJustified(131073, ' '));
    // A description of 1024 characters is too long, so this skill stays off the list.
    Write(builtin + "/long/SKILL.md", SkillFile("Long", QString(1024, 'd')));
    Write(builtin + "/empty-name/SKILL.md", "---\nname:\ndescription: d\n---\n");
    Write(dir.path() + "/elsewhere/SKILL.md", SkillFile("Outside", "through a link"));
    // The target is a well-formed skill, so only the link itself can be the reason for its absence
    // from the list and for the 410 below.
    ASSERT_EQ(::symlink((dir.path() + "/elsewhere").toUtf8().constData(),
                        (project + "/.lumbra/skills/linked").toUtf8().constData()), 0);

    const QVariantList list = HVAIAgentContext::skills(project);
    QStringList ids;
    for (const QVariant& s : list) ids << s.toMap()["id"].toString() + "/" + s.toMap()["source"].toString();
    // Project entries come before built-in ones. Id "alpha" exists in both places and appears
    // once, from the project.
    EXPECT_EQ(ids, (QStringList{"alpha/project", "broken/builtin", "exact/builtin"}));
    EXPECT_EQ(list[0].toMap()["name"], "Alpha");
    EXPECT_EQ(list[0].toMap().size(), 5);

    auto read = HVAIAgentContext::readSkill("alpha", project, nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value("body"), "\nBody\n");  // offsets refer to the LF form
    EXPECT_TRUE(read->value("readOnly").toBool());
    EXPECT_EQ(HVAIAgentContext::readSkill("broken", project, nullptr)->value("body"), "\nBody\n");
    fw::Error error;
    EXPECT_FALSE(HVAIAgentContext::readSkill("linked", project, &error));
    EXPECT_EQ(error.code, 410);
    EXPECT_EQ(error.domain, "Holvane.AI");

    const QString metadata = HVAIAgentContext::metadata(project);
    EXPECT_TRUE(metadata.startsWith("Available read-only skills (metadata only)."));
    // Keys are in alphabetical order and the source is left out, so the text given to the model
    // stays compact and stable.
    EXPECT_TRUE(metadata.contains("{\"description\":\"Project alpha\",\"id\":\"alpha\",\"name\":\"Alpha\"}"));
    // The value stays in the defaults after this test ends; the next SetUp removes it.
    fw::Defaults::standard().set("Lumbra.Tools.v1.skills", false);
    EXPECT_EQ(HVAIAgentContext::metadata(project), "");
}

TEST_F(AgentContext, SkillListAndMetadataLimits) {
    for (int i = 0; i < 130; ++i)
        Write(builtin + QStringLiteral("/s%1/SKILL.md").arg(i, 3, 10, QLatin1Char('0')),
              SkillFile("S", QString(300, 'd')));
    // Of 130 valid skills, 128 are listed. The metadata is tighter still: 20 entries, with each
    // 300-character description cut to 256.
    EXPECT_EQ(HVAIAgentContext::skills(QString()).size(), 128);
    const QString metadata = HVAIAgentContext::metadata(QString());
    // The first line is a prose heading; the JSON array starts after the first newline.
    const QVariantList listed = fw::JSON::read(metadata.mid(metadata.indexOf('\n') + 1).toUtf8()).toList();
    EXPECT_EQ(listed.size(), 20);
    EXPECT_EQ(listed[0].toMap()["description"].toString().size(), 256);
}

TEST_F(AgentContext, InstallSkillsCopiesOnce) {
    Write(builtin + "/one/SKILL.md", SkillFile("One", "d"));
    Write(builtin + "/one/scripts/run.sh", "echo");
    // The project already has its own "two", so installing must copy "one" with its subfolder and
    // leave this file untouched.
    Write(ProjectSkill("two"), SkillFile("Mine", "kept"));
    Write(builtin + "/two/SKILL.md", SkillFile("Theirs", "skipped"));
    ASSERT_TRUE(HVAIAgentContext::installSkills(project, nullptr));
    EXPECT_EQ(Read(project + "/.lumbra/skills/one/scripts/run.sh"), "echo");
    EXPECT_TRUE(Read(ProjectSkill("two")).contains("Mine"));
    // Running it again with everything in place counts as success.
    EXPECT_TRUE(HVAIAgentContext::installSkills(project, nullptr));

    QTemporaryDir other;
    const QString escaping = dir.path() + "/escaping";
    QDir().mkpath(escaping);
    // Here .lumbra itself points to another folder, so copying would write outside the project.
    ASSERT_EQ(::symlink(other.path().toUtf8().constData(), (escaping + "/.lumbra").toUtf8().constData()), 0);
    fw::Error error;
    EXPECT_FALSE(HVAIAgentContext::installSkills(escaping, &error));
    EXPECT_EQ(error.message, "技能目录超出当前项目范围。");
}

TEST_F(AgentContext, NotesSaveOnlyFromTheStateTheWriterSaw) {
    // A note that doesn't exist and an empty note share one fingerprint, so a first save needs no
    // special case.
    const QString empty = HVAIAgentContext::fingerprint(std::nullopt);
    EXPECT_EQ(empty, HVAIAgentContext::fingerprint(QString()));
    fw::Error error;
    EXPECT_FALSE(HVAIAgentContext::saveNote("x", "global", "", QString("0"), &error));
    EXPECT_EQ(error.code, 409);
    ASSERT_TRUE(HVAIAgentContext::saveNote("first", "global", "", empty, &error)) << error.describe().toStdString();
    const QString file = fw::AppPaths::applicationSupport() + "/Lumbra/Agent/GLOBAL.md";
    // Zeroed so that a failed stat leaves mode 0 and the check for owner-only access fails.
    struct stat st {};
    ::stat(file.toUtf8().constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(HVAIAgentContext::saveNote("second", "global", "", empty, &error));  // stale view
    EXPECT_EQ(Read(file), "first");

    const QString seen = HVAIAgentContext::fingerprint(QString("first"));
    EXPECT_TRUE(HVAIAgentContext::saveNote(QString(131072, 'a'), "global", "", seen, nullptr));
    const QString full = HVAIAgentContext::fingerprint(QString(131072, 'a'));
    // The fingerprint is the current one, so size alone causes the refusal: 131072 characters of
    // one byte fit, 131073 don't.
    EXPECT_FALSE(HVAIAgentContext::saveNote(QString(131073, 'a'), "global", "", full, &error));
    EXPECT_EQ(error.message, "记忆上限128 KiB。");

    // Project notes live in the project and have their own messages.
    EXPECT_TRUE(HVAIAgentContext::saveMemory("notes", project, empty, nullptr));
    EXPECT_EQ(Read(project + "/MEMORY.md"), "notes");
    EXPECT_FALSE(HVAIAgentContext::saveMemory("again", project, empty, &error));
    EXPECT_EQ(error.message, "MEMORY.md已被其他编辑器修改，请重新载入后保存。");
    EXPECT_EQ(*HVAIAgentContext::readNote("project", project, nullptr), "notes");

    struct Case { const char* id; bool valid; };
    // 2024 is a leap year and 2023 isn't, so 29 February is valid only in the first. Months need
    // two digits. The valid id has no saved note, yet reading it still yields a value.
    const Case ids[] = {{"daily:2024-02-29", true}, {"daily:2023-02-29", false}, {"daily:2024-2-01", false},
                        {"daily:2024-02-30", false}, {"weekly", false}};
    for (const Case& c : ids) {
        fw::Error e;
        EXPECT_EQ(bool(HVAIAgentContext::readNote(c.id, "", &e)), c.valid) << c.id;
        if (!c.valid) EXPECT_EQ(e.message, "记忆编号或路径无效；不跟随符号链接。");
    }
}

TEST_F(AgentContext, DailyAppendsAndPaging) {
    const QString empty = HVAIAgentContext::fingerprint(QString());
    fw::Error error;
    ASSERT_TRUE(HVAIAgentContext::appendDaily("one", "daily:2025-01-02", empty, &error)) << error.describe().toStdString();
    // An append ends the text with a newline, so the second writer must hash "one\n" and not
    // "one". The next append adds a blank line between entries.
    const QString after = HVAIAgentContext::fingerprint(QString("one\n"));
    ASSERT_TRUE(HVAIAgentContext::appendDaily("two", "daily:2025-01-02", after, nullptr));
    EXPECT_EQ(*HVAIAgentContext::readNote("daily:2025-01-02", "", nullptr), "one\n\ntwo\n");
    EXPECT_FALSE(HVAIAgentContext::appendDaily(QString(8001, 'x'), "daily:2025-01-03", empty, &error));
    EXPECT_EQ(error.message, "仅允许追加1–8000字每日笔记，全局记忆由用户编辑。");
    EXPECT_TRUE(HVAIAgentContext::appendDaily(QString(8000, 'x'), "daily:2025-01-03", empty, nullptr));
    EXPECT_FALSE(HVAIAgentContext::appendDaily("x", "global", empty, &error));

    // Paging never splits a surrogate pair.
    const QString note = QString(4095, 'a') + QString::fromUtf8("\xF0\x9F\x91\x8D") + QString(903, 'b');
    ASSERT_TRUE(HVAIAgentContext::saveMemory(note, project, empty, nullptr));
    auto page = HVAIAgentContext::memoryResult({}, project, nullptr);
    EXPECT_EQ(page->value("content").toString().size(), 4095);
    EXPECT_EQ(page->value("next_offset"), 4095);
    EXPECT_EQ(page->value("sha256"), HVAIAgentContext::fingerprint(note));
    page = HVAIAgentContext::memoryResult({{"offset", 4095}}, project, nullptr);
    EXPECT_TRUE(page->value("next_offset").isNull());
    EXPECT_FALSE(HVAIAgentContext::memoryResult({{"offset", 4096}}, project, &error));
    EXPECT_EQ(error.message, "offset 应位于完整字符边界。");
    // A fraction, a negative number, a string and a value past the end at 5000 all get the same
    // message.
    for (const QVariant& bad : {QVariant(1.5), QVariant(-1), QVariant("3"), QVariant(6000)}) {
        EXPECT_FALSE(HVAIAgentContext::memoryResult({{"offset", bad}}, project, &error));
        EXPECT_EQ(error.message, "offset 超出记忆范围。");
    }
    // An offset equal to the length is valid and gives an empty page.
    EXPECT_TRUE(HVAIAgentContext::memoryResult({{"offset", 5000}}, project, nullptr)->value("content").toString().isEmpty());

    // Search finds daily notes of a month by their identifiers alone.
    const auto found = HVAIAgentContext::memoryResult({{"action", "search"}, {"query", "2025-01"}}, project, nullptr);
    // Neither daily note contains the date in its text, so both matches come from ids 2025-01-02
    // and 2025-01-03.
    EXPECT_EQ(found->value("entries").toList().size(), 2);
    EXPECT_EQ(found->value("truncated"), 0);
    EXPECT_FALSE(HVAIAgentContext::memoryResult({{"action", "search"}, {"query", QString(201, 'q')}}, project, &error));
}

TEST_F(AgentContext, CompactionRecord) {
    const QString session = fw::UUID::string();
    QVariantList messages;
    for (int i = 0; i < 79; ++i)
        messages.append(Msg(i % 4 == 0 ? "user" : "assistant", i == 1 ? QString(241, 'x') : QStringLiteral("m%1").arg(i)));
    // At 79 messages nothing is compacted and no record is written; the message inserted below
    // makes 80 and crosses the threshold.
    EXPECT_EQ(HVAIAgentContext::compact(messages, project, session, nullptr), messages);
    const QString record = project + "/.lumbra/summaries/" + session + ".md";
    EXPECT_FALSE(QFile::exists(record));

    QVariantMap parts = Msg("assistant", "");
    // Its content is a list of parts instead of a string, a form compaction has to cope with.
    parts.insert("content", QVariantList{QVariantMap{{"type", "text"}}});
    messages.insert(2, parts);
    fw::Error error;
    const QVariantList kept = HVAIAgentContext::compact(messages, project, session, &error);
    ASSERT_LT(kept.size(), messages.size()) << error.describe().toStdString();
    int users = 0;
    for (const QVariant& m : kept) users += m.toMap()["role"] == "user";
    // Twenty messages are from the user (i = 0, 4, … 76) and eight must remain. A tail with eight
    // user turns starts at m48, which keeps 31 of the 80 messages and covers 49.
    EXPECT_EQ(users, 8);
    EXPECT_EQ(kept.first().toMap()["role"], "user");
    const QString text = QString::fromUtf8(Read(record));
    EXPECT_TRUE(text.startsWith("# 本地会话摘要\n"));
    EXPECT_TRUE(text.contains(QStringLiteral("覆盖消息：%1；时间：").arg(messages.size() - kept.size())));
    // The 241-character message is cut to 240 and gets an ellipsis.
    EXPECT_TRUE(text.contains("\n- assistant：" + QString(240, 'x') + "…\n"));
    EXPECT_TRUE(text.contains("\n- user：m0\n"));

    // The session id becomes the record's file name, so anything but a UUID leaves the
    // conversation as it was. The same holds when the memory switch is off.
    EXPECT_EQ(HVAIAgentContext::compact(messages, project, "not-a-uuid", nullptr), messages);
    fw::Defaults::standard().set("Lumbra.Tools.v1.memory", false);
    EXPECT_EQ(HVAIAgentContext::compact(messages, project, session, nullptr), messages);
    fw::Defaults::standard().remove("Lumbra.Tools.v1.memory");

    QTemporaryDir other;
    const QString linked = dir.path() + "/linked";
    QDir().mkpath(linked);
    ASSERT_EQ(::symlink(other.path().toUtf8().constData(), (linked + "/.lumbra").toUtf8().constData()), 0);
    // When the record can't be written inside the project, the full history comes back, so no
    // message is lost without a summary.
    EXPECT_EQ(HVAIAgentContext::compact(messages, linked, session, &error), messages);
    EXPECT_EQ(error.message, "摘要目录超出项目范围。");
}
