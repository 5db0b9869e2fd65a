// The browser API of remote access over loopback HTTPS: a paired browser
// lists a project of 2000 files ("tree", submitted and polled as a job) and
// downloads a 64 MiB file through a download link. The client is libcurl
// with one connection handle; the service runs in this process, its main
// queue pumped while a request is in flight.
#include "App/Remote/LBRemoteService.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"
#include "tests/App/Remote/RemoteTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <thread>


using namespace lb;

namespace {

// Measures the service end to end, with server and client in one process. Each benchmark calls
// S(), which on first use writes the project, starts the service, pairs the browser and obtains
// the download link; later calls share that state. Browser::request sends every call through
// offMain, so the main thread keeps serving the queue, and Browser::job builds submit-and-poll on
// top of it. If a setup step fails, ok stays false and the benchmarks skip. The size here is 64 <<
// 20 = 67108864 bytes, and the download must match it exactly.
constexpr qint64 kBigFile = 64ll << 20;

// One folder for the whole process, created at the first call, which main makes before anything
// else.
QTemporaryDir* Home() {
    static QTemporaryDir dir;
    return &dir;
}

// Runs a blocking call on a thread of its own while this thread serves the
// main queue the service hops through.
template <class F>
auto offMain(F f) {
    // The worker writes result before it sets done, and join() comes before the read, so the
    // caller gets the finished value. The result type must be default constructible.
    decltype(f()) result{};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = f();
        done = true;
    });
    while (!done) {
        fw::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    worker.join();
    return result;
}

// A status of 0 means no response came. After a counting request body stays empty and bytes holds
// the size; otherwise bytes is the body's length.
struct Reply {
    long status = 0;
    QByteArray body, head;
    qint64 bytes = 0;
};

// Serves both headers and bodies. libcurl takes a return value other than the size it passed as an
// error and aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<QByteArray*>(out)->append(data, qsizetype(size * count));
    return size * count;
}

size_t count(char*, size_t size, size_t n, void* out) {
    *static_cast<qint64*>(out) += qint64(size * n);
    return size * n;
}

// Owns one curl handle for all its requests, so a connection can be reused between them. S() fills
// base first, then cookie, then csrf, as the pairing proceeds.
class Browser {
public:
    Browser() : curl_(curl_easy_init()) {}
    ~Browser() { curl_easy_cleanup(curl_); }
    QString base, cookie, csrf;

    // A request with the browser's cookie, origin and CSRF header; a
    // counting body discards what it receives.
    Reply request(const QString& path, const QByteArray& json = {}, bool countOnly = false) {
        Reply r;
        // Clears the options of the last request, such as its POST body, yet keeps open
        // connections and the TLS session cache.
        curl_easy_reset(curl_);
        const QByteArray url = (base + path).toUtf8();
        curl_easy_setopt(curl_, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);  // the service's own self-signed certificate
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_slist* headers = nullptr;
        const QByteArray origin = "Origin: " + base.toUtf8(), cookieLine = "Cookie: " + cookie.toUtf8(),
                         csrfLine = "x-lumbra-csrf: " + csrf.toUtf8();
        headers = curl_slist_append(headers, origin.constData());
        if (!cookie.isEmpty()) headers = curl_slist_append(headers, cookieLine.constData());
        if (!csrf.isEmpty()) headers = curl_slist_append(headers, csrfLine.constData());
        // A null array means GET, any other a POST, even an empty one. libcurl does not copy
        // POSTFIELDS, so json has to outlive the transfer, which it does here.
        if (!json.isNull()) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, json.constData());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, long(json.size()));
        }
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.head);
        if (countOnly) {
            curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, count);
            curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.bytes);
        } else {
            curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
        }
        // The curl result is not kept: a failure shows as status 0 or as too few bytes. The header
        // list may be freed only after this returns.
        offMain([&] { return curl_easy_perform(curl_); });
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_slist_free_all(headers);
        if (!countOnly) r.bytes = r.body.size();
        return r;
    }
    // A workspace job to its end; its result.
    QVariantMap job(const QVariantMap& body) {
        QVariantMap view = fw::JSON::read(request("/api/v1/workspace", fw::JSON::write(body)).body).toMap().value("data").toMap();
        const QByteArray poll = fw::JSON::write(QVariantMap{{"id", view.value("id")}});
        // Polls without a pause, so no sleep interval is added to the measured time. Any state but
        // "running", a missing one included, ends the loop.
        while (view.value("state").toString() == "running")
            view = fw::JSON::read(request("/api/v1/jobs/get", poll).body).toMap().value("data").toMap();
        return view.value("result").toMap();
    }

private:
    CURL* curl_;
};

struct Setup {
    QString project;
    std::unique_ptr<LBRemoteService> service;
    Browser browser;
    QString downloadURL;
    bool ok = false;
};

// The steps depend on each other: a running service gives the URL and code, pairing gives the
// cookie, approval comes before the CSRF value is read, and the download job is sent with both. An
// early return leaves ok false but service already set.
Setup& S() {
    static Setup s = [] {
        Setup s;
        s.project = Home()->filePath("Documents/Projects/Big");
        // 40 folders of 49 files: 2000 listed entries with the folders.
        for (int folder = 0; folder < 40; ++folder) {
            const QString group = s.project + QString("/Sources/Group%1").arg(folder);
            fw::Files::createDirectories(group);
            for (int file = 0; file < 49; ++file)
                fw::Files::writeAtomically(group + QString("/File%1.m").arg(file), "int x;\n");
        }
        QFile big(s.project + "/Assets.bin");
        big.open(QIODevice::WriteOnly);
        big.write(QByteArray(kBigFile, 'a'));
        big.close();

        LBRemoteService::Options options;
        options.devicesPath = Home()->filePath("support/devices.json");
        LBRemoteService::Environment env;
        env.appActive = [] { return true; };
        env.address = [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); };
        const QString root = s.project;
        env.projects = [root] { return QVariantList{QVariantMap{{"id", "P1"}, {"name", "Big"}, {"root", root}}}; };
        s.service = std::make_unique<LBRemoteService>(options, env);
        const unsigned port = remote_test::freePort();
        s.service->setPort(port);
        s.service->start();
        // Waits at most 1000 steps of 10 ms, about 10 seconds, draining the main queue in each.
        for (int i = 0; i < 1000 && s.service->localState().value("state").toString() != "running"; ++i) {
            fw::drainMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const QVariantMap state = s.service->localState();
        if (state.value("state").toString() != "running") return s;
        s.browser.base = state.value("url").toString();
        const QByteArray pair = fw::JSON::write(QVariantMap{{"code", state.value("code")}, {"name", "bench"}, {"workspace", true}});
        const Reply paired = s.browser.request("/api/v1/pair", pair);
        for (const QByteArray& line : paired.head.split('\n'))
            if (line.toLower().startsWith("set-cookie:")) s.browser.cookie = QString::fromLatin1(line.mid(11).trimmed()).section(';', 0, 0);
        for (int i = 0; i < 500 && s.service->localState().value("pending").toList().isEmpty(); ++i) {
            fw::drainMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const QVariantList pending = s.service->localState().value("pending").toList();
        if (pending.isEmpty()) return s;
        s.service->approve(pending[0].toMap().value("id").toString(), true);
        // A fixed half second of draining, 50 steps of 10 ms, lets work queued by the approval run
        // before the next request.
        for (int i = 0; i < 50; ++i) {
            fw::drainMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        s.browser.csrf = fw::JSON::read(s.browser.request("/api/v1/status").body).toMap().value("session").toMap().value("csrf").toString();
        // The url from the job's result is used as a path: request() puts base in front of it.
        s.downloadURL = s.browser.job({{"action", "download"}, {"projectID", "P1"}, {"arguments", QVariantMap{{"path", "Assets.bin"}}}})
                            .value("url")
                            .toString();
        s.ok = !s.browser.csrf.isEmpty() && !s.downloadURL.isEmpty();
        return s;
    }();
    return s;
}

void BM_RemoteTreeListing(benchmark::State& state) {
    Setup& s = S();
    if (!s.ok) return state.SkipWithError("the service did not start or pair");
    qint64 entries = 0;
    for (auto _ : state) {
        const QVariantMap result = s.browser.job({{"action", "tree"}, {"projectID", "P1"}});
        entries = result.value("entries").toList().size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = double(entries);
    state.SetItemsProcessed(state.iterations() * entries);
}
// Wall-clock time is used because the work is spread over other threads, while the main thread's
// CPU time would mostly show the pumping loop in offMain.
BENCHMARK(BM_RemoteTreeListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteDownload(benchmark::State& state) {
    Setup& s = S();
    if (!s.ok) return state.SkipWithError("the service did not start or pair");
    for (auto _ : state) {
        const Reply r = s.browser.request(s.downloadURL, QByteArray(), true);
        // Without this check a refused or cut-off download would count as a very fast one.
        if (r.status != 200 || r.bytes != kBigFile) return state.SkipWithError("download incomplete");
    }
    state.SetBytesProcessed(state.iterations() * kBigFile);
}
BENCHMARK(BM_RemoteDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Set before the application object and the service exist, so whatever they look up under this
    // variable lands in the temporary folder. The defaults and the secret store are likewise
    // replaced before S() builds the service.
    qputenv("FERNWICK_HOME", Home()->path().toUtf8());
    QCoreApplication app(argc, argv);
    fw::Defaults::resetStandardForTesting();
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // service is set even when pairing failed, so the pointer is valid here. If no benchmark ran,
    // this call performs the setup first. Stopping here happens while app still exists.
    S().service->stop();
    return 0;
}
