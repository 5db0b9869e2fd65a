#include "Platform/Network/Network.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fw;
using namespace fw::net;

namespace {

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

struct Harness {
    SerialQueue queue{"test.network"};
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> accepted;
    DispatchSemaphore ready, connected;
    State last = State::Setup;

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
