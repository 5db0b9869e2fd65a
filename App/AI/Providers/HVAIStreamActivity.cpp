/*
 * Keeps two clocks for a streamed request, one for raw packets and one for model content, and
 * turns their idle times into a status record on demand. The caller supplies every time value, so
 * nothing here reads a clock or runs a timer. Each idle time counts from the start until the first
 * event of its kind arrives.
 */
#include "App/AI/Providers/HVAIStreamActivity.h"

#include <cmath>

namespace hvai {

HVAIStreamActivity::HVAIStreamActivity(double startedAt) : startedAt_(startedAt) {}

void HVAIStreamActivity::packetAt(double now, qint64 bytes) {
    // An empty read is no sign of life and must not reset the packet clock.
    if (bytes <= 0) return;
    receivedPacket_ = true;
    lastPacketAt_ = now;
}

void HVAIStreamActivity::contentAt(double now, const QString& phase) {
    // An unknown phase changes neither the content clock nor the phase.
    if (phase != QLatin1String("reasoning") && phase != QLatin1String("replying") && phase != QLatin1String("tool_request"))
        return;
    receivedContent_ = true;
    lastContentAt_ = now;
    phase_ = phase;
}

QVariantMap HVAIStreamActivity::statusAt(double now) const {
    const double packetIdle = std::max(0.0, now - (receivedPacket_ ? lastPacketAt_ : startedAt_));
    const double contentIdle = std::max(0.0, now - (receivedContent_ ? lastContentAt_ : startedAt_));
    const double elapsed = std::max(0.0, now - startedAt_);
    // True from the start until the first content, then again after 15 seconds without any.
    const bool waiting = !receivedContent_ || contentIdle >= 15;
    const auto whole = [](double s) { return QString::number(std::floor(s), 'f', 0); };
    QString message;
    // Packet silence is tested first because it explains missing content too. With the last packet
    // at 103, the last content at 102 and now at 120, packetIdle is 17 and the message reports 17
    // seconds without data.
    if (packetIdle >= 15) {
        message = QStringLiteral("等待服务端数据 · %1 秒无新数据").arg(whole(packetIdle));
    } else if (waiting && receivedPacket_) {
        message = receivedContent_ ? QStringLiteral("连接有数据，等待模型内容 · %1 秒无新内容").arg(whole(contentIdle))
                                   : QStringLiteral("正在接收响应数据 · 尚未返回可显示内容");
    } else if (receivedPacket_ || receivedContent_) {
        const QString label = phase_ == QLatin1String("reasoning")      ? QStringLiteral("正在接收思考内容")
                              : phase_ == QLatin1String("tool_request") ? QStringLiteral("正在接收工具请求")
                                                                        : QStringLiteral("正在接收回复");
        message = QStringLiteral("%1 · 最近内容 %2 秒前").arg(label, whole(contentIdle));
    } else {
        message = QStringLiteral("请求已发出 · 等待服务端响应");
    }
    return {{"phase", phase_.isEmpty() ? QStringLiteral("waiting") : phase_},
            {"waiting", waiting},
            {"hasPacket", receivedPacket_},
            {"hasContent", receivedContent_},
            {"packetIdleSeconds", packetIdle},
            {"contentIdleSeconds", contentIdle},
            {"elapsedSeconds", elapsed},
            {"message", message}};
}

}  // namespace hvai
