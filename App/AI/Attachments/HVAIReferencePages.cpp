/*
 * Provides the screens for choosing reference material: a list of source folders, a folder tree
 * with ticks and search, and a preview of one attachment. Picking a source pushes a tree that
 * lists its files once on a background queue; deeper levels receive that list and share one set of
 * ticked paths. Confirming either copies the ticked files or, with none ticked, authorises the
 * folder on screen, and hands the resulting records to the completion after the screens are
 * dismissed. Background work uses copied values, and pages are touched again on the main queue
 * through a QPointer that is null once the page is gone.
 */
#include "App/AI/Attachments/HVAIReferencePages.h"

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Context/HVAISessionResourceIndex.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QVBoxLayout>

#include <map>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// An empty path stays empty, so callers can still test for no current project after resolving
// links.
QString Canonical(const QString& path) { return path.isEmpty() ? QString() : fw::Files::resolvingSymlinksInPath(path); }

// Dismisses the presented stack the page sits in, then runs done (at once
// when nothing was presented).
void DismissThen(ViewController* page, std::function<void()> done) {
    // Inside a navigation stack it is the navigation controller that was presented, so the
    // presenter is looked up from there rather than from the page.
    ViewController* top = page->navigationController() ? static_cast<ViewController*>(page->navigationController()) : page;
    if (ViewController* presenter = top->presentingViewController()) return presenter->dismiss(true, done);
    if (done) done();
}

}  // namespace

// Builds the source list in display order: the current project first, other projects in the order
// given, and the whole documents folder last. Roots are compared after resolving links, so two
// spellings of one folder give one entry.
HVAIReferenceSources* HVAIAttachmentBrowser(const QString& currentRoot, const QVariantList& projects, HVAIReferenceCompletion completion) {
    const QString documents = Canonical(fw::AppPaths::documents());
    const QString current = Canonical(currentRoot);
    QVariantList sources;
    QSet<QString> seen;
    for (const QVariant& value : projects) {
        const QVariantMap project = value.toMap();
        if (!fw::IsString(project.value("root"))) continue;
        const QString root = Canonical(project.value("root").toString());
        // The added slash makes this a true folder test: a sibling such as DocumentsOld does not
        // match, and neither does the documents folder itself, which gets its own entry below.
        if (!root.startsWith(documents + u'/') || seen.contains(root)) continue;
        seen.insert(root);
        const QString name = fw::IsString(project.value("name")) && !Str(project, "name").isEmpty() ? Str(project, "name") : QFileInfo(root).fileName();
        const bool isCurrent = !current.isEmpty() && root == current;
        const QVariantMap source{{"root", root},
                                 {"name", name},
                                 {"detail", isCurrent ? QStringLiteral("当前工程 · 选择文件与内部文件夹") : QStringLiteral("其他工程 · 作为参考副本")}};
        if (isCurrent) sources.prepend(source);
        else sources.append(source);
    }
    // Covers a current project that lies under documents but was absent from the projects passed
    // in.
    if (!currentRoot.isEmpty() && current.startsWith(documents + u'/') && !seen.contains(current))
        sources.prepend(QVariantMap{{"root", currentRoot}, {"name", QFileInfo(currentRoot).fileName()}, {"detail", QStringLiteral("当前工程")}});
    if (!currentRoot.isEmpty()) {
        const QString build = fw::Defaults::standard().string(QStringLiteral("TessaryBuild-") + QFileInfo(currentRoot).fileName());
        // The stored value must be a bare folder name. For a/b, fileName() gives b, which differs,
        // so the value is dropped.
        if (!build.isEmpty() && QFileInfo(build).fileName() == build) {
            const QString folder = QDir(documents).filePath(build);
            const QVariantMap owner = fw::JSON::read(fw::Files::readFile(folder + QStringLiteral("/.tessary-cache-owner.json"), nullptr, 1 << 20)).toMap();
            // The defaults key holds just the project's folder name, so two projects with equal
            // folder names share it. The owner record settles which one the build folder belongs
            // to, and the resolved folder must still lie under documents.
            if (fw::IsString(owner.value("project")) && Canonical(Str(owner, "project")) == current && Canonical(folder).startsWith(documents + u'/'))
                sources.insert(sources.isEmpty() ? 0 : 1, QVariantMap{{"root", folder},
                                                                      {"name", QStringLiteral("当前项目构建结果")},
                                                                      {"detail", QStringLiteral("deb、dylib 与构建记录 · 本机只读检查")}});
        }
    }
    sources.append(QVariantMap{{"root", documents}, {"name", QStringLiteral("软件内部文件夹")}, {"detail", QStringLiteral("Documents 内可用文件 · 排除构建缓存")}});
    auto* page = new HVAIReferenceSources();
    // Both fields have to be set before the page loads, because viewDidLoad turns sources into
    // rows once.
    page->sources = sources;
    page->completion = std::move(completion);
    return page;
}

// ------------------------------------------------------------ sources

HVAIReferenceSources::HVAIReferenceSources(TableStyle style) : TableViewController(style) {}

void HVAIReferenceSources::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("选择参考文件"));
    QPointer<HVAIReferenceSources> weak(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("关闭附件浏览"), [weak] {
        if (weak) weak->close();
    }));
    TableSection section;
    section.footer = QStringLiteral("✅ 授权当前文件夹时只添加一张目录卡片，发送后 AI 可按需列目录、搜索和读取，持续到撤销。单独勾选的文件作为参考副本；均不授予修改权限。");
    for (const QVariant& value : sources) {
        const QVariantMap source = value.toMap();
        TableRow row;
        row.cell = AICell(Str(source, "name"), Str(source, "detail"), QStringLiteral("folder"));
        row.cell.accessory = Accessory::DisclosureIndicator;
        // The row owns a copy of its source map and holds the page weakly, so it neither keeps the
        // page alive nor depends on the loop variable.
        row.onSelect = [weak, source] {
            if (!weak || !weak->navigationController()) return;
            auto* tree = new HVAIReferenceTree();
            tree->root = Str(source, "root");
            tree->source = Str(source, "name");
            // Copied to the tree because the tree, not this page, delivers the result.
            tree->completion = weak->completion;
            weak->navigationController()->pushViewController(tree, true);
        };
        section.rows.push_back(row);
    }
    setSections({section});
}

// Passes an empty callback, so closing here dismisses the screens without calling completion.
void HVAIReferenceSources::close() { DismissThen(this, {}); }

// ------------------------------------------------------------ tree

HVAIReferenceTree::HVAIReferenceTree(TableStyle style) : TableViewController(style) {}

// The search controller is created in viewDidLoad; before that the query counts as empty.
QString HVAIReferenceTree::searchText() const { return search_ ? search_->text() : QString(); }

// Serves two cases. A tree opened from the source list has no files and must read them; a deeper
// level gets files from its parent and draws at once.
void HVAIReferenceTree::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(prefix.isEmpty() ? source : HVAIAttachmentFolderName(QDir(root).filePath(prefix)));
    // Must be read before the next line, which fills files and would make both cases look the
    // same.
    const bool handedIn = files.has_value();
    // An empty list lets rebuildRows dereference files when a search update arrives while the
    // listing is still running.
    if (!files) files = QVariantList();
    filtered.clear();
    // The first level creates the set; deeper levels arrive with the same pointer, so a tick made
    // anywhere counts everywhere.
    if (!selected) selected = std::make_shared<QSet<QString>>();
    QPointer<HVAIReferenceTree> weak(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("checkmark"), QStringLiteral("添加文件或授权当前文件夹"), [weak] {
        if (weak) weak->importSelected();
    }));
    search_ = new SearchController(this);
    search_->obscuresBackground = false;
    search_->searchBar()->setPlaceholderText(QStringLiteral("搜索文件或目录路径"));
    search_->onUpdate = [weak](SearchController* s) {
        if (!weak) return;
        weak->rebuildRows(s->text());
        weak->reloadTable();
    };
    navigationItem()->setSearchController(search_);
    summary = new Label(QStringLiteral("正在读取目录清单…\n仅列出可用文件，尚未读取文件内容"));
    summary->setNumberOfLines(0);
    summary->setTextStyle(TextStyle::Caption1);
    summary->setTextColor(Color::secondaryLabel());
    summary->setAlignment(Qt::AlignCenter);
    summary->setMinimumHeight(90);
    tableView()->setTableHeaderView(summary);
    if (handedIn) {
        rebuildRows(QString());
        updateSummary();
        reloadTable();
        return;
    }
    // While set, importSelected returns at once and viewWillAppear skips its refresh. The button
    // is disabled to match.
    loading = true;
    navigationItem()->rightBarButtonItems().first()->setEnabled(false);
    // Copied so that the worker does not read page members; weak is merely carried along and is
    // dereferenced on the main queue.
    const QString walkRoot = root;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, walkRoot] {
        fw::Error error;
        const auto list = HVAIAttachmentCandidates(walkRoot, &error);
        fw::DispatchQueue::main().async([weak, list, error] {
            if (!weak) return;
            weak->loading = false;
            // A failed listing becomes an empty list, so the page shows its empty state beneath
            // the alert.
            weak->files = list.value_or(QVariantList());
            weak->rebuildRows(QString());
            weak->updateSummary();
            weak->reloadTable();
            if (!list) AIAlert(weak, QStringLiteral("目录读取失败"), error.message);
        });
    });
}

// Coming back from a deeper level, ticks may have changed there, so rows and totals are rebuilt
// with the current search text.
void HVAIReferenceTree::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    if (loading || !files) return;
    rebuildRows(searchText());
    updateSummary();
    reloadTable();
}

// Fills filtered for the current prefix. Without a query it shows one level, folders before files;
// with a query it shows a flat list of matching files from all depths below the prefix. Callers
// follow it with reloadTable, because rows refer to filtered by index.
void HVAIReferenceTree::rebuildRows(const QString& query) {
    // The trailing slash keeps prefix src from also taking in src2/a.txt.
    const QString p = prefix.isEmpty() ? QString() : prefix + u'/';
    std::map<QString, QVariantMap> folders;
    QVariantList fileRows;
    for (const QVariant& value : *files) {
        const QVariantMap candidate = value.toMap();
        const QString path = Str(candidate, "relativePath");
        if (!path.startsWith(p)) continue;
        const QString rest = path.mid(p.size());
        if (!query.isEmpty()) {
            // Matches against the part below the prefix, so the name of the folder already open
            // does not make every file a hit.
            if (rest.contains(query, Qt::CaseInsensitive)) fileRows.append(candidate);
            continue;
        }
        const qsizetype slash = rest.indexOf(u'/');
        if (slash < 0) {
            fileRows.append(candidate);
            continue;
        }
        // With prefix src, the path src/ui/a.cpp leaves ui/a.cpp; its slash is at 2, so the key is
        // src/ui. Every file deeper in that folder adds to the same entry.
        const QString key = p + rest.left(slash);
        // A reference into the map: a first visit creates an empty entry, which the next line
        // fills, and the sums below are written in place.
        QVariantMap& folder = folders[key];
        if (folder.isEmpty()) folder = {{"relativePath", key}, {"directory", true}, {"bytes", quint64(0)}, {"count", 0}};
        folder["bytes"] = folder.value("bytes").toULongLong() + quint64(fw::Int(candidate, "bytes"));
        folder["count"] = folder.value("count").toInt() + 1;
    }
    QVariantList folderRows;
    for (const auto& [key, folder] : folders) folderRows.append(folder);
    // The map orders keys by plain string comparison; this puts them in finderCompare order for
    // display. File rows keep the order of the candidate list.
    std::sort(folderRows.begin(), folderRows.end(), [](const QVariant& a, const QVariant& b) {
        return fw::Files::finderCompare(Str(a.toMap(), "relativePath"), Str(b.toMap(), "relativePath")) < 0;
    });
    filtered = folderRows + fileRows;
    if (filtered.isEmpty()) {
        auto* label = new Label(query.isEmpty() ? QStringLiteral("此目录没有可附加的文件\n缓存及敏感文件已排除") : QStringLiteral("没有匹配的文件\n试试文件名或目录路径"));
        label->setNumberOfLines(0);
        label->setAlignment(Qt::AlignCenter);
        label->setTextStyle(TextStyle::Subheadline);
        label->setTextColor(Color::secondaryLabel());
        tableView()->setBackgroundView(label);
    } else {
        // Removes the empty-state label left by an earlier rebuild.
        tableView()->setBackgroundView(nullptr);
    }
}

// Counts over the whole root, not just the folder on screen, since ticks are shared between
// levels. It also replaces the summary text, so a progress message has to be set after this call.
void HVAIReferenceTree::updateSummary() {
    double total = 0;
    for (const QVariant& value : *files)
        if (selected->contains(Str(value.toMap(), "relativePath"))) total += double(fw::Int(value.toMap(), "bytes"));
    summary->setText(QStringLiteral("%1 个可选文件 · 已选 %2 个 · %3 KB\n未勾选文件时，✅ 只授权当前目录，不复制或上传文件\ndeb / dylib 在本机解析后按需读取；排除缓存、Git 和凭据")
                         .arg(files->size())
                         .arg(selected->size())
                         .arg(total / 1024.0, 0, 'f', 1));
    // Follows loading, so callers change that flag first and then call this to enable or disable
    // the button.
    if (!navigationItem()->rightBarButtonItems().isEmpty()) navigationItem()->rightBarButtonItems().first()->setEnabled(!loading);
}

// Creates one row for each entry of filtered, in the same order. The captured index is what
// selectRow later uses to find the entry again.
void HVAIReferenceTree::reloadTable() {
    TableSection section;
    QPointer<HVAIReferenceTree> weak(this);
    for (int i = 0; i < filtered.size(); ++i) {
        const QVariantMap row = filtered[i].toMap();
        TableRow r;
        if (fw::Flag(row, "directory")) {
            r.cell = AICell(HVAIAttachmentFolderName(QDir(root).filePath(Str(row, "relativePath"))),
                            QStringLiteral("%1 个文件 · %2 KB · 进入目录，✅ 授权此目录")
                                .arg(fw::Int(row, "count"))
                                .arg(double(row.value("bytes").toULongLong()) / 1024.0, 0, 'f', 1),
                            QStringLiteral("folder"));
            r.cell.accessory = Accessory::DisclosureIndicator;
        } else {
            const QString media = Str(row, "media");
            const QString kind = media == QLatin1String("artifact") ? QStringLiteral("产物 · 本机解析")
                                 : media == QLatin1String("image")  ? QStringLiteral("图片")
                                                                    : QStringLiteral("文本");
            r.cell = AICell(QFileInfo(Str(row, "relativePath")).fileName(),
                            QStringLiteral("%1 · %2 KB · 参考副本").arg(kind).arg(double(fw::Int(row, "bytes")) / 1024.0, 0, 'f', 1),
                            media == QLatin1String("image") ? QStringLiteral("photo") : QStringLiteral("doc.text"));
            r.cell.textLines = 2;
            // Paths are relative to the root, so the same key finds a tick whichever level it was
            // made on.
            r.cell.accessory = selected->contains(Str(row, "relativePath")) ? Accessory::Checkmark : Accessory::None;
        }
        r.onSelect = [weak, i] {
            if (weak) weak->selectRow(i);
        };
        section.rows.push_back(r);
    }
    setSections({section});
}

void HVAIReferenceTree::selectRow(int index) {
    // The index was captured when the row was built, so it is checked against the present list.
    if (index < 0 || index >= filtered.size()) return;
    const QVariantMap row = filtered[index].toMap();
    const QString path = Str(row, "relativePath");
    // Opening a folder pushes another tree with the same root, list, tick set and completion; the
    // prefix alone differs. Passing files on means the disk is not read again.
    if (fw::Flag(row, "directory")) {
        if (!navigationController()) return;
        auto* level = new HVAIReferenceTree();
        level->root = root;
        level->source = source;
        level->files = files;
        level->selected = selected;
        level->completion = completion;
        level->prefix = path;
        navigationController()->pushViewController(level, true);
        return;
    }
    if (selected->contains(path)) {
        selected->remove(path);
    } else if (selected->size() >= 80) {
        AIAlert(this, QStringLiteral("已选 80 个文件"), QStringLiteral("请取消部分选择后再添加。"));
    } else {
        selected->insert(path);
    }
    updateSummary();
    // Only this row's tick changed.
    auto& rows = sections();
    if (!rows.empty() && index < int(rows[0].rows.size())) {
        rows[0].rows[index].cell.accessory = selected->contains(path) ? Accessory::Checkmark : Accessory::None;
        tableView()->reloadRows({IndexPath{0, index}});
    }
}

void HVAIReferenceTree::finish(const QVariantList& items) {
    // Copied out first, because the page may be destroyed by the dismissal before the callback
    // runs.
    const HVAIReferenceCompletion done = completion;
    DismissThen(this, [done, items] {
        if (done) done(items);
    });
}

// Ticked files take priority over the folder: with one or more ticked, those files are staged in
// the background. With none, the folder on screen is authorised and nothing is copied.
void HVAIReferenceTree::importSelected() {
    if (loading) return;
    if (!selected->isEmpty()) {
        const QStringList list(selected->begin(), selected->end());
        // Agrees with the limit in selectRow: 80 passes, 81 stops here.
        if (list.size() >= 81)
            return AIAlert(this, QStringLiteral("文件夹超过选择限制"), QStringLiteral("请进入子文件夹或选择部分文件，单次最多 80 个文件。"));
        // The order matters: the flag is set first so updateSummary disables the button, and the
        // progress text comes last because updateSummary would overwrite it.
        loading = true;
        updateSummary();
        summary->setText(QStringLiteral("正在复制所选文件到本机参考区…\n文本副本上限 20 MB，AI 按需分段读取；未修改原工程"));
        QPointer<HVAIReferenceTree> weak(this);
        const QString walkRoot = root, name = source;
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, walkRoot, list, name] {
            fw::Error error;
            const auto records = HVAIStageAttachmentFiles(walkRoot, list, name, &error);
            fw::DispatchQueue::main().async([weak, records, error] {
                if (!weak) return;
                // Cleared before the refresh so the button works again. After a failure the ticks
                // are untouched and the user can retry.
                weak->loading = false;
                weak->updateSummary();
                if (!records) return AIAlert(weak, QStringLiteral("导入失败"), error.message);
                weak->finish(*records);
            });
        });
        return;
    }
    // An empty prefix means the first level, so the source root itself is authorised.
    const QString folder = prefix.isEmpty() ? root : QDir(root).filePath(prefix);
    fw::Error error;
    auto grant = HVAIAuthorizeDirectory(folder, source, &error);
    if (!grant) return AIAlert(this, QStringLiteral("目录授权失败"), error.message);
    // Stores the folder's display name under path, the key HVAIReferencePreview uses for its
    // title.
    grant->insert("path", HVAIAttachmentFolderName(folder));
    finish({*grant});
}

// ------------------------------------------------------------ preview

HVAIReferencePreview* HVAIAttachmentPreview(const QVariantMap& item) {
    auto* page = new HVAIReferencePreview();
    page->entry = item;
    return page;
}

// Shows a spinner, resolves the attachment in the background, then puts either a picture or
// read-only text in its place.
void HVAIReferencePreview::viewDidLoad() {
    setTitle(entry.contains("path") ? Str(entry, "path") : QStringLiteral("参考附件"));
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(12, 0, 12, 0);
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    spinner->startAnimating();
    QPointer<HVAIReferencePreview> weak(this);
    QPointer<ActivityIndicator> weakSpinner(spinner);
    const QVariantMap item = entry;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, weakSpinner, item] {
        fw::Error error;
        const auto resolved = HVAIResolveAttachments(QVariantList{item}, &error);
        // Stays an empty map when resolving fails or yields nothing. A failure shows the alert
        // below; an empty result falls through to an empty text view.
        const QVariantMap first = resolved && !resolved->isEmpty() ? resolved->first().toMap() : QVariantMap();
        fw::DispatchQueue::main().async([weak, weakSpinner, first, resolved, error] {
            if (!weak) return;
            // The pointer is null if the spinner has already gone, and deleting null does nothing.
            // Deletion also takes the widget out of the layout.
            delete weakSpinner.data();
            if (!resolved) return AIAlert(weak, QStringLiteral("预览失败"), error.message);
            // Relies on the QVBoxLayout installed above still being the view's layout.
            auto* layout = static_cast<QVBoxLayout*>(weak->view()->layout());
            if (Str(first, "kind") == QLatin1String("image")) {
                QPixmap picture;
                picture.loadFromData(QByteArray::fromBase64(Str(first, "data").toLatin1()));
                auto* image = new QLabel();
                image->setAlignment(Qt::AlignCenter);
                // Fits the picture into 95% of the view's size at this moment: in a 400 by 800
                // view, a 1000 by 1000 picture becomes 380 by 380. It is not scaled again if the
                // view changes size.
                image->setPixmap(picture.scaled(weak->view()->size() * 0.95, Qt::KeepAspectRatio, Qt::SmoothTransformation));
                weak->content = image;
            } else {
                auto* text = new TextView();
                text->setEditable(false);
                text->setMonospaced(14);
                // A directory grant gets a fixed explanation of what it permits instead of file
                // content.
                text->setText(first.contains("directoryGrant")
                                  ? QStringLiteral("目录授权 · 只读\n\n发送时只交给 AI 一个目录引用，不复制、不逐个附加，也不上传整个文件夹。AI 按需浏览目录、搜索和读取。"
                                                   "读取的片段才会发送给模型服务商。\n\n授权随会话保留；发送后可点击会话中的目录卡片撤销授权。移除待发送卡片会取消此次添加。")
                                  : Str(first, "content"));
                weak->content = text;
            }
            layout->addWidget(weak->content, 1);
        });
    });
}

}  // namespace hvai
