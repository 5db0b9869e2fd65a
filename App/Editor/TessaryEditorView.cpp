// The editor's screen: view loading, the six rows of its column, the tab
// row, the keyboard bar and keyboard tracking, the appearance life cycle and
// keeping the code text view in step with the editor's state.

#include "App/Build/SDKPreparation.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace fwk {

using fw::ui::Color;

namespace {

// The first entry is only a glyph for the tab key; symbol() turns it into four spaces. The others
// are inserted exactly as written here.
const QStringList kSymbols = {QStringLiteral("⇥"), QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("("),
                              QStringLiteral(")"), QStringLiteral(";"), QStringLiteral("\""), QStringLiteral("#")};

// Reads the size from the defaults on each call, so viewWillAppear can compare the result with the
// editor's font and notice a changed setting. A size of zero or less becomes 14.
QFont editorFont() {
    double size = fw::Defaults::standard().real(QStringLiteral("TessaryFont"));
    if (size <= 0) size = 14;
    return fw::ui::monospacedSystemFont(size);
}

// Places a child over a part of its parent on every resize (the hint over
// the bottom of the text area, the panel-wide button).
class Overlay : public QObject {
public:
    using Place = std::function<void(QWidget* parent)>;
    // The overlay is a child of the widget it watches and is deleted with it, which is why callers
    // use a bare new and keep no pointer. Objects that the place function captures have to live as
    // long as that parent.
    Overlay(QWidget* parent, Place place) : QObject(parent), place_(std::move(place)) { parent->installEventFilter(this); }

protected:
    // Returning false lets the parent handle the event as usual. Show is watched as well as
    // Resize, so the child is also placed when the parent appears. The cast holds because the
    // filter is installed on a QWidget parent alone.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) place_(static_cast<QWidget*>(watched));
        return false;
    }

private:
    Place place_;
};

QPushButton* iconButton(const QString& symbol, const QString& label) {
    auto* button = new QPushButton;
    button->setFlat(true);
    fw::ui::setTintColor(button, Color::secondaryLabel());
    // A symbol without a glyph falls back to the keyboard icon, so the button does not end up
    // blank.
    fw::ui::setSymbol(button, fw::ui::hasSymbolGlyph(symbol) ? symbol : QStringLiteral("keyboard"), 17);
    fw::ui::setAccessibilityLabel(button, label);
    return button;
}

}  // namespace

// ------------------------------------------------------------ view loading

void TessaryEditor::viewDidLoad() {
    // The order matters: the compiler controller and the build button exist before buildLayout,
    // and the widgets exist before chooseFirstFile, which may open a file and show its text in
    // them.
    TessaryApplyTheme(this);
    setTitle(ProjectName(root_));
    fw::ui::setBackgroundColor(view(), Color::systemBackground());
    editorVisible = false;

    // engine_ owns the controller; compiler is a plain pointer to the same object and is valid
    // only as long as engine_ keeps it.
    engine_ = std::make_unique<fw::build::CompilerController>();
    engine_->setView(this);
    compiler = engine_.get();
    compiler->importedProject = root_;
    compiler->lastBuild.clear();
    const QVariant remembered = fw::Defaults::standard().object(lastBuildKey());
    // The remembered path is resolved against the current documents folder: "out/App" becomes that
    // folder plus "/out/App". A value that is not a string leaves lastBuild empty, and then no
    // refresh is queued below.
    if (fw::IsString(remembered)) compiler->lastBuild = QDir(Docs()).filePath(remembered.toString());

    QPointer<TessaryEditor> self(this);
    auto* homeItem = fw::ui::BarButtonItem::withSymbol(QStringLiteral("house"), [self] {
        if (self) self->home();
    });
    homeItem->setAccessibilityLabel(QStringLiteral("返回项目列表"));
    navigationItem()->setLeftBarButtonItem(homeItem);
    buildButton = makeBuildButton();
    fw::ui::BarButtonItem* terminal = makeTerminalButton();
    auto* folder = fw::ui::BarButtonItem::withSymbol(QStringLiteral("folder"), [self] {
        if (self) self->files();
    });
    folder->setAccessibilityLabel(QStringLiteral("项目文件"));
    auto* more = fw::ui::BarButtonItem::withSymbol(QStringLiteral("ellipsis.circle"), [self] {
        if (self) self->menu();
    });
    more->setAccessibilityLabel(QStringLiteral("工程操作"));
    navigationItem()->setRightBarButtonItems({buildButton, terminal, folder, more});

    buildLayout();
    chooseFirstFile();
    updateLogVisibility();

    auto& center = fw::NotificationCenter::defaultCenter();
    // Both notifications go to keyboardChanged, which tells them apart by name. The registrations
    // are kept in observers_ along with the center they belong to.
    for (const QString& name : {kKeyboardWillChangeFrame, kKeyboardWillHide})
        observers_.emplace_back(center, center.addObserver(name, QVariant(), fw::NotificationCenter::Delivery::Main,
                                                           [self](const fw::Notification& n) {
                                                               if (self) self->keyboardChanged(n);
                                                           }));
    // Passing this as the context object makes Qt drop these connections when the editor is
    // destroyed, so the lambdas may capture this directly.
    connect(&fw::sys::Application::shared(), &fw::sys::Application::willResignActive, this, [this] { background(); });
    connect(&fw::sys::Application::shared(), &fw::sys::Application::didBecomeActive, this, [this] { recheckDisk(); });

    if (!compiler->lastBuild.isEmpty()) {
        // Keeps the editor until the first refresh has run.
        fw::DispatchQueue::main().async([self] {
            if (self) self->refreshBuild();
        });
    }
}

// The rows are added from top to bottom. Only the text area has a stretch factor; the others have
// fixed heights of 44, 32, 66, 48 and 26, together 216. In a view 800 high the text area gets 584,
// and a hidden row gives its height to the text area.
void TessaryEditor::buildLayout() {
    layout = new QWidget(view());
    auto* column = new QVBoxLayout(layout);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* outer = new QVBoxLayout(view());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(layout);

    // Positions and tabs are emptied here, before chooseFirstFile fills them again from the stored
    // workspace.
    documentPositions.clear();
    opened_.clear();
    column->addWidget(buildTabStrip());
    column->addWidget(buildMetadataPanel());
    column->addWidget(buildTextArea(), 1);
    column->addWidget(buildConsolePanel());
    column->addWidget(buildKeyboardBar());
    column->addWidget(buildStatusPanel());
}

QWidget* TessaryEditor::buildTabStrip() {
    auto* strip = new QWidget;
    strip->setFixedHeight(44);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    tabScroll = new QScrollArea;
    tabScroll->setFrameShape(QFrame::NoFrame);
    tabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row keeps its own width inside the scroll area instead of being squeezed into it, so
    // updateTabs has to call adjustSize after changing the tabs.
    tabScroll->setWidgetResizable(false);
    fw::ui::setBackgroundColor(tabScroll, Color::secondarySystemBackground());
    tabRow = new QWidget;
    tabRow->setObjectName(QStringLiteral("tabRow"));
    auto* tabs = new QHBoxLayout(tabRow);
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->setSpacing(0);
    tabScroll->setWidget(tabRow);
    row->addWidget(tabScroll, 1);
    closeAllButton = iconButton(QStringLiteral("xmark.square"), QStringLiteral("关闭全部文件标签"));
    closeAllButton->setFixedWidth(44);
    connect(closeAllButton, &QPushButton::clicked, this, [this] { closeAllFiles(); });
    row->addWidget(closeAllButton);
    return strip;
}

QWidget* TessaryEditor::buildMetadataPanel() {
    metadataPanel = new QWidget;
    metadataPanel->setFixedHeight(32);
    auto* row = new QHBoxLayout(metadataPanel);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    language = new fw::ui::Label(QStringLiteral("OBJECTIVE-C"));
    language->setFixedFont(9, fw::ui::FontWeight::Medium, true);
    language->setTextColor(Color::secondaryLabel());
    saved = new fw::ui::Label(QStringLiteral("已保存于本机"));
    saved->setFixedFont(10);
    saved->setNumberOfLines(1);
    // A long status is shortened with an ellipsis at its right end, since the row has a fixed
    // height and the label is limited to one line.
    saved->setLineBreakMode(Qt::ElideRight);
    saved->setTextColor(Color::secondaryLabel());
    saved->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(language);
    row->addStretch(1);
    row->addWidget(saved, 1);
    return metadataPanel;
}

QWidget* TessaryEditor::buildTextArea() {
    auto* area = new QWidget;
    area->setMinimumHeight(44);
    auto* fill = new QVBoxLayout(area);
    fill->setContentsMargins(0, 0, 0, 0);
    editor = new TessaryCodeTextView;
    editor->setFont(editorFont());
    editor->setWraps(true);
    editor->setAttribute(Qt::WA_InputMethodEnabled, true);
    fw::ui::setAccessibilityLabel(editor, QStringLiteral("源码编辑器"));
    fw::ui::setAccessibilityIdentifier(editor, QStringLiteral("TessaryCodeTextView"));
    fw::ui::setBackgroundColor(editor, Color::clear());
    fw::ui::setTextColor(editor, Color::label());
    fill->addWidget(editor);
    gutterStore_ = std::make_unique<TessaryGutter>();
    // gutterStore_ owns the gutter, while gutter and editor->lineNumbers only point to it. The
    // gutter in turn points to lineIndex, a member of this class, so it reads the current line
    // starts without being handed a copy.
    gutter = gutterStore_.get();
    gutter->textView = editor;
    gutter->index = &lineIndex;
    editor->lineNumbers = gutter;
    connect(editor, &QPlainTextEdit::textChanged, this, [this] { widgetTextChanged(); });
    // Both signals lead to the same handler: moving a caret without a selection changes the
    // position but not the selection. One user action may therefore run the handler twice, which
    // is harmless as it only reads the current range.
    connect(editor, &QPlainTextEdit::cursorPositionChanged, this, [this] { widgetSelectionChanged(); });
    connect(editor, &QPlainTextEdit::selectionChanged, this, [this] { widgetSelectionChanged(); });

    diagnosticHint = new fw::ui::Label(QString(), area);
    diagnosticHint->setNumberOfLines(2);
    diagnosticHint->setFixedFont(12, fw::ui::FontWeight::Medium);
    diagnosticHint->setTextColor(Color::systemRed());
    fw::ui::setBackgroundColor(diagnosticHint, Color::secondarySystemBackground());
    diagnosticHint->hide();
    // The hint floats over the text and is not part of the layout, so showing it does not move any
    // line. It leaves 48 at the left, 12 at the right and 8 below: in an area of 390 by 500 it
    // sits at x 48, y 452, with a width of 330.
    new Overlay(area, [this](QWidget* parent) {
        const int height = 40;
        diagnosticHint->setGeometry(48, parent->height() - 8 - height, std::max(0, parent->width() - 60), height);
        diagnosticHint->raise();
    });
    return area;
}

QWidget* TessaryEditor::buildConsolePanel() {
    consolePanel = new QWidget;
    consolePanel->setFixedHeight(66);
    consolePanel->setAutoFillBackground(true);
    fw::ui::setBackgroundColor(consolePanel, Color::secondarySystemBackground());
    auto* grid = new QHBoxLayout(consolePanel);
    grid->setContentsMargins(16, 10, 16, 10);
    grid->setSpacing(8);
    logIcon = new fw::ui::ImageView(QStringLiteral("terminal"), 15);
    logIcon->setFixedSize(15, 15);
    logIcon->setTint(TessaryGold());
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // Title and detail start from the stored feedback strings, so feedback set before the panel
    // existed is shown as well.
    logTitle = new fw::ui::Label(feedbackTitle_);
    logTitle->setFixedFont(13, fw::ui::FontWeight::Semibold);
    logTitle->setNumberOfLines(1);
    logDetail = new fw::ui::Label(feedbackDetail_);
    logDetail->setFixedFont(10, fw::ui::FontWeight::Regular, true);
    logDetail->setNumberOfLines(1);
    logDetail->setLineBreakMode(Qt::ElideRight);
    logDetail->setTextColor(Color::secondaryLabel());
    texts->addWidget(logTitle);
    texts->addWidget(logDetail);
    auto* chevron = new fw::ui::ImageView(QStringLiteral("chevron.up"), 13);
    chevron->setTint(Color::secondaryLabel());
    grid->addWidget(logIcon, 0, Qt::AlignTop);
    grid->addLayout(texts, 1);
    grid->addWidget(chevron);
    logButton = new QPushButton(consolePanel);
    logButton->setFlat(true);
    logButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    fw::ui::setAccessibilityLabel(logButton, QStringLiteral("展开构建日志"));
    // Without this policy Qt does not emit customContextMenuRequested, and the copy action below
    // would not run.
    logButton->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(logButton, &QPushButton::clicked, this, [this] { buildFeedback(); });
    // A long press (a right click or press-and-hold here) copies the detail.
    connect(logButton, &QWidget::customContextMenuRequested, this, [this] { copyBuildError(); });
    // The transparent button is stretched over the whole panel and raised above the icon and
    // labels, so a tap anywhere on the panel reaches it.
    new Overlay(consolePanel, [this](QWidget* parent) {
        logButton->setGeometry(parent->rect());
        logButton->raise();
    });
    return consolePanel;
}

QWidget* TessaryEditor::buildKeyboardBar() {
    auto* bar = new QWidget;
    bar->setFixedHeight(48);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(0);
    symbolScroll = new QScrollArea;
    symbolScroll->setFrameShape(QFrame::NoFrame);
    symbolScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    symbolScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* symbols = new QWidget;
    auto* symbolRow = new QHBoxLayout(symbols);
    symbolRow->setContentsMargins(0, 0, 0, 0);
    symbolRow->setSpacing(0);
    QPointer<TessaryEditor> self(this);
    for (const QString& symbolText : kSymbols) {
        auto* button = new QPushButton(symbolText);
        button->setFlat(true);
        button->setFixedSize(44, 44);
        fw::ui::setAccessibilityLabel(button, QStringLiteral("插入 ") + symbolText);
        connect(button, &QPushButton::clicked, button, [self, symbolText] {
            if (self) self->symbol(symbolText);
        });
        symbolRow->addWidget(button);
    }
    // The scroll area does not resize its content, so the strip needs its full size now: eight
    // buttons of 44 make 352. In a bar 390 wide, 210 remain after the left margin of 4 and the
    // icon group of 176, and the rest is reached by scrolling.
    symbols->adjustSize();
    symbolScroll->setWidget(symbols);
    row->addWidget(symbolScroll, 1);
    auto* group = new QWidget;
    // Four icons with equal stretch share 176, which gives 44 each, the same width as a symbol
    // button.
    group->setFixedWidth(176);
    auto* icons = new QHBoxLayout(group);
    icons->setContentsMargins(0, 0, 0, 0);
    icons->setSpacing(0);
    logToggleItem = iconButton(QStringLiteral("terminal"), QStringLiteral("显示构建日志"));
    connect(logToggleItem, &QPushButton::clicked, this, [this] { toggleLog(); });
    auto* snippets = iconButton(QStringLiteral("text.badge.plus"), QStringLiteral("代码片段与编辑操作"));
    connect(snippets, &QPushButton::clicked, this, [this] { suggestions(); });
    auto* find = iconButton(QStringLiteral("magnifyingglass"), QStringLiteral("查找与替换"));
    connect(find, &QPushButton::clicked, this, [this] { search(); });
    dismissKeyboardItem = iconButton(QStringLiteral("keyboard.chevron.compact.up"), QStringLiteral("展开键盘"));
    connect(dismissKeyboardItem, &QPushButton::clicked, this, [this] { toggleKeyboard(); });
    for (QPushButton* button : {logToggleItem.data(), snippets, find, dismissKeyboardItem.data()}) icons->addWidget(button, 1);
    row->addWidget(group);
    // Sets the button to its collapsed look, as the keyboard is not up when the bar is built.
    updateKeyboardButton(false);
    return bar;
}

QWidget* TessaryEditor::buildStatusPanel() {
    statusPanel = new QWidget;
    statusPanel->setFixedHeight(26);
    auto* row = new QHBoxLayout(statusPanel);
    row->setContentsMargins(16, 0, 16, 0);
    // Created empty; updateSdkLabel fills it each time the screen is about to appear.
    sdkLabel = new fw::ui::Label;
    sdkLabel->setFixedFont(11);
    sdkLabel->setTextColor(Color::secondaryLabel());
    position = new fw::ui::Label(QStringLiteral("行1·列1"));
    position->setFixedFont(11);
    position->setTextColor(Color::secondaryLabel());
    row->addWidget(sdkLabel);
    row->addStretch(1);
    row->addWidget(position);
    return statusPanel;
}

// ------------------------------------------------------------ first file

void TessaryEditor::chooseFirstFile() {
    // Picks the file to show first. A file named by a draft wins, then the workspace's selection,
    // then the first usable entry in "sources", then a source file in the root folder. With Main.m
    // in the manifest, List.m selected last time and a draft for Net.m, Net.m is opened.
    QString candidate;
    const QVariant sources = Config(root_).value(QStringLiteral("sources"));
    if (sources.typeId() == QMetaType::QVariantList)
        for (const QVariant& entry : sources.toList())
            if (fw::IsString(entry) && Child(root_, entry.toString())) {
                candidate = entry.toString();
                break;
            }
    if (candidate.isEmpty()) {
        static const QStringList kExtensions = {"x", "m", "xm", "mm", "c", "cpp"};
        // The listing is unsorted, so with several source files in the root, which one is taken
        // depends on the order the file system gives.
        for (const QString& name : QDir(root_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                                         QDir::Unsorted))
            if (kExtensions.contains(QFileInfo(name).suffix())) {
                candidate = name;
                break;
            }
    }
    // The draft is read into the member before openFile is called, so it is already there when the
    // file is opened.
    pendingDraft = FWKReadDraft(root_);
    auto draftFile = [this]() -> QString {
        const QVariant file = pendingDraft.value(QStringLiteral("file"));
        return fw::IsString(file) && Child(root_, file.toString()) ? file.toString() : QString();
    };
    if (!draftFile().isEmpty()) candidate = draftFile();
    if (const std::optional<WorkspaceState> state = FWKReadWorkspace(root_)) {
        // Restoring brings back the tabs, and the stored selection replaces the candidate even
        // when it is empty. That is why the draft is checked once more right after.
        restoreWorkspace(*state);
        candidate = state->selected;
    }
    if (!draftFile().isEmpty()) candidate = draftFile();
    if (!candidate.isEmpty()) openFile(candidate);
    // A candidate that cannot be shown (missing, too large, not UTF-8) has
    // already said so; the screen starts as the empty editor then.
    if (filename_.isEmpty()) showEmptyEditor();
}

// ------------------------------------------------------------ life cycle

void TessaryEditor::updateSdkLabel() {
    if (!sdkLabel) return;
    const QVariantMap manifest = Config(root_);
    const QString architecture = fw::IsString(manifest.value(QStringLiteral("cpuArchitecture")))
                                     ? manifest.value(QStringLiteral("cpuArchitecture")).toString()
                                     : QStringLiteral("arm64");
    QString sdk = QStringLiteral("?"), target = QStringLiteral("?");
    fw::Error error;
    if (const auto settings = fw::build::FWKSDKBuildSettings(manifest, fw::build::StandardDefaults(), &error)) {
        if (fw::IsString(settings->value(QStringLiteral("sdkVersion")))) sdk = fw::Str(*settings, QStringLiteral("sdkVersion"));
        if (fw::IsString(settings->value(QStringLiteral("deploymentTarget"))))
            target = fw::Str(*settings, QStringLiteral("deploymentTarget"));
    }
    sdkLabel->setText(QStringLiteral("%1 · SDK %2 · iOS %3+").arg(architecture, sdk, target));
}

void TessaryEditor::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    editorVisible = true;
    updateSdkLabel();
    if (fw::ui::NavigationController* nav = navigationController()) nav->setToolbarHidden(true);
    TessaryApplyTheme(this);
    // The font size may have been changed while another screen was in front. The font is set only
    // when it differs, and the text is then highlighted again.
    if (editor && editor->font() != editorFont()) {
        editor->setFont(editorFont());
        highlight();
    }
}

void TessaryEditor::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    editorVisible = true;
    // Files may have changed while another page, such as Git or the file list, covered the editor,
    // so the disk is compared each time the screen is back.
    recheckDisk();
    setTitle(ProjectName(root_));
    if (syntaxDeferred_) {
        // The flag is cleared before the pass runs, so if the pass has to be put off again, the
        // new request is not lost.
        syntaxDeferred_ = false;
        highlight();
    }
}

void TessaryEditor::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    editorVisible = false;
    // This raises the number that syntaxRevision_ points to, not the pointer, so whoever shares
    // the pointer sees the change. Together with highlightGeneration_ it marks the moment the
    // screen left.
    ++*syntaxRevision_;
    ++highlightGeneration_;
}

// The metadata row gives way only when the keyboard is up and the view is wider than high. At 844
// by 390 with the keyboard it is hidden; at 390 by 844 it stays. Comparing first avoids a needless
// new layout pass, which could lead back here.
void TessaryEditor::viewDidLayoutSubviews() {
    if (!metadataPanel) return;
    const bool hide = keyboardVisible && view()->width() > view()->height();
    if (metadataPanel->isHidden() != hide) metadataPanel->setHidden(hide);
}

void TessaryEditor::traitCollectionDidChange() {
    if (!isViewLoaded()) return;
    const bool dark = effectiveInterfaceStyle() == fw::ui::InterfaceStyle::Dark;
    // Trait changes that leave the light or dark style as it was do not cost a new highlighting
    // pass.
    if (dark != darkAppearance) {
        darkAppearance = dark;
        highlight();
    }
}

// ------------------------------------------------------------ text view sync

void TessaryEditor::showTextInView() {
    // Copies the model (text_ and selection) into the widget. syncing_ makes the widget's change
    // signals return early; without it, loading a file would be taken for typing.
    if (!editor) return;
    syncing_ = true;
    // Equal text is not set again, which keeps the undo history. After a real replacement the
    // history is cleared, so undo cannot bring the previous file's text into this one. The
    // selection follows last, as its range refers to the new text.
    if (editor->modelText() != text_) {
        editor->setModelText(text_);
        editor->document()->clearUndoRedoStacks();
    }
    editor->setSelectionRange(selection.location, selection.length);
    syncing_ = false;
    if (gutter) gutter->setNeedsDisplay();
}

// Sends only the selection to the widget. Since syncing_ silences the widget's own signals, the
// position label is updated by the direct call at the end.
void TessaryEditor::pushSelection() {
    if (!editor) return;
    syncing_ = true;
    editor->setSelectionRange(selection.location, selection.length);
    syncing_ = false;
    textViewDidChangeSelection();
}

void TessaryEditor::widgetTextChanged() {
    // Changes made by the editor itself, by highlighting or with no file open are not user input
    // and stop here.
    if (syncing_ || highlighting || filename_.isEmpty()) return;
    const QString text = editor->modelText();
    // Format changes of a highlighting pass report no new characters.
    if (text == text_) return;
    // The selection is taken from the widget before textViewDidChange runs, so that method sees a
    // caret that fits the new text. syncing_ is set around the call so that changes it makes to
    // the widget do not come back through this handler.
    const TessaryCodeTextView::ModelRange shown = editor->modelSelection();
    selection = {shown.location, shown.length};
    syncing_ = true;
    textViewDidChange(text);
    syncing_ = false;
}

void TessaryEditor::widgetSelectionChanged() {
    if (syncing_ || !editor) return;
    const TessaryCodeTextView::ModelRange shown = editor->modelSelection();
    selection = {shown.location, shown.length};
    textViewDidChangeSelection();
}

void TessaryEditor::textViewDidChangeSelection() {
    if (!position) return;
    if (filename_.isEmpty()) {
        position->setText(QStringLiteral("行0·列0"));
        return;
    }
    // The caret is limited to the text, since selection may briefly refer to a longer one. For
    // "ab\ncd" with the caret at 4, the line is 2, that line starts at 3 and the column is 2.
    // Columns count UTF-16 units, so a character outside the basic plane counts as two.
    const qsizetype caret = std::min<qsizetype>(std::max<qsizetype>(selection.location, 0), text_.size());
    const quint64 line = lineIndex.lineAt(quint64(caret));
    const QList<quint64> starts = lineIndex.starts();
    const quint64 lineStart = quint64(starts.size()) >= line && line > 0 ? starts[qsizetype(line - 1)] : 0;
    const quint64 column = quint64(caret) >= lineStart ? quint64(caret) - lineStart + 1 : 1;
    position->setText(QStringLiteral("行%1·列%2").arg(line).arg(column));
}

// ------------------------------------------------------------ tabs

void TessaryEditor::updateTabs() {
    if (!tabRow) return;
    auto* row = static_cast<QHBoxLayout*>(tabRow->layout());
    // The row is rebuilt from scratch. takeAt hands over the layout item but not its widget, so
    // the two are released separately.
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // A tab may be the sender of the tap that rebuilt the row.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    closeAllButton->setEnabled(!opened_.isEmpty());
    // The handlers below copy the path: the loop variable refers into opened_, and closing or
    // opening a file may change that list.
    QPointer<TessaryEditor> self(this);
    QWidget* current = nullptr;
    const QFont font = fw::ui::systemFont(13, fw::ui::FontWeight::Medium);
    for (const QString& path : opened_) {
        const bool isCurrent = path == filename_;
        auto* tab = new QWidget;
        tab->setAutoFillBackground(isCurrent);
        fw::ui::setBackgroundColor(tab, isCurrent ? Color::systemBackground() : Color::clear());
        auto* box = new QHBoxLayout(tab);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        const QString name = QFileInfo(path).fileName();
        auto* title = new QPushButton;
        title->setFlat(true);
        title->setFont(font);
        // The width is the text width plus 10, at least 64, and at most 92 for tabs that are not
        // current. A name measuring 40 gives 64; one measuring 120 gives 130 as the current tab
        // and 92 otherwise.
        int width = int(std::ceil(QFontMetrics(font).horizontalAdvance(name))) + 10;
        width = std::max(width, 64);
        if (!isCurrent) width = std::min(width, 92);
        title->setFixedWidth(width);
        // The 8 taken off matches the left padding in the style sheet, so the shortened name fits
        // the space that is really free.
        title->setText(QFontMetrics(font).elidedText(name, Qt::ElideRight, width - 8));
        title->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 0px 8px 8px; border: none; }"));
        fw::ui::setTextColor(title, isCurrent ? TessaryGold() : Color::secondaryLabel());
        fw::ui::setAccessibilityLabel(title, QStringLiteral("打开文件 ") + path);
        fw::ui::setAccessibilityValue(title, isCurrent ? QStringLiteral("当前文件") : QString());
        connect(title, &QPushButton::clicked, this, [self, path] {
            if (self) self->openFile(path);
        });
        auto* close = iconButton(QStringLiteral("xmark"), QStringLiteral("关闭文件标签 ") + path);
        close->setFixedWidth(44);
        connect(close, &QPushButton::clicked, this, [self, path] {
            if (self) self->closeFile(path);
        });
        box->addWidget(title);
        box->addWidget(close);
        if (isCurrent) {
            auto* underline = new QWidget(tab);
            underline->setAutoFillBackground(true);
            fw::ui::setBackgroundColor(underline, TessaryGold());
            // The underline is not in the tab's layout; the overlay keeps it on the lowest 2
            // pixels, 8 in from both sides.
            new Overlay(tab, [underline](QWidget* parent) {
                underline->setGeometry(8, parent->height() - 2, std::max(0, parent->width() - 16), 2);
            });
            current = tab;
        }
        tab->setFixedHeight(44);
        row->addWidget(tab);
    }
    // The row must have its new size before the scrolling below, because both the tab's place and
    // the row's width enter the calculation.
    tabRow->adjustSize();
    fw::ui::refreshStyle(tabRow);
    if (current) {
        const int mid = current->geometry().center().x();
        // Centers the current tab as far as the ends allow. With a tab middle at 500, a visible
        // width of 300 and a row of 700, the limit is 400 and the value 350. The lower bound of 0
        // also keeps the clamp range valid when the row is narrower than the strip.
        const int maxX = std::max(0, tabRow->width() - tabScroll->viewport()->width());
        tabScroll->horizontalScrollBar()->setValue(std::clamp(mid - tabScroll->viewport()->width() / 2, 0, maxX));
    }
}

// ------------------------------------------------------------ keyboard

void TessaryEditor::keyboardChanged(const fw::Notification& notification) {
    if (!isViewLoaded() || !view()->window() || !view()->isVisible()) return;
    // A keyboard raised for another field is ignored. Once the editor's keyboard counts as
    // visible, later changes are handled even without focus, so that its hiding is still noticed.
    if (!keyboardVisible && !(editor && editor->hasFocus())) return;
    bool visible = false;
    if (notification.name != kKeyboardWillHide) {
        const QRect frame = notification.userInfo.value(kKeyboardFrameEndKey).toRect();
        const QPoint topLeft = view()->mapFrom(view()->window(), frame.topLeft());
        const QRect local(topLeft, frame.size());
        const int height = view()->height();
        // The keyboard counts as up when it reaches the bottom edge and covers more than 40. In a
        // view 800 high, a frame from 500 to 800 counts; one from 770 to 800 does not, nor does a
        // floating one that ends at 600.
        visible = local.y() + local.height() >= height - 1 && local.y() < height - 40;
    }
    updateKeyboardButton(visible);
    // Has to be set before the two calls that follow, as viewDidLayoutSubviews reads it to decide
    // whether the metadata row is shown.
    keyboardVisible = visible;
    updateLogVisibility();
    statusPanel->setHidden(visible);
    viewDidLayoutSubviews();
    editor->viewport()->update();
}

void TessaryEditor::updateKeyboardButton(bool expanded) {
    if (!dismissKeyboardItem) return;
    const QString symbolName =
        expanded ? QStringLiteral("keyboard.chevron.compact.down") : QStringLiteral("keyboard.chevron.compact.up");
    fw::ui::setSymbol(dismissKeyboardItem, fw::ui::hasSymbolGlyph(symbolName) ? symbolName : QStringLiteral("keyboard"), 17);
    fw::ui::setAccessibilityLabel(dismissKeyboardItem, expanded ? QStringLiteral("收起键盘") : QStringLiteral("展开键盘"));
    fw::ui::setAccessibilityValue(dismissKeyboardItem, expanded ? QStringLiteral("已展开") : QStringLiteral("已收起"));
}

void TessaryEditor::toggleKeyboard() {
    if (!editor) return;
    // Hiding the keyboard goes through endEditing and so saves as well. Without an open file,
    // focus is not given, so the keyboard does not come up for the empty editor. The button then
    // follows the focus, and keyboardChanged sets it again from the real keyboard frame.
    if (editor->hasFocus()) endEditing();
    else if (!filename_.isEmpty()) editor->setFocus();
    updateKeyboardButton(editor->hasFocus());
}

// The result of save is dropped here. A caller that must not go on with unsaved text has to call
// save() itself and check it.
void TessaryEditor::endEditing() {
    if (editor) editor->clearFocus();
    save();
}

void TessaryEditor::symbol(const QString& symbolText) {
    if (filename_.isEmpty()) return;
    // The tab glyph is inserted as four spaces, so this key puts no tab character into the source.
    insertText(symbolText == QStringLiteral("⇥") ? QStringLiteral("    ") : symbolText);
}

}  // namespace fwk
