/*
 * Finds addresses in text and turns the http and https ones into clickable anchors in labels and
 * read-only text views. FWKFindLinks supplies positions and URLs; labels get their text replaced
 * by HTML, while text views have their document formatted in place and an event filter added to
 * the viewport. Both ways end in openWebLink, which checks the scheme again. Dynamic properties on
 * each widget record what has been done, so the functions can be called again on the same view
 * tree.
 */
#include "App/Home/FWKLinks.h"

#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QMouseEvent>
#include <QTextCursor>
#include <QTextDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextEdit>

namespace {

const char* const kLinkText = "FWKLabelLinkText";
const char* const kLinkMarkup = "FWKLabelLinkMarkup";
const char* const kLinkOpen = "open";
const char* const kTextRevision = "FWKTextLinkRevision";
const char* const kTextDocument = "FWKTextLinkDocument";
const QColor kLinkColour(0x0a, 0x84, 0xff);

// Compiled once and shared. A match runs until white space, a quote, an angle bracket or one of
// the listed Chinese punctuation marks; ASCII punctuation at its end is cut later by FWKFindLinks.
const QRegularExpression& detector() {
    // Addresses with a scheme, and bare "www." addresses (taken as http).
    static const QRegularExpression re(QStringLiteral("(?:[A-Za-z][A-Za-z0-9+.-]*://|mailto:|www\\.)[^\\s<>\"'，。；、）】]+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Both values go into one arg call, which replaces the placeholders in a single pass. With two
// chained calls, a percent escape in the encoded URL, such as %20, could be taken for a
// placeholder by the second.
QString linkStyle(const QUrl& url, const QString& shown) {
    return QStringLiteral("<a href=\"%1\" style=\"color:#0a84ff; text-decoration:underline\">%2</a>")
        .arg(QString::fromUtf8(url.toEncoded()).toHtmlEscaped(), shown.toHtmlEscaped());
}

// The label's plain text with its web links as styled anchors; empty when
// it holds none.
QString plainMarkup(const QString& text) {
    QString markup;
    qsizetype last = 0;
    bool found = false;
    for (const FWKLink& link : FWKFindLinks(text)) {
        if (!FWKWebURL(link.url)) continue;
        found = true;
        // Text between links is escaped piece by piece, so an ampersand or angle bracket in it
        // stays visible text. Newlines become break tags, because HTML would show them as spaces.
        markup += text.mid(last, link.start - last).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        markup += linkStyle(link.url, text.mid(link.start, link.length));
        last = link.start + link.length;
    }
    // The empty result tells processLabel to leave the label as plain text.
    if (!found) return {};
    markup += text.mid(last).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return markup;
}

QTextCharFormat linkFormat(const QUrl& url) {
    QTextCharFormat format;
    format.setAnchor(true);
    format.setAnchorHref(QString::fromUtf8(url.toEncoded()));
    format.setForeground(kLinkColour);
    format.setFontUnderline(true);
    return format;
}

// Styles the web links of a document that are not anchors yet; the rest of
// its formatting stays as it is. Whether any link was styled.
bool markDocumentLinks(QTextDocument* document) {
    const QString text = document->toPlainText();
    bool found = false;
    for (const FWKLink& link : FWKFindLinks(text)) {
        if (!FWKWebURL(link.url)) continue;
        QTextCursor cursor(document);
        // A cursor's charFormat describes the character before it, so the first character of the
        // link is tested from one position further on.
        cursor.setPosition(int(link.start) + 1);
        if (cursor.charFormat().isAnchor()) continue;
        cursor.setPosition(int(link.start));
        cursor.setPosition(int(link.start + link.length), QTextCursor::KeepAnchor);
        // Merging sets only the anchor, colour and underline, so font and size stay. It changes no
        // characters, and the positions found in the text stay valid for the links that follow.
        cursor.mergeCharFormat(linkFormat(link.url));
        found = true;
    }
    return found;
}

// A label already holding rich text keeps its markup (fonts, colours,
// its own anchors); its bare web addresses become anchors too.
QString richMarkup(QLabel* label, const QString& text) {
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setHtml(text);
    if (!markDocumentLinks(&document)) return {};
    return document.toHtml();
}

void openWebLink(const QString& link) {
    const QUrl url(link);
    // Rich text can bring anchors of its own with other schemes; a click on those does nothing
    // here.
    if (FWKWebURL(url)) fw::sys::Application::shared().openURL(url);
}

void processLabel(QLabel* label) {
    // A one-line label that elides draws its plain text itself.
    if (auto* kit = qobject_cast<fw::ui::Label*>(label); kit && kit->numberOfLines() == 1 && kit->lineBreakMode() != Qt::ElideNone)
        return;
    const QString current = label->text();
    if (label->property(kLinkMarkup).toString() == current && !current.isEmpty()) return;  // already ours
    if (label->property(kLinkText).toString() == current) return;
    // Stored before the search, so that a label without links is also searched only once for the
    // same text.
    label->setProperty(kLinkText, current);
    const bool rich =
        label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(current));
    const QString markup = rich ? richMarkup(label, current) : plainMarkup(current);
    if (markup.isEmpty()) return;
    // Set explicitly rather than left to Qt's guess, since the text is now HTML even if the label
    // was set to plain text before.
    label->setTextFormat(Qt::RichText);
    label->setText(markup);
    label->setProperty(kLinkMarkup, markup);
    label->setTextInteractionFlags(label->textInteractionFlags() | Qt::LinksAccessibleByMouse);
    // QLabel emits linkActivated only while it does not open links itself; the signal is what
    // leads to the scheme check.
    label->setOpenExternalLinks(false);
    // New text sends the same label through here again; the property keeps a second connection
    // from opening the link twice.
    if (!label->property(kLinkOpen).toBool()) {
        label->setProperty(kLinkOpen, true);
        QObject::connect(label, &QLabel::linkActivated, label, &openWebLink);
    }
}

// Opens the web link under a click in a read-only text view; a drag that
// selects text opens nothing.
class TextLinkClicks : public QObject {
public:
    TextLinkClicks(QAbstractScrollArea* view) : QObject(view), view_(view) {}

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The filter sits on the viewport, so the position is already in the coordinates that
            // anchorAt expects. A press outside a link, or with another button, stores an empty
            // string and so disarms the release.
            pressed_ = mouse->button() == Qt::LeftButton ? anchorAt(mouse->position().toPoint()) : QString();
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton || pressed_.isEmpty()) break;
            const QString link = anchorAt(mouse->position().toPoint());
            const bool same = link == pressed_;
            pressed_.clear();
            // The link opens only if press and release hit the same address and nothing is
            // selected.
            if (same && !hasSelection()) openWebLink(link);
            break;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Moves with a button held are left alone, so the cursor does not change during a
            // selection drag.
            if (mouse->buttons() == Qt::NoButton)
                view_->viewport()->setCursor(anchorAt(mouse->position().toPoint()).isEmpty() ? Qt::IBeamCursor
                                                                                          : Qt::PointingHandCursor);
            break;
        }
        default:
            break;
        }
        // Nothing is swallowed: the view still gets every event for selecting and scrolling.
        return false;
    }

private:
    QString anchorAt(const QPoint& point) const {
        if (auto* text = qobject_cast<QTextEdit*>(view_)) return text->anchorAt(point);
        if (auto* plain = qobject_cast<QPlainTextEdit*>(view_)) return plain->anchorAt(point);
        return {};
    }
    bool hasSelection() const {
        if (auto* text = qobject_cast<QTextEdit*>(view_)) return text->textCursor().hasSelection();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(view_)) return plain->textCursor().hasSelection();
        return false;
    }
    QAbstractScrollArea* view_;
    QString pressed_;
};

// Styles the links of a read-only text view's document once per content
// and installs the click handling once per view.
void markTextView(QAbstractScrollArea* view, QTextDocument* document) {
    const QVariant seen = view->property(kTextRevision);
    // Two documents can share a revision number, so the document's identity is compared as well;
    // replacing the document leads to a new pass.
    if (seen.isValid() && seen.toInt() == document->revision() &&
        view->property(kTextDocument).value<QObject*>() == document)
        return;
    markDocumentLinks(document);
    // Read after the styling, which itself raises the revision. An earlier value would make the
    // next call see a change and search the text again.
    view->setProperty(kTextRevision, document->revision());
    view->setProperty(kTextDocument, QVariant::fromValue<QObject*>(document));
    if (!view->property(kLinkOpen).toBool()) {
        view->setProperty(kLinkOpen, true);
        // Without tracking, the viewport gets no move events while no button is down, and the
        // pointing hand would never appear.
        view->viewport()->setMouseTracking(true);
        // The view is the filter's parent and deletes it.
        view->viewport()->installEventFilter(new TextLinkClicks(view));
    }
}

}  // namespace

QList<FWKLink> FWKFindLinks(const QString& text) {
    QList<FWKLink> links;
    auto it = detector().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString shown = m.captured();
        // Closing punctuation at the end belongs to the sentence.
        while (!shown.isEmpty() && QStringLiteral(".,;:!?)]}").contains(shown.back())) shown.chop(1);
        if (shown.isEmpty()) continue;
        // A bare address gets a scheme only in the URL; the length stored below counts the
        // characters shown in the text. For a match ending in a bracket and a full stop, both are
        // cut and the length is two shorter than the match.
        QUrl url(shown.startsWith(QLatin1String("www."), Qt::CaseInsensitive) ? QStringLiteral("http://") + shown : shown);
        if (!url.isValid()) continue;
        links.push_back({m.capturedStart(), shown.size(), url});
    }
    return links;
}

bool FWKWebURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

void FWKEnableTextLinks(QWidget* view) {
    if (auto* text = qobject_cast<QTextEdit*>(view)) {
        // An editable view is left untouched, because styling would alter the document being
        // edited.
        if (!text->isReadOnly()) return;
        const Qt::TextInteractionFlags wanted =
            text->textInteractionFlags() | Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse;
        if (text->textInteractionFlags() != wanted) text->setTextInteractionFlags(wanted);
        markTextView(text, text->document());
        return;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(view)) {
        if (!plain->isReadOnly()) return;
        const Qt::TextInteractionFlags wanted = plain->textInteractionFlags() | Qt::TextSelectableByMouse;
        if (plain->textInteractionFlags() != wanted) plain->setTextInteractionFlags(wanted);
        markTextView(plain, plain->document());
    }
}

void FWKEnableLinksInView(QWidget* view) {
    if (!view) return;
    // Tested before the children are walked, so the viewport and scroll bars inside a text view
    // are never searched for labels.
    if (qobject_cast<QTextEdit*>(view) || qobject_cast<QPlainTextEdit*>(view)) {
        FWKEnableTextLinks(view);
        return;
    }
    if (qobject_cast<QLineEdit*>(view)) return;
    if (auto* label = qobject_cast<QLabel*>(view)) {
        processLabel(label);
        return;
    }
    // One level at a time: a recursive findChildren would also reach widgets below the kinds that
    // return early above.
    for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) FWKEnableLinksInView(child);
}
