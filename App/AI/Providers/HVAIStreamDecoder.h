#pragma once
// Turns the reply of one model request into stream events: cuts a
// server-sent event stream into frames under the reply's size and count
// limits, reads each JSON event by wire protocol, assembles tool calls from
// their fragments, keeps the provider data a later request replays, and
// ends every reply with exactly one "done" (after everything else) or one
// "error".

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace hvai {

// A stream event: {"type": …, …}.
using HVAIStreamEvent = QVariantMap;

constexpr qint64 kStreamReplyLimit = 16777216;   // bytes of one reply
constexpr qint64 kStreamEventLimit = 1048576;    // unconsumed bytes
constexpr qint64 kStreamFrameLimit = 100000;     // JSON objects
constexpr int kStreamCallLimit = 64;
constexpr int kStreamReasoningLimit = 32;
constexpr int kGeminiPartLimit = 1024;
constexpr qint64 kVisibleReasoningLimit = 1048576;  // UTF-16 units

// The visible reasoning of a chat-wire delta within a budget (UTF-16 units);
// *overflow is set (and "" returned) when it does not fit.
QString HVAIVisibleReasoningText(const QVariant& delta, qint64 budget, bool* overflow);
// The user-facing text of a failed or incomplete Responses response.
QString ResponsesFailure(const QVariantMap& response);

class HVAIStreamDecoder {
public:
    using EventHandler = std::function<void(const HVAIStreamEvent&)>;

    HVAIStreamDecoder(QString protocol, EventHandler event);

    void appendData(const QByteArray& chunk);
    void acceptJSON(const QVariantMap& object);
    void finish();

    bool ended() const { return ended_; }
    const QString& protocol() const { return protocol_; }

private:
    struct CallEntry {
        QString id;
        QString name;
        QString args;
        QVariant input;
    };

    void dispatchFrame();
    void parseJSON(const QVariantMap& object);
    void parseChat(const QVariantMap& object);
    void parseGemini(const QVariantMap& object);
    void parseResponses(const QVariantMap& object, const QString& type);
    void parseAnthropic(const QVariantMap& object, const QString& type);
    void retainReasoning(const QVariant& item);
    CallEntry& callEntry(const QString& key);
    void text(const QString& text);
    void summary(const QString& text);
    void fail(const QString& message);
    void complete();
    void post(const HVAIStreamEvent& event) { event_(event); }

    QString protocol_;
    QString wire_;
    EventHandler event_;
    QByteArray buffer_;
    qsizetype head_ = 0;  // bytes of buffer_ already consumed
    QStringList dataLines_;
    QMap<QString, CallEntry> calls_;
    QStringList callArrival_;  // the keys of calls_ in the order they first came
    QSet<QString> emittedIDs_;
    QSet<qint64> sequences_;
    QMap<QString, QVariantMap> reasoning_;
    QSet<QString> summaryIDs_;
    QVariantList geminiParts_;
    QVariantList geminiCalls_;
    QString deepseekReasoning_;
    bool ended_ = false;
    bool sawFinish_ = false;
    qint64 bytes_ = 0;
    qint64 frames_ = 0;
    qint64 visibleReasoningLength_ = 0;
};

}  // namespace hvai
