#pragma once
// The page that edits one model-provider connection: name, protocol, base
// URL, key, model, sign-in, transport options, balance and streamed usage.
// Every change is saved at once and the stored record read back.
// Main thread only.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/TableView.h"

#include <QVariantMap>

#include <memory>
#include <optional>

namespace hvai {

class HVAITransport;

QString HVProtocolTitle(const std::optional<QString>& protocolID);

class HVAIConnectionEditor : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIConnectionEditor(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIConnectionEditor"); }

    // The record being edited; the tests page records into this object.
    std::shared_ptr<QVariantMap> connection = std::make_shared<QVariantMap>();
    bool busy = false;

    // key: nullopt keeps the stored key, "" deletes it, text replaces it.
    void persist(const std::optional<QString>& key);
    void deleteConnection();
    void toolToggle(bool on);
    void streamUsageChanged(bool on);
    void changeHTTP(bool on, bool localOnly);
    void editCustomHeaders();
    void chooseProtocol(const QString& protocolID);
    void discoverModels();

    int numberOfSections(fw::ui::TableView*) override { return 5; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

private:
    bool oauth() const;
    void field(const QString& key, const QString& title, const QString& hint);
    void signInOrOut();
    std::shared_ptr<HVAITransport> transport_;
};

// The failure alert of a model-list request, with its copyable diagnostics.
void HVModelDiscoveryError(fw::ui::ViewController* page, const fw::Error& error);

}  // namespace hvai
