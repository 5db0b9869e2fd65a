// The page kit and the patch helpers: the form's trimming and refusals, the
// access-token field that never shows the token, review patches of two
// texts and the decoding of escaped paths in patch headers.

#include "PageTestSupport.h"

using namespace fwk;
using namespace pagetest;

namespace {

class GitKit : public PageTest {};

TEST_F(GitKit, FormTrimsValuesAndShowsItsRefusal) {
    auto* host = new fw::ui::ViewController;
    show(host);
    QStringList received;
    bool after = false;
    // The handler's result decides what happens next: false keeps the form open with an alert,
    // true closes it and leads to afterSubmit.
    HVGitForm* f = Form(host, QStringLiteral("T"), {Field("A"), Field("B", "  keep  ")}, QStringLiteral("help"),
                        [&](const QStringList& values) {
                            received = values;
                            return !values[0].isEmpty();
                        });
    f->afterSubmit = [&] { after = true; };
    Pump(40);
    ASSERT_EQ(form(), f);
    // Three spaces trim to an empty string, which the handler refuses. The second field was never
    // edited, so "keep" shows that initial values are trimmed as well.
    f->setValue(0, QStringLiteral("   "));
    f->save();
    Pump(40);
    EXPECT_EQ(received, (QStringList{"", "keep"}));
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    EXPECT_EQ(topMessage(), QStringLiteral("请填写必填项目；项目或分支名称不应包含路径字符。"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // A message set on the form replaces the default refusal text from the next failed save on.
    f->failureMessage = QStringLiteral("custom");
    f->save();
    Pump(40);
    EXPECT_EQ(topMessage(), QStringLiteral("custom"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // Newlines and tabs are trimmed like spaces, leaving "x", which the handler accepts.
    f->setValue(0, QStringLiteral("\n x \t"));
    f->save();
    // The follow-up need not have run when save() returns, so the test waits for it; by then the
    // form is gone.
    EXPECT_TRUE(RunUntil([&] { return after; }));
    EXPECT_EQ(received.value(0), QStringLiteral("x"));
    EXPECT_EQ(form(), nullptr);
}

TEST_F(GitKit, TokenFieldTellsWhetherATokenIsStoredWithoutShowingIt) {
    EXPECT_EQ(fw::Str(PATField(nullptr), "title"), QStringLiteral("PAT · 尚未保存"));
    QVariantMap account{{"origin", "https://github.com"}, {"username", "octo"}};
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount(account, QStringLiteral("tok"), &e)) << e.describe().toStdString();
    // The account is read back from the preferences, so the field is built from the stored entry
    // and not from the map passed in.
    account = FWKGitPreferences::accounts().value(0).toMap();
    const QVariantMap spec = PATField(&account);
    EXPECT_EQ(fw::Str(spec, "title"), QStringLiteral("PAT · 已保存到钥匙串"));
    EXPECT_EQ(fw::Str(spec, "placeholder"), QStringLiteral("留空保留原令牌；输入可更换"));
    EXPECT_TRUE(fw::Flag(spec, "secret"));
    // The stored token is never put into the field; only the title and the placeholder reveal that
    // one exists.
    EXPECT_FALSE(spec.contains("value"));
}

TEST_F(GitKit, TokenGuideReadsItsChaptersFromTheBundle) {
    // The guide the bundle ships.
    const QVariantList chapters = FWKGitPATGuideChapters();
    // An assertion, because the next lines index the first chapter.
    ASSERT_GE(chapters.size(), 3);
    EXPECT_EQ(fw::Str(chapters[0].toMap(), "title"), QStringLiteral("GitHub"));
    EXPECT_FALSE(fw::Arr(chapters[0].toMap(), "links").isEmpty());

    // The accounts page's guide button opens it.
    auto* accounts = FWKGitSettingsController(QString());
    accounts->accountsMode = true;
    show(accounts);
    ASSERT_EQ(accounts->navigationItem()->rightBarButtonItems().size(), 1);
    EXPECT_EQ(accounts->navigationItem()->rightBarButtonItems()[0]->accessibilityLabel(), QStringLiteral("如何获取 PAT"));
    accounts->navigationItem()->rightBarButtonItems()[0]->trigger();
    Pump(40);
    auto* guide = qobject_cast<fw::ui::TableViewController*>(nav->topViewController());
    // The comparison rules out that the accounts page is still on top, which would mean that the
    // button opened nothing.
    ASSERT_TRUE(guide && guide != accounts);
    EXPECT_EQ(guide->title(), QStringLiteral("如何获取 PAT"));
    EXPECT_TRUE(titles(guide, 0).value(0).startsWith("1. "));

    // A bundle without the guide says so.
    const QByteArray saved = qgetenv("FERNWICK_BUNDLE");
    QTemporaryDir bundle;
    // The variable is read on each call, so pointing it at an empty folder takes effect at once.
    // The failure comes back as a chapter with its own title, which gives the page something to
    // show.
    qputenv("FERNWICK_BUNDLE", bundle.path().toUtf8());
    EXPECT_EQ(fw::Str(FWKGitPATGuideChapters().value(0).toMap(), "title"), QStringLiteral("教程读取失败"));
    // The environment is shared by the whole process, so the earlier value is put back for tests
    // that read the bundle.
    qputenv("FERNWICK_BUNDLE", saved);
}

TEST_F(GitKit, GuideHeaderIsFittedToTheTableWidth) {
    auto* page = new fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped);
    show(page);
    auto* guide = GitGuide(QStringLiteral("标题"), {QStringLiteral("一")});
    page->tableView()->setTableHeaderView(guide);
    Pump(30);
    FitGitGuide(page->tableView());
    EXPECT_EQ(guide->height(), 130);  // short content: the minimum
    const double fitted = guide->fittedWidth;
    EXPECT_GT(fitted, 1);
    QStringList steps;
    // Six steps of 60 wide characters each wrap over several lines, which pushes the height above
    // the minimum of 130.
    for (int i = 0; i < 6; ++i) steps << QString(60, QChar(0x6587));
    auto* tall = GitGuide(QStringLiteral("标题"), steps);
    page->tableView()->setTableHeaderView(tall);
    Pump(30);
    FitGitGuide(page->tableView());
    const int wide = tall->height();
    EXPECT_GT(wide, 130);
    // Pumping lets the new window width reach the table before the header is measured again.
    window.resize(260, 860);
    Pump(60);
    FitGitGuide(page->tableView());
    EXPECT_GT(tall->height(), wide);  // narrower: the steps wrap more
}

TEST(ReviewPatch, PatchesOfTwoTexts) {
    const QString header = QStringLiteral("diff --git a/f.m b/f.m\n--- a/f.m\n+++ b/f.m\n");
    // Equal texts give the file header alone, without a hunk.
    EXPECT_EQ(HVReviewPatch("same\n", "same\n", "f.m"), header);
    // An empty old text has the range 0,0, and the two added lines give +1,2.
    EXPECT_EQ(HVReviewPatch("", "a\nb\n", "f.m"), header + "@@ -0,0 +1,2 @@\n+a\n+b\n");
    // A count of one is left out, so the old side reads -1 and not -1,1. The marker follows b
    // because the new text does not end in a newline.
    EXPECT_EQ(HVReviewPatch("a\n", "a\nb", "f.m"), header + "@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n");
    // An empty name falls back to "file".
    EXPECT_TRUE(HVReviewPatch("x", "y", QString()).startsWith("diff --git a/file b/file\n"));
    // Tabs and newlines in a name become spaces, since a line break would split the header line.
    EXPECT_TRUE(HVReviewPatch("x", "y", "a\tb\nc").startsWith("diff --git a/a b c b/a b c\n"));
}

TEST(ReviewPatch, HeaderLinesDecodeOctalEscapes) {
    // "é" is \303\251 in git's quoting.
    EXPECT_EQ(DisplayPatchHeader(QStringLiteral("+++ \"b/caf\\303\\251.m\"")), QStringLiteral("+++ \"b/café.m\""));
    // Octal 401 is 257, which does not fit in a byte, so the escape stays as written.
    EXPECT_EQ(DisplayPatchHeader(QStringLiteral("+++ \"b/\\401x\"")), QStringLiteral("+++ \"b/\\401x\""));
    // This path is unquoted and its escape has only two digits, so it is left alone.
    EXPECT_EQ(DisplayPatchHeader(QStringLiteral("+++ b/\\30")), QStringLiteral("+++ b/\\30"));
    EXPECT_EQ(DisplayPatchHeader(QStringLiteral("+++ \"b/\\303x\"")), QStringLiteral("+++ \"b/\\303x\""));  // not UTF-8
    // A single plus sign marks an added line of content, not a file header, so even a valid escape
    // is kept.
    EXPECT_EQ(DisplayPatchHeader(QStringLiteral("+\\303\\251")), QStringLiteral("+\\303\\251"));
    // Inside a hunk nothing is decoded; the note is cut at the first file header.
    QString note, patch;
    // The patch begins at "diff --git", and the blank line before it stays with the note. The
    // removed line holds a valid escape for "é", which displayPatch must leave alone.
    HVGitDiff::split(QStringLiteral("note\n\ndiff --git a b\n@@ -1 +1 @@\n-\\303\\251"), &note, &patch);
    EXPECT_EQ(note, QStringLiteral("note\n\n"));
    EXPECT_EQ(HVGitDiff::displayPatch(patch), patch);
    // Without a file header everything is note, and the patch left from the previous call is
    // emptied.
    HVGitDiff::split(QStringLiteral("only a note"), &note, &patch);
    EXPECT_EQ(note, QStringLiteral("only a note"));
    EXPECT_TRUE(patch.isEmpty());
}

}  // namespace
