#pragma once
// Web links in explanatory text: FWKEnableLinksInView walks a view tree and
// makes the http and https addresses in every label look like links that
// open in the browser when clicked; FWKEnableTextLinks does the same for a
// read-only text view. Screens call them after layout and before a cell is
// shown; a label whose text has not changed costs one comparison.

#include <QList>
#include <QString>
#include <QUrl>

class QWidget;

struct FWKLink {
    qsizetype start = 0;
    qsizetype length = 0;
    QUrl url;
};

// Every link found in the text (web or not), in order.
QList<FWKLink> FWKFindLinks(const QString& text);
// http or https (any case).
bool FWKWebURL(const QUrl& url);

void FWKEnableLinksInView(QWidget* view);
void FWKEnableTextLinks(QWidget* textView);
