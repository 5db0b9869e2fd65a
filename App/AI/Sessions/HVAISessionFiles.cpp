/*
 * Lists the files of one session in a table and opens, previews or shares them. refresh() asks the
 * resource index for entries on a background queue, filter() narrows them to the rows, and the
 * table callbacks read only those rows. Opening a folder or a granted directory pushes a further
 * page of the same class that carries the session, grant, boundary and locate callback along. The
 * factory functions and openEntry() must set those fields before the page loads, because
 * viewDidLoad() chooses the title, header and buttons from them.
 */
#include "App/AI/Sessions/HVAISessionFiles.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Context/HVAISessionResourceIndex.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// Index 0 means no category filter. The other titles are compared as text with the "source" of an
// entry, so they must stay equal to the strings the resource index writes there.
const QStringList kCategoryTitles{"全部", "附件", "生成", "头文件", "构建", "项目"};

// Takes the place of a service's own error when no directory grant service is installed, so that
// the alert still has a message.
fw::Error GrantsMissing() { return fw::Error(QStringLiteral("HVAIAttachments"), 1, QStringLiteral("目录授权不可用")); }

}  // namespace

HVAISessionFiles* HVAISessionFilesController(const QVariantMap& session, const QString& projectRoot) {
    auto* page = new HVAISessionFiles();
    page->session = session;
    page->projectRoot = projectRoot;
    return page;
}

HVAISessionFiles* HVAISessionFilesControllerWithNavigation(const QVariantMap& session, const QString& projectRoot,
                                                           std::function<void(const QString&)> locate) {
    auto* page = HVAISessionFilesController(session, projectRoot);
    page->locateMessage = std::move(locate);
    return page;
}

HVAISessionFiles::HVAISessionFiles() : TableViewController(TableStyle::InsetGrouped) {}

// An id of 0 means viewDidLoad() never ran and there is nothing to remove.
HVAISessionFiles::~HVAISessionFiles() {
    if (observer_) fw::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void HVAISessionFiles::viewDidLoad() {
    tableView()->setDataSource(this);
    // The notification may arrive after the page is gone; the QPointer is then null and the
    // handler returns.
    QPointer<HVAISessionFiles> self(this);
    observer_ = fw::NotificationCenter::defaultCenter().addObserver(
        HVAISessionRemoteDidChange, QVariant(), fw::NotificationCenter::Delivery::Main, [self](const fw::Notification& n) {
            if (!self) return;
            // A session without a storage project counts as "general", the same fallback refresh()
            // uses. Without it such a session would never match a notification that names
            // "general".
            const QString project = Str(self->session, QStringLiteral("storageProjectID"));
            if (Str(n.userInfo, QStringLiteral("sessionID")) == Str(self->session, QStringLiteral("id")) &&
                Str(n.userInfo, QStringLiteral("projectID")) == (project.isEmpty() ? QStringLiteral("general") : project))
                self->refresh();
        });
    setTitle(directory ? HVAIAttachmentFolderName(*directory) : QStringLiteral("会话文件"));
    search = new SearchController(this);
    search->obscuresBackground = false;
    search->searchBar()->setPlaceholderText(directory ? QStringLiteral("搜索当前文件夹") : QStringLiteral("搜索名称、来源或类型"));
    search->onUpdate = [this](SearchController*) { filter(); };
    navigationItem()->setSearchController(search);
    refreshButton = AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新文件"), [this] { refresh(); });
    // Only the top page offers categories. Inside a folder "category" stays empty, so filter()
    // applies just the search text there.
    if (!directory) {
        categories = new SegmentedControl(kCategoryTitles);
        categories->setSelectedIndex(0);
        categories->onChange = [this](int) { categoryChanged(); };
        auto* header = new QWidget;
        header->setObjectName(QStringLiteral("HVAISessionCategoryHeader"));
        header->setFixedHeight(46);
        auto* layout = new QVBoxLayout(header);
        layout->setContentsMargins(12, 6, 12, 6);
        layout->addWidget(categories);
        tableView()->setTableHeaderView(header);
    }
    // Only pages opened under a grant get the second button, which shows the grant entry itself in
    // the attachment preview.
    if (!directoryGrant.isEmpty()) {
        auto* manage = AIBar(QStringLiteral("folder.badge.minus"), QStringLiteral("管理目录授权"), [this] {
            if (navigationController()) navigationController()->pushViewController(HVAISentAttachmentPreview(directoryGrant));
        });
        navigationItem()->setRightBarButtonItems({refreshButton, manage});
    } else {
        navigationItem()->setRightBarButtonItem(refreshButton);
    }
    refresh();
}

void HVAISessionFiles::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    // Files can change while another page is in front, so the list is read again on return. If an
    // earlier refresh is still running, the generation count drops its result.
    refresh();
}

// Passes at once for a page without a grant. Otherwise it asks the installed service and shows the
// alert itself, so callers only have to stop on false. With no service installed, the comma
// expression fills in the error and yields false.
bool HVAISessionFiles::validateGrant() {
    if (directoryGrant.isEmpty()) return true;
    fw::Error error;
    const auto& services = HVAIDirectoryGrants();
    const bool ok = services.validate ? services.validate(directoryGrant, &error) : (error = GrantsMissing(), false);
    if (!ok) AIAlert(this, QStringLiteral("目录不可访问"), error.message);
    return ok;
}

void HVAISessionFiles::refresh() {
    // A refused grant empties the list, so names read earlier from that directory do not stay on
    // screen.
    if (!directoryGrant.isEmpty() && !validateGrant()) {
        items.clear();
        filter();
        return;
    }
    // Each refresh takes a new number and only the newest may deliver. If refreshes 4 and 5
    // overlap and 4 finishes last, 4 no longer equals refreshGeneration and its entries are
    // dropped. The button comes back on with the newest result only.
    const quint64 mine = ++refreshGeneration;
    if (refreshButton) refreshButton->setEnabled(false);
    QPointer<HVAISessionFiles> self(this);
    // The fields are copied on the calling thread, so the worker never reads the page while it may
    // change or be destroyed. The page is touched again only back on the main queue.
    const QVariantMap record = session;
    const QString root = projectRoot;
    const auto folder = directory;
    const QString limit = boundary;
    const QString message = sourceMessageID;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, mine, record, root, folder, limit, message] {
        QVariantMap source = record;
        const QString id = Str(record, QStringLiteral("id"));
        if (!id.isEmpty()) {
            QString project = Str(record, QStringLiteral("storageProjectID"));
            if (project.isEmpty()) project = QStringLiteral("general");
            // The stored session replaces the page's copy only if its revision is higher: with 3
            // here and 4 in the store the stored one is indexed, with 3 and 3 the page's copy is
            // kept. The "session" field itself is left as it was.
            if (const auto stored = HVAISessions::loadSession(id, project);
                stored && fw::Num(*stored, QStringLiteral("remoteRevision")) > fw::Num(record, QStringLiteral("remoteRevision")))
                source = *stored;
        }
        // Empty strings stand for "not set" in this class, while the index takes an absent
        // optional for that, hence the conversion.
        const QVariantList entries = HVAISessionResourceIndex(source, root, folder, limit.isEmpty() ? std::nullopt : std::optional<QString>(limit),
                                                              message.isEmpty() ? std::nullopt : std::optional<QString>(message));
        fw::DispatchQueue::main().async([self, mine, entries] {
            if (!self || self->refreshGeneration != mine) return;
            self->items = entries;
            if (self->refreshButton) self->refreshButton->setEnabled(true);
            self->filter();
        });
    });
}

void HVAISessionFiles::categoryChanged() {
    const int index = categories ? categories->selectedIndex() : 0;
    category = index <= 0 ? QString() : kCategoryTitles.value(index);
    filter();
}

// Rebuilds the rows from "items" without touching the disk, so it can run on each keystroke. An
// entry must pass both the category and the search text.
void HVAISessionFiles::filter() {
    const QString query = search ? search->text() : QString();
    filtered.clear();
    for (const QVariant& v : items) {
        const QVariantMap entry = v.toMap();
        if (!category.isEmpty() && Str(entry, QStringLiteral("source")) != category) continue;
        // The three fields are searched as one line, so typing a source or a type finds entries
        // whose name does not contain it.
        const QString haystack = QStringList{Str(entry, QStringLiteral("name")), Str(entry, QStringLiteral("category")), Str(entry, QStringLiteral("source"))}
                                     .join(QLatin1Char(' '));
        if (!query.isEmpty() && !haystack.contains(query, Qt::CaseInsensitive)) continue;
        filtered.append(entry);
    }
    if (filtered.isEmpty()) {
        auto* label = new Label(QStringLiteral("暂无匹配的会话文件"));
        label->setAlignment(Qt::AlignCenter);
        label->setObjectName(QStringLiteral("session-files-empty"));
        tableView()->setBackgroundView(label);
    } else {
        tableView()->setBackgroundView(nullptr);
    }
    tableView()->reloadData();
}

TableCell HVAISessionFiles::cellForRow(TableView*, IndexPath ip) {
    // value() gives an empty entry for a row beyond the list, so a late request cannot read out of
    // bounds.
    const QVariantMap entry = filtered.value(ip.row).toMap();
    QString detail = Str(entry, QStringLiteral("category"));
    if (detail.isEmpty()) detail = QStringLiteral("文件");
    const bool folder = fw::Flag(entry, QStringLiteral("folder"));
    // Only entries with a local path show a size, and folders show the word for folder in its
    // place.
    if (!Str(entry, QStringLiteral("localPath")).isEmpty())
        detail += QStringLiteral(" · ") + (folder ? QStringLiteral("文件夹") : fw::FormatByteCount(qint64(fw::Num(entry, QStringLiteral("bytes")))));
    const double modified = fw::Num(entry, QStringLiteral("modified"));
    // "modified" is in seconds and Qt wants milliseconds: 1.5 becomes 1500. Zero or a missing
    // value leaves the time line out.
    if (modified > 0) {
        QString label = Str(entry, QStringLiteral("timeLabel"));
        if (label.isEmpty()) label = QStringLiteral("修改于");
        detail += QLatin1Char('\n') + label + QLatin1Char(' ') +
                  QDateTime::fromMSecsSinceEpoch(qint64(modified * 1000)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    // A granted directory is recognised by its preview item and gets the folder icon even if the
    // entry lacks the "folder" flag.
    const bool grant = fw::Dict(entry, QStringLiteral("previewItem")).contains(QStringLiteral("directoryGrant"));
    TableCell cell = AICell(Str(entry, QStringLiteral("name")), detail, folder || grant ? QStringLiteral("folder") : QStringLiteral("doc"));
    cell.textLines = 2;
    cell.detailLines = 2;
    cell.accessory = Accessory::DisclosureIndicator;
    return cell;
}

QString HVAISessionFiles::titleForFooter(TableView*, int) {
    return QStringLiteral("仅在本机浏览，不会自动发送给模型。文件保留在原目录；已移除的文件需重新导入。");
}

void HVAISessionFiles::didSelectRow(TableView* t, IndexPath ip) {
    t->deselectRow(ip, true);
    openEntry(ip.row);
}

void HVAISessionFiles::openEntry(int row) {
    const QVariantMap entry = filtered.value(row).toMap();
    // The grant is checked again on each opening, since it may have ended after the list was
    // built.
    if (entry.isEmpty() || !validateGrant()) return;
    NavigationController* nav = navigationController();
    const QVariantMap previewItem = fw::Dict(entry, QStringLiteral("previewItem"));
    const QString path = Str(entry, QStringLiteral("localPath"));
    // This case must come before the others: a granted entry also has a preview item and would
    // otherwise be shown as a plain attachment when it has no local path.
    if (previewItem.contains(QStringLiteral("directoryGrant"))) {
        fw::Error error;
        const auto& services = HVAIDirectoryGrants();
        const auto folder = services.folder ? services.folder(previewItem, &error) : (error = GrantsMissing(), std::nullopt);
        if (!folder) return AIAlert(this, QStringLiteral("目录不可访问"), error.message);
        auto* page = HVAISessionFilesController(session, projectRoot);
        // The folder the service returns is both the start and the limit of the new page, and the
        // entry's preview item becomes the grant that page validates.
        page->directory = *folder;
        page->boundary = *folder;
        page->directoryGrant = previewItem;
        page->locateMessage = locateMessage;
        page->sourceMessageID = Str(entry, QStringLiteral("messageID"));
        if (nav) nav->pushViewController(page);
        return;
    }
    // The path is held against the entry's own boundary at the moment of opening, because the file
    // or folder may have been replaced since it was listed. Entries without a local path have
    // nothing to check.
    if (!path.isEmpty() && !fw::Files::isInside(path, Str(entry, QStringLiteral("accessBoundary"))))
        return AIAlert(this, QStringLiteral("文件已变化"), QStringLiteral("请重新导入或生成文件。"));
    if (fw::Flag(entry, QStringLiteral("folder"))) {
        auto* page = HVAISessionFilesController(session, projectRoot);
        page->directory = path;
        page->directoryGrant = directoryGrant;
        // The first folder opened sets the boundary and deeper ones keep it: from a to a/b to
        // a/b/c the limit remains a/b if a/b was the first folder opened.
        page->boundary = boundary.isEmpty() ? path : boundary;
        page->locateMessage = locateMessage;
        const QString message = Str(entry, QStringLiteral("messageID"));
        // An entry without a message id of its own takes over the one this page was opened with,
        // so files deeper down can still lead back to their message.
        page->sourceMessageID = message.isEmpty() ? sourceMessageID : message;
        if (nav) nav->pushViewController(page);
        return;
    }
    // Without a local file the preview item is all there is to show, so this must be settled
    // before the check for a regular file.
    if (!previewItem.isEmpty() && path.isEmpty()) {
        if (nav) nav->pushViewController(HVAISentAttachmentPreview(previewItem));
        return;
    }
    if (!fw::Files::isRegularFile(path)) return AIAlert(this, QStringLiteral("文件已移除"), QStringLiteral("请重新生成或导入。"));
    // Text is recognised by content, not by extension: up to 2 MiB is read and shown if it decodes
    // as UTF-8. Larger files and other bytes fall through to the picture test.
    if (QFileInfo(path).size() <= 2097152) {
        const QByteArray bytes = fw::Files::readFile(path, nullptr, 2097152);
        if (const std::optional<QString> text = fw::Text::decodeUTF8(bytes)) {
            if (nav) nav->pushViewController(HVAISentAttachmentPreview({{"path", Str(entry, QStringLiteral("name"))}, {"preview", *text}}));
            return;
        }
    }
    // Pictures preview here; other documents have no viewer of their own in
    // the app and go to the share sheet (open with, save a copy).
    if (QFileInfo(path).size() <= 20971520 && !QImageReader::imageFormat(path).isEmpty()) {
        const QByteArray bytes = fw::Files::readFile(path, nullptr, 20971520);
        // A known format does not prove the picture is whole, so it is decoded once here. A
        // damaged one goes to the share sheet in place of an empty preview.
        if (!QImage::fromData(bytes).isNull()) {
            if (nav)
                nav->pushViewController(HVAISentAttachmentPreview(
                    {{"kind", "image"}, {"path", Str(entry, QStringLiteral("name"))}, {"data", QString::fromLatin1(bytes.toBase64())}}));
            return;
        }
    }
    share(path);
}

void HVAISessionFiles::share(const QString& path) { present(new fw::sys::ActivityViewController(QVariantList{path})); }

std::vector<MenuAction> HVAISessionFiles::contextMenu(TableView*, IndexPath ip) {
    const QVariantMap entry = filtered.value(ip.row).toMap();
    std::vector<MenuAction> menu;
    QPointer<HVAISessionFiles> self(this);
    const QString path = Str(entry, QStringLiteral("localPath"));
    if (!path.isEmpty() && !fw::Flag(entry, QStringLiteral("folder"))) {
        MenuAction share;
        share.title = QStringLiteral("分享文件");
        share.symbol = QStringLiteral("square.and.arrow.up");
        const QString limit = Str(entry, QStringLiteral("accessBoundary"));
        // The menu can stay open for a while, so the path is checked again when the item is
        // chosen. If the file has gone, become a folder or left its boundary, nothing happens.
        share.handler = [self, path, limit] {
            if (self && fw::Files::isInside(path, limit) && fw::Files::exists(path) && !fw::Files::isDirectory(path)) self->share(path);
        };
        menu.push_back(share);
    }
    const QString message = Str(entry, QStringLiteral("messageID"));
    // Offered only when the entry names a message and the page that opened this one supplied a way
    // to jump to it.
    if (!message.isEmpty() && locateMessage) {
        MenuAction locate;
        locate.title = QStringLiteral("定位到消息");
        locate.symbol = QStringLiteral("bubble.left");
        locate.handler = [self, message] {
            if (self && self->locateMessage) self->locateMessage(message);
        };
        menu.push_back(locate);
    }
    return menu;
}

}  // namespace hvai
