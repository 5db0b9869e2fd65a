#pragma once
// The small kit the git pages share: the form sheet HVGitForm (opened with
// Form, fields from Field and PATField), the guide header (GitGuide and
// FitGitGuide), bar buttons (Icon), the theme (Theme), the keyboard
// (DismissKeyboard), the two-button confirmation (Confirm) and the one-button
// alert (Alert). Everything here runs on the main thread.
//
// The pages sit below the app shell, so what they need of it (its themed
// navigation controller, tappable links in labels, the web renderer of the
// diff page) comes through HVGitPageServices, which the app installs at
// launch; unset entries fall back to what the kit can do alone.

#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/TableView.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <functional>

namespace fwk {

class HVGitDiff;

struct HVGitPageServices {
    // FWKNavigationController of the app shell around a root screen.
    std::function<fw::ui::NavigationController*(fw::ui::ViewController* root)> navigationController;
    // FWKEnableLinksInView: makes links in the labels below a view tappable.
    std::function<void(QWidget* view)> enableLinks;
    // The web view that draws a diff page's payload (GitDiff/index.html);
    // nothing: the page shows the note and the patch as plain text.
    std::function<QWidget*(HVGitDiff* page, const QVariantMap& payload)> diffView;
    // FWKHelpArticle: the chaptered article page (title, subtitle, symbol,
    // chapters {"title", "text", "links"}); nothing: a plain chapter list.
    std::function<fw::ui::ViewController*(const QString& title, const QString& subtitle, const QString& symbol,
                                          const QVariantList& chapters)>
        helpArticle;
};

void HVGitSetPageServices(HVGitPageServices services);
const HVGitPageServices& HVGitServices();
fw::ui::NavigationController* GitNavigationController(fw::ui::ViewController* root);
void GitEnableLinks(QWidget* view);

class HVGitForm : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVGitForm();
    QString className() const override { return QStringLiteral("HVGitForm"); }

    QVariantList specs;
    QList<QPointer<fw::ui::TextField>> fields;
    QString help;
    QString failureMessage;
    std::function<bool(const QStringList& values)> submit;
    std::function<void()> afterSubmit;

    // The bar buttons: "保存" submits, "取消" closes.
    void save();
    void cancel();
    // The trimmed field texts in field order.
    QStringList values() const;
    void setValue(int index, const QString& text);

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
};

HVGitForm* Form(fw::ui::ViewController* host, const QString& title, const QVariantList& specs, const QString& help,
                std::function<bool(const QStringList& values)> submit);
QVariantMap Field(const QString& title, const QString& value = {});
QVariantMap PATField(const QVariantMap* account);
void Theme(fw::ui::ViewController* vc);
fw::ui::BarButtonItem* Icon(const QString& symbol, const QString& label, std::function<void()> action);
void DismissKeyboard(QWidget* view);
void Confirm(fw::ui::ViewController* host, const QString& title, const QString& message, std::function<void()> action);
void Alert(fw::ui::ViewController* host, const QString& title, const QString& message);

// The top form of the navigation controller a page presents, if any.
HVGitForm* PresentedForm(fw::ui::ViewController* host);

class HVGitGuideView : public QWidget {
    Q_OBJECT
public:
    explicit HVGitGuideView(QWidget* parent = nullptr);
    double fittedWidth = -1;
    QString fittedCategory;
};

HVGitGuideView* GitGuide(const QString& title, const QStringList& steps);
void FitGitGuide(fw::ui::TableView* table);

// The access-token guide: the chapters of the bundle's GitHelp/PATGuide.json
// (one chapter telling what to do when it cannot be read) as an article.
QVariantList FWKGitPATGuideChapters();
fw::ui::ViewController* FWKGitPATGuideController();

// The date texts of the git pages in the device's locale.
QString GitDateText(double seconds, bool mediumTime);

}  // namespace fwk
