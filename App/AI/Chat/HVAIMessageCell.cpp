/*
 * Shows one row of the conversation in a card that can be reused for other rows. configure()
 * compares the new row with the last one, sets the header, margins and card look, then hands over
 * to one of four paths: fold detail, processing line, user text or assistant blocks. User text and
 * fold details go into the single text view body_, while assistant blocks, the processing line and
 * attachments go into the widgets of richLayout_. Each path clears the remembered state of the
 * others, so that the next row does not build on widgets of another kind. Taps, links and
 * selections leave through callbacks that the owner sets.
 */
#include "App/AI/Chat/HVAIMessageCell.h"

#include "App/AI/Chat/HVAICodeCard.h"
#include "App/AI/Chat/HVAIMarkdown.h"
#include "App/AI/Chat/HVAIMessageBlocks.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <cmath>

namespace hvai {

using fw::ui::Color;

namespace {

// The rounded card, painted rather than styled: a style sheet on it would
// keep its labels from following a change of the interface style.
class CardFrame : public QFrame {
public:
    using QFrame::QFrame;
    // Setting these fields does not repaint; applyCardLook changes them together and then calls
    // update().
    QColor fill = Qt::transparent;
    QColor stroke = Qt::transparent;
    double strokeWidth = 0;
    double radius = 18;

protected:
    void paintEvent(QPaintEvent*) override {
        if (fill.alpha() == 0 && (strokeWidth <= 0 || stroke.alpha() == 0)) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A pen is centred on its path, so the rectangle shrinks by half the stroke on each side.
        // With a stroke of 0.5 that is 0.25, and the outer edge of the line is not clipped by the
        // widget.
        const QRectF r = QRectF(rect()).adjusted(strokeWidth / 2, strokeWidth / 2, -strokeWidth / 2, -strokeWidth / 2);
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        p.fillPath(path, fill);
        if (strokeWidth > 0 && stroke.alpha() > 0) p.strokePath(path, QPen(stroke, strokeWidth));
    }
};

// A missing value counts as on; see the menu built in configureDetail.
const QString kAutoExpandThinking = QStringLiteral("chat.autoExpandThinking");

// Cuts the visible text at the first project context marker, so the context sent along with a
// message is not displayed. Text without the marker is returned whole.
QString VisibleBeforeContext(const QVariantMap& row) {
    QString text = HVAIMessageVisibleText(row);
    const int cut = int(text.indexOf(QStringLiteral("\n\n<project_context>")));
    if (cut >= 0) text.truncate(cut);
    return text;
}

bool MonospacedTool(const QString& name) {
    return name == QLatin1String("read_file") || name == QLatin1String("read_attachment") ||
           name == QLatin1String("classdump_headers") || name == QLatin1String("git_diff");
}

}  // namespace

// Takes the timestamp in seconds and compares calendar days, not elapsed hours: a message from
// 23:59 is already yesterday's at 00:01. A day that is neither today nor yesterday, a future one
// included, gets the full date. The caller passes the current time, so the result depends only on
// the two arguments and the local time zone.
QString HVAIMessageTimeText(const QVariant& timestamp, const QDateTime& now) {
    if (!HVAIValidMessageTime(timestamp)) return QStringLiteral("时间未记录");
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(fw::Num(timestamp) * 1000.0));
    const QDate day = t.date(), today = now.date();
    if (day == today) return t.toString(QStringLiteral("HH:mm"));
    if (day == today.addDays(-1)) return QStringLiteral("昨天 ") + t.toString(QStringLiteral("HH:mm"));
    return t.toString(QStringLiteral("yyyy/MM/dd HH:mm"));
}

// Builds the parts that each kind of row may need, once; configure() later shows, hides and fills
// them. The fold line and the rich container start hidden.
HVAIMessageCell::HVAIMessageCell(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, false);
    auto* outer = new QHBoxLayout(this);
    outer_ = outer;
    outer->setContentsMargins(cardLeading_, 5, 10, 5);
    card_ = new CardFrame(this);
    card_->setObjectName(QStringLiteral("messageCard"));
    outer->addWidget(card_);
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(10, 8, 10, 10);
    cardLayout_->setSpacing(7);

    headerLine_ = new QWidget(card_);
    auto* hl = new QHBoxLayout(headerLine_);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(6);
    role_ = new fw::ui::Label(QString(), headerLine_);
    role_->setTextStyle(fw::ui::TextStyle::Caption2);
    role_->setLineBreakMode(Qt::ElideRight);
    timeLabel_ = new fw::ui::Label(QString(), headerLine_);
    timeLabel_->setTextStyle(fw::ui::TextStyle::Caption2);
    timeLabel_->setTextColor(Color::secondaryLabel());
    fw::ui::setAccessibilityLabel(timeLabel_, QStringLiteral("消息时间"));
    hl->addWidget(role_, 1);
    hl->addWidget(timeLabel_, 0);
    cardLayout_->addWidget(headerLine_);

    auto* foldLine = new QWidget(card_);
    auto* fl = new QHBoxLayout(foldLine);
    fl->setContentsMargins(0, 0, 0, 0);
    foldHeader_ = new fw::ui::Button(QString(), foldLine);
    foldHeader_->setConfiguration(fw::ui::Button::Configuration::Plain);
    foldHeader_->setBaseForegroundColor(Color::secondaryLabel());
    foldHeader_->setContentInsets(QMargins(10, 5, 9, 5));
    foldHeader_->setImagePadding(7);
    foldHeader_->setFont(fw::ui::systemFont(12, fw::ui::FontWeight::Medium));
    foldHeader_->setMinimumHeight(32);
    foldHeader_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    foldHeader_->setStyleSheet(QStringLiteral("text-align: left;"));
    // The callbacks hold a QPointer, so a call that comes after the cell is gone does nothing.
    // They read toggleFold, shareExport and exportJob_ at the moment of the tap, which lets the
    // owner set them later and keeps a reused cell on its current job.
    QPointer<HVAIMessageCell> weak(this);
    foldHeader_->onTap = [weak] {
        if (weak && weak->toggleFold) weak->toggleFold();
    };
    exportButton_ = new fw::ui::Button(QString(), foldLine);
    exportButton_->setSymbol(QStringLiteral("square.and.arrow.up"), 15);
    exportButton_->setFixedSize(44, 38);
    fw::ui::setAccessibilityLabel(exportButton_, QStringLiteral("分享头文件 ZIP"));
    exportButton_->hide();
    exportButton_->onTap = [weak] {
        if (weak && weak->shareExport && !weak->exportJob_.isEmpty()) weak->shareExport(weak->exportJob_);
    };
    fl->addWidget(foldHeader_, 1);
    fl->addWidget(exportButton_, 0);
    fl->addSpacing(38);
    foldLine->setObjectName(QStringLiteral("foldLine"));
    cardLayout_->addWidget(foldLine);

    body_ = makeTextView();
    // eventFilter tells the two watched objects apart: presses and releases count on the bar,
    // wheel turns on the viewport.
    body_->verticalScrollBar()->installEventFilter(this);
    body_->viewport()->installEventFilter(this);
    cardLayout_->addWidget(body_);

    richContent_ = new QWidget(card_);
    richLayout_ = new QVBoxLayout(richContent_);
    richLayout_->setContentsMargins(0, 0, 0, 0);
    richLayout_->setSpacing(10);
    cardLayout_->addWidget(richContent_);
    richContent_->hide();
    foldLine->hide();
}

// Makes a text view whose links and selection changes are reported through this cell. The cell is
// only its first parent; a layout or the caller moves it to its real place.
HVAIRichTextView* HVAIMessageCell::makeTextView() {
    auto* v = new HVAIRichTextView(this);
    QPointer<HVAIMessageCell> weak(this);
    v->onLink = [weak](const QString& link) { return weak && weak->handleLink(link); };
    v->onSelection = [weak](bool selecting) {
        if (weak && weak->selectionChanged) weak->selectionChanged(selecting);
    };
    return v;
}

QList<QWidget*> HVAIMessageCell::richParts() const {
    QList<QWidget*> parts;
    for (int i = 0; i < richLayout_->count(); ++i) {
        if (QWidget* w = richLayout_->itemAt(i)->widget()) parts.append(w);
    }
    return parts;
}

void HVAIMessageCell::clearRich() {
    while (richLayout_->count() > 0) removeRichAt(richLayout_->count() - 1);
}

// Takes the widget out of the layout at once but deletes it later, so a handler of that widget
// still on the stack can finish. It is hidden first because it would otherwise stay painted until
// then. takeAt gives the item to the caller, so it is deleted here. An index out of range does
// nothing.
void HVAIMessageCell::removeRichAt(int index) {
    QLayoutItem* item = richLayout_->takeAt(index);
    if (!item) return;
    if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
    }
    delete item;
}

// An index past the end appends. The final show() is needed because setParent hides a widget.
void HVAIMessageCell::insertRich(int index, QWidget* w) {
    w->setParent(richContent_);
    richLayout_->insertWidget(std::min(index, richLayout_->count()), w);
    w->show();
}

// Shows either the rich container or body_, not both. Fold rows do not come through here:
// configureDetail hides the container and sets body_ by itself.
void HVAIMessageCell::setRichShown(bool rich) {
    richContent_->setVisible(rich);
    body_->setVisible(!rich);
}

// The scroll bar policy serves as the state, so it is up to date only after measureDetail has run
// for the current text.
bool HVAIMessageCell::detailScrolls() const { return body_->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff; }

// An open single fold shows its whole title; a closed fold or a group header gets one line cut in
// the middle, which keeps both ends readable. The room is the button width less 40, but at least
// 120 for a button that has no layout yet: a width of 300 gives 260, a width of 0 gives 120. The
// tooltip and the accessibility label carry the full title.
void HVAIMessageCell::setFoldTitle(const QString& title, bool expanded, bool groupHeader, const QString& role) {
    const bool wraps = expanded && !groupHeader;
    QString shown = title;
    if (!wraps) {
        const QFontMetrics fm(foldHeader_->font());
        const int w = std::max(foldHeader_->width() - 40, 120);
        shown = fm.elidedText(title, Qt::ElideMiddle, w);
    }
    foldHeader_->setText(shown);
    foldHeader_->setToolTip(title);
    foldHeader_->setSymbol(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 10);
    foldHeader_->setLayoutDirection(Qt::RightToLeft);  // image after the title
    foldHeader_->setBaseForegroundColor(role == QLatin1String("error") ? Color::systemRed() : Color::secondaryLabel());
    fw::ui::setAccessibilityLabel(foldHeader_, title + (expanded ? QStringLiteral("，收起") : QStringLiteral("，展开")));
}

// Applies a row to the cell. An equal row returns at once, and a further update of the assistant
// message already shown goes straight to its blocks without touching header, margins or card.
// Everything else takes the full path, where fold rows are handled before processing rows and
// those before user and assistant text.
void HVAIMessageCell::configure(const QVariantMap& row) {
    if (renderedMessage_ == row) return;
    const QString role = fw::Str(row, "role");
    const QString foldID = fw::Str(row, "foldID");
    const bool processing = fw::Flag(row, "processing");
    // True when the same assistant row has only grown or changed its content. stableParts_ is set
    // only while assistant blocks are on display, so a cell that last showed another kind of row
    // fails here. The test reads the old renderedMessage_ and must stay above the line that
    // replaces it.
    const bool continues = stableParts_ && fw::Str(renderedMessage_, "rowID") == fw::Str(row, "rowID") &&
                           role == QLatin1String("assistant") && foldID.isEmpty() && !processing &&
                           renderedMessage_.value("timestamp") == row.value("timestamp");
    if (!continues) collapsed_ = false;
    // measureDetail may have fixed the height of body_ and made it scroll inside. A reused cell
    // has to drop that, or an ordinary message would stay within the 300 limit of a fold.
    if (foldID.isEmpty()) {
        detailActive_ = false;
        body_->setScrollsInside(false);
        body_->setMaximumHeight(QWIDGETSIZE_MAX);
        body_->setMinimumHeight(0);
    }
    renderedMessage_ = row;
    if (continues) {
        configureAssistant(row, HVAIMessageVisibleText(row));
        return;
    }

    const QVariantMap record = fw::Dict(row, "processRecord");
    const QVariantMap result = fw::Dict(record, "result");
    const QString tool = fw::Str(record, "name");
    // Only these two tools offer an archive, and only when their result says that it exists. In
    // the other cases the job is cleared, so a reused cell does not offer the export of an earlier
    // row.
    if ((tool == QLatin1String("classdump_export") || tool == QLatin1String("binary_inspect")) &&
        fw::Flag(result, "zipAvailable")) {
        exportJob_ = fw::Str(result, "jobID");
    } else {
        exportJob_.clear();
    }
    exportButton_->setVisible(!exportJob_.isEmpty());
    foldHeader_->setMenu({});

    const bool fold = !foldID.isEmpty();
    const bool expanded = fw::Flag(row, "expanded");
    const bool groupHeader = fw::Flag(row, "groupHeader");
    foldRow_ = fold;
    outer_->setContentsMargins(cardLeading_, fold ? 1 : 5, 10, fold ? 1 : 5);
    foldHeader_->parentWidget()->setVisible(fold);
    headerLine_->setVisible(!fold);
    cardLayout_->setContentsMargins(fold ? 12 : 10, fold ? 0 : 8, 10, fold ? 0 : 10);
    cardLayout_->setSpacing(fold ? 2 : 7);
    // A group header counts as collapsed even when expanded, since it shows no detail text of its
    // own.
    collapsed_ = fold && (!expanded || groupHeader);
    if (fold) {
        body_->setVisible(!collapsed_);
    }
    QString foldTitle = fw::Str(row, "foldTitle");
    if (foldTitle.isEmpty()) foldTitle = QStringLiteral("执行过程");
    setFoldTitle(foldTitle, expanded, groupHeader, role);

    // A row without a role is displayed as an assistant message, while the raw role still decides
    // the error colours.
    const QString shownRole = role.isEmpty() ? QStringLiteral("assistant") : role;
    const bool user = shownRole == QLatin1String("user");
    // The user test comes first, so a user message is indented by 54 even if the row is marked as
    // nested.
    cardLeading_ = user ? 54 : fw::Flag(row, "nested") ? 20 : 6;
    outer_->setContentsMargins(cardLeading_, fold ? 1 : 5, 10, fold ? 1 : 5);
    const int radius = fold ? 12 : 18;
    // A fold row gets its background and border in configureDetail, which knows whether it is
    // thinking, a tool record or a group header.
    if (!fold) setCardLook(user ? Color::secondarySystemBackground() : Color::clear(), radius, 0, Color());

    timeLabel_->setText(HVAIMessageTimeText(row.value("timestamp"), QDateTime::currentDateTime()));
    fw::ui::setAccessibilityLabel(timeLabel_, QStringLiteral("消息时间，") + timeLabel_->text());
    // configureProcessing hides the time, so it has to be shown again for the next row.
    timeLabel_->show();
    role_->setTextColor(role == QLatin1String("error") ? Color::systemRed() : Color::secondaryLabel());
    QString roleText = QStringLiteral("Lumbra AI");
    if (shownRole == QLatin1String("process")) roleText = QStringLiteral("执行记录");
    else if (user) roleText = QStringLiteral("你");
    else if (shownRole == QLatin1String("tool")) roleText = QStringLiteral("本机工具 · 执行记录");
    else if (shownRole == QLatin1String("error")) roleText = QStringLiteral("请求未完成");
    role_->setText(roleText);

    if (fold) {
        // The fold IDs "summary" and "summary-" plus a suffix mark thinking text; other IDs are
        // treated as tool or process records.
        configureDetail(row, foldID == QLatin1String("summary") || foldID.startsWith(QLatin1String("summary-")));
        return;
    }
    if (processing) {
        configureProcessing(row);
        return;
    }
    QString text = VisibleBeforeContext(row);
    const QVariantList images = fw::Arr(row, "images");
    if (!images.isEmpty()) text += QStringLiteral("\n\n附带 %1 张图片").arg(images.size());
    // Runs after the image note is added, so a message with images but no words does not get a
    // placeholder. An empty user message stays empty, while an assistant row that has tool calls
    // says that it is handling them.
    if (text.isEmpty() && !user) {
        text = fw::Arr(row, "tool_calls").isEmpty() ? QStringLiteral("正在响应…") : QStringLiteral("正在处理工具请求…");
    }
    if (user) configureUser(row, text);
    else configureAssistant(row, text);
}

// Shows one shimmering status line without role or time. The label is kept from one processing row
// to the next and only its text changes.
void HVAIMessageCell::configureProcessing(const QVariantMap& row) {
    // With the signature empty, the next configureUser sees a change and clears the status line
    // from the rich container.
    richSignature_.clear();
    setRichShown(true);
    role_->setText(QString());
    timeLabel_->setText(QString());
    timeLabel_->hide();
    if (!processingLabel_ || !processingLabel_->parentWidget()) {
        clearRich();
        // Forgetting the assistant parts has a like purpose: the next configureAssistant finds no
        // match, clears the container and does not compare its blocks with the status line.
        stableParts_.reset();
        stableMessageID_.clear();
        auto* line = new QWidget;
        line->setMinimumHeight(24);
        auto* l = new QHBoxLayout(line);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(3);
        auto* label = new HVAIShimmerLabel(line);
        label->setTextStyle(fw::ui::TextStyle::Subheadline);
        label->setTextColor(Color::secondaryLabel());
        label->setNumberOfLines(2);
        l->addWidget(label);
        l->addStretch(1);
        insertRich(richLayout_->count(), line);
        processingLabel_ = label;
    }
    QString text = fw::Str(row, "content");
    // The default text stands in only for missing content or content that is not a string; an
    // empty string is shown as it is.
    if (!row.contains("content") || !fw::IsString(row.value("content"))) text = QStringLiteral("正在响应");
    processingLabel_->setText(text);
    processingLabel_->update();
}

// Brings the widgets in richLayout_ in line with the message's blocks, index by index. Equal
// blocks keep their widget, text and code of the same kind are updated in place, and the rest is
// replaced. While an answer streams in, usually just its last block differs, so selections and
// scroll positions in the earlier ones survive. Blocks supplied in the row are taken before the
// source is parsed.
void HVAIMessageCell::configureAssistant(const QVariantMap& row, const QString& source) {
    QVariantList blocks = row.contains("renderBlocks") ? fw::Arr(row, "renderBlocks") : HVAIMessageBlocks(source);
    QString identity = fw::Str(row, "rowID");
    if (identity.isEmpty()) identity = fw::Str(row, "messageID");
    if (identity.isEmpty()) identity = QStringLiteral("anonymous");
    // The font size is part of the key, so changing it rebuilds the whole message instead of
    // keeping widgets laid out for the old size.
    const QString key = identity + QLatin1Char('/') + QString::number(fw::ui::fontSizeSetting());
    const bool reused = stableMessageID_ == key && stableParts_.has_value();
    if (!reused) {
        clearRich();
        stableParts_ = QVariantList();
        stableMessageID_ = key;
    }
    richSignature_.clear();
    processingLabel_ = nullptr;
    setRichShown(true);
    // Code links count code blocks alone: in text, code, table, code the last block has index 1.
    // handleLink looks the index up in this list.
    codeBlocks_.clear();
    for (const QVariant& b : blocks) {
        const QVariantMap block = fw::Dict(b);
        if (fw::Str(block, "kind") == QLatin1String("code")) {
            codeBlocks_.append(QVariantMap{{"source", fw::Str(block, "text")}, {"language", fw::Str(block, "language")}});
        }
    }
    const bool streaming = fw::Flag(row, "streaming");
    QPointer<HVAIMessageCell> weak(this);
    for (int i = 0; i < blocks.size(); ++i) {
        const QVariantMap block = fw::Dict(blocks[i]);
        const QString kind = fw::Str(block, "kind");
        const QVariantMap old = i < stableParts_->size() ? fw::Dict(stableParts_->at(i)) : QVariantMap();
        QWidget* view = i < richLayout_->count() ? richLayout_->itemAt(i)->widget() : nullptr;
        if (view && old == block) continue;
        // A table has no update in place, so a changed one is removed and built again.
        const bool inPlace = view && fw::Str(old, "kind") == kind && kind != QLatin1String("table");
        if (view && !inPlace) {
            removeRichAt(i);
            view = nullptr;
        }
        if (kind == QLatin1String("text")) {
            HVAIRichText styled = HVAIInlineMarkdown(fw::Str(block, "text").trimmed(), true);
            HVAIAddSourceLinks(styled);
            auto* tail = qobject_cast<HVAITailTextView*>(view);
            if (!tail) {
                tail = new HVAITailTextView(richContent_);
                tail->onLink = [weak](const QString& link) { return weak && weak->handleLink(link); };
                tail->onSelection = [weak](bool s) {
                    if (weak && weak->selectionChanged) weak->selectionChanged(s);
                };
                insertRich(i, tail);
            }
            // The flag is true only for a streaming message that this cell was already showing.
            // The first display of a message passes false, even in the middle of streaming.
            tail->showText(styled, streaming && reused);
        } else if (kind == QLatin1String("code")) {
            if (view) {
                HVAIUpdateCodeBlock(view, fw::Str(block, "text"), fw::Str(block, "language"));
            } else {
                view = HVAICodeBlock(fw::Str(block, "text"), fw::Str(block, "language"));
                insertRich(i, view);
            }
            HVAICodeBlockSetInteractionHandler(view, [weak](bool on) {
                if (weak && weak->selectionChanged) weak->selectionChanged(on);
            });
        } else {
            const int before = richLayout_->count();
            addRichTable(block);
            // addRichTable appends at the end, so a table that belongs further up is moved. With
            // four blocks and a changed table at index 1, three widgets remain after the removal;
            // the new table lands at 3, is taken out and goes back in at 1. If the layout ended at
            // i, the table is already in place.
            if (before > i) {
                QLayoutItem* item = richLayout_->takeAt(richLayout_->count() - 1);
                QWidget* table = item->widget();
                delete item;
                richLayout_->insertWidget(i, table);
            }
        }
    }
    while (richLayout_->count() > blocks.size()) removeRichAt(richLayout_->count() - 1);
    // From here on widget i shows block i, with surplus widgets of a longer earlier version
    // removed. The comparison in the next call relies on this match.
    stableParts_ = blocks;
}

// Appends a text view to the rich container; text that is blank after trimming adds no view. With
// markdown off the text is not parsed, but source references still become links.
void HVAIMessageCell::addRichText(const QString& text, bool markdown) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return;
    HVAIRichTextView* v = makeTextView();
    HVAIRichText styled = HVAIInlineMarkdown(trimmed, markdown);
    HVAIAddSourceLinks(styled);
    v->setRichText(styled);
    insertRich(richLayout_->count(), v);
}

// Builds a table as a grid in a scroll area that moves sideways only. The grid lines are not
// drawn: the grid has the separator colour, and the spacing of 1 between the filled cells lets it
// show through.
void HVAIMessageCell::addRichTable(const QVariantMap& block) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("richTable"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fw::ui::setAccessibilityLabel(scroll, QStringLiteral("表格，可横向滚动"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("grid"));
    fw::ui::setBackgroundColor(grid, Color::separator());
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    // The header becomes row 0, which the r == 0 tests below depend on. Appending a list adds its
    // elements, so the body rows follow one by one from index 1.
    QVariantList rows{block.value("header")};
    rows.append(fw::Arr(block, "rows"));
    const QVariantList header = fw::Arr(block, "header");
    const int columns = int(header.size());
    QPointer<HVAIMessageCell> weak(this);
    for (int r = 0; r < rows.size(); ++r) {
        const QVariantList cells = fw::Arr(rows[r]);
        for (int c = 0; c < cells.size(); ++c) {
            auto* cell = new QWidget;
            fw::ui::setBackgroundColor(cell, r == 0 ? HVAIColorTertiaryFill() : Color::secondarySystemBackground());
            auto* cl = new QVBoxLayout(cell);
            cl->setContentsMargins(10, 9, 10, 9);
            HVAIRichTextView* tv = makeTextView();
            HVAIRichText styled = HVAIInlineMarkdown(fw::Str(cells[c]), true);
            HVAIAddSourceLinks(styled);
            if (r == 0) {
                const QFont headline = fw::ui::preferredFont(fw::ui::TextStyle::Headline);
                styled.editAll([&](HVAITextAttributes& a) { a.font = headline; });
            }
            tv->setRichText(styled);
            tv->setParent(cell);
            cl->addWidget(tv);
            layout->addWidget(cell, r, c);
        }
    }
    for (int c = 0; c < columns; ++c) layout->setColumnStretch(c, 1);
    // The empty row after the last one takes up any spare height, so the real rows are not
    // stretched.
    layout->setRowStretch(int(rows.size()), 1);
    // Each column asks for 130, up to 12 columns: 3 columns give 390 and 20 give 1560. A wider
    // view stretches the columns evenly, a narrower one scrolls.
    grid->setMinimumWidth(std::min(columns, 12) * 130);
    scroll->setWidget(grid);
    // There is no vertical scroll bar, so the area has to be as tall as the whole grid.
    scroll->setMinimumHeight(grid->sizeHint().height() + 2);
    scroll->setStyleSheet(QStringLiteral("QScrollArea#richTable { border-radius: 10px; }"));
    // Lets eventFilter report a drag of this bar as an interaction, just like a text selection.
    scroll->horizontalScrollBar()->installEventFilter(this);
    insertRich(richLayout_->count(), scroll);
    fw::ui::refreshStyle(scroll);
}

// Puts the message into body_ as plain text with its fenced code captioned and coloured. If the
// row has attachments or images, the rich container is shown in place of body_, with the text
// before the project context and a strip of the items sent.
void HVAIMessageCell::configureUser(const QVariantMap& row, const QString& text) {
    stableParts_.reset();
    stableMessageID_.clear();
    processingLabel_ = nullptr;
    static const QString fenceChars = QString(3, QChar(0x60));
    // Group 1 is the rest of the opening line, group 2 the code up to the nearest closing fence.
    // An unclosed fence runs to the end of the text.
    static const QRegularExpression fence(QRegularExpression::escape(fenceChars) + QStringLiteral("([^\\n]*)\\n([\\s\\S]*?)(?:") +
                                          QRegularExpression::escape(fenceChars) + QStringLiteral("|$)"));
    // The order matters, since each pattern recolours what earlier ones have set. In "return 1; //
    // int 2" the word int turns purple and the 2 orange, then the comment pattern covers both with
    // its own colour. Strings likewise override the keywords and numbers inside them.
    static const std::vector<std::pair<QRegularExpression, Color>> colours{
        {QRegularExpression(QStringLiteral("(?:@(?:interface|implementation|end|property|class|protocol|selector)|%(?:hook|end|orig|ctor|group)|"
                                           "\\b(?:void|int|char|float|double|BOOL|id|return|if|else|for|while|const|static|nil|YES|NO)\\b)")),
         Color::systemPurple()},
        {QRegularExpression(QStringLiteral("\\b(?:NS|UI|CG|CF)[A-Za-z0-9_]+\\b")), HVAIColorTeal()},
        {QRegularExpression(QStringLiteral("\\b[0-9]+(?:\\.[0-9]+)?\\b")), Color::systemOrange()},
        {QRegularExpression(QStringLiteral("@?\"[^\"\\n]*\"")), Color::systemRed()},
        {QRegularExpression(QStringLiteral("//[^\\n]*|/\\*[\\s\\S]*?\\*/")), Color::secondaryLabel()},
    };
    HVAIRichText out;
    QVariantList blocks;
    int position = 0;
    auto it = fence.globalMatch(text);
    while (it.hasNext()) {
        auto m = it.next();
        out.append(HVAIInlineMarkdown(text.mid(position, m.capturedStart() - position), false));
        const QString language = m.captured(1).trimmed();
        QString code = m.captured(2);
        // The closing newline keeps text after the block from joining its last code line and that
        // line's paragraph style.
        if (!code.endsWith(QLatin1Char('\n'))) code += QLatin1Char('\n');
        const int index = int(blocks.size());
        blocks.append(QVariantMap{{"language", language.isEmpty() ? QStringLiteral("code") : language}, {"source", code}});
        HVAIParagraphStyle para;
        para.headIndent = 10;
        para.firstLineHeadIndent = 10;
        para.tailIndent = -10;
        para.lineSpacing = 3;
        para.paragraphSpacing = 2;
        HVAITextAttributes caption;
        caption.font = fw::ui::systemFont(10, fw::ui::FontWeight::Semibold);
        caption.foreground = Color::secondaryLabel();
        // The caption is the link that opens the block: its index is the position in codeBlocks_,
        // where handleLink finds the source and language.
        caption.link = QStringLiteral("holvane-ai://code?index=%1").arg(index);
        caption.codeBlock = true;
        caption.paragraph = para;
        out.append((language.isEmpty() ? QStringLiteral("CODE") : language.toUpper()) + QLatin1Char('\n'), caption);
        HVAITextAttributes codeAttrs;
        codeAttrs.font = fw::ui::monospacedSystemFont(13);
        codeAttrs.foreground = Color::label();
        codeAttrs.codeBlock = true;
        codeAttrs.paragraph = para;
        // Pattern matches count from the start of the code, so this offset maps them into the
        // whole text. With a start of 40, a match at 5 is coloured from 45.
        const int codeStart = out.length();
        out.append(code, codeAttrs);
        for (const auto& [pattern, colour] : colours) {
            auto cm = pattern.globalMatch(code);
            while (cm.hasNext()) {
                auto c = cm.next();
                // A structured binding cannot be captured by a lambda before C++20, hence the
                // named copy.
                const Color col = colour;
                out.edit(codeStart + int(c.capturedStart()), int(c.capturedLength()),
                         [&](HVAITextAttributes& a) { a.foreground = col; });
            }
        }
        position = int(m.capturedEnd());
    }
    out.append(HVAIInlineMarkdown(text.mid(position), false));
    HVAIAddSourceLinks(out);
    codeBlocks_ = blocks;

    // A streaming message first tries to extend the text already shown. The whole text is set if
    // the row is not streaming, the view is empty or appendTail declines.
    if (!(fw::Flag(row, "streaming") && body_->richText().length() > 0 && body_->appendTail(out))) body_->setRichText(out);

    const QString signature = QStringLiteral("%1-%2-%3-0-1-%4")
                                  .arg(HVAIMessageVisibleText(row))
                                  .arg(qHash(fw::JSON::writeString(row.value("attachments"), fw::JSON::FragmentsAllowed)))
                                  .arg(qHash(fw::JSON::writeString(row.value("images"), fw::JSON::FragmentsAllowed)))
                                  .arg(fw::Flag(row, "streaming") ? 1 : 0);
    // The attachment strip is rebuilt only when the text, the attachments, the images or the
    // streaming state differ. The other paths empty the signature, so coming back from them counts
    // as a change.
    const bool changed = signature != richSignature_;
    if (changed) clearRich();
    richSignature_ = signature;
    const QVariantList attachments = fw::Arr(row, "attachments");
    const QVariantList images = fw::Arr(row, "images");
    const bool hasAttachments = !attachments.isEmpty() || !images.isEmpty();
    setRichShown(hasAttachments);
    if (hasAttachments && changed) {
        addRichText(VisibleBeforeContext(row), false);
        QPointer<HVAIMessageCell> weak(this);
        QWidget* strip = HVAISentAttachments(row, [weak](const QVariantMap& item) {
            if (weak && weak->previewSent) weak->previewSent(item);
        });
        insertRich(richLayout_->count(), strip);
    }
}

// Fills the body of a fold row, either thinking text or a tool record, in a box of limited height.
// It keeps the reader's scroll position across updates of the same fold and also sets the title of
// thinking rows and the long-press menu.
void HVAIMessageCell::configureDetail(const QVariantMap& row, bool thinking) {
    const bool expanded = fw::Flag(row, "expanded");
    const bool groupHeader = fw::Flag(row, "groupHeader");
    const bool open = expanded && !groupHeader;
    QString identity = fw::Str(row, "rowID");
    if (identity.isEmpty()) identity = fw::Str(row, "foldID");
    std::optional<int> remembered;
    // The offset has to be read before the new text is set. Another fold starts without an offset
    // and without the reading flag.
    if (identity == detailIdentity_) remembered = body_->verticalScrollBar()->value();
    else detailUserReading_ = false;
    detailIdentity_ = identity;
    stableParts_.reset();
    stableMessageID_.clear();
    processingLabel_ = nullptr;
    richSignature_.clear();
    richContent_->hide();
    clearRich();
    thinkingLive_ = fw::Flag(row, "thinkingLive");
    // Text that is still arriving can be clicked but not selected.
    body_->setTextInteractionFlags(thinkingLive_ ? Qt::LinksAccessibleByMouse
                                                 : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                                       Qt::LinksAccessibleByMouse);
    detailActive_ = open;

    // Changes the alpha of the light and the dark variant alike, so the result still follows the
    // interface style.
    auto withAlpha = [](const Color& c, float a) {
        QColor l = c.light(), d = c.dark();
        l.setAlphaF(a);
        d.setAlphaF(a);
        return Color(l, d);
    };
    const Color background = groupHeader ? Color::clear()
                             : thinking  ? withAlpha(Color::systemBlue(), 0.055f)
                                         : withAlpha(Color::secondarySystemBackground(), 0.65f);
    setCardLook(background, 12, thinking && !groupHeader ? 0.5 : 0, withAlpha(Color::systemBlue(), 0.15f));

    // A closed fold gets empty text, so a long record is neither styled nor laid out until it is
    // opened.
    const QString visible = open ? HVAIMessageVisibleText(row) : QString();
    HVAIRichText text = HVAIInlineMarkdown(visible, thinking);
    const QFont base = fw::ui::systemFont(13 * fw::ui::textStyleScale());
    const bool mono = !thinking && MonospacedTool(fw::Str(fw::Dict(row, "processRecord"), "name"));
    const QFont monoFont = fw::ui::monospacedSystemFont(12.5 * fw::ui::textStyleScale());
    // Gives the text one size, colour and line spacing. Of the parsed fonts only bold and italic
    // survive, and monospaced tool output drops even those. Source links are added after this
    // pass, so it does not overwrite what they set.
    text.editAll([&](HVAITextAttributes& a) {
        QFont f = base;
        if (a.font) {
            f.setBold(a.font->bold());
            f.setItalic(a.font->italic());
        }
        a.font = mono ? monoFont : f;
        a.foreground = Color::secondaryLabel();
        HVAIParagraphStyle p;
        p.lineSpacing = 3;
        p.paragraphSpacing = 4;
        a.paragraph = p;
    });
    HVAIAddSourceLinks(text);
    body_->setRichText(text);
    // Has to run before the scroll position is set, because it fixes the height and decides
    // whether the body scrolls at all.
    measureDetail();
    const int fitting = body_->heightForWidth(body_->width() > 0 ? body_->width() : 320);
    QScrollBar* bar = body_->verticalScrollBar();
    // A reader who has scrolled up keeps the old offset. Otherwise live thinking follows its end:
    // a height of 740 scrolls to 440, leaving the last 300 in view. A newly shown fold starts at
    // the top, and an unchanged finished one is left alone.
    if (remembered && detailUserReading_) bar->setValue(*remembered);
    else if (thinkingLive_ && detailScrolls()) bar->setValue(std::max(fitting - 300, 0));
    else if (!remembered) bar->setValue(0);

    if (thinking) {
        const bool waiting = fw::Flag(row, "thinkingWaiting");
        const QString status = thinkingLive_ && waiting ? QStringLiteral("等待思考数据")
                               : thinkingLive_          ? QStringLiteral("正在接收思考")
                                                        : QStringLiteral("思考 / 摘要");
        const int count = int(fw::Str(row, "content").size());
        // Counts the UTF-16 units of the content: 999 is shown as it is, 1234 as 1.2K.
        const QString size = count < 1000 ? QStringLiteral("%1 字").arg(count)
                                          : QStringLiteral("%1K 字").arg(count / 1000.0, 0, 'f', 1);
        const QString title = status + QStringLiteral(" · ") + size;
        // Replaces the title that configure() has already set through setFoldTitle.
        foldHeader_->setText(title + QStringLiteral("\n接口返回的可见内容，可能仅含摘要"));
        foldHeader_->setBaseForegroundColor(Color::systemBlue());
        fw::ui::setAccessibilityLabel(foldHeader_, QStringLiteral("%1，%2 字，%3").arg(status).arg(count).arg(expanded ? "收起" : "展开"));
    }
    QPointer<HVAIMessageCell> weak(this);
    std::vector<fw::ui::MenuAction> menu;
    // The menu copies this text and not that of body_, which is empty while the fold is closed.
    const QString full = HVAIMessageVisibleText(row);
    menu.push_back({QStringLiteral("复制完整内容"), QStringLiteral("doc.on.doc"), false, true, false, {},
                    [full] { fw::sys::Pasteboard::general().setString(full); }, {}});
    if (thinking) {
        const QVariant stored = fw::Defaults::standard().object(kAutoExpandThinking);
        const bool on = stored.isValid() ? fw::Flag(stored) : true;
        menu.push_back({QStringLiteral("思考时自动展开"), QStringLiteral("text.bubble"), false, true, on, {},
                        [weak, on] {
                            // Stores the opposite of the value read when the menu was built, then
                            // tells the owner, who can refresh the rows.
                            fw::Defaults::standard().set(kAutoExpandThinking, !on);
                            if (weak && weak->displayPreferencesChanged) weak->displayPreferencesChanged();
                        },
                        {}});
    }
    foldHeader_->setProperty("hvaiLongPressMenu", true);
    foldHeader_->setContextMenuPolicy(Qt::CustomContextMenu);
    // configureDetail runs again for each update. Without dropping the earlier connection, one
    // long press would open a menu per update. The raw this in the lambda is sound because
    // foldHeader_, the context of the connection, is a descendant of the cell.
    foldHeader_->disconnect(SIGNAL(customContextMenuRequested(QPoint)));
    connect(foldHeader_, &QWidget::customContextMenuRequested, foldHeader_, [this, menu](const QPoint& at) {
        QMenu* m = fw::ui::buildMenu(menu, foldHeader_);
        m->setAttribute(Qt::WA_DeleteOnClose);
        m->popup(foldHeader_->mapToGlobal(at));
    });
    foldMenu_ = menu;
    body_->setVisible(open);
}

// Fits body_ to its text between 22 and 300 and lets it scroll inside beyond that: a height of 180
// stays 180, one of 740 becomes 300 with scrolling. Before the first layout a width of 320 is
// assumed, and resizeEvent corrects the height later. Without an open detail the limits are
// lifted.
void HVAIMessageCell::measureDetail() {
    if (!detailActive_) {
        body_->setMinimumHeight(0);
        body_->setMaximumHeight(QWIDGETSIZE_MAX);
        return;
    }
    const int width = body_->width() > 0 ? body_->width() : 320;
    const int fitting = body_->heightForWidth(width);
    detailHeight_ = std::clamp(fitting, 22, 300);
    body_->setFixedHeight(int(detailHeight_));
    body_->setScrollsInside(fitting > 300);
}

// Keeps the adaptive colours, not resolved ones, so that restyle() can resolve them again when the
// interface style changes.
void HVAIMessageCell::setCardLook(const Color& background, int radius, double border, const Color& borderColor) {
    cardBackground_ = background;
    cardRadius_ = radius;
    cardBorder_ = border;
    cardBorderColor_ = borderColor;
    applyCardLook();
}

// Resolves the kept colours for the cell's present style and repaints only if something differs.
// An invalid colour means transparent. The cast relies on the constructor having made card_ a
// CardFrame.
void HVAIMessageCell::applyCardLook() {
    const QColor bg = cardBackground_.isValid() ? cardBackground_.resolvedFor(this) : QColor(Qt::transparent);
    const QColor border = cardBorderColor_.isValid() ? cardBorderColor_.resolvedFor(this) : QColor(Qt::transparent);
    auto* card = static_cast<CardFrame*>(card_);
    if (card->fill == bg && card->stroke == border && card->strokeWidth == cardBorder_ && card->radius == cardRadius_) return;
    card->fill = bg;
    card->stroke = border;
    card->strokeWidth = cardBorder_;
    card->radius = cardRadius_;
    card->update();
}

void HVAIMessageCell::changeEvent(QEvent* event) {
    // Restyling can itself cause palette changes. The property marks that it is running, so such a
    // nested event does not start it again.
    if (event->type() == QEvent::PaletteChange && !property("hvaiStyling").toBool()) {
        setProperty("hvaiStyling", true);
        restyle();
        setProperty("hvaiStyling", false);
    }
    QWidget::changeEvent(event);
}

void HVAIMessageCell::showEvent(QShowEvent* event) {
    // A cell made or configured before it reached its window resolved its
    // colours for the system style; the kit's kept colours and the card
    // follow the style it is shown in.
    restyle();
    QWidget::showEvent(event);
}

// The views and code cards are restyled only when the style differs from the last one applied. The
// search covers all descendants, so text inside table cells is reached too. The card is checked
// every time, which costs little if nothing has changed.
void HVAIMessageCell::restyle() {
    const int style = int(fw::ui::effectiveStyle(this));
    if (style != styledFor_) {
        styledFor_ = style;
        fw::ui::refreshStyle(this);
        for (auto* v : findChildren<HVAIRichTextView*>()) v->restyleIfNeeded();
        for (auto* c : findChildren<HVAICodeCard*>()) c->restyleIfNeeded();
    }
    applyCardLook();
}

void HVAIMessageCell::contextMenuEvent(QContextMenuEvent* event) {
    if (!contextMenu) return QWidget::contextMenuEvent(event);
    QMenu* menu = fw::ui::buildMenu(contextMenu(), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// Updates just the title of a fold whose running time is part of it, without laying out the body
// again. The row is kept as the rendered one, so a configure() with the same row returns at once.
void HVAIMessageCell::refreshClock(const QVariantMap& row) {
    if (fw::Str(row, "foldTitle") == fw::Str(renderedMessage_, "foldTitle")) return;
    renderedMessage_ = row;
    setFoldTitle(fw::Str(row, "foldTitle"), fw::Flag(row, "expanded"), fw::Flag(row, "groupHeader"), fw::Str(row, "role"));
}

// A new width wraps the text differently, so an open detail is measured again. The fixed height is
// set only when it really changes, which spares a further layout pass.
void HVAIMessageCell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (detailActive_ && body_->isVisible() && body_->width() > 0) {
        const int fitting = body_->heightForWidth(body_->width());
        const int limited = std::clamp(fitting, 22, 300);
        if (std::abs(limited - detailHeight_) > 0.5) {
            detailHeight_ = limited;
            body_->setFixedHeight(limited);
        }
        body_->setScrollsInside(fitting > 300);
    }
}

// Reports dragging a scroll bar as an interaction, from press to release, and notes whether the
// reader has moved the fold body. The watched objects are the body's bar and viewport and the
// horizontal bars of tables. Events are passed on, so scrolling itself works as usual.
bool HVAIMessageCell::eventFilter(QObject* watched, QEvent* event) {
    const bool bodyBar = watched == body_->verticalScrollBar() || watched == body_->viewport();
    if (event->type() == QEvent::MouseButtonPress && watched != body_->viewport()) {
        if (bodyBar) detailUserReading_ = true;
        if (selectionChanged) selectionChanged(true);
    } else if (event->type() == QEvent::MouseButtonRelease && watched != body_->viewport()) {
        if (bodyBar) detailDragEnded(body_->verticalScrollBar()->value());
        else if (selectionChanged) selectionChanged(false);
    } else if (event->type() == QEvent::Wheel && watched == body_->viewport() && detailScrolls()) {
        detailUserReading_ = true;
        QPointer<HVAIMessageCell> weak(this);
        // The filter sees the wheel event before the view has scrolled, so the position is read in
        // a later call.
        fw::ui::later(this, [weak] {
            if (weak) weak->detailDragEnded(weak->body_->verticalScrollBar()->value());
        });
    }
    return QWidget::eventFilter(watched, event);
}

// Decides whether the reader has left the end of the text; being within 20 of it counts as still
// following. With a view of 300 and content of 740, offset 400 ends at 700, below 720, and is kept
// as a reading position, while offset 430 ends at 730 and lets live text scroll on.
void HVAIMessageCell::detailDragEnded(int offset) {
    QScrollBar* bar = body_->verticalScrollBar();
    const int height = body_->viewport()->height();
    const int content = bar->maximum() + height;
    detailUserReading_ = offset + height < content - 20;
    if (selectionChanged) selectionChanged(false);
}

// Handles links of the app's own scheme and returns false for others, which leaves them to the
// text view. The value of the first query item is used whatever its name. An own link counts as
// handled even if its index is out of range or no callback is set.
bool HVAIMessageCell::handleLink(const QString& link) {
    const QUrl url(link);
    if (url.scheme() != QLatin1String("holvane-ai")) return false;
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    const QString value = items.isEmpty() ? QString() : items.first().second;
    if (url.host() == QLatin1String("code")) {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        if (ok && n >= 0 && n < codeBlocks_.size() && showCode) {
            const QVariantMap b = fw::Dict(codeBlocks_[int(n)]);
            showCode(fw::Str(b, "source"), fw::Str(b, "language"));
        }
        return true;
    }
    // The last colon separates path and line, so "Tweak.xm:42" opens Tweak.xm at 42 and colons
    // within the path do no harm. A value without a colon opens nothing, and a line that is not a
    // number becomes 0.
    const int colon = int(value.lastIndexOf(QLatin1Char(':')));
    if (colon >= 0 && openFile) openFile(value.left(colon), value.mid(colon + 1).toInt());
    return true;
}

}  // namespace hvai
