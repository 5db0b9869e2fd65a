/*
 * Shows the list of local notes and the editor that a chosen note opens in. The list is rebuilt
 * from HVAIAgentContext whenever the page appears or the search changes. Opening a note reads its
 * text first and then pushes an editor that carries the text and its fingerprint. Saving hands
 * that fingerprint back with the new content, so the store can compare it with the note as it is
 * now. The editor's public fields must be set before its view loads, because viewDidLoad copies
 * them into the widgets.
 */
#include "App/AI/Context/HVAIMemoryPage.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QVBoxLayout>

using namespace fw::ui;

namespace hvai {

void HVAIAgentText::viewDidLoad() {
    ViewController::viewDidLoad();
    QWidget* root_ = view();
    auto* layout = new QVBoxLayout(root_);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new TextView(root_);
    text_->setMonospaced(14, FontWeight::Regular);
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: 16px 12px; }"));
    // initial and memory are read once here; changing them after the view has loaded does not
    // reach the text view.
    text_->setText(initial);
    text_->setEditable(memory);
    setAccessibilityIdentifier(text_, QStringLiteral("agent-note-text"));
    layout->addWidget(text_);
    if (memory) {
        // The export button is kept in a member because exportNote anchors its share sheet to it.
        exportItem_ = AIBar(QStringLiteral("square.and.arrow.up"), QStringLiteral("导出当前笔记"), [this] { exportNote(); });
        navigationItem()->setRightBarButtonItems(
            {AIBar(QStringLiteral("checkmark"), QStringLiteral("保存"), [this] { save(); }), exportItem_.data()});
    }
}

void HVAIAgentText::save() {
    // The lease is tried and not waited for, so the main thread does not block. It stays in scope
    // to the end of the function and so covers the whole save. When it is refused the editor stays
    // open with the typed text.
    const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        AIAlert(this, QStringLiteral("项目正在处理"), QStringLiteral("请等待当前文件或Git操作完成后保存。"));
        return;
    }
    // text_ is null until the view has loaded, and then the opened text stands in for it.
    const QString content = text_ ? text_->text() : initial;
    fw::Error error;
    if (!HVAIAgentContext::saveNote(content, noteID, root, expected, &error)) {
        AIAlert(this, QStringLiteral("记忆未保存"), error.localizedDescription());
        return;
    }
    // The saved text becomes the new baseline, so a second save from this editor is compared with
    // what it wrote last and not with the text first opened.
    expected = HVAIAgentContext::fingerprint(content);
    if (NavigationController* nav = navigationController()) nav->popViewController(true);
}

void HVAIAgentText::exportNote() {
    // A fresh UUID in the name keeps two exports from sharing a file. The text comes from the
    // editor, so unsaved edits are exported too.
    const QString path = fw::AppPaths::tmp() + QLatin1Char('/') + fw::UUID::string() + QStringLiteral(".md");
    fw::Error error;
    if (!fw::Files::createDirectories(fw::AppPaths::tmp(), &error) ||
        !fw::Files::writeAtomically(path, (text_ ? text_->text() : initial).toUtf8(), &error)) {
        AIAlert(this, QStringLiteral("导出失败"), error.localizedDescription());
        return;
    }
    auto* sheet = new fw::sys::ActivityViewController(QVariantList{path});
    // The file must exist until the sheet reports that it is done, so it is removed here and not
    // at the end of the function. The path is captured by value because exportNote has returned by
    // then.
    sheet->onComplete = [path](const QString&, bool) { QFile::remove(path); };
    sheet->popover().barButtonItem = exportItem_.data();
    present(sheet, true);
}

HVAIMemoryPage::HVAIMemoryPage(TableStyle style, QObject* parent) : TableViewController(style, parent) {}

QString HVAIMemoryPage::listTitle(const QString& identifier, const QString& root) {
    if (identifier == QLatin1String("global")) return QStringLiteral("全局笔记");
    if (identifier == QLatin1String("project")) return root.isEmpty() ? QStringLiteral("通用笔记") : QStringLiteral("项目笔记");
    // Other ids carry a six-character prefix: "daily:2024-05-01" is listed as "2024-05-01".
    return identifier.mid(6);
}

QString HVAIMemoryPage::editorTitle(const QString& identifier) {
    if (identifier == QLatin1String("global")) return QStringLiteral("全局 GLOBAL.md");
    if (identifier == QLatin1String("project")) return QStringLiteral("项目 MEMORY.md");
    return identifier;
}

void HVAIMemoryPage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("本地记忆"));
    setAccessibilityIdentifier(tableView(), QStringLiteral("agent-memory-list"));
    search_ = new SearchController(this);
    search_->obscuresBackground = false;
    search_->searchBar()->setPlaceholderText(QStringLiteral("关键词或日期 YYYY-MM-DD"));
    search_->onUpdate = [this](SearchController*) { reload(); };
    navigationItem()->setSearchController(search_);
    setDefinesPresentationContext(true);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("square.and.pencil"), QStringLiteral("今日笔记"), [this] { openToday(); }));
}

void HVAIMemoryPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
}

void HVAIMemoryPage::reload() {
    // search_ is null before viewDidLoad has run, and the entries are then requested with an empty
    // filter.
    entries = HVAIAgentContext::memoryEntries(root, search_ ? search_->text() : QString());
    TableSection section;
    section.footer = QStringLiteral("笔记只保存在本机，人工编辑并点击保存后生效；AI 按需分页读取，不自动汇集所有项目内容，不自动上传。"
                                    "检索最近366篇每日笔记，列表按修改时间排序。导出前请核对当前内容。");
    for (const QVariant& v : entries) {
        const QVariantMap entry = v.toMap();
        const QString id = fw::Str(entry, QStringLiteral("id"));
        const double modified = fw::Num(entry, QStringLiteral("modifiedAt"));
        // modifiedAt is in seconds and Qt expects milliseconds. Zero or a missing value marks a
        // note that has not been saved yet.
        const QString when = modified > 0
                                 ? QLocale().toString(QDateTime::fromMSecsSinceEpoch(qint64(modified * 1000)), QLocale::ShortFormat)
                                 : QStringLiteral("尚未保存");
        TableRow row;
        row.cell = AICell(listTitle(id, root),
                          QStringLiteral("%1 · %2 字节").arg(when).arg(entry.value(QStringLiteral("bytes")).toULongLong()),
                          QStringLiteral("brain"));
        row.cell.accessory = Accessory::DisclosureIndicator;
        // The id is captured by value because the row's handler runs long after this loop has
        // ended.
        row.onSelect = [this, id] { openNote(id); };
        section.rows.push_back(std::move(row));
    }
    setSections({std::move(section)});
}

void HVAIMemoryPage::openToday() {
    // The id is the prefix that listTitle cuts off plus the date in the form the search field asks
    // for.
    openNote(QStringLiteral("daily:") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
}

void HVAIMemoryPage::openNote(const QString& identifier) {
    fw::Error error;
    const auto text = HVAIAgentContext::readNote(identifier, root, &error);
    // A note that cannot be read opens no editor, so an empty text can't be saved over it by
    // mistake.
    if (!text) {
        AIAlert(this, QStringLiteral("记忆未打开"), error.localizedDescription());
        return;
    }
    auto* editor = new HVAIAgentText();
    editor->setTitle(editorTitle(identifier));
    editor->root = root;
    editor->noteID = identifier;
    editor->initial = *text;
    // The fingerprint is taken from the same string the editor shows, so both describe one state
    // of the note. These fields have to be filled before the push, which may load the view.
    editor->expected = HVAIAgentContext::fingerprint(*text);
    editor->memory = true;
    if (NavigationController* nav = navigationController()) nav->pushViewController(editor, true);
}

}  // namespace hvai
