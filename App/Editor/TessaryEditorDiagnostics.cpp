// Diagnostics of the latest build in the editor: the list read from the
// build record (cached by the record's stamp), the marks painted into the
// open file and its gutter, revealing and jumping to an item, the
// diagnostics page and the build status button.

#include "App/Build/CompatibilityRules.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace fwk {

using fw::ui::Color;

namespace {

// A substring test, so "fatal error" counts as an error too; warnings, notes and items without a
// severity do not.
bool isError(const QVariantMap& item) {
    return item.value(QStringLiteral("severity")).toString().contains(QLatin1String("error"));
}

// A missing file gives a bare ":", which no existing file can produce, so a file that appears or
// vanishes changes the stamp just as an edit does.
QString fileStamp(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return QStringLiteral(":");
    return QStringLiteral("%1:%2").arg(info.lastModified().toMSecsSinceEpoch()).arg(info.size());
}

// The offset of the start of 1-based line (the text length when the text
// has fewer lines).
qsizetype lineStart(const QString& text, quint64 line) {
    qsizetype offset = 0;
    quint64 current = 1;
    while (offset < text.size() && current < line) {
        if (text[offset] == QLatin1Char('\n')) ++current;
        ++offset;
    }
    return offset;
}

}  // namespace

// Turns a 1-based line and a column counted in UTF-8 bytes into a UTF-16 offset. For the line "é =
// x" and column 4 the budget is 3 bytes: "é" takes 2 and the space 1, so the result is 2, the "=".
// The walk stops at the newline, so a column that is too large lands on the end of its own line.
// Columns 0 and 1 both mean the line start.
qsizetype DiagnosticOffset(const QString& text, quint64 line, quint64 column) {
    qsizetype offset = lineStart(text, line);
    quint64 budget = column > 0 ? column - 1 : 0;
    while (offset < text.size() && budget != 0 && text[offset] != QLatin1Char('\n')) {
        const char16_t unit = text[offset].unicode();
        quint64 width = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        qsizetype step = 1;
        // A surrogate pair is one character of 4 UTF-8 bytes but two UTF-16 units, so both units
        // are stepped over together and the offset never splits the pair.
        if (unit >= 0xD800 && unit <= 0xDBFF && offset + 1 < text.size() && text[offset + 1].isLowSurrogate()) {
            width = 4;
            step = 2;
        }
        // A column that points inside a multi-byte character stays at the start of that character.
        // The test also keeps the unsigned budget from wrapping below zero.
        if (width > budget) break;
        budget -= width;
        offset += step;
    }
    return offset;
}

// ------------------------------------------------------------ the list

QVariantList TessaryEditor::diagnosticItems() {
    const QString record = compiler ? compiler->lastBuild : QString();
    if (record.isEmpty()) return {};
    // The snapshot is part of the key because it decides how paths are resolved below, even when
    // the log and the report are unchanged.
    const QString stamp = QStringList{record, snapshot, fileStamp(record + QStringLiteral("/build.log")),
                                      fileStamp(record + QStringLiteral("/report.json"))}
                              .join(QLatin1Char('|'));
    // An empty cached list is not taken as a hit, so a build without items is parsed again on each
    // call.
    if (stamp == diagnosticsStamp && !cachedDiagnostics.isEmpty()) return cachedDiagnostics;

    const QVariant parsed = fw::JSON::read(fw::Files::readFile(record + QStringLiteral("/report.json")));
    // Tells a report that is absent or unreadable from one that was read but lacks "success"; only
    // the latter may lead to the summary item added below.
    const bool hasReport = parsed.typeId() == QMetaType::QVariantMap;
    const QVariantMap report = parsed.toMap();
    const std::optional<QString> logText = TessaryReadText(record + QStringLiteral("/build.log"));
    const QString log = logText.value_or(QString());
    const QVariantList commands = fw::Arr(report, QStringLiteral("commands"));

    static const QRegularExpression pattern(
        QStringLiteral("^(.+?):([0-9]+):([0-9]+): (fatal error|error|warning|note): (.*)$"),
        QRegularExpression::MultilineOption);
    QVariantList items;
    auto it = pattern.globalMatch(log);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString path = match.captured(1);
        // Logos names the project's own relative path: the file of the copy built.
        if (!path.startsWith(QLatin1Char('/')) && Child(root_, path))
            path = QDir(snapshot.isEmpty() ? root_ : snapshot).filePath(path);
        QString file;
        // Without a snapshot the project file is found through the sources named in the report's
        // commands. The slash put before the source makes "/w/Main.m" match "Main.m" but not
        // "/w/OtherMain.m".
        if (snapshot.isEmpty()) {
            for (const QVariant& command : commands) {
                const QString source = fw::Str(fw::Dict(command), QStringLiteral("source"));
                if (source.isEmpty()) continue;
                if (path.endsWith(QLatin1Char('/') + source) && Child(root_, source)) {
                    file = source;
                    break;
                }
            }
        } else if (path.startsWith(snapshot + QLatin1Char('/'))) {
            file = path.mid(snapshot.size() + 1);
        }
        // Fallback for a path that lies directly under the project root.
        if (file.isEmpty() && path.startsWith(root_ + QLatin1Char('/'))) file = path.mid(root_.size() + 1);
        QVariantMap item{{QStringLiteral("path"), path},
                         {QStringLiteral("line"), match.captured(2).toLongLong()},
                         {QStringLiteral("column"), match.captured(3).toLongLong()},
                         {QStringLiteral("severity"), match.captured(4)},
                         {QStringLiteral("message"), match.captured(5)}};
        // The "file" key marks an item as belonging to the project: loadFileDiagnostics selects by
        // it, and jumpToDiagnostic shows an alert instead of opening a file when it is absent.
        if (!file.isEmpty() && Child(root_, file)) item.insert(QStringLiteral("file"), file);
        items.append(item);
    }

    const bool anyError = std::any_of(items.cbegin(), items.cend(), [](const QVariant& v) { return isError(v.toMap()); });
    // A build can fail without any line the pattern recognises, for example in linking or
    // packaging. One summary error is then made, taking its message from the report first, then
    // from the log, and last from a fixed text.
    if (hasReport && !fw::Flag(report, QStringLiteral("success")) && !anyError) {
        QString messageText = fw::Str(report, QStringLiteral("outputNamingError"));
        if (messageText.isEmpty()) messageText = fw::Str(report, QStringLiteral("packageError"));
        if (messageText.isEmpty()) {
            const QStringList lines = log.split(QLatin1Char('\n'));
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const QString& line = lines[i];
                if (line.contains(QLatin1String("error:")) || line.contains(QLatin1String("Undefined symbols")) ||
                    line.contains(QLatin1String("Can't locate"))) {
                    // The following line is kept as well, since for "Undefined symbols" it names
                    // the symbol.
                    messageText = i + 1 < lines.size() ? line + QLatin1Char('\n') + lines[i + 1] : line;
                    break;
                }
            }
        }
        QString title = QStringLiteral("构建失败");
        // The first command with a non-zero exit supplies the title, which the summary item
        // carries in its "path" field.
        for (const QVariant& command : commands) {
            const QVariantMap entry = fw::Dict(command);
            if (fw::Int(entry, QStringLiteral("exit")) != 0) {
                title = QStringLiteral("%1 · exit %2")
                            .arg(fw::Str(entry, QStringLiteral("stage")), entry.value(QStringLiteral("exit")).toString());
                break;
            }
        }
        if (messageText.isEmpty()) messageText = QStringLiteral("本次构建未生成成功报告，请展开完整日志查看工具链输出。");
        items.prepend(QVariantMap{{QStringLiteral("path"), title},
                                  {QStringLiteral("line"), 0},
                                  {QStringLiteral("column"), 0},
                                  {QStringLiteral("severity"), QStringLiteral("error")},
                                  {QStringLiteral("message"), messageText}});
    }

    // Without a snapshot the root used for compiling is derived from the first item whose path
    // ends with its project file: "/w/build/src/A.m" with "src/A.m" leaves "/w/build/", and the
    // trailing slashes are then removed.
    QString compileRoot = snapshot;
    if (compileRoot.isEmpty()) {
        for (const QVariant& value : items) {
            const QVariantMap item = value.toMap();
            const QString file = fw::Str(item, QStringLiteral("file"));
            const QString path = fw::Str(item, QStringLiteral("path"));
            if (file.isEmpty() || !path.endsWith(file)) continue;
            compileRoot = path.left(path.size() - file.size());
            while (compileRoot.endsWith(QLatin1Char('/'))) compileRoot.chop(1);
            break;
        }
    }
    // Each fix-it goes to the first item with the same path whose message occurs within the
    // fix-it's message. The item is a copy, so it has to be written back to the list.
    for (const QVariant& value : fw::build::FWKParseFixIts(log, root_, compileRoot)) {
        const QVariantMap fix = value.toMap();
        for (QVariant& target : items) {
            QVariantMap item = target.toMap();
            if (fw::Str(item, QStringLiteral("path")) != fw::Str(fix, QStringLiteral("path")) ||
                !fw::Str(fix, QStringLiteral("message")).contains(fw::Str(item, QStringLiteral("message"))))
                continue;
            QVariantList fixits = fw::Arr(item, QStringLiteral("fixits"));
            fixits.append(fix);
            item.insert(QStringLiteral("fixits"), fixits);
            target = item;
            break;
        }
    }
    // Stored only now, so that the cached items already carry their fix-its.
    diagnosticsStamp = stamp;
    cachedDiagnostics = items;
    return items;
}

// ------------------------------------------------------------ marks

void TessaryEditor::loadFileDiagnostics() {
    fileDiagnostics.clear();
    diagnosticSource.reset();
    for (const QVariant& value : diagnosticItems())
        if (value.toMap().value(QStringLiteral("file")).toString() == filename_ && !filename_.isEmpty())
            fileDiagnostics.append(value);
    // This reads the copy that was built, through the item's full path. paintDiagnostics compares
    // it with the editor text before it trusts any position.
    if (!fileDiagnostics.isEmpty())
        diagnosticSource = TessaryReadText(fileDiagnostics.first().toMap().value(QStringLiteral("path")).toString());
}

void TessaryEditor::paintDiagnostics(QList<QTextLayout::FormatRange>& formats) {
    QHash<quint64, QString> marks;
    for (const QVariant& value : fileDiagnostics) {
        // Once the text differs from what was built, line and column no longer fit, so nothing is
        // marked. The empty marks are still assigned below, which clears the old ones from the
        // gutter.
        if (!diagnosticSource || *diagnosticSource != text_) break;
        const QVariantMap item = value.toMap();
        const quint64 line = quint64(std::max<qint64>(0, fw::Int(item, QStringLiteral("line"))));
        const qsizetype start = lineStart(text_, line);
        // The line must exist and begin inside the text.
        if (start >= text_.size()) continue;
        qsizetype end = text_.indexOf(QLatin1Char('\n'), start);
        if (end < 0) end = text_.size();
        const bool error = isError(item);
        // An error overwrites any mark on its line, while a warning or note is entered only on a
        // line without one, so the order of items does not matter.
        if (error) marks.insert(line, QStringLiteral("error"));
        else if (!marks.contains(line)) marks.insert(line, QStringLiteral("warning"));
        const qsizetype offset =
            DiagnosticOffset(text_, line, quint64(std::max<qint64>(0, fw::Int(item, QStringLiteral("column")))));
        qsizetype length = 0;
        // Extends the mark over the identifier at the column, within the line. A column on
        // punctuation gets a single character instead.
        while (offset + length < end && (text_[offset + length].isLetterOrNumber() || text_[offset + length] == QLatin1Char('_')))
            ++length;
        if (length == 0 && offset < text_.size()) length = 1;
        // The gutter mark is already recorded at this point; only the text formats need the
        // editor.
        if (!editor) continue;
        const QColor color = (error ? Color::systemRed() : Color::systemOrange()).resolvedFor(editor);
        if (end > start) {
            QTextCharFormat tint;
            QColor faint = color;
            faint.setAlphaF(0.07);
            tint.setBackground(faint);
            formats.append({int(start), int(end - start), tint});
        }
        if (length > 0) {
            QTextCharFormat mark;
            mark.setForeground(color);
            mark.setUnderlineStyle(QTextCharFormat::DotLine);
            mark.setUnderlineColor(color);
            formats.append({int(offset), int(length), mark});
        }
    }
    issues = marks;
    if (gutter) {
        gutter->issues = marks;
        gutter->setNeedsDisplay();
    }
}

void TessaryEditor::applyFormats() {
    QList<QTextLayout::FormatRange> formats;
    if (editor) {
        for (const SyntaxSpan& span : syntaxSpans_) {
            QTextCharFormat format;
            format.setForeground(QColor::fromRgb(span.color));
            formats.append({int(span.start), int(span.length), format});
        }
    }
    // Called even without an editor, because it also refreshes the issues and the gutter.
    paintDiagnostics(formats);
    if (editor) editor->applyFormats(formats);
}

// ------------------------------------------------------------ reveal and jump

void TessaryEditor::clearDiagnosticFlash() {
    if (editor) editor->layoutManager().setFlashRange({0, 0});
    if (diagnosticHint) diagnosticHint->hide();
}

void TessaryEditor::revealDiagnostic(const QVariantMap& item) {
    const qsizetype offset = DiagnosticOffset(text_, quint64(std::max<qint64>(0, fw::Int(item, QStringLiteral("line")))),
                                              quint64(std::max<qint64>(0, fw::Int(item, QStringLiteral("column")))));
    // Offset 0 is handled apart because a start index of -1 makes lastIndexOf search from the end
    // of the text. Starting at offset - 1 also skips the newline that ends this very line when the
    // offset stands on it.
    const qsizetype start = offset > 0 ? text_.lastIndexOf(QLatin1Char('\n'), offset - 1) + 1 : 0;
    qsizetype end = text_.indexOf(QLatin1Char('\n'), offset);
    if (end < 0) end = text_.size();
    selection = {offset, 0};
    pushSelection();
    if (editor) {
        editor->layoutManager().setFlashRange({start, end - start});
        const double target = editor->caretY(offset) - 0.4 * editor->viewport()->height();
        const double highest = std::max(0.0, editor->contentHeight() - editor->viewport()->height());
        editor->setContentOffsetY(std::clamp(target, 0.0, highest));
    }
    if (gutter) gutter->setNeedsDisplay();
    if (diagnosticHint) {
        diagnosticHint->setText(QStringLiteral("  ") + fw::Str(item, QStringLiteral("message")));
        diagnosticHint->setTextColor(isError(item) ? Color::systemRed() : Color::systemOrange());
        diagnosticHint->show();
        diagnosticHint->raise();
    }
    // Each reveal takes a new number, so the timer of an earlier one finds a mismatch and does not
    // hide the newer flash after less than 4 seconds. The QPointer covers an editor destroyed in
    // the meantime.
    const std::uint64_t revision = ++jumpRevision;
    persistWorkspace();
    QPointer<TessaryEditor> self(this);
    fw::DispatchQueue::main().after(4.0, [self, revision] {
        if (self && self->jumpRevision == revision) self->clearDiagnosticFlash();
    });
}

void TessaryEditor::jumpToDiagnostic(const QVariantMap& item) {
    const QString file = fw::Str(item, QStringLiteral("file"));
    if (!file.isEmpty()) {
        pendingDiagnostic.clear();
        if (editor) editor->clearFocus();
        clearDiagnosticFlash();
        openFile(file);
        // Set only after openFile has really made this the current file, so an open that did not
        // go through leaves no pending item behind.
        if (filename_ == file) pendingDiagnostic = item;
        return;
    }
    const QString messageText = fw::Str(item, QStringLiteral("message"));
    alert(QStringLiteral("诊断位于生成文件或 SDK"), messageText.isEmpty() ? QStringLiteral("请查看完整日志。") : messageText);
}

// ------------------------------------------------------------ the page and the status button

void TessaryEditor::diagnostics() {
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("请在构建结束后查看和修复诊断。"));
        return;
    }
    // A failed save ends here, before the page is created.
    if (!save()) return;
    auto* page = new fw::build::TessaryDiagnostics;
    page->root = root_;
    page->items = diagnosticItems();
    if (compiler && !compiler->lastBuild.isEmpty())
        page->logText = TessaryReadText(compiler->lastBuild + QStringLiteral("/build.log")).value_or(QString());
    QPointer<TessaryEditor> self(this);
    page->selection = [self](const QVariantMap& item) {
        if (self) self->jumpToDiagnostic(item);
    };
    page->repairCompletion = [self] {
        if (!self) return;
        // The stamp covers only the build record, not the sources, so a repair would not change
        // it; the cache is dropped by hand. dirty_ is cleared before the file is reopened, so the
        // old buffer no longer counts as unsaved.
        self->diagnosticsStamp.clear();
        self->cachedDiagnostics.clear();
        self->dirty_ = false;
        if (!self->filename_.isEmpty()) self->openFile(self->filename_);
    };
    // The page is handed to the navigation controller; without one nobody takes it, so it is
    // deleted here.
    if (fw::ui::NavigationController* nav = ownNavigation()) nav->pushViewController(page, true);
    else delete page;
}

void TessaryEditor::buildFeedback() {
    const QVariant report = compiler && !compiler->lastBuild.isEmpty()
                                ? fw::JSON::read(fw::Files::readFile(compiler->lastBuild + QStringLiteral("/report.json")))
                                : QVariant();
    // Only a readable report without success opens the diagnostics page. A running build, a
    // successful one, or a missing report leads to the logs.
    if (!busy && report.typeId() == QMetaType::QVariantMap && !fw::Flag(report.toMap(), QStringLiteral("success")))
        diagnostics();
    else
        logs();
}

void TessaryEditor::copyBuildError() {
    // Copies the text of the detail view when there is one, otherwise the stored feedback text.
    fw::sys::Pasteboard::general().setString(logDetail ? logDetail->text() : feedbackDetail_);
    if (logDetail) fw::ui::setAccessibilityValue(logDetail, QStringLiteral("已复制构建信息"));
}

}  // namespace fwk
