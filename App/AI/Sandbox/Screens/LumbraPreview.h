#pragma once
// Local web previews of the web servers that a session's guest processes
// run. One LumbraZIVWeb is one live web view bound to one process: it loads
// only that process's loopback ports (every load, navigation, read-back,
// snapshot and action asks the runtime whether the URL still belongs to the
// running process), reads the rendered page back as text, and lets the
// agent observe the page's interactive elements, act on them and take a
// small screenshot. The preview page and the agent's two preview tools
// share a pool of at most four of them, keyed by session and process.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/WebKit/WebView.h"

#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace hvai {

inline const QString kPreviewErrorDomain = QStringLiteral("Lumbra.Preview");
fw::Error PreviewError(const QString& message);

using LumbraPreviewCompletion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;

class LumbraZIVWeb {
public:
    LumbraZIVWeb();
    ~LumbraZIVWeb();
    LumbraZIVWeb(const LumbraZIVWeb&) = delete;
    LumbraZIVWeb& operator=(const LumbraZIVWeb&) = delete;

    fw::web::WebView* web() const { return web_.get(); }
    const QString& session() const { return session_; }
    const QString& process() const { return process_; }
    const QString& snapshot() const { return snapshot_; }
    bool pending() const { return bool(completion_); }

    // Loads the runtime's preview reply {url, process_id, port, local_only}.
    void load(const QVariantMap& info, const QString& session, LumbraPreviewCompletion completion);
    void observe(LumbraPreviewCompletion completion);
    // One browser operation: observe, click, type, select, scroll, screenshot.
    void perform(const QVariantMap& arguments, LumbraPreviewCompletion completion);
    void finish(const std::optional<QVariantMap>& result, const fw::Error& error);
    // Whether the page now shown still belongs to the process.
    bool owned() const;

private:
    bool owns(const QUrl& url) const;
    fw::web::Policy decide(const fw::web::NavigationAction& action);
    void readBack(quint64 generation, int attempt, const QString& previous);
    void screenshot(LumbraPreviewCompletion completion);

    std::unique_ptr<fw::web::WebView> web_;
    QString session_, process_, snapshot_;
    LumbraPreviewCompletion completion_;
    quint64 generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The pooled preview of the session's process, made when missing (at most
// four are kept; dead ones leave first).
LumbraZIVWeb* PreviewBrowser(const QString& session, const QString& process);
// The pool's entries (tests).
int PreviewPoolSize();

// The agent's sandbox_preview: loads the runtime's preview reply and
// answers a fresh observation of the page.
void HVAIZIVReadPreview(const QVariantMap& info, const QString& session, LumbraPreviewCompletion completion);
// The agent's sandbox_browser on the page sandbox_preview opened.
void HVAIZIVBrowserAction(const QVariantMap& arguments, const QString& session, LumbraPreviewCompletion completion);

class LumbraZIVPreviewPage final : public fw::ui::ViewController {
    Q_OBJECT

public:
    LumbraZIVPreviewPage(QVariantMap info, QString session);
    ~LumbraZIVPreviewPage() override;
    QString className() const override { return QStringLiteral("LumbraZIVPreviewPage"); }

    const QVariantMap& info() const { return info_; }
    LumbraZIVWeb* browser() const { return browser_.get(); }
    QString statusText() const;
    void reload();
    void share();

protected:
    void viewDidLoad() override;

private:
    QVariantMap info_;
    QString session_;
    std::shared_ptr<LumbraZIVWeb> browser_;
    QLabel* status_ = nullptr;
};

// The preview page of a runtime preview reply.
fw::ui::ViewController* HVAIZIVPreviewController(const QVariantMap& info, const QString& session);

}  // namespace hvai
