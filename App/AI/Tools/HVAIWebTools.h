#pragma once
// The agent's web tools: read one public page as text, search the web
// through the provider chosen in the app, and read-only GitHub queries. One
// object serves one call; cancel() from another thread ends its request.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

inline const QString kWebErrorDomain = QStringLiteral("Holvane.Web");

class HVAIWebTools {
public:
    // web_read, web_search, github_query.
    static const QVariantList& schemas();
};

}  // namespace hvai
