// What a turn carries besides its text: the strip of pending attachments
// with their thumbnails, the attachment sources, and the imports of picked
// files, archives and images.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Attachments/HVAIReferencePages.h"
#include "App/AI/Chat/HVAIAttachmentMenu.h"
#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"
#include "App/Projects/FWKExtractArchive.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QDir>
#include <QImageReader>

namespace hvai {

using namespace fw::ui;

// Picks the first identity the record offers, in the order id, inline data, local file, path. A
// record with only inline data uses the whole base64 string as its key. A record with none of
// these gets a new UUID per call, so its thumbnail can be cached but will not be found again.
QString HVAIChat::thumbnailKey(const QVariantMap& record) {
    if (!fw::Str(record, "id").isEmpty()) return fw::Str(record, "id");
    if (!fw::Str(record, "data").isEmpty()) return fw::Str(record, "data");
    if (const auto local = HVAIAttachmentLocalPath(record); local && !local->isEmpty()) return *local;
    if (!fw::Str(record, "path").isEmpty()) return fw::Str(record, "path");
    return fw::UUID::string();
}

// Fills the view at once on a cache hit. Otherwise it decodes on a utility queue and sets the
// pixmap back on the main queue, so the view keeps its symbol in the meantime. The chat and the
// label are held by QPointer because either may be gone by then; updateManifest throws its labels
// away on each rebuild.
void HVAIChat::showThumbnail(const QVariantMap& record, QLabel* view) {
    const QString key = thumbnailKey(record);
    // The cache owns the image and may evict it on a later insert, so the pointer is used here and
    // not kept.
    if (const QImage* hit = thumbnails_.object(key)) {
        view->setPixmap(QPixmap::fromImage(*hit));
        return;
    }
    QPointer<HVAIChat> weak(this);
    QPointer<QLabel> target(view);
    fw::DispatchQueue::global(fw::QoS::Utility).async([weak, target, record, key] {
        QByteArray bytes;
        // Inline base64 wins over a file on disk. With neither, the bytes stay empty, the reader
        // returns a null image and the work ends there.
        if (fw::IsString(record.value("data"))) bytes = QByteArray::fromBase64(fw::Str(record, "data").toLatin1());
        else if (const auto local = HVAIAttachmentLocalPath(record)) bytes = fw::Files::readFile(*local);
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        // Asking the reader for the small size avoids holding a full-size bitmap where the format
        // can decode scaled: 4000 x 3000 becomes 160 x 120. The box is square, so a rotation
        // applied afterwards by the auto transform still fits in it.
        if (size.isValid() && std::max(size.width(), size.height()) > 160) reader.setScaledSize(size.scaled(160, 160, Qt::KeepAspectRatio));
        QImage thumbnail = reader.read();
        if (thumbnail.isNull()) return;  // the placeholder stays
        // Catches images whose size the reader could not tell before decoding; those arrive here
        // at full size.
        if (std::max(thumbnail.width(), thumbnail.height()) > 160) thumbnail = thumbnail.scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        fw::DispatchQueue::main().async([weak, target, key, thumbnail] {
            if (!weak) return;
            // The cache takes ownership of the new image. Each entry is charged a flat 102400,
            // which is 160 x 160 pixels at 4 bytes, so the budget of 6291456 holds 61 thumbnails.
            // The insert happens even when the label is gone, so the next rebuild of the strip
            // finds the result.
            weak->thumbnails_.insert(key, new QImage(thumbnail), 102400);
            if (target) target->setPixmap(QPixmap::fromImage(thumbnail));
        });
    });
}


// Rebuilds the whole strip from attachments_ instead of patching it, so each method here that
// changes the list calls this afterwards. Without a strip it does nothing, and the list itself is
// unaffected.
void HVAIChat::updateManifest() {
    if (!attachmentStack_) return;
    auto* tiles = static_cast<QHBoxLayout*>(attachmentStack_->layout());
    // The last layout item is left in place, and new tiles are inserted in front of it. Taking
    // index 0 until one item remains clears the tiles and nothing else.
    while (tiles->count() > 1) {
        QLayoutItem* item = tiles->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deletion is deferred because this can run from the tap handler of a remove button
            // inside the very tile being dropped: onTap calls removeAttachment, which calls this
            // method. Deleting the tile directly would destroy the button while its handler is
            // still on the stack.
            w->deleteLater();
        }
        delete item;
    }
    attachmentScroll_->setVisible(!attachments_.isEmpty());
    QPointer<HVAIChat> weak(this);
    for (const QVariant& v : attachments_) {
        const QVariantMap record = fw::Dict(v);
        // A record may mark an image under either kind or media. The result decides the tile's
        // width, 56 for a bare thumbnail against 158 for an icon with two lines of text.
        const bool image = fw::Str(record, "kind") == QLatin1String("image") || fw::Str(record, "media") == QLatin1String("image");
        const bool folder = record.contains("directoryGrant") || fw::Str(record, "kind") == QLatin1String("directory");
        const QString path = fw::Str(record, "path").isEmpty() ? QStringLiteral("附件") : fw::Str(record, "path");
        auto* tile = new QFrame;
        tile->setObjectName(QStringLiteral("attachmentTile"));
        tile->setFixedSize(image ? 56 : 158, 56);
        tile->setStyleSheet(QStringLiteral("#attachmentTile { border-radius: 11px; border: 0.5px solid %1; background: %2; }")
                                .arg(Color::separator().resolvedFor(view()).name(QColor::HexArgb),
                                     Color::systemBackground().resolvedFor(view()).name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(7, 4, 2, 4);
        row->setSpacing(6);
        auto* icon = new ImageView(image ? QStringLiteral("photo") : folder ? QStringLiteral("folder") : QStringLiteral("doc.text"), 22);
        row->addWidget(icon);
        // The record travels with the tile as a property, and the event filter sends the tile's
        // events to this chat, so a handler can tell which attachment a tile stands for without an
        // index that a rebuild would make stale.
        tile->setProperty("hvaiAttachment", record);
        tile->setCursor(Qt::PointingHandCursor);
        tile->installEventFilter(this);
        if (image) {
            icon->setObjectName(QStringLiteral("attachmentThumbnail"));
            icon->setFixedSize(40, 40);
            icon->setScaledContents(true);
            // The photo symbol set above serves as the placeholder until the thumbnail arrives,
            // and remains if the bytes cannot be decoded.
            showThumbnail(record, icon);
        }
        if (!image) {
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            // Shows the last path component, preferring relativePath: "Sources/App/main.m" appears
            // as "main.m". Without either path the fallback label is shown.
            const QString name = QFileInfo(fw::Str(record, "relativePath").isEmpty() ? path : fw::Str(record, "relativePath")).fileName();
            auto* title = new Label(name);
            title->setFixedFont(11, FontWeight::Semibold);
            title->setLineBreakMode(Qt::ElideMiddle);
            auto* detail = new Label(folder ? QStringLiteral("目录授权 · 按需读取")
                                            : QStringLiteral("%1 · %2").arg(QLocale().formattedDataSize(fw::Int(record, "bytes")),
                                                                            fw::Str(record, "sourceName").isEmpty() ? QStringLiteral("本机参考")
                                                                                                                    : fw::Str(record, "sourceName")));
            detail->setFixedFont(9);
            detail->setTextColor(Color::secondaryLabel());
            detail->setLineBreakMode(Qt::ElideMiddle);
            texts->addWidget(title);
            texts->addWidget(detail);
            row->addLayout(texts, 1);
        }
        auto* remove = new Button;
        remove->setConfiguration(Button::Configuration::Plain);
        remove->setSymbol(QStringLiteral("xmark.circle.fill"), 14);
        remove->setBaseForegroundColor(Color::secondaryLabel());
        remove->setFixedSize(28, 28);
        setAccessibilityLabel(remove, QStringLiteral("移除附件 ") + path);
        // The record is captured by value, since the loop variable is gone by the time of the tap.
        // Removal goes by equality with this copy, not by position, so earlier removals do not
        // shift the target.
        remove->onTap = [weak, record] {
            if (weak) weak->removeAttachment(record);
        };
        row->addWidget(remove, 0, Qt::AlignTop);
        setAccessibilityLabel(tile, QStringLiteral("预览附件 ") + path);
        // Inserting just before the trailing item keeps the tiles in list order: with one item
        // left after clearing, the first tile goes to index 0, the second to index 1.
        tiles->insertWidget(tiles->count() - 1, tile);
    }
}


// Opens the source menu, after asking the context provider which contexts are available if there
// is one. A running turn refuses with an alert; another presented screen makes the tap a no-op.
void HVAIChat::attachMenu() {
    if (running_) {
        AIAlert(this, QStringLiteral("任务进行中"), QStringLiteral("请先停止任务，再准备附件。"));
        return;
    }
    if (presentedViewController()) return;
    if (input_) input_->clearFocus();
    if (!contextProvider) {
        presentAttachmentMenu({});
        return;
    }
    QPointer<HVAIChat> weak(this);
    contextProvider(QStringLiteral("availability"), [weak](const QVariantMap& result, const fw::Error& error) {
        fw::DispatchQueue::main().async([weak, result, error] {
            // The answer may come late, so the conditions checked before the request are checked
            // again: a turn may have started or another screen may have opened meanwhile. A failed
            // query still opens the menu, with an empty map, so the sources that need no provider
            // stay reachable.
            if (!weak || weak->running_ || weak->presentedViewController()) return;
            weak->presentAttachmentMenu(error ? QVariantMap() : result);
        });
    });
}

void HVAIChat::presentAttachmentMenu(const QVariantMap& contexts) {
    QPointer<HVAIChat> weak(this);
    NavigationController* nav = HVAINavigation(HVAIAttachmentMenu(contexts, [weak](const QString& key) {
        if (weak) weak->routeAttachmentSource(key);
    }));
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    nav->sheet().prefersGrabberVisible = true;
    present(nav, true);
}

// Dispatches a menu key. Photos go through prepareImage, files and IPAs through
// importPickedAttachmentURLs, mounted and project sources to their own browsers, and a key not
// named here is passed to the context provider. Without a provider such a key does nothing.
void HVAIChat::routeAttachmentSource(const QString& key) {
    QPointer<HVAIChat> weak(this);
    // Capturing this directly is fine for the helper because it is called only before this method
    // returns. The callbacks it leaves on the picker outlive the call and therefore use QPointer.
    auto picker = [this](const QString& title, const QStringList& filters, bool multiple, std::function<void(const QStringList&)> picked) {
        fw::sys::PickerRequest request;
        request.title = title;
        request.nameFilters = filters;
        request.allowsMultipleSelection = multiple;
        auto* p = new fw::sys::DocumentPickerViewController(request);
        p->onPick = std::move(picked);
        QPointer<HVAIChat> self(this);
        p->onCancel = [self] {
            if (self) self->setStatus(QStringLiteral("已取消选择"));
        };
        present(p, true);
    };
    if (key == QLatin1String("photo")) {
        picker(QStringLiteral("选择照片"), {QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.heic"),
                                              QStringLiteral("*.gif"), QStringLiteral("*.webp"), QStringLiteral("*.bmp")},
               true, [weak](const QStringList& paths) {
                   if (!weak) return;
                   // At most three at a time, as the photo library hands them over.
                   for (const QString& path : paths.mid(0, 3)) {
                       fw::Error error;
                       // The read bound is one byte above the 20971520 bytes (20 x 1024 x 1024)
                       // that prepareImage accepts, so a picture of exactly 20 MB is within both
                       // limits.
                       const QByteArray data = fw::Files::readFile(path, &error, 20971520 + 1);
                       if (error || data.isEmpty()) {
                           AIAlert(weak, QStringLiteral("读取图片失败"), error ? error.localizedDescription() : QStringLiteral("请重试"));
                           // One unreadable picture is reported and skipped; the rest of the
                           // selection is still prepared.
                           continue;
                       }
                       weak->prepareImage(data, QStringLiteral("照片"));
                   }
               });
    } else if (key == QLatin1String("camera")) {
        // Linux has no camera source for this picker.
        AIAlert(this, QStringLiteral("当前设备没有可用相机"), QStringLiteral("请使用照片或文件添加图片。"));
    } else if (key == QLatin1String("file") || key == QLatin1String("classdump")) {
        // The two keys differ in the title and in whether several files may be picked. What
        // happens next depends on the file's extension, not on the key, so an IPA picked as an
        // ordinary file is staged for a class dump too.
        const bool files = key == QLatin1String("file");
        picker(files ? QStringLiteral("添加文件") : QStringLiteral("选择 IPA"), {}, files, [weak](const QStringList& paths) {
            if (!weak) return;
            if (paths.isEmpty()) {
                weak->setStatus(QStringLiteral("没有收到所选文件"));
                AIAlert(weak, QStringLiteral("未添加附件"), QStringLiteral("文件选择器没有返回文件，请重新选择后点右上角“打开”。"));
                return;
            }
            weak->setStatus(QStringLiteral("正在导入所选文件…"));
            weak->importPickedAttachmentURLs(paths, {});
        });
    } else if (key == QLatin1String("mounted")) {
        chooseMountedAttachment();
    } else if (key == QLatin1String("project")) {
        chooseFiles();
    } else if (contextProvider) {
        contextProvider(key, [weak](const QVariantMap& result, const fw::Error& error) {
            fw::DispatchQueue::main().async([weak, result, error] {
                if (!weak) return;
                if (error) {
                    AIAlert(weak, QStringLiteral("附加失败"), error.localizedDescription());
                    return;
                }
                // A reply without an "available" field counts as available; only an explicit false
                // value discards its text.
                const bool available = !result.contains("available") || fw::Flag(result, "available");
                if (fw::Str(result, "text").isEmpty() || !available) return;
                weak->addContextText(fw::Str(result, "text"), fw::Str(result, "title"));
                // addContextText changes the list and the strip but does not save, so the save is
                // made here.
                weak->persist();
            });
        });
    }
}

// A standalone chat hands the browser an empty root in place of its own. The chosen records come
// back through addAttachments, which drops duplicates and saves.
void HVAIChat::chooseFiles() {
    QPointer<HVAIChat> weak(this);
    NavigationController* nav = HVAINavigation(HVAIAttachmentBrowser(standalone ? QString() : root, fwk::HVAIInternalProjects(),
                                                                     [weak](const QVariantList& items) {
                                                                         if (weak) weak->addAttachments(items);
                                                                     }));
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    present(nav, true);
}

// The browser returns a grant and perhaps a relative path. With a path, that one file is staged as
// a copy and sent through the normal import; without one, the folder itself is attached as a
// directory reference. loading_ is raised for the background work, and both callbacks must lower
// it on failure as well as on success.
void HVAIChat::chooseMountedAttachment() {
    QPointer<HVAIChat> weak(this);
    NavigationController* nav = HVAINavigation(HVAIMountedAttachmentBrowser([weak](const QVariantMap& grant, const std::optional<QString>& relative) {
        if (!weak || weak->running_) return;
        weak->loading_ = true;
        weak->updateSend();
        if (relative && !relative->isEmpty()) {
            weak->setStatus(QStringLiteral("正在从挂载目录准备附件…"));
            HVAIStageSandboxAttachment(grant, *relative, [weak](const std::optional<QString>& staged, const fw::Error& error) {
                if (!weak) return;
                // Lowered before the import starts, because importPickedAttachmentURLs raises and
                // lowers the flag for its own work.
                weak->loading_ = false;
                weak->updateSend();
                if (!staged) {
                    AIAlert(weak, QStringLiteral("挂载文件未添加"), error.localizedDescription());
                    return;
                }
                // The whole folder around the staged file is removed later, so the staged file
                // must not share it with anything worth keeping. The path is captured by value so
                // the cleanup does not depend on the chat still existing.
                const QString folder = QFileInfo(*staged).absolutePath();
                weak->importPickedAttachmentURLs({*staged}, [folder] {
                    // The staging copy goes once the import has taken what it needs.
                    fw::DispatchQueue::global(fw::QoS::Utility).async([folder] { fw::Files::removeRecursively(folder); });
                });
            });
            return;
        }
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, grant] {
            fw::Error error;
            std::optional<QVariantMap> reference;
            // The grant is first resolved to a folder, then that folder is authorized as a
            // reference. If either step fails the reference stays empty, and the alert uses the
            // error or, when none was set, a text asking to mount again.
            if (const auto folder = HVAIDirectoryBrowserURL(grant, &error)) reference = HVAIAuthorizeDirectory(*folder, QStringLiteral("挂载文件夹"), &error);
            fw::DispatchQueue::main().async([weak, reference, error] {
                if (!weak) return;
                weak->loading_ = false;
                weak->updateSend();
                if (!reference) {
                    AIAlert(weak, QStringLiteral("挂载目录未添加"), error ? error.localizedDescription() : QStringLiteral("授权已失效，请重新挂载。"));
                    return;
                }
                weak->addAttachments({*reference});
                weak->setStatus(QStringLiteral("已附加目录引用 · AI 按需读取，不上传整个目录"));
            });
        });
    }));
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    present(nav, true);
}

namespace {

// Takes the part after the last dot in lower case: "App.IPA" gives "ipa" and "src.tar.gz" gives
// "gz", which is why the archive list needs no entry for double extensions.
QString Extension(const QString& path) { return QFileInfo(path).suffix().toLower(); }

bool ArchiveExtension(const QString& path) {
    static const QStringList archives{"zip", "7z", "rar", "tar", "gz"};
    return archives.contains(Extension(path));
}

}  // namespace

// Sorts a selection by extension: archives first, then IPAs, then the general import. Archives and
// IPAs must be picked alone. A mixed selection such as "a.png" with "src.zip" is turned down
// whole, so nothing from it is attached. Each route passes on or calls the completion, because
// callers use it to delete temporary files.
void HVAIChat::importPickedAttachmentURLs(const QStringList& paths, std::function<void()> completion) {
    QPointer<HVAIChat> weak(this);
    auto done = [completion] {
        if (completion) completion();
    };
    for (const QString& path : paths) {
        if (!ArchiveExtension(path)) continue;
        if (paths.size() == 1) {
            // The raw completion is passed instead of the wrapper, since importArchive checks for
            // an empty one itself and may hold it through several password prompts.
            importArchive(path, QString(), completion);
        } else {
            AIAlert(this, QStringLiteral("请单独选择压缩包"), QStringLiteral("压缩包会在本机解压为只读目录附件，其他文件可另行添加。"));
            done();
        }
        return;
    }
    setStatus(QStringLiteral("正在准备所选文件或目录授权…"));
    const bool ipa = std::any_of(paths.begin(), paths.end(), [](const QString& p) { return Extension(p) == QLatin1String("ipa"); });
    if (ipa) {
        if (paths.size() != 1) {
            AIAlert(this, QStringLiteral("请单独选择 IPA"), QStringLiteral("大型 IPA 作为本机工具附件导入，图片和其他文件可另行添加。"));
            done();
            return;
        }
        loading_ = true;
        updateSend();
        const QString path = paths.first();
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, path, done] {
            fw::Error error;
            const std::optional<QVariantMap> record = HVAIClassDumpStage(path, &error);
            fw::DispatchQueue::main().async([weak, record, error, done] {
                if (weak) {
                    // Cleared before addAttachments, whose updateSend then already sees the import
                    // as finished. The updateSend further down covers the failure branch, which
                    // adds nothing.
                    weak->loading_ = false;
                    if (record) {
                        weak->addAttachments({*record});
                        weak->setStatus(QStringLiteral("IPA 已保存本机 · 发送后由 AI 执行导出"));
                    } else {
                        AIAlert(weak, QStringLiteral("IPA 导入失败"), error.localizedDescription());
                        weak->setStatus(QStringLiteral("未添加 IPA"));
                    }
                    weak->updateSend();
                }
                // Outside the check of the chat, so the caller's cleanup runs even when the screen
                // was closed during staging.
                done();
            });
        });
        return;
    }
    loading_ = true;
    updateSend();
    // The callback touches the chat without changing queue, so it has to arrive on the main
    // thread. An error and records may come together: the alert reports the error, and whatever
    // was imported is still attached.
    HVAIImportAttachmentURLs(paths, [weak, done](const QVariantList& records, const fw::Error& error) {
        if (weak) {
            weak->loading_ = false;
            weak->updateSend();
            if (error) AIAlert(weak, QStringLiteral("附件导入结果"), error.localizedDescription());
            if (!records.isEmpty()) weak->addAttachments(records);
            // One directory grant among the records is enough to show the status for an authorized
            // directory, even if files were imported with it.
            const bool granted = std::any_of(records.begin(), records.end(), [](const QVariant& r) { return fw::Dict(r).contains("directoryGrant"); });
            weak->setStatus(granted ? QStringLiteral("目录已授权 · 未复制或上传文件")
                            : !records.isEmpty() ? QStringLiteral("已导入本机 · 发送后按需提供给模型")
                                                 : QStringLiteral("未添加附件"));
        }
        done();
    });
}

// Copies the archive into a new work folder, unpacks it there and attaches the result as a
// directory reference. An attempt without a reference deletes its work folder, so a retry with a
// password starts again from the original path; that file must therefore stay until the completion
// runs.
void HVAIChat::importArchive(const QString& path, const QString& password, std::function<void()> completion) {
    loading_ = true;
    updateSend();
    setStatus(QStringLiteral("正在本机解压附件…"));
    QPointer<HVAIChat> weak(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, path, password, completion] {
        const QString name = QFileInfo(path).fileName();
        // Each attempt gets its own UUID folder, so archives of the same name cannot collide. It
        // lies under documents rather than the temporary directory because the attached reference
        // keeps pointing into it after the import.
        const QString work = QDir(fw::AppPaths::documents()).filePath(QStringLiteral("AttachmentArchives/") + fw::UUID::string());
        fw::Error error;
        std::optional<QVariantMap> reference;
        bool tooLarge = false;
        if (fw::Files::createDirectories(work, &error, 0700)) {
            const QFileInfo info(path);
            const QString copy = QDir(work).filePath(name);
            // Bounds the input before anything is copied: a regular file, not a symbolic link, of
            // at most 134217728 bytes (128 x 1024 x 1024).
            if (!info.isFile() || info.isSymLink() || info.size() > 134217728) {
                error = fw::Error(QStringLiteral("AI.Attachments"), 1, QStringLiteral("压缩附件上限 128 MB，请拆分后导入。"));
            } else if (!QFile::copy(path, copy)) {
                error = fw::Error(QStringLiteral("AI.Attachments"), 1, QStringLiteral("读取压缩包失败，请重试。"));
            } else {
                fw::Progress progress(1);
                const QString contents = QDir(work).filePath(QStringLiteral("Contents"));
                const bool unpacked = fwk::FWKExtractArchive(copy, contents, password, &progress,
                                                             [&progress](quint64, quint64 bytes) {
                                                                 // The archive's own size says little about what it
                                                                 // expands to, so the unpacked byte count is watched
                                                                 // during extraction. Passing 536870912 bytes (512 x
                                                                 // 1024 x 1024) cancels the progress object, the one
                                                                 // the extractor was given.
                                                                 if (bytes > 536870912) progress.cancel();
                                                             },
                                                             &error);
                // The cancelled state marks the size limit as the cause, which the main-queue part
                // needs to choose its message. It is also tested when the extractor reports
                // success, so a limit crossed at the very end still rejects the result.
                tooLarge = progress.isCancelled();
                if (unpacked && !tooLarge) {
                    reference = HVAIAuthorizeDirectory(contents, name, &error);
                    if (reference) {
                        (*reference)["path"] = name;
                        // Every archive unpacks into a folder called Contents, so the archive's
                        // own name is stored inside it. The result of the write is not checked; a
                        // failure here does not undo the import.
                        fw::Files::writeAtomically(QDir(contents).filePath(QStringLiteral(".holvane-display-name.json")),
                                                   fw::JSON::write(QVariantMap{{"name", name}}));
                        // The unpacked files are what the reference points to, so the copy, up to
                        // 128 MB, is no longer needed.
                        QFile::remove(copy);
                    }
                }
            }
            // Covers a refused file, a failed copy, a failed or cancelled extraction and a failed
            // authorization alike, partly unpacked content included.
            if (!reference) fw::Files::removeRecursively(work);
        }
        fw::DispatchQueue::main().async([weak, path, reference, error, tooLarge, completion] {
            if (!weak) {
                if (completion) completion();
                return;
            }
            weak->loading_ = false;
            weak->updateSend();
            if (reference) {
                weak->addAttachments({*reference});
                weak->setStatus(QStringLiteral("压缩包已解压到本机 · AI 按需只读访问"));
                if (completion) completion();
                return;
            }
            // A missing passphrase is the one failure that can be retried. The size limit is ruled
            // out first, because a cancelled extraction may leave an error of its own. If the
            // retry reports the same code, the prompt appears again.
            if (!tooLarge && error.domain == fwk::kArchiveErrorDomain && error.code == fwk::kImportPassphrase) {
                auto* prompt = new AlertController(QStringLiteral("压缩包密码"), QStringLiteral("密码仅用于本次本机解压。"));
                prompt->addTextField([](TextField* field) { field->setSecureTextEntry(true); });
                prompt->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel, [completion] {
                                       if (completion) completion();
                                   }});
                QPointer<AlertController> weakPrompt(prompt);
                prompt->addAction({QStringLiteral("解压"), AlertAction::Style::Default, [weak, path, weakPrompt, completion] {
                                       const QString given = weakPrompt && !weakPrompt->textFields().isEmpty() ? weakPrompt->textFields()[0]->text() : QString();
                                       // The password is handed on as an argument and the import
                                       // starts over. The completion moves into the new attempt;
                                       // it is called here only when the chat is gone, so it still
                                       // runs once.
                                       if (weak) weak->importArchive(path, given, completion);
                                       else if (completion) completion();
                                   }});
                weak->present(prompt, true);
                return;
            }
            weak->setStatus(QStringLiteral("压缩包未添加"));
            AIAlert(weak, QStringLiteral("附件解压未完成"),
                    tooLarge ? QStringLiteral("解压内容超过 512 MB，请拆分后导入。")
                             : error ? error.localizedDescription() : QStringLiteral("读取压缩包失败，请重试。"));
            if (completion) completion();
        });
    });
}

// Turns picture bytes into a bounded JPEG on a background queue: decode upright, shrink to at most
// 1600 pixels on the longer side, encode, then check the limits and attach on the main queue.
// Several pictures may be in preparation at once and may land in any order.
void HVAIChat::prepareImage(const QByteArray& bytes, const QString& name) {
    QPointer<HVAIChat> weak(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, bytes, name] {
        if (bytes.size() > 20971520) {
            fw::DispatchQueue::main().async([weak] {
                if (weak) AIAlert(weak, QStringLiteral("图片较大"), QStringLiteral("请选择小于 20 MB 的图片。"));
            });
            return;
        }
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (image.isNull()) return;  // not an image: dropped
        // Smaller pictures are not enlarged. As an example, 4000 x 3000 becomes 1600 x 1200.
        if (std::max(image.width(), image.height()) > 1600) image = image.scaled(1600, 1600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        auto encode = [&image](int quality) {
            QByteArray jpeg;
            QBuffer sink(&jpeg);
            sink.open(QIODevice::WriteOnly);
            // JPEG has no alpha channel, so the image is converted to an opaque format before it
            // is saved.
            image.convertToFormat(QImage::Format_RGB32).save(&sink, "JPEG", quality);
            return jpeg;
        };
        QByteArray jpeg = encode(80);
        // A second, stronger compression is tried once, when quality 80 gives more than 1228800
        // bytes. Its result may still exceed the final limit of 1536000 bytes, which is checked
        // below.
        if (jpeg.size() > 1228800) jpeg = encode(55);
        fw::DispatchQueue::main().async([weak, jpeg, name] {
            if (!weak) return;
            // Counted when the picture lands, not when it was picked, since others may have been
            // added meanwhile. With two images pending and three more picked, the first to land is
            // attached and the other two are refused.
            const auto images = std::count_if(weak->attachments_.begin(), weak->attachments_.end(),
                                              [](const QVariant& a) { return fw::Str(fw::Dict(a), "kind") == QLatin1String("image"); });
            if (images >= 3 || jpeg.size() > 1536000) {
                AIAlert(weak, QStringLiteral("图片附件超限"), QStringLiteral("最多 3 张，压缩后每张不超过 1.5 MB。"));
                return;
            }
            // An encoder failure leaves the array empty, and an empty picture is not attached.
            if (jpeg.isEmpty()) return;
            weak->addAttachments({QVariantMap{{"id", fw::UUID::string()},
                                              {"path", name.isEmpty() ? QStringLiteral("图片") : name},
                                              {"kind", "image"},
                                              {"mime", "image/jpeg"},
                                              {"bytes", qint64(jpeg.size())},
                                              {"data", QString::fromLatin1(jpeg.toBase64())}}});
        });
    });
}

// Appends the records not yet pending, then refreshes the strip and the send button and saves.
// Duplicates are found by comparing whole records, so the same picture prepared twice counts as
// two, because each copy has its own new id.
void HVAIChat::addAttachments(const QVariantList& records) {
    for (const QVariant& r : records)
        if (!attachments_.contains(r)) attachments_.append(r);
    updateManifest();
    updateSend();
    persist();
}

void HVAIChat::addContextText(const QString& text, const QString& title) {
    if (text.isEmpty()) return;
    // The context reader applies the limits of a picked file (size, UTF-8,
    // nothing secret-looking) to the text.
    const QString folder = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("HVAI-context-") + fw::UUID::string());
    // The text is written to a file because the reader takes paths. The folder has a unique name
    // and is removed right after reading, before the outcome is looked at, so a refusal leaves
    // nothing behind either.
    QDir().mkpath(folder);
    fw::Files::writeAtomically(QDir(folder).filePath(QStringLiteral("context.txt")), text.toUtf8());
    fw::Error error;
    const QVariantList records = HVAISessions::contextForPaths({QStringLiteral("context.txt")}, folder, &error);
    fw::Files::removeRecursively(folder);
    if (error || records.isEmpty()) {
        // Context may be added before the screen exists; without a loaded view there is nothing to
        // present the alert from, and the text is dropped quietly.
        if (isViewLoaded()) AIAlert(this, QStringLiteral("附件未添加"), error ? error.localizedDescription() : QStringLiteral("请重试"));
        return;
    }
    QVariantMap record = fw::Dict(records.first());
    // Replaces the temporary file name "context.txt", which would otherwise be the name on the
    // tile.
    record["path"] = title.isEmpty() ? QStringLiteral("所选文本") : title;
    attachments_.append(record);
    updateManifest();
    updateSend();
}

// Pushes the preview with a trash button that removes the attachment and then goes back. It needs
// a navigation controller and does nothing without one. The page is held weakly in the button's
// action because the page itself owns the button.
void HVAIChat::previewAttachment(const QVariantMap& record) {
    if (!navigationController()) return;
    ViewController* page = HVAIAttachmentPreview(record);
    page->setTitle(QFileInfo(fw::Str(record, "path")).fileName());
    QPointer<HVAIChat> weak(this);
    QPointer<ViewController> weakPage(page);
    page->navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("trash"), QStringLiteral("移除附件"), [weak, weakPage, record] {
        if (!weak) return;
        weak->removeAttachment(record);
        if (weakPage && weakPage->navigationController()) weakPage->navigationController()->popViewController(true);
    }));
    navigationController()->pushViewController(page, true);
}


// Drops every pending record equal to this one, then decides whether its directory grant can go.
// The removal comes first, since otherwise the search for other users of the grant would find the
// record itself.
void HVAIChat::removeAttachment(const QVariantMap& record) {
    attachments_.removeAll(record);
    // An archive unpacked for this turn and never sent is referenced by
    // nothing once it leaves the strip: its grant and folder go with it.
    const QString grant = fw::Str(record, "directoryGrant");
    // A record without a grant starts as referenced, which skips the revocation. Otherwise one
    // match among the pending attachments or in the messages of the session keeps the grant, so an
    // archive sent in an earlier turn remains readable there.
    bool referenced = grant.isEmpty();
    for (const QVariant& v : attachments_) referenced = referenced || fw::Str(fw::Dict(v), "directoryGrant") == grant;
    for (const QVariant& m : messages_)
        for (const QVariant& a : fw::Arr(fw::Dict(m), "attachments")) referenced = referenced || fw::Str(fw::Dict(a), "directoryGrant") == grant;
    // Limited to archive grants, whose folder the app unpacked itself. A grant for a folder the
    // user picked is left in place when its tile is removed.
    if (!referenced && HVAIIsArchiveGrant(record)) HVAIRevokeDirectory(record);
    updateManifest();
    updateSend();
    persist();
}

}  // namespace hvai
