/*
 * Builds the persona screens: a searchable list with a master switch, a settings table, an editor
 * with an options page, and a read-only preview of the assembled system text. Persona data comes
 * from the shared HVAIPersonaStore, and changes go back through its setters, which report failure
 * through an error that the screens show in an alert. The list rebuilds its rows from a fresh
 * snapshot when the store announces a change, when it reappears and after its own writes. The
 * editor and its options page share a draft, which reaches the store only on save. Screens must
 * receive their input fields before they are shown, because viewDidLoad reads them.
 */
#include "App/AI/Personas/HVAIPersonaPages.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Personas/HVAIPromptHubPage.h"
#include "App/AI/Personas/HVAIPromptHubUpload.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollArea>

namespace hvai {

using namespace fw::ui;

namespace {

// Returned by reference so that the setter below and the preview page share one function object.
// It is empty until something is installed, so readers test it before calling it.
std::function<QString()>& PreviewBase() {
    static std::function<QString()> base;
    return base;
}

// The label starts with a line count of zero so that long text can wrap. Callers that want a limit
// set it afterwards, as rowCell does with two lines for the summary and one for the mode chip.
Label* PersonaLabel(const QString& text, TextStyle style, const Color& colour) {
    auto* label = new Label(text);
    label->setTextStyle(style);
    label->setTextColor(colour);
    label->setNumberOfLines(0);
    return label;
}

// The action is stored in onTap and runs later, so callers capture their controller weakly and
// test it inside the action.
Button* PersonaUtilityButton(const QString& title, const QString& symbol, const QString& identifier,
                             std::function<void()> action) {
    auto* b = new Button(title);
    b->setConfiguration(Button::Configuration::Plain);
    b->setSymbol(symbol, 15);
    b->setImagePadding(6);
    b->setBaseForegroundColor(Color::label());
    b->setBaseBackgroundColor(Color::dynamic(QColor(255, 255, 255), QColor(44, 44, 46)));
    b->setContentInsets(QMargins(10, 9, 10, 9));
    b->setFont(preferredFont(TextStyle::Subheadline));
    b->setMinimumHeight(44);
    setAccessibilityIdentifier(b, identifier);
    b->onTap = std::move(action);
    return b;
}

// Bytes are shown as they are, without scaling to larger units: 20480 gives "20480 B".
QString PersonaSize(quint64 bytes) { return QStringLiteral("%1 B").arg(bytes); }

// Read while a cell is being built, to stack its buttons or badges vertically at a font size of 24
// or more. A cell that already exists keeps its direction until the next reload.
bool AccessibilitySize() { return fontSizeSetting() >= 24; }

}  // namespace

// Installs the source of the base prompt for the preview page, which calls it only when the last
// recorded request carries no developer prompt. Passing an empty function removes the source.
void HVAISetPersonaPreviewBase(std::function<QString()> base) { PreviewBase() = std::move(base); }

// About rgb(110, 79, 33) for light mode and rgb(237, 196, 133) for dark. The result is a dynamic
// colour, so code that writes it into a style sheet must resolve it against a widget first.
Color PersonaAccent() { return Color::dynamic(QColor::fromRgbF(0.43f, 0.31f, 0.13f), QColor::fromRgbF(0.93f, 0.77f, 0.52f)); }

// ---- card -----------------------------------------------------------------

HVPersonaCardCell::HVPersonaCardCell(QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 5, 20, 5);
    surface_ = new QWidget(this);
    // The style sheet selects by this name, so the border and background apply to the surface
    // alone and are not inherited by the labels and buttons placed on it.
    surface_->setObjectName(QStringLiteral("personaSurface"));
    // Makes a plain QWidget paint the background that its style sheet describes.
    surface_->setAttribute(Qt::WA_StyledBackground, true);
    l->addWidget(surface_);
    updateSurface();
}

// Writes the current colours into the style sheet as fixed values, so it must run again whenever
// chosen or the palette changes. HexArgb keeps the border's transparency: an alpha of 0.55 becomes
// a leading 8c and 0.24 a leading 3d.
void HVPersonaCardCell::updateSurface() {
    QColor border = chosen ? PersonaAccent().resolvedFor(this) : Color::separator().resolvedFor(this);
    border.setAlphaF(chosen ? 0.55f : 0.24f);
    surface_->setStyleSheet(QStringLiteral("#personaSurface { background: %1; border-radius: 18px; border: %2px solid %3; }")
                                .arg(Color::secondarySystemGroupedBackground().resolvedFor(this).name(QColor::HexArgb))
                                .arg(borderWidth())
                                .arg(border.name(QColor::HexArgb)));
}

// A switch between light and dark leaves the colours already written into the style sheet out of
// date, so they are resolved again here.
void HVPersonaCardCell::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) updateSurface();
    QWidget::changeEvent(event);
}

void HVPersonaCardCell::showEvent(QShowEvent* event) {
    // The interface style is known once the card sits in its window.
    updateSurface();
    QWidget::showEvent(event);
}

// ---- list -----------------------------------------------------------------

HVAIPersonaList::HVAIPersonaList() : TableViewController(TableStyle::Grouped) { setTitle(QStringLiteral("人设与思维")); }

void HVAIPersonaList::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTintColor(view(), PersonaAccent());
    tableView()->setSeparatorsVisible(false);
    QPointer<HVAIPersonaList> weak(this);
    auto* more = BarButtonItem::withSymbol(QStringLiteral("ellipsis.circle"), {});
    more->setAccessibilityLabel(QStringLiteral("人设更多选项"));
    more->setMenu({
        {QStringLiteral("预览注入结果"), QStringLiteral("doc.text.magnifyingglass"), false, true, false, {}, [weak] { if (weak) weak->preview(); }, {}},
        {QStringLiteral("配置管理"), QStringLiteral("slider.horizontal.3"), false, true, false, {}, [weak] { if (weak) weak->manage(); }, {}},
        {QStringLiteral("提示词合集"), QStringLiteral("square.stack"), false, true, false, {}, [weak] { if (weak) weak->openPromptHub(); }, {}},
        {QStringLiteral("上传昵称"), QStringLiteral("person.crop.circle"), false, true, false, {}, [weak] { if (weak) HVAIPromptHubEditNickname(weak); }, {}},
    });
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("plus"), QStringLiteral("新增人设"), [weak] { if (weak) weak->edit(std::nullopt); }), more});
    auto* search = new SearchController(this);
    search->searchBar()->setPlaceholderText(QStringLiteral("搜索人设"));
    // Each search update filters the list again through setQuery(), which also replaces the rows
    // on screen.
    search->onUpdate = [weak](SearchController* s) {
        if (weak) weak->setQuery(s->text());
    };
    navigationItem()->setSearchController(search);
    // Changes made on other screens reach the list through this notification. Delivery on the main
    // thread matters because reload() touches the table.
    observer_ = fw::ScopedObserver(fw::NotificationCenter::defaultCenter(),
                                   fw::NotificationCenter::defaultCenter().addObserver(
                                       HVAIPersonaDidChangeNotification, QVariant(), fw::NotificationCenter::Delivery::Main,
                                       [weak](const fw::Notification&) { if (weak) weak->reload(); }));
    reload();
}

// The status line and the row marks also depend on the effective connection, which can change
// while another screen is showing, so returning to the list rebuilds it even when no persona
// changed.
void HVAIPersonaList::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
}

void HVAIPersonaList::setQuery(const QString& q) {
    query_ = q;
    reload();
}

// Takes a fresh copy of the personas, keeps those whose name or summary contains the query in any
// letter case, and sorts the result. The body text is not searched. An empty query keeps
// everything.
void HVAIPersonaList::reload() {
    QList<HVAIPersona> kept;
    for (const HVAIPersona& p : HVAIPersonaStore::shared().personas()) {
        if (query_.isEmpty() || p.name().contains(query_, Qt::CaseInsensitive) || p.summary().contains(query_, Qt::CaseInsensitive))
            kept.append(p);
    }
    items_ = HVAIPersonasSorted(kept);
    // A reload may come before the view exists; items_ is then filled and the table is left alone.
    if (isViewLoaded()) tableView()->reloadData();
}

// The first section holds the state card and the prompt hub card. The second always has at least
// one row, because an empty result still shows a placeholder. Row 0 can therefore exist while
// items_ is empty, which is why the swipe and selection methods compare the row with
// items_.size().
int HVAIPersonaList::numberOfRows(TableView*, int section) {
    return section == 0 ? 2 : std::max<int>(1, int(items_.size()));
}

// The checks run from strongest to weakest: a disabled store hides everything else, then automatic
// matching with a model, automatic without one, and finally the manual choice. With automatic
// matching on, model "m1" and no matching persona, the text is "自动：m1 → 未匹配配置".
QString HVAIPersonaList::statusText() const {
    HVAIPersonaStore& store = HVAIPersonaStore::shared();
    const QVariantMap snapshot = store.snapshot();
    // Having no connection is treated as an empty record, which leads to the branch for automatic
    // matching without a model.
    const QVariantMap connection = HVAIConnections::effectiveForProject().value_or(QVariantMap());
    const auto effective = HVAIPersonaEngine::effective(snapshot, connection);
    const bool automatic = fw::Str(snapshot, "matchingMode") == QLatin1String("auto");
    const QString model = fw::Str(connection, "model");
    if (!store.enabled()) return QStringLiteral("已关闭，使用默认开发提示");
    if (automatic && !model.isEmpty())
        return QStringLiteral("自动：%1 → %2").arg(model, effective ? fw::Str(*effective, "name") : QStringLiteral("未匹配配置"));
    if (automatic) return QStringLiteral("自动匹配已开启 · 尚未选择全局模型");
    if (effective) return QStringLiteral("手动：") + fw::Str(*effective, "name");
    return QStringLiteral("手动模式 · 尚未选择配置");
}

// Built anew on each table reload, so the switch and status text show what the store holds at that
// moment.
QWidget* HVAIPersonaList::stateCell() {
    auto* card = new HVPersonaCardCell;
    auto* stack = new QVBoxLayout(card->surface());
    stack->setContentsMargins(17, 16, 17, 14);
    stack->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(PersonaLabel(QStringLiteral("人设注入"), TextStyle::Headline, Color::label()), 1);
    auto* master = new Switch;
    // Set before onChange is assigned, so that showing the stored value cannot trigger a write.
    master->setOn(HVAIPersonaStore::shared().enabled());
    setAccessibilityIdentifier(master, QStringLiteral("persona-master"));
    setAccessibilityLabel(master, QStringLiteral("启用人设注入"));
    QPointer<HVAIPersonaList> weak(this);
    master->onChange = [weak](bool on) {
        fw::Error e;
        // The store call comes first in the condition, so the setting is written even if the list
        // has gone; only the alert needs the list. The reload that follows runs on failure too and
        // puts the switch back to the stored value.
        if (!HVAIPersonaStore::shared().setEnabled(on, &e) && weak) AIAlert(weak, QStringLiteral("保存失败"), e.localizedDescription());
        if (weak) weak->reload();
    };
    top->addWidget(master);
    stack->addLayout(top);
    Label* status = PersonaLabel(statusText(), TextStyle::Subheadline, Color::secondaryLabel());
    setAccessibilityIdentifier(status, QStringLiteral("persona-status"));
    stack->addWidget(status);
    stack->addSpacing(4);
    auto* buttons = new QBoxLayout(AccessibilitySize() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    buttons->setSpacing(9);
    buttons->addWidget(PersonaUtilityButton(QStringLiteral("预览注入"), QStringLiteral("doc.text.magnifyingglass"),
                                            QStringLiteral("persona-preview"), [weak] { if (weak) weak->preview(); }), 1);
    buttons->addWidget(PersonaUtilityButton(QStringLiteral("配置管理"), QStringLiteral("slider.horizontal.3"),
                                            QStringLiteral("persona-management"), [weak] { if (weak) weak->manage(); }), 1);
    stack->addLayout(buttons);
    return card;
}

// The three flags mean different things: chosen is the manual selection, effective is what the
// engine would apply now, and recommended is the match found in automatic mode. Any of them
// highlights the card, but only chosen fills the round button. In automatic mode a highlighted row
// therefore keeps an empty circle.
QWidget* HVAIPersonaList::rowCell(const HVAIPersona& persona, bool chosen, bool effective, bool recommended) {
    auto* card = new HVPersonaCardCell;
    card->chosen = chosen || effective || recommended;
    // The constructor has already styled the surface as not chosen, so the flag shows only after
    // restyling.
    card->updateSurface();
    auto* row = new QHBoxLayout(card->surface());
    row->setContentsMargins(17, 16, 9, 16);
    row->setSpacing(8);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(7);
    const QString summary = persona.summary().isEmpty() ? QStringLiteral("添加说明，让这份配置更容易找到") : persona.summary();
    stack->addWidget(PersonaLabel(persona.name(), TextStyle::Headline, Color::label()));
    Label* summaryLabel = PersonaLabel(summary, TextStyle::Subheadline, Color::secondaryLabel());
    summaryLabel->setNumberOfLines(2);
    stack->addWidget(summaryLabel);
    // Collects the badges in reading order. A pinned built-in persona of 2048 bytes that is in
    // effect under automatic matching reads "内置 · 2048 B · 置顶 · 推荐当前模型 · 生效中".
    QStringList meta{persona.isBuiltin() ? QStringLiteral("内置") : QStringLiteral("自建"), PersonaSize(persona.byteCount())};
    if (persona.pinned()) meta << QStringLiteral("置顶");
    // The hub state is derived, not stored as a label: a persona with a hub ID counts as uploaded
    // while its content hash equals the hub hash, and as modified once the two differ.
    if (!persona.hubID().isEmpty())
        meta << (persona.contentHash() == persona.hubContentHash() ? QStringLiteral("已上传") : QStringLiteral("上传后有修改"));
    if (recommended) meta << QStringLiteral("推荐当前模型");
    // Being in effect takes precedence over being chosen. The plain chosen badge thus appears when
    // a persona is selected but not applied, for instance while the store is disabled.
    if (effective) meta << QStringLiteral("生效中");
    else if (chosen) meta << QStringLiteral("已选");
    const QString metaText = meta.join(QStringLiteral(" · "));
    auto* badges = new QBoxLayout(AccessibilitySize() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    badges->setSpacing(8);
    Label* chip = PersonaLabel(HVAIPersonaModeLabel(persona.mode()), TextStyle::Caption1,
                               card->chosen ? PersonaAccent() : Color::secondaryLabel());
    chip->setNumberOfLines(1);
    chip->setContentsMargins(7, 3, 7, 3);
    // The style sheet needs a concrete colour, so the accent is resolved against the card before
    // its alpha is lowered to a faint tint.
    QColor chipBack = card->chosen ? PersonaAccent().resolvedFor(card) : QColor(118, 118, 128);
    chipBack.setAlphaF(card->chosen ? 0.1f : 0.12f);
    chip->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(chipBack.name(QColor::HexArgb)));
    // Keeps the chip as wide as its text, while the label beside it takes the remaining width
    // through its stretch factor.
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    Label* metaLabel = PersonaLabel(metaText, TextStyle::Caption1, Color::secondaryLabel());
    setAccessibilityIdentifier(metaLabel, QStringLiteral("persona-meta-") + persona.identifier());
    badges->addWidget(chip);
    badges->addWidget(metaLabel, 1);
    stack->addLayout(badges);
    row->addLayout(stack, 1);
    auto* select = new Button;
    select->setConfiguration(Button::Configuration::Plain);
    select->setSymbol(chosen ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"), 25);
    select->setBaseForegroundColor(chosen ? PersonaAccent() : Color::tertiaryLabel());
    select->setFixedSize(44, 44);
    setAccessibilityLabel(select, (chosen ? QStringLiteral("取消选择 ") : QStringLiteral("选择 ")) + persona.name());
    setAccessibilityIdentifier(select, QStringLiteral("persona-select-") + persona.identifier());
    // The mode and the chosen flag are captured as they were when the row was built. The reload
    // after a tap rebuilds the rows with current values.
    const bool automatic = fw::Str(HVAIPersonaStore::shared().snapshot(), "matchingMode") == QLatin1String("auto");
    QPointer<HVAIPersonaList> weak(this);
    const QString id = persona.identifier();
    select->onTap = [weak, automatic, chosen, id] {
        HVAIPersonaStore& store = HVAIPersonaStore::shared();
        fw::Error e;
        // A tap on the circle is a manual choice, so automatic matching is turned off first;
        // otherwise the active ID would not decide which persona is marked as chosen. If the mode
        // cannot be saved, the selection is left as it was.
        if (automatic && !store.setMatchingMode(QStringLiteral("manual"), &e)) {
            if (weak) AIAlert(weak, QStringLiteral("保存失败"), e.localizedDescription());
            return;
        }
        // Tapping the row that is already chosen passes nullopt and clears the selection. In
        // automatic mode chosen is always false, so a tap there always selects.
        if (!store.activateOnly(chosen ? std::nullopt : std::optional<QString>(id), &e) && weak)
            AIAlert(weak, QStringLiteral("保存失败"), e.localizedDescription());
        if (weak) weak->reload();
    };
    row->addWidget(select, 0, Qt::AlignVCenter);
    setAccessibilityIdentifier(card, QStringLiteral("persona-row-") + persona.identifier());
    // All four strings go into a single arg() call, which replaces the markers in one pass. A
    // persona named "%2" is then shown literally instead of being expanded by a later
    // substitution.
    setAccessibilityLabel(card, QStringLiteral("%1，%2，%3，%4").arg(persona.name(), summary, HVAIPersonaModeLabel(persona.mode()), metaText));
    card->setToolTip(QStringLiteral("点按编辑，右侧圆形按钮切换为手动选择"));
    return card;
}

// Cards draw their own background, so the cell is clear. Cells start as not selectable, and only
// persona rows turn selection on, leaving taps on the other cards to the controls inside them.
TableCell HVAIPersonaList::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.selectable = false;
    cell.backgroundColor = Color::clear();
    if (ip.section == 0 && ip.row == 0) {
        cell.content = stateCell();
    } else if (ip.section == 0) {
        auto* card = new HVPersonaCardCell;
        auto* l = new QVBoxLayout(card->surface());
        l->setContentsMargins(10, 8, 10, 8);
        QPointer<HVAIPersonaList> weak(this);
        l->addWidget(PersonaUtilityButton(QStringLiteral("提示词合集 ›"), QStringLiteral("square.stack"),
                                          QStringLiteral("persona-prompt-hub"), [weak] { if (weak) weak->openPromptHub(); }));
        cell.content = card;
    } else if (items_.isEmpty()) {
        // The single placeholder row of an empty result. Its text tells an empty library apart
        // from a search that found nothing.
        auto* card = new HVPersonaCardCell;
        auto* l = new QVBoxLayout(card->surface());
        l->setContentsMargins(20, 36, 20, 36);
        Label* label = PersonaLabel(query_.isEmpty() ? QStringLiteral("还没有人设\n点击右上角 + 创建")
                                                     : QStringLiteral("没有匹配的人设\n换个关键词试试"),
                                    TextStyle::Subheadline, Color::secondaryLabel());
        label->setAlignment(Qt::AlignCenter);
        setAccessibilityIdentifier(label, QStringLiteral("persona-empty"));
        l->addWidget(label);
        cell.content = card;
    } else {
        // The empty case was handled above, so the row number is a valid index into items_ here.
        const HVAIPersona& persona = items_[ip.row];
        HVAIPersonaStore& store = HVAIPersonaStore::shared();
        const QVariantMap snapshot = store.snapshot();
        const QVariantMap connection = HVAIConnections::effectiveForProject().value_or(QVariantMap());
        const auto recommended = HVAIPersonaEngine::recommended(snapshot, connection);
        const auto effective = HVAIPersonaEngine::effective(snapshot, connection);
        const bool automatic = fw::Str(snapshot, "matchingMode") == QLatin1String("auto");
        // The stored active ID counts as a choice only in manual mode. In automatic mode the row
        // is marked through the recommendation instead.
        const bool chosen = !automatic && store.activeID() == persona.identifier();
        // The store's switch is checked here as well, so with personas turned off an automatic
        // match can still be marked as recommended but not as in effect.
        const bool isEffective = store.enabled() && effective && fw::Str(*effective, "id") == persona.identifier();
        const bool isRecommended = automatic && recommended && fw::Str(*recommended, "id") == persona.identifier();
        cell.content = rowCell(persona, chosen, isEffective, isRecommended);
        cell.selectable = true;
        cell.accessibilityIdentifier = QStringLiteral("persona-row-") + persona.identifier();
    }
    return cell;
}

QString HVAIPersonaList::titleForFooter(TableView*, int section) {
    if (section == 0) {
        // A failure to load the store has no alert of its own on this screen; its text appears
        // under the first section instead.
        const auto error = HVAIPersonaStore::shared().loadError();
        return error ? error->localizedDescription() : QString();
    }
    return QStringLiteral("自动模式会标记当前全局模型的推荐项；项目覆盖模型在实际发送时重新匹配。点右侧圆形按钮可切换为手动选择。");
}

QWidget* HVAIPersonaList::viewForHeader(TableView*, int section) {
    auto* header = new QWidget;
    if (section == 0) return header;
    auto* l = new QHBoxLayout(header);
    l->setContentsMargins(22, 8, 22, 0);
    l->addWidget(PersonaLabel(QStringLiteral("配置库"), TextStyle::Headline, Color::label()), 1);
    // Counts the filtered personas, not the whole library: a search that keeps 3 of 10 shows "3
    // 项". The placeholder row is not counted.
    Label* count = PersonaLabel(QStringLiteral("%1 项").arg(items_.size()), TextStyle::Subheadline, Color::secondaryLabel());
    setAccessibilityIdentifier(count, QStringLiteral("persona-count"));
    l->addWidget(count);
    return header;
}

// Only built-in personas have an original to return to, so other rows get an empty configuration.
// The row bound is tested before items_ is indexed, because the placeholder row has no persona
// behind it.
SwipeConfiguration HVAIPersonaList::leadingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    config.performsFirstActionWithFullSwipe = false;
    if (ip.section != 1 || ip.row >= items_.size() || !items_[ip.row].isBuiltin()) return config;
    // Copied by value because items_ may be rebuilt before the handler or the confirmation runs;
    // the persona is then found by its identifier, not its position.
    const QString id = items_[ip.row].identifier();
    QPointer<HVAIPersonaList> weak(this);
    RowAction restore;
    restore.title = QStringLiteral("恢复原文");
    restore.handler = [weak, id](std::function<void(bool)> done) {
        // The swipe is reported as finished before the confirmation opens, so its result does not
        // wait for the answer in the alert.
        done(true);
        if (!weak) return;
        auto* alert = new AlertController(QStringLiteral("恢复内置原文？"), QStringLiteral("本项正文、方式、描述和标记将恢复默认。"));
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("恢复"), AlertAction::Style::Destructive, [weak, id] {
                              fw::Error e;
                              if (!HVAIPersonaStore::shared().resetBuiltin(id, &e) && weak)
                                  AIAlert(weak, QStringLiteral("恢复失败"), e.localizedDescription());
                              if (weak) weak->reload();
                          }});
        weak->present(alert);
    };
    config.actions.push_back(restore);
    return config;
}

SwipeConfiguration HVAIPersonaList::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // The first action on this side is deletion, so a full swipe must not run it directly.
    config.performsFirstActionWithFullSwipe = false;
    if (ip.section != 1 || ip.row >= items_.size()) return config;
    // A copy, so the handlers below can take its values without holding a reference into items_.
    const HVAIPersona persona = items_[ip.row];
    const QString id = persona.identifier();
    QPointer<HVAIPersonaList> weak(this);
    RowAction remove;
    remove.title = QStringLiteral("删除");
    remove.style = RowAction::Style::Destructive;
    remove.handler = [weak, id, name = persona.name()](std::function<void(bool)> done) {
        done(true);
        if (!weak) return;
        auto* alert = new AlertController(QStringLiteral("删除此人设？"), name);
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("删除"), AlertAction::Style::Destructive, [weak, id] {
                              fw::Error e;
                              if (!HVAIPersonaStore::shared().remove(id, &e) && weak)
                                  AIAlert(weak, QStringLiteral("删除失败"), e.localizedDescription());
                              if (weak) weak->reload();
                          }});
        weak->present(alert);
    };
    RowAction pin;
    pin.title = persona.pinned() ? QStringLiteral("取消置顶") : QStringLiteral("置顶");
    pin.symbol = persona.pinned() ? QStringLiteral("pin.slash") : QStringLiteral("pin.fill");
    // The new state is the opposite of what the row showed when the swipe was built. Unlike the
    // other two actions, this one reports the store's real result to the swipe, because the write
    // happens before done is called.
    pin.handler = [weak, id, pinned = persona.pinned()](std::function<void(bool)> done) {
        fw::Error e;
        const bool ok = HVAIPersonaStore::shared().setPinned(!pinned, id, &e);
        done(ok);
        if (!ok && weak) AIAlert(weak, QStringLiteral("保存失败"), e.localizedDescription());
        if (weak) weak->reload();
    };
    RowAction upload;
    upload.title = persona.hubID().isEmpty() ? QStringLiteral("上传") : QStringLiteral("已上传");
    upload.symbol = QStringLiteral("square.and.arrow.up");
    upload.backgroundColor = PersonaAccent();
    upload.handler = [weak, id](std::function<void(bool)> done) {
        done(true);
        if (weak) HVAIPromptHubUpload(weak, id);
    };
    config.actions = {remove, pin, upload};
    return config;
}

void HVAIPersonaList::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    // The placeholder row has no persona to edit, hence the bound check.
    if (ip.section == 1 && ip.row < items_.size()) edit(items_[ip.row]);
}

// Passing nullopt opens the editor for a new persona. The editor gets its own navigation
// controller because it pushes the options page, and because the editor and that page are
// dismissed together as one sheet.
void HVAIPersonaList::edit(const std::optional<HVAIPersona>& persona) {
    auto* editor = new HVAIPersonaEdit;
    // Must be set before the sheet is shown, since the editor's viewDidLoad fills its inputs from
    // it.
    editor->persona = persona;
    auto* nav = new NavigationController(editor);
    setTintColor(nav->view(), PersonaAccent());
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().prefersGrabberVisible = true;
    present(nav, true);
}

void HVAIPersonaList::openPromptHub() {
    if (!navigationController()) return;
    QPointer<HVAIPersonaList> weak(this);
    navigationController()->pushViewController(HVAIPromptHubController([weak](const QString& identifier) {
                                                   // Back to the list, unfiltered so the imported persona
                                                   // shows, and straight into its editor.
                                                   if (!weak || !weak->navigationController()) return;
                                                   weak->navigationController()->popToViewController(weak, false);
                                                   // The filter and the text in the search field are
                                                   // separate state, so both are cleared; clearing only
                                                   // one would leave the field and the rows
                                                   // disagreeing.
                                                   weak->query_.clear();
                                                   if (SearchController* search = weak->navigationItem()->searchController())
                                                       search->setText(QString());
                                                   weak->reload();
                                                   // Looks the persona up after the reload, so that it
                                                   // is found in the new items. If no item has the
                                                   // identifier, the list is shown without opening an
                                                   // editor.
                                                   for (const HVAIPersona& p : weak->items())
                                                       if (p.identifier() == identifier) {
                                                           weak->edit(p);
                                                           break;
                                                       }
                                               }),
                                               true);
}

void HVAIPersonaList::preview() {
    if (navigationController()) navigationController()->pushViewController(new HVAIPersonaPreview, true);
}

void HVAIPersonaList::manage() {
    if (navigationController()) navigationController()->pushViewController(new HVAIPersonaManagement, true);
}

// ---- management -----------------------------------------------------------

HVAIPersonaManagement::HVAIPersonaManagement() : TableViewController(TableStyle::InsetGrouped) {
    setTitle(QStringLiteral("配置管理"));
}

TableCell HVAIPersonaManagement::cellForRow(TableView*, IndexPath ip) {
    struct Row {
        const char* title;
        const char* detail;
        const char* symbol;
        const char* identifier;
    };
    // The position in this table is meaningful: row 0 is the matching mode, row 1 the developer
    // prompt, row 2 the tail and row 3 the restore action. The value lookup, the switch handler
    // and didSelectRow all test these numbers, so a reordering must be carried through all of
    // them.
    static const Row rows[] = {
        {"按当前模型自动匹配", "推荐配置随全局或项目模型切换", "wand.and.stars", "persona-auto-match"},
        {"携带 Lumbra 开发提示词", "关闭后只发送当前生效人设正文", "text.badge.plus", "persona-include-developer"},
        {"附加尾注", "在最终 system 文本末尾附加已保存尾注", "text.append", "persona-tail"},
        {"补回缺少的内置配置", "仅补回已删除项目", "arrow.counterclockwise", ""},
    };
    const Row& r = rows[ip.row];
    TableCell cell = AICell(QString::fromUtf8(r.title), QString::fromUtf8(r.detail), QString::fromUtf8(r.symbol));
    cell.accessibilityIdentifier = QString::fromUtf8(r.identifier);
    // The restore row has no switch and stays an ordinary cell that responds to a tap.
    if (ip.row == 3) return cell;
    const QVariantMap snapshot = HVAIPersonaStore::shared().snapshot();
    const bool on = ip.row == 0   ? fw::Str(snapshot, "matchingMode") == QLatin1String("auto")
                    : ip.row == 1 ? fw::Flag(snapshot, "includeDeveloperPrompt")
                                  : fw::Flag(snapshot, "tailEnabled");
    cell.switchOn = on;
    cell.selectable = false;
    QPointer<HVAIPersonaManagement> weak(this);
    const int row = ip.row;
    // The handler remembers the row number and the value shown when the cell was built. The number
    // picks the setter, and the value is what the switch returns to if saving fails.
    cell.onSwitch = [weak, row, on](bool value) {
        HVAIPersonaStore& store = HVAIPersonaStore::shared();
        fw::Error e;
        const bool ok = row == 0   ? store.setMatchingMode(value ? QStringLiteral("auto") : QStringLiteral("manual"), &e)
                        : row == 1 ? store.setIncludeDeveloperPrompt(value, &e)
                                   : store.setTailEnabled(value, &e);
        if (ok || !weak) return;
        // The switch is looked up by its position at this moment rather than captured, because the
        // table may have replaced it since the cell was made.
        if (Switch* s = weak->tableView()->switchAt({0, row})) s->setOn(on);
        AIAlert(weak, QStringLiteral("保存失败"), e.localizedDescription());
    };
    return cell;
}

QString HVAIPersonaManagement::titleForFooter(TableView*, int) {
    return QStringLiteral(
        "默认携带 Lumbra 开发提示词；关闭后不发送该提示词。有生效人设时只发送其正文，没有时不发送此层 system 文本。工具说明和会话历史仍可能包含软件名称。自动模式按实际请求模型匹配。");
}

// Rows 0 to 2 are operated through their switches, so only the restore row reacts to selection.
// The rows here show no persona data, so a successful restore needs no reload of this table.
void HVAIPersonaManagement::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    if (ip.row != 3) return;
    auto* alert = new AlertController(QStringLiteral("补回缺少的内置配置？"), QStringLiteral("已存在的配置与编辑保持原样。"));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<HVAIPersonaManagement> weak(this);
    alert->addAction({QStringLiteral("补回"), AlertAction::Style::Default, [weak] {
                          fw::Error e;
                          if (!HVAIPersonaStore::shared().restoreBuiltins(&e) && weak)
                              AIAlert(weak, QStringLiteral("恢复失败"), e.localizedDescription());
                      }});
    present(alert);
}

// ---- options --------------------------------------------------------------

void HVAIPersonaOptions::viewDidLoad() {
    setTitle(QStringLiteral("标记与本地自检"));
    QPointer<HVAIPersonaOptions> weak(this);
    auto* doneItem = new BarButtonItem(QStringLiteral("完成"), [weak] { if (weak) weak->done(); }, BarButtonItem::Style::Done);
    navigationItem()->setRightBarButtonItem(doneItem);
    // With a resizable widget the content follows the width of the scroll area, so the long
    // footnote can wrap and only vertical scrolling is needed for it.
    auto* scroll = new QScrollArea(view());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    // The keys match kDetailKeys, which the editor compares, and the names that save() reads. A
    // key changed in one place only would be lost between the pages.
    static const std::pair<const char*, const char*> fields[] = {
        {"summary", "描述"}, {"replyPrefix", "回复前缀（留空关闭）"}, {"selfCheckCommand", "本地自检口令（留空关闭）"}, {"selfCheckReply", "本地自检回执"}};
    for (const auto& [key, label] : fields) {
        stack->addWidget(PersonaLabel(QString::fromUtf8(label), TextStyle::Subheadline, Color::label()));
        auto* field = new TextField;
        field->setText(fw::Str(values, QString::fromUtf8(key)));
        field->setMinimumHeight(44);
        setAccessibilityLabel(field, QString::fromUtf8(label));
        setAccessibilityIdentifier(field, QStringLiteral("persona-option-") + QString::fromUtf8(key));
        // Connected after setText(), so filling the page does not report changes. An early report
        // would carry only the fields inserted into fields_ so far, and the editor would replace
        // its draft with that partial set.
        QObject::connect(field, &QLineEdit::textChanged, this, [this] { changed(); });
        fields_.insert(QString::fromUtf8(key), field);
        stack->addWidget(field);
    }
    stack->addWidget(PersonaLabel(
        QStringLiteral("回复前缀会写入提示，是否按此前缀回复由模型决定。自检只在启用并选中本项、发送内容精确匹配口令时本地回执，不请求模型，不证明模型已改变行为。返回后在编辑页点保存，才会更新实际配置。"),
        TextStyle::Footnote, Color::secondaryLabel()));
    stack->addStretch(1);
    scroll->setWidget(content);
    auto* l = new QVBoxLayout(view());
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
}

// Sends a complete map of the four fields on each edit. Leaving the page with the back button
// therefore keeps the edits in the editor's draft just as the done button does.
void HVAIPersonaOptions::changed() {
    QVariantMap out;
    for (auto it = fields_.begin(); it != fields_.end(); ++it) out.insert(it.key(), it.value()->text());
    if (completion) completion(out);
}

void HVAIPersonaOptions::done() {
    changed();
    if (navigationController()) navigationController()->popViewController(true);
}

// ---- editor ---------------------------------------------------------------

namespace {
// The order must match the segment titles built in viewDidLoad: index 0 is prepend, 1 is append
// and 2 is replace.
const QStringList kModes{QStringLiteral("prepend"), QStringLiteral("append"), QStringLiteral("replace")};
// The draft fields that dirty() compares. The draft may hold other keys from the persona's JSON,
// and these are ignored.
const QStringList kDetailKeys{QStringLiteral("summary"), QStringLiteral("replyPrefix"), QStringLiteral("selfCheckCommand"),
                              QStringLiteral("selfCheckReply")};
}  // namespace

void HVAIPersonaEdit::viewDidLoad() {
    setTitle(persona ? QStringLiteral("编辑人设") : QStringLiteral("新增人设"));
    // The draft begins as the persona's whole JSON and is replaced by a map of four keys once the
    // options page reports a change. Both forms work because only those four keys are read from
    // it.
    details_ = persona ? persona->JSON() : QVariantMap();
    QPointer<HVAIPersonaEdit> weak(this);
    navigationItem()->setLeftBarButtonItem(new BarButtonItem(QStringLiteral("取消"), [weak] { if (weak) weak->close(); }));
    saveButton_ = new BarButtonItem(QStringLiteral("保存"), [weak] { if (weak) weak->save(); }, BarButtonItem::Style::Done);
    saveButton_->setAccessibilityIdentifier(QStringLiteral("persona-save"));
    navigationItem()->setRightBarButtonItem(saveButton_);
    auto* stack = new QVBoxLayout(view());
    stack->setContentsMargins(16, 16, 16, 12);
    stack->setSpacing(12);
    nameInput_ = new TextField;
    nameInput_->setPlaceholderText(QStringLiteral("名称"));
    nameInput_->setText(persona ? persona->name() : QString());
    nameInput_->setMinimumHeight(44);
    setAccessibilityIdentifier(nameInput_, QStringLiteral("persona-name"));
    // Connected after the initial text is set, and likewise for the mode and body below. changed()
    // uses the counter, the hint and the body input, which do not exist yet at this point, so a
    // signal sent during setup would reach missing widgets.
    QObject::connect(nameInput_, &QLineEdit::textChanged, this, [this] { changed(); });
    stack->addWidget(nameInput_);
    modeInput_ = new SegmentedControl({QStringLiteral("前置"), QStringLiteral("后置"), QStringLiteral("替换")});
    // A new persona, or one without a stored mode, starts as append. dirty() applies the same
    // default, and the two must agree or an untouched editor would count as edited.
    const QString current = persona && !persona->mode().isEmpty() ? persona->mode() : QStringLiteral("append");
    // An unknown mode gives an index of -1, which is raised to 0, so the control always has a
    // selection.
    modeInput_->setSelectedIndex(std::max<int>(0, int(kModes.indexOf(current))));
    modeInput_->setMinimumHeight(36);
    setAccessibilityIdentifier(modeInput_, QStringLiteral("persona-mode"));
    modeInput_->onChange = [weak](int) { if (weak) weak->changed(); };
    stack->addWidget(modeInput_);
    modeHint_ = new Label;
    modeHint_->setTextStyle(TextStyle::Footnote);
    modeHint_->setTextColor(Color::secondaryLabel());
    modeHint_->setNumberOfLines(0);
    stack->addWidget(modeHint_);
    auto* options = new Button(QStringLiteral("描述、回复前缀与本地自检 ›"));
    options->setConfiguration(Button::Configuration::Plain);
    options->setMinimumHeight(44);
    setAccessibilityIdentifier(options, QStringLiteral("persona-options"));
    options->onTap = [weak] { if (weak) weak->showOptions(); };
    stack->addWidget(options);
    counter_ = new Label;
    counter_->setTextStyle(TextStyle::Footnote);
    counter_->setTextColor(Color::secondaryLabel());
    setAccessibilityIdentifier(counter_, QStringLiteral("persona-byte-count"));
    stack->addWidget(counter_);
    bodyInput_ = new QPlainTextEdit;
    bodyInput_->setPlainText(persona ? persona->body() : QString());
    setAccessibilityLabel(bodyInput_, QStringLiteral("人设正文，粘贴或输入"));
    setAccessibilityIdentifier(bodyInput_, QStringLiteral("persona-body"));
    QObject::connect(bodyInput_, &QPlainTextEdit::textChanged, this, [this] { changed(); });
    stack->addWidget(bodyInput_, 1);
    // Setup sent no change signals, so this call fills in the counter, the mode hint and the state
    // of the save button for the first time.
    changed();
}

// Falls back to prepend when the control is missing or its index lies outside kModes.
QString HVAIPersonaEdit::mode() const {
    const int i = modeInput_ ? modeInput_->selectedIndex() : -1;
    return i >= 0 && i < kModes.size() ? kModes[i] : QStringLiteral("prepend");
}

// Compares the inputs with the persona the editor was opened with, not with a record of edits.
// Typing a word and deleting it again leaves the editor unedited. For a new persona the comparison
// is against empty text and the append mode.
bool HVAIPersonaEdit::dirty() const {
    const QVariantMap json = persona ? persona->JSON() : QVariantMap();
    for (const QString& key : kDetailKeys)
        if (fw::Str(details_, key) != fw::Str(json, key)) return true;
    const QString personaMode = persona && !persona->mode().isEmpty() ? persona->mode() : QStringLiteral("append");
    return nameInput_->text() != (persona ? persona->name() : QString()) ||
           bodyInput_->toPlainText() != (persona ? persona->body() : QString()) || mode() != personaMode;
}

// These read widgets created in viewDidLoad, so they may be called only after it has run.
QString HVAIPersonaEdit::counterText() const { return counter_->text(); }
QString HVAIPersonaEdit::modeHint() const { return modeHint_->text(); }
bool HVAIPersonaEdit::saveEnabled() const { return saveButton_->isEnabled(); }

void HVAIPersonaEdit::changed() {
    // Counts encoded bytes, not characters: "你好" is shown as 6 B.
    counter_->setText(QStringLiteral("正文 · %1 B（UTF-8）").arg(bodyInput_->toPlainText().toUtf8().size()));
    // Trimming serves only this test, so a name or body made of spaces cannot be saved. save()
    // passes the text on as typed.
    saveButton_->setEnabled(!nameInput_->text().trimmed().isEmpty() && !bodyInput_->toPlainText().trimmed().isEmpty());
    const QString m = mode();
    modeHint_->setText(m == QLatin1String("replace")   ? QStringLiteral("仅保留人设，替换 developer 提示层；工具 schema 保持不变。")
                       : m == QLatin1String("prepend") ? QStringLiteral("将正文放在 developer 提示层之前。")
                                                       : QStringLiteral("将正文放在 developer 提示层之后。"));
    const bool d = dirty();
    // While there are unsaved edits the sheet must not be dragged away. The presented controller
    // is normally the navigation controller, so the flag is set there as well, and it is lifted
    // again once the edits are undone.
    setModalInPresentation(d);
    if (navigationController()) navigationController()->setModalInPresentation(d);
}

void HVAIPersonaEdit::save() {
    fw::Error e;
    // Each detail is passed as a filled optional even when its text is empty, so a field the user
    // has cleared reaches the store as an empty string rather than as a missing value.
    const auto detail = [&](const char* key) { return std::optional<QString>(fw::Str(details_, QString::fromLatin1(key))); };
    if (!HVAIPersonaStore::shared().saveName(nameInput_->text(), bodyInput_->toPlainText(), mode(), detail("summary"),
                                             detail("replyPrefix"), detail("selfCheckCommand"), detail("selfCheckReply"),
                                             persona ? std::optional<QString>(persona->identifier()) : std::nullopt, &e)) {
        // On failure the sheet stays open with all inputs intact, so the user can try again.
        AIAlert(this, QStringLiteral("保存失败"), e.localizedDescription());
        return;
    }
    // The navigation controller is what was presented, so it is the one to dismiss. Without one,
    // the editor itself takes that role.
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true);
}

// Closes at once when nothing has changed and otherwise asks first. Since changed() blocks
// dismissal by dragging while edits exist, this question is the way out without saving.
void HVAIPersonaEdit::close() {
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    if (!dirty()) {
        sheet->dismiss(true);
        return;
    }
    auto* alert = new AlertController(QStringLiteral("放弃本次编辑？"), QString());
    alert->addAction({QStringLiteral("继续编辑"), AlertAction::Style::Cancel});
    QPointer<ViewController> weakSheet(sheet);
    alert->addAction({QStringLiteral("放弃"), AlertAction::Style::Destructive, [weakSheet] {
                          if (weakSheet) weakSheet->dismiss(true);
                      }});
    present(alert);
}

void HVAIPersonaEdit::showOptions() {
    auto* options = new HVAIPersonaOptions;
    // The page gets a copy of the draft, set before it is pushed because its viewDidLoad reads the
    // values. Edits come back only through completion.
    options->values = details_;
    QPointer<HVAIPersonaEdit> weak(this);
    options->completion = [weak](const QVariantMap& values) {
        if (!weak) return;
        // Replaces the draft as a whole, then changed() recomputes whether there are unsaved
        // edits. The store is not touched until save().
        weak->details_ = values;
        weak->changed();
    };
    if (navigationController()) navigationController()->pushViewController(options, true);
}

// ---- preview --------------------------------------------------------------

void HVAIPersonaPreview::viewDidLoad() {
    setTitle(QStringLiteral("预览注入结果"));
    // The preview is computed once, when the page loads, and is not refreshed while it stays open.
    // It combines the last recorded request with the current persona settings.
    const QVariantMap context = HVAIPersonaRequestPreviewContext();
    QVariantMap connection = fw::Dict(context, "connection");
    if (connection.isEmpty()) connection = HVAIConnections::effectiveForProject().value_or(QVariantMap());
    QString base = fw::Str(context, "developerPrompt");
    // Tests for the key and not for empty text: a recorded prompt that is empty is kept as it is,
    // and the installed source is asked only when no prompt was recorded. With neither, the base
    // stays empty.
    if (!context.contains("developerPrompt") && PreviewBase()) base = PreviewBase()();
    const QVariantMap preview = HVAIPersonaEngine::preview(base, HVAIPersonaStore::shared().snapshot(), connection);
    auto text = [&](const char* key, const char* fallback) {
        const QString v = fw::Str(preview, QString::fromLatin1(key));
        return v.isEmpty() ? QString::fromUtf8(fallback) : v;
    };
    auto number = [&](const char* key) { return QString::number(fw::Int(preview, QString::fromLatin1(key))); };
    // Filled by a single arg() call, so percent signs in a model or persona name are left alone.
    // One active persona gives, for example, "生效 1 项 · system 共 900 B · 人设正文 300 B" on the second
    // line.
    summary_ = QStringLiteral("%1 · %2\n生效 %3 项 · system 共 %4 B · 人设正文 %5 B")
                   .arg(text("model", "未选模型"), text("name", "未匹配配置"), number("activeCount"), number("byteCount"),
                        number("personaByteCount"));
    systemText_ = fw::Str(preview, "system");
    auto* stack = new QVBoxLayout(view());
    stack->setContentsMargins(16, 16, 16, 12);
    stack->setSpacing(12);
    Label* summary = PersonaLabel(summary_, TextStyle::Headline, Color::label());
    setAccessibilityIdentifier(summary, QStringLiteral("persona-preview-summary"));
    stack->addWidget(summary);
    // The note follows where the data came from: an empty context means that no request has been
    // recorded and the global connection was used.
    stack->addWidget(PersonaLabel(context.isEmpty()
                                      ? QStringLiteral("当前按全局连接预览；项目单独选择模型时，会在实际发送时重新匹配对应配置。")
                                      : QStringLiteral("基于最近一次请求的真实连接、developer 上下文与当前设置。修改从下一次发送生效。"),
                                  TextStyle::Footnote, Color::secondaryLabel()));
    auto* system = new QPlainTextEdit;
    system->setReadOnly(true);
    system->setPlainText(systemText_);
    system->setFont(monospacedSystemFont(13));
    setAccessibilityIdentifier(system, QStringLiteral("persona-preview-system"));
    stack->addWidget(system, 1);
    QPointer<HVAIPersonaPreview> weak(this);
    navigationItem()->setRightBarButtonItem(new BarButtonItem(QStringLiteral("复制全文"), [weak] { if (weak) weak->copyText(); }));
}

// Copies the kept engine result rather than reading the text back from the widget.
void HVAIPersonaPreview::copyText() { fw::sys::Pasteboard::general().setString(systemText_); }

ViewController* HVAIPersonaController() { return new HVAIPersonaList; }

}  // namespace hvai
