#pragma once
// One bounded download of a project tool: a single GET through the web
// guard, no redirects, at most 20 MiB held in memory, 20 s idle and 45 s in
// all; the caller waits at most 46 s. cancel() may come from any thread.
#include "App/AI/Tools/HVAIWebGuard.h"

#include <QByteArray>
#include <QUrl>

#include <optional>

namespace hvai {

class HVAIDownload {
public:
    static constexpr qint64 kLimit = 20971520;

    std::optional<QByteArray> fetch(const QUrl& url, fw::Error* error = nullptr);
    void cancel() { transfer_.cancel(); }
    bool cancelled() const { return transfer_.cancelled(); }

private:
    HVAIGuardedTransfer transfer_;
};

}  // namespace hvai
