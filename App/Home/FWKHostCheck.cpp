#include "App/Home/FWKHostCheck.h"

#include "Platform/Foundation/Dispatch.h"

#include <QHash>
#include <QPointer>

#include <netdb.h>
#include <sys/socket.h>

namespace {

QHash<QString, FWKHostState>& answers() {
    static QHash<QString, FWKHostState> known;
    return known;
}

bool resolves(const QByteArray& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (list) ::freeaddrinfo(list);
    return status == 0;
}

}  // namespace

FWKHostState FWKHostStateOf(const QString& host) {
    if (host.isEmpty()) return FWKHostState::Resolves;
    return answers().value(host.toLower(), FWKHostState::Unknown);
}

void FWKCheckHost(const QString& host, QObject* context, std::function<void(FWKHostState)> done) {
    const QString key = host.toLower();
    if (key.isEmpty()) {
        if (done) done(FWKHostState::Resolves);
        return;
    }
    QPointer<QObject> guard(context);
    const bool hadContext = context != nullptr;
    fw::DispatchQueue::global(fw::QoS::Utility).async([key, guard, hadContext, done] {
        const FWKHostState state = resolves(key.toUtf8()) ? FWKHostState::Resolves : FWKHostState::Unresolvable;
        fw::DispatchQueue::main().async([key, guard, hadContext, done, state] {
            answers().insert(key, state);
            if (done && (!hadContext || guard)) done(state);
        });
    });
}

QString FWKHostUnavailableText(const QString& host) {
    return QStringLiteral("本机无法解析 %1（未联网或地址无效）").arg(host);
}
