/*
 * Carries one persona from the local store to the hub through a row of dialogs. The path runs from
 * lookup to nickname (asked for if none is saved), limits and preview, server confirmation, the
 * POST, and finally the hub id written back to the store. Steps hand over through button actions
 * and replies, so cancelling a dialog ends the chain there. The later steps hold the presenter
 * weakly and carry the persona by value: what is sent is the version the user was shown.
 */
#include "App/AI/Personas/HVAIPromptHubUpload.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Personas/HVAIPromptHubClient.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QPointer>
#include <QTextBoundaryFinder>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;
using fw::ui::ViewController;

namespace {

void HubSend(QPointer<ViewController> presenter, const HVAIPersona& persona, const QString& nickname, bool allowSimilar);

// then runs after a valid name has been saved; on cancel or an invalid name it is not called. An
// empty then is allowed.
void HubNickname(ViewController* presenter, std::function<void(const QString&)> then) {
    auto* alert = new AlertController(QStringLiteral("上传昵称"), QStringLiteral("公开显示，最多 20 字。请勿填写个人敏感信息。"));
    alert->addTextField([](fw::ui::TextField* f) {
        f->setText(fw::Defaults::standard().string(PromptHubNicknameKey));
        f->setPlaceholderText(QStringLiteral("昵称"));
    });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<ViewController> weak(presenter);
    QPointer<AlertController> self(alert);
    alert->addAction({QStringLiteral("保存"), AlertAction::Style::Default, [weak, self, then] {
                          const QString nickname = self ? self->textFields().value(0)->text().trimmed() : QString();
                          // Length is checked after trimming and in scalar values: twenty emoji of
                          // two UTF-16 units each still pass, though QString::size gives 40.
                          if (nickname.isEmpty() || HubCharacters(nickname) > 20) {
                              if (weak) HubAlert(weak, QStringLiteral("昵称无效"), QStringLiteral("请填写 1–20 字的昵称。"));
                              return;
                          }
                          fw::Defaults::standard().set(PromptHubNicknameKey, nickname);
                          if (then) then(nickname);
                      }});
    presenter->present(alert);
}

// Cuts after 200 grapheme clusters, so an emoji or an accented letter is not split. end is a
// UTF-16 index while count counts clusters: a five-letter body stops at the -1 from toNextBoundary
// with end 5, and 200 two-unit emoji give end 400. An empty body gives an empty preview.
QString Preview(const QString& body) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, body);
    int count = 0;
    qsizetype end = 0;
    while (count < 200) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) break;
        end = next;
        ++count;
    }
    return body.left(end);
}

void HubConfirm(ViewController* presenter, const HVAIPersona& persona, const QString& nickname) {
    // The limits are inclusive: a name of 50 characters passes and one of 51 is refused. Nothing
    // is shortened to fit; the user has to edit the persona first.
    if (HubCharacters(persona.name()) > 50 || HubCharacters(persona.summary()) > 200 || persona.byteCount() > 65536 ||
        HVAIPromptNormalize(persona.body()).isEmpty()) {
        HubAlert(presenter, QStringLiteral("无法上传"),
                 QStringLiteral("合集要求名称最多 50 字、介绍最多 200 字、正文不超过 64 KiB 且非空。请先编辑，本机内容不会被截断。"));
        return;
    }
    const QString preview = Preview(persona.body());
    const bool uploaded = !persona.hubID().isEmpty();
    // All six values go through a single arg call, which fills the markers in one pass. With
    // chained calls, a "%2" typed in the name or body could itself be replaced by a later value.
    // The ellipsis appears when the preview is shorter than the body.
    const QString message =
        QStringLiteral("名称：%1\n介绍：%2\n昵称：%3\n\n%4%5\n\n确认后将公开分享正文，请检查是否含密钥或私人信息。%6")
            .arg(persona.name(), persona.summary().isEmpty() ? QStringLiteral("无") : persona.summary(), nickname, preview,
                 preview.size() < persona.body().size() ? QStringLiteral("…") : QString(),
                 uploaded ? QStringLiteral("\n此项曾上传，相同正文会被去重；修改正文后会创建新版本。") : QString());
    auto* alert = new AlertController(uploaded ? QStringLiteral("已上传过，重新上传？") : QStringLiteral("上传此提示词？"), message);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<ViewController> weak(presenter);
    alert->addAction({QStringLiteral("上传"), AlertAction::Style::Default, [weak, persona, nickname] {
                          if (!weak) return;
                          HVAIPromptHubConfirmServiceAsk(weak, [weak, persona, nickname](bool trusted) {
                              if (trusted && weak) HubSend(weak, persona, nickname, false);
                          });
                      }});
    presenter->present(alert);
}

void HubSend(QPointer<ViewController> presenter, const HVAIPersona& persona, const QString& nickname, bool allowSimilar) {
    QVariantMap body{{QStringLiteral("name"), persona.name()},
                     {QStringLiteral("summary"), persona.summary()},
                     {QStringLiteral("body"), persona.body()},
                     {QStringLiteral("nickname"), nickname}};
    if (allowSimilar) body.insert(QStringLiteral("allow_similar"), true);
    HVAIPromptHubClient::shared().request(
        QStringLiteral("POST"), QStringLiteral("prompts"), body,
        [presenter, persona, nickname](const std::optional<QVariantMap>& answer, const fw::Error& error) {
            if (!presenter) return;
            if (error) {
                const QVariantMap response = fw::Dict(error.userInfo, QStringLiteral("response"));
                // Two different conflicts share status 409. Near matches are told apart by the
                // error text in the reply and can be overridden by sending again with
                // allow_similar; any other 409 is reported as an identical prompt by the plain
                // alert below.
                if (error.code == 409 && fw::Str(response, QStringLiteral("error")) == QLatin1String("similar_confirmation_required")) {
                    QStringList names;
                    for (const QVariant& v : fw::Arr(response, QStringLiteral("similar"))) {
                        const QVariant n = fw::Dict(v).value(QStringLiteral("name"));
                        names << (fw::IsString(n) ? n.toString() : QStringLiteral("相似提示词"));
                    }
                    auto* alert = new AlertController(QStringLiteral("发现内容很接近的提示词，仍要上传吗？"), names.join(QLatin1Char('\n')));
                    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
                    alert->addAction({QStringLiteral("仍要上传"), AlertAction::Style::Default,
                                      [presenter, persona, nickname] { HubSend(presenter, persona, nickname, true); }});
                    presenter->present(alert);
                    return;
                }
                HubAlert(presenter, error.code == 409 ? QStringLiteral("已存在相同提示词") : QStringLiteral("上传失败"),
                         error.localizedDescription());
                return;
            }
            const QVariant idValue = answer->value(QStringLiteral("id"));
            QString id = fw::IsString(idValue) ? idValue.toString() : QString();
            // The id may come as text or as a number: "42" and 42 both end up as "42". A missing
            // id stays empty and is refused below.
            if (fw::IsNumber(idValue)) id = QString::number(fw::Int(idValue));
            // The hub must echo the hash of the body that was sent; otherwise the persona is not
            // marked as uploaded.
            if (id.isEmpty() || fw::Str(*answer, QStringLiteral("content_hash")) != persona.contentHash()) {
                HubAlert(presenter, QStringLiteral("上传结果无效"),
                         QStringLiteral("服务端未返回有效记录或内容校验不一致，请检查服务端版本。"));
                return;
            }
            fw::Error e;
            // The hub has accepted the prompt at this point, so a local save failure is reported
            // as such and not as a failed upload.
            if (HVAIPersonaStore::shared().markUploaded(id, persona.contentHash(), persona.identifier(), &e)) {
                HubAlert(presenter, QStringLiteral("上传成功"),
                         QStringLiteral("提示词已加入合集。后续修改正文后可作为新版本上传；相同正文不会重复创建。"));
            } else {
                HubAlert(presenter, QStringLiteral("已上传，本机状态保存失败"), e.localizedDescription());
            }
        });
}

}  // namespace

// A character outside the basic plane counts once although it takes two UTF-16 units; a letter
// followed by a combining accent counts as two.
int HubCharacters(const QString& text) { return int(text.toUcs4().size()); }

void HubAlert(ViewController* presenter, const QString& title, const QString& message) { AIAlert(presenter, title, message); }

// With an empty callback the dialog just saves the name.
void HVAIPromptHubEditNickname(ViewController* presenter) { HubNickname(presenter, {}); }

// then may run before this function returns, when the address is already confirmed, or later from
// a button.
void HVAIPromptHubConfirmServiceAsk(ViewController* presenter, std::function<void(bool trusted)> then) {
    const QUrl base = HVAIPromptHubClient::shared().baseURL();
    if (HVAIPromptHubServiceConfirmed(base)) {
        then(true);
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("使用其他合集服务器？"),
        QStringLiteral("提示词合集地址已改为 %1（不是内置服务）。继续将把本机的合集设备凭据发送给该服务器，请只在信任它时继续。")
            .arg(base.toString()));
    // Cancel has to answer too: the hub page keeps its loading state until it hears yes or no.
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel, [then] { then(false); }});
    alert->addAction({QStringLiteral("信任并继续"), AlertAction::Style::Default, [base, then] {
                          // base was read before the dialog opened, so the address recorded is the
                          // one the user saw, even if the setting has changed since.
                          HVAIPromptHubConfirmService(base);
                          then(true);
                      }});
    presenter->present(alert);
}

void HVAIPromptHubUpload(ViewController* presenter, const QString& identifier) {
    std::optional<HVAIPersona> found;
    for (const HVAIPersona& p : HVAIPersonaStore::shared().personas())
        if (p.identifier() == identifier) found = p;
    // An identifier can be stale if the persona was deleted after the caller listed it.
    if (!found) {
        HubAlert(presenter, QStringLiteral("提示词不存在"), QStringLiteral("请刷新列表后重试。"));
        return;
    }
    const QString nickname = fw::Defaults::standard().string(PromptHubNicknameKey);
    if (!nickname.isEmpty()) {
        HubConfirm(presenter, *found, nickname);
        return;
    }
    QPointer<ViewController> weak(presenter);
    const HVAIPersona persona = *found;
    HubNickname(presenter, [weak, persona](const QString& nick) {
        if (weak) HubConfirm(weak, persona, nick);
    });
}

}  // namespace hvai
