/*
 * Splits a message string into text, code and table blocks in one forward pass over its lines.
 * Prose lines gather in a buffer, which Flush turns into a text block when a blank line, a fence,
 * a table or the end of the text comes. For tables, Cells splits a line and Separator confirms the
 * line below the header. The finished list goes into a cache keyed by the whole text, so a
 * repeated message need not be parsed again while its entry lasts.
 */
#include "App/AI/Chat/HVAIMessageBlocks.h"

#include "App/AI/Chat/HVAICache.h"

#include <QRegularExpression>
#include <QStringList>

namespace hvai {

namespace {

AITextCache<QVariantList>& BlockCache() {
    static AITextCache<QVariantList> cache(256, 4194304);
    return cache;
}

bool IsSpace(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString TrimSpace(const QString& s) {
    int a = 0, b = int(s.size());
    while (a < b && IsSpace(s[a])) ++a;
    while (b > a && IsSpace(s[b - 1])) --b;
    return s.mid(a, b - a);
}

void Flush(QString& buffer, QVariantList& blocks) {
    if (buffer.isEmpty()) return;
    blocks.append(QVariantMap{{"kind", "text"}, {"text", buffer}});
    buffer.clear();
}

QStringList Cells(const QString& line) {
    QString s = TrimSpace(line);
    if (s.startsWith(QLatin1Char('|'))) s.remove(0, 1);
    // A last pipe written as \| is cell content and stays. So "| a | b\|c |" gives the two cells
    // "a" and "b|c".
    if (s.endsWith(QLatin1Char('|')) && !s.endsWith(QLatin1String("\\|"))) s.chop(1);
    QStringList cells;
    QString cell;
    bool escaped = false, inCode = false;
    for (QChar c : s) {
        if (escaped) {
            if (c == QLatin1Char('|')) {
                cell += c;
            } else {
                cell += QLatin1Char('\\');
                cell += c;
            }
            escaped = false;
        } else if (c == QLatin1Char('\\')) {
            escaped = true;
        } else if (c == QLatin1Char('`')) {
            // Backticks stay in the cell for the later markdown styling, and a pipe between two of
            // them does not split the cell.
            inCode = !inCode;
            cell += c;
        } else if (c == QLatin1Char('|') && !inCode) {
            cells.append(TrimSpace(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    if (escaped) cell += QLatin1Char('\\');
    cells.append(TrimSpace(cell));
    return cells;
}

bool Separator(const QString& line, int columns) {
    static const QRegularExpression mark(QStringLiteral("^:?-{3,}:?$"));
    const QStringList cells = Cells(line);
    if (columns < 2 || cells.size() != columns) return false;
    for (const QString& c : cells) {
        if (!mark.match(c).hasMatch()) return false;
    }
    return true;
}

QVariantList AIParseMessageBlocks(const QString& text) {
    QVariantList blocks;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const int n = int(lines.size());
    QString buffer;
    auto withEnd = [&](const QString& line, int i) { return i == n - 1 ? line : line + QLatin1Char('\n'); };
    int i = 0;
    while (i < n) {
        const QString& line = lines[i];
        const QString trimmed = TrimSpace(line);
        QString fence;
        // Four backticks are tested first because such a line also starts with three. A block
        // opened with four can then hold three-backtick lines as code.
        if (trimmed.startsWith(QLatin1String("````"))) fence = QStringLiteral("````");
        else if (trimmed.startsWith(QLatin1String("```"))) fence = QStringLiteral("```");
        if (!fence.isEmpty()) {
            Flush(buffer, blocks);
            const QString language = TrimSpace(trimmed.mid(fence.size()));
            QString code;
            int j = i + 1;
            for (; j < n; ++j) {
                const QString t = TrimSpace(lines[j]);
                if (t.startsWith(fence) && TrimSpace(t.mid(fence.size())).isEmpty()) break;
                code += withEnd(lines[j], j);
            }
            blocks.append(QVariantMap{{"kind", "code"}, {"language", language}, {"text", code}});
            // Without a closing fence j stops at n, so the rest of the text becomes code and i = n
            // + 1 ends the outer loop. A message still being received thus shows its open block as
            // code.
            i = j + 1;
            continue;
        }
        if (i < n - 1 && line.contains(QLatin1Char('|'))) {
            const QStringList header = Cells(line);
            if (header.size() >= 2 && Separator(lines[i + 1], int(header.size()))) {
                Flush(buffer, blocks);
                QVariantList rows;
                int j = i + 2;
                for (; j < n; ++j) {
                    if (!lines[j].contains(QLatin1Char('|'))) break;
                    const QStringList cells = Cells(lines[j]);
                    // A line with another cell count ends the table, and i = j hands it back to
                    // the outer loop as ordinary input.
                    if (cells.size() != header.size()) break;
                    rows.append(QVariant(QVariantList(cells.begin(), cells.end())));
                }
                blocks.append(QVariantMap{{"kind", "table"}, {"header", QVariantList(header.begin(), header.end())}, {"rows", rows}});
                i = j;
                continue;
            }
        }
        if (trimmed.isEmpty()) {
            Flush(buffer, blocks);
        } else {
            buffer += withEnd(line, i);
        }
        ++i;
    }
    Flush(buffer, blocks);
    return blocks;
}

}  // namespace

QVariantList HVAIMessageBlocks(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return {};
    const QString text = value.toString();
    auto& cache = BlockCache();
    if (auto hit = cache.find(text)) return *hit;
    auto blocks = std::make_shared<const QVariantList>(AIParseMessageBlocks(text));
    // The cost grows with blocks and characters: 3 blocks from 1000 characters count as 96 * 3 + 4
    // * 1000 = 4288.
    cache.insert(text, blocks, 96 * qint64(blocks->size()) + 4 * qint64(text.size()));
    return *blocks;
}

int HVAIMessageBlocksCacheCount() { return BlockCache().count(); }

}  // namespace hvai
