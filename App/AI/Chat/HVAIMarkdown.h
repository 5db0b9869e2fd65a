#pragma once
// Markdown of the conversation: parsing into styled text with block
// structure and list markers (cached), styling for display, and links from
// source references (Tweak.xm:42) into the chat.
#include "App/AI/Chat/HVAIRichText.h"

#include <QString>

#include <memory>

namespace hvai {

// Parsed text shared through the process-wide cache; callers copy it.
// With rich off: the plain text, unparsed and uncached.
std::shared_ptr<const HVAIRichText> HVAIParsedMarkdown(const QString& text, bool rich);
// A new styled text for display (fonts, paragraphs, inline code, links of
// the allowed schemes only).
HVAIRichText HVAIInlineMarkdown(const QString& text, bool rich);
// Every source reference gets a "holvane-ai://file?ref=" link.
void HVAIAddSourceLinks(HVAIRichText& text);

// The size of the parsed-markdown cache (tests).
int HVAIParsedMarkdownCacheCount();

}  // namespace hvai
