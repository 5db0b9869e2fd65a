#pragma once
// The screen that shows a project's editor and the AI chat of one session
// together: one page at a time with a switcher in the navigation bar on a
// narrow screen, side by side (editor left) from 840 points wide in the
// regular size class.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>

namespace fwk {

class HVAIProjectWorkspace : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVAIProjectWorkspace();
    ~HVAIProjectWorkspace() override;
    QString className() const override { return QStringLiteral("HVAIProjectWorkspace"); }

    fw::ui::ViewController* chat() const { return chat_.get(); }
    void setChat(fw::ui::ViewController* chat);
    fw::ui::ViewController* editor() const { return editor_.get(); }
    void setEditor(fw::ui::ViewController* editor);
    // Hands the container to another editor of the project: the old one
    // leaves it (its view and its parent link), the new one takes its page.
    void replaceEditor(fw::ui::ViewController* editor);
    fw::ui::ViewController* active() const { return active_.get(); }
    fw::ui::SegmentedControl* switcher() const { return switcher_; }
    QWidget* content() const { return content_; }
    bool sideBySide() const { return sideBySide_; }

    // The editor's save when it has one; otherwise true.
    bool save();
    void showEditor();
    void changePage();
    void layoutWorkspace();
    // Where the system draws the chat under a transparent navigation bar
    // (its glass design), the container takes the shown child's bar
    // appearances and lets the chat's content start under the bar. The
    // screen kit has one opaque bar, as the systems before that design do,
    // and chooses their fallbacks (see FWKGlassEffect): the container keeps
    // its own bar and its content always starts below it, so there is
    // nothing to copy.
    void syncChatAppearance() {}

    QList<fw::ui::ViewController*> visibleChildren() const override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    fw::ui::ViewController* target() const;
    void attach(fw::ui::ViewController* child);
    void show(fw::ui::ViewController* child);
    void hide(fw::ui::ViewController* child);
    void placeSideBySide();

    fw::ui::Ref<fw::ui::ViewController> chat_;
    fw::ui::Ref<fw::ui::ViewController> editor_;
    fw::ui::Ref<fw::ui::ViewController> active_;
    QPointer<fw::ui::SegmentedControl> switcher_;
    QPointer<QWidget> content_;
    bool sideBySide_ = false;
};

}  // namespace fwk
