/*
 * Receives the files of a share request and passes them on to the app. receive() picks the usable
 * providers, makes a staging folder and copies each item into it. finalStep() then either renames
 * the folder into a finished job in the shared container, which openHost() announces through the
 * launcher, or offers the copies for manual export. Load callbacks may run on other threads and
 * touch only the shared state under its mutex; widgets and the launcher belong to the main thread.
 * doneShare() ends the request and removes temporary copies.
 */
#include "Extensions/Share/ShareViewController.h"

#include "Extensions/Share/HVShareContainer.h"
#include "Extensions/Share/HVShareFolderArchive.h"
#include "Extensions/Share/HVShareTransfer.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using fw::ui::Button;
using fw::ui::Color;
using fw::ui::Label;

namespace {

// Applies to a single file and to the sum of a share; exactly this many bytes is still accepted.
constexpr quint64 kMaxBytes = 4294967296ull;
constexpr int kMaxProviders = 20;
const QString kSubstitute = QStringLiteral("SharedFile");

fw::Error ShareError(int code, const QString& message) { return fw::Error(kHVShareErrorDomain, code, message); }
fw::Error FileError(const QString& message) { return ShareError(3, message); }

QString BundleVersion() {
    return fw::Str(HVShareContainerDiagnostics(), QStringLiteral("build"));
}

// Tells whether a name can be stored unchanged as one path component. Besides the slash it refuses
// backslashes, control characters and a leading dot, which also covers "." and "..".
bool IsUsableName(const QString& name) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control) return false;
    return true;
}

// Copies a regular file without following a link at either end and
// without replacing anything at the destination.
bool CopyRegularFile(const QString& from, const QString& to, fw::Error* error) {
    const int in = fw::Files::openNoFollow(from, O_RDONLY);
    if (in < 0) {
        // errno is saved before anything else, since the calls that follow may overwrite it.
        const int e = errno;
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法读取“%1”。").arg(QFileInfo(from).fileName()));
    }
    // O_EXCL makes the open fail when the name already exists, so the file removed on failure
    // further down is one this call created.
    const int out = fw::Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        const int e = errno;
        close(in);
        return fw::fail(error, fw::Files::kErrorDomain, e, QStringLiteral("无法写入“%1”。").arg(QFileInfo(to).fileName()));
    }
    int failedErrno = fw::Files::copyDescriptor(in, out);
    bool ok = failedErrno == 0;
    // A copy counts as complete only after fsync succeeds, because a finished job is announced to
    // the app soon afterwards.
    if (ok && fsync(out) != 0) {
        ok = false;
        failedErrno = errno;
    }
    close(in);
    // close() can report a write error that came late. It is recorded only if nothing failed
    // earlier, so the first cause is the one reported.
    if (close(out) != 0 && ok) {
        ok = false;
        failedErrno = errno;
    }
    if (!ok) {
        unlink(to.toUtf8().constData());
        return fw::fail(error, fw::Files::kErrorDomain, failedErrno,
                        QStringLiteral("无法复制“%1”：%2").arg(QFileInfo(from).fileName(), QString::fromLocal8Bit(strerror(failedErrno))));
    }
    return true;
}

using LoadDone = std::function<void(const QUrl&, const QString&, const fw::Error&)>;

// Checks a loaded URL and calls done exactly once before returning, with the file to copy and the
// name to store it under. For a folder that file is a temporary ZIP which is deleted when done
// returns, so the callback has to finish its copy inside the call.
void ConsumeURL(const QUrl& url, const QString& name, const LoadDone& done) {
    if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == QLatin1String("localhost"))) {
        done({}, {}, FileError(QStringLiteral("来源未提供本地文件，请在「文件」App 中分享文件本身。")));
        return;
    }
    const QString path = url.toLocalFile();
    const QString special = QStringLiteral("不接收符号链接或特殊文件；请分享原始文件或文件夹。");
    fw::Files::WalkEntry attributes;
    // An item that exists but is neither file nor folder gets its own message here. A failed
    // lookup falls through and is reported as unreadable below.
    if (fw::Files::attributesOfItem(path, &attributes) && !attributes.isRegularFile && !attributes.isDirectory) {
        done({}, {}, FileError(special));
        return;
    }
    // The coordinated read: on Linux the item is read in place; it runs
    // only when something is there to read.
    fw::Error attributeError;
    if (!fw::Files::attributesOfItem(path, &attributes, &attributeError)) {
        done({}, {}, FileError(QStringLiteral("文件不可读取，请先下载到本机后重新分享。")));
        return;
    }
    // Tested again on the fresh attributes, since the item can change between the two lookups.
    if (!attributes.isDirectory && !attributes.isRegularFile) {
        done({}, {}, FileError(special));
        return;
    }
    const QString last = QFileInfo(path).fileName();
    QString display = name.isEmpty() ? last : name;
    // A suggested name is used only if it is a plain visible component. "a/b.txt", ".hidden" or a
    // name with a line break in it gives way to the item's own file name.
    if (display != QFileInfo(display).fileName() || display.contains(QLatin1Char('\\')) ||
        display.startsWith(QLatin1Char('.')) || [&] {
            for (const QChar c : display)
                if (c.category() == QChar::Other_Control) return true;
            return false;
        }())
        display = last;
    if (attributes.isDirectory) {
        fw::Error zipError;
        const QUrl zip = HVShareFolderArchive(url, display, &zipError);
        // Removes the ZIP's parent, which is the work folder made for it, when this scope ends and
        // therefore after done has run. If zipping failed the URL is empty, isLocalFile() is false
        // and nothing is removed.
        struct Cleanup {
            QUrl zip;
            ~Cleanup() {
                if (zip.isLocalFile()) fw::Files::removeRecursively(QFileInfo(zip.toLocalFile()).path());
            }
        } cleanup{zip};
        if (zip.isEmpty()) done({}, {}, zipError);
        else done(zip, QFileInfo(zip.toLocalFile()).fileName(), {});
        return;
    }
    done(url, display, {});
}

}  // namespace

// A web link registers public.url, whose chain goes on to public.item and meets none of these
// three types, so a share of links alone is turned away.
bool HVShareProviderHasFile(const HVShareItemProvider& provider) {
    return provider.hasItemConformingTo(kUTTypeFileURL) || provider.hasItemConformingTo(kUTTypeFolder) ||
           provider.hasItemConformingTo(kUTTypeData);
}

// Prefers a file URL, which lets the item be read in place, and otherwise requests a file copy of
// the best type on offer. done runs on whichever thread the provider answers on, or directly on
// the caller's when no type fits.
void HVShareLoadFile(const std::shared_ptr<HVShareItemProvider>& provider, LoadDone done) {
    if (provider->hasItemConformingTo(kUTTypeFileURL)) {
        provider->loadItem(kUTTypeFileURL, [done](const QVariant& item, const fw::Error& error) {
            if (error) {
                done({}, {}, error);
                return;
            }
            QUrl url;
            // An item of another kind leaves the URL empty, and ConsumeURL then reports that no
            // local file was given.
            if (item.typeId() == QMetaType::QUrl) url = item.toUrl();
            else if (item.typeId() == QMetaType::QByteArray) url = QUrl(QString::fromUtf8(item.toByteArray()));
            else if (item.typeId() == QMetaType::QString) url = QUrl(item.toString());
            ConsumeURL(url, {}, done);
        });
        return;
    }
    QString type;
    if (provider->hasItemConformingTo(kUTTypeFolder)) {
        type = kUTTypeFolder;
    } else {
        for (const QString& t : provider->registeredTypeIdentifiers()) {
            // The first concrete type wins, in the order registered, for example public.jpeg. Bare
            // public.data is left as the last resort because it says nothing about the content.
            if (HVShareTypeConforms(t, kUTTypeData) && !HVShareTypeConforms(t, kUTTypeURL) && t != kUTTypeData) {
                type = t;
                break;
            }
        }
        if (type.isEmpty() && provider->hasItemConformingTo(kUTTypeData)) type = kUTTypeData;
    }
    if (type.isEmpty()) {
        done({}, {}, FileError(QStringLiteral("来源未提供文件副本。")));
        return;
    }
    const QString suggested = provider->suggestedName();
    // The file is valid only while this callback runs. That is enough because ConsumeURL answers
    // before it returns and the receiver copies within that answer.
    provider->loadFileRepresentation(type, [done, suggested](const QUrl& file, const fw::Error& error) {
        if (error) {
            done({}, {}, error);
            return;
        }
        QString name = suggested;
        const QString fileExtension = QFileInfo(file.toLocalFile()).suffix();
        // "Holiday" delivered as "x.jpeg" becomes "Holiday.jpeg". "Report 1.2" already has the
        // suffix "2" and is left alone. An empty name stays empty, so ConsumeURL takes the file's
        // own.
        if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty() && !fileExtension.isEmpty())
            name += QLatin1Char('.') + fileExtension;
        ConsumeURL(file, name, done);
    });
}

ShareViewController::ShareViewController(std::shared_ptr<HVShareExtensionContext> context, QObject* parent)
    : ViewController(parent), context_(std::move(context)) {
    // Default way to open the app: start a program with the encoded job URL as its only argument.
    // The environment variable, when set, replaces the program next to this executable. A true
    // answer means the process was started, not that it has taken the job.
    primaryOpen = [](const QUrl& url, std::function<void(bool)> completion) {
        QString program = qEnvironmentVariable("FERNWICK_SHARE_OPENER");
        if (program.isEmpty()) program = QDir(fw::AppPaths::executableDir()).filePath(QStringLiteral("fernwick"));
        const bool started = QFileInfo(program).isExecutable() &&
                             QProcess::startDetached(program, {url.toString(QUrl::FullyEncoded)});
        completion(started);
    };
}

ShareViewController::~ShareViewController() = default;

// Load callbacks write the state from other threads, so this getter and those below lock and
// return a copy. Calling one while already holding mu would deadlock, as std::mutex is not
// recursive.
QString ShareViewController::receivePhase() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->receivePhase;
}
QList<QStringList> ShareViewController::providerTypes() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->providerTypes;
}
quint64 ShareViewController::files() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->files;
}
quint64 ShareViewController::bytes() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->bytes;
}
fw::Error ShareViewController::failure() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->failure;
}
QString ShareViewController::temporary() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->temporary;
}
QList<QUrl> ShareViewController::exportURLs() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->exportURLs;
}
QString ShareViewController::readyJob() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->readyJob;
}

// Builds the whole screen with only the spinner visible; the other widgets stay hidden until an
// outcome calls for them.
void ShareViewController::viewDidLoad() {
    QWidget* root = view();
    fw::ui::setBackgroundColor(root, Color::systemGroupedBackground());
    setTitle(QStringLiteral("存入 Lumbra"));

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(28, 0, 28, 0);
    outer->addStretch(1);
    QWidget* stack = fw::ui::makeStack(Qt::Vertical, 18, {}, root);
    outer->addWidget(stack);
    outer->addStretch(1);
    QBoxLayout* layout = fw::ui::stackLayout(stack);
    layout->setAlignment(Qt::AlignHCenter);

    receiveIcon_ = new fw::ui::ImageView(QStringLiteral("tray.and.arrow.down"), 34, stack);
    receiveIcon_->setTint(Color::secondaryLabel());
    receiveIcon_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(receiveIcon_, QStringLiteral("receiveIcon"));

    spinner_ = new fw::ui::ActivityIndicator(fw::ui::ActivityIndicator::Size::Medium, stack);
    spinner_->startAnimating();
    fw::ui::setAccessibilityIdentifier(spinner_, QStringLiteral("spinner"));

    status_ = new Label(QStringLiteral("正在接收文件…"), stack);
    status_->setNumberOfLines(0);
    status_->setAlignment(Qt::AlignHCenter);
    status_->setTextStyle(fw::ui::TextStyle::Body);
    status_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(status_, QStringLiteral("status"));

    openButton_ = new Button(QStringLiteral("打开 Lumbra"), stack);
    openButton_->setConfiguration(Button::Configuration::Filled);
    openButton_->setSymbol(QStringLiteral("arrow.up.forward.app"));
    openButton_->setImagePadding(8);
    openButton_->onTap = [this] { openHost(); };
    openButton_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(openButton_, QStringLiteral("openButton"));

    exportButton_ = new Button(QStringLiteral("选择保存位置"), stack);
    exportButton_->setConfiguration(Button::Configuration::Filled);
    exportButton_->setSymbol(QStringLiteral("folder"));
    exportButton_->setImagePadding(8);
    exportButton_->setCornerStyle(Button::CornerStyle::Medium);
    exportButton_->onTap = [this] { exportFiles(); };
    exportButton_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(exportButton_, QStringLiteral("exportButton"));

    done_ = new Button(QStringLiteral("完成"), stack);
    done_->onTap = [this] { doneShare(); };
    done_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(done_, QStringLiteral("done"));

    diagnostic_ = new Button(QStringLiteral("接收诊断 · %1").arg(BundleVersion()), stack);
    fw::ui::setTextStyle(diagnostic_, fw::ui::TextStyle::Footnote);
    diagnostic_->onTap = [this] { showDiagnostics(); };
    diagnostic_->setHidden(true);
    fw::ui::setAccessibilityIdentifier(diagnostic_, QStringLiteral("diagnostic"));

    for (QWidget* w : std::initializer_list<QWidget*>{receiveIcon_, spinner_, status_, openButton_, exportButton_, done_, diagnostic_})
        layout->addWidget(w, 0, Qt::AlignHCenter);

    // Comes last because receive() can fail at once and then shows widgets created above.
    receive();
}

void ShareViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    appeared_ = true;
    // The job may have been ready before the screen appeared, in which case finalStep() left the
    // opening to this point. Once a launcher exists, appearing again does not start another run.
    if (!readyJob().isEmpty() && !launcher_) openHost();
}

void ShareViewController::setStatusText(const QString& text) {
    if (status_) status_->setText(text);
}

// Shows what the stopped states have in common. The buttons for opening, exporting and closing are
// left to the caller, because they differ from case to case.
void ShareViewController::showRecovery() {
    if (receiveIcon_) receiveIcon_->setHidden(false);
    if (status_) status_->setHidden(false);
    if (diagnostic_) diagnostic_->setHidden(false);
    if (spinner_) spinner_->stopAnimating();
}

// Starts the intake and returns while items may still be loading. Results gather in the shared
// state, and finalStep() judges them after the last item.
void ShareViewController::receive() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->receivePhase = QStringLiteral("loadingProviders");
    }
    const QUrl container = HVShareContainer();

    HVShareProviders kept;
    QList<QStringList> types;
    if (context_) {
        for (const HVShareProviders& item : context_->inputItems) {
            for (const auto& provider : item) {
                // Unusable providers are skipped without an error: a photo shared together with a
                // web link goes on as one file. The limit of 20 counts only what is kept.
                if (!provider || !HVShareProviderHasFile(*provider)) continue;
                kept << provider;
                types << provider->registeredTypeIdentifiers();
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->providerTypes = types;
    }
    if (kept.isEmpty() || kept.size() > kMaxProviders) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->receivePhase = QStringLiteral("unsupportedProviders");
        }
        showRecovery();
        setStatusText(QStringLiteral("每次接收 1–20 个文件或文件夹；文件夹会作为 ZIP 副本导入，不是持续挂载。请勿分享网页链接。"));
        if (done_) done_->setHidden(false);
        return;
    }

    // The same UUID names the staging folder and later the finished job.
    const QString job = fw::UUID::string();
    bool useContainer = container.isLocalFile();
    QString base = useContainer ? QDir(container.toLocalFile()).filePath(QStringLiteral("HolvaneShare/Pending"))
                                : fw::AppPaths::tmp();
    // Staging lies beside the final location, under a different name, so publishing the job takes
    // a rename and no second copy.
    QString staging = QDir(base).filePath(QStringLiteral(".receiving-") + job);
    fw::Error created;
    // If the container cannot be written, the temporary folder is tried before giving up.
    // useContainer has to change along with base, since it also decides how files are named and
    // how finalStep() ends.
    if (!fw::Files::createDirectories(staging, &created, 0700)) {
        useContainer = false;
        base = fw::AppPaths::tmp();
        staging = QDir(base).filePath(QStringLiteral(".receiving-") + job);
        created = {};
        if (!fw::Files::createDirectories(staging, &created, 0700)) {
            {
                std::lock_guard<std::mutex> lock(state_->mu);
                state_->receivePhase = QStringLiteral("stagingFailed");
                state_->failure = created;
            }
            showRecovery();
            setStatusText(created.localizedDescription());
            if (done_) done_->setHidden(false);
            return;
        }
    }
    // Only a folder outside the container is recorded here. doneShare() deletes the recorded
    // folder, whereas a job in the container must outlive this screen.
    if (!useContainer) {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->temporary = staging;
    }

    auto group = std::make_shared<fw::DispatchGroup>();
    auto itemLock = std::make_shared<std::mutex>();
    // The callbacks hold the shared state and not the screen, which may be gone before the last
    // load answers.
    std::shared_ptr<State> state = state_;
    for (const auto& provider : kept) {
        // Entered before the load starts, because a provider may answer at once; the matching
        // leave() is the callback's last step.
        group->enter();
        HVShareLoadFile(provider, [group, itemLock, state, staging, useContainer](const QUrl& url, const QString& name,
                                                                               const fw::Error& loadError) {
            // Items are checked and copied one at a time, which keeps the running total right. Of
            // two 3 GiB files, the second finds 3 GiB already counted and is refused; side by
            // side, both could have seen 0.
            std::lock_guard<std::mutex> serial(*itemLock);
            fw::Error error = loadError;
            // An answer with neither URL nor error is treated as a failure, so an item cannot
            // vanish unnoticed.
            if (!error && url.isEmpty()) error = ShareError(2, QStringLiteral("来源 App 未返回文件副本。"));
            if (!error) {
                fw::Files::WalkEntry attributes;
                quint64 soFar;
                {
                    std::lock_guard<std::mutex> lock(state->mu);
                    soFar = state->bytes;
                }
                const bool readable = fw::Files::attributesOfItem(url.toLocalFile(), &attributes);
                const quint64 size = readable ? quint64(attributes.size) : 0;
                // The single size is tested before the sum, so both operands are at most 4 GiB
                // when added and the 64-bit sum cannot wrap.
                if (!readable || !attributes.isRegularFile || size > kMaxBytes || soFar + size > kMaxBytes) {
                    error = ShareError(1, QStringLiteral("只接收普通文件，合计上限 4 GB。"));
                } else {
                    QString itemName = name.isEmpty() ? QFileInfo(url.toLocalFile()).fileName() : name;
                    if (itemName.isEmpty() || itemName.startsWith(QLatin1Char('.'))) itemName = kSubstitute;
                    // A folder per item keeps two files called "a.txt" apart. Exported files leave
                    // that folder behind, so in that case the UUID goes into the name itself,
                    // where the app can recognise it.
                    const QString item = fw::UUID::string();
                    const QString itemFolder = QDir(staging).filePath(item);
                    const QString fileName = useContainer ? itemName : HVShareTransferName(itemName, item);
                    // A name the folder cannot hold as one component is
                    // stored under the substitute instead.
                    const QString safeName = IsUsableName(fileName) ? fileName : kSubstitute;
                    const QString destination = QDir(itemFolder).filePath(safeName);
                    // Either step fills error when it fails. The counters and the staged list
                    // change only after a complete copy, so they describe files that are really
                    // there.
                    if (fw::Files::createDirectories(itemFolder, &error) &&
                        CopyRegularFile(url.toLocalFile(), destination, &error)) {
                        std::lock_guard<std::mutex> lock(state->mu);
                        state->files += 1;
                        state->bytes += size;
                        state->staged << QUrl::fromLocalFile(destination);
                    }
                }
            }
            if (error) {
                std::lock_guard<std::mutex> lock(state->mu);
                // A later failure replaces an earlier one, and one is enough to fail the whole
                // share in finalStep(). The remaining items are still processed.
                state->failure = error;
            }
            group->leave();
        });
    }
    // Becomes null when the screen is destroyed. The block runs on the main queue, the screen's
    // own thread, so the test and the call cannot be split by its destruction.
    QPointer<ShareViewController> self(this);
    group->notify(fw::DispatchQueue::main(), [self, group, base, staging, job, useContainer] {
        if (self) self->finalStep(base, staging, job, useContainer);
    });
}

// Runs on the main thread after every load has left the group, so no callback is still writing to
// the staging folder.
void ShareViewController::finalStep(const QString& base, const QString& staging, const QString& job, bool container) {
    if (spinner_) spinner_->stopAnimating();
    fw::Error failure = this->failure();
    if (!failure && container) {
        fw::Error moved;
        // This rename publishes the job: its final name appears only with all files in place, and
        // an existing folder is not replaced. After a load failure it is skipped.
        if (!fw::Files::renameNoReplace(staging, QDir(base).filePath(job), &moved)) failure = moved;
    }
    if (failure) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->receivePhase = QStringLiteral("receiveFailed");
            state_->failure = failure;
        }
        // A failed rename leaves the files under the staging name, so this removal serves both
        // kinds of failure.
        fw::Files::removeRecursively(staging);
        showRecovery();
        setStatusText(failure.localizedDescription());
        if (done_) done_->setHidden(false);
        return;
    }
    if (container) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->receivePhase = QStringLiteral("readyInSharedContainer");
            state_->readyJob = job;
        }
        if (spinner_) spinner_->startAnimating();
        // If the screen has not appeared yet, viewDidAppear() finds the ready job and opens it.
        if (appeared_) openHost();
        return;
    }
    quint64 count;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->receivePhase = QStringLiteral("awaitingManualExport");
        // The staged list is handed over only on success, so after a failure exportFiles() has
        // nothing to offer.
        state_->exportURLs = state_->staged;
        count = state_->files;
    }
    showRecovery();
    setStatusText(QStringLiteral("已准备 %1 个文件\n\n选择「我的 iPhone → Lumbra」保存，再打开 App 自动识别。\n\n此方式适用于普通证书安装，无需共享组权限。")
                      .arg(count));
    if (exportButton_) exportButton_->setHidden(false);
    if (done_) {
        // Closing now would discard the copies, hence the label for cancelling.
        // documentPickerDidPick() puts the usual label back once the files are saved.
        done_->setText(QStringLiteral("取消接收"));
        done_->setHidden(false);
    }
}

// Reached from finalStep(), from the first appearance and from the button. It waits for both a
// ready job and a visible screen, and a launcher that is already opening ignores the repeated
// call.
void ShareViewController::openHost() {
    if (readyJob().isEmpty() || !appeared_ || finishing_) return;
    if (!launcher_) {
        launcher_ = HVShareLauncher::create();
        // Weak, because the launcher's timers can keep it alive after the screen has gone.
        QPointer<ShareViewController> weak(this);
        launcher_->primary = [weak](const QUrl& url, std::function<void(bool)> completion) {
            // primaryOpen is looked up at the time of the call, so a replacement set later takes
            // effect. Answering false, instead of staying silent, lets the launcher go to its
            // fallback without waiting for the timer.
            if (!weak || !weak->primaryOpen) {
                completion(false);
                return;
            }
            weak->primaryOpen(url, completion);
        };
        launcher_->fallback = [weak](const QUrl& url, std::function<void(bool)> completion) {
            if (!weak || !weak->context_ || !weak->context_->openURL) {
                completion(false);
                return;
            }
            weak->context_->openURL(url, completion);
        };
        launcher_->updated = [weak](const QVariantMap& snapshot) {
            if (weak) weak->launcherUpdated(snapshot);
        };
    }
    launcher_->openIncomingJob(readyJob());
}

// Receives each launcher snapshot. "opening" arrives once per method tried, so twice in a run that
// uses the fallback.
void ShareViewController::launcherUpdated(const QVariantMap& snapshot) {
    if (finishing_) return;
    // Every snapshot takes a new number, which cancels a delayed recovery still waiting from an
    // earlier one.
    const quint64 generation = ++presentationGeneration_;
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    const bool enabled = state != QLatin1String("opening");
    if (openButton_) openButton_->setEnabled(enabled);
    if (done_) done_->setEnabled(enabled);
    if (state == QLatin1String("opened")) {
        doneShare();
        return;
    }
    if (state == QLatin1String("opening")) {
        for (QWidget* w : std::initializer_list<QWidget*>{status_, receiveIcon_, diagnostic_, openButton_, done_})
            if (w) w->setHidden(true);
        if (spinner_) spinner_->startAnimating();
        return;
    }
    QPointer<ShareViewController> weak(this);
    // The recovery controls wait 1.5 seconds after a failure. The conditions are tested again
    // then, as the request may have ended or a new run begun in the meantime.
    fw::DispatchQueue::main().after(1.5, [weak, generation] {
        if (!weak || weak->finishing_ || weak->presentationGeneration_ != generation) return;
        if (!weak->launcher_ || weak->launcher_->state() != QLatin1String("failed")) return;
        weak->showRecovery();
        if (weak->openButton_) weak->openButton_->setHidden(false);
        if (weak->done_) weak->done_->setHidden(false);
        weak->setStatusText(QStringLiteral("文件已接收。若尚未进入 Lumbra，可点击打开，或稍后从桌面进入。"));
    });
}

void ShareViewController::doneShare() {
    if (finishing_) return;
    // Set before the request is completed, so a second tap, a re-entrant call or a late snapshot
    // has no further effect.
    finishing_ = true;
    ++presentationGeneration_;
    const QString temp = temporary();
    // Deletes the copies staged for manual export. For a job in the container the path is empty
    // and the files stay for the app.
    if (!temp.isEmpty()) fw::Files::removeRecursively(temp);
    if (context_ && context_->completeRequest) context_->completeRequest();
}

void ShareViewController::exportFiles() {
    const QList<QUrl> urls = exportURLs();
    // A picker that is still open blocks a second one.
    if (urls.isEmpty() || presentedViewController()) return;
    QStringList paths;
    for (const QUrl& url : urls) paths << url.toLocalFile();
    auto* picker = fw::sys::DocumentPickerViewController::forExporting(paths);
    QPointer<ShareViewController> weak(this);
    picker->onPick = [weak](const QStringList& picked) {
        if (weak) weak->documentPickerDidPick(picked);
    };
    picker->onCancel = [weak] {
        if (weak) weak->documentPickerWasCancelled();
    };
    present(picker, true);
}

// Changes only the text: the staged files and the export button remain, so the user can try again.
void ShareViewController::documentPickerWasCancelled() {
    setStatusText(QStringLiteral("尚未保存，文件仍在这里。\n\n请选择「我的 iPhone → Lumbra」并保存；随后打开 Lumbra 自动识别。"));
}

// An empty pick changes nothing. Otherwise the export button goes away, while the staged copies
// remain until doneShare() runs.
void ShareViewController::documentPickerDidPick(const QStringList& paths) {
    if (paths.isEmpty()) return;
    showRecovery();
    setStatusText(QStringLiteral("文件已保存\n\n若保存于「我的 iPhone → Lumbra」，打开 App 后会自动识别。\n\n保存到其他位置时，可在 App 中选择导入，或在「文件」中选择“用 Lumbra 打开”。"));
    if (exportButton_) exportButton_->setHidden(true);
    if (done_) done_->setText(QStringLiteral("完成"));
}

// Joins the container, launcher and receive details into one map. Each getter locks separately, so
// during loading the values may stem from slightly different moments.
QVariantMap ShareViewController::diagnosticsReport() const {
    QVariantMap report = HVShareContainerDiagnostics();
    report.insert(QStringLiteral("launch"),
                  launcher_ ? launcher_->snapshot() : QVariantMap{{QStringLiteral("state"), QStringLiteral("notStarted")}});
    report.insert(QStringLiteral("system"), QSysInfo::prettyProductName());
    QVariantList types;
    // The outer QVariant keeps each provider's types together as one element; a bare QVariantList
    // would be appended entry by entry.
    for (const QStringList& t : providerTypes()) types << QVariant(QVariant(t).toList());
    const fw::Error error = failure();
    QVariantMap errorInfo;
    // Domain and code only: the message can contain the name of a shared file, and this report can
    // be copied out.
    if (error) errorInfo = {{QStringLiteral("domain"), error.domain}, {QStringLiteral("code"), error.code}};
    const QString phase = receivePhase();
    report.insert(QStringLiteral("receive"), QVariantMap{
                                                 {QStringLiteral("phase"), phase.isEmpty() ? QStringLiteral("notStarted") : phase},
                                                 {QStringLiteral("providerTypes"), types},
                                                 {QStringLiteral("files"), files()},
                                                 {QStringLiteral("bytes"), bytes()},
                                                 {QStringLiteral("error"), errorInfo},
                                             });
    return report;
}

void ShareViewController::showDiagnostics() {
    fw::Error jsonError;
    // The text is made once, so the copy action yields exactly what the alert shows, even if the
    // state moves on.
    const QByteArray json = fw::JSON::write(diagnosticsReport(), fw::JSON::Pretty | fw::JSON::SortedKeys, &jsonError);
    const QString text = json.isEmpty() ? QStringLiteral("诊断读取失败") : QString::fromUtf8(json);
    auto* alert = new fw::ui::AlertController(QStringLiteral("分享接收诊断"), text);
    alert->addAction(fw::ui::AlertAction(QStringLiteral("关闭"), fw::ui::AlertAction::Style::Cancel));
    alert->addAction(fw::ui::AlertAction(QStringLiteral("复制诊断"), fw::ui::AlertAction::Style::Default,
                                         [text] { fw::sys::Pasteboard::general().setString(text); }));
    present(alert, true);
}
