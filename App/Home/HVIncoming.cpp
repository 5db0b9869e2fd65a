/*
 * Turns files handed over by URL, or left in the pending transfer places, into stored receipts,
 * one at a time. One shared state object holds the waiting URLs and a staging flag; it has no
 * lock, so the entry points belong on the main thread, where the background work also comes back
 * to finish. Receiving and draining both fill the queue and call process, which stages the first
 * URL in the background, then removes the source and presents the receipt. Staging copies first
 * and identifies the copy, so the kind describes the bytes that are kept. Nothing loops over the
 * queue: the next file starts with a later receive or drain.
 */
#include "App/Home/HVIncoming.h"

#include "App/AI/Sessions/HVAISessionArchive.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Home/HVReceiveController.h"
#include "App/Home/HVReceivePicker.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ShellSupport.h"
#include "Extensions/Share/HVShareContainer.h"
#include "Extensions/Share/HVShareTransfer.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/ProgressOverlay.h"
#include "Platform/UIKit/TabBarController.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace fw::ui;

namespace {

// Counts waiting URLs only. The one being staged has already left the queue, so up to 21 files can
// be in hand.
constexpr int kQueueLimit = 20;

// staging and active are set together before the background work starts and cleared together when
// it comes back. active is needed because a URL being staged can no longer be found in queue.
struct IntakeState {
    QList<QUrl> queue;
    QUrl active;
    bool staging = false;
};
IntakeState& state() {
    static IntakeState s;
    return s;
}

bool fail(fw::Error* error, int code, const QString& message) {
    return fw::fail(error, kIncomingErrorDomain, code, message);
}

// A repeat counts as success even when the queue is full, since the duplicate test comes before
// the limit. A refused URL loses nothing on disk: the queue holds URLs and the files stay where
// they are.
bool enqueue(const QUrl& url) {
    IntakeState& s = state();
    if (s.queue.contains(url)) return true;
    if (s.queue.size() >= kQueueLimit) return false;
    s.queue << url;
    return true;
}

// Empty when there is no shared container, and callers must test for that: a QDir built on an
// empty path means the working directory, so the joined path would point there instead.
QString pendingFolder() {
    const QUrl container = HVShareContainer();
    if (container.isEmpty()) return {};
    return QDir(container.toLocalFile()).filePath(QStringLiteral("HolvaneShare/Pending"));
}

// Hidden and System widen the listing to dot files and to special entries such as broken links.
// The order is whatever the file system gives.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
}

void process(ViewController* presenter);

// Removes the source of a staged file when it was a pending transfer:
// only the file, never its item and job folders.
void removeTransfer(const QUrl& url) {
    const QString path = url.toLocalFile();
    const QString pending = pendingFolder();
    if (!pending.isEmpty()) {
        // Both sides are resolved before they are compared, so a container reached through a link
        // still matches.
        const QString root = fw::Files::resolvingSymlinksInPath(pending);
        const QString resolved = fw::Files::resolvingSymlinksInPath(path);
        // The added slash keeps a sibling out: with root /c/Pending, /c/Pending/a/b/f matches but
        // /c/Pending2/f does not.
        if (!root.isEmpty() && resolved.startsWith(root + QLatin1Char('/'))) QFile::remove(path);
    }
    // The second place is Documents itself, not its subfolders, and the name must also parse as a
    // transfer name. Files opened from anywhere else keep their source.
    if (fw::Files::resolvingSymlinksInPath(QFileInfo(path).absolutePath()) ==
            fw::Files::resolvingSymlinksInPath(fw::AppPaths::documents()) &&
        !HVShareTransferOriginalName(QFileInfo(path).fileName()).isNull())
        QFile::remove(path);
}

// Starts at most one staging and returns at once. Whenever a guard below stops it, the queue is
// left as it is and a later call tries again.
void process(ViewController* presenter) {
    IntakeState& s = state();
    if (s.staging || s.queue.isEmpty()) return;
    ViewController* top = HVIncomingTop(presenter);
    // A screen that was itself presented, directly or through its navigation controller, is not
    // interrupted, so a received-file page never lands on top of another sheet.
    if (!top || top->presentingViewController()) return;
    if (NavigationController* nav = top->navigationController(); nav && nav->presentingViewController()) return;
    if (qobject_cast<HVReceiveController*>(top) || qobject_cast<HVReceivePicker*>(top)) return;
    const QUrl url = s.queue.takeFirst();
    // Set before the work is dispatched, so a second call made while it runs returns at the first
    // guard.
    s.staging = true;
    s.active = url;
    QPointer<ProgressOverlay> overlay = ProgressOverlay::showIn(top->view(), QStringLiteral("正在识别文件…"));
    QPointer<ViewController> weakTop(top);
    QPointer<ViewController> weakPresenter(presenter);
    // The background block does not touch the shared state; it works on its copy of the URL and
    // hands the result back. The controllers are held weakly because they may be gone by then.
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([url, overlay, weakTop, weakPresenter] {
        fw::Error error;
        const std::optional<QVariantMap> receipt = HVIncomingStage(url.toString(QUrl::FullyEncoded), &error);
        fw::DispatchQueue::main().async([url, overlay, weakTop, weakPresenter, receipt, error] {
            IntakeState& st = state();
            // Cleared before any alert or page is shown, and on failure too; otherwise one bad
            // file would block intake for good.
            st.staging = false;
            st.active = QUrl();
            if (overlay) overlay->hide(true);
            // On failure the source is not removed, so the user can try again with the same file.
            if (!receipt) {
                if (weakTop)
                    HVIncomingAlert(weakTop, QStringLiteral("文件接收失败"),
                                    error.message.isEmpty() ? QStringLiteral("请重新分享文件。") : error.message);
                return;
            }
            // Reached only once a copy and its receipt exist, so the source is not deleted before
            // its content is stored.
            removeTransfer(url);
            // Starts from the presenter, not from the old top, because the screen on top may have
            // changed during the copy.
            if (weakPresenter) HVIncomingPresent(weakPresenter, *receipt);
        });
    });
}

// ---- identification

struct ArchiveReader {
    // Frees the handle on every way out of the scope, including the early returns below;
    // archive_read_free also closes an open archive.
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

QVariantMap result(const QString& path, const QString& kind, const QString& detail, qint64 bytes) {
    return {{QStringLiteral("kind"), kind},
            {QStringLiteral("detail"), detail},
            {QStringLiteral("name"), QFileInfo(path).fileName()},
            {QStringLiteral("bytes"), bytes},
            {QStringLiteral("path"), path}};
}

// Tells a Debian package from any other ar file. A package needs a debian-binary member of exactly
// four bytes reading 2.0 and a newline, plus a control and a data member. All else, including a
// file that cannot be opened, is "file".
QString identifyAr(const QString& path) {
    ArchiveReader r;
    archive_read_support_format_ar(r.a);
    if (archive_read_open_filename(r.a, QFile::encodeName(path).constData(), 65536) != ARCHIVE_OK) return QStringLiteral("file");
    bool version = false, control = false, data = false;
    archive_entry* entry = nullptr;
    // Looks at no more than 32 members, so a static library with thousands of objects is settled
    // quickly.
    for (int i = 0; i < 32 && archive_read_next_header(r.a, &entry) == ARCHIVE_OK; ++i) {
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        if (name == QLatin1String("debian-binary") && archive_entry_size(entry) == 4) {
            char bytes[4];
            version = archive_read_data(r.a, bytes, 4) == 4 && memcmp(bytes, "2.0\n", 4) == 0;
        } else {
            // Matched by prefix because the compression suffix varies: control.tar, control.tar.gz
            // and control.tar.xz all count.
            if (name.startsWith(QLatin1String("control.tar"))) control = true;
            if (name.startsWith(QLatin1String("data.tar"))) data = true;
        }
        archive_read_data_skip(r.a);
    }
    return version && control && data ? QStringLiteral("deb") : QStringLiteral("file");
}

}  // namespace

// Walks down until nothing lies above or inside the controller. The presented screen is tried
// first because it covers whatever the tab bar or navigation stack shows. Null comes back for a
// null controller, or when a container on the way has no current child.
ViewController* HVIncomingTop(ViewController* controller) {
    if (!controller) return nullptr;
    if (ViewController* presented = controller->presentedViewController()) return HVIncomingTop(presented);
    if (auto* tabs = qobject_cast<TabBarController*>(controller)) return HVIncomingTop(tabs->selectedViewController());
    if (auto* nav = qobject_cast<NavigationController*>(controller)) return HVIncomingTop(nav->topViewController());
    // Other containers (the workspace split): the screen shown last.
    const QList<ViewController*> shown = controller->visibleChildren();
    if (!shown.isEmpty()) return HVIncomingTop(shown.last());
    return controller;
}

// Does nothing for a null controller, which lets callers pass a weak pointer without testing it
// first.
void HVIncomingAlert(ViewController* controller, const QString& title, const QString& message) {
    if (!controller) return;
    auto* alert = new AlertController(title, message, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Cancel));
    controller->present(alert, true);
}

bool HVIncomingReceive(ViewController* presenter, const QString& text) {
    const QUrl url(text);
    if (!url.isLocalFile()) return false;
    IntakeState& s = state();
    // Without this test the URL would be queued again while its file is being copied, since
    // process has already taken it off the queue.
    if (url == s.active) return true;  // being taken in right now
    // The result tells whether the URL was accepted, not whether staging began; process may leave
    // it waiting.
    const bool queued = enqueue(url);
    process(presenter);
    return queued;
}

void HVIncomingDrain(ViewController* presenter) {
    // While a file is being staged its source is still on disk, so a scan now would find and queue
    // it a second time.
    if (!presenter || state().staging) return;
    // The results of enqueue are ignored here: files beyond the limit stay on disk and a later
    // drain finds them again.
    for (const QUrl& url : HVShareTransferPending(fw::AppPaths::documents())) enqueue(url);
    const QString pending = pendingFolder();
    if (!pending.isEmpty()) {
        for (const QString& job : entries(pending)) {
            const QString jobPath = QDir(pending).filePath(job);
            // The layout is job/item/file, and both folder levels must be named by a UUID.
            // Anything else lying in the folder is passed over.
            if (!fw::UUID::isValid(job) || !fw::Files::isDirectory(jobPath)) continue;
            for (const QString& item : entries(jobPath)) {
                const QString itemPath = QDir(jobPath).filePath(item);
                if (!fw::UUID::isValid(item) || !fw::Files::isDirectory(itemPath)) continue;
                for (const QString& name : entries(itemPath)) enqueue(QUrl::fromLocalFile(QDir(itemPath).filePath(name)));
            }
        }
    }
    process(presenter);
}

// Tests run from the most specific to the most general, and the first match wins. Only a missing,
// irregular or oversized file is an error; unknown content is reported as a plain "file".
std::optional<QVariantMap> HVIncomingIdentify(const QString& path, fw::Error* error) {
    fw::Files::WalkEntry attributes;
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile || attributes.size > kIncomingSizeLimit) {
        fail(error, 1, QStringLiteral("请选择 4 GB 以内的普通文件"));
        return std::nullopt;
    }
    const qint64 bytes = attributes.size;
    QByteArray head;
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) head = file.read(16);
    }
    const auto* d = reinterpret_cast<const unsigned char*>(head.constData());
    // Built low byte first, so the value does not depend on the host's byte order: a file starting
    // CA FE BA BE gives 0xBEBAFECA, which is why the constants below look reversed. A file shorter
    // than four bytes gives 0.
    const quint32 magic = head.size() >= 4 ? quint32(d[0]) | quint32(d[1]) << 8 | quint32(d[2]) << 16 | quint32(d[3]) << 24 : 0;
    // Must come before the general scan, which would take a session archive for an ordinary ZIP.
    if (hvai::HVAISessionArchiveRecognizes(path))
        return result(path, QStringLiteral("session"), QStringLiteral("Lumbra 会话 · ZIP · 消息与附件"), bytes);
    if (magic == 0xFEEDFACF || magic == 0xBEBAFECA || magic == 0xBFBAFECA)
        return result(path, QStringLiteral("binary"), QStringLiteral("Mach-O 二进制 · 深度分析上限 64 MB"), bytes);
    // Handled apart because the reader below does not enable the ar format and would report a
    // Debian package as a single file.
    if (head.startsWith("!<arch>\n")) {
        if (identifyAr(path) == QLatin1String("deb"))
            return result(path, QStringLiteral("deb"), QStringLiteral("Debian 包 · 本机只读检查"), bytes);
        return result(path, QStringLiteral("file"), QStringLiteral("静态归档"), bytes);
    }
    ArchiveReader r;
    archive_read_support_format_zip(r.a);
    archive_read_support_format_tar(r.a);
    archive_read_support_format_7zip(r.a);
    archive_read_support_format_rar(r.a);
    archive_read_support_format_rar5(r.a);
    // The filters undo an outer compression layer, so a .tar.gz or .tar.xz is read like a plain
    // tar.
    for (auto filter : {archive_read_support_filter_none, archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                        archive_read_support_filter_xz, archive_read_support_filter_lzma, archive_read_support_filter_compress})
        filter(r.a);
    // Not an error: a file that none of the enabled formats accepts is simply a single file.
    if (archive_read_open_filename(r.a, QFile::encodeName(path).constData(), 65536) != ARCHIVE_OK)
        return result(path, QStringLiteral("file"), QStringLiteral("单个文件"), bytes);
    quint64 count = 0, headers = 0, sources = 0;
    qint64 total = 0;
    bool ipa = false, makefile = false, manifest = false, encrypted = false;
    QElapsedTimer clock;
    clock.start();
    archive_entry* entry = nullptr;
    while (archive_read_next_header(r.a, &entry) == ARCHIVE_OK) {
        ++count;
        // Stops after 20,000 entries or three seconds. The kind is then decided from what was seen
        // up to that point.
        if (count > 20000 || clock.elapsed() > 3000) break;
        const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (size > 0) {
            // Sums the declared sizes and stops before they pass 512 MiB (536870912 bytes). The
            // entry that breaks the limit is counted, but its name is not examined.
            if (total + size > 536870912) break;
            total += size;
        }
        // Falls back to the local encoding when the name cannot be given as UTF-8.
        const char* raw = archive_entry_pathname_utf8(entry);
        const QString name = raw ? QString::fromUtf8(raw) : QString::fromLocal8Bit(archive_entry_pathname(entry));
        if (name.startsWith(QLatin1String("Payload/")) && name.contains(QLatin1String(".app/"))) ipa = true;
        const QString extension = QFileInfo(name).suffix().toLower();
        if (extension == QLatin1String("h") || extension == QLatin1String("hpp")) ++headers;
        static const QStringList code{"m", "mm", "c", "cpp", "xm", "x"};
        if (code.contains(extension)) ++sources;
        // Takes the last part that is not empty, so src/Makefile matches at any depth.
        const QString last = name.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        if (last == QLatin1String("Makefile")) makefile = true;
        if (last == QLatin1String("Quillfold.json")) manifest = true;
        if (archive_entry_is_encrypted(entry)) encrypted = true;
        archive_read_data_skip(r.a);
    }
    // The order decides mixed content: an app payload wins over everything. Five .m files with a
    // Makefile make a project, and the same five without one an archive. Headers alone make
    // "headers", but a single source file beside them rules that out.
    const QString kind = ipa                                     ? QStringLiteral("ipa")
                         : sources > 0 && (makefile || manifest) ? QStringLiteral("project")
                         : headers > 0 && sources == 0           ? QStringLiteral("headers")
                                                                 : QStringLiteral("archive");
    if (kind == QLatin1String("ipa"))
        return result(path, kind, QStringLiteral("IPA 应用归档 · 逐映像检查加密状态"), bytes);
    // Encryption changes the description and not the kind; the password is asked for later, when
    // the content is unpacked.
    const QString detail = encrypted ? QStringLiteral("压缩包含加密条目 · 操作时输入密码")
                                     : QStringLiteral("压缩包 · %1 个条目%2 · %3 个头文件")
                                           .arg(count)
                                           .arg(count > 20000 ? QStringLiteral("以上（扫描已限额）") : QString())
                                           .arg(headers);
    return result(path, kind, detail, bytes);
}

// Each file gets a folder of its own named by a fresh UUID, so equal names never collide. Until
// the receipt is complete, every failure goes through failed, which removes that folder again.
std::optional<QVariantMap> HVIncomingStage(const QString& text, fw::Error* error) {
    const QUrl url(text);
    if (!url.isLocalFile()) {
        fail(error, 1, QStringLiteral("仅接收文件 URL"));
        return std::nullopt;
    }
    const QString source = url.toLocalFile();
    const QString documents = fw::AppPaths::documents();
    const QString incoming = QDir(documents).filePath(QStringLiteral("Incoming"));
    const QString id = fw::UUID::string();
    const QString folder = QDir(incoming).filePath(id);
    // Errors are collected in the local e and copied out here, so the steps can use it even when
    // the caller passed no error pointer.
    auto failed = [&](const fw::Error& e) -> std::optional<QVariantMap> {
        fw::Files::removeRecursively(folder);
        if (error) *error = e;
        return std::nullopt;
    };
    fw::Error e;
    fw::Files::WalkEntry attributes;
    // Checked before anything is created. The limit is inclusive: a file of exactly 4 GiB passes.
    if (!fw::Files::attributesOfItem(source, &attributes) || !attributes.isRegularFile || attributes.size > kIncomingSizeLimit) {
        fail(&e, 2, QStringLiteral("只接收 4 GB 内的普通文件，不跟随链接。"));
        return failed(e);
    }
    QString name = HVShareTransferOriginalName(QFileInfo(source).fileName());
    // A transfer file gets its original name back; a null result means the name is not in transfer
    // form and is kept.
    if (name.isNull()) name = QFileInfo(source).fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) {
        fail(&e, 3, QStringLiteral("请选择具有普通文件名的文件"));
        return failed(e);
    }
    // The receipt is written under this name in the same folder and would replace the user's file.
    if (name == QLatin1String("receipt.json")) name = QStringLiteral("Received-receipt.json");
    if (!fw::Files::createDirectories(folder, &e, 0700)) return failed(e);
    QString stored = QDir(folder).filePath(name);
    {
        // Copied through a descriptor that refuses a link put in the
        // file's place since the check.
        const int in = fw::Files::openNoFollow(source, O_RDONLY);
        // When the source did not open, the target is not tried, so errno still describes the
        // first failure. O_EXCL refuses a target that already exists.
        const int out = in < 0 ? -1 : ::open(QFile::encodeName(stored).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int saved = in < 0 || out < 0 ? errno : fw::Files::copyDescriptor(in, out);
        bool ok = saved == 0;
        if (in >= 0) ::close(in);
        // A late write error can show up only on close, so a failed close counts as a failed copy.
        if (out >= 0 && ::close(out) != 0) ok = false;
        if (!ok) {
            fw::fail(&e, fw::Files::kErrorDomain, saved, QStringLiteral("无法复制“%1”。").arg(name));
            return failed(e);
        }
    }
    std::optional<QVariantMap> identified = HVIncomingIdentify(stored, &e);
    if (!identified) return failed(e);
    QVariantMap record = *identified;
    const QString kind = record.value(QStringLiteral("kind")).toString();
    // These kinds get a fixed suffix that agrees with their content; the others keep the name they
    // came with.
    const QString required = kind == QLatin1String("binary") ? QStringLiteral("dylib")
                             : kind == QLatin1String("deb")  ? QStringLiteral("deb")
                             : kind == QLatin1String("ipa")  ? QStringLiteral("ipa")
                                                             : QString();
    if (!required.isEmpty() && QFileInfo(stored).suffix().toLower() != required) {
        const QFileInfo info(stored);
        // Replaces a wrong suffix and adds a missing one: for a binary, tool.bin becomes
        // tool.dylib, and tool becomes tool.dylib as well. The comparison ignores case, so
        // Tool.DYLIB is left alone.
        const QString base = info.suffix().isEmpty() ? stored : stored.left(stored.size() - info.suffix().size() - 1);
        const QString moved = base + QLatin1Char('.') + required;
        if (!fw::Files::renameNoReplace(stored, moved, &e)) return failed(e);
        record.insert(QStringLiteral("originalName"), name);
        record.insert(QStringLiteral("name"), QFileInfo(moved).fileName());
        record.insert(QStringLiteral("path"), moved);
        stored = moved;
    }
    record.insert(QStringLiteral("id"), id);
    record.insert(QStringLiteral("receivedAt"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    // Comes after the rename so that the receipt names the file as it is really stored.
    fw::Files::writeAtomically(QDir(folder).filePath(QStringLiteral("receipt.json")), fw::JSON::write(record));
    fwk::FWKDocumentHide(incoming);
    // The presented receipt takes precedence, as its path may differ; otherwise the record as
    // written is returned.
    if (std::optional<QVariantMap> presented = fwk::FWKDocumentPresentIncoming(documents, record)) return presented;
    return record;
}

void HVIncomingPresent(ViewController* presenter, const QVariantMap& receipt) {
    ViewController* top = HVIncomingTop(presenter);
    if (!top) return;
    if (receipt.value(QStringLiteral("kind")).toString() == QLatin1String("session")) {
        QPointer<ProgressOverlay> overlay = ProgressOverlay::showIn(top->view(), QStringLiteral("正在导入会话…"));
        QPointer<ViewController> weakTop(top);
        const QString path = receipt.value(QStringLiteral("path")).toString();
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([overlay, weakTop, path] {
            fw::Error error;
            std::optional<QVariantMap> session = hvai::HVAISessionArchiveImport(path, fw::AppPaths::containerRoot(), &error);
            // save runs only when the import gave a session, so error holds the message of the
            // step that failed.
            const bool ok = session && hvai::HVAISessions::save(*session, QStringLiteral("general"), &error);
            fw::DispatchQueue::main().async([overlay, weakTop, ok, error] {
                if (overlay) overlay->hide(true);
                if (ok) {
                    ShellPost(hvai::LumbraSessionArchiveImported);
                    HVIncomingAlert(weakTop, QStringLiteral("会话已导入"),
                                    QStringLiteral("已作为新会话添加到会话列表，消息、工具记录及包内附件已恢复。原会话不会被覆盖；"
                                                   "模型连接和目录授权需要在本机选择。"));
                } else {
                    HVIncomingAlert(weakTop, QStringLiteral("导入失败"), error.message);
                }
            });
        });
        return;
    }
    auto* page = new HVReceiveController(TableStyle::InsetGrouped);
    // Must be set before the page's view loads, because viewDidLoad builds the list of actions
    // from the record.
    page->record = receipt;
    auto* sheet = new FWKNavigationController(page);
    sheet->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    // Keeps the sheet from being swiped away, so it is left through its own buttons; Done is what
    // drains the queue again.
    sheet->setModalInPresentation(true);
    sheet->sheet().detents = {SheetConfiguration::Detent::Large};
    top->present(sheet, true);
}

int HVIncomingQueuedCount() { return int(state().queue.size()); }
bool HVIncomingStaging() { return state().staging; }
// Replaces the queue and the flags but does not stop background work that is already running.
void HVIncomingResetForTesting() { state() = IntakeState(); }
