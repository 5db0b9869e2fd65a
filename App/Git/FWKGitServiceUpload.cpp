// The automatic upload of a fresh archive commit: only to the target the
// user confirmed, only in the foreground, only while the branch has not
// moved, and not within five minutes after a failed upload.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Records.h"

namespace fwk {

using namespace git;

// Runs the checks in order and returns at the first refusal, so the network is reached only when
// all have passed. The result map carries the outcome under "push", with "detail" added when the
// status read or the push itself fails. An empty commitID skips the comparison with the current
// head.
QVariantMap FWKGitService::pushArchive(const QString& commitID, bool foreground) {
    Lease lease = FWKGitLease::acquire();
    const FWKGitEffectiveSettings settings = FWKGitPreferences::effective(root_);
    if (!fw::Flag(settings, "push")) return {{"push", QStringLiteral("未启用自动推送，仅保留本地提交")}};
    if (!foreground) return {{"push", QStringLiteral("未推送：已进入后台，请手动推送")}};
    fw::Error e;
    const std::optional<FWKGitStatus> st = status(&e);
    if (!st)
        return {{"push", QStringLiteral("未推送")},
                {"detail", e.message.isEmpty() ? QStringLiteral("请检查仓库状态") : e.message}};
    if (fw::Str(*st, "pushURL") != fw::Str(settings, "pushURL") ||
        fw::Str(*st, "pushTarget") != fw::Str(settings, "pushBranch"))
        return {{"push", QStringLiteral("未推送：仓库或分支已变化，请重新确认自动推送目标")}};
    if (!commitID.isEmpty() && commitID != fw::Str(*st, "head"))
        return {{"push", QStringLiteral("未推送：当前分支已变化，请检查后手动推送")}};
    // Only the first failed record met is judged, because the loop breaks after it; this relies on
    // the newest records coming first. A failure dated 1000 refuses a push at 1299 (299 < 300) and
    // lets one through at 1300.
    for (const QVariant& v : FWKGitPreferences::records(root_)) {
        const QVariantMap event = v.toMap();
        if (fw::Str(event, "push") != QLatin1String("failed")) continue;
        if (Now() - fw::Num(event, "date") < 300)
            return {{"push", QStringLiteral("未推送：上次网络失败后冷却 5 分钟，请稍后手动推送")}};
        break;
    }
    fw::Error pushError;
    if (network(QStringLiteral("push"), fw::Str(settings, "name"), fw::Str(settings, "email"), &pushError))
        return {{"push", QStringLiteral("推送成功")}};
    // The cooldown loop above compares against this exact word, so it must stay "failed" while the
    // other outcomes are display text.
    return {{"push", QStringLiteral("failed")},
            {"detail", pushError.message.isEmpty() ? QStringLiteral("推送失败，本地提交已保留，请手动重试")
                                                   : pushError.message}};
}

}  // namespace fwk
