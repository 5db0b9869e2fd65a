/*
 * Hosts a chat and an editor in one content widget and decides which of them is on show. The
 * switcher picks the target; changePage swaps a single page and layoutWorkspace rebuilds either
 * arrangement, and both then record the active child and mirror its bar buttons. Resizes arrive
 * through an event filter and flip the arrangement at the width limit. setChat and setEditor
 * merely store a child, which is attached when first shown, while replaceEditor also updates a
 * loaded view.
 */
#include "App/Editor/HVAIProjectWorkspace.h"

#include "App/Editor/EditorServices.h"
#include "App/Editor/TessaryEditor.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Style.h"

#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace fwk {

namespace {

constexpr int kSideBySideWidth = 840;

// Reports size changes of a plain widget. The watched widget is its parent and deletes it, so
// nobody else keeps a pointer to it; the filter returns false so that the widget still handles the
// event itself.
class LayoutWatch : public QObject {
public:
    LayoutWatch(QWidget* watched, std::function<void()> run) : QObject(watched), run_(std::move(run)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) run_();
        return false;
    }

private:
    std::function<void()> run_;
};

// The container's bar shows the active child's right buttons: stand-ins
// that tap the child's own items (those stay owned by the child).
void mirrorRightItems(fw::ui::NavigationItem* into, fw::ui::ViewController* from) {
    QList<fw::ui::BarButtonItem*> mirrored;
    if (from)
        for (fw::ui::BarButtonItem* item : from->navigationItem()->rightBarButtonItems()) {
            QPointer<fw::ui::BarButtonItem> original(item);
            auto* copy = new fw::ui::BarButtonItem(item->title(), [original] {
                if (original) original->trigger();
            });
            copy->setSymbol(item->symbol());
            copy->setAccessibilityLabel(item->accessibilityLabel());
            copy->setAccessibilityIdentifier(item->accessibilityIdentifier());
            copy->setMenu(item->menu());
            mirrored << copy;
        }
    into->setRightBarButtonItems(mirrored);
}

}  // namespace

HVAIProjectWorkspace::HVAIProjectWorkspace() = default;
HVAIProjectWorkspace::~HVAIProjectWorkspace() = default;

void HVAIProjectWorkspace::setChat(fw::ui::ViewController* chat) { chat_ = chat; }

void HVAIProjectWorkspace::setEditor(fw::ui::ViewController* editor) { editor_ = editor; }

void HVAIProjectWorkspace::replaceEditor(fw::ui::ViewController* editor) {
    if (editor == editor_.get()) return;
    // Holds the old editor until the function returns, since active_ and editor_ both let go of it
    // below.
    const fw::ui::Ref<fw::ui::ViewController> old = editor_;
    if (old && old->parentViewController() == this) {
        hide(old.get());
        old->setParentViewController(nullptr);
    }
    // The leaving editor must not stay active: active_ holds a reference to it and would keep
    // supplying the page and the bar buttons.
    if (active_.get() == old.get()) active_ = nullptr;
    editor_ = editor;
    if (isViewLoaded()) layoutWorkspace();
}

bool HVAIProjectWorkspace::save() {
    if (auto* editor = qobject_cast<TessaryEditor*>(editor_.get())) return editor->save();
    return true;
}

// Before the view is loaded there is no switcher and the answer is the chat. The result is null
// when the chosen child has not been set, which show and mirrorRightItems accept.
fw::ui::ViewController* HVAIProjectWorkspace::target() const {
    return switcher_ && switcher_->selectedIndex() != 0 ? editor_.get() : chat_.get();
}

QList<fw::ui::ViewController*> HVAIProjectWorkspace::visibleChildren() const {
    QList<fw::ui::ViewController*> shown;
    if (sideBySide_) {
        if (editor_) shown << editor_.get();
        if (chat_) shown << chat_.get();
    } else if (active_) {
        shown << active_.get();
    }
    return shown;
}

void HVAIProjectWorkspace::viewDidLoad() {
    // The app's theme: the chat page takes it from here.
    TessaryApplyTheme(this);
    fw::ui::setBackgroundColor(view(), fw::ui::Color::systemBackground());
    switcher_ = new fw::ui::SegmentedControl({QStringLiteral("会话"), QStringLiteral("编辑器")});
    switcher_->setSelectedIndex(0);
    switcher_->setFixedSize(164, 32);
    // Connected after the first index is set, so that setting it cannot run changePage while
    // content_ is still missing.
    switcher_->onChange = [this](int) { changePage(); };
    navigationItem()->setTitleView(switcher_);
    auto* column = new QVBoxLayout(view());
    column->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("workspaceContent"));
    column->addWidget(content_);
    new LayoutWatch(content_, [this] { viewDidLayoutSubviews(); });
    // sideBySide_ is still false here, so the chat goes up as a single page; a wide screen gets
    // both pages at the first layout pass that measures it.
    changePage();
}

void HVAIProjectWorkspace::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    mirrorRightItems(navigationItem(), active_.get());
    syncChatAppearance();
}

void HVAIProjectWorkspace::attach(fw::ui::ViewController* child) {
    if (child && child->parentViewController() != this) child->setParentViewController(this);
}

void HVAIProjectWorkspace::show(fw::ui::ViewController* child) {
    if (!child) return;
    attach(child);
    QWidget* childView = child->view();
    // A child that is already placed and visible is left alone, otherwise it would be told a
    // second time that it appears.
    if (childView->parentWidget() == content_ && childView->isVisible()) return;
    // The child gets appearance calls only while the container itself is on screen; off screen its
    // view is just put in place.
    const bool appearing = isVisible();
    if (appearing) child->beginAppearance(true, false);
    // Qt hides a widget when its parent changes, so show has to follow this call.
    childView->setParent(content_);
    childView->setGeometry(content_->rect());
    childView->show();
    if (appearing) child->endAppearance();
}

void HVAIProjectWorkspace::hide(fw::ui::ViewController* child) {
    if (!child || !child->isViewLoaded() || child->view()->parentWidget() != content_) return;
    const bool appearing = isVisible();
    if (appearing) child->beginAppearance(false, false);
    child->view()->hide();
    // Without this parent the view is no longer deleted along with content_, and the next show
    // sees that it must place it again.
    child->view()->setParent(nullptr);
    if (appearing) child->endAppearance();
}

void HVAIProjectWorkspace::placeSideBySide() {
    if (!content_ || !editor_ || !chat_) return;
    const int w = content_->width(), h = content_->height();
    // At width 1000 the editor takes 540, one column stays free where the separator colour of
    // content_ shows through, and the chat gets 459 from x = 541.
    const int e = int(std::floor(w * 0.54));
    editor_->view()->setGeometry(0, 0, e, h);
    chat_->view()->setGeometry(e + 1, 0, std::max(0, w - e - 1), h);
}

void HVAIProjectWorkspace::viewDidLayoutSubviews() {
    if (!content_) return;
    const bool wide = view()->width() >= kSideBySideWidth && horizontalSizeClass() == fw::ui::SizeClass::Regular;
    if (wide != sideBySide_) {
        // Set before the rebuild, because layoutWorkspace reads it to choose the arrangement.
        // Resizes that do not cross the limit skip the rebuild and only set geometry.
        sideBySide_ = wide;
        layoutWorkspace();
    }
    if (wide) placeSideBySide();
    else if (active_ && active_->isViewLoaded()) active_->view()->setGeometry(content_->rect());
}

void HVAIProjectWorkspace::layoutWorkspace() {
    if (!content_) return;
    navigationItem()->setTitleView(switcher_);
    if (sideBySide_) {
        show(editor_.get());
        show(chat_.get());
        active_ = target();
        mirrorRightItems(navigationItem(), active_.get());
        syncChatAppearance();
        fw::ui::setBackgroundColor(content_, fw::ui::Color::separator());
        placeSideBySide();
        return;
    }
    fw::ui::ViewController* wanted = target();
    for (fw::ui::ViewController* child : {editor_.get(), chat_.get()})
        if (child && child != wanted) hide(child);
    show(wanted);
    active_ = wanted;
    mirrorRightItems(navigationItem(), active_.get());
    syncChatAppearance();
    fw::ui::setBackgroundColor(content_, fw::ui::Color::systemBackground());
}

void HVAIProjectWorkspace::changePage() {
    // Both children are on show already, so the switcher only changes which one is active and
    // whose buttons the bar mirrors; no save is needed because the editor does not leave.
    if (sideBySide_) {
        layoutWorkspace();
        return;
    }
    fw::ui::ViewController* wanted = target();
    if (wanted == active_.get() && wanted && wanted->isViewLoaded() && wanted->view()->parentWidget() == content_) return;
    // The editor page is left only after a successful save. On failure the switcher returns to
    // index 1 and the editor stays; should that assignment trigger changePage again, the target
    // equals the active page and the check above ends it.
    if (active_ && active_.get() == editor_.get() && wanted != editor_.get() && !save()) {
        switcher_->setSelectedIndex(1);
        return;
    }
    if (active_ && active_.get() != wanted) hide(active_.get());
    show(wanted);
    active_ = wanted;
    setTitle(QString());
    navigationItem()->setTitleView(switcher_);
    mirrorRightItems(navigationItem(), active_.get());
    navigationItem()->setLeftBarButtonItems({});
    navigationItem()->setBackButtonTitle(QStringLiteral("AI 会话"));
    syncChatAppearance();
}

void HVAIProjectWorkspace::showEditor() {
    // The switcher is created in viewDidLoad, so the view must be loaded before the index is set.
    loadViewIfNeeded();
    switcher_->setSelectedIndex(1);
    changePage();
}

}  // namespace fwk
