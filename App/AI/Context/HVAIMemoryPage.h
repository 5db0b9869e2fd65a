#pragma once
// The memory notes page and the plain-text note editor. The editor saves a
// note under the project transaction lock and only while the note still
// has the content it had when it was opened; with editing off it shows the
// text of a skill. Main thread only.
#include "Platform/UIKit/TableView.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QVariantList>

namespace fw::ui {
class TextView;
}

namespace hvai {

class HVAIAgentText : public fw::ui::ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;

    QString initial;
    QString root;
    QString noteID;
    QString expected;
    bool memory = false;
    fw::ui::TextView* text() const { return text_; }

    void save();
    void exportNote();

protected:
    void viewDidLoad() override;

private:
    QPointer<fw::ui::TextView> text_;
    QPointer<fw::ui::BarButtonItem> exportItem_;
};

class HVAIMemoryPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIMemoryPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped, QObject* parent = nullptr);

    QString root;
    QVariantList entries;
    fw::ui::SearchController* search() const { return search_; }

    void openNote(const QString& identifier);
    void openToday();
    void reload();

    // The list and editor titles of a note id.
    static QString listTitle(const QString& identifier, const QString& root);
    static QString editorTitle(const QString& identifier);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    QPointer<fw::ui::SearchController> search_;
};

}  // namespace hvai
