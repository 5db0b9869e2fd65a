#pragma once
// The small client of the hosting services' repository APIs (GitHub REST
// v3 and Gitee v5): lists the repositories an account's token reaches and
// creates a private repository, turning every repository object into one
// checked record {"name", "url", "private", "push"}.
//
// Errors are in the domain "Holvane.GitHub", code 1. Completions arrive on
// the client's serial background queue, except the refusals made before
// any request (no token, invalid name), which complete on the caller's
// thread. A running call keeps its client alive until it completed.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <mutex>
#include <vector>

namespace fw {
class HttpTask;
}

namespace fwk {

inline const QString kGitHubErrorDomain = QStringLiteral("Holvane.GitHub");
inline const QString kGitHubWebOrigin = QStringLiteral("https://github.com");
inline const QString kGiteeWebOrigin = QStringLiteral("https://gitee.com");

class HVGitHubRepositories : public std::enable_shared_from_this<HVGitHubRepositories> {
public:
    // A client for the GitHub or the Gitee web origin; nothing for others.
    static std::shared_ptr<HVGitHubRepositories> create(const QString& origin = kGitHubWebOrigin);
    ~HVGitHubRepositories();

    const QString& origin() const { return origin_; }
    bool isGitee() const { return origin_ == kGiteeWebOrigin; }
    QString serviceName() const { return isGitee() ? QStringLiteral("Gitee") : QStringLiteral("GitHub"); }

    static bool validRepositoryName(const QVariant& name);

    void listWithToken(const QString& token, fw::Completion<QVariantList> completion);
    void createPrivate(const QString& name, const QString& token, fw::Completion<QVariantMap> completion);
    // One API call; the decoded JSON is the result.
    void request(const QString& path, const QString& method, const std::optional<QVariantMap>& body,
                 const QString& token, fw::Completion<QVariant> completion);
    // A repository record, or an empty map when the object fails the checks.
    QVariantMap repository(const QVariant& object) const;

    // Tests point the API base addresses at a loopback server; only test
    // programs link this (tests/support).
    static void setBaseURLsForTesting(const QString& github, const QString& gitee);

private:
    explicit HVGitHubRepositories(QString origin) : origin_(std::move(origin)) {}
    void page(int number, const QString& token, std::shared_ptr<QVariantList> results,
              fw::Completion<QVariantList> completion);

    QString origin_;
    std::mutex mu_;
    std::vector<std::weak_ptr<fw::HttpTask>> tasks_;
};

// The stored {"username", "token"} of a service account (empty for none).
QVariantMap AccountSecret(const QVariantMap* account);

}  // namespace fwk
