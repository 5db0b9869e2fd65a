#pragma once
// The records that cross the remote-access server and its strict HTTP/1.1
// request parser.
//
// Request record (LBRemoteRequest): {"method", "path" (target as received),
// "headers" (lower-case name -> trimmed value), "body" (bytes), "peer"}.
// Reply record (LBRemoteReply): {"status", "type", "body", "filePath",
// "headers"}; everything but "status" is optional.
#include <QByteArray>
#include <QVariantMap>

namespace lb {

using LBRemoteRequest = QVariantMap;
using LBRemoteReply = QVariantMap;

// Parses everything received so far on one connection. Returns a request
// with *complete true; nothing with *status 0 (wait for more bytes); or
// nothing with *status 400, 405, 413, 417 or 431 (refuse the request).
// *awaitsContinue is set while a valid head asked "Expect: 100-continue"
// and its body has not arrived yet: the client waits for an interim
// "100 Continue" before it sends the body.
LBRemoteRequest LBRemoteParseRequest(const QByteArray& bytes, bool* complete, unsigned* status,
                                     bool* awaitsContinue = nullptr);

// A JSON reply record: compact JSON body, "application/json; charset=utf-8".
LBRemoteReply LBRemoteResponse(int status, const QVariantMap& object);

}  // namespace lb
