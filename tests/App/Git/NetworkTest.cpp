#include "GitTestSupport.h"

#include "App/Git/GitSocketStream.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace fwk;
using namespace gittest;

namespace {

const QString kAuthText =
    "认证未通过。请检查当前仓库使用的账号、PAT 是否过期，以及令牌是否包含此仓库的 Contents 读写权限。";

int ListenOn(const char* address, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts connections and never answers: the kernel completes the
// connection, then every read waits.
struct SilentServer {
    SilentServer() { fd = ListenOn("127.0.0.1", &port); }
    ~SilentServer() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// A small HTTP server that answers every request with 401 (asking for
// basic authentication) or with a redirect, and records the request heads.
class HttpServer {
public:
    explicit HttpServer(QByteArray redirect = {}) : redirect_(std::move(redirect)) {
        fd_ = ListenOn("127.0.0.1", &port);
        thread_ = std::thread([this] { run(); });
    }
    ~HttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    QList<QByteArray> heads() {
        std::lock_guard<std::mutex> l(mu_);
        return heads_;
    }
    int authorizations() {
        int n = 0;
        for (const QByteArray& h : heads())
            if (h.toLower().contains("\r\nauthorization:")) ++n;
        return n;
    }
    int port = 0;

private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            QByteArray head;
            char buf[4096];
            while (!head.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, n);
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                heads_.append(head);
            }
            const QByteArray reply =
                redirect_.isEmpty()
                    ? QByteArray("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n")
                    : "HTTP/1.1 302 Found\r\nLocation: " + redirect_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    QByteArray redirect_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    QList<QByteArray> heads_;
};

class NetworkTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        FWKGitService::setLocalRemotesAllowedForTesting(true);
        initWith({{"a.m", "a\n"}});
        bare = remoteDir.path() + "/remote.git";
        ASSERT_EQ(RunGit(remoteDir.path(), {"init", "-q", "--bare", "-b", "main", bare}).code, 0);
        url = "file://" + bare;
    }
    void TearDown() override {
        git::SetNetworkTimeouts(15000, 30000);
        ProjectTest::TearDown();
    }
    // Another clone of the remote that commits and pushes a file.
    void pushFromElsewhere(const QString& file, const QByteArray& content) {
        QTemporaryDir other;
        const QString w = other.path() + "/w";
        ASSERT_EQ(RunGit(other.path(), {"clone", "-q", url, w}).code, 0);
        Write(w + "/" + file, content);
        ASSERT_EQ(RunGit(w, {"add", "-A"}).code, 0);
        ASSERT_EQ(RunGit(w, {"commit", "-q", "-m", "elsewhere"}).code, 0);
        ASSERT_EQ(RunGit(w, {"push", "-q", "origin", "HEAD"}).code, 0);
    }
    bool run(const QString& op, fw::Error* e) { return service.network(op, "A", "a@example.com", e); }

    QTemporaryDir remoteDir;
    QString bare, url;
};

TEST_F(NetworkTest, PushPublishesAndTracks) {
    fw::Error e;
    EXPECT_FALSE(run("push", &e));  // no origin yet
    EXPECT_TRUE(e.message.startsWith("Git (")) << e.message.toStdString();
    ASSERT_TRUE(service.setRemote(url, &e));
    ASSERT_TRUE(run("push", &e)) << e.describe().toStdString();
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), GitOut(root, {"rev-parse", "HEAD"}));
    const auto st = service.status(&e);
    EXPECT_EQ(fw::Str(*st, "upstream"), "origin/main");
    EXPECT_EQ(fw::Str(*st, "relation"), "related");
    EXPECT_EQ(fw::Str(*st, "remote"), url);
    EXPECT_EQ(fw::Str(*st, "pushTarget"), "main");

    // A branch that tracks another remote is not pushed.
    ASSERT_EQ(RunGit(root, {"remote", "add", "mirror", url}).code, 0);
    ASSERT_EQ(RunGit(root, {"fetch", "-q", "mirror"}).code, 0);
    ASSERT_EQ(RunGit(root, {"branch", "-q", "-u", "mirror/main"}).code, 0);
    EXPECT_FALSE(run("push", &e));
    EXPECT_EQ(e.message, "当前跟踪其他远程，请先选择 origin 的目标分支。");

    ASSERT_EQ(RunGit(root, {"checkout", "-q", "--detach"}).code, 0);
    EXPECT_FALSE(run("push", &e));
    EXPECT_EQ(e.message, "当前处于分离 HEAD，请先创建并切换到本地分支。");
}

TEST_F(NetworkTest, NonFastForwardAndPullRules) {
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e));
    ASSERT_TRUE(run("push", &e));
    pushFromElsewhere("b.m", "b\n");
    write("a.m", "local change\n");
    commitAll("local");
    EXPECT_FALSE(run("push", &e));
    EXPECT_TRUE(e.message.startsWith("远端有本机尚未合入的提交。")) << e.message.toStdString();

    write("untracked.m", "u");
    ASSERT_EQ(RunGit(root, {"config", "remote.origin.url", "file:///nonexistent/remote.git"}).code, 0);
    EXPECT_FALSE(run("pull", &e));
    EXPECT_EQ(e.message, "工作区或暂存区有修改，请先提交后再切换、拉取或合并。");
    ASSERT_EQ(RunGit(root, {"config", "remote.origin.url", url}).code, 0);
    ASSERT_TRUE(QFile::remove(path("untracked.m")));

    // Sync: fetch, pull (a real merge, left for the user), no push.
    EXPECT_FALSE(run("sync", &e));
    EXPECT_TRUE(e.message.startsWith("远端内容已拉取，正在合并。")) << e.message.toStdString();
    EXPECT_EQ(read("b.m"), "b\n");
    EXPECT_TRUE(fw::Flag(*service.status(nullptr), "merging"));
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_EQ(e.message, "请先完成或中止合并。");
    ASSERT_FALSE(service.commit("merge", "A", "a@x", &e).isEmpty()) << e.describe().toStdString();
    ASSERT_TRUE(run("sync", &e)) << e.describe().toStdString();
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), GitOut(root, {"rev-parse", "HEAD"}));
}

TEST_F(NetworkTest, SyncStepsAndFetchBookkeeping) {
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e));
    // No upstream, no remote branch: fetch then publish.
    ASSERT_TRUE(run("sync", &e)) << e.describe().toStdString();
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), GitOut(root, {"rev-parse", "HEAD"}));

    pushFromElsewhere("c.m", "c\n");
    write("dirty.m", "d");
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_FALSE(run("sync", &e));
    EXPECT_EQ(e.message, "先保存本机版本：当前有未提交的修改。返回文件列表查看并提交后，再同步。");
    const auto st = service.status(&e);
    EXPECT_GE(fw::Int(*st, "lastFetch"), before);
    EXPECT_EQ(fw::Int(*st, "behind"), 1);
    EXPECT_EQ(GitOut(root, {"reflog", "-1", "--format=%gs", "refs/remotes/origin/main"}), "Lumbra fetch");

    // Remote branches that went away are pruned.
    ASSERT_EQ(RunGit(bare, {"branch", "gone", "main"}).code, 0);
    ASSERT_TRUE(run("fetch", &e));
    EXPECT_EQ(RunGit(root, {"rev-parse", "-q", "--verify", "refs/remotes/origin/gone"}).code, 0);
    ASSERT_EQ(RunGit(bare, {"branch", "-D", "gone"}).code, 0);
    ASSERT_TRUE(run("fetch", &e));
    EXPECT_NE(RunGit(root, {"rev-parse", "-q", "--verify", "refs/remotes/origin/gone"}).code, 0);

    // Behind only: pull fast-forwards.
    ASSERT_TRUE(QFile::remove(path("dirty.m")));
    ASSERT_TRUE(run("pull", &e)) << e.describe().toStdString();
    EXPECT_EQ(read("c.m"), "c\n");
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD"}), GitOut(bare, {"rev-parse", "main"}));
}

TEST_F(NetworkTest, CloneWithProgressAndExistingTarget) {
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e));
    ASSERT_TRUE(run("push", &e));
    const QString target = tmp.path() + "/Cloned";
    FWKGitService cloner(target);
    std::vector<std::pair<QString, double>> reports;
    cloner.setProgress([&](const QString& text, double f) { reports.emplace_back(text, f); });
    ASSERT_TRUE(cloner.cloneURL(url, &e)) << e.describe().toStdString();
    EXPECT_EQ(Read(target + "/a.m"), "a\n");
    ASSERT_FALSE(reports.empty());
    bool receivedAll = false, wroteAll = false;
    for (const auto& [text, f] : reports) {
        if (text.startsWith("接收对象 ") && f == 1.0) receivedAll = true;
        if (text.startsWith("写入文件 ") && f == 1.0) wroteAll = true;
    }
    EXPECT_TRUE(receivedAll);
    EXPECT_TRUE(wroteAll);
    EXPECT_FALSE(cloner.cloneURL(url, &e));
    EXPECT_EQ(e.message, "克隆目标已存在，请选择新的项目名称。");

    FWKGitService::setLocalRemotesAllowedForTesting(false);
    FWKGitService strict(tmp.path() + "/Strict");
    EXPECT_FALSE(strict.cloneURL(url, &e));
    EXPECT_TRUE(e.message.startsWith("请填写 HTTPS 仓库地址"));
    EXPECT_FALSE(strict.cloneURL("https://user:tok@example.com/r.git", &e));
    EXPECT_EQ(e.message, "请把用户名和令牌填写在认证设置中，仓库地址不携带凭据。");
    // A host that does not resolve is said in the app's words, not the
    // resolver's English.
    EXPECT_FALSE(strict.cloneURL("https://repo.invalid/r.git", &e));
    EXPECT_TRUE(e.message.contains("无法解析服务器地址 repo.invalid：")) << e.message.toStdString();
    EXPECT_FALSE(e.message.contains("Name or service not known")) << e.message.toStdString();
    EXPECT_FALSE(QFile::exists(tmp.path() + "/Strict"));
}

TEST_F(NetworkTest, SilentServerTimesOutAndCancelEndsTheClone) {
    SilentServer silent;
    ASSERT_GE(silent.fd, 0);
    const QString silentURL = QString("git://127.0.0.1:%1/repo.git").arg(silent.port);
    fw::Error e;
    ASSERT_TRUE(service.setRemote(silentURL, &e)) << e.describe().toStdString();
    git::SetNetworkTimeouts(2000, 300);
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_TRUE(e.message.contains("服务器响应超时")) << e.message.toStdString();

    // The TLS layer of https:// remotes runs on the same stream.
    ASSERT_TRUE(service.setRemote(QString("https://127.0.0.1:%1/repo.git").arg(silent.port), &e));
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_TRUE(e.message.contains("服务器响应超时")) << e.message.toStdString();

    // A cancel while the server is silent ends the clone and removes the folder.
    git::SetNetworkTimeouts(15000, 30000);
    const QString target = tmp.path() + "/Half";
    FWKGitService cloner(target);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cloner.setCancelled(true);
    });
    EXPECT_FALSE(cloner.cloneURL(silentURL, &e));
    canceller.join();
    EXPECT_EQ(e.message, "克隆已取消，未保留半成品项目。");
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(NetworkTest, ServerRefusalIsReported) {
    // git daemon runs the remote's hooks; this one refuses every update.
    Write(bare + "/hooks/pre-receive", "#!/bin/sh\necho protected >&2\nexit 1\n", 0755);
    ASSERT_EQ(RunGit(bare, {"config", "daemon.receivepack", "true"}).code, 0);
    int port = 0;
    const int probe = ListenOn("127.0.0.1", &port);
    ::close(probe);
    QProcess daemon;
    daemon.start("git", {"daemon", "--reuseaddr", "--listen=127.0.0.1", QString("--port=%1").arg(port),
                         "--base-path=" + remoteDir.path(), "--export-all", "--enable=receive-pack", remoteDir.path()});
    ASSERT_TRUE(daemon.waitForStarted());
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", quint16(port));
        up = s.waitForConnected(100);
        if (!up) QThread::msleep(50);
    }
    ASSERT_TRUE(up);
    fw::Error e;
    ASSERT_TRUE(service.setRemote(QString("git://127.0.0.1:%1/remote.git").arg(port), &e));
    EXPECT_FALSE(run("push", &e));
    EXPECT_TRUE(e.message.startsWith("服务器拒绝推送：refs/heads/main：")) << e.message.toStdString();
    EXPECT_EQ(fw::Str(*service.status(nullptr), "upstream"), "");
    daemon.terminate();
    daemon.waitForFinished(5000);
}

TEST_F(NetworkTest, CredentialsAreLimitedAndBoundToTheOrigin) {
    HttpServer server;
    const QString httpURL = QString("http://127.0.0.1:%1/repo.git").arg(server.port);
    fw::Error e;
    ASSERT_TRUE(service.setRemote(httpURL, &e));
    // No token: nothing is sent.
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_EQ(e.message, kAuthText);
    EXPECT_EQ(server.authorizations(), 0);

    // A stored token is offered twice, then the operation gives up.
    ASSERT_TRUE(FWKGitService::saveCredentialForURL(httpURL, "me", "tok", &e)) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*service.status(nullptr), "authUsername"), "me");
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_EQ(e.message, kAuthText);
    EXPECT_EQ(server.authorizations(), 2);
    EXPECT_TRUE(server.heads().last().contains("Authorization: Basic " + QByteArray("me:tok").toBase64()));

    // A redirect to another origin gets no token.
    HttpServer elsewhere;
    HttpServer redirecting(QString("http://localhost:%1/repo.git/info/refs?service=git-upload-pack")
                               .arg(elsewhere.port)
                               .toUtf8());
    const QString redirectURL = QString("http://127.0.0.1:%1/repo.git").arg(redirecting.port);
    ASSERT_TRUE(FWKGitService::saveCredentialForURL(redirectURL, "me", "tok", &e));
    ASSERT_TRUE(service.setRemote(redirectURL, &e));
    EXPECT_FALSE(run("fetch", &e));
    EXPECT_EQ(e.message, kAuthText);
    EXPECT_FALSE(elsewhere.heads().isEmpty());
    EXPECT_EQ(elsewhere.authorizations(), 0);
}

}  // namespace
