/*
 * Makes and checks UUID strings; normalizing upper-cases only text that passes the positional
 * check, so an empty result means the input was refused.
 */
#include "Platform/Foundation/UUID.h"

#include <QUuid>

namespace fw::UUID {

QString string() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

bool isValid(const QString& text) {
    // Checked first so that text[i] below stays in range.
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

QString normalized(const QString& text) { return isValid(text) ? text.toUpper() : QString(); }

}  // namespace fw::UUID
