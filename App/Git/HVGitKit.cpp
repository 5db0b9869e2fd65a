/*
 * Builds the shared parts of the git pages in code: a form sheet, alerts, a numbered guide header,
 * the access-token guide and small helpers. One process-wide set of app-installed functions is
 * consulted at each use, and an unset entry leads to a plain fallback or to nothing. A form takes
 * its specs before its view loads, turns them into fields in the same order, and on saving hands
 * the trimmed texts to the caller's check, which decides whether the sheet closes. The guide
 * header is built at a provisional size and measured again once the table's width is known.
 */
#include "App/Git/HVGitKit.h"

#include "App/Git/HVGitHubRepositories.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Style.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace fwk {

using namespace fw::ui;

namespace {
// The static is built on first use, so it does not depend on the initialisation order of other
// files. The setter and the readers share this one object.
HVGitPageServices& Services() {
    static HVGitPageServices services;
    return services;
}

// Ends editing on taps outside controls (the form's tap recognizer).
class BlankTapFilter : public QObject {
public:
    // The view is also the parent, so the filter is deleted together with the widget it points to.
    explicit BlankTapFilter(QWidget* view) : QObject(view), view_(view) {}
    // Walks from the watched widget up to, but not including, view_; a button, line edit or switch
    // on that path keeps the focus where it is. Returning false lets the event go on to its normal
    // handling in either case.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* w = qobject_cast<QWidget*>(watched);
            bool control = false;
            for (QWidget* p = w; p && p != view_; p = p->parentWidget())
                if (qobject_cast<QAbstractButton*>(p) || qobject_cast<QLineEdit*>(p) || qobject_cast<Switch*>(p))
                    control = true;
            if (!control) DismissKeyboard(view_);
        }
        return false;
    }

private:
    QWidget* view_;
};
}  // namespace

// Replaces the whole set: an entry left empty in the new value falls back even if it was installed
// before.
void HVGitSetPageServices(HVGitPageServices services) { Services() = std::move(services); }
const HVGitPageServices& HVGitServices() { return Services(); }

NavigationController* GitNavigationController(ViewController* root) {
    if (Services().navigationController) return Services().navigationController(root);
    return new NavigationController(root);
}

void GitEnableLinks(QWidget* view) {
    if (view && Services().enableLinks) Services().enableLinks(view);
}

// ---- form

HVGitForm::HVGitForm() = default;

// Reads specs and help once, so both must be set before the view loads; later changes to them do
// not reach the widgets.
void HVGitForm::viewDidLoad() {
    Theme(this);
    setBackgroundColor(view(), Color::systemGroupedBackground());
    auto* outer = new QVBoxLayout(view());
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(view());
    // The content follows the scroll area's width, which lets the long labels wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setSpacing(12);
    stack->setContentsMargins(20, 20, 20, 30);
    for (const QVariant& v : specs) {
        const QVariantMap spec = v.toMap();
        auto* label = new Label(fw::Str(spec, "title"), content);
        label->setTextStyle(TextStyle::Footnote);
        label->setTextColor(Color::secondaryLabel());
        label->setNumberOfLines(0);
        stack->addWidget(label);
        auto* field = new TextField(content);
        field->setText(fw::Str(spec, "value"));
        field->setPlaceholderText(fw::Str(spec, "placeholder"));
        field->setSecureTextEntry(fw::Flag(spec, "secret"));
        field->setFixedHeight(44);
        setAccessibilityLabel(field, fw::Str(spec, "title"));
        stack->addWidget(field);
        // A field's index equals the index of its spec; values() and setValue() count on this
        // order.
        fields << field;
    }
    auto* helpLabel = new Label(help, content);
    helpLabel->setTextStyle(TextStyle::Footnote);
    helpLabel->setTextColor(Color::secondaryLabel());
    helpLabel->setNumberOfLines(0);
    helpLabel->setWordWrap(true);
    stack->addWidget(helpLabel);
    // Takes up the spare height, so that a short form stays at the top.
    stack->addStretch(1);
    scroll->setWidget(content);
    navigationItem()->setLeftBarButtonItem(Icon(QStringLiteral("xmark"), QStringLiteral("取消"), [this] { cancel(); }));
    navigationItem()->setRightBarButtonItem(Icon(QStringLiteral("checkmark"), QStringLiteral("保存"), [this] { save(); }));
    // Taps on empty space end editing; taps on fields and buttons act normally.
    content->installEventFilter(new BlankTapFilter(view()));
}

// Runs on each layout pass, so the installed function can be handed the same view repeatedly.
void HVGitForm::viewDidLayoutSubviews() { GitEnableLinks(view()); }

// A field that no longer exists yields an empty string rather than being skipped, so the later
// values keep their positions. A text of " main " comes back as "main".
QStringList HVGitForm::values() const {
    QStringList out;
    for (const auto& f : fields) out << (f ? f->text().trimmed() : QString());
    return out;
}

void HVGitForm::setValue(int index, const QString& text) {
    // The fields exist only after viewDidLoad(); without this, the range check below would turn
    // down every index of a fresh form. An index out of range is ignored.
    loadViewIfNeeded();
    if (index >= 0 && index < fields.size() && fields[index]) fields[index]->setText(text);
}

// Without a submit function the form counts as accepted. A refusal leaves the sheet open with the
// typed texts and shows the failure message or the general one.
void HVGitForm::save() {
    const QStringList collected = values();
    const bool accepted = submit ? submit(collected) : true;
    if (accepted) {
        // Copied so that the completion does not need the form to exist any more when it runs.
        auto after = afterSubmit;
        ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
        sheet->dismiss(true, [after] {
            if (after) after();
        });
        return;
    }
    Alert(this, QStringLiteral("请检查输入"),
          failureMessage.isEmpty() ? QStringLiteral("请填写必填项目；项目或分支名称不应包含路径字符。") : failureMessage);
}

// Closes without calling submit or afterSubmit.
void HVGitForm::cancel() {
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true);
}

// The properties are set before presenting because viewDidLoad() reads them. Loading the view at
// the end gives the caller a form whose fields are ready; afterSubmit and failureMessage can still
// be set on it, as they are read only on saving. Without a host the form is built but not shown.
HVGitForm* Form(ViewController* host, const QString& title, const QVariantList& specs, const QString& help,
                std::function<bool(const QStringList& values)> submit) {
    auto* form = new HVGitForm;
    form->setTitle(title);
    form->specs = specs;
    form->help = help;
    form->submit = std::move(submit);
    NavigationController* nav = GitNavigationController(form);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    nav->sheet().prefersGrabberVisible = true;
    if (host) host->present(nav, true);
    form->loadViewIfNeeded();
    return form;
}

// Any other presented controller, or another top page, gives null.
HVGitForm* PresentedForm(ViewController* host) {
    if (!host) return nullptr;
    auto* nav = qobject_cast<NavigationController*>(host->presentedViewController());
    return nav ? qobject_cast<HVGitForm*>(nav->topViewController()) : nullptr;
}

QVariantMap Field(const QString& title, const QString& value) {
    return {{"title", title}, {"value", value}};
}

QVariantMap PATField(const QVariantMap* account) {
    // Only whether a token is stored shapes the texts. The map has no "value", so the stored token
    // itself is not handed to the form.
    const bool saved = !fw::Str(AccountSecret(account), "token").isEmpty();
    return {{"title", saved ? QStringLiteral("PAT · 已保存到钥匙串") : QStringLiteral("PAT · 尚未保存")},
            {"placeholder", saved ? QStringLiteral("留空保留原令牌；输入可更换") : QStringLiteral("请输入访问令牌")},
            {"secret", true}};
}

void Theme(ViewController* vc) {
    if (!vc) return;
    const qint64 theme = fw::Defaults::standard().integer(QStringLiteral("TessaryTheme"));
    // 1 is dark, 2 is light, and any other number follows the system. The override is written only
    // when it differs.
    const InterfaceStyle style = theme == 1 ? InterfaceStyle::Dark : theme == 2 ? InterfaceStyle::Light
                                                                                : InterfaceStyle::Unspecified;
    if (vc->overrideUserInterfaceStyle() != style) vc->setOverrideUserInterfaceStyle(style);
}

BarButtonItem* Icon(const QString& symbol, const QString& label, std::function<void()> action) {
    auto* item = BarButtonItem::withSymbol(symbol, std::move(action));
    item->setAccessibilityLabel(label);
    item->setStyle(BarButtonItem::Style::Plain);
    return item;
}

void DismissKeyboard(QWidget* view) {
    if (!view) return;
    QWidget* focus = QApplication::focusWidget();
    // isAncestorOf() does not count the widget itself, hence the separate comparison. Focus
    // outside the view is left alone.
    if (focus && (focus == view || view->isAncestorOf(focus))) focus->clearFocus();
}

// The action runs only from the confirming button; without a host it is dropped unrun.
void Confirm(ViewController* host, const QString& title, const QString& message, std::function<void()> action) {
    if (!host) return;
    auto* alert = new AlertController(title, message, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    alert->addAction(AlertAction(QStringLiteral("确认"), AlertAction::Style::Default, std::move(action)));
    host->present(alert, true);
}

void Alert(ViewController* host, const QString& title, const QString& message) {
    if (!host) return;
    auto* alert = new AlertController(title, message, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Default));
    host->present(alert, true);
}

// ---- guide header

HVGitGuideView::HVGitGuideView(QWidget* parent) : QWidget(parent) {}

HVGitGuideView* GitGuide(const QString& title, const QStringList& steps) {
    auto* guide = new HVGitGuideView;
    // Only a starting size; FitGitGuide() sets the height once the table has a width.
    guide->resize(320, 152);
    auto* stack = new QVBoxLayout(guide);
    stack->setSpacing(10);
    stack->setContentsMargins(20, 16, 20, 12);
    auto* heading = new Label(title, guide);
    heading->setTextStyle(TextStyle::Headline);
    heading->setNumberOfLines(0);
    heading->setWordWrap(true);
    stack->addWidget(heading);
    for (int i = 0; i < steps.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Symbols count from one: step index 0 uses "1.circle.fill".
        auto* number = new ImageView(QStringLiteral("%1.circle.fill").arg(i + 1), 17.0, guide);
        number->setTint(Color::systemBlue());
        number->setFixedWidth(22);
        number->setAlignment(Qt::AlignCenter);
        row->addWidget(number, 0, Qt::AlignTop);
        auto* text = new Label(steps[i], guide);
        text->setTextStyle(TextStyle::Footnote);
        text->setTextColor(Color::secondaryLabel());
        text->setNumberOfLines(0);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        stack->addLayout(row);
    }
    return guide;
}

// Called from layout passes, and a new height can cause another one. Remembering the fitted width
// and font size ends that cycle and saves measuring again.
void FitGitGuide(TableView* table) {
    if (!table) return;
    auto* guide = qobject_cast<HVGitGuideView*>(table->tableHeaderView());
    if (!guide) return;
    const double w = table->viewport()->width();
    const QString category = QString::number(fontSizeSetting());
    // A table without a width is left before anything is remembered, so a later pass still
    // measures.
    if (w < 1) return;
    // fittedWidth starts at -1, so the first real width, even 1, differs by at least 1 and is
    // measured.
    if (std::abs(guide->fittedWidth - w) < 1 && guide->fittedCategory == category) return;
    guide->fittedWidth = w;
    guide->fittedCategory = category;
    // Wrapped labels grow taller as the width shrinks, so the height is asked for at this width.
    const int fitting = guide->layout() && guide->layout()->hasHeightForWidth() ? guide->layout()->heightForWidth(int(w))
                                                                               : guide->sizeHint().height();
    // Never below 130: a fitting height of 112 becomes 130, while 171 stays 171. A difference of
    // at most 1 from the present height changes nothing.
    const double height = std::max(130.0, std::ceil(double(fitting)));
    if (fitting > 0 && std::abs(guide->height() - height) > 1) {
        guide->setFixedHeight(int(height));
        guide->resize(int(w), int(height));
    }
}

// ---- access-token guide

QVariantList FWKGitPATGuideChapters() {
    // A file that is missing, empty or lacks a "sections" list leads to the single fallback
    // chapter; an empty list is returned as it is.
    const QByteArray bytes = fw::Files::readFile(fw::AppPaths::bundleRoot() + QStringLiteral("/GitHelp/PATGuide.json"));
    const QVariant json = bytes.isEmpty() ? QVariant() : fw::JSON::read(bytes);
    const QVariant sections = json.toMap().value(QStringLiteral("sections"));
    if (sections.typeId() == QMetaType::QVariantList) return sections.toList();
    return {QVariantMap{{"title", QStringLiteral("教程读取失败")},
                        {"text", QStringLiteral("请重新安装完整安装包，或查看 GitHub / Gitee / GitLab 官方 PAT 文档。")}}};
}

ViewController* FWKGitPATGuideController() {
    const QString title = QStringLiteral("如何获取 PAT");
    const QString subtitle = QStringLiteral("连接你的代码仓库。按步骤选择权限、创建令牌，再回到 Lumbra 添加账号。");
    const QVariantList chapters = FWKGitPATGuideChapters();
    if (Services().helpArticle) return Services().helpArticle(title, subtitle, QStringLiteral("key.horizontal"), chapters);
    // Without the article page: one section per chapter, a row per paragraph and link.
    auto* page = new TableViewController(TableStyle::InsetGrouped);
    page->setTitle(title);
    std::vector<TableSection> sections;
    for (const QVariant& c : chapters) {
        const QVariantMap chapter = c.toMap();
        TableSection section;
        section.header = fw::Str(chapter, "title");
        // Blank lines separate paragraphs, and empty parts are skipped: "A\n\n\n\nB" gives two
        // rows, not three.
        for (const QString& paragraph : fw::Str(chapter, "text").split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
            TableRow row;
            row.cell.text = paragraph;
            row.cell.textLines = 0;
            row.cell.selectable = false;
            section.rows.push_back(row);
        }
        for (const QVariant& l : fw::Arr(chapter, "links")) {
            TableRow row;
            row.cell.style = CellStyle::Subtitle;
            row.cell.text = fw::Str(l.toMap(), "title");
            row.cell.detail = fw::Str(l.toMap(), "url");
            row.cell.symbol = QStringLiteral("link");
            section.rows.push_back(row);
        }
        sections.push_back(section);
    }
    page->setSections(std::move(sections));
    return page;
}

// Takes seconds since 1970 and keeps the milliseconds: 1.5 becomes 1500. With mediumTime the time
// is a fixed 24-hour text with seconds; otherwise it follows the locale's short pattern.
QString GitDateText(double seconds, bool mediumTime) {
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)).toLocalTime();
    const QLocale locale;
    return locale.toString(date.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(date.time(), mediumTime ? QStringLiteral("HH:mm:ss") : locale.timeFormat(QLocale::ShortFormat));
}

}  // namespace fwk
