/*
 * Builds the strip of thumbnails and file rows under a sent message, and the page that previews
 * one of its items. The two meet in a QVariantMap: a tapped row or thumbnail hands its item to the
 * preview callback, and HVAISentPreview picks its layout from the keys it finds there. Pictures
 * are decoded on a background queue and reach their widgets on the main queue, through guarded
 * pointers because the widgets may be gone by then. Revoking a directory grant goes through a
 * process-wide set of services that has to be installed first.
 */
#include "App/AI/Sessions/HVAISentAttachments.h"

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// A picture shown whole in whatever room the page gives it: scaled again
// from the decoded image whenever that room changes, and never asking the
// page for more room than it has.
class FittedImage : public QLabel {
public:
    FittedImage() {
        // The Ignored policy and the 1x1 minimum override the label's habit of asking for the size
        // of its pixmap; without them a large picture would stretch the page and keep it from
        // shrinking.
        setAlignment(Qt::AlignCenter);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setMinimumSize(1, 1);
    }
    void setImage(const QPixmap& image) {
        image_ = image;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // The largest size of the same shape that fits: a 4000x3000 image in an 800x800 label becomes
    // 800x600. When the pixmap already has the fitted size, the costly smooth scaling is skipped.
    void fit() {
        if (image_.isNull() || width() <= 0 || height() <= 0) return;
        const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        if (!pixmap().isNull() && pixmap().size() == fitted) return;
        setPixmap(image_.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    QPixmap image_;
};

// One set for the process, created on first use and never destroyed. Its functions are empty until
// installed, so a caller has to test one before calling it.
HVAIDirectoryGrantServices& Services() {
    static auto* services = new HVAIDirectoryGrantServices;
    return *services;
}

// "/a/b/" gives "b"; an empty path or one of slashes alone gives an empty string, for which the
// preview page's title has a fallback.
QString LastComponent(const QString& path) {
    QString p = path;
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p.section(QLatin1Char('/'), -1);
}

// "docs/a.txt" gives "docs". Both "a.txt" and "/a.txt" give an empty string, which makes the
// grouping below use the path itself as the key.
QString Parent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : path.left(slash);
}

// The button's text joins both lines, so the properties keep title and subtitle apart for code
// that needs one of them. The row is returned without a parent and belongs to the layout it is
// added to.
Button* FileRow(const QString& title, const QString& subtitle, bool folder, std::function<void()> tap) {
    // The title and the smaller subtitle line of the row.
    auto* button = new Button(subtitle.isEmpty() ? title : title + QLatin1Char('\n') + subtitle);
    button->setProperty("rowTitle", title);
    button->setProperty("rowSubtitle", subtitle);
    button->setConfiguration(Button::Configuration::Tinted);
    button->setSymbol(folder ? QStringLiteral("folder") : QStringLiteral("doc.text"));
    button->setImagePadding(10);
    button->setBaseForegroundColor(Color(QColor(Qt::black), QColor(Qt::white)));
    button->setCornerStyle(Button::CornerStyle::Medium);
    button->setContentInsets(QMargins(10, 10, 10, 10));
    button->setMinimumHeight(52);
    button->onTap = std::move(tap);
    return button;
}

// originalBytes wins whenever the key is present, even with a value of 0; bytes is the fallback.
qint64 Size(const QVariantMap& entry) {
    return qint64(fw::Num(entry, entry.contains(QStringLiteral("originalBytes")) ? QStringLiteral("originalBytes") : QStringLiteral("bytes")));
}

}  // namespace

void HVAISetDirectoryGrantServices(HVAIDirectoryGrantServices services) { Services() = std::move(services); }
const HVAIDirectoryGrantServices& HVAIDirectoryGrants() { return Services(); }

// Returns a QImage rather than a QPixmap because it runs off the main thread. The orientation
// stored in the picture is applied first, then the longer side is limited to 320: 4000x3000
// becomes 320x240, and a smaller picture keeps its size. Data that cannot be decoded gives
// nullopt.
std::optional<QImage> Thumbnail(const QString& base64) {
    const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (std::max(image.width(), image.height()) > 320) image = image.scaled(320, 320, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// Returns a widget without a parent, which the caller must place or delete. An empty message gives
// an empty strip, and the preview callback may be empty too, as each tap tests it.
QWidget* HVAISentAttachments(const QVariantMap& message, HVAISentPreviewCallback preview) {
    auto* strip = new QWidget;
    auto* column = new QVBoxLayout(strip);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const QVariantList attachments = fw::Arr(message, QStringLiteral("attachments"));
    const QVariantList images = fw::Arr(message, QStringLiteral("images"));
    if (!images.isEmpty()) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        for (const QVariant& v : images) {
            const QString data = Str(v.toMap(), QStringLiteral("data"));
            auto* button = new Button;
            button->setFixedSize(72, 72);
            button->setAccessibleName(QStringLiteral("查看已发送图片"));
            button->onTap = [preview, data] {
                if (preview) preview(QVariantMap{{"kind", "image"}, {"data", data}});
            };
            // The strip can be deleted while the decoding runs. The guarded pointer is tested on
            // the main thread, where widgets are deleted and pixmaps may be made, so the test
            // still holds when the icon is set.
            QPointer<Button> target(button);
            fw::DispatchQueue::global(fw::QoS::Utility).async([target, data] {
                const auto thumb = Thumbnail(data);
                if (!thumb) return;
                fw::DispatchQueue::main().async([target, thumb] {
                    if (target) {
                        target->setIcon(QIcon(QPixmap::fromImage(*thumb)));
                        target->setIconSize(QSize(72, 72));
                    }
                });
            });
            line->addWidget(button);
        }
        line->addStretch(1);
        column->addWidget(row);
    }
    // Folder groups in the order of their first entry.
    QStringList keys;
    // The map sorts its keys, so the separate keys list is what remembers the order of first
    // appearance.
    QMap<QString, QVariantList> groups;
    for (const QVariant& v : attachments) {
        const QVariantMap entry = v.toMap();
        // Pictures get no row here, as the thumbnails above come from the message's images list.
        if (Str(entry, QStringLiteral("kind")) == QLatin1String("image")) continue;
        QString path = Str(entry, QStringLiteral("path"));
        if (path.isEmpty()) path = QStringLiteral("附件");
        // The group key is the grant, else the parent folder, else the path: "src/a.c" and
        // "src/b.c" share the group "src", while a bare "a.c" forms its own.
        QString key = Str(entry, QStringLiteral("directoryGrant"));
        if (key.isEmpty()) key = Parent(path);
        if (key.isEmpty()) key = path;
        if (!groups.contains(key)) keys.append(key);
        groups[key].append(entry);
    }
    // At most three groups get a row. With five groups, the first three are shown and the row for
    // all attachments below leads to the rest.
    for (qsizetype g = 0; g < keys.size() && g < 3; ++g) {
        const QString& key = keys[g];
        const QVariantList files = groups.value(key);
        const QVariantMap first = files.first().toMap();
        const bool multi = files.size() > 1;
        qint64 bytes = 0;
        for (const QVariant& f : files) bytes += Size(f.toMap());
        const QString title = multi ? QStringLiteral("%1 · %2 个文件").arg(LastComponent(key)).arg(files.size())
                                    : LastComponent(Str(first, QStringLiteral("path")));
        QString note;
        // The note is taken from the first entry and stands for the whole group; a lone file shows
        // its group key, usually its folder.
        if (first.contains(QStringLiteral("classDumpInputID"))) note = QStringLiteral("IPA 保留本机 · AI 可调用导出");
        else if (multi)
            note = Str(first, QStringLiteral("delivery")) == QLatin1String("onDemand") ? QStringLiteral("清单已发送 · 按需读取")
                                                                                      : QStringLiteral("已发送所选内容");
        else note = key;
        const bool grant = first.contains(QStringLiteral("directoryGrant"));
        const QString subtitle = grant ? QStringLiteral("目录授权 · 按需读取 · 点击管理") : QStringLiteral("%1 · %2").arg(fw::FormatByteCount(bytes), note);
        // Several entries are wrapped in a folder item whose files list the preview page shows as
        // rows. A lone entry is passed as it is, so that the page finds its own keys.
        const QVariantMap item = multi ? QVariantMap{{"kind", "folder"}, {"path", key}, {"files", files}} : first;
        column->addWidget(FileRow(title, subtitle, multi || grant, [preview, item] {
            if (preview) preview(item);
        }));
    }
    if (keys.size() > 3) {
        // Takes the attachments list unfiltered, so the count and the file list include picture
        // entries that have no row of their own above.
        const QVariantMap all{{"kind", "folder"}, {"path", "全部附件"}, {"files", attachments}};
        column->addWidget(FileRow(QStringLiteral("全部附件（%1）").arg(attachments.size()), QStringLiteral("查看本次发送的文件清单"), true,
                                  [preview, all] {
                                      if (preview) preview(all);
                                  }));
    }
    return strip;
}

ViewController* HVAISentAttachmentPreview(const QVariantMap& item) { return new HVAISentPreview(item); }

HVAISentPreview::HVAISentPreview(const QVariantMap& i) : item(i) {
    // Picture items carry no path, so they get the general title.
    const QString last = LastComponent(Str(item, QStringLiteral("path")));
    setTitle(last.isEmpty() ? QStringLiteral("已发送附件") : last);
}

// Empty on the picture and file list pages, which never set text_.
QString HVAISentPreview::shownText() const { return text_ ? text_->toPlainText() : QString(); }

// The order of the tests decides the page: a grant reference comes first, then a picture, then a
// files list, and whatever is left is shown as text. Each branch returns, so exactly one layout is
// built.
void HVAISentPreview::viewDidLoad() {
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    if (item.contains(QStringLiteral("directoryGrant"))) {
        auto* text = new TextView;
        text->setEditable(false);
        text->setText(QStringLiteral("此会话获准只读访问这个文件夹及子目录。\n\n文件没有被批量上传或复制。AI 可以按需列目录、搜索和读取；只有读取的片段会发送给当前模型服务商。\n\n目录修改不会自动获得批准。点击右上角可撤销授权，后续读取将停止；已经发送的片段仍保留在历史记录中。"));
        text_ = text;
        layout->addWidget(text);
        // The bar button and the alert keep their callbacks for as long as they live, so both test
        // the page before touching it.
        QPointer<HVAISentPreview> self(this);
        auto* revoke = BarButtonItem::withSymbol(QStringLiteral("folder.badge.minus"), [self] {
            if (!self) return;
            auto* alert = new AlertController(QStringLiteral("撤销目录授权？"), QStringLiteral("后续工具将停止访问此文件夹，已发送的内容仍在会话记录中。"));
            alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
            alert->addAction({QStringLiteral("撤销"), AlertAction::Style::Destructive, [self] {
                                  if (!self) return;
                                  fw::Error error;
                                  // A service that is not installed counts as a failure. If no
                                  // reason was given, a general one is filled in, so that the page
                                  // shows some text either way.
                                  const bool ok = Services().revoke ? Services().revoke(self->item, &error) : false;
                                  if (!ok && error.isNull()) error = fw::Error(QStringLiteral("HVAIAttachments"), 1, QStringLiteral("目录授权不可用"));
                                  self->text_->setPlainText(ok ? QStringLiteral("目录授权已撤销。") : error.message);
                              }});
            self->present(alert);
        });
        revoke->setTitle(QStringLiteral("撤销目录授权"));
        navigationItem()->setRightBarButtonItem(revoke);
        return;
    }
    if (Str(item, QStringLiteral("kind")) == QLatin1String("image")) {
        auto* image = new FittedImage;
        image->setObjectName(QStringLiteral("sent-image"));
        layout->addWidget(image, 1);
        QPointer<FittedImage> target(image);
        const QString data = Str(item, QStringLiteral("data"));
        // Decoding a full picture may take long, so it stays off the main thread. Data that cannot
        // be decoded leaves the page blank.
        fw::DispatchQueue::global(fw::QoS::Utility).async([target, data] {
            const QImage decoded = QImage::fromData(QByteArray::fromBase64(data.toLatin1()));
            fw::DispatchQueue::main().async([target, decoded] {
                if (target && !decoded.isNull()) target->setImage(QPixmap::fromImage(decoded));
            });
        });
        return;
    }
    if (item.value(QStringLiteral("files")).typeId() == QMetaType::QVariantList) {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        auto* content = new QWidget;
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(16, 12, 16, 16);
        stack->setSpacing(8);
        QPointer<HVAISentPreview> self(this);
        for (const QVariant& f : fw::Arr(item, QStringLiteral("files"))) {
            const QVariantMap file = f.toMap();
            stack->addWidget(FileRow(LastComponent(Str(file, QStringLiteral("path"))), Str(file, QStringLiteral("path")), false, [self, file] {
                // Opens another page of this same class for the single file. Without a navigation
                // controller a tap does nothing.
                if (self && self->navigationController()) self->navigationController()->pushViewController(HVAISentAttachmentPreview(file));
            }));
        }
        stack->addStretch(1);
        scroll->setWidget(content);
        layout->addWidget(scroll);
        return;
    }
    auto* text = new TextView;
    text->setEditable(false);
    text->setMonospaced(13);
    // The test is for the key, not its value: an empty stored preview is shown as empty, while a
    // record that lacks the key gets the notice.
    QString shown = item.contains(QStringLiteral("preview")) ? Str(item, QStringLiteral("preview")) : QStringLiteral("此旧记录仅保留文件清单，未保存预览。");
    if (fw::Flag(item, QStringLiteral("previewTruncated"))) shown += QStringLiteral("\n\n预览仅显示前4000字符；正文由模型按需分段读取。");
    text->setText(shown);
    text_ = text;
    layout->addWidget(text);
}

}  // namespace hvai
