/*
 * Collects a feedback draft and pictures in a modal editor and posts them from the settings hub.
 * The hub keeps the draft and photo list; the editor works on copies and reports each change
 * through callbacks, so both outlive the sheet. Sending starts once the sheet has gone:
 * submitFeedback builds a queue of messages, and sendFeedbackQueue posts one, waits for its reply,
 * records the delivery and calls itself for the next. feedbackSubmitting stays set during that run
 * and has to be cleared on each way out. Pictures are shrunk on a background queue, while screens
 * and hub state are touched on the main one.
 */
#include "App/Home/TessaryFeedback.h"

#include "App/Home/TessarySettings.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPushButton>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <sys/utsname.h>

#include <map>
#include <memory>
#include <mutex>

using namespace fw::ui;

namespace {

// The table is built on the first call and then shared. Its rows come from the included file,
// which lands inside the braces and so may hold nothing but initializer entries.
const std::map<QString, QString>& modelTable() {
    static const std::map<QString, QString> table{
#include "App/Home/TessaryDeviceModels.inc"
    };
    return table;
}

QString escape(QString text) {
    // The ampersand has to go first. Done last, it would hit the entities just written: "<" would
    // become "&lt;" and then "&amp;lt;", and the reader would see the entity instead of the sign.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return text;
}

// Inserts the text as it is. A value that may contain markup has to pass through escape() before,
// as the device name does below.
QString comment(const QString& text) { return QStringLiteral("<font color=\"comment\">%1</font>").arg(text); }

}  // namespace

// Counts what a reader sees as characters, not QString units. For "好👍" size() is 3, but the finder
// stops at 1 and 3 and then returns -1, so the result is 2. Empty text gives 0, and spaces count
// too.
unsigned TessaryFeedbackLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    unsigned count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

// Gives bytes ready to post, below kFeedbackPhotoLimit, or nullopt when the file cannot be decoded
// or stays too large. It uses no shared state, which lets picked() run it in several background
// jobs at once.
std::optional<QByteArray> TessaryFeedbackImageData(const QString& file) {
    QImageReader reader(file);
    if (!reader.canRead()) return std::nullopt;
    const QSize size = reader.size();
    const int longest = qMax(size.width(), size.height());
    const qint64 fileSize = QFileInfo(file).size();
    const QByteArray format = reader.format().toLower();
    // A small enough PNG or JPEG goes out byte for byte, without a second lossy encoding. The size
    // test is strict, matching submitFeedback: a file of exactly 2097152 bytes is re-encoded here,
    // as it would be refused there.
    if (fileSize > 0 && fileSize < kFeedbackPhotoLimit && longest > 0 && longest <= 4096 &&
        (format == "png" || format == "jpeg" || format == "jpg"))
        return fw::Files::readFile(file);
    // The longest side starts at its real length, capped at 4096; a reader that cannot tell the
    // size also starts at 4096. Each failed round takes a quarter off: 4096, 3072, 2304, 1728 and
    // so on, down to 409 in the ninth.
    int side = qBound(1, longest > 0 ? longest : 4096, 4096);
    for (int attempt = 0; attempt < 9; ++attempt) {
        // Always from the full image, decoded at the size needed.
        QImageReader source(file);
        // Applies the rotation stored in the photo's metadata. The JPEG below is written without
        // that tag, so a phone picture could otherwise arrive lying on its side.
        source.setAutoTransform(true);
        const QSize full = source.size();
        // Only ever shrinks. This matters once side has been raised to 256 below: a 100 pixel icon
        // keeps its size instead of being blown up.
        if (full.isValid() && qMax(full.width(), full.height()) > side)
            source.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
        const QImage image = source.read();
        if (image.isNull()) return std::nullopt;
        // Quality is given up before resolution: up to four encodings are tried at this size, and
        // the first one under the limit wins.
        for (int quality : {92, 82, 70, 55}) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "jpeg");
            writer.setQuality(quality);
            if (writer.write(image) && !bytes.isEmpty() && bytes.size() < kFeedbackPhotoLimit) return bytes;
        }
        side = qMax(int(side * 0.75), 256);
    }
    return std::nullopt;
}

QString TessaryMachineName() {
    utsname name{};
    return uname(&name) == 0 ? QString::fromLocal8Bit(name.machine) : QString();
}

// A simulator's model variable, when set, takes the place of the kernel's machine name. A name
// absent from the table yields the kernel type with a capital first letter plus the raw name, for
// example "Linux (x86_64)".
QString TessaryDeviceName() {
    QString identifier = TessaryMachineName();
    const QString simulated = qEnvironmentVariable("SIMULATOR_MODEL_IDENTIFIER");
    if (!simulated.isEmpty()) identifier = simulated;
    const auto it = modelTable().find(identifier);
    if (it != modelTable().end()) return it->second;
    QString generic = QSysInfo::kernelType();
    if (!generic.isEmpty()) generic[0] = generic[0].toUpper();
    return QStringLiteral("%1 (%2)").arg(generic, identifier);
}

// Read afresh when the editor opens, on submit and before each request. A full address wins over
// the key and is returned as entered, so callers test isValid() on the result. A default that is
// not a string counts as unset.
QUrl TessaryFeedbackEndpoint() {
    const QVariant endpoint = ShellDefaultsValue(QStringLiteral("TessaryFeedbackEndpoint"));
    if (endpoint.typeId() == QMetaType::QString && !endpoint.toString().isEmpty()) return QUrl(endpoint.toString());
    // No key is built in: a robot key is a secret of whoever receives the
    // feedback, so without one there is nowhere to send to.
    const QVariant configured = ShellDefaultsValue(QStringLiteral("TessaryFeedbackWebhookKey"));
    if (configured.typeId() != QMetaType::QString || configured.toString().trimmed().isEmpty()) return {};
    const QString key = configured.toString().trimmed();
    QUrl url(QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send"));
    // Percent-encoding keeps a character such as "&" or "#" in the key from ending the parameter
    // early.
    url.setQuery(QStringLiteral("key=") + QString::fromLatin1(QUrl::toPercentEncoding(key)));
    return url;
}

QString TessaryFeedbackNotSetUpText() {
    return QStringLiteral("此版本未设置反馈接收地址，反馈暂时无法提交。可在数据文件夹的 Library/Preferences/%1 中设置 "
                          "TessaryFeedbackEndpoint（完整的群机器人地址）或 TessaryFeedbackWebhookKey（群机器人密钥）。")
        .arg(fw::Defaults::kStandardFileName);
}

QString TessaryFeedbackMarkdown(const QString& draft, const QDateTime& now) {
    const QString version = fw::AppPaths::bundleShortVersion();
    const QString build = fw::AppPaths::bundleBuildVersion();
    // The draft is escaped, so a typed "<" cannot open a tag, and it is the sole argument of its
    // arg() call, so a typed "%1" stays as it is. The POSIX locale keeps the time in the same form
    // whatever the device's language.
    const QStringList lines{
        QStringLiteral("## <font color=\"info\">Lumbra 反馈与建议</font>"),
        QString(),
        QStringLiteral("<font color=\"warning\">%1</font>").arg(escape(draft)),
        QString(),
        QStringLiteral("软件版本：") + comment(QStringLiteral("%1（%2）").arg(version, build)),
        QStringLiteral("系统版本：") + comment(QSysInfo::prettyProductName()),
        QStringLiteral("设备型号：") + comment(escape(TessaryDeviceName())),
        QStringLiteral("提交时间：") + comment(QLocale(QStringLiteral("en_US_POSIX")).toString(now, QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
    };
    return lines.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- editor

TessaryFeedbackEditor::TessaryFeedbackEditor() { setTitle(QStringLiteral("反馈与建议")); }

// Needs configured, draft and photos to be set already, as showFeedback does. The set-up notice is
// decided once here, and the last call copies the input's text back over draft.
void TessaryFeedbackEditor::viewDidLoad() {
    ViewController::viewDidLoad();
    ApplyTheme(this);
    setBackgroundColor(view(), Color::systemGroupedBackground());
    navigationItem()->setLeftBarButtonItem(new BarButtonItem(QStringLiteral("取消"), [this] { cancel(); }));
    sendItem_ = new BarButtonItem(QStringLiteral("提交"), [this] { send(); }, BarButtonItem::Style::Done);
    navigationItem()->setRightBarButtonItem(sendItem_);
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    if (!configured) {
        auto* notice = new fw::ui::Label(TessaryFeedbackNotSetUpText());
        notice->setObjectName(QStringLiteral("feedback-not-set-up"));
        notice->setTextStyle(TextStyle::Subheadline);
        notice->setTextColor(Color::systemOrange());
        notice->setNumberOfLines(0);
        layout->addWidget(notice);
    }
    auto* hint = new fw::ui::Label(QStringLiteral("请填写 10-200 个字"));
    hint->setTextStyle(TextStyle::Subheadline);
    layout->addWidget(hint);
    input = new TextView();
    input->setTextStyle(TextStyle::Body);
    input->setText(draft);
    input->setFixedHeight(240);
    setBackgroundColor(input, Color::secondarySystemGroupedBackground());
    input->document()->setDocumentMargin(12);
    // Attached after setText, so putting the saved draft in does not count as an edit.
    input->onChange = [this] { textViewDidChange(); };
    layout->addWidget(input);
    counter = new fw::ui::Label();
    counter->setTextStyle(TextStyle::Footnote);
    counter->setTextColor(Color::secondaryLabel());
    counter->setNumberOfLines(0);
    layout->addWidget(counter);
    photoStrip = makeStack(Qt::Horizontal, 10);
    photoStrip->setFixedHeight(84);
    layout->addWidget(photoStrip);
    // A system button: the accent's text, dimmed while it cannot be used.
    auto* add = new fw::ui::Button(QStringLiteral("添加图片（最多 3 张）"));
    add->setConfiguration(fw::ui::Button::Configuration::Plain);
    add->setSymbol(QStringLiteral("photo.badge.plus"), 17);
    add->setContentInsets(QMargins(8, 8, 8, 8));
    add->setImagePadding(6);
    addPhoto = add;
    connect(addPhoto, &QPushButton::clicked, this, [this] { pickPhotos(); });
    layout->addWidget(addPhoto);
    layout->addStretch(1);
    // These calls come last because they fill and enable the strip, the button, the counter and
    // the send item made above. Photos left from an earlier visit are drawn here too.
    refreshPhotos();
    textViewDidChange();
}

// Both ends of the range count: 10 and 200 pass, 9 and 201 do not. Sending waits for pictures in
// preparation, because they are not in the photo list yet and would be left out.
bool TessaryFeedbackEditor::canSend() const {
    const unsigned n = TessaryFeedbackLength(draft);
    return configured && n >= 10 && n <= 200 && !loadingPhotos;
}

// The text view is the source and draft its copy, so this needs a loaded view: without an input
// the draft becomes empty. Each call also hands the draft to the hub, which is why cancelling
// keeps it.
void TessaryFeedbackEditor::textViewDidChange() {
    draft = input ? input->text() : QString();
    const unsigned n = TessaryFeedbackLength(draft);
    if (counter)
        counter->setText(QStringLiteral("已填写 %1 个字%2").arg(n).arg(configured && n >= 10 && n <= 200 ? QStringLiteral("，可以提交") : QString()));
    if (sendItem_) sendItem_->setEnabled(canSend());
    if (changed) changed(draft);
}

void TessaryFeedbackEditor::refreshPhotos() {
    if (photoStrip) {
        QBoxLayout* strip = stackLayout(photoStrip);
        // takeAt gives up the layout item, so it is deleted here, apart from its widget. The
        // widget needs deleteLater because this loop can run inside the click handler of one of
        // these very buttons.
        while (QLayoutItem* item = strip->takeAt(0)) {
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        for (int i = 0; i < photos.size(); ++i) {
            auto* thumb = new QPushButton();
            thumb->setObjectName(QStringLiteral("photo-%1").arg(i + 1));
            thumb->setAccessibleName(QStringLiteral("移除图片 %1").arg(i + 1));
            QImage image;
            image.loadFromData(photos[i]);
            thumb->setIcon(QPixmap::fromImage(image.scaled(84, 84, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)));
            thumb->setIconSize(QSize(84, 84));
            thumb->setFixedHeight(84);
            thumb->setStyleSheet(QStringLiteral("QPushButton { border-radius: 8px; }"));
            // The index stays right only because each change to the list rebuilds the strip. The
            // bound check covers a click on an old button after the list has shrunk.
            connect(thumb, &QPushButton::clicked, this, [this, i] {
                if (i < photos.size()) photos.removeAt(i);
                if (photosChanged) photosChanged(photos);
                refreshPhotos();
            });
            strip->addWidget(thumb, 1);
        }
    }
    if (addPhoto) addPhoto->setEnabled(configured && photos.size() < 3 && !loadingPhotos);
    // The send item depends on loadingPhotos, so it is brought up to date along with the photo
    // button.
    textViewDidChange();
}

void TessaryFeedbackEditor::pickPhotos() {
    if (loadingPhotos || photos.size() >= 3) return;
    fw::sys::PickerRequest request;
    request.title = QStringLiteral("选择图片");
    request.nameFilters = {QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.heic"),
                           QStringLiteral("*.gif"), QStringLiteral("*.webp"), QStringLiteral("*.bmp"), QStringLiteral("*.tif"),
                           QStringLiteral("*.tiff")};
    request.allowsMultipleSelection = true;
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    QPointer<TessaryFeedbackEditor> self(this);
    // With one photo held there is room for two, and mid(0, 2) drops whatever else was picked. The
    // picker may outlive the editor, hence the weak pointer.
    const int room = 3 - int(photos.size());
    picker->onPick = [self, room](const QStringList& files) {
        if (self) self->picked(files.mid(0, room));
    };
    present(picker, true);
}

void TessaryFeedbackEditor::picked(const QStringList& files) {
    if (files.isEmpty()) return;
    // Set before the refresh, which then disables both adding and sending until the whole batch is
    // in.
    loadingPhotos = true;
    refreshPhotos();
    // Owned jointly by the jobs of one batch and freed with the last of them. The lock guards the
    // blobs and both counters.
    struct Shared {
        std::mutex lock;
        QList<QByteArray> blobs;
        int failures = 0;
        int left = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->left = int(files.size());
    QPointer<TessaryFeedbackEditor> self(this);
    for (const QString& file : files) {
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([shared, file, self] {
            const auto data = TessaryFeedbackImageData(file);
            bool last = false;
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                if (data) shared->blobs.append(*data);
                else shared->failures += 1;
                // Counting down under the lock lets exactly one job see zero. With three files
                // left goes 2, 1, 0, and only the job that reaches 0 goes on to the main queue.
                last = --shared->left == 0;
            }
            if (!last) return;
            // No job changes the shared data after the last countdown, so it is read here without
            // the lock. The editor is used only on this queue; if it has gone meanwhile, the batch
            // is dropped.
            fw::DispatchQueue::main().async([shared, self] {
                if (!self) return;
                for (const QByteArray& blob : shared->blobs)
                    if (self->photos.size() < 3) self->photos.append(blob);
                // Has to be cleared before refreshPhotos, which would otherwise leave both buttons
                // disabled.
                self->loadingPhotos = false;
                if (self->photosChanged) self->photosChanged(self->photos);
                self->refreshPhotos();
                if (shared->failures)
                    Message(self, QStringLiteral("部分图片未添加"), QStringLiteral("请重新选择图片后再试。原图片不会被修改。"));
            });
        });
    }
}

void TessaryFeedbackEditor::cancel() {
    // The editor normally sits inside a navigation controller, and that is what was presented, so
    // that is what has to be dismissed.
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true);
}

void TessaryFeedbackEditor::send() {
    textViewDidChange();
    if (!canSend()) return;
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    // The callback is copied out because the editor may be gone when the dismissal completes.
    // Submitting waits for that moment so the hub can present its own alert with the sheet out of
    // the way.
    auto go = submit;
    sheet->dismiss(true, [go] {
        if (go) go();
    });
}

// ---------------------------------------------------------------- hub

void TessarySettings::showFeedback() {
    // Keeping the editor shut during a run means it cannot change the draft or photos while they
    // are being sent.
    if (feedbackSubmitting) {
        Message(this, QStringLiteral("正在提交"), QStringLiteral("请等待当前反馈发送完成。"));
        return;
    }
    auto* editor = new TessaryFeedbackEditor();
    editor->configured = TessaryFeedbackEndpoint().isValid();
    editor->draft = feedbackDraft;
    editor->photos = feedbackPhotos;
    QPointer<TessarySettings> self(this);
    // These callbacks carry the edits back to the hub's own copies, from which submitFeedback
    // later reads. The weak pointer covers a hub that goes away first.
    editor->changed = [self](const QString& text) {
        if (self) self->feedbackDraft = text;
    };
    editor->photosChanged = [self](const QList<QByteArray>& list) {
        if (self) self->feedbackPhotos = list;
    };
    editor->submit = [self] {
        if (self) self->submitFeedback();
    };
    auto* nav = new NavigationController(editor);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    present(nav, true);
}

void TessarySettings::submitFeedback() {
    const unsigned n = TessaryFeedbackLength(feedbackDraft);
    if (feedbackSubmitting || n < 10 || n > 200) return;
    if (!TessaryFeedbackEndpoint().isValid()) {
        Message(this, QStringLiteral("反馈未设置"), TessaryFeedbackNotSetUpText());
        return;
    }
    feedbackSubmitting = true;
    QVariantList queue;
    // After a partly failed run the delivered text is remembered. The same draft is then left out
    // of the queue, while an edited one is sent again.
    if (!feedbackSentText || *feedbackSentText != feedbackDraft)
        queue.append(QVariantMap{
            {QStringLiteral("payload"),
             QVariantMap{{QStringLiteral("msgtype"), QStringLiteral("markdown")},
                         {QStringLiteral("markdown"),
                          QVariantMap{{QStringLiteral("content"), TessaryFeedbackMarkdown(feedbackDraft, QDateTime::currentDateTime())}}}}},
            {QStringLiteral("text"), feedbackDraft}});
    for (const QByteArray& photo : QList<QByteArray>(feedbackPhotos)) {
        // The same strict bound that TessaryFeedbackImageData keeps. The flag is released before
        // returning, or later submissions would be blocked.
        if (photo.isEmpty() || photo.size() >= kFeedbackPhotoLimit) {
            feedbackSubmitting = false;
            Message(this, QStringLiteral("图片大小有误"), QStringLiteral("请移除该图片并重新选择，系统将自动压缩。"));
            return;
        }
        // Only "payload" is posted. The raw photo travels beside it so the completion can tell
        // which one to remove, and the MD5 is taken over these raw bytes, not over the base64
        // text.
        queue.append(QVariantMap{
            {QStringLiteral("payload"),
             QVariantMap{{QStringLiteral("msgtype"), QStringLiteral("image")},
                         {QStringLiteral("image"),
                          QVariantMap{{QStringLiteral("base64"), QString::fromLatin1(photo.toBase64())},
                                      {QStringLiteral("md5"), QString::fromLatin1(QCryptographicHash::hash(photo, QCryptographicHash::Md5).toHex())}}}}},
            {QStringLiteral("image"), photo}});
    }
    auto* alert = new AlertController(QStringLiteral("正在提交反馈"), QStringLiteral("请稍候…"));
    QPointer<TessarySettings> self(this);
    QPointer<AlertController> progress(alert);
    // The first request starts only once the alert is up, so a quick reply does not try to dismiss
    // an alert still on its way in.
    present(alert, true, [self, queue, progress] {
        if (self) self->sendFeedbackQueue(queue, 0, progress);
    });
}

void TessarySettings::sendFeedbackQueue(const QVariantList& queue, int index, ViewController* progress) {
    QPointer<TessarySettings> self(this);
    QPointer<ViewController> alert(progress);
    // Shows the closing message after the progress alert has been dismissed, or at once when that
    // alert is already gone.
    auto finish = [self, alert](const QString& title, const QString& text) {
        if (!self) return;
        auto show = [self, title, text] {
            if (self) Message(self, title, text);
        };
        if (alert) alert->dismiss(true, show);
        else show();
    };
    // The whole queue is through. An empty queue lands here directly, for example when the text
    // went out earlier and the failed photo has since been removed. Forgetting the sent text lets
    // the same words be submitted again later.
    if (index >= queue.size()) {
        feedbackSubmitting = false;
        feedbackDraft.clear();
        feedbackSentText.reset();
        feedbackPhotos.clear();
        finish(QStringLiteral("提交成功"), QStringLiteral("感谢你的反馈与建议。"));
        return;
    }
    if (auto* a = qobject_cast<AlertController*>(progress))
        a->setMessage(QStringLiteral("正在发送 %1 / %2").arg(index + 1).arg(queue.size()));
    const QVariantMap item = queue[index].toMap();
    fw::HttpRequest request;
    request.method = QStringLiteral("POST");
    request.url = TessaryFeedbackEndpoint();
    request.idleTimeout = 45;
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.body = fw::JSON::write(item.value(QStringLiteral("payload")));
    fw::HttpCallbacks callbacks;
    // Brings the completion to the main queue, where it may touch the hub and its alerts.
    callbacks.deliver = [](std::function<void()> fn) { fw::DispatchQueue::main().async(std::move(fn)); };
    callbacks.completion = [self, alert, queue, index, item, finish](fw::Result<fw::HttpResult> result) {
        if (!self) return;
        bool delivered = false;
        if (result.ok() && result.value().response.status >= 200 && result.value().response.status <= 299) {
            // A 2xx status alone does not count as delivered: the body must be a JSON object whose
            // errcode is the number 0. Status 200 with errcode 1 is a failure.
            const QVariant reply = fw::JSON::read(result.value().body);
            const QVariant code = reply.toMap().value(QStringLiteral("errcode"));
            delivered = reply.typeId() == QMetaType::QVariantMap &&
                        fw::IsNumber(code) && code.toDouble() == 0;
        }
        // Stops at the first failure. With a text and two photos, a failure at 2 / 3 leaves the
        // text marked as sent and both photos in the list, so the next queue has two entries.
        if (!delivered) {
            self->feedbackSubmitting = false;
            finish(QStringLiteral("提交未完成"), QStringLiteral("已保留草稿和未发送图片，请稍后重试。已发送部分不会重复发送。"));
            return;
        }
        if (item.contains(QStringLiteral("text"))) self->feedbackSentText = item.value(QStringLiteral("text")).toString();
        if (item.contains(QStringLiteral("image"))) {
            // That very photo: the first equal blob, which is the one queued.
            const QByteArray sent = item.value(QStringLiteral("image")).toByteArray();
            // Equal photos are interchangeable, as each has its own queue entry and each success
            // removes one copy.
            const int at = int(self->feedbackPhotos.indexOf(sent));
            if (at >= 0) self->feedbackPhotos.removeAt(at);
        }
        self->sendFeedbackQueue(queue, index + 1, alert);
    };
    fw::HttpClient::shared().start(request, callbacks);
}
