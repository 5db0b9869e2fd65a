#pragma once
// The liveness clock of one streamed chat request: whether the server has
// answered, whether bytes still arrive, whether model content arrives and
// of which kind, and for how long nothing came. Times are system uptime.

#include <QString>
#include <QVariantMap>

namespace hvai {

class HVAIStreamActivity {
public:
    explicit HVAIStreamActivity(double startedAt);

    void packetAt(double now, qint64 bytes);
    void contentAt(double now, const QString& phase);
    // {phase, waiting, hasPacket, hasContent, packetIdleSeconds,
    //  contentIdleSeconds, elapsedSeconds, message}.
    QVariantMap statusAt(double now) const;

    const QString& phase() const { return phase_; }

private:
    double startedAt_;
    double lastPacketAt_ = 0;
    double lastContentAt_ = 0;
    bool receivedPacket_ = false;
    bool receivedContent_ = false;
    QString phase_ = QStringLiteral("waiting");
};

}  // namespace hvai
