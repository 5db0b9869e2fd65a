/*
 * Finds and replaces literal text by taking raw code-unit matches and keeping those whose two ends
 * fall on grapheme boundaries. One search loop serves both find-next, which wraps round to the
 * start, and replace-all, which copies the gaps between matches into a new string. The only shared
 * state is a constant template list, built on first use.
 */
#include "App/Editor/Search.h"

#include "Platform/Foundation/Text.h"

#include <algorithm>

namespace fwk {

namespace {

// The first whole-grapheme occurrence of query in text at or after from.
qsizetype findFrom(const QString& text, const QString& query, qsizetype from) {
    // A rejected match advances the search by one unit, not by the query's length, because a valid
    // match may overlap it.
    for (qsizetype at = text.indexOf(query, from, Qt::CaseSensitive); at >= 0;
         at = text.indexOf(query, at + 1, Qt::CaseSensitive)) {
        if (fw::Text::isGraphemeBoundary(text, at) && fw::Text::isGraphemeBoundary(text, at + query.size()))
            return at;
    }
    return -1;
}

}  // namespace

std::optional<TextRange> SearchFindNext(const QString& text, TextRange selection, const QString& query) {
    if (query.isEmpty()) return std::nullopt;
    const qsizetype start = std::clamp<qsizetype>(selection.end(), 0, text.size());
    qsizetype at = findFrom(text, query, start);
    // The second pass covers the whole text, so a sole match is found again even when it is the
    // selection.
    if (at < 0) at = findFrom(text, query, 0);
    if (at < 0) return std::nullopt;
    return TextRange{at, query.size()};
}

ReplaceAllResult SearchReplaceAll(const QString& text, const QString& query, const QString& replacement) {
    ReplaceAllResult result;
    // With an empty query the loop below would never advance, so the text is returned unchanged
    // with count 0.
    if (query.isEmpty()) {
        result.text = text;
        return result;
    }
    qsizetype copied = 0;
    // Replacing "aa" in "aaa" takes the match at 0, searches on from 2, finds nothing and copies
    // the last "a". Inserted text is not searched, so a replacement may contain the query.
    for (qsizetype at = findFrom(text, query, 0); at >= 0; at = findFrom(text, query, at + query.size())) {
        result.text += QStringView(text).mid(copied, at - copied);
        result.text += replacement;
        copied = at + query.size();
        ++result.count;
    }
    result.text += QStringView(text).mid(copied);
    return result;
}

const QList<QPair<QString, QString>>& SnippetTemplates() {
    static const QList<QPair<QString, QString>> templates = [] {
        QList<QPair<QString, QString>> list = {
            {QStringLiteral("Logos Hook"),
             QStringLiteral("%hook <#ClassName#>\n- (void)<#method#> {\n    %orig;\n}\n%end")},
            {QStringLiteral("Objective-C 方法"), QStringLiteral("- (void)<#method#> {\n    <#code#>\n}")},
            {QStringLiteral("for 循环"),
             QStringLiteral("for (NSInteger i = 0; i < <#count#>; i++) {\n    <#code#>\n}")},
            {QStringLiteral("if 条件"), QStringLiteral("if (<#condition#>) {\n    <#code#>\n}")},
            {QStringLiteral("import"), QStringLiteral("#import <Foundation/Foundation.h>")},
        };
        // Plain string order (UTF-16 code units), as the sheet lists them.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return list;
    }();
    return templates;
}

}  // namespace fwk
