// Attachment sources of the chat through the app's own launch: the source
// menu page, the editor's context sources, pasted images with their
// thumbnails and limits, and the imports of archives (with a password),
// IPAs and Debian packages.
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Chat/HVAIAttachmentMenu.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include "tests/App/AI/Chat/ChatTestSupport.h"
#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QUrl>

using namespace hvai;

namespace {

// Launches the app against a scripted model server, opens the chat of one new session and feeds it
// attachments, then checks the attachment strip, the alerts and the folders left on disk. SetUp
// prepares the connection, the chat and a scratch folder that the helpers and tests share. Imports
// can end after the call that started them, so the tests wait on the attachment count or on an
// alert instead of reading straight away. Steps within a test build on one another: attachments
// and callback counts carry over from one step to the next.
class AttachmentSources : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // The scripted connection is put in place before launch(), so the app finds it when it
        // starts and requests go to the local server.
        ASSERT_TRUE(chat_test::UseScriptedConnection(server));
        launch();
        ASSERT_TRUE(tabs);
        const QString id = fw::Str(HVAISessions::create("general", "附件"), "id");
        FWKOpenAIConversation(tabs, id, "general");
        // HVAIOpenChat is asked again on each turn because the chat appears only after the open
        // request has been handled. Waiting for the load and for visibility keeps the tests from
        // touching a half-built screen.
        ASSERT_TRUE(SpinUntil([&] {
            chat = HVAIOpenChat("general", id);
            return chat && !chat->isLoading() && chat->view()->isVisible();
        }));
        // Picked files are made inside the test's own home folder. run() uses the same folder as
        // its working directory, so command arguments can be relative.
        dir = home.path() + "/picks";
        QDir().mkpath(dir);
    }
    void TearDown() override {
        // The base teardown comes first, so that code it runs still finds the secret store the
        // test used; only then is the store reset.
        HomeTest::TearDown();
        fw::SecretStore::setStandard(nullptr);
    }
    HVAIAttachmentMenuPage* menu() {
        // A menu or alert from an earlier step may still be closing. Opening the next menu waits
        // for it, and a timeout returns null, which callers must check.
        if (!SpinUntil([&] { return !chat->presentedViewController(); })) return nullptr;
        chat->attachMenu();
        HVAIAttachmentMenuPage* page = nullptr;
        SpinUntil([&] {
            auto* nav = qobject_cast<fw::ui::NavigationController*>(chat->presentedViewController());
            // A page that is still being presented does not count yet, so the caller gets a menu
            // whose presentation has ended and can click or close it at once.
            page = nav && !nav->isBeingPresented() ? qobject_cast<HVAIAttachmentMenuPage*>(nav->topViewController()) : nullptr;
            return page != nullptr;
        });
        return page;
    }
    QString alertTitle() {
        // Waits up to five seconds. Without an alert the result is an empty string, so a
        // comparison with a title fails instead of dereferencing null.
        SpinUntil([&] { return presenter->topAlert() != nullptr; }, 5000);
        return presenter->topAlert() ? presenter->topAlert()->title() : QString();
    }
    QByteArray png(int w, int h, QColor color) {
        // RGB32 has no alpha channel, so the encoded picture is a plain opaque colour.
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(color);
        QByteArray bytes;
        QBuffer sink(&bytes);
        sink.open(QIODevice::WriteOnly);
        image.save(&sink, "PNG");
        return bytes;
    }
    bool run(const QString& program, const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(program, args);
        // A program that cannot be started or runs longer than 20 seconds makes waitForFinished
        // return false, so the helper reports failure for that as well as for a non-zero exit
        // code.
        return p.waitForFinished(20000) && p.exitCode() == 0;
    }

    fwtest::ScriptedModelServer server;
    HVAIChat* chat = nullptr;
    QString dir;
};

}  // namespace

// Goes from the six fixed sources to the same menu with an editor behind the chat. Opening and
// closing the menu must add nothing, and a source that cannot deliver must leave the attachments
// as they were.
TEST_F(AttachmentSources, MenuOffersTheFixedSourcesAndTheEditorsWhenAvailable) {
    HVAIAttachmentMenuPage* page = menu();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "添加附件");
    // The list comparison covers the order of the sources as well as their presence.
    EXPECT_EQ(page->keys(), (QStringList{"photo", "camera", "file", "project", "mounted", "classdump"}));
    // Tiles put their symbol above a centred title on a rounded card; rows
    // keep it before their title at the leading edge.
    for (const char* key : {"photo", "camera", "file"}) {
        HVAIControlButton* tile = page->sourceButton(key);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->imagePlacement(), HVAIControlButton::ImagePlacement::Top) << key;
        EXPECT_EQ(tile->imagePadding(), 9);
        EXPECT_TRUE(tile->contentCentered());
        EXPECT_EQ(tile->cornerRadius(), 16);
        EXPECT_EQ(tile->height(), 78);
    }
    HVAIControlButton* row = page->sourceButton("project");
    EXPECT_EQ(row->imagePlacement(), HVAIControlButton::ImagePlacement::Leading);
    EXPECT_EQ(row->imagePadding(), 14);
    EXPECT_FALSE(row->contentCentered());
    Spin(50);
    shot("attachment-menu");
    page->close();
    ASSERT_TRUE(SpinUntil([&] { return !chat->presentedViewController(); }));
    EXPECT_TRUE(chat->attachments().isEmpty());

    // There is no camera here.
    page = menu();
    ASSERT_TRUE(page);
    page->sourceButton("camera")->click();
    EXPECT_EQ(alertTitle(), "当前设备没有可用相机");
    presenter->tap("好");

    // The editor's sources: only what it reports, and only text it says is there.
    QVariantMap answers{{"availability", QVariantMap{{"diagnostics", 1}, {"selection", 0}}},
                        {"diagnostics", QVariantMap{{"text", "Tweak.x:3: error: expected ';'"}, {"title", "构建诊断"}}},
                        {"selection", QVariantMap{{"text", "int x;"}, {"available", false}}}};
    // The provider answers inside the call, straight from the map. It captures the map by
    // reference, so answers has to be alive whenever the chat asks.
    HVAISetContextProvider(chat, [&answers](const QString& kind, std::function<void(const QVariantMap&, const fw::Error&)> done) {
        done(fw::Dict(answers, kind), fw::Error());
    });
    page = menu();
    ASSERT_TRUE(page);
    // Availability 1 for diagnostics appends a seventh key after the six fixed ones, while 0 for
    // selection keeps that key out.
    EXPECT_EQ(page->keys().last(), "diagnostics");
    EXPECT_FALSE(page->keys().contains("selection"));
    page->sourceButton("diagnostics")->click();
    ASSERT_TRUE(SpinUntil([&] { return chat->attachments().size() == 1; }));
    // The title in the provider's answer becomes the path of the attachment, the field that
    // otherwise holds a file name.
    EXPECT_EQ(fw::Str(fw::Dict(chat->attachments()[0]), "path"), "构建诊断");
    // Routed directly, since the menu offers no such tile. The answer does carry text, but its
    // available flag is false, so the count stays at 1 and no alert comes up.
    chat->routeAttachmentSource("selection");
    Spin(50);
    EXPECT_EQ(chat->attachments().size(), 1);
    EXPECT_FALSE(presenter->topAlert());
}

// Takes the clipboard through text, an unreadable picture file, three pictures and one too many,
// then sends. The typed text is checked along the way, because a picture paste must not change it.
TEST_F(AttachmentSources, PastedImagesBecomeJpegAttachmentsWithThumbnailsUpToThree) {
    // Text pastes as text.
    auto* text = new QMimeData;
    text->setText("普通文字");
    // The clipboard takes ownership of the mime data, so each paste gets a new object and the test
    // deletes none.
    QGuiApplication::clipboard()->setMimeData(text);
    chat->input()->paste();
    EXPECT_EQ(chat->input()->toPlainText(), "普通文字");

    // A copied picture file that holds nothing readable is refused in the
    // composer's own words, and nothing else changes.
    const QString empty = dir + "/空白.png";
    // A file of zero bytes with a picture's extension: the name says image, but nothing can be
    // decoded.
    ASSERT_TRUE(fw::Files::writeAtomically(empty, QByteArray()));
    auto* unreadable = new QMimeData;
    unreadable->setUrls({QUrl::fromLocalFile(empty)});
    QGuiApplication::clipboard()->setMimeData(unreadable);
    chat->input()->paste();
    EXPECT_EQ(alertTitle(), "粘贴图片失败");
    EXPECT_EQ(presenter->topAlert()->message(), "无法读取剪贴板图片，请重新复制或通过照片添加。");
    presenter->tap("好");
    EXPECT_TRUE(chat->attachments().isEmpty());
    EXPECT_EQ(chat->input()->toPlainText(), "普通文字");

    for (int i = 0; i < 3; ++i) {
        auto* data = new QMimeData;
        // The red part is 0, 40 and 80 in turn, so the three pictures differ from one another.
        data->setImageData(QImage::fromData(png(2400, 1200, QColor(40 * i, 120, 200))));
        QGuiApplication::clipboard()->setMimeData(data);
        chat->input()->paste();
        // Each paste has to arrive before the next one replaces the clipboard and before the count
        // is compared again.
        ASSERT_TRUE(SpinUntil([&] { return chat->attachments().size() == i + 1; })) << i;
    }
    EXPECT_EQ(chat->input()->toPlainText(), "普通文字");
    const QVariantMap image = fw::Dict(chat->attachments()[0]);
    EXPECT_EQ(fw::Str(image, "kind"), "image");
    EXPECT_EQ(fw::Str(image, "path"), "粘贴的图片");
    EXPECT_EQ(fw::Str(image, "mime"), "image/jpeg");
    // Naming the format makes the decoding fail for other data, so a non-null image shows that the
    // stored bytes really are JPEG and not just labelled so.
    const QImage decoded = QImage::fromData(QByteArray::fromBase64(fw::Str(image, "data").toLatin1()), "JPEG");
    ASSERT_FALSE(decoded.isNull());
    // The longer side is brought down to 1600 and the ratio is kept: 2400 by 1200 times 2/3 gives
    // 1600 by 800.
    EXPECT_EQ(decoded.size(), QSize(1600, 800));
    // The byte count refers to the JPEG itself, not to its Base64 text, which is about a third
    // longer.
    EXPECT_EQ(fw::Int(image, "bytes"), QByteArray::fromBase64(fw::Str(image, "data").toLatin1()).size());
    // Thumbnails are made off the main thread and cached.
    ASSERT_TRUE(SpinUntil([&] { return chat->cachedThumbnails() == 3; }));
    Spin(30);
    const auto thumbs = chat->attachmentStack()->findChildren<QLabel*>("attachmentThumbnail");
    ASSERT_EQ(thumbs.size(), 3);
    EXPECT_FALSE(thumbs[0]->pixmap().isNull());
    // Only the longer side is bounded, so these 2:1 pictures may be at most 160 by 80.
    EXPECT_LE(std::max(thumbs[0]->pixmap().width(), thumbs[0]->pixmap().height()), 160);
    shot("attachment-strip-images");

    // A fourth is refused.
    auto* data = new QMimeData;
    // At 10 by 10 pixels this one is refused for being the fourth, not for its size.
    data->setImageData(QImage::fromData(png(10, 10, Qt::red)));
    QGuiApplication::clipboard()->setMimeData(data);
    chat->input()->paste();
    EXPECT_EQ(alertTitle(), "图片附件超限");
    presenter->tap("好");
    EXPECT_EQ(chat->attachments().size(), 3);

    // Sent, the images travel with the user message.
    server.play(fwtest::ModelReply().say("看到了三张图。"));
    chat->sendTapped();
    // Not running is also true before the run has begun, so the wait asks for a message as well.
    ASSERT_TRUE(SpinUntil([&] { return !chat->isRunning() && !chat->messages().isEmpty(); }, 15000));
    const QVariantMap user = fw::Dict(chat->messages().value(0));
    EXPECT_EQ(fw::Arr(user, "images").size(), 3);
    EXPECT_EQ(fw::Arr(user, "attachments").size(), 3);
    ASSERT_FALSE(server.requests().empty());
    // The request writes "/" as "\/".
    EXPECT_TRUE(server.requests().front().rawBody.contains(fw::Str(image, "data").left(64).replace("/", "\\/").toLatin1()));
    EXPECT_TRUE(chat->attachments().isEmpty());
}

// Follows one chat through a password archive, a refused IPA and a package, then takes the folders
// away again. The attachment count goes 0, 1, 2 along the way, and done counts the finished
// imports.
TEST_F(AttachmentSources, ArchivesIpasAndPackagesEachTakeTheirOwnRoad) {
    fw::sys::ScriptedPickerBackend picker;
    QDir().mkpath(dir + "/src");
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/src/main.m", "int main(void) { return 0; }\n"));
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/notes.txt", "说明\n"));
    // The archive holds src at its top level, which is why main.m is later looked for under src in
    // the unpacked folder.
    ASSERT_TRUE(run("zip", {"-qr", "-P", "s3cret", "LOCKED.ZIP", "src"}));

    // An archive goes alone.
    int done = 0;
    chat->importPickedAttachmentURLs({dir + "/LOCKED.ZIP", dir + "/notes.txt"}, [&] { ++done; });
    EXPECT_EQ(alertTitle(), "请单独选择压缩包");
    presenter->tap("好");
    // A refused selection still calls the completion, so a caller waiting for it is not left
    // hanging.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(chat->attachments().isEmpty());

    // A password-protected archive (its extension in capitals) asks; a
    // cancel ends quietly, a wrong password asks again, the right one unpacks.
    chat->importPickedAttachmentURLs({dir + "/LOCKED.ZIP"}, [&] { ++done; });
    EXPECT_EQ(alertTitle(), "压缩包密码");
    presenter->tap("取消");
    EXPECT_EQ(done, 2);
    chat->importPickedAttachmentURLs({dir + "/LOCKED.ZIP"}, [&] { ++done; });
    ASSERT_EQ(alertTitle(), "压缩包密码");
    presenter->fill(0, "wrong");
    presenter->tap("解压");
    // Both prompts have the same title, so the title alone cannot tell a new prompt from the
    // first. The end of loading shows that the attempt with the wrong password is over.
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "压缩包密码" && !chat->isLoading(); }));
    presenter->fill(0, "s3cret");
    presenter->tap("解压");
    ASSERT_TRUE(SpinUntil([&] { return chat->attachments().size() == 1; }));
    // The completion runs once per import and not once per attempt: the count goes from 2 to 3
    // although two passwords were entered.
    EXPECT_EQ(done, 3);
    const QVariantMap folder = fw::Dict(chat->attachments()[0]);
    EXPECT_EQ(fw::Str(folder, "path"), "LOCKED.ZIP");
    const auto contents = HVAIDirectoryBrowserURL(folder);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(QFileInfo(*contents + "/src/main.m").isFile());
    EXPECT_TRUE(QFileInfo(*contents + "/.holvane-display-name.json").isFile());
    // The parent of the contents folder is the import's work folder, where the copied archive
    // would lie beside the unpacked files.
    EXPECT_FALSE(QFileInfo(QFileInfo(*contents).absolutePath() + "/LOCKED.ZIP").exists()) << "the copied archive is removed";

    // An IPA with another file is refused as a whole.
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/App.ipa", "not really an ipa"));
    // The file is plain text under an IPA name, so the refusal cannot depend on its contents being
    // readable as a package.
    chat->importPickedAttachmentURLs({dir + "/App.ipa", dir + "/notes.txt"}, [&] { ++done; });
    EXPECT_EQ(alertTitle(), "请单独选择 IPA");
    presenter->tap("好");
    EXPECT_EQ(chat->attachments().size(), 1);

    // A Debian package is unpacked and granted as a folder, through the
    // menu's file source.
    QDir().mkpath(dir + "/pkg/DEBIAN");
    QDir().mkpath(dir + "/pkg/Library/MobileSubstrate/DynamicLibraries");
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/pkg/DEBIAN/control",
                                           "Package: com.example.tweak\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: t <t@example.com>\nDescription: t\n"));
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/pkg/Library/MobileSubstrate/DynamicLibraries/Tweak.plist", "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n"));
    // The option records root as the owner of the files, so the package can be built without root
    // rights.
    ASSERT_TRUE(run("dpkg-deb", {"--root-owner-group", "-b", "pkg", "tweak.deb"}));
    // The scripted picker needs its answer queued before the click that opens it.
    picker.enqueue({dir + "/tweak.deb"});
    HVAIAttachmentMenuPage* page = menu();
    ASSERT_TRUE(page);
    page->sourceButton("file")->click();
    ASSERT_TRUE(SpinUntil([&] { return chat->attachments().size() == 2; }));
    const QVariantMap deb = fw::Dict(chat->attachments()[1]);
    EXPECT_EQ(fw::Str(deb, "packageKind"), "deb");
    const auto debFolder = HVAIDirectoryBrowserURL(deb);
    ASSERT_TRUE(debFolder);
    EXPECT_TRUE(QFileInfo(*debFolder + "/Library/MobileSubstrate/DynamicLibraries/Tweak.plist").isFile());
    EXPECT_EQ(chat->statusText(), "目录已授权 · 未复制或上传文件");

    // An unpacked archive taken off the strip before sending is referenced
    // by nothing: its folder leaves Documents; the package stays pending.
    const QString work = QFileInfo(*contents).absolutePath();
    ASSERT_TRUE(QFileInfo(work).isDir());
    // The path in work was taken beforehand, because the grant can no longer be resolved once the
    // attachment is gone. The next checks cover both the folder on disk and the grant.
    chat->removeAttachment(folder);
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_FALSE(HVAIDirectoryBrowserURL(folder));
    EXPECT_TRUE(QFileInfo(*debFolder).isDir());
    // Revoking a grant takes its unpacked folder along; a folder no grant
    // refers to goes at the launch sweep.
    ASSERT_TRUE(HVAIRevokeDirectory(deb));
    // debFolder still holds the path read before the revocation, so the check reaches the right
    // place on disk.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(*debFolder).absolutePath()));
    // Built by hand in the layout of an unpacked archive, but without a grant, so the sweep has a
    // folder that nothing refers to.
    const QString orphan = QDir(fw::AppPaths::documents()).filePath("AttachmentArchives/orphan");
    QDir().mkpath(orphan + "/Contents");
    HVAIPruneAttachmentArchives(0);
    EXPECT_FALSE(QFileInfo::exists(orphan));
}
