#pragma once
// An assistant message as blocks: runs of markdown text, fenced code and
// pipe tables, split line by line and cached by the whole text.
//   {kind "text", text} | {kind "code", language, text} | {kind "table", header, rows}
#include <QVariant>
#include <QVariantList>

namespace hvai {

// A value that is not a string gives no blocks. The list is shared through
// the cache: callers never change it.
QVariantList HVAIMessageBlocks(const QVariant& value);
int HVAIMessageBlocksCacheCount();

}  // namespace hvai
