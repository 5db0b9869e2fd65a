#pragma once
// The one-field entry sheet of the AI pages: a title, a hint and a
// multi-line field whose trimmed text goes to a save block on confirm.
// It never validates; each caller decides what an empty value means.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>

#include <functional>

namespace hvai {

class HVAIFieldSheet : public fw::ui::ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    QString className() const override { return QStringLiteral("HVAIFieldSheet"); }

    QString hint;
    QString value;
    bool secure = false;
    std::function<void(const QString&)> save;
    fw::ui::TextView* text() const { return text_; }
    fw::ui::TextField* secureText() const { return secureText_; }

    void submit();
    void close();

protected:
    void loadView() override;

private:
    QPointer<fw::ui::TextView> text_;
    QPointer<fw::ui::TextField> secureText_;  // secure entry hides what is typed
};

// Presents a field sheet in the app's navigation as a page sheet.
void EditField(fw::ui::ViewController* page, const QString& title, const QString& value, const QString& hint, bool secure,
               std::function<void(const QString&)> save);

}  // namespace hvai
