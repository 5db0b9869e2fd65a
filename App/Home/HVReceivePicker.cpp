/*
 * Shows a list of record maps that can be narrowed by typing, and builds the history of received
 * files on the same list. items holds the full set and filtered the rows on screen: searching
 * rebuilds the second from the first, and the table reads filtered alone. A tap hands the row's
 * map to the select callback, so the caller decides what follows. For the history, receipts are
 * scanned from disk on a background queue and then put in both lists on the main queue.
 */
#include "App/Home/HVReceivePicker.h"

#include "App/Home/HVReceiveController.h"

#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>

#include <algorithm>

using namespace fw::ui;

HVReceivePicker::HVReceivePicker(TableStyle style) : TableViewController(style) {}

void HVReceivePicker::viewDidLoad() {
    TableViewController::viewDidLoad();
    if (title().isEmpty()) setTitle(QStringLiteral("选择目标"));
    // Records set before the view loads get their rows here. Records that arrive later must be put
    // in filtered as well and followed by reload(), as the history does.
    filtered = items;
    search_ = new SearchController(this);
    search_->obscuresBackground = false;
    search_->onUpdate = [this](SearchController*) { updateSearchResults(); };
    navigationItem()->setSearchController(search_);
    tableView()->setDataSource(this);
    tableView()->reloadData();
}

void HVReceivePicker::reload() {
    if (isViewLoaded()) tableView()->reloadData();
}

void HVReceivePicker::updateSearchResults() {
    const QString text = search_ ? search_->text() : QString();
    if (text.isEmpty()) {
        filtered = items;
    } else {
        filtered.clear();
        // Filtering starts from items on each change, so deleting a character brings rows back.
        // The match is a case-insensitive substring: "lum" finds "Lumbra".
        for (const QVariant& item : items) {
            const QVariantMap m = item.toMap();
            // The presence of the key decides, not its content: a record with an empty name does
            // not fall back to title. cellForRow picks its text the same way, so the search
            // matches what the row shows.
            const QString name = m.contains(QStringLiteral("name")) ? fw::Str(m, QStringLiteral("name"))
                                                                   : fw::Str(m, QStringLiteral("title"));
            if (name.contains(text, Qt::CaseInsensitive)) filtered << item;
        }
    }
    reload();
}

TableCell HVReceivePicker::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap m = filtered.value(ip.row).toMap();
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.text = m.contains(QStringLiteral("name")) ? fw::Str(m, QStringLiteral("name")) : fw::Str(m, QStringLiteral("title"));
    cell.accessory = Accessory::DisclosureIndicator;
    if (history) {
        // receivedAt counts seconds while Qt takes milliseconds: 1700000000 becomes 1700000000000.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(fw::Num(m, QStringLiteral("receivedAt")) * 1000));
        cell.detail = QStringLiteral("%1 · %2 · %3")
                          .arg(fw::Str(m, QStringLiteral("detail")),
                               QLocale::system().formattedDataSize(qint64(fw::Num(m, QStringLiteral("bytes")))),
                               when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        cell.detailLines = 2;
        cell.symbol = QStringLiteral("doc");
        return cell;
    }
    const QString projectName = fw::Str(m, QStringLiteral("projectName"));
    const QString root = fw::Str(m, QStringLiteral("root"));
    cell.detail = !projectName.isEmpty() ? projectName : !root.isEmpty() ? QStringLiteral("本机项目") : QStringLiteral("普通会话");
    // The symbol follows root alone, so a record with a projectName but no root shows that name
    // beside the bubble.
    cell.symbol = root.isEmpty() ? QStringLiteral("bubble.left") : QStringLiteral("folder");
    return cell;
}

void HVReceivePicker::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (select && ip.row < filtered.size()) select(filtered.at(ip.row).toMap());
}

QVariantList HVIncomingReceipts(const QString& documents) {
    QVariantList kept;
    for (const QString& folderName : {fwk::kReceivedFolderName, QStringLiteral("Incoming")}) {
        const QString folder = QDir(documents).filePath(folderName);
        for (const QString& entry : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString dir = QDir(folder).filePath(entry);
            if (!fw::Files::isDirectory(dir)) continue;
            const QVariant parsed = fw::JSON::read(fw::Files::readFile(QDir(dir).filePath(QStringLiteral("receipt.json")), nullptr, 1 << 20));
            if (parsed.typeId() != QMetaType::QVariantMap) continue;
            QVariantMap record = parsed.toMap();
            const QVariant name = record.value(QStringLiteral("name"));
            // The id, numbers and texts are checked here so that the sort and cellForRow can read
            // them without checks of their own. A receipt that fails is skipped and the scan goes
            // on.
            if (!fwk::FWKDocumentUUID(record.value(QStringLiteral("id")))) continue;
            if (!fw::IsNumber(record.value(QStringLiteral("bytes"))) || !fw::IsNumber(record.value(QStringLiteral("receivedAt"))))
                continue;
            if (record.value(QStringLiteral("detail")).typeId() != QMetaType::QString ||
                record.value(QStringLiteral("kind")).typeId() != QMetaType::QString || name.typeId() != QMetaType::QString)
                continue;
            const QString file = name.toString();
            // The name has to be a bare file name, which keeps the path built from it in the
            // receipt's own folder: "a.ipa" passes, "sub/a.ipa" does not.
            if (file.isEmpty() || QFileInfo(file).fileName() != file || file.contains(QLatin1Char('/'))) continue;
            const QString path = QDir(dir).filePath(file);
            if (!fw::Files::isRegularFile(path)) continue;
            // Replaces a path stored in the receipt, so the record follows the documents folder
            // passed in.
            record.insert(QStringLiteral("path"), path);
            kept << record;
        }
    }
    // The sort is stable: receipts with equal times stay in scan order, those of the received
    // folder before those of Incoming.
    std::stable_sort(kept.begin(), kept.end(), [](const QVariant& a, const QVariant& b) {
        return fw::Num(a.toMap(), QStringLiteral("receivedAt")) > fw::Num(b.toMap(), QStringLiteral("receivedAt"));
    });
    return kept;
}

HVReceivePicker* HVIncomingHistory() {
    auto* picker = new HVReceivePicker(TableStyle::InsetGrouped);
    picker->setTitle(QStringLiteral("接收的文件"));
    picker->history = true;
    QPointer<HVReceivePicker> weak(picker);
    picker->select = [weak](const QVariantMap& receipt) {
        if (!weak || !weak->navigationController()) return;
        auto* page = new HVReceiveController(TableStyle::InsetGrouped);
        page->record = receipt;
        weak->navigationController()->pushViewController(page, true);
    };
    const QString documents = fwk::Docs();
    // The picker is returned empty and fills when the scan ends. The scan works on a copied path
    // and leaves the picker alone until it is back on the main queue, where the picker may be
    // gone.
    fw::DispatchQueue::global(fw::QoS::Utility).async([weak, documents] {
        const QVariantList receipts = HVIncomingReceipts(documents);
        fw::DispatchQueue::main().async([weak, receipts] {
            if (!weak) return;
            weak->items = receipts;
            weak->filtered = receipts;
            weak->reload();
        });
    });
    return picker;
}
