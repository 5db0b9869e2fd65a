/*
 * Makes a unified patch from two texts with libgit2, and shows a note and a patch on a page. On
 * load the page cuts content at its first "diff --git " line, decodes the escaped file names in
 * the patch headers, and hands the result to the installed renderer or, when that yields no
 * widget, to a plain text view. With a renderer the page stays in its loading state until
 * renderFinished is called, and the loaded flag set there decides whether later theme changes run
 * a script in it.
 */
#include "App/Git/HVGitDiff.h"

#include "App/Git/HVGitKit.h"
#include "App/Git/GitSupport.h"
#include "Platform/UIKit/Style.h"

#include <QVBoxLayout>

#include <git2.h>

namespace fwk {

using namespace fw::ui;

namespace {

// Appends one "@@" header to the buffer passed as payload. Returning 0 lets libgit2 go on; a
// nonzero value would stop the diff.
int ReviewHunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
    auto* out = static_cast<QByteArray*>(payload);
    const QByteArray header(hunk->header, int(hunk->header_len));
    QString text;
    if (git::Utf8(header, &text)) out->append(text.toUtf8());
    return 0;
}

int ReviewLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto* out = static_cast<QByteArray*>(payload);
    QString text;
    if (!git::Utf8(QByteArray(line->content, int(line->content_len)), &text)) text.clear();
    const char origin = line->origin;
    if (origin == GIT_DIFF_LINE_CONTEXT || origin == GIT_DIFF_LINE_ADDITION || origin == GIT_DIFF_LINE_DELETION)
        out->append(origin);
    out->append(text.toUtf8());
    return 0;
}

// The caller's upper bound keeps a three-digit octal escape within one byte: the first digit may
// be at most 3, so the largest value is \377, which is 255.
bool IsDigit(char c, char high) { return c >= '0' && c <= high; }

}  // namespace

QString HVReviewPatch(const QString& oldText, const QString& newText, const QString& given) {
    QString path = given.isEmpty() ? QStringLiteral("file") : given;
    // The path goes into line-based headers, so a line break inside it would split a header in
    // two. "a\nb" becomes "a b". A tab is replaced as well, since patch readers take it as the end
    // of the file name.
    for (QChar c : {QChar(0x0A), QChar(0x0B), QChar(0x0C), QChar(0x0D), QChar(0x85), QChar(0x2028), QChar(0x2029)})
        path.replace(c, QLatin1Char(' '));
    path.replace(QLatin1Char('\t'), QLatin1Char(' '));
    const QByteArray oldBytes = oldText.toUtf8();
    const QByteArray newBytes = newText.toUtf8();
    const QByteArray name = path.toUtf8();
    QByteArray body;
    git_libgit2_init();
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    const int code = git_diff_buffers(oldBytes.constData(), size_t(oldBytes.size()), name.constData(),
                                      newBytes.constData(), size_t(newBytes.size()), name.constData(), &options,
                                      nullptr, nullptr, ReviewHunk, ReviewLine, &body);
    git_libgit2_shutdown();
    // A failed diff gives an empty string, while two equal texts give the three header lines with
    // no hunk after them.
    if (code < 0) return {};
    const QString header = QStringLiteral("diff --git a/%1 b/%1\n--- a/%1\n+++ b/%1\n").arg(path);
    return header + QString::fromUtf8(body);
}

QString DisplayPatchHeader(const QString& line) {
    if (!line.startsWith(QLatin1String("diff --git ")) && !line.startsWith(QLatin1String("--- ")) &&
        !line.startsWith(QLatin1String("+++ ")))
        return line;
    const QByteArray in = line.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        // Joins three octal digits into one byte: \345 is 3*64 + 4*8 + 5 = 229. The run
        // \345\267\256 yields the three UTF-8 bytes of 差, which is why decoding works on bytes and
        // not on characters. A backslash without three valid digits after it is copied as it is.
        if (in[i] == '\\' && i + 3 < in.size() && IsDigit(in[i + 1], '3') &&
            IsDigit(in[i + 2], '7') && IsDigit(in[i + 3], '7')) {
            out.append(char(((in[i + 1] - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.append(in[i]);
    }
    QString decoded;
    // Escapes that do not add up to valid UTF-8 leave the line in its escaped form.
    return git::Utf8(out, &decoded) ? decoded : line;
}

HVGitDiff::HVGitDiff() = default;

void HVGitDiff::split(const QString& content, QString* note, QString* patch) {
    if (content.startsWith(QLatin1String("diff --git "))) {
        *note = QString();
        *patch = content;
        return;
    }
    // The newline found here stays with the note: for "n\ndiff --git ..." at is 1, the note is
    // "n\n" and the patch starts at index 2. Note and patch therefore join again without a
    // separator.
    const int at = content.indexOf(QLatin1String("\ndiff --git "));
    if (at < 0) {
        *note = content;
        *patch = QString();
        return;
    }
    *note = content.left(at + 1);
    *patch = content.mid(at + 1);
}

QString HVGitDiff::displayPatch(const QString& patch) {
    QStringList lines = patch.split(QLatin1Char('\n'));
    // Header decoding stops at a file's first "@@ " line. Inside a hunk, a deleted line whose text
    // is "-- x" reads "--- x" and would otherwise be taken for a file header.
    bool inHunk = false;
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("diff --git "))) inHunk = false;
        if (line.startsWith(QLatin1String("@@ "))) inHunk = true;
        if (!inHunk) line = DisplayPatchHeader(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QVariantMap HVGitDiff::payload() const {
    QString note, patch;
    split(content, &note, &patch);
    QVariantMap out{{"patch", displayPatch(patch)},
                    {"note", note},
                    {"title", title().isEmpty() ? QStringLiteral("差异审阅") : title()},
                    {"compact", compact},
                    {"dark", effectiveInterfaceStyle() == InterfaceStyle::Dark ? 1 : 0}};
    // The key is left out when there is no conflict, so its presence alone tells the renderer
    // about one.
    if (!conflict.isEmpty()) out.insert("conflict", conflict);
    return out;
}

void HVGitDiff::apply() {
    if (primary) primary(this);
}

void HVGitDiff::viewDidLoad() {
    Theme(this);
    setBackgroundColor(view(), Color::systemBackground());
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    if (primary) {
        auto* item = BarButtonItem::withSymbol(primaryLabel.contains(QStringLiteral("冲突"))
                                                   ? QStringLiteral("arrow.triangle.merge")
                                                   : QStringLiteral("arrow.uturn.backward"),
                                               [this] { apply(); });
        item->setAccessibilityLabel(primaryLabel);
        navigationItem()->setRightBarButtonItem(item);
    }
    const QVariantMap data = payload();
    if (HVGitServices().diffView) {
        loading_ = new ActivityIndicator(ActivityIndicator::Size::Medium, view());
        loading_->startAnimating();
        if (QWidget* web = HVGitServices().diffView(this, data)) {
            layout->addWidget(web);
            // The web view is a later sibling and would cover the indicator. Returning here leaves
            // loaded false until the renderer reports.
            loading_->raise();
            return;
        }
        // Deleting the indicator also clears the QPointer, so the layout code skips it from then
        // on.
        delete loading_;
    }
    // Plain text: the note above the patch, as written.
    text_ = new TextView(view());
    text_->setEditable(false);
    text_->setMonospaced(12);
    const QString note = data.value("note").toString();
    const QString patch = data.value("patch").toString();
    text_->setText(note.isEmpty() ? patch : patch.isEmpty() ? note : note + patch);
    layout->addWidget(text_);
    loaded = true;
    if (compact && contentHeightChanged) contentHeightChanged(text_->document()->size().height());
}

void HVGitDiff::viewDidLayoutSubviews() {
    // The indicator and the failure label are not in the layout, so they are placed by hand on
    // each layout pass.
    if (loading_) loading_->move((view()->width() - loading_->width()) / 2, (view()->height() - loading_->height()) / 2);
    if (failure_) failure_->setGeometry(view()->rect().adjusted(24, 80, -24, -80));
}

void HVGitDiff::renderFinished(bool ok) {
    if (loading_) loading_->stopAnimating();
    // After a failure loaded stays false, which keeps traitCollectionDidChange from running
    // scripts in a page that was not drawn.
    loaded = ok;
    if (!ok) {
        failure_ = new Label(QStringLiteral("差异预览加载失败，请返回后重试。"), view());
        failure_->setFont(preferredFont(TextStyle::Footnote));
        failure_->setWordWrap(true);
        failure_->setAlignment(Qt::AlignCenter);
        failure_->setGeometry(view()->rect().adjusted(24, 80, -24, -80));
        failure_->show();
        failure_->raise();
    }
}

void HVGitDiff::heightMeasured(double height) {
    if (contentHeightChanged) contentHeightChanged(height);
}

void HVGitDiff::traitCollectionDidChange() {
    if (text_) refreshStyle(text_);
    if (loaded && runScript)
        runScript(effectiveInterfaceStyle() == InterfaceStyle::Dark ? QStringLiteral("document.documentElement.dataset.theme='dark'")
                                                                    : QStringLiteral("document.documentElement.dataset.theme='light'"));
}

}  // namespace fwk
