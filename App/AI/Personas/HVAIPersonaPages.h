#pragma once
// The persona screens: the library list with its master switch, status and
// search, the persona rows with their selection button and row actions, the
// rounded card row, the management page, the editor, the injection preview
// and the options page. Every value shown is read from the shared persona
// store and engine when a row is built. Main thread only.
#include "App/AI/Personas/HVAIPersona.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>

#include <functional>
#include <optional>

namespace fw::ui {
class SegmentedControl;
class TextField;
}
class QPlainTextEdit;

namespace hvai {

fw::ui::Color PersonaAccent();

// The rounded card row: the owner fills `surface`.
class HVPersonaCardCell : public QWidget {
    Q_OBJECT
public:
    explicit HVPersonaCardCell(QWidget* parent = nullptr);
    QWidget* surface() const { return surface_; }
    bool chosen = false;
    void updateSurface();
    double borderWidth() const { return chosen ? 1.2 : 0.5; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* surface_ = nullptr;
};

class HVAIPersonaList : public fw::ui::TableViewController {
    Q_OBJECT
public:
    HVAIPersonaList();
    void reload();
    const QList<HVAIPersona>& items() const { return items_; }
    void setQuery(const QString& q);
    void edit(const std::optional<HVAIPersona>& persona);
    void preview();
    void manage();
    // The prompt hub page; "查看本机提示词" there comes back to this list.
    void openPromptHub();
    QString statusText() const;

    int numberOfSections(fw::ui::TableView*) override { return 2; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    QWidget* viewForHeader(fw::ui::TableView*, int section) override;
    double heightForHeader(fw::ui::TableView*, int section) override { return section == 0 ? 5 : 52; }
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration leadingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    QWidget* stateCell();
    QWidget* rowCell(const HVAIPersona& persona, bool chosen, bool effective, bool recommended);
    QList<HVAIPersona> items_;
    QString query_;
    fw::ScopedObserver observer_;
};

class HVAIPersonaManagement : public fw::ui::TableViewController {
    Q_OBJECT
public:
    HVAIPersonaManagement();
    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return 4; }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
};

class HVAIPersonaOptions : public fw::ui::ViewController {
    Q_OBJECT
public:
    QVariantMap values;
    std::function<void(const QVariantMap&)> completion;
    fw::ui::TextField* field(const QString& key) const { return fields_.value(key); }
    void done();

protected:
    void viewDidLoad() override;

private:
    void changed();
    QMap<QString, fw::ui::TextField*> fields_;
};

class HVAIPersonaEdit : public fw::ui::ViewController {
    Q_OBJECT
public:
    std::optional<HVAIPersona> persona;
    QString mode() const;
    bool dirty() const;
    void save();
    void close();
    void showOptions();
    fw::ui::TextField* nameInput() const { return nameInput_; }
    QPlainTextEdit* bodyInput() const { return bodyInput_; }
    fw::ui::SegmentedControl* modeInput() const { return modeInput_; }
    QString counterText() const;
    QString modeHint() const;
    bool saveEnabled() const;

protected:
    void viewDidLoad() override;

private:
    void changed();
    QVariantMap details_;
    fw::ui::TextField* nameInput_ = nullptr;
    fw::ui::SegmentedControl* modeInput_ = nullptr;
    fw::ui::Label* modeHint_ = nullptr;
    fw::ui::Label* counter_ = nullptr;
    QPlainTextEdit* bodyInput_ = nullptr;
    fw::ui::BarButtonItem* saveButton_ = nullptr;
};

class HVAIPersonaPreview : public fw::ui::ViewController {
    Q_OBJECT
public:
    QString systemText() const { return systemText_; }
    QString summaryText() const { return summary_; }
    void copyText();

protected:
    void viewDidLoad() override;

private:
    QString systemText_;
    QString summary_;
};

// The library page for the settings hub (the caller pushes it).
fw::ui::ViewController* HVAIPersonaController();
// The text a persona preview starts from when no request has run yet (the
// run loop installs its developer prompt).
void HVAISetPersonaPreviewBase(std::function<QString()> base);

}  // namespace hvai
