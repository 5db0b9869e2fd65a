/*
 * Connects the OAuth sign-in to the platform's web authentication session by installing a factory,
 * so the provider code works through an interface and not with the browser class.
 */
#include "App/AI/Settings/HVAIWebAuthentication.h"

#include "App/AI/Providers/HVAIOAuth.h"
#include "Platform/WebKit/WebAuthenticationSession.h"

#include <memory>

namespace hvai {

namespace {

class BrowserSignIn final : public HVAIWebAuthSession {
public:
    // The adapter owns the session as a member, so the session lives until the last shared_ptr
    // from the factory goes.
    BrowserSignIn(const QUrl& url, const QString& scheme, fw::web::WebAuthenticationSession::Completion done)
        : session_(url, scheme, std::move(done)) {}
    bool start() override { return session_.start(); }
    void cancel() override { session_.cancel(); }

private:
    fw::web::WebAuthenticationSession session_;
};

}  // namespace

void HVAIInstallWebAuthentication() {
    HVAIOAuth::setWebAuthFactory([](const QUrl& url, const QString& scheme,
                                    std::function<void(const QUrl&, const fw::Error&)> done) -> std::shared_ptr<HVAIWebAuthSession> {
        return std::make_shared<BrowserSignIn>(url, scheme, std::move(done));
    });
}

}  // namespace hvai
