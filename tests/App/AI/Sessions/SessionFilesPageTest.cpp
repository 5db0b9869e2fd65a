// The session files page over a stored session's real files, and the
// strip and preview of what a message sent.

#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"

#include "tests/support/Spin.h"

#include <QBuffer>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QTemporaryDir>

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Creates the missing parent folders and replaces an existing file. A failed ASSERT leaves only
// this helper, so the calling test goes on and fails later at its own checks.
void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Collects the row titles in the order findChildren returns them. Buttons without a rowTitle
// property are not attachment rows and are skipped.
QStringList RowTitles(QWidget* strip) {
    QStringList out;
    for (auto* b : strip->findChildren<fw::ui::Button*>())
        if (b->property("rowTitle").isValid()) out.append(b->property("rowTitle").toString());
    return out;
}

}  // namespace

// Walks one session from its list of files through the attachment, the project folder, a shared
// binary, a removed file and a picture. The steps build on each other: each preview is popped
// before the next entry is opened.
TEST(SessionFilesPage, BrowsesFiltersAndOpensTheSessionsFiles) {
    QTemporaryDir home;
    // The home folder is set before the defaults are reset and before a path is asked for, so the
    // store and the documents lie in the temporary folder.
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    fw::Defaults::resetStandardForTesting();
    // An attachment kept in the attachment store and a project in Documents.
    const QString stored = fw::UUID::string() + ".txt";
    Write(fw::AppPaths::applicationSupport() + "/HolvaneAI/Attachments/" + stored, "hello readme\n");
    const QString root = fw::AppPaths::documents() + "/Projects/Tweak";
    Write(root + "/Tweak.x", "%hook SpringBoard\n%end\n");
    // The length is given because the bytes include a zero, which would end a plain C string. The
    // byte 0xff cannot occur in UTF-8, so the file cannot be read as UTF-8 text.
    Write(root + "/icon.bin", QByteArray("\xff\xfe\x00\x01", 4));
    QVariantMap record = HVAISessions::create("general", "Files");
    // The attachment and its local reference share the path notes/readme.txt. The reference's
    // storageName leads to the file written above, whose 13 bytes match the size given here.
    record.insert("messages", QVariantList{QVariantMap{
                                  {"role", "user"},
                                  {"content", "see the notes"},
                                  {"messageID", "M1"},
                                  {"attachments", QVariantList{QVariantMap{{"path", "notes/readme.txt"}, {"delivery", "inline"}, {"bytes", 13}}}},
                                  {"localAttachmentReferences",
                                   QVariantMap{{"ref1", QVariantMap{{"path", "notes/readme.txt"},
                                                                    {"content", "hello readme\n"},
                                                                    {"localSnapshot", QVariantMap{{"storageName", stored}}}}}}}}});
    ASSERT_TRUE(HVAISessions::save(record, "general"));

    // Records alerts and share sheets so that the test can inspect and answer them.
    fw::ui::RecordingPresenter presenter;
    QStringList located;
    auto* page = HVAISessionFilesControllerWithNavigation(record, root, [&](const QString& id) { located.append(id); });
    auto* nav = new fw::ui::NavigationController(page);
    page->loadViewIfNeeded();
    // The rows are not there when the view has loaded, so the test waits for them before touching
    // filters or indexes.
    ASSERT_TRUE(SpinUntil([&] { return !page->filtered.isEmpty(); }));
    EXPECT_EQ(page->title(), QStringLiteral("会话文件"));
    ASSERT_TRUE(page->categories);
    EXPECT_EQ(page->search->searchBar()->placeholderText(), QStringLiteral("搜索名称、来源或类型"));

    // Filter by category, then search within it.
    page->categories->tapSegment(1);
    // The project folder drops out and the attachment stays. An ASSERT, because filtered[0] is
    // read next.
    ASSERT_EQ(page->filtered.size(), 1);
    EXPECT_EQ(page->filtered[0].toMap().value("name").toString(), QStringLiteral("readme.txt"));
    page->search->setText("nothing");
    EXPECT_TRUE(page->filtered.isEmpty());
    page->search->setText(QString());
    // The attachment opens its saved text; its row leads to its message.
    const auto menu = page->contextMenu(page->tableView(), {0, 0});
    // The search had to be emptied first, or there would be no row 0 to ask for a menu. The second
    // entry is the one that hands the message ID to the callback.
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[1].title, QStringLiteral("定位到消息"));
    menu[1].handler();
    EXPECT_EQ(located, QStringList{"M1"});
    // The index counts rows in filtered, not in the full listing, so it depends on the chosen
    // category and search.
    page->openEntry(0);
    auto* preview = qobject_cast<HVAISentPreview*>(nav->topViewController());
    ASSERT_TRUE(preview);
    preview->loadViewIfNeeded();
    EXPECT_EQ(preview->shownText(), QStringLiteral("hello readme\n"));
    // Popped without animation, so the list page is on top again at once and the next entry opens
    // from there.
    nav->popViewController(false);

    // The project folder opens as a folder page; text opens, binary shares.
    page->categories->tapSegment(5);
    ASSERT_EQ(page->filtered.size(), 1);
    page->openEntry(0);
    auto* folder = qobject_cast<HVAISessionFiles*>(nav->topViewController());
    ASSERT_TRUE(folder);
    folder->loadViewIfNeeded();
    ASSERT_TRUE(SpinUntil([&] { return folder->filtered.size() == 2; }));
    // The categories exist only on the session's top page; a folder page has a search field alone.
    EXPECT_FALSE(folder->categories);
    EXPECT_EQ(folder->search->searchBar()->placeholderText(), QStringLiteral("搜索当前文件夹"));
    // The order of the two files is not assumed. The conditional picks which variable receives the
    // index: Tweak.x sets textRow, the other file binaryRow.
    int textRow = -1, binaryRow = -1;
    for (int i = 0; i < folder->filtered.size(); ++i)
        (folder->filtered[i].toMap().value("name") == QLatin1String("Tweak.x") ? textRow : binaryRow) = i;
    folder->openEntry(textRow);
    auto* source = qobject_cast<HVAISentPreview*>(nav->topViewController());
    ASSERT_TRUE(source);
    source->loadViewIfNeeded();
    EXPECT_TRUE(source->shownText().contains("SpringBoard"));
    nav->popViewController(false);
    folder->openEntry(binaryRow);
    ASSERT_FALSE(presenter.shares().isEmpty());
    EXPECT_TRUE(presenter.shares().last().shareItems.value(0).toString().endsWith("icon.bin"));
    // The share sheet has to be gone before the next step, whose alert is read as the topmost
    // presentation.
    if (auto* sheet = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController())) sheet->perform("cancel");
    ASSERT_TRUE(SpinUntil([&] { return !folder->presentedViewController(); }));
    // A file removed after the listing.
    QFile::remove(root + "/Tweak.x");
    // The folder has not been refreshed, so textRow still names the deleted file, and opening it
    // must notice that the file is gone.
    folder->openEntry(textRow);
    ASSERT_TRUE(presenter.top());
    EXPECT_EQ(presenter.top()->title, QStringLiteral("文件已移除"));
    presenter.tap(QStringLiteral("好"));
    // A picture opens in a preview rather than the share sheet.
    QImage picture(24, 16, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(root + "/shot.png"));
    // The listing changes here: Tweak.x is gone and shot.png is new. The earlier row numbers no
    // longer hold, so the picture is looked up by name on each poll.
    folder->refresh();
    int pictureRow = -1;
    ASSERT_TRUE(SpinUntil([&] {
        for (int i = 0; i < folder->filtered.size(); ++i)
            if (folder->filtered[i].toMap().value("name") == QLatin1String("shot.png")) pictureRow = i;
        return pictureRow >= 0;
    }));
    // The binary file has already been shared once, so the count is compared with this value and
    // not with zero.
    const auto sharesBefore = presenter.shares().size();
    folder->openEntry(pictureRow);
    auto* shown = qobject_cast<HVAISentPreview*>(nav->topViewController());
    ASSERT_TRUE(shown);
    shown->loadViewIfNeeded();
    EXPECT_EQ(shown->title(), QStringLiteral("shot.png"));
    auto* image = shown->view()->findChild<QLabel*>("sent-image");
    ASSERT_TRUE(image);
    // The label exists before its picture does, hence the wait.
    EXPECT_TRUE(SpinUntil([&] { return !image->pixmap().isNull(); }));
    EXPECT_EQ(presenter.shares().size(), sharesBefore);
    // Deleted while the objects that the page's callback refers to are still alive.
    delete nav;
}

// Checks how attachments become rows, what a tap on the row for all of them passes on, and which
// text a preview falls back to.
TEST(SessionFilesPage, SentAttachmentsGroupByFolder) {
    QVariantList attachments;
    for (int i = 0; i < 5; ++i)
        attachments.append(QVariantMap{{"path", QStringLiteral("src/f%1.c").arg(i)}, {"bytes", 100}, {"delivery", "onDemand"}});
    attachments.append(QVariantMap{{"path", "README.md"}, {"bytes", 10}});
    QWidget* strip = HVAISentAttachments({{"attachments", attachments}}, nullptr);
    // Five files in src become one row with a count. README.md is alone in its folder, so it is
    // listed under its own name.
    EXPECT_EQ(RowTitles(strip), (QStringList{"src · 5 个文件", "README.md"}));
    for (auto* b : strip->findChildren<fw::ui::Button*>())
        if (b->property("rowTitle") == QLatin1String("src · 5 个文件"))
            EXPECT_TRUE(b->property("rowSubtitle").toString().endsWith(QStringLiteral("清单已发送 · 按需读取")));
    // The strip was made without a parent, so the test has to free it.
    delete strip;

    // Four groups: three rows and the row of all attachments.
    QVariantList many{QVariantMap{{"path", "a/1.c"}}, QVariantMap{{"path", "b/2.c"}}, QVariantMap{{"path", "c/3.c"}},
                      QVariantMap{{"path", "d/4.c"}}, QVariantMap{{"kind", "image"}, {"path", "shot.png"}},
                      QVariantMap{{"path", "g"}, {"directoryGrant", "G1"}}};
    QVariantMap opened;
    strip = HVAISentAttachments({{"attachments", many}}, [&](const QVariantMap& item) { opened = item; });
    // Only the first three attachments get a row of their own. The count in the last row covers
    // all six: four files, the picture and the granted folder.
    EXPECT_EQ(RowTitles(strip), (QStringList{"1.c", "2.c", "3.c", QStringLiteral("全部附件（6）")}));
    for (auto* b : strip->findChildren<fw::ui::Button*>())
        if (b->property("rowTitle") == QStringLiteral("全部附件（6）")) b->onTap();
    // The tap passes a single item that holds the whole list under "files", so the callback runs
    // once and not once per attachment.
    EXPECT_EQ(opened.value("files").toList().size(), 6);
    delete strip;

    // Previews: a truncated text and a legacy record.
    HVAISentPreview text({{"path", "a/long.txt"}, {"preview", "abc"}, {"previewTruncated", true}});
    text.loadViewIfNeeded();
    EXPECT_EQ(text.title(), QStringLiteral("long.txt"));
    // The stored preview comes first and the notice about the cut follows after an empty line.
    EXPECT_EQ(text.shownText(), QStringLiteral("abc\n\n预览仅显示前4000字符；正文由模型按需分段读取。"));
    HVAISentPreview legacy({{"path", "x.txt"}});
    legacy.loadViewIfNeeded();
    // With neither stored text nor a preview, the page explains itself and does not stay blank.
    EXPECT_EQ(legacy.shownText(), QStringLiteral("此旧记录仅保留文件清单，未保存预览。"));
}

TEST(SessionFilesPage, ASentPictureFillsItsPageAndFollowsItsSize) {
    QImage picture(1200, 800, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer sink(&png);
    // The PNG is encoded in memory and travels in the record as base64, so this preview needs no
    // file on disk.
    ASSERT_TRUE(sink.open(QIODevice::WriteOnly) && picture.save(&sink, "PNG"));
    auto* nav = new fw::ui::NavigationController(
        HVAISentAttachmentPreview(QVariantMap{{"kind", "image"}, {"path", "shot.png"}, {"data", QString::fromLatin1(png.toBase64())}}));
    nav->view()->resize(640, 900);
    nav->view()->show();
    auto* image = nav->topViewController()->view()->findChild<QLabel*>("sent-image");
    ASSERT_TRUE(image);
    // Whole, as large as the room allows, the picture's own shape kept.
    auto fitsItsRoom = [&] {
        // The picture must stay inside the label and come within one pixel of it in width or
        // height. Its shape is 3:2, so width * 2 equals height * 3: 600 x 400 gives 1200 - 1200 =
        // 0. A height rounded by one pixel shifts that by 3, which is the tolerance.
        const QSize shown = image->pixmap().size(), room = image->size();
        return !image->pixmap().isNull() && shown.width() <= room.width() && shown.height() <= room.height() &&
               (shown.width() >= room.width() - 1 || shown.height() >= room.height() - 1) &&
               std::abs(shown.width() * 2 - shown.height() * 3) <= 3;
    };
    ASSERT_TRUE(SpinUntil(fitsItsRoom)) << image->pixmap().width() << "x" << image->pixmap().height() << " in " << image->width() << "x"
                                        << image->height();
    // Fitting the label is not enough if the label itself is small, so most of the 640 pixel page
    // has to be used.
    EXPECT_GE(image->pixmap().width(), 600);
    // Narrower, then wider again: it follows.
    nav->view()->resize(320, 900);
    // The width is checked together with the fit, so the wait cannot end on the larger picture
    // from before the resize.
    ASSERT_TRUE(SpinUntil([&] { return fitsItsRoom() && image->pixmap().width() <= 320; })) << image->pixmap().width();
    nav->view()->resize(1000, 600);
    // At 600 high the height is the limit: a 3:2 picture can be at most 900 wide, even on a page
    // of 1000.
    ASSERT_TRUE(SpinUntil([&] { return fitsItsRoom() && image->pixmap().width() > 320; })) << image->pixmap().width();
    // The page goes with its navigation, on the turn after it.
    QPointer<fw::ui::ViewController> page = nav->topViewController();
    delete nav;
    // The QPointer turns null when the page is destroyed. That happens after the navigation is
    // deleted, so the event loop has to run first.
    EXPECT_TRUE(SpinUntil([&] { return page.isNull(); }));
}
