/*
 * Follows feedback from the typed draft to the delivered message: the text and image helpers, the
 * editor page and the submission by the hub. The hub keeps the draft, the photos and the text
 * already delivered, so the editor can be closed and reopened and a failed submission can be
 * resumed. A loopback server takes the place of the webhook; it records requests and answers from
 * a queue that the tests fill under a lock. The text goes out first, then one request per photo,
 * and the tests compare the server's record with what the hub still holds.
 */
#include "HomeFixture.h"

#include "App/Home/TessaryFeedback.h"
#include "Platform/Foundation/JSON.h"

#include "tests/support/LoopbackServer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QUrlQuery>

#include <deque>
#include <mutex>

using namespace fw::ui;

namespace {

// Sets each pixel, as a new QImage starts with undefined content. The pattern depends on the
// position alone, so equal arguments give the same picture and two sizes give photos that can be
// told apart. Quality -1 leaves the choice to Qt.
QByteArray encoded(int w, int h, const char* format, int quality = -1) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 3) % 256, (x ^ y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

}  // namespace

class FeedbackTest : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // The handler uses the server member, which is set by the time a request can come, because
        // the address is handed out later, in hubReady().
        server = std::make_unique<fwtest::LoopbackServer>([this](fwtest::Connection& c) {
            fwtest::ServerRequest r;
            if (!c.readRequest(&r)) return;
            server->record(r);
            QByteArray reply = R"({"errcode":0,"errmsg":"ok"})";
            {
                // The lock covers just the queue; the answer is sent after it is released. With an
                // empty queue the reply stays the success above, so tests queue replies only where
                // the outcome matters.
                std::lock_guard<std::mutex> lock(mu);
                if (!replies.empty()) {
                    reply = replies.front();
                    replies.pop_front();
                }
            }
            c.respond(200, reply, "application/json");
        });
    }
    void TearDown() override {
        // The app is taken down while its server still runs.
        HomeTest::TearDown();
        // The server is declared before the mutex and the queue and would thus be destroyed after
        // them, though its handler uses both. The explicit reset ends it while they still exist.
        server.reset();
    }
    // Points the endpoint at the loopback server. A test that needs the app without an address
    // calls launch() itself.
    TessarySettings* hubReady() {
        launch();
        ShellSetDefaultsValue("TessaryFeedbackEndpoint", server->url("/cgi-bin/webhook/send?key=test").toString());
        return openSettings();
    }
    // Lists the requests of the whole test in the order recorded, so the counts add up over
    // several submissions.
    QStringList sentTypes() {
        QStringList types;
        for (const auto& r : server->requests()) types << fw::JSON::read(r.body).toMap().value("msgtype").toString();
        return types;
    }
    // Waits for one of the two final titles, so an alert with another title does not end the wait.
    // After a timeout it returns whatever is on top, which then shows in the failed check. A
    // result must be dismissed before the next submission, or the wait would end on the old one.
    QString awaitResult() {
        SpinUntil([&] {
            const PresentationRecord* top = presenter->top();
            return top && (top->title == QString("提交成功") || top->title == QString("提交未完成"));
        }, 15000);
        return presenter->top() ? presenter->top()->title : QString();
    }
    std::unique_ptr<fwtest::LoopbackServer> server;
    std::mutex mu;
    std::deque<QByteArray> replies;
};

TEST(FeedbackText, LengthDeviceAndMarkdown) {
    // The letter and its combining accent are two code points but count as one character, as the
    // user sees it.
    EXPECT_EQ(TessaryFeedbackLength(QString::fromUtf8("e\xCC\x81")), 1u);
    EXPECT_EQ(TessaryFeedbackLength("你好世界"), 4u);
    qputenv("SIMULATOR_MODEL_IDENTIFIER", "iPhone14,2");
    EXPECT_EQ(TessaryDeviceName(), QString("iPhone 13 Pro"));
    qputenv("SIMULATOR_MODEL_IDENTIFIER", "iPad16,11");
    EXPECT_EQ(TessaryDeviceName(), QString("iPad Air (13-inch) (M4)"));
    // A model without a known name keeps its identifier in brackets.
    qputenv("SIMULATOR_MODEL_IDENTIFIER", "Widget9,9");
    EXPECT_EQ(TessaryDeviceName(), QString("Linux (Widget9,9)"));
    // The environment belongs to the whole process, so the model must not stay set for later
    // tests.
    qunsetenv("SIMULATOR_MODEL_IDENTIFIER");
    const QString md = TessaryFeedbackMarkdown("a<b>&c", QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
    const QStringList lines = md.split('\n');
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], QString("## <font color=\"info\">Lumbra 反馈与建议</font>"));
    // The ampersand has to be escaped before the angle brackets; the other way round, &lt; would
    // turn into &amp;lt;.
    EXPECT_EQ(lines[2], QString("<font color=\"warning\">a&lt;b&gt;&amp;c</font>"));
    EXPECT_EQ(lines[4], QString("软件版本：<font color=\"comment\">0.1（1）</font>"));
    EXPECT_EQ(lines[7], QString("提交时间：<font color=\"comment\">2026-01-02 03:04:05</font>"));
}

TEST_F(FeedbackTest, WithoutAnAddressThePageSaysFeedbackIsNotSetUpAndSendsNothing) {
    launch();
    // No key is built in: nothing set, nowhere to send.
    EXPECT_FALSE(TessaryFeedbackEndpoint().isValid());
    // The blanks around the key are dropped, and its & becomes %26, as it would otherwise start
    // another query parameter.
    ShellSetDefaultsValue("TessaryFeedbackWebhookKey", " k&1 ");
    EXPECT_EQ(TessaryFeedbackEndpoint().toString(), QString("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k%261"));
    ShellSetDefaultsValue("TessaryFeedbackWebhookKey", "");
    EXPECT_FALSE(TessaryFeedbackEndpoint().isValid());

    TessarySettings* hub = openSettings();
    ASSERT_TRUE(hub);
    hub->tableView()->tapRow(*hub->indexPathOf("feedback"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() != nullptr; }));
    auto* nav = qobject_cast<NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(nav);
    auto* editor = qobject_cast<TessaryFeedbackEditor*>(nav->topViewController());
    ASSERT_TRUE(editor);
    auto* notice = editor->view()->findChild<fw::ui::Label*>("feedback-not-set-up");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), TessaryFeedbackNotSetUpText());
    EXPECT_TRUE(notice->text().contains("Library/Preferences/com.brantlow.holvane.json"));
    // Thirteen characters are enough for sending, so the missing address is the one thing that can
    // keep the button off.
    editor->input->setText("这是一条足够长的反馈内容。");
    editor->textViewDidChange();
    EXPECT_FALSE(editor->canSend());
    EXPECT_FALSE(editor->navigationItem()->rightBarButtonItems().value(0)->isEnabled());
    EXPECT_FALSE(editor->addPhoto->isEnabled());
    EXPECT_EQ(editor->counter->text(), QString("已填写 13 个字"));
    Spin(30);
    shot("feedback-not-set-up");
    editor->cancel();
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() == nullptr; }));
    // A submission some other way is refused with the same words.
    hub->submitFeedback();
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() != nullptr; }));
    EXPECT_EQ(presenter->top()->title, QString("反馈未设置"));
    EXPECT_EQ(presenter->top()->message, TessaryFeedbackNotSetUpText());
    EXPECT_TRUE(server->requests().empty());
}

TEST(FeedbackImages, SmallPngPassesAndLargeImagesAreReencoded) {
    QTemporaryDir dir;
    const QString png = dir.filePath("a.png"), wide = dir.filePath("wide.jpg");
    const QByteArray pngBytes = encoded(1000, 800, "PNG");
    ASSERT_LT(pngBytes.size(), 2 * 1024 * 1024);
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pngBytes);
    // Closed before the helper reads the file, so that the buffered bytes are on disk.
    f.close();
    // A PNG below 2 MiB comes back byte for byte and is not encoded again.
    EXPECT_EQ(TessaryFeedbackImageData(png), std::optional<QByteArray>(pngBytes));
    QFile g(wide);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    // Few pixels in all, but 5000 on the long side, which is above the 4096 allowed, so the size
    // of the picture and not of the file calls for a new encoding.
    g.write(encoded(5000, 120, "JPEG", 90));
    g.close();
    const auto out = TessaryFeedbackImageData(wide);
    ASSERT_TRUE(out);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*out, "JPEG"));
    EXPECT_LE(qMax(image.width(), image.height()), 4096);
    // The lower bound shows that the picture was not shrunk far more than the limit asks for.
    EXPECT_GT(image.width(), 1000);
    const QString notImage = dir.filePath("x.png");
    QFile h(notImage);
    ASSERT_TRUE(h.open(QIODevice::WriteOnly));
    // The name ends in .png but the content is no image, so the content must decide.
    h.write("not an image");
    h.close();
    EXPECT_FALSE(TessaryFeedbackImageData(notImage));
}

TEST_F(FeedbackTest, EditorKeepsTheDraftAndEnablesSendingFromTenCharacters) {
    TessarySettings* hub = hubReady();
    ASSERT_TRUE(hub);
    hub->tableView()->tapRow(*hub->indexPathOf("feedback"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() != nullptr; }));
    auto* nav = qobject_cast<NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(nav);
    auto* editor = qobject_cast<TessaryFeedbackEditor*>(nav->topViewController());
    ASSERT_TRUE(editor);
    struct Case { int length; bool ok; const char* counter; };
    // Nine and ten lie on either side of the minimum; 201 is past the maximum. The hint that the
    // text can be sent appears only with the accepted length.
    const Case cases[] = {{9, false, "已填写 9 个字"}, {10, true, "已填写 10 个字，可以提交"}, {201, false, "已填写 201 个字"}};
    for (const Case& c : cases) {
        editor->input->setText(QString(c.length, QChar(0x5b57)));
        // Called by hand after setText(), in place of the notification that typing would bring.
        editor->textViewDidChange();
        EXPECT_EQ(editor->canSend(), c.ok) << c.length;
        EXPECT_EQ(editor->counter->text(), QString(c.counter));
        EXPECT_EQ(editor->navigationItem()->rightBarButtonItems().value(0)->isEnabled(), c.ok);
    }
    editor->input->setText("这是一条足够长的反馈内容。");
    editor->textViewDidChange();
    editor->photos = {encoded(40, 30, "PNG")};
    editor->refreshPhotos();
    // The photos were assigned directly, so the callback that passes them on to the hub is called
    // here. It may be unset, hence the test.
    if (editor->photosChanged) editor->photosChanged(editor->photos);
    Spin(30);
    shot("feedback-editor");
    editor->cancel();
    ASSERT_TRUE(SpinUntil([&] { return presenter->top() == nullptr; }));
    // Cancelling closes the editor but does not discard the draft; the next editor is filled from
    // the hub.
    EXPECT_EQ(hub->feedbackDraft, QString("这是一条足够长的反馈内容。"));
    hub->showFeedback();
    auto* again = qobject_cast<TessaryFeedbackEditor*>(qobject_cast<NavigationController*>(presenter->topViewController())->topViewController());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->input->text(), QString("这是一条足够长的反馈内容。"));
    EXPECT_EQ(again->photos.size(), 1);
    // Photos being prepared keep both buttons off.
    again->loadingPhotos = true;
    again->refreshPhotos();
    EXPECT_FALSE(again->addPhoto->isEnabled());
    EXPECT_FALSE(again->canSend());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(FeedbackTest, ARetrySendsOnlyWhatWasNotDelivered) {
    TessarySettings* hub = hubReady();
    ASSERT_TRUE(hub);
    hub->feedbackDraft = "反馈：按钮<不>响应 & 崩溃";
    const QByteArray first = encoded(20, 20, "PNG"), second = encoded(30, 30, "PNG");
    hub->feedbackPhotos = {first, second};
    {
        std::lock_guard<std::mutex> lock(mu);
        // The text is accepted and the first photo refused. Both answers arrive with HTTP status
        // 200, so the app has to judge by the errcode in the body.
        replies = {R"({"errcode":0})", R"({"errcode":93000,"errmsg":"bad"})"};
    }
    hub->submitFeedback();
    EXPECT_EQ(awaitResult(), QString("提交未完成"));
    // The submission stops at the first refusal, so the second photo was not tried.
    EXPECT_EQ(sentTypes(), (QStringList{"markdown", "image"}));
    // Remembered so that the retry can leave the text out; both photos are still waiting.
    EXPECT_EQ(hub->feedbackSentText, std::optional<QString>("反馈：按钮<不>响应 & 崩溃"));
    EXPECT_EQ(hub->feedbackPhotos.size(), 2);
    EXPECT_FALSE(hub->feedbackSubmitting);
    const QVariantMap text = fw::JSON::read(server->requests()[0].body).toMap();
    EXPECT_TRUE(text.value("markdown").toMap().value("content").toString().contains("按钮&lt;不&gt;响应 &amp; 崩溃"));
    EXPECT_EQ(server->requests()[0].header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    const QVariantMap image = fw::JSON::read(server->requests()[1].body).toMap().value("image").toMap();
    EXPECT_EQ(QByteArray::fromBase64(image.value("base64").toByteArray()), first);
    // The digest is taken over the image's own bytes, not over their base64 text.
    EXPECT_EQ(image.value("md5").toString(), QString(QCryptographicHash::hash(first, QCryptographicHash::Md5).toHex()));
    presenter->tap("好");

    // The retry: the photos only; the first one delivered, then a 200 that is no JSON.
    {
        std::lock_guard<std::mutex> lock(mu);
        replies = {R"({"errcode":0})", "<html>busy</html>"};
    }
    hub->submitFeedback();
    EXPECT_EQ(awaitResult(), QString("提交未完成"));
    EXPECT_EQ(sentTypes(), (QStringList{"markdown", "image", "image", "image"}));
    EXPECT_EQ(hub->feedbackPhotos, QList<QByteArray>{second});
    presenter->tap("好");
    // The queue is empty now, so the default success answers. One photo is left, which brings the
    // total to five requests: two, then two, then this one.
    hub->submitFeedback();
    EXPECT_EQ(awaitResult(), QString("提交成功"));
    EXPECT_EQ(sentTypes().size(), 5);
    EXPECT_TRUE(hub->feedbackDraft.isEmpty());
    EXPECT_TRUE(hub->feedbackPhotos.isEmpty());
    // Cleared with the draft, so the next feedback starts with its own text again.
    EXPECT_FALSE(hub->feedbackSentText);

    // A photo of 2 MiB is refused before anything is sent.
    hub->feedbackDraft = "第二条反馈内容已经足够长了";
    // Exactly 2097152 bytes, so the limit itself is already too much. The alert is checked without
    // waiting, as the refusal comes within submitFeedback(), and the count of requests stays at
    // five.
    hub->feedbackPhotos = {QByteArray(2 * 1024 * 1024, 'x')};
    presenter->tap("好");
    hub->submitFeedback();
    EXPECT_EQ(presenter->top()->title, QString("图片大小有误"));
    EXPECT_FALSE(hub->feedbackSubmitting);
    EXPECT_EQ(sentTypes().size(), 5);
}
