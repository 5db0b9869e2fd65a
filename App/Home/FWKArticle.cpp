/*
 * Shows a help or licence article as a table: section 0 is a title card, and section n holds the
 * rows of chapter n - 1. The factory functions at the end fill the page's fields from a bundled
 * JSON entry or from plain text. viewDidLoad then flattens the chapters once through deriveRows,
 * and the table callbacks and the chapter menu read that result. Chapters and the licence flag
 * must therefore be set before the view loads; a later change does not reach the rows.
 */
#include "App/Home/FWKArticle.h"

#include "App/Home/FWKLinks.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Symbol.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

// Holds two variants of one tint. Pixmaps need a concrete colour, so cellForRow resolves it
// against the current interface style when it draws the symbol.
Color accent() { return Color(QColor::fromRgbF(0.48f, 0.31f, 0.09f, 1), QColor::fromRgbF(0.93f, 0.77f, 0.52f, 1)); }

QLabel* styledLabel(const QString& text, TextStyle style, const Color& colour) {
    auto* label = new QLabel(text);
    setTextStyle(label, style);
    setTextColor(label, colour);
    label->setWordWrap(true);
    return label;
}

// Adding the layout to a box that is already a widget's layout reparents everything in it, so
// labels created without a parent end up owned by the returned box. Every branch of cellForRow has
// to finish through here for that reason.
QWidget* card(QLayout* content, bool dense) {
    auto* box = new QWidget();
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(20, dense ? 10 : 18, 20, dense ? 10 : 18);
    outer->addLayout(content);
    return box;
}

}  // namespace

FWKArticle::FWKArticle(TableStyle style) : TableViewController(style) {}

// Returns one list per chapter, in chapter order. Text rows carry "text" and "number", link rows
// carry only "link", and cellForRow picks its layout by testing for the "link" key.
QList<QVariantList> FWKArticle::deriveRows(const QVariantList& chapters, bool licenseLayout) {
    static const QRegularExpression step(QStringLiteral("^([0-9]+)\\.\\s*"));
    QList<QVariantList> all;
    for (const QVariant& c : chapters) {
        const QVariantMap chapter = c.toMap();
        QVariantList list;
        for (const QString& raw : fw::Str(chapter, QStringLiteral("text")).split(QStringLiteral("\n\n"))) {
            const QString piece = raw.trimmed();
            if (piece.isEmpty()) continue;
            const QRegularExpressionMatch m = step.match(piece);
            // The pattern is anchored at the start, so the matched length is also the offset of
            // the remaining text: "2. Open the page" gives number "2" and text "Open the page".
            // Licence text keeps its numbering inline, with an empty number.
            if (!licenseLayout && m.hasMatch())
                list << QVariantMap{{QStringLiteral("text"), piece.mid(m.capturedLength())}, {QStringLiteral("number"), m.captured(1)}};
            else
                list << QVariantMap{{QStringLiteral("text"), piece}, {QStringLiteral("number"), QString()}};
        }
        // Links follow all the text of their chapter, wherever the text refers to them. Entries
        // that are not maps are dropped.
        for (const QVariant& link : fw::Arr(chapter, QStringLiteral("links")))
            if (link.typeId() == QMetaType::QVariantMap) list << QVariantMap{{QStringLiteral("link"), link}};
        // A chapter without rows still adds its empty list. Skipping it would shift the later
        // chapters away from their headers and menu entries.
        all << list;
    }
    return all;
}

void FWKArticle::viewDidLoad() {
    TableViewController::viewDidLoad();
    setOverrideUserInterfaceStyle(TessaryInterfaceStyle());
    setTitle(articleTitle);
    navigationItem()->setLargeTitle(false);
    tableView()->setSeparatorsVisible(false);
    // Has to precede reloadData, since the row counts and cells come from this list.
    rows = deriveRows(chapters, licenseLayout);
    BarButtonItem* toc = BarButtonItem::withSymbol(QStringLiteral("list.bullet.rectangle"), [this] { contents(); });
    toc->setAccessibilityLabel(QStringLiteral("章节目录"));
    navigationItem()->setRightBarButtonItem(toc);
    tableView()->setDataSource(this);
    tableView()->reloadData();
}

// value() yields an empty list for an index out of range, so such a section reports no rows.
int FWKArticle::numberOfRows(TableView*, int section) { return section == 0 ? 1 : int(rows.value(section - 1).size()); }

QWidget* FWKArticle::viewForHeader(TableView*, int section) {
    if (section == 0) return nullptr;
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 18, 20, 10);
    layout->addWidget(styledLabel(fw::Str(chapters.value(section - 1).toMap(), QStringLiteral("title")), TextStyle::Headline,
                                  Color::label()));
    return box;
}

// Builds one of three cards: the title card, a link, or a paragraph with an optional number badge.
// Cells start as not selectable, and only the link branch turns selection on.
TableCell FWKArticle::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.selectable = false;
    cell.backgroundColor = Color::secondarySystemGroupedBackground();
    auto* stack = new QVBoxLayout();
    stack->setSpacing(12);
    if (ip.section == 0) {
        auto* image = new QLabel();
        image->setPixmap(symbolIcon(symbol, accent().resolved(effectiveInterfaceStyle())).pixmap(29, 29));
        image->setFixedHeight(42);
        stack->addWidget(image);
        stack->addWidget(styledLabel(licenseLayout ? QStringLiteral("HOLVANE  /  开源许可") : QStringLiteral("HOLVANE  /  使用指南"),
                                     TextStyle::Caption2, accent()));
        stack->addWidget(styledLabel(articleTitle, TextStyle::Title1, Color::label()));
        stack->addWidget(styledLabel(subtitle, TextStyle::Subheadline, Color::secondaryLabel()));
        cell.content = card(stack, licenseLayout);
        return cell;
    }
    const QVariantMap row = rows.value(ip.section - 1).value(ip.row).toMap();
    if (row.contains(QStringLiteral("link"))) {
        const QVariantMap link = row.value(QStringLiteral("link")).toMap();
        const QString title = fw::Str(link, QStringLiteral("title"));
        const QString url = fw::Str(link, QStringLiteral("url"));
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        auto* icon = new QLabel();
        icon->setPixmap(symbolIcon(QStringLiteral("arrow.up.right.square"), Color::systemBlue().resolved(effectiveInterfaceStyle()))
                            .pixmap(22, 22));
        icon->setFixedWidth(22);
        line->addWidget(icon);
        line->addWidget(styledLabel(title, TextStyle::Subheadline, Color::systemBlue()), 1);
        stack->addLayout(line);
        const QString host = QUrl(url).host();
        // An address without a host, such as a relative one, is shown in full so the second line
        // is not blank.
        stack->addWidget(styledLabel(host.isEmpty() ? url : host, TextStyle::Caption1, Color::secondaryLabel()));
        cell.content = card(stack, licenseLayout);
        cell.selectable = true;
        cell.accessory = Accessory::DisclosureIndicator;
        cell.accessibilityLabel = QStringLiteral("%1，打开网页").arg(title);
        return cell;
    }
    auto* line = new QHBoxLayout();
    line->setSpacing(12);
    const QString number = fw::Str(row, QStringLiteral("number"));
    if (!number.isEmpty()) {
        auto* badge = new QLabel(number);
        badge->setFont(monospacedSystemFont(16, FontWeight::Semibold));
        badge->setAlignment(Qt::AlignCenter);
        badge->setFixedSize(32, 32);
        badge->setStyleSheet(QStringLiteral("QLabel { color: #0a84ff; background: rgba(10,132,255,0.1); border-radius: 10px; }"));
        line->addWidget(badge, 0, Qt::AlignTop);
    }
    QLabel* text = styledLabel(fw::Str(row, QStringLiteral("text")), licenseLayout ? TextStyle::Subheadline : TextStyle::Body,
                               Color::label());
    line->addWidget(text, 1, Qt::AlignTop);
    stack->addLayout(line);
    cell.content = card(stack, licenseLayout);
    FWKEnableLinksInView(cell.content);
    return cell;
}

void FWKArticle::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (ip.section == 0) return;
    const QVariantMap row = rows.value(ip.section - 1).value(ip.row).toMap();
    const QUrl url(fw::Str(row.value(QStringLiteral("link")).toMap(), QStringLiteral("url")));
    // A paragraph row has no "link" map and so produces an empty QUrl. Only addresses that
    // FWKWebURL accepts are handed to the system.
    if (FWKWebURL(url)) fw::sys::Application::shared().openURL(url);
}

void FWKArticle::contents() {
    auto* sheet = new AlertController(QStringLiteral("章节目录"), QString(), AlertController::Style::ActionSheet);
    // The menu actions may outlive the page; the QPointer turns null when the page is destroyed,
    // and the action then does nothing.
    QPointer<FWKArticle> self(this);
    for (int i = 0; i < chapters.size(); ++i) {
        // An empty chapter has no row 0 to scroll to, so it is left out of the menu.
        if (rows.value(i).isEmpty()) continue;
        sheet->addAction(AlertAction(fw::Str(chapters[i].toMap(), QStringLiteral("title")), AlertAction::Style::Default, [self, i] {
            // Chapter i sits in section i + 1 because the title card takes section 0.
            if (self) self->tableView()->scrollToRow({i + 1, 0});
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    const QList<BarButtonItem*> items = navigationItem()->rightBarButtonItems();
    if (!items.isEmpty()) sheet->popover().barButtonItem = items.first();
    present(sheet, true);
}

// Only stores the values. The caller may still adjust fields on the returned page before its view
// loads, as the licence path below does.
FWKArticle* FWKHelpArticle(const QString& title, const QString& subtitle, const QString& symbol, const QVariantList& chapters) {
    auto* article = new FWKArticle(TableStyle::InsetGrouped);
    article->articleTitle = title;
    article->subtitle = subtitle;
    article->symbol = symbol;
    article->chapters = chapters;
    return article;
}

// Tries three sources in order: a bundled entry keyed by the exact title, which makes the passed
// text irrelevant; text containing both licence markers; and finally the text as a single chapter.
FWKArticle* FWKHelpTextArticle(const QString& title, const QString& text) {
    const QVariant all = fw::JSON::read(
        fw::Files::readFile(fw::AppPaths::bundleRoot() + QStringLiteral("/HelpArticles/articles.json"), nullptr, 8 << 20));
    const QVariant entry = all.toMap().value(title);
    if (all.typeId() == QMetaType::QVariantMap && entry.typeId() == QMetaType::QVariantMap) {
        const QVariantMap e = entry.toMap();
        return FWKHelpArticle(title, fw::Str(e, QStringLiteral("subtitle")), fw::Str(e, QStringLiteral("symbol")),
                              fw::Arr(e, QStringLiteral("sections")));
    }
    if (text.contains(QStringLiteral("许可：")) && text.contains(QStringLiteral("来源："))) {
        // The part before the first blank line becomes the component chapter and the rest the
        // licence body. Without a blank line the body is empty, and its chapter has a header but
        // no rows.
        const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
        const QString info = split < 0 ? text : text.left(split);
        QString body = split < 0 ? QString() : text.mid(split + 2);
        body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        static const QRegularExpression separator(QStringLiteral("^[=_-]{4,}$"));
        // Matches markers such as "1.", "a)" or "-" only when whitespace and more text follow.
        // Capital letters do not count as markers.
        static const QRegularExpression item(QStringLiteral("^(?:[0-9]+[.)]|[a-z][.)]|[*•-])\\s+"));
        QStringList paragraphs;
        QString current;
        auto close = [&] {
            if (!current.isEmpty()) paragraphs << current;
            current.clear();
        };
        // Joins hard-wrapped lines back into paragraphs. "Keep this", "notice.", "a) In source",
        // "form" becomes "Keep this notice." and "a) In source form". Blank lines and rules of
        // four or more signs end a paragraph and are dropped, while a list marker ends one and
        // starts the next.
        for (const QString& raw : body.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            const bool isSeparator = separator.match(line).hasMatch();
            const bool isItem = item.match(line).hasMatch();
            if (line.isEmpty() || isSeparator || isItem) close();
            if (line.isEmpty() || isSeparator) continue;
            current = current.isEmpty() ? line : current + QLatin1Char(' ') + line;
        }
        // Flushes the last paragraph, which has no line after it to close it.
        close();
        FWKArticle* article = FWKHelpArticle(
            title, QStringLiteral("组件来源、使用许可与版权声明"), QStringLiteral("checkmark.seal"),
            {QVariantMap{{QStringLiteral("title"), QStringLiteral("组件信息")}, {QStringLiteral("text"), info}},
             QVariantMap{{QStringLiteral("title"), QStringLiteral("许可证全文")},
                         {QStringLiteral("text"), paragraphs.join(QStringLiteral("\n\n"))}}});
        // Must be set before the view loads, because deriveRows would otherwise strip clause
        // numbers into badges. The blank lines used in the join above are what it splits on,
        // giving each paragraph its own row.
        article->licenseLayout = true;
        return article;
    }
    return FWKHelpArticle(title, QStringLiteral("相关说明与参考资料"), QStringLiteral("doc.text"),
                          {QVariantMap{{QStringLiteral("title"), QStringLiteral("参考内容")}, {QStringLiteral("text"), text}}});
}
