// The remote-access HTTP request parser, the router and the WebDAV answers
// for what it accepts: any bytes give a request, a wait or a refusal; the
// router answers every request without pairing with a refusal or a public
// page; a WebDAV request never touches anything outside the shared folder.
#include "App/Remote/LBRemoteRequest.h"
#include "App/Remote/LBRemoteService.h"
#include "App/Remote/LBRemoteWebDAV.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool complete = false;
    unsigned status = 0;
    const lb::LBRemoteRequest request = lb::LBRemoteParseRequest(fuzz::bytes(data, size), &complete, &status);
    if (complete && status != 0 && status != 200) fuzz::fail("a complete request with a refusal");
    if (!complete) {
        if (status != 0 && status != 400 && status != 405 && status != 413 && status != 431)
            fuzz::fail("an unknown refusal");
        return 0;
    }
    static lb::LBRemoteService* service = [] {
        (void)fuzz::scratch();  // the service's files go to the scratch home
        lb::LBRemoteService::Environment environment;
        environment.appActive = [] { return true; };
        environment.protectedDataAvailable = [] { return true; };
        return new lb::LBRemoteService(lb::LBRemoteService::Options{}, environment);
    }();
    lb::LBRemoteRequest routed = request;
    routed.insert(QStringLiteral("peer"), QStringLiteral("127.0.0.1"));
    const int answer = service->handle(routed).value(QStringLiteral("status")).toInt();
    if (answer < 100 || answer > 599) fuzz::fail("the router answered without a status");

    const QString base = fuzz::scratch() + QStringLiteral("/dav");
    const QString root = base + QStringLiteral("/a/b/project");
    static bool made = false;
    if (!made) {
        QDir().mkpath(root + QStringLiteral("/Sources"));
        QFile f(root + QStringLiteral("/Sources/Tweak.x"));
        if (!f.open(QIODevice::WriteOnly)) std::abort();
        f.write("%hook SpringBoard\n%end\n");
        made = true;
    }
    QStringList outside;
    for (const QString& entry : fuzz::tree(base))
        if (!entry.startsWith(QLatin1String("a/b/project"))) outside << entry;
    static lb::LBRemoteWebDAV dav;
    for (bool readOnly : {true, false}) {
        (void)dav.respond(request, root, readOnly, QStringLiteral("http://127.0.0.1:8788"));
        QStringList now;
        for (const QString& entry : fuzz::tree(base))
            if (!entry.startsWith(QLatin1String("a/b/project"))) now << entry;
        if (now != outside) fuzz::fail("a WebDAV request wrote outside the shared folder");
    }
    return 0;
}
