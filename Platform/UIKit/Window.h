#pragma once
// Window: the app's top-level window holding one root screen.
// `setRootViewController()` installs the root (the old root disappears),
// `makeKeyAndVisible()` shows the window. `setOverrideUserInterfaceStyle()`
// forces light or dark for everything in it; `setTintColor()` sets the tint
// that buttons and symbols use unless they carry their own. The default size
// is 1024 x 768 points (regular width); resize it to get compact width.
// `Window::key()` is the window made key last (the app has one). A change
// of the font-size setting in the user defaults rescales the text styles.

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/Style.h"
#include "Platform/UIKit/ViewController.h"

#include <QWidget>

namespace fw::ui {

class Window : public QWidget {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    ViewController* rootViewController() const { return root_.get(); }
    void setRootViewController(ViewController* vc);
    void makeKeyAndVisible();
    static Window* key();

    InterfaceStyle overrideUserInterfaceStyle() const { return interfaceStyleOverride(this); }
    void setOverrideUserInterfaceStyle(InterfaceStyle style);
    void setTintColor(const Color& color) { ui::setTintColor(this, color); }
    SizeClass horizontalSizeClass() const { return sizeClassForWidth(width()); }

signals:
    void sizeClassChanged();

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    Ref<ViewController> root_;
    SizeClass lastClass_ = SizeClass::Unspecified;
    fw::ScopedObserver defaultsObserver_;
    double fontSetting_ = 0;
};

}  // namespace fw::ui
