/*
 * Finds the message that answers one request id, either in a single JSON body or in an event
 * stream that arrives in pieces. Every candidate message goes through Answer(). For streams,
 * append() decodes bytes and cuts them into lines, line() gathers data lines into an event and
 * tests it at a blank line, and answer() holds the find back while the bytes so far aren't
 * complete UTF-8.
 */
#include "App/AI/MCP/HVAIMCPReply.h"

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

namespace hvai {

namespace {

bool IsMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }

HVAIMCPReply Answer(const QVariant& value, const QString& requestID) {
    HVAIMCPReply reply;
    if (!IsMap(value)) return reply;
    const QVariantMap m = value.toMap();
    // The id must be a JSON string: a numeric 7 doesn't answer the request "7".
    if (fw::Str(m, "id") != requestID || !fw::IsString(m.value("id"))) return reply;
    reply.answered = true;
    // A message with the right id but an error, another version or a result that isn't an object
    // still counts as answered, just without a result.
    if (fw::Str(m, "jsonrpc") == QLatin1String("2.0") && !m.contains("error") && IsMap(m.value("result")))
        reply.result = m.value("result").toMap();
    return reply;
}

// Whether the bytes received so far end inside a character.
bool CharacterArriving(const QByteArray& tail) {
    const qsizetype n = tail.size();
    qsizetype continuation = 0;
    while (continuation < n && continuation < 3 && (uchar(tail[n - 1 - continuation]) & 0xC0) == 0x80) ++continuation;
    if (continuation == n) return false;
    const uchar lead = uchar(tail[n - 1 - continuation]);
    // Continuation bytes the lead byte calls for. A tail ending in E4 BD has one of the two that
    // E4 needs, so a character is still arriving; with a third byte it is complete.
    const qsizetype needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    return needed > continuation;
}

}  // namespace

HVAIMCPReplyReader::HVAIMCPReplyReader(QString requestID) : requestID_(std::move(requestID)) {}

HVAIMCPReply HVAIMCPReplyReader::append(const QByteArray& chunk) {
    // Four bytes are enough, as no UTF-8 character is longer.
    tail_ = (tail_ + chunk.right(4)).right(4);
    // Decoding goes on even after the answer is found, so that bad bytes later in the body still
    // withdraw it.
    const QString text = decoder_(chunk);
    if (found_) return answer();
    pending_ += text;
    // An event ends at a blank line; what follows the last line break is a
    // line still being received.
    qsizetype start = 0;
    // The first search starts at searched_, past text already known to hold no line break; later
    // ones start after the line just read.
    for (qsizetype end = pending_.indexOf(u'\n', searched_); end >= 0 && !found_; end = pending_.indexOf(u'\n', start)) {
        QStringView view = QStringView(pending_).mid(start, end - start);
        if (view.endsWith(u'\r')) view.chop(1);
        line(view);
        start = end + 1;
    }
    if (found_) pending_.clear();
    else pending_.remove(0, start);
    searched_ = pending_.size();
    return answer();
}

HVAIMCPReply HVAIMCPReplyReader::finish() {
    if (!found_) {
        // Treats the unfinished line as complete, then adds a blank one to close the event.
        line(pending_);
        line(QStringView());
        pending_.clear();
        searched_ = 0;
    }
    return answer();
}

void HVAIMCPReplyReader::line(QStringView text) {
    if (text.startsWith(QLatin1String("data:"))) {
        // Several data lines of one event are joined with line breaks; a space after the colon is
        // harmless whitespace to JSON.
        event_ += text.mid(5);
        event_ += u'\n';
    } else if (text.isEmpty() && !event_.isEmpty()) {
        const HVAIMCPReply reply = Answer(fw::JSON::read(event_.toUtf8()), requestID_);
        if (reply.answered) found_ = reply;
        event_.clear();
    }
}

HVAIMCPReply HVAIMCPReplyReader::answer() const {
    if (!found_ || decoder_.hasError() || CharacterArriving(tail_)) return {};
    return *found_;
}

HVAIMCPReply HVAIMCPReadReply(const QByteArray& body, bool eventStream, const QString& requestID, bool ended) {
    if (!eventStream) return Answer(fw::JSON::read(body), requestID);
    HVAIMCPReplyReader reader(requestID);
    const HVAIMCPReply reply = reader.append(body);
    return ended ? reader.finish() : reply;
}

}  // namespace hvai
