// What the source-control page does on taps: staging, diffs, restores
// (always through a preview and a confirmation), saving a version, branches,
// conflicts and the merge editor, the menus, remotes, upload, download,
// sync and the failure alert.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitHubBrowser.h"
#include "App/Git/HVGitHubRepositories.h"
#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitPanel.h"
#include "App/Git/HVGitSettings.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QFileInfo>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QTextDocument>
#include <QScrollBar>
#include <QVBoxLayout>

namespace fwk {

using namespace fw::ui;

namespace {

// Lists what the index must be told about for one file entry: a non-empty oldPath comes first,
// then the path. An entry with oldPath "a.c" and path "b.c" gives ["a.c", "b.c"], so both the old
// and the new name are staged or unstaged together; with path alone the old name would stay as it
// was in the index.
QStringList StagePaths(const QVariantMap& file) {
    QStringList paths;
    if (!fw::Str(file, "oldPath").isEmpty()) paths << fw::Str(file, "oldPath");
    paths << fw::Str(file, "path");
    return paths;
}

AlertController* Sheet(const QString& title, const QString& message) {
    return new AlertController(title, message, AlertController::Style::ActionSheet);
}

// Ties the sheet's popover to the last of the page's right bar items. When the page has none at
// this moment the popover is left without an anchor, so callers must show the sheet while their
// items are in place.
void AnchorToItem(AlertController* sheet, ViewController* page) {
    const auto items = page->navigationItem()->rightBarButtonItems();
    if (!items.isEmpty()) sheet->popover().barButtonItem = items.last();
}

// Anchors the popover to a one-point rectangle in the horizontal middle of the page, 150 down from
// its top. It needs no bar item, which suits sheets that are also opened from other flows, such as
// remote() called by transfer().
void AnchorToMiddle(AlertController* sheet, ViewController* page) {
    sheet->popover().sourceView = page->view();
    sheet->popover().sourceRect = QRect(page->view()->width() / 2, 150, 1, 1);
}

// Any origin other than the Gitee constant is called GitHub, so a third service needs its own case
// here. accountForOrigin(), which uses the name in its texts, is called in this file with just the
// two constants.
QString ServiceName(const QString& origin) {
    return origin == kGiteeWebOrigin ? QStringLiteral("Gitee") : QStringLiteral("GitHub");
}

// Pushes a settings page and, once it is on screen, tells the user there
// what to do on it (an alert shown mid-transition would be lost).
void PushAndTell(NavigationController* nav, ViewController* settings, const QString& title, const QString& message) {
    // The alert may come after the push has ended, and by then the user can have left the page.
    // The guarded pointer makes the message drop out in that case instead of reaching a deleted
    // controller.
    QPointer<ViewController> target(settings);
    auto tell = [target, title, message] {
        if (target) Alert(target, title, message);
    };
    nav->pushViewController(settings, true);
    TransitionCoordinator* coordinator = nav->transitionCoordinator();
    // There are two ways to the message. If the transition takes the callback, it is told at the
    // end, and not at all when the transition was cancelled. If there is no coordinator, or it
    // refuses the callback, nobody would call back later, so it is told at once.
    if (!coordinator || !coordinator->animateAlongside([tell](bool cancelled) {
            if (!cancelled) tell();
        }))
        tell();
}

}  // namespace

// ---- files, diffs, restores, commit

void HVGitPanel::stage(const QVariantMap& file, bool remove) {
    const QStringList paths = StagePaths(file);
    // The work runs on the git queue and may outlast the page. Copying the shared pointer keeps
    // the engine alive for it and avoids touching the page's members from that queue. The other
    // operations here capture the engine in the same way.
    auto engine = git;
    mutate(remove ? QStringLiteral("取消暂存…") : QStringLiteral("暂存修改…"),
           [engine, paths, remove](fw::Error* e) { return engine->stage(paths, remove, e); });
}

// Path and revision together choose the comparison: an empty path means the whole tree, an empty
// revision means HEAD. The patch is computed on the git queue, and the page that shows it is built
// in the done callback on the main queue.
void HVGitPanel::showDiff(const QString& path, const QString& revision, bool staged) {
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    run(
        QStringLiteral("生成差异预览…"),
        [engine, path, revision, staged](fw::Error* e) -> QVariant {
            // The engine answers with an optional. An empty one becomes an invalid QVariant, while
            // the reason for the failure travels in e, so the two must be kept in step when the
            // work is changed.
            auto patch = engine->diff(path, revision, staged, e);
            return patch ? QVariant(*patch) : QVariant();
        },
        [self, path, revision, staged](const QVariant& result) {
            if (!self) return;
            auto* page = new HVGitDiff;
            page->setTitle(path.isEmpty() ? QStringLiteral("版本与工作区比较") : QFileInfo(path).fileName());
            // A given revision wins over the staged flag: with a revision set, the legend names
            // that revision against the working tree even if staged is true. The staged text
            // appears for an empty revision alone.
            const QString note = !revision.isEmpty() ? QStringLiteral("红色：所选版本；绿色：当前工作区\n版本：") + revision
                                 : staged          ? QStringLiteral("红色：HEAD；绿色：暂存区")
                                                   : QStringLiteral("红色：HEAD；绿色：当前工作区");
            // Both values go into one arg() call, which replaces the places in a single pass. With
            // chained calls a "%2" inside the text inserted first would be taken for a place and
            // the page would show garbled content.
            page->content = QStringLiteral("%1\n\n%2").arg(note, result.toString());
            // A revision without a path is the comparison of an entire version, and its button
            // leads to restoreRevision(). Everything else is about one file and leads to
            // restore().
            const bool whole = !revision.isEmpty() && path.isEmpty();
            page->primaryLabel = whole ? QStringLiteral("恢复版本") : QStringLiteral("恢复文件");
            QPointer<HVGitPanel> weak = self;
            page->primary = [weak, whole, path, revision](HVGitDiff* diff) {
                if (!weak) return;
                // Without a revision the restore target is HEAD, also when the page showed the
                // staged diff. Path "a.c" with an empty revision therefore asks for a preview of
                // a.c as it is in HEAD.
                if (whole) weak->restoreRevision(revision);
                else weak->restore(path, revision.isEmpty() ? QStringLiteral("HEAD") : revision, diff);
            };
            if (NavigationController* nav = self->navigationController()) nav->pushViewController(page, true);
        });
}

// First half of a file restore: it writes nothing and asks the engine for a preview, shown on a
// page of its own. The change itself starts from that page's button, after a confirmation.
void HVGitPanel::restore(const QString& path, const QString& revision, ViewController* host) {
    NavigationController* nav = navigationController();
    // The diff page is removed before the operation starts, so the panel with its progress header
    // is in view and the preview is later pushed directly onto it. The pop is not animated,
    // because another transition may follow soon. When the panel itself is the host there is
    // nothing to remove.
    if (host != this && nav) nav->popToViewController(this, false);
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    run(
        QStringLiteral("准备恢复预览…"),
        [engine, path, revision](fw::Error* e) -> QVariant {
            auto preview = engine->restorePreview(path, revision, e);
            return preview ? QVariant(*preview) : QVariant();
        },
        [self, path, revision](const QVariant& result) {
            if (!self) return;
            const QVariantMap preview = result.toMap();
            auto* page = new HVGitDiff;
            page->setTitle(QStringLiteral("恢复预览"));
            page->content = QStringLiteral("文件：%1\n目标：%2\n红色是当前内容，绿色是恢复后的内容。\n恢复仅修改工作文件，不改变暂存区。\n\n%3")
                                .arg(path, revision, fw::Str(preview, "diff"));
            page->primaryLabel = QStringLiteral("应用恢复");
            HVGitPanel* panel = self;
            page->primary = [panel, preview](HVGitDiff* diff) {
                QPointer<HVGitPanel> owner(panel);
                Confirm(diff, QStringLiteral("确认恢复文件？"), QStringLiteral("当前内容会先备份；恢复前会检查源码是否已变化。"),
                        [owner, preview] {
                            if (!owner) return;
                            if (NavigationController* nav = owner->navigationController())
                                nav->popToViewController(owner, true);
                            // The pop comes first so that the panel is the page on which the
                            // progress and any failure appear. The engine receives the complete
                            // preview map and not path and revision again, so what is applied is
                            // tied to what the user has just seen.
                            auto engine = owner->git;
                            owner->mutate(QStringLiteral("恢复文件…"),
                                          [engine, preview](fw::Error* e) { return engine->applyRestore(preview, e); });
                        });
            };
            if (NavigationController* nav = self->navigationController()) nav->pushViewController(page, true);
        });
}

// The counterpart of restore() for a whole version. It takes no host and pops to the panel in
// every case, then follows the same course: preview on the git queue, preview page, confirmation,
// applyRestore() with the same map.
void HVGitPanel::restoreRevision(const QString& revision) {
    if (NavigationController* nav = navigationController()) nav->popToViewController(this, false);
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    run(
        QStringLiteral("准备版本恢复预览…"),
        [engine, revision](fw::Error* e) -> QVariant {
            auto preview = engine->revisionRestorePreview(revision, e);
            return preview ? QVariant(*preview) : QVariant();
        },
        [self, revision](const QVariant& result) {
            if (!self) return;
            const QVariantMap preview = result.toMap();
            auto* page = new HVGitDiff;
            page->setTitle(QStringLiteral("恢复整个版本"));
            // Chained arg() calls search the text again each time, so the diff must go in last.
            // Source lines with "%1" or "%3" in them then stay as they are; inserted earlier, they
            // would be replaced by the next value.
            page->content =
                QStringLiteral("版本：%1\n涉及 %2 个文件\n红色：当前内容；绿色：恢复后的内容。\n会先创建工作区检查点并保存备份。恢复只修改工作文件，不改变暂存区。\n\n%3")
                    .arg(revision)
                    .arg(fw::Arr(preview, "files").size())
                    .arg(fw::Str(preview, "diff"));
            page->primaryLabel = QStringLiteral("应用恢复");
            HVGitPanel* panel = self;
            page->primary = [panel, preview](HVGitDiff* diff) {
                QPointer<HVGitPanel> owner(panel);
                Confirm(diff, QStringLiteral("确认恢复整个版本？"),
                        QStringLiteral("会恢复列表中的文件并移除目标版本中不存在的新文件；先备份并检查所有文件是否已变化。"),
                        [owner, preview] {
                            if (!owner) return;
                            if (NavigationController* nav = owner->navigationController())
                                nav->popToViewController(owner, true);
                            auto engine = owner->git;
                            owner->mutate(QStringLiteral("恢复版本…"),
                                          [engine, preview](fw::Error* e) { return engine->applyRestore(preview, e); });
                        });
            };
            if (NavigationController* nav = self->navigationController()) nav->pushViewController(page, true);
        });
}

// Saves a version in stages, and may pass through here twice. With three changed files and none
// staged it asks, stages all three, reads the status and calls itself again; now three are staged
// and the message form opens. With one of three staged already, the form opens at once and the
// other two are left out.
void HVGitPanel::commit() {
    const QVariantList changedFiles = files();
    // A merge in progress may be committed with no changed files, for example when every conflict
    // was resolved to the local side. Git still needs that commit to end the merge, so an empty
    // list stops the method only outside a merge.
    if (changedFiles.isEmpty() && !fw::Flag(snapshot, "merging")) {
        Alert(this, QStringLiteral("没有新的修改"), QStringLiteral("当前代码与最近的本机版本一致，无需重复保存。已有版本可以直接上传。"));
        return;
    }
    // The identity is looked up by the project's root and checked before anything is staged, so a
    // missing name or email leaves the index untouched. The same two values are later shown in the
    // form and handed to the engine's commit.
    const QVariantMap identity = FWKGitPreferences::effective(git->root());
    const QString name = fw::Str(identity, "name");
    const QString email = fw::Str(identity, "email");
    if (name.isEmpty() || email.isEmpty()) {
        // Say why the settings open instead of the commit form.
        if (NavigationController* nav = navigationController())
            PushAndTell(nav, settingsController(false), QStringLiteral("先填写提交者身份"),
                        QStringLiteral("保存本机版本需要作者姓名和邮箱，它们会写进版本记录。请在“提交者身份”中填写，然后返回项目再次保存。"));
        return;
    }
    int staged = 0;
    for (const QVariant& f : changedFiles) staged += fw::Flag(f.toMap(), "staged") ? 1 : 0;
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    // The offer to stage everything is made when nothing is staged but files are listed. A merge
    // without changed files also has zero staged entries; the second condition lets it go on to
    // the message form.
    if (staged == 0 && !changedFiles.isEmpty()) {
        Confirm(this, QStringLiteral("保存全部更改？"),
                QStringLiteral("将保存列表中的 %1 个文件，下一步填写版本说明。遵循忽略规则；只保存部分文件可取消后在文件菜单中选择。")
                    .arg(changedFiles.size()),
                [self, engine] {
                    if (!self) return;
                    self->run(
                        QStringLiteral("选择本次保存的文件…"),
                        [engine](fw::Error* e) -> QVariant {
                            // The status is read again on the git queue instead of using the
                            // page's list, because files may have changed while the confirmation
                            // was open. The count named in the question can therefore differ from
                            // what is staged.
                            auto status = engine->status(e);
                            if (!status) return {};
                            QStringList paths;
                            for (const QVariant& f : fw::Arr(*status, "files")) {
                                // One conflicted file stops the whole step. The paths are only
                                // collected in this loop and staged in a single call after it, so
                                // on this exit nothing has been added to the index.
                                if (fw::Flag(f.toMap(), "conflict")) {
                                    fw::fail(e, QStringLiteral("Git"), 1, QStringLiteral("请先解决合并冲突。"));
                                    return {};
                                }
                                paths << StagePaths(f.toMap());
                            }
                            return engine->stage(paths, false, e);
                        },
                        [self, engine](const QVariant&) {
                            if (!self) return;
                            // The page runs one operation at a time, so the second read starts
                            // from the done callback of the first and not beside it.
                            self->run(
                                QStringLiteral("检查待保存文件…"),
                                [engine](fw::Error* e) -> QVariant {
                                    auto status = engine->status(e);
                                    return status ? QVariant(*status) : QVariant();
                                },
                                [self](const QVariant& status) {
                                    if (!self) return;
                                    // The snapshot is set directly instead of through reload(),
                                    // since commit() is called two lines below and must judge the
                                    // state after staging. With the old snapshot it would find
                                    // nothing staged and ask the same question again.
                                    self->snapshot = status.toMap();
                                    self->redraw();
                                    self->commit();
                                });
                        });
                });
        return;
    }
    // The text passes between two separate callbacks: the submit handler writes it and afterSubmit
    // reads it. A shared string outlives this method and serves both; a local one would be gone
    // when the form is submitted.
    auto message = std::make_shared<QString>();
    HVGitForm* form = Form(this, QStringLiteral("保存本机版本"), {Field(QStringLiteral("这个版本修改了什么"))},
                           QStringLiteral("仅保存本次选中的文件，不会上传。版本作者：%1 <%2>。完成后可点击“上传到远程仓库”。").arg(name, email),
                           [message](const QStringList& values) {
                               if (values.value(0).isEmpty()) return false;
                               *message = values.value(0);
                               return true;
                           });
    // The commit is started from afterSubmit and not from the submit handler, so the form is
    // finished with before the page begins an operation that may need to present an alert of its
    // own.
    form->afterSubmit = [self, engine, message, name, email] {
        if (!self) return;
        self->run(
            QStringLiteral("保存版本…"),
            [engine, message, name, email](fw::Error* e) -> QVariant {
                // The engine reports success through the id of the new commit. An empty id means
                // failure and is turned into an invalid result, with the reason in e.
                const QString id = engine->commit(*message, name, email, e);
                return id.isEmpty() ? QVariant() : QVariant(id);
            },
            [self](const QVariant&) {
                if (self) self->reload();
            });
    };
}

// ---- branches, conflicts, menus

void HVGitPanel::branchMenu(const QVariantMap& branch) {
    const QString name = fw::Str(branch, "name");
    const bool isRemote = fw::Flag(branch, "remote");
    const bool current = fw::Flag(branch, "current");
    auto* sheet = Sheet(name, QString());
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    if (isRemote)
        sheet->addAction(AlertAction(QStringLiteral("设为当前分支的远端目标"), AlertAction::Style::Default, [self, engine, name] {
            if (self) self->mutate(QStringLiteral("设置目标分支…"), [engine, name](fw::Error* e) { return engine->setUpstream(name, e); });
        }));
    if (!current) {
        sheet->addAction(AlertAction(QStringLiteral("合并到当前分支"), AlertAction::Style::Default, [self, engine, name] {
            if (!self) return;
            Confirm(self, QStringLiteral("合并分支？"), QStringLiteral("要求工作区干净；如有冲突，在合并冲突页面处理后提交。"), [self, engine, name] {
                if (self) self->mutate(QStringLiteral("合并分支…"), [engine, name](fw::Error* e) { return engine->mergeBranch(name, e); });
            });
        }));
        // Creating a tracking branch and switching share one engine call and differ in this action
        // word. It is fixed while the sheet is built, so the title of the button and the action
        // behind it come from the same flag.
        const QString action = isRemote ? QStringLiteral("track") : QStringLiteral("switch");
        sheet->addAction(AlertAction(isRemote ? QStringLiteral("创建本地跟踪分支") : QStringLiteral("切换到此分支"),
                                     AlertAction::Style::Default, [self, engine, name, action] {
                                         if (self)
                                             self->mutate(QStringLiteral("更新分支…"), [engine, name, action](fw::Error* e) {
                                                 return engine->branch(name, action, e);
                                             });
                                     }));
    }
    if (!isRemote && !current)
        sheet->addAction(AlertAction(QStringLiteral("删除已合入的分支"), AlertAction::Style::Destructive, [self, engine, name] {
            if (!self) return;
            Confirm(self, QStringLiteral("删除分支？"), QStringLiteral("仅允许删除已合入当前分支的本地分支。"), [self, engine, name] {
                if (self)
                    self->mutate(QStringLiteral("删除分支…"),
                                 [engine, name](fw::Error* e) { return engine->branch(name, QStringLiteral("delete"), e); });
            });
        }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToItem(sheet, this);
    present(sheet, true);
}

void HVGitPanel::newBranch() {
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    Form(this, QStringLiteral("创建分支"), {Field(QStringLiteral("新分支名称"))}, QStringLiteral("从当前提交创建分支；创建后在列表中点击切换。"),
         [self, engine](const QStringList& values) {
             const QString name = values.value(0);
             // Starting the operation is deferred so that the submit handler can return first and
             // the form can close. The page guard is tested when the deferred part runs, because
             // the page may be gone by then.
             later([self, engine, name] {
                 if (self)
                     self->mutate(QStringLiteral("创建分支…"),
                                  [engine, name](fw::Error* e) { return engine->branch(name, QStringLiteral("create"), e); });
             });
             return true;
         });
}

void HVGitPanel::syncMenu() {
    auto* sheet = Sheet(QStringLiteral("远程同步"),
                        QStringLiteral("获取只更新远程引用；拉取要求工作区干净，分叉时进入合并；推送不会强制覆盖远程历史。"));
    QPointer<HVGitPanel> self(this);
    // Each pair holds the title shown to the user and the operation word given to the engine's
    // network(). The words are part of the engine's interface; the titles can be changed freely.
    const QList<QPair<QString, QString>> ops{{QStringLiteral("获取 Fetch"), QStringLiteral("fetch")},
                                             {QStringLiteral("拉取 Pull"), QStringLiteral("pull")},
                                             {QStringLiteral("推送 Push"), QStringLiteral("push")}};
    for (const auto& op : ops) {
        const QString title = op.first;
        const QString operation = op.second;
        sheet->addAction(AlertAction(title, AlertAction::Style::Default, [self, title, operation] {
            if (!self) return;
            const QString remoteURL = fw::Str(self->snapshot, "remote");
            Confirm(self, title, remoteURL.isEmpty() ? QStringLiteral("请先配置 origin 仓库。") : remoteURL, [self, title, operation] {
                if (!self) return;
                auto engine = self->git;
                self->mutate(title, [engine, operation](fw::Error* e) {
                    // The settings are read on the git queue just before the network call, so a
                    // name or email changed while the confirmation was open still counts. A pull
                    // can create a merge commit, and that needs an author.
                    const QVariantMap settings = FWKGitPreferences::effective(engine->root());
                    return engine->network(operation, fw::Str(settings, "name"), fw::Str(settings, "email"), e);
                });
            });
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToItem(sheet, this);
    present(sheet, true);
}

void HVGitPanel::menu() {
    auto* sheet = Sheet(QStringLiteral("Git 操作"), QString());
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    // One loop builds both entries, and the flag decides the title as well as the direction of the
    // stage() call. They use run() with a work of their own, since the paths come from a status
    // read inside the same operation.
    for (bool remove : {false, true}) {
        const QString title = remove ? QStringLiteral("取消全部暂存") : QStringLiteral("暂存全部修改");
        sheet->addAction(AlertAction(title, AlertAction::Style::Default, [self, engine, title, remove] {
            if (!self) return;
            self->run(
                title,
                [engine, remove](fw::Error* e) -> QVariant {
                    auto status = engine->status(e);
                    if (!status) return {};
                    QStringList paths;
                    for (const QVariant& f : fw::Arr(*status, "files"))
                        if (!fw::Flag(f.toMap(), "conflict")) paths << StagePaths(f.toMap());
                    return engine->stage(paths, remove, e);
                },
                [self](const QVariant&) {
                    if (self) self->reload();
                });
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("创建分支"), AlertAction::Style::Default, [self] {
        if (self) self->newBranch();
    }));
    sheet->addAction(AlertAction(QStringLiteral("提交合并结果"), AlertAction::Style::Default, [self] {
        if (self) self->commit();
    }));
    sheet->addAction(AlertAction(QStringLiteral("中止当前合并"), AlertAction::Style::Destructive, [self, engine] {
        if (!self) return;
        Confirm(self, QStringLiteral("中止合并？"),
                QStringLiteral("会先备份当前工作文件到项目的 .tessary-git-merge-backup-* 目录（保留 7 天），再恢复合并前的 HEAD。"), [self, engine] {
                    if (self) self->mutate(QStringLiteral("备份并中止合并…"), [engine](fw::Error* e) { return engine->abortMerge(e); });
                });
    }));
    sheet->addAction(AlertAction(QStringLiteral("删除已保存的远程认证"), AlertAction::Style::Destructive, [self] {
        if (!self) return;
        Confirm(self, QStringLiteral("删除远程认证？"), QStringLiteral("只删除钥匙串中的用户名与令牌，保留仓库和远程地址。"), [self] {
            // The credential is found through the remote address in the current snapshot, read at
            // the moment of the confirmation. This is a plain call on the main queue, without a
            // progress header or a reload afterwards.
            if (self) FWKGitService::deleteCredentialForURL(fw::Str(self->snapshot, "remote"));
        });
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToItem(sheet, this);
    present(sheet, true);
}

// Opens the comparison page for one conflict. Nothing is changed until the user picks a side in
// the sheet and confirms, or goes through the merge editor; both ways end in the engine's
// resolve().
void HVGitPanel::conflict(const QVariantMap& entry) {
    auto* page = new HVGitDiff;
    page->setTitle(fw::Str(entry, "path"));
    page->content = QStringLiteral("红色：本地 Ours；绿色：合入方 Theirs。选择解决方案前请检查两边内容。");
    page->conflict = entry;
    page->primaryLabel = QStringLiteral("解决冲突");
    QPointer<HVGitPanel> self(this);
    page->primary = [self, entry](HVGitDiff* diff) {
        auto* sheet = Sheet(QStringLiteral("选择解决方案"), QStringLiteral("确认后写入工作文件，并暂存为已解决。完成全部冲突后创建合并提交。"));
        // The sheet and the confirmation belong to the comparison page, while the operation
        // belongs to the panel. Either may disappear in the meantime, so both are guarded and both
        // are tested before the next step.
        QPointer<HVGitDiff> host(diff);
        for (const auto& choice : {QPair<QString, QString>{QStringLiteral("保留本地版本"), QStringLiteral("ours")},
                                   QPair<QString, QString>{QStringLiteral("保留合入版本"), QStringLiteral("theirs")}}) {
            const QString which = choice.second;
            sheet->addAction(AlertAction(choice.first, AlertAction::Style::Default, [self, host, entry, which] {
                if (!self || !host) return;
                Confirm(host, QStringLiteral("确认解决此冲突？"), fw::Str(entry, "path"), [self, entry, which] {
                    if (!self) return;
                    if (NavigationController* nav = self->navigationController()) nav->popToViewController(self, true);
                    auto engine = self->git;
                    // For the choices "ours" and "theirs" the merged text is empty, as the engine
                    // takes the content from the chosen side. The fingerprint is the one stored in
                    // the entry when it was listed; reading a new one here would lose the link to
                    // what the user saw.
                    self->mutate(QStringLiteral("保存冲突解决方案…"), [engine, entry, which](fw::Error* e) {
                        return engine->resolve(fw::Str(entry, "path"), which, QString(), fw::Str(entry, "fingerprint"), e);
                    });
                });
            }));
        }
        sheet->addAction(AlertAction(QStringLiteral("手动编辑合并内容"), AlertAction::Style::Default, [self, host, entry] {
            if (self && host) self->manualConflict(entry, host);
        }));
        sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        const auto items = diff->navigationItem()->rightBarButtonItems();
        if (!items.isEmpty()) sheet->popover().barButtonItem = items.last();
        // The comparison page presents the sheet, as it lies on top of the panel, and the popover
        // is anchored to that page's own bar item for the same reason.
        diff->present(sheet, true);
    };
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

// Opens the editor for a merge by hand and supplies its save callback. The course is: done() in
// the editor, its confirmation, save, dismissal of the editor, return to the panel, and then
// resolve() as an operation of the panel.
void HVGitPanel::manualConflict(const QVariantMap& entry, ViewController* host) {
    // The engine puts this marker in place of content that is not text, and the comparison needs
    // the exact string. If either side carries it, the editor would offer the marker itself as
    // source, so only a choice of side is left to the user.
    const QString binary = QStringLiteral("[二进制文件]");
    if (fw::Str(entry, "ours") == binary || fw::Str(entry, "theirs") == binary) {
        Alert(host, QStringLiteral("二进制冲突"), QStringLiteral("请选择保留本地或合入版本。"));
        return;
    }
    auto* editor = new HVGitMergeEditor;
    // The conflict must be set before the editor's view is loaded, because viewDidLoad() builds
    // the initial text from it once.
    editor->conflict = entry;
    QPointer<HVGitPanel> self(this);
    QPointer<ViewController> sheetHost(host);
    editor->save = [self, sheetHost, entry](const QString& merged) {
        if (!sheetHost) return;
        auto write = [self, sheetHost, entry, merged](const QString& choice) {
            if (!sheetHost) return;
            // The pop and the operation wait for the completion of the dismissal. showFailure()
            // gives up while a screen is presented over the page, so an operation started under
            // the open editor could fail without a word to the user.
            sheetHost->dismiss(true, [self, entry, merged, choice] {
                if (!self) return;
                if (NavigationController* nav = self->navigationController()) nav->popToViewController(self, true);
                auto engine = self->git;
                self->mutate(QStringLiteral("写入合并内容…"), [engine, entry, merged, choice](fw::Error* e) {
                    return engine->resolve(fw::Str(entry, "path"), choice, merged, fw::Str(entry, "fingerprint"), e);
                });
            });
        };
        if (!merged.isEmpty()) return write(QStringLiteral("manual"));
        // An empty result empties the file: only after the user says so.
        auto* confirm = new AlertController(QStringLiteral("合并结果为空"), QStringLiteral("保存后该文件将成为空文件。"),
                                            AlertController::Style::Alert);
        confirm->addAction(AlertAction(QStringLiteral("保存为空文件"), AlertAction::Style::Destructive,
                                       [write] { write(QStringLiteral("empty")); }));
        confirm->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        sheetHost->present(confirm, true);
    };
    NavigationController* nav = GitNavigationController(editor);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    host->present(nav, true);
}

// ---- merge editor

namespace {
// The editor's tap recognizer: a tap in the empty space more than 18 points
// below the text, or outside the text view on no control, ends editing.
class MergeBlankTap : public QObject {
public:
    // The filter is a child of the editor's view and is destroyed with it. Both pointers are
    // guarded all the same, because the text view can be deleted before its sibling and events may
    // still arrive in between.
    MergeBlankTap(QWidget* view, TextView* text) : QObject(view), view_(view), text_(text) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonRelease || !text_) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == text_->viewport()) {
            // The document height is treated as a number of lines and multiplied by the line
            // spacing to get pixels. With 10 lines of 16 pixels, no top margin and a document
            // margin of 4, the text ends at 164, and a tap counts as blank below 182.
            const double used = text_->document()->size().height() * QFontMetricsF(text_->font()).lineSpacing();
            const double bottom = used + text_->contentsMargins().top() + text_->document()->documentMargin();
            if (mouse->position().y() > bottom + 18) DismissKeyboard(view_);
        } else if (watched == view_) {
            DismissKeyboard(view_);
        }
        // The event is passed on in every case, so the text view still places its cursor and
        // handles selections as usual; the filter merely watches.
        return false;
    }

private:
    QPointer<QWidget> view_;
    QPointer<TextView> text_;
};
}  // namespace

HVGitMergeEditor::HVGitMergeEditor() = default;

void HVGitMergeEditor::viewDidLoad() {
    Theme(this);
    setTitle(QStringLiteral("手动合并"));
    setBackgroundColor(view(), Color::systemBackground());
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(12, 0, 12, 0);
    text = new TextView(view());
    text->setMonospaced(13, FontWeight::Regular);
    // Both versions are laid out with the markers git itself writes, the local side first. Two
    // arguments in one arg() call keep any "%2" in the local source intact. The same three markers
    // are what done() looks for, so a change here must be made there too.
    text->setText(QStringLiteral("<<<<<<< 本地\n%1\n=======\n%2\n>>>>>>> 合入方\n")
                      .arg(fw::Str(conflict, "ours"), fw::Str(conflict, "theirs")));
    layout->addWidget(text);
    auto* tap = new MergeBlankTap(view(), text);
    // Mouse events over the text go to the viewport of a scrolling view and not to the view
    // itself, so the filter is installed there. The second installation, on the page's view,
    // catches taps in the margins around the text.
    text->viewport()->installEventFilter(tap);
    view()->installEventFilter(tap);
    navigationItem()->setRightBarButtonItem(Icon(QStringLiteral("checkmark"), QStringLiteral("保存合并内容"), [this] { done(); }));
    navigationItem()->setLeftBarButtonItem(Icon(QStringLiteral("xmark"), QStringLiteral("取消"), [this] { close(); }));
}

// The editor is normally wrapped in a navigation controller, and that wrapper is what was
// presented, so it is the one to dismiss. Without a wrapper the editor dismisses itself. The text
// is dropped and save is not called.
void HVGitMergeEditor::close() {
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true);
}

void HVGitMergeEditor::done() {
    const QString merged = text ? text->text() : QString();
    // Any one of the three markers left in the text keeps the editor open, so the initial text
    // cannot be saved unedited. The search covers the whole text and not just the beginnings of
    // lines.
    if (merged.contains(QLatin1String("<<<<<<<")) || merged.contains(QLatin1String("=======")) ||
        merged.contains(QLatin1String(">>>>>>>"))) {
        Alert(this, QStringLiteral("请先完成合并"), QStringLiteral("请删除冲突标记，保留最终需要的源码。"));
        return;
    }
    QPointer<HVGitMergeEditor> self(this);
    Confirm(this, QStringLiteral("确认应用手动合并？"), QStringLiteral("将备份原文件、检查文件变化，并标记冲突已解决。"), [self, merged] {
        // The editor does not close itself here. Whoever sets save is responsible for the
        // dismissal, as manualConflict() does before it starts to write.
        if (self && self->save) self->save(merged);
    });
}

// ---- remotes, accounts, upload, download, sync

void HVGitPanel::basicMenu() {
    auto* sheet = Sheet(QStringLiteral("项目版本与远程仓库"), QStringLiteral("日常只需保存、上传、下载；更多 Git 功能放在高级操作里。"));
    QPointer<HVGitPanel> self(this);
    sheet->addAction(AlertAction(QStringLiteral("自动保存与自动上传"), AlertAction::Style::Default, [self] {
        if (self && self->navigationController())
            self->navigationController()->pushViewController(self->settingsController(true), true);
    }));
    sheet->addAction(AlertAction(QStringLiteral("高级操作"), AlertAction::Style::Default, [self] {
        if (self) self->openAdvanced();
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToItem(sheet, this);
    present(sheet, true);
}

// The starting point for connecting a repository, and also where transfer(), chooseUpstream() and
// synchronize() turn when the snapshot has no remote. Those callers stop at that point, so the
// user has to start the original action again after connecting.
void HVGitPanel::remote() {
    auto* sheet = Sheet(QStringLiteral("连接仓库"), QStringLiteral("复用服务账号，无需每个项目重新填写 PAT。"));
    QPointer<HVGitPanel> self(this);
    sheet->addAction(AlertAction(QStringLiteral("选择 / 创建 GitHub 仓库"), AlertAction::Style::Default, [self] {
        if (self) self->githubAccount();
    }));
    sheet->addAction(AlertAction(QStringLiteral("选择 / 创建 Gitee 仓库"), AlertAction::Style::Default, [self] {
        if (self) self->accountForOrigin(kGiteeWebOrigin);
    }));
    sheet->addAction(AlertAction(QStringLiteral("手动填写地址（其他 Git 服务）"), AlertAction::Style::Default, [self] {
        if (self) self->manualRemote();
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToMiddle(sheet, this);
    present(sheet, true);
}

void HVGitPanel::githubAccount() { accountForOrigin(kGitHubWebOrigin); }

// The number of stored accounts for the origin decides the way: none leads to the settings with a
// hint, exactly one goes straight to its repository list, and two or more bring up a sheet to
// choose from. GitHub and Gitee share this path.
void HVGitPanel::accountForOrigin(const QString& origin) {
    QVariantList accounts;
    for (const QVariant& a : FWKGitPreferences::accounts())
        if (fw::Str(a.toMap(), "origin") == origin) accounts << a;
    const QString service = ServiceName(origin);
    if (accounts.isEmpty()) {
        NavigationController* nav = navigationController();
        if (!nav) return;
        PushAndTell(nav, settingsController(false), QStringLiteral("先配置 %1 账号").arg(service),
                    QStringLiteral("点击右上角快速设置并选择 %1，保存一次用户名与 PAT，然后返回项目选择仓库。").arg(service));
        return;
    }
    if (accounts.size() == 1) {
        browseGitHub(accounts.first().toMap());
        return;
    }
    auto* sheet = Sheet(QStringLiteral("选择 %1 账号").arg(service), QStringLiteral("仓库列表与创建权限取决于此账号保存的 PAT。"));
    QPointer<HVGitPanel> self(this);
    for (const QVariant& a : accounts) {
        const QVariantMap account = a.toMap();
        sheet->addAction(AlertAction(fw::Str(account, "username"), AlertAction::Style::Default, [self, account] {
            if (self) self->browseGitHub(account);
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    AnchorToMiddle(sheet, this);
    present(sheet, true);
}

void HVGitPanel::browseGitHub(const QVariantMap& account) {
    auto* browser = new HVGitHubBrowser(TableStyle::InsetGrouped);
    browser->account = account;
    QPointer<HVGitPanel> self(this);
    // The browser calls this with the chosen repository and account. Setting the remote and
    // binding the account are done in one operation, so the page reloads once, with both in place.
    browser->connect = [self](const QVariantMap& repository, const QVariantMap& chosen) {
        if (!self) return;
        auto engine = self->git;
        self->run(
            QStringLiteral("连接所选仓库…"),
            [engine, repository, chosen](fw::Error* e) -> QVariant {
                // The lease is a local object and is held until the work returns, so it covers the
                // remote change as well as the reading and saving of the project settings below.
                Lease lease = FWKGitLease::acquire();
                const QString url = fw::Str(repository, "url");
                if (!engine->setRemote(url, e)) return {};
                // The existing project settings are read and saved back with three keys replaced,
                // which keeps the others. The project's own map is used instead of the effective
                // one, so values from elsewhere are not written into the project.
                QVariantMap settings = FWKGitPreferences::project(engine->root());
                settings.insert("authMode", QStringLiteral("account"));
                settings.insert("account", fw::Str(chosen, "id"));
                settings.insert("authURL", FWKGitPreferences::repositoryKey(url));
                fw::Error saveError;
                // The remote is already set at this point and is not taken back. The save has its
                // own error object, so the message can say which half succeeded and what remains
                // to be done.
                if (!FWKGitPreferences::saveProject(settings, engine->root(), &saveError)) {
                    fw::fail(e, kGitHubErrorDomain, 2,
                             QStringLiteral("仓库地址已设置为 %1，账号绑定保存失败。请在项目 Git 设置中选择账号后重试。").arg(url));
                    return {};
                }
                return true;
            },
            [self](const QVariant&) {
                if (!self) return;
                self->reload();
                Alert(self, QStringLiteral("仓库已连接"),
                      QStringLiteral("可点击“保存本机版本”，然后“上传到远程仓库”。创建仓库不等于已上传代码。若 PAT 只授权旧仓库，请到对应 Git 服务检查新仓库的授权范围。"));
            });
    };
    if (NavigationController* nav = navigationController()) nav->pushViewController(browser, true);
}

// Connects an address typed by the user, with the current remote filled in. Unlike browseGitHub()
// it sets the address and binds no account to the project.
void HVGitPanel::manualRemote() {
    QPointer<HVGitPanel> self(this);
    Form(this, QStringLiteral("连接远端仓库"), {Field(QStringLiteral("HTTPS 仓库地址"), fw::Str(snapshot, "remote"))},
         QStringLiteral("例如 https://github.com/账号/仓库.git 或 https://gitee.com/账号/仓库.git。此地址仅属于当前项目。账号与 PAT 统一在设置 → Git 管理；连接后回到主页即可保存、上传或下载；分支设置在高级操作里。"),
         [self](const QStringList& values) {
             const QString url = values.value(0);
             if (url.isEmpty()) return false;
             later([self, url] {
                 if (!self) return;
                 auto engine = self->git;
                 self->run(
                     QStringLiteral("连接仓库…"), [engine, url](fw::Error* e) { return QVariant(engine->setRemote(url, e)); },
                     [self](const QVariant&) {
                         if (self) self->reload();
                     });
             });
             return true;
         });
}

void HVGitPanel::transfer(const QString& operation) {
    if (fw::Str(snapshot, "remote").isEmpty()) {
        remote();
        return;
    }
    const bool push = operation == QStringLiteral("push");
    const QString title = push ? QStringLiteral("上传到远程仓库") : QStringLiteral("下载仓库更新");
    // Uploads may go to a different address than downloads. The presence of the key decides, not
    // its content: a pushURL in the snapshot is shown even when empty, and the remote is the
    // fallback for a snapshot without it.
    const QString repository = push ? (snapshot.contains("pushURL") ? fw::Str(snapshot, "pushURL") : fw::Str(snapshot, "remote"))
                                    : fw::Str(snapshot, "remote");
    QString branch;
    // With branch "dev", upstream "origin/main" and no pushTarget, the question names "dev" for an
    // upload and "origin/main" for a download. These values are for display; network() gets just
    // the operation word and the identity.
    if (push) branch = snapshot.contains("pushTarget") ? fw::Str(snapshot, "pushTarget") : fw::Str(snapshot, "branch");
    else branch = fw::Str(snapshot, "upstream").isEmpty() ? fw::Str(snapshot, "branch") : fw::Str(snapshot, "upstream");
    const QString tail = push ? QStringLiteral("只上传已保存的本机版本，不会强制覆盖远程仓库。请先保存尚未记录的修改。")
                              : QStringLiteral("下载并更新本机代码。电脑有未保存成版本的修改时会暂停；两边修改冲突时保留内容并提示处理。");
    QPointer<HVGitPanel> self(this);
    Confirm(this, title, QStringLiteral("仓库：%1\n分支：%2\n%3").arg(repository, branch, tail), [self, title, operation, push] {
        if (!self) return;
        auto engine = self->git;
        self->run(
            title,
            [engine, operation](fw::Error* e) -> QVariant {
                // The check for unsaved changes uses a fresh status and applies to both
                // directions. It comes before the network call, so a refused transfer has touched
                // neither the files nor the remote.
                auto status = engine->status(e);
                if (!status) return {};
                if (!fw::Arr(*status, "files").isEmpty()) {
                    fw::fail(e, kGitErrorDomain, 1, QStringLiteral("请先保存本机版本，再上传或下载。当前文件修改会保留。"));
                    return {};
                }
                const QVariantMap settings = FWKGitPreferences::effective(engine->root());
                if (!engine->network(operation, fw::Str(settings, "name"), fw::Str(settings, "email"), e)) return {};
                // The transfer is done; a failed read of the state afterwards
                // must not turn it into a reported failure.
                fw::Error statusError;
                auto after = engine->status(&statusError);
                // A map with this single key tells the done callback that the transfer worked but
                // its result could not be read. The error is kept apart from e, which would mark
                // the whole operation as failed.
                if (!after) return QVariantMap{{"statusError", statusError.message}};
                return QVariant(*after);
            },
            [self, push](const QVariant& result) {
                if (!self) return;
                // The owner is told before the page reloads, as a download can have replaced
                // source files. This also happens when the later status read failed, because the
                // transfer itself is complete by then.
                if (self->changed) self->changed();
                self->reload();
                const QString statusError = fw::Str(result.toMap(), "statusError");
                // The presence of the key is tested, so an empty error message still counts. This
                // case must come first: without a status the merging flag is missing, and the
                // plain success text would claim more than is known.
                if (result.toMap().contains("statusError"))
                    Alert(self, push ? QStringLiteral("上传完成") : QStringLiteral("下载完成"),
                          (push ? QStringLiteral("已保存的版本已上传至所示仓库与分支。")
                                : QStringLiteral("已下载远程更新。本次没有上传任何版本。如有合并冲突，请在高级操作 → 合并冲突中处理。")) +
                              QStringLiteral("\n随后读取仓库状态失败：%1\n请稍后刷新页面查看状态。").arg(statusError));
                else if (fw::Flag(result.toMap(), "merging"))
                    Alert(self, QStringLiteral("下载后需要整理修改"),
                          QStringLiteral("双方的修改已保留。请进入高级操作 → 合并冲突完成处理，再保存本机版本。本次没有上传代码。"));
                else if (push)
                    Alert(self, QStringLiteral("上传完成"), QStringLiteral("已保存的版本已上传至所示仓库与分支。"));
                else
                    Alert(self, QStringLiteral("下载完成"), QStringLiteral("本机代码已更新。本次没有上传任何版本。"));
            });
    });
}

void HVGitPanel::chooseUpstream() {
    if (fw::Str(snapshot, "remote").isEmpty()) {
        remote();
        return;
    }
    QPointer<HVGitPanel> self(this);
    auto engine = git;
    run(
        QStringLiteral("获取远端分支…"),
        [engine](fw::Error* e) -> QVariant {
            // Fetching first makes the list reflect the branches that exist on the server now.
            // Name and email are empty because a fetch creates no commit.
            if (!engine->network(QStringLiteral("fetch"), QString(), QString(), e)) return {};
            auto list = engine->branches(e);
            return list ? QVariant(*list) : QVariant();
        },
        [self, engine](const QVariant& result) {
            if (!self) return;
            auto* sheet = Sheet(QStringLiteral("选择远端目标分支"),
                                QStringLiteral("仅设置此本地分支的同步目标，不修改源码。远端有更新时仍需合入。"));
            int offered = 0;
            for (const QVariant& b : result.toList()) {
                const QVariantMap branch = b.toMap();
                const QString name = fw::Str(branch, "name");
                // Local branches, branches of other remotes and the symbolic origin/HEAD are left
                // out. Of "main", "origin/HEAD", "backup/main" and "origin/main" just the last is
                // offered.
                if (!fw::Flag(branch, "remote") || !name.startsWith(QLatin1String("origin/")) || name == QStringLiteral("origin/HEAD"))
                    continue;
                ++offered;
                sheet->addAction(AlertAction(name, AlertAction::Style::Default, [self, engine, name] {
                    if (self)
                        self->mutate(QStringLiteral("设置目标分支…"), [engine, name](fw::Error* e) { return engine->setUpstream(name, e); });
                }));
            }
            // With no branch to choose, for example in a new empty repository, the sheet offers to
            // publish one instead of showing a bare cancel button.
            if (!offered)
                sheet->addAction(AlertAction(QStringLiteral("发布到新分支"), AlertAction::Style::Default, [self] {
                    if (self) self->publishNewBranch();
                }));
            // The fetch has already updated the remote references, so even a cancelled choice
            // reloads the page to show them.
            sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel, [self] {
                if (self) self->reload();
            }));
            AnchorToMiddle(sheet, self);
            self->present(sheet, true);
        });
}

void HVGitPanel::publishNewBranch() {
    QPointer<HVGitPanel> self(this);
    Form(this, QStringLiteral("发布到新分支"), {Field(QStringLiteral("新分支名称"), QStringLiteral("holvane-project"))},
         QStringLiteral("新建本地分支并发布为同名远端分支，原远端主分支保持不变。随后可在仓库网站比较内容。"),
         [self](const QStringList& values) {
             const QString name = values.value(0);
             if (name.isEmpty()) return false;
             later([self, name] {
                 if (!self) return;
                 auto engine = self->git;
                 self->run(
                     QStringLiteral("发布新分支…"),
                     [engine, name](fw::Error* e) -> QVariant {
                         // The order matters: the branch must exist before the switch, and the
                         // switch must come before the push, which is given no branch name. Each
                         // failure ends the sequence, and the steps done before it are not undone.
                         if (!engine->branch(name, QStringLiteral("create"), e)) return {};
                         if (!engine->branch(name, QStringLiteral("switch"), e)) return {};
                         return engine->network(QStringLiteral("push"), QString(), QString(), e);
                     },
                     [self](const QVariant&) {
                         if (self) self->reload();
                     });
             });
             return true;
         });
}

void HVGitPanel::synchronize() {
    if (fw::Str(snapshot, "remote").isEmpty()) {
        remote();
        return;
    }
    const QString upstream = fw::Str(snapshot, "upstream");
    // A snapshot without a branch falls back to "main", so with no upstream either the question
    // shows "origin/main". The target is built for this text alone and is not passed to the
    // engine.
    const QString branch = fw::Str(snapshot, "branch").isEmpty() ? QStringLiteral("main") : fw::Str(snapshot, "branch");
    const QString target = upstream.isEmpty() ? QStringLiteral("origin/") + branch : upstream;
    QPointer<HVGitPanel> self(this);
    Confirm(this, QStringLiteral("下载并上传（高级同步）"),
            QStringLiteral("仓库：%1\n目标：%2\n先获取并合入远端更新，再上传本机版本。遇到冲突或独立历史会暂停，保留双方内容。")
                .arg(fw::Str(snapshot, "remote"), target),
            [self] {
                if (!self) return;
                auto engine = self->git;
                self->run(
                    QStringLiteral("检查并同步…"),
                    [engine](fw::Error* e) -> QVariant {
                        const QVariantMap settings = FWKGitPreferences::effective(engine->root());
                        // The sync may have to merge remote changes, so it needs the name and
                        // email for a merge commit. That differs from the plain push in
                        // publishNewBranch(), which passes empty ones.
                        return engine->network(QStringLiteral("sync"), fw::Str(settings, "name"), fw::Str(settings, "email"), e);
                    },
                    [self](const QVariant&) {
                        if (!self) return;
                        if (self->changed) self->changed();
                        self->reload();
                        Alert(self, QStringLiteral("同步完成"), QStringLiteral("已合入远端更新并上传本机版本。"));
                    });
            });
}

QString HVGitPanel::failureText(const fw::Error& error) const {
    // A cancelled operation usually ends with an error as well, so the flag is asked first and
    // replaces the error's message. A page without an engine falls through to the message.
    return git && git->cancelled() ? QStringLiteral("操作已取消。本机提交与已接收对象均保留。") : error.message;
}

void HVGitPanel::showFailure(const fw::Error& error) {
    // While another screen is up over the page a second one would be
    // refused and the alert left behind, never shown and never freed.
    if (presentedViewController()) return;
    const QString text = failureText(error);
    auto* alert = new AlertController(QStringLiteral("Git 操作未完成"), text, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Cancel));
    QPointer<HVGitPanel> self(this);
    // The extra buttons depend on words in the failure text, so rewording a message can add or
    // remove one. The conflict message from commit(), "请先解决合并冲突。", contains "合并" and brings the
    // button to the conflict list. The tests are independent, and one text can bring several
    // buttons; the text for a cancelled operation matches none.
    if (text.contains(QStringLiteral("认证")) || text.contains(QStringLiteral("权限")))
        alert->addAction(AlertAction(QStringLiteral("账号与认证设置"), AlertAction::Style::Default, [self] {
            if (self && self->navigationController())
                self->navigationController()->pushViewController(self->settingsController(true), true);
        }));
    if (text.contains(QStringLiteral("远端有")))
        alert->addAction(AlertAction(QStringLiteral("下载并上传（高级同步）"), AlertAction::Style::Default, [self] {
            if (self) self->synchronize();
        }));
    if (text.contains(QStringLiteral("共同")))
        alert->addAction(AlertAction(QStringLiteral("发布到新分支"), AlertAction::Style::Default, [self] {
            if (self) self->publishNewBranch();
        }));
    if (text.contains(QStringLiteral("合并")))
        alert->addAction(AlertAction(QStringLiteral("查看合并冲突"), AlertAction::Style::Default, [self] {
            if (self) self->pushMode(QStringLiteral("合并冲突"));
        }));
    present(alert, true);
}

}  // namespace fwk
