#pragma once
// TessaryValueEditor: edits one text value in a sheet (help text, a
// monospaced text area, "取消" and "完成"). It validates and stores nothing:
// the completion gets the text as typed once the sheet has closed.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>

#include <functional>

class TessaryValueEditor : public fw::ui::ViewController {
    Q_OBJECT
public:
    TessaryValueEditor();
    QString className() const override { return QStringLiteral("TessaryValueEditor"); }

    QString value;
    QString helpText;
    QPointer<fw::ui::TextView> input;
    std::function<void(const QString&)> completion;

    void cancel();
    void done();

    // Presents the editor over host the way every opener does: inside the
    // app's navigation controller, as a page sheet with a grabber.
    static void present(fw::ui::ViewController* host, TessaryValueEditor* editor);

protected:
    void viewDidLoad() override;
};
