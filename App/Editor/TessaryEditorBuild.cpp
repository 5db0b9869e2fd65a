// Building from the editor: the build menu, queueing through the build
// queue, the start checks, the hidden snapshot copy, the engine's run and
// its watch, the feedback panel's states and refresh, and the build log
// sheet, results page and sharing.

#include "App/Build/CompatibilityRepair.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryBuildResults.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Editor/TessaryText.h"
#include "App/Git/FWKGitAutomation.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Symbol.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QLayout>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <mutex>

namespace fwk {

using fw::ui::Color;

namespace {

fw::Error queueError(qint64 code, const QString& text) { return fw::Error(kBuildQueueErrorDomain, code, text); }

double uptime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ------------------------------------------------------------ panel

void TessaryEditor::setFeedback(const QString& titleText, const QString& detail, const QString& icon,
                                const Color& iconTint, std::optional<Color> titleColor) {
    feedbackTitle_ = titleText;
    if (!icon.isEmpty()) feedbackIcon_ = icon;
    if (logTitle) {
        logTitle->setText(titleText);
        if (titleColor) logTitle->setTextColor(*titleColor);
    }
    if (logIcon && !icon.isEmpty()) {
        logIcon->setSymbol(icon, 15);
        if (iconTint.isValid()) logIcon->setTint(iconTint);
    }
    setFeedbackDetail(detail);
}

void TessaryEditor::setFeedbackDetail(const QString& detail) {
    feedbackDetail_ = detail;
    if (logDetail) logDetail->setText(detail);
}

QString TessaryEditor::lastBuildKey() const { return kLastBuildKeyPrefix + QFileInfo(root_).fileName(); }

fw::ui::NavigationController* TessaryEditor::ownNavigation() const { return navigationController(); }

fw::ui::BarButtonItem* TessaryEditor::menuButton() const {
    const auto items = const_cast<TessaryEditor*>(this)->navigationItem()->rightBarButtonItems();
    return items.isEmpty() ? nullptr : items.last();
}

void TessaryEditor::presentMessage(const QString& titleText, const QString& text) {
    fw::ui::ViewController* host = this;
    while (host->presentedViewController() && !host->presentedViewController()->isBeingDismissed())
        host = host->presentedViewController();
    TessaryMessage(host, titleText, text);
}

// ------------------------------------------------------------ build menu

fw::ui::BarButtonItem* TessaryEditor::makeBuildButton() {
    auto* item = fw::ui::BarButtonItem::withSymbol(QStringLiteral("play.fill"), {});
    item->setAccessibilityLabel(QStringLiteral("构建操作"));
    QPointer<TessaryEditor> self(this);
    auto act = [self](void (*run)(TessaryEditor*)) {
        return [self, run] {
            if (self) run(self);
        };
    };
    std::vector<fw::ui::MenuAction> actions;
    actions.push_back({QStringLiteral("构建"), QStringLiteral("play.fill"), false, true, false, {},
                       act([](TessaryEditor* e) { e->build(); }), {}});
    actions.push_back({QStringLiteral("取消准备构建"), QStringLiteral("stop.circle"), false, true, false, {},
                       act([](TessaryEditor* e) { e->cancelPreparingBuild(); }), {}});
    actions.push_back({QStringLiteral("清理构建缓存"), QStringLiteral("trash"), false, true, false, {},
                       act([](TessaryEditor* e) { e->cleanBuildCache(); }), {}});
    actions.push_back({QStringLiteral("清理后重新构建"), QStringLiteral("arrow.clockwise"), false, true, false, {},
                       act([](TessaryEditor* e) {
                           if (e->cleanBuildCache()) e->build();
                       }),
                       {}});
    actions.push_back({QStringLiteral("查看构建结果"), QStringLiteral("shippingbox"), false, true, false, {},
                       act([](TessaryEditor* e) { e->viewBuildResults(); }), {}});
    actions.push_back({QStringLiteral("分享构建结果"), QStringLiteral("square.and.arrow.up"), false, true, false, {},
                       act([](TessaryEditor* e) { e->shareBuild(); }), {}});
    item->setMenu(std::move(actions));
    return item;
}

// ------------------------------------------------------------ queueing

void TessaryEditor::build() { enqueueBuild({}, {}); }

void TessaryEditor::enqueueBuild(HVAIResult completion, const QString& session) {
    if (!save()) {
        if (completion)
            completion(std::nullopt, queueError(1, QStringLiteral("编辑未保存，构建未排队。")));
        return;
    }
    // The queue's blocks hold the editor: a closed editor builds to the end.
    fw::ui::Ref<TessaryEditor> strong(this);
    auto executor = [strong, session](fw::build::HVAIBuildQueue::Progress progress,
                                      fw::build::HVAIBuildQueue::Completion done) {
        TessaryEditor* editor = strong.get();
        if (!editor) {
            done(std::nullopt, queueError(2, QStringLiteral("构建未启动，请检查配置或Git任务。")));
            return;
        }
        const QString before = editor->compiler ? editor->compiler->lastBuild : QString();
        if (editor->compiler) editor->compiler->buildProgress = progress;
        editor->performQueuedBuild(session);
        if (!editor->busy) {
            done(std::nullopt, queueError(2, QStringLiteral("构建未启动，请检查配置或Git任务。")));
            return;
        }
        progress(session.isEmpty() ? QStringLiteral("准备项目快照") : QStringLiteral("清理本项目本会话缓存并准备快照"), 0);
        auto* watch = new QTimer(editor);
        watch->setInterval(400);
        QObject::connect(watch, &QTimer::timeout, watch, [strong, watch, before, done] {
            TessaryEditor* e = strong.get();
            if (!e || e->busy) return;
            watch->stop();
            watch->deleteLater();
            if (e->compiler) e->compiler->buildProgress = nullptr;
            const QString now = e->compiler ? e->compiler->lastBuild : QString();
            if (!now.isEmpty() && now != before) {
                done(e->aiBuildResult(), std::nullopt);
            } else {
                const QString detail = e->feedbackDetail_;
                done(std::nullopt, queueError(3, detail.isEmpty() ? QStringLiteral("快照准备失败或已取消。") : detail));
            }
        });
        watch->start();
    };
    auto cancel = [strong] {
        if (TessaryEditor* e = strong.get()) {
            if (e->snapshotProgress) e->snapshotProgress->cancel();
            if (e->compiler) e->compiler->setCancelRequested(true);
        }
    };
    // With the queue switched off a build that cannot start at once is
    // refused before it runs; the user hears why.
    auto ran = std::make_shared<bool>(false);
    auto run = [executor, ran](fw::build::HVAIBuildQueue::Progress progress, fw::build::HVAIBuildQueue::Completion done) {
        *ran = true;
        executor(std::move(progress), std::move(done));
    };
    auto finished = [strong, completion, ran](const std::optional<QVariantMap>& result,
                                              const std::optional<fw::Error>& error) {
        TessaryEditor* e = strong.get();
        if (e) e->queuedBuildID.clear();
        if (completion) completion(result, error);
        else if (e && error && !*ran) e->alert(QStringLiteral("无法开始构建"), error->message);
    };
    queuedBuildID = fw::build::HVAIBuildQueue::shared().enqueue(root_, session, ProjectName(root_), run, cancel,
                                                               finished);
    logVisible = true;
    if (!busy && !queuedBuildID.isEmpty()) {
        setFeedback(QStringLiteral("已加入构建队列"), QStringLiteral("前序任务结束后在本机执行"), QString(), Color());
        updateLogVisibility();
    }
}

// ------------------------------------------------------------ starting

void TessaryEditor::performQueuedBuild(const QString& session) {
    if (busy) return;
    if (!save()) return;
    if (compiler) compiler->setCancelRequested(false);
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) {
        alert(QStringLiteral("Git 正在处理"), QStringLiteral("请稍后开始构建。"));
        return;
    }
    // The project's own Quillfold.json is the user's file: a build reads it and
    // takes the product name's fallback itself, and never writes it.
    if (const std::optional<QString> problem = ValidateProject(root_)) {
        alert(QStringLiteral("工程配置有误"), *problem);
        return;
    }
    if (editor) editor->clearFocus();
    keyboardVisible = false;
    if (statusPanel) statusPanel->show();
    FWKGitAutomation::shared().buildStarted(root_);
    busy = true;
    logVisible = true;
    buildSession_ = session;
    setFeedback(QStringLiteral("准备构建"), QStringLiteral("正在创建项目快照…"), QStringLiteral("gearshape.2"), TessaryGold(),
                Color::label());
    updateLogVisibility();
    snapshotProgress = fw::Progress::make(1);
    snapshotProgress->setCancellable(true);
    setFeedbackDetail(QStringLiteral("正在扫描构建输入…"));
    if (editor) editor->setReadOnly(true);

    const QString root = root_;
    const std::shared_ptr<fw::Progress> progress = snapshotProgress;
    QPointer<TessaryEditor> self(this);
    const auto& services = TessaryServices();
    auto cleanSession = services.cleanSessionBuildCache;
    auto checkpointDirectory = services.sessionCheckpointDirectory;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, root, progress, session, cleanSession,
                                                            checkpointDirectory] {
        Lease held = FWKGitLease::acquire();
        const QString path = QDir(Docs()).filePath(QStringLiteral("Snapshot-") + fw::UUID::string());
        const QString caches = fw::AppPaths::caches();
        fw::Error error;
        bool cleaned = true;
        if (!session.isEmpty() && cleanSession) cleaned = cleanSession(root, Docs(), session, caches, &error);
        const QString checkpoints =
            !session.isEmpty() && checkpointDirectory ? checkpointDirectory(caches, root, session) : QString();
        bool copied = false;
        if (cleaned && !progress->isCancelled()) {
            auto last = std::make_shared<double>(-1);
            auto reporter = [self, last](fw::Progress& p) {
                const double fraction = p.fractionCompleted();
                const double now = uptime();
                if (now - *last < 0.15 && fraction < 1) return;
                *last = now;
                fw::DispatchQueue::main().async([self, fraction] {
                    if (self && self->busy && self->snapshotProgress)
                        self->setFeedbackDetail(QStringLiteral("准备构建输入 %1% · 播放菜单可取消").arg(fraction * 100, 0, 'f', 0));
                });
            };
            // Snapshots sit in Documents, which WebDAV and the storage
            // browser can reach: secrets (.env*, keys, certificates,
            // credential files) stay in the project, as in project copies.
            copied = FWKCopyProject(root, path, true, progress.get(), reporter, &error);
        }
        if (!copied) fw::Files::removeRecursively(path);
        held.reset();
        fw::DispatchQueue::main().async([self, copied, progress, path, error, session, checkpoints] {
            if (!self) return;
            if (self->compiler) self->compiler->checkpointCacheDirectory = checkpoints;
            self->snapshotFinished(copied, progress, path, error, session);
        });
    });
}

void TessaryEditor::snapshotFinished(bool copied, const std::shared_ptr<fw::Progress>& progress, const QString& path,
                                     const fw::Error& error, const QString& session) {
    if (editor) editor->setReadOnly(filename_.isEmpty());
    snapshotProgress.reset();
    const bool cancelled = progress->isCancelled();
    if (!copied || cancelled || (compiler && compiler->cancelRequested())) {
        if (copied) fw::Files::removeRecursively(path);
        busy = false;
        FWKGitAutomation::shared().buildFinished(root_, false);
        if (buildButton) buildButton->setEnabled(true);
        setFeedback(cancelled ? QStringLiteral("已取消准备构建") : QStringLiteral("创建构建快照失败"), error.message,
                    QStringLiteral("xmark.circle.fill"), Color::systemRed());
        return;
    }
    FWKDocumentHide(path);
    snapshot = path;
    compiler->importedProject = path;
    QPointer<TessaryEditor> self(this);
    compiler->buildCompletion = [self](bool) {
        if (!self) return;
        self->writeCacheOwner(self->buildSession_);
        const QString documents = Docs();
        const QString record = self->compiler->lastBuild;
        const QString root = self->root_;
        fw::DispatchQueue::global(fw::QoS::Utility).async([documents, record] { FWKDocumentPublishBuild(documents, record); });
        self->refreshBuild();
        fw::DispatchQueue::global(fw::QoS::Utility).async(
            [documents, root, record] { FWKPruneBuildCaches(documents, root, record); });
    };
    const QString previous = compiler->lastBuild;
    compiler->runProof();
    if (compiler->lastBuild == previous && !compiler->hasBuilt) {
        // The engine refused (another build of the process runs): without a
        // new record the panel must not go on to show the previous one.
        fw::Files::removeRecursively(path);
        snapshot.clear();
        FWKGitAutomation::shared().buildFinished(root_, false);
        buildEnded();
        setFeedback(QStringLiteral("构建未完成"), console_, QStringLiteral("xmark.circle.fill"), Color::systemRed());
        return;
    }
    writeCacheOwner(session);
    rememberBuildCache();
    if (busy) {
        if (timer) timer->deleteLater();
        timer = new QTimer(this);
        timer->setInterval(350);
        connect(timer, &QTimer::timeout, this, [self] {
            if (self) self->refreshBuild();
        });
        timer->start();
    }
}

void TessaryEditor::writeCacheOwner(const QString& session) {
    if (!compiler || compiler->lastBuild.isEmpty() || !QFileInfo(compiler->lastBuild).isDir()) return;
    JSONWrite(QVariantMap{{QStringLiteral("project"), root_},
                          {QStringLiteral("projectKey"), cacheOwner()},
                          {QStringLiteral("snapshot"), snapshot},
                          {QStringLiteral("sessionID"), session}},
              compiler->lastBuild + QLatin1Char('/') + kCacheOwnerFileName);
}

void TessaryEditor::cancelPreparingBuild() {
    if (!queuedBuildID.isEmpty()) fw::build::HVAIBuildQueue::shared().cancel(queuedBuildID);
    if (snapshotProgress) snapshotProgress->cancel();
    if (compiler) compiler->setCancelRequested(true);
}

// ------------------------------------------------------------ refresh

void TessaryEditor::buildEnded() {
    busy = false;
    if (timer) {
        timer->stop();
        timer->deleteLater();
        timer = nullptr;
    }
    if (buildButton) buildButton->setEnabled(true);
}

void TessaryEditor::refreshBuild() {
    if (!compiler) return;
    const QString record = compiler->lastBuild;
    const QString report = record + QStringLiteral("/report.json");
    if (busy && !compiler->hasBuilt && !record.isEmpty() && !QFileInfo::exists(report)) {
        FWKGitAutomation::shared().buildFinished(root_, false);
        buildEnded();
        setFeedback(QStringLiteral("构建未完成"),
                    console_.isEmpty() ? QStringLiteral("构建报告未保存，请检查剩余存储空间") : console_,
                    QStringLiteral("xmark.circle.fill"), Color::systemRed());
        return;
    }
    const QString consoleText = console_.isEmpty() ? QStringLiteral("构建进行中") : console_;
    if (!compiler->hasBuilt && !record.isEmpty() && QFileInfo::exists(report)) {
        const QVariantMap parsed = fw::JSON::read(fw::Files::readFile(report)).toMap();
        const bool success = fw::Flag(parsed, QStringLiteral("success"));
        if (busy) FWKGitAutomation::shared().buildFinished(root_, success);
        if (busy && success) NoteProjectUsed(root_);
        const QString titleText = success ? QStringLiteral("构建成功") : QStringLiteral("构建失败 · 查看诊断");
        const Color tint = success ? Color::systemGreen() : Color::systemRed();
        buildEnded();
        logVisible = true;
        setFeedback(titleText, feedbackDetail_,
                    success ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"), tint, tint);
        updateLogVisibility();
        fw::Defaults::standard().set(lastBuildKey(), QFileInfo(record).fileName());
        const QVariantList items = diagnosticItems();
        fw::build::FWKRecordRebuildDiagnostics(root_, record, items);
        QString detail;
        if (success) {
            const QVariant count = parsed.value(QStringLiteral("sourceCount"));
            detail = QStringLiteral("%1 个源码 · %2 条诊断 · 运行待验证")
                         .arg(count.isValid() && !count.isNull() ? count.toString() : QStringLiteral("—"))
                         .arg(items.size());
            // A build without a package says why.
            const QString noPackage = fw::Str(parsed, QStringLiteral("packageSkippedReason"));
            if (!noPackage.isEmpty()) detail += QStringLiteral(" · ") + noPackage;
        } else {
            detail = QStringLiteral("构建失败，点击查看原因");
            for (const QVariant& value : items)
                if (value.toMap().value(QStringLiteral("severity")).toString().contains(QLatin1String("error"))) {
                    detail = value.toMap().value(QStringLiteral("message")).toString();
                    break;
                }
        }
        setFeedbackDetail(detail);
        loadFileDiagnostics();
        highlight();
    } else {
        QString last;
        for (const QString& line : consoleText.split(QLatin1Char('\n')))
            if (!line.trimmed().isEmpty()) last = line;
        setFeedback(QStringLiteral("正在本机编译"), last.isEmpty() ? QStringLiteral("正在准备工具链…") : last,
                    QStringLiteral("gearshape.2"), TessaryGold());
    }
    if (logView && logController) {
        const std::optional<QString> log = TessaryReadText(record + QStringLiteral("/build.log"));
        logController->updateLog(log.value_or(consoleText));
    }
}

// ------------------------------------------------------------ log pane

void TessaryEditor::updateLogVisibility() {
    const bool shown = logVisible && !keyboardVisible;
    if (consolePanel) consolePanel->setHidden(!shown);
    if (!logToggleItem) return;
    const QString shownSymbol = fw::ui::hasSymbolGlyph(QStringLiteral("chevron.down.square.fill"))
                                    ? QStringLiteral("chevron.down.square.fill")
                                    : QStringLiteral("terminal.fill");
    fw::ui::setSymbol(logToggleItem, shown ? shownSymbol : QStringLiteral("terminal"), 17);
    fw::ui::setTintColor(logToggleItem, shown ? TessaryGold() : Color::secondaryLabel());
    fw::ui::setAccessibilityLabel(logToggleItem, shown ? QStringLiteral("隐藏构建日志") : QStringLiteral("显示构建日志"));
    fw::ui::setAccessibilityValue(logToggleItem, shown ? QStringLiteral("已显示") : QStringLiteral("已隐藏"));
}

void TessaryEditor::toggleLog() {
    logVisible = consolePanel ? consolePanel->isHidden() : !logVisible;
    if (logVisible) endEditing();
    const double offset = editor ? editor->contentOffsetY() : 0;
    updateLogVisibility();
    if (isViewLoaded()) view()->layout()->activate();
    if (editor) editor->setContentOffsetY(offset);
    if (gutter) gutter->setNeedsDisplay();
}

void TessaryEditor::logs() {
    endEditing();
    auto* viewer = new TessaryText;
    viewer->setLogMode(true);
    viewer->setTitle(busy ? QStringLiteral("实时构建日志") : QStringLiteral("构建日志"));
    if (compiler && compiler->lastBuild.isEmpty()) {
        const QVariant remembered = fw::Defaults::standard().object(lastBuildKey());
        if (fw::IsString(remembered) && !remembered.toString().isEmpty())
            compiler->lastBuild = QDir(Docs()).filePath(remembered.toString());
    }
    std::optional<QString> log;
    if (compiler && !compiler->lastBuild.isEmpty()) log = TessaryReadText(compiler->lastBuild + QStringLiteral("/build.log"));
    viewer->setContent(log.value_or(QStringLiteral("准备就绪。构建后可在这里查看和分享日志。产物请从“查看构建结果”导出。")));
    QPointer<TessaryEditor> self(this);
    auto* diagnosticsItem = fw::ui::BarButtonItem::withSymbol(QStringLiteral("exclamationmark.bubble"), [self] {
        if (self) self->logDiagnostics();
    });
    auto* shareItem = fw::ui::BarButtonItem::withSymbol(QStringLiteral("square.and.arrow.up"), [self] {
        if (self) self->logShare();
    });
    viewer->navigationItem()->setLeftBarButtonItems({diagnosticsItem, shareItem});
    fw::ui::NavigationController* sheet = TessaryNavigationController(viewer);
    logTransition = std::make_shared<FWKLogTransition>();
    QPointer<TessaryText> weakViewer(viewer);
    logTransition->present(this, sheet, [self, weakViewer] {
        if (!self || !weakViewer) return;
        self->logView = weakViewer->text;
        self->logController = weakViewer;
        QList<fw::ui::BarButtonItem*> right = weakViewer->navigationItem()->rightBarButtonItems();
        auto* results = fw::ui::BarButtonItem::withSymbol(QStringLiteral("shippingbox"), [self] {
            if (self) self->logResults();
        });
        results->setAccessibilityLabel(QStringLiteral("查看构建结果"));
        right.append(results);
        weakViewer->navigationItem()->setRightBarButtonItems(right);
        if (weakViewer->text) weakViewer->text->setPlainText(QString());
        weakViewer->updateLog(weakViewer->content);
        if (weakViewer->text && !weakViewer->text->toPlainText().isEmpty()) {
            weakViewer->text->moveCursor(QTextCursor::End);
            weakViewer->text->ensureCursorVisible();
        }
    });
}

void TessaryEditor::logDiagnostics() {
    QPointer<TessaryEditor> self(this);
    if (presentedViewController()) {
        dismiss(true, [self] {
            if (self) self->diagnostics();
        });
    } else {
        diagnostics();
    }
}

void TessaryEditor::logResults() {
    logView = nullptr;
    QPointer<TessaryEditor> self(this);
    if (presentedViewController()) {
        dismiss(true, [self] {
            if (self) self->viewBuildResults();
        });
    } else {
        viewBuildResults();
    }
}

void TessaryEditor::logShare() {
    fw::ui::ViewController* host = presentedViewController() ? presentedViewController() : this;
    const QByteArray data = compiler && !compiler->lastBuild.isEmpty()
                                ? fw::Files::readFile(compiler->lastBuild + QStringLiteral("/build.log"))
                                : QByteArray();
    if (data.isEmpty()) {
        TessaryMessage(host, QStringLiteral("暂无日志"), QStringLiteral("请先运行一次构建。"));
        return;
    }
    const QString folder = QDir(fw::AppPaths::tmp()).filePath(fw::UUID::string());
    fw::Error error;
    if (!fw::Files::createDirectories(folder, &error) ||
        !fw::Files::writeAtomically(folder + QStringLiteral("/build.log"), data, &error)) {
        TessaryMessage(host, QStringLiteral("日志导出失败"), error.message);
        return;
    }
    auto* share = new fw::sys::ActivityViewController(QVariantList{folder + QStringLiteral("/build.log")});
    share->popover().sourceView = host->view();
    share->popover().sourceRect = QRect(host->view()->width() / 2, 40, 1, 1);
    host->present(share, true);
}

void TessaryEditor::viewBuildResults() {
    auto* page = new TessaryBuildResults;
    page->directory = compiler ? compiler->lastBuild : QString();
    page->projectName = ProjectName(root_);
    if (fw::ui::NavigationController* nav = ownNavigation()) nav->pushViewController(page, true);
    else delete page;
}

void TessaryEditor::shareURLs(const QStringList& paths, fw::ui::BarButtonItem* anchor) {
    if (paths.isEmpty()) {
        alert(QStringLiteral("暂无产物"), QStringLiteral("请先完成构建。"));
        return;
    }
    auto* share = new fw::sys::ActivityViewController(QVariantList(paths.cbegin(), paths.cend()));
    if (anchor) {
        share->popover().barButtonItem = anchor;
    } else {
        share->popover().sourceView = view();
        share->popover().sourceRect = QRect(view()->width() / 2, view()->height() - 80, 1, 1);
    }
    present(share, true);
}

void TessaryEditor::shareSource() {
    if (!save()) return;
    const std::optional<QString> path = filename_.isEmpty() ? std::nullopt : Child(root_, filename_);
    if (!path) return;
    shareURLs({*path}, menuButton());
}

void TessaryEditor::shareBuild() {
    if (!compiler || compiler->lastBuild.isEmpty()) {
        alert(QStringLiteral("暂无产物"), QStringLiteral("请先完成构建。"));
        return;
    }
    const QString record = compiler->lastBuild;
    const QVariantMap report = fw::JSON::read(fw::Files::readFile(record + QStringLiteral("/report.json"))).toMap();
    QStringList names = {QStringLiteral("report.json"), QStringLiteral("build.log"),    QStringLiteral("symbols.json"),
                         QStringLiteral("provenance.json"), QStringLiteral("filter.plist"), QStringLiteral("control")};
    const QStringList artifacts = fw::Strings(report.value(QStringLiteral("namedArtifacts")));
    if (!artifacts.isEmpty()) names << artifacts;
    else names << QStringLiteral("Smoke.dylib") << QStringLiteral("DorozaDavir.deb");
    // Names come from the report: only files that really lie in the record
    // are shared, whatever a name says ("../" and links lead nowhere).
    QStringList paths;
    for (const QString& name : names) {
        const QString path = record + QLatin1Char('/') + name;
        const std::optional<QString> inside = Child(record, name);
        if (inside && !name.contains(QLatin1Char('/')) && fw::Files::isRegularFile(path) && !paths.contains(path))
            paths << path;
    }
    shareURLs(paths, menuButton());
}

// ------------------------------------------------------------ resume from the task page

bool FWKTessaryResumeBuild(const QString& root, fw::ui::NavigationController* navigation) {
    if (!navigation) return false;
    bool known = false;
    for (const QVariant& project : HVAIInternalProjects())
        if (project.toMap().value(QStringLiteral("root")).toString() == root) known = true;
    if (!known) return false;
    auto* editor = new TessaryEditor;
    editor->setRoot(root);
    editor->loadViewIfNeeded();
    navigation->pushViewController(editor, true);
    editor->build();
    return true;
}

}  // namespace fwk
