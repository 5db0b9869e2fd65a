#pragma once
// TessarySettings: the settings hub, the third tab of the root and the page
// the agent's open_settings action presents. Its sections and rows come
// from one constant table; a row opens a page, an external link, the
// feedback flow, or edits an appearance setting in place. The hub also
// keeps the in-memory feedback draft.
//
// Pages are looked up by row id in TessarySettingsPages(): a page row is
// shown when its page exists, so a subsystem that lands a settings page
// adds one entry there.

#include "Platform/UIKit/TableView.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class TessarySettings;
class QTimer;

// One section of the hub: its header and rows of [id, title, symbol, subtitle].
struct TessarySettingSection {
    QString title;
    QList<QStringList> rows;
};

const std::vector<TessarySettingSection>& TessarySettingSections();

// The page a row id opens, made fresh on each tap.
using TessarySettingsPageFactory = std::function<fw::ui::ViewController*(TessarySettings* hub)>;
const std::map<QString, TessarySettingsPageFactory>& TessarySettingsPages();

// Pages of other subsystems that home pages open besides the hub's rows;
// empty until that subsystem is built.
using TessaryPageFactory = std::function<fw::ui::ViewController*()>;
// The Linux environment management page (no session, no project root).
TessaryPageFactory TessaryLinuxEnvironmentPage();

// The web address of an external-link row (telegram, website, source), or
// empty for any other id. Each is a user default ("TessaryLink-" + id)
// with the publisher's address as its registered value.
QString TessaryExternalLink(const QString& id);

class TessarySettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessarySettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    ~TessarySettings() override;
    QString className() const override { return QStringLiteral("TessarySettings"); }

    // The row at a shown position ([id, title, symbol, subtitle]).
    QStringList rowAt(fw::ui::IndexPath ip) const;
    // Where the row of an id is shown, if it is.
    std::optional<fw::ui::IndexPath> indexPathOf(const QString& id) const;
    void tabBarPreferenceChanged(bool on);
    void reload();

    // Feedback: the draft lives as long as this hub.
    void showFeedback();
    void submitFeedback();
    void sendFeedbackQueue(const QVariantList& queue, int index, fw::ui::ViewController* progress);
    QString feedbackDraft;
    QList<QByteArray> feedbackPhotos;
    std::optional<QString> feedbackSentText;
    bool feedbackSubmitting = false;

    // Data source.
    int numberOfSections(fw::ui::TableView*) override { return int(shown_.size()); }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void choosePreference(const QString& id, fw::ui::IndexPath ip);
    void openLicense();
    // Looks up the hosts of the rows' addresses again; a row whose host
    // cannot be resolved is shown as unavailable.
    void checkHosts();
    // Shown sections: index into the table and the shown rows' indices.
    struct Shown {
        int section = 0;
        QList<int> rows;
    };
    std::vector<Shown> shown_;
};

// A new hub, as the agent's app action opens it.
TessarySettings* FWKTessarySettingsController();

// A read-only article page (licence and help texts): FWKHelpTextArticle.
fw::ui::ViewController* TessaryTextArticle(const QString& title, const QString& text);
