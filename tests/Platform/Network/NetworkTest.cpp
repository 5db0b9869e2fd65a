/*
 * Drives a Listener and its Connections over real loopback sockets, with plain POSIX sockets as
 * the peer. Handlers run on a SerialQueue and hand results to the test thread through semaphores,
 * so a test waits for the signal before it reads what a handler wrote. Harness holds that shared
 * state and starts the listener; the tests then cover an echo round trip, refusals at create and
 * at bind, and cancelling. The last test forks a child that runs out of descriptors while the
 * parent connects to it.
 */
#include "Platform/Network/Network.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace fw;
using namespace fw::net;

namespace {

// Blocking connect to 127.0.0.1. The caller owns the returned descriptor and must close it; -1
// means that the connection was refused or failed, and nothing is left open.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The handlers write accepted and last on the queue. The test thread reads last after ready has
// been signalled, and goes through queue.sync to reach accepted.
struct Harness {
    SerialQueue queue{"test.network"};
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> accepted;
    DispatchSemaphore ready, connected;
    State last = State::Setup;

    // Returns void because ASSERT_TRUE needs it, so a failure here ends start but not the caller.
    // Handlers are set before the listener starts, so the first state change cannot be missed. The
    // wait ends at any state, Failed included, so callers check last themselves.
    void start(const Parameters& p) {
        Error error;
        listener = Listener::create(p, &error);
        ASSERT_TRUE(listener) << error.message.toStdString();
        listener->setQueue(queue);
        listener->setStateChangedHandler([this](State s, const Error*) {
            EXPECT_TRUE(queue.isCurrent());
            last = s;
            ready.signal();
        });
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> c) {
            EXPECT_TRUE(queue.isCurrent());
            accepted.push_back(c);
            connected.signal();
        });
        listener->start();
        ASSERT_TRUE(ready.wait(std::chrono::seconds(10)));
    }
    // Cancelling inside queue.sync keeps it from overlapping a handler on the same queue, as the
    // handlers use this object's members.
    ~Harness() {
        queue.sync([&] {
            if (listener) listener->cancel();
            for (auto& c : accepted) c->cancel();
            accepted.clear();
        });
    }
};

}  // namespace

TEST(Network, EchoOverLoopbackOnTheOwnersQueue) {
    Harness h;
    // Port 0 lets the system pick a free port; listener->port() gives the real one once the state
    // is Ready.
    h.start({"127.0.0.1", 0, std::nullopt, "1.2", {}});
    ASSERT_EQ(h.last, State::Ready);
    const int fd = connectTo(h.listener->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(h.connected.wait(std::chrono::seconds(10)));
    std::shared_ptr<Connection> c;
    h.queue.sync([&] { c = h.accepted.front(); });
    EXPECT_EQ(c->remoteHost(), "127.0.0.1");

    DispatchSemaphore done;
    QByteArray got;
    h.queue.sync([&] {
        c->setQueue(h.queue);
        c->start();
        // done is signalled from the send's completion, after got was written, so the test thread
        // may read got once the wait returns.
        c->receive(4096, [&](const QByteArray& data, bool, const Error*) {
            EXPECT_TRUE(h.queue.isCurrent());
            got = data;
            c->send("echo:" + data, [&](const Error* e) {
                EXPECT_EQ(e, nullptr);
                done.signal();
            });
        });
    });
    ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    ASSERT_TRUE(done.wait(std::chrono::seconds(10)));
    char buffer[16] = {};
    // 5 bytes of "echo:" and 4 of "ping" make 9. The zeroed 16-byte buffer leaves a terminator for
    // the string comparison.
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 9);
    EXPECT_STREQ(buffer, "echo:ping");
    EXPECT_EQ(got, "ping");

    // The peer closing ends the stream; cancel fails what is still pending.
    DispatchSemaphore ended, aborted;
    h.queue.sync([&] {
        c->receive(16, [&](const QByteArray& data, bool complete, const Error* e) {
            EXPECT_TRUE(data.isEmpty());
            EXPECT_TRUE(complete);
            EXPECT_EQ(e, nullptr);
            ended.signal();
        });
    });
    ::close(fd);
    ASSERT_TRUE(ended.wait(std::chrono::seconds(10)));
    h.queue.sync([&] {
        c->cancel();
        // Issued after cancel: the callback must still run, with an error, or the wait below times
        // out.
        c->receive(16, [&](const QByteArray&, bool, const Error* e) {
            EXPECT_NE(e, nullptr);
            aborted.signal();
        });
    });
    ASSERT_TRUE(aborted.wait(std::chrono::seconds(10)));
}

TEST(Network, RefusalsAtCreateAndBind) {
    Error error;
    EXPECT_FALSE(Listener::create({"::1", 0, std::nullopt, "1.2", {}}, &error));
    EXPECT_FALSE(Listener::create({"127.0.0.1", 0, TlsIdentity{"not der", "not a key"}, "1.2", {}}, &error));

    Harness first;
    first.start({"127.0.0.1", 0, std::nullopt, "1.2", {}});
    Harness second;
    // start asserts that create succeeded, so a port in use shows up later, as the Failed state.
    second.start({"127.0.0.1", first.listener->port(), std::nullopt, "1.2", {}});
    EXPECT_EQ(second.last, State::Failed);  // the port is taken
}

TEST(Network, CancelledListenerAcceptsNothing) {
    Harness h;
    h.start({"127.0.0.1", 0, std::nullopt, "1.2", {}});
    const quint16 port = h.listener->port();
    h.queue.sync([&] { h.listener->cancel(); });
    EXPECT_EQ(connectTo(port), -1);
}

// A flood of connections can use up the process's descriptors; the listener must neither burn a
// core while none is free nor stop serving once some are. The descriptor limit is process-wide,
// so the starved server runs in a forked child and the parent only connects to it.
TEST(Network, ListenerStarvedOfDescriptorsWaitsAndServesAgain) {
    // report carries the port and then any failure text from child to parent; go carries one byte
    // back once the clients are connected.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(go[1]);
        // The port goes first (0 when the server never came up), then any failure.
        bool portSent = false;
        auto sendPort = [&](quint16 port) {
            [[maybe_unused]] auto n = ::write(report[1], &port, sizeof port);
            portSent = true;
        };
        // The parent reads a port first whatever happens, so a failure before the port was sent
        // puts a 0 ahead of its text.
        auto fail = [&](const std::string& why) {
            if (!portSent) sendPort(0);
            [[maybe_unused]] auto n = ::write(report[1], why.data(), why.size());
            ::_exit(1);
        };
        Harness h;
        h.start({"127.0.0.1", 0, std::nullopt, "1.2", {}});
        if (!h.listener || h.last != State::Ready) fail("listener not ready");
        const quint16 port = h.listener->port();

        // Take every descriptor the lowered limit leaves.
        const int probe = ::dup(0);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // dup returns the lowest free number, so with probe = 20 the limit is 36 and at most
        // descriptors 20 to 35 can still be opened.
        limit.rlim_cur = rlim_t(probe) + 16;
        ::close(probe);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit failed");
        std::vector<int> fillers;
        for (int f; (f = ::dup(0)) >= 0;) fillers.push_back(f);

        sendPort(port);
        char byte;
        if (::read(go[0], &byte, 1) != 1) fail("parent gone");  // the parent has connected

        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto cpuMs = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            // User plus system time in milliseconds: 120000 µs of user and 30000 µs of system time
            // give 150. A loop spinning on one core would come near 1000 in the measured second,
            // far over the 250 allowed.
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
        };
        const double before = cpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double burnt = cpuMs() - before;
        if (burnt > 250) fail("starved listener burnt " + std::to_string(int(burnt)) + " ms of CPU in 1 s");

        for (int f : fillers) ::close(f);
        if (!h.connected.wait(std::chrono::seconds(10))) fail("no connection accepted once descriptors were free");
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    quint16 port = 0;
    ASSERT_EQ(::read(report[0], &port, sizeof port), ssize_t(sizeof port));
    std::vector<int> clients;
    if (port != 0) {
        // The kernel completes these connections in the listen backlog, so they succeed although
        // the child has no descriptor to accept them with.
        for (int i = 0; i < 3; ++i) {
            const int fd = connectTo(port);
            EXPECT_GE(fd, 0);
            clients.push_back(fd);
        }
        EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
    std::string why;
    char buffer[256];
    // Reads until end of file, which comes when the child exits, because the parent has closed its
    // own copy of the write end.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) why.append(buffer, size_t(got));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
    for (int fd : clients) ::close(fd);
    ::close(report[0]);
    ::close(go[1]);
}
