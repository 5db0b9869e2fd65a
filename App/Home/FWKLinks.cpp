#include "App/Home/FWKLinks.h"

#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextEdit>

namespace {

const char* const kLinkText = "FWKLabelLinkText";
const char* const kLinkMarkup = "FWKLabelLinkMarkup";
const char* const kLinkOpen = "open";

const QRegularExpression& detector() {
    // Addresses with a scheme, and bare "www." addresses (taken as http).
    static const QRegularExpression re(QStringLiteral("(?:[A-Za-z][A-Za-z0-9+.-]*://|mailto:|www\\.)[^\\s<>\"'，。；、）】]+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QString linkStyle(const QUrl& url, const QString& shown) {
    return QStringLiteral("<a href=\"%1\" style=\"color:#0a84ff; text-decoration:underline\">%2</a>")
        .arg(QString::fromUtf8(url.toEncoded()).toHtmlEscaped(), shown.toHtmlEscaped());
}

void processLabel(QLabel* label) {
    // A one-line label that elides draws its plain text itself.
    if (auto* kit = qobject_cast<fw::ui::Label*>(label); kit && kit->numberOfLines() == 1 && kit->lineBreakMode() != Qt::ElideNone)
        return;
    const QString current = label->text();
    if (label->property(kLinkMarkup).toString() == current && !current.isEmpty()) return;  // already ours
    if (label->property(kLinkText).toString() == current) return;
    label->setProperty(kLinkText, current);
    if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(current))) return;
    QString markup;
    qsizetype last = 0;
    bool found = false;
    for (const FWKLink& link : FWKFindLinks(current)) {
        if (!FWKWebURL(link.url)) continue;
        found = true;
        markup += current.mid(last, link.start - last).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        markup += linkStyle(link.url, current.mid(link.start, link.length));
        last = link.start + link.length;
    }
    if (!found) return;
    markup += current.mid(last).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    label->setTextFormat(Qt::RichText);
    label->setText(markup);
    label->setProperty(kLinkMarkup, markup);
    label->setTextInteractionFlags(label->textInteractionFlags() | Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(false);
    if (!label->property(kLinkOpen).toBool()) {
        label->setProperty(kLinkOpen, true);
        QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) {
            const QUrl url(link);
            if (FWKWebURL(url)) fw::sys::Application::shared().openURL(url);
        });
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
        if (!text->isReadOnly()) return;
        const Qt::TextInteractionFlags wanted =
            text->textInteractionFlags() | Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse;
        if (text->textInteractionFlags() != wanted) text->setTextInteractionFlags(wanted);
        return;
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(view)) {
        if (!plain->isReadOnly()) return;
        const Qt::TextInteractionFlags wanted = plain->textInteractionFlags() | Qt::TextSelectableByMouse;
        if (plain->textInteractionFlags() != wanted) plain->setTextInteractionFlags(wanted);
    }
}

void FWKEnableLinksInView(QWidget* view) {
    if (!view) return;
    if (qobject_cast<QTextEdit*>(view) || qobject_cast<QPlainTextEdit*>(view)) {
        FWKEnableTextLinks(view);
        return;
    }
    if (qobject_cast<QLineEdit*>(view)) return;
    if (auto* label = qobject_cast<QLabel*>(view)) {
        processLabel(label);
        return;
    }
    for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) FWKEnableLinksInView(child);
}
