/*
 * Shows the sources an attachment can come from and reports the key of the one tapped. While the
 * view loads, source() builds each button, chooses a tile or row look from its key and records it
 * in a list that the lookup methods read. The context flags decide whether the selection, build
 * log and diagnostics entries appear. A tap first dismisses the page and then passes the key to
 * the callback; the picking itself is left to the receiver.
 */
#include "App/AI/Chat/HVAIAttachmentMenu.h"

#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"

#include <QBoxLayout>
#include <QPointer>
#include <QScrollArea>

namespace hvai {

using namespace fw::ui;

namespace {

// Decides the whole look of a button in source(): rows have a subtitle and a lower height, while
// other keys, here photo, camera and file, become tiles.
bool IsRow(const QString& key) {
    static const QStringList rows{"mounted", "project", "classdump", "selection", "build_log", "diagnostics"};
    return rows.contains(key);
}

// Asked only for keys that IsRow accepts, and each of those has a text here. A key added there
// needs one too, or its row shows an empty subtitle.
QString Subtitle(const QString& key) {
    if (key == QLatin1String("mounted")) return QStringLiteral("从已授权目录选文件，或附加整个目录引用");
    if (key == QLatin1String("selection")) return QStringLiteral("仅在点击后附加当前编辑器选区");
    if (key == QLatin1String("classdump")) return QStringLiteral("保存本机附件，发送后让 AI 导出头文件");
    if (key == QLatin1String("project")) return QStringLiteral("选择文件，或进入文件夹后点 ✅ 授权目录");
    if (key == QLatin1String("build_log") || key == QLatin1String("diagnostics")) return QStringLiteral("当前项目的本机编译记录");
    return {};
}

}  // namespace

HVAIAttachmentMenuPage::HVAIAttachmentMenuPage(const QVariantMap& contexts, Selection selection)
    : contexts_(contexts), selection_(std::move(selection)) {
    setTitle(QStringLiteral("添加附件"));
}

// Keys come in the order the buttons were made, and the list is empty until the view has loaded.
QStringList HVAIAttachmentMenuPage::keys() const {
    QStringList out;
    for (const auto& [key, b] : buttons_) out << key;
    return out;
}

// Returns null for a source that is not offered, and for each key before the view has loaded.
HVAIControlButton* HVAIAttachmentMenuPage::sourceButton(const QString& key) const {
    for (const auto& [k, b] : buttons_)
        if (k == key) return b;
    return nullptr;
}

// Each call appends to buttons_ without looking for duplicates, so it should run once per key;
// with two entries sourceButton would find only the first. The caller must put the returned button
// into a layout, which gives it its parent.
HVAIControlButton* HVAIAttachmentMenuPage::source(const QString& title, const QString& icon, const QString& key) {
    const bool row = IsRow(key);
    // A symbol without a glyph is replaced by a plain folder for rows or a document for tiles, so
    // a button is not left without an icon.
    HVAIControlButton* b = HVControlButton(title, hasSymbolGlyph(icon) ? icon : (row ? QStringLiteral("folder") : QStringLiteral("doc")), {});
    b->setInsets(QMargins(14, 12, 14, 12));
    b->setObjectName(QStringLiteral("attachment-source-") + key);
    if (row) {
        b->setImagePadding(14);
        b->setSubtitle(Subtitle(key));
    } else {
        // A tile: its symbol above a centred title, on a rounded card.
        b->setImagePlacement(HVAIControlButton::ImagePlacement::Top);
        b->setImagePadding(9);
        b->setContentCentered(true);
        b->setBackground(Color::secondarySystemBackground());
        b->setCornerRadius(16);
    }
    b->setFixedHeight(row ? 62 : 78);
    QPointer<HVAIAttachmentMenuPage> weak(this);
    b->onTap = [weak, key] {
        if (!weak) return;
        // The callback is copied out before the dismissal because the page may no longer exist
        // when the completion runs. The inner function therefore uses only its own copies.
        Selection selection = weak->selection_;
        HVAIDismissPage(weak, [selection, key] {
            if (selection) selection(key);
        });
    };
    buttons_.append({key, b});
    return b;
}

void HVAIAttachmentMenuPage::viewDidLoad() {
    setBackgroundColor(view(), Color::systemBackground());
    QPointer<HVAIAttachmentMenuPage> weak(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("关闭"), [weak] { if (weak) weak->close(); }));
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 12, 16, 20);
    stack->setSpacing(10);
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(8);
    // The equal stretch factors share the width evenly among the three tiles.
    tiles->addWidget(source(QStringLiteral("照片"), QStringLiteral("photo"), QStringLiteral("photo")), 1);
    tiles->addWidget(source(QStringLiteral("相机"), QStringLiteral("camera"), QStringLiteral("camera")), 1);
    tiles->addWidget(source(QStringLiteral("文件"), QStringLiteral("doc"), QStringLiteral("file")), 1);
    stack->addLayout(tiles);
    stack->addWidget(source(QStringLiteral("项目文件与文件夹"), QStringLiteral("folder"), QStringLiteral("project")));
    stack->addWidget(source(QStringLiteral("挂载文件夹"), QStringLiteral("folder.badge.gearshape"), QStringLiteral("mounted")));
    stack->addWidget(source(QStringLiteral("IPA 头文件"), QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("classdump")));
    // Offered only when the caller reports a selection; the sources above do not depend on the
    // contexts.
    if (fw::Flag(contexts_, "selection")) stack->addWidget(source(QStringLiteral("所选代码"), QStringLiteral("text.cursor"), QStringLiteral("selection")));
    const bool log = fw::Flag(contexts_, "build_log"), diagnostics = fw::Flag(contexts_, "diagnostics");
    // The line is created only if it will hold something, so no empty layout adds spacing to the
    // stack. A single button in it takes the full width.
    if (log || diagnostics) {
        auto* build = new QHBoxLayout;
        build->setSpacing(8);
        if (log) build->addWidget(source(QStringLiteral("构建日志"), QStringLiteral("text.alignleft"), QStringLiteral("build_log")), 1);
        if (diagnostics) build->addWidget(source(QStringLiteral("构建诊断"), QStringLiteral("exclamationmark.bubble"), QStringLiteral("diagnostics")), 1);
        stack->addLayout(build);
    }
    Label* note = HVControlLabel(QStringLiteral("图片在发送时提交给模型；文件只发送清单；文件夹只授予目录读取权限，不逐个添加或上传。模型按需读取的内容才会发给服务商。"),
                                 TextStyle::Caption1);
    note->setTextColor(Color::secondaryLabel());
    stack->addWidget(note);
    // Takes up spare height so that the buttons stay together at the top of a tall page.
    stack->addStretch(1);
    auto* scroll = new QScrollArea(view());
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the viewport; otherwise it would keep its own size and,
    // with the horizontal bar off, could be cut at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Hands ownership of content, which had no parent until now, to the scroll area. The layout is
    // already in place, as QScrollArea requires for the widget to show.
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(view());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

// Closes without calling selection_, so the receiver gets no key when the user cancels.
void HVAIAttachmentMenuPage::close() {
    HVAIDismissPage(this);
}

ViewController* HVAIAttachmentMenu(const QVariantMap& contexts, HVAIAttachmentMenuPage::Selection selection) {
    return new HVAIAttachmentMenuPage(contexts, std::move(selection));
}

}  // namespace hvai
