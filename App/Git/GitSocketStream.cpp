/*
 * Gives libgit2 a non-blocking TCP stream whose waits can be timed out or cancelled. NetworkScope
 * puts the running service in a thread-local, Init copies it into each new stream, and Connect,
 * Read and Write call Wait whenever the socket is not ready. A scope must therefore be open on the
 * same thread before the library creates the stream. Wait leaves the reason for a timeout or
 * cancel in a second thread-local, which StreamFailure must read before the scope ends, since the
 * destructor clears it.
 */
#include "App/Git/GitSocketStream.h"
#include "Platform/Foundation/Error.h"

#include "App/Git/FWKGitService.h"

#include <git2.h>
#include <git2/sys/stream.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace fwk::git {

namespace {

// Both limits are loaded as a wait begins, so a change affects the next wait and not one already
// running.
std::atomic<int> gConnectMs{15000};
std::atomic<int> gServerMs{30000};
thread_local FWKGitService* tCurrent = nullptr;
thread_local const char* tFailure = nullptr;  // a static text
// Upper bound on one poll, and so roughly the longest a cancel goes unnoticed during a wait.
constexpr int kSliceMs = 100;

struct SocketStream {
    // Must stay the first member: the library holds a pointer to it, and Self casts that pointer
    // straight back to SocketStream.
    git_stream parent;
    int fd = -1;
    std::string host;
    std::string port;
    FWKGitService* service = nullptr;
};

SocketStream* Self(git_stream* s) { return reinterpret_cast<SocketStream*>(s); }

// Waits for events on fd in short slices, watching the cancel flag.
// 1 ready, 0 time limit reached, -1 cancelled or failed (error set).
int Wait(SocketStream* s, short events, int limitMs, const char* timeoutText) {
    // Fixed once on the monotonic clock, so neither interrupted polls nor wall clock changes
    // stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (s->service && s->service->cancelled()) {
            tFailure = "操作已取消";
            git_error_set_str(GIT_ERROR_NET, tFailure);
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            tFailure = timeoutText;
            git_error_set_str(GIT_ERROR_NET, timeoutText);
            return 0;
        }
        pollfd p{s->fd, events, 0};
        // With 250 ms left the polls last about 100, 100 and 50 ms, and the cancel flag is looked
        // at before each.
        const int rc = ::poll(&p, 1, int(std::min<long long>(left, kSliceMs)));
        // Also reached on a socket error or hang-up; the caller's next socket call brings out the
        // actual error.
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) {
            git_error_set_str(GIT_ERROR_OS, fw::ErrnoText(errno).toUtf8().constData());
            return -1;
        }
    }
}

// Tries the resolved addresses in turn. A refused address moves on to the next, which gets a fresh
// time limit, while a timeout or cancel ends the whole attempt.
int Connect(git_stream* stream) {
    SocketStream* s = Self(stream);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(s->host.c_str(), s->port.c_str(), &hints, &list);
    if (gai != 0) {
        // The resolver's own words are English; the common answers get ours.
        const char* why = gai == EAI_NONAME   ? "找不到该主机名（未联网或地址无效）"
                          : gai == EAI_AGAIN  ? "域名解析暂时失败，请稍后重试"
                          : gai == EAI_FAIL   ? "域名解析失败"
                          : gai == EAI_SYSTEM ? nullptr
                                              : ::gai_strerror(gai);
        // For EAI_SYSTEM the reason is in errno, so it is copied at once into a buffer that
        // outlives the formatting below.
        const QByteArray system = gai == EAI_SYSTEM ? fw::ErrnoText(errno).toUtf8() : QByteArray();
        git_error_set(GIT_ERROR_NET, "无法解析服务器地址 %s：%s", s->host.c_str(), why ? why : system.constData());
        return -1;
    }
    int result = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking mode makes connect return EINPROGRESS at once, which leaves the waiting to
        // Wait. Close-on-exec keeps the descriptor out of programs started later.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Set before the connection is made because Wait polls s->fd.
        s->fd = fd;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            const int w = Wait(s, POLLOUT, gConnectMs.load(), "连接服务器超时");
            if (w == 1) {
                // A failed connection also makes the socket writable, so SO_ERROR decides whether
                // it succeeded.
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                rc = soError == 0 ? 0 : -1;
                if (soError) git_error_set(GIT_ERROR_NET, "无法连接服务器 %s：%s", s->host.c_str(), fw::ErrnoText(soError).toUtf8().constData());
            } else {
                ::close(fd);
                s->fd = -1;
                ::freeaddrinfo(list);
                return -1;
            }
        } else if (rc != 0) {
            git_error_set(GIT_ERROR_NET, "无法连接服务器 %s：%s", s->host.c_str(), fw::ErrnoText(errno).toUtf8().constData());
        }
        if (rc == 0) {
            result = 0;
            break;
        }
        ::close(fd);
        // Forgotten after closing, so a later Close cannot close an unrelated descriptor that
        // reused the number.
        s->fd = -1;
    }
    ::freeaddrinfo(list);
    return result;
}

// Receives first and waits only when nothing is there. It may return fewer bytes than asked, and 0
// means the server closed its side.
ssize_t Read(git_stream* stream, void* data, size_t len) {
    SocketStream* s = Self(stream);
    for (;;) {
        const ssize_t n = ::recv(s->fd, data, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            git_error_set_str(GIT_ERROR_NET, fw::ErrnoText(errno).toUtf8().constData());
            return -1;
        }
        // Each wait starts a full limit, so this bounds the server's silence and not the length of
        // the transfer.
        if (Wait(s, POLLIN, gServerMs.load(), "服务器响应超时") != 1) return -1;
    }
}

// Loops until everything is sent: if 1000 of 4096 bytes are taken, the next send starts at offset
// 1000 with 3096 left.
ssize_t Write(git_stream* stream, const char* data, size_t len, int /*flags*/) {
    SocketStream* s = Self(stream);
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process.
        const ssize_t n = ::send(s->fd, data + done, len - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            git_error_set_str(GIT_ERROR_NET, fw::ErrnoText(errno).toUtf8().constData());
            return -1;
        }
        if (Wait(s, POLLOUT, gServerMs.load(), "服务器响应超时") != 1) return -1;
    }
    return ssize_t(done);
}

// Can be called repeatedly, which Free relies on when the stream was closed before.
int Close(git_stream* stream) {
    SocketStream* s = Self(stream);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    return 0;
}

void Free(git_stream* stream) {
    Close(stream);
    delete Self(stream);
}

// Only allocates and fills in the callbacks; no socket exists until Connect runs.
int Init(git_stream** out, const char* host, const char* port) {
    auto* s = new SocketStream();
    s->parent.version = GIT_STREAM_VERSION;
    s->parent.connect = Connect;
    s->parent.read = Read;
    s->parent.write = Write;
    s->parent.close = Close;
    s->parent.free = Free;
    s->host = host ? host : "";
    s->port = port ? port : "";
    s->service = tCurrent;
    *out = &s->parent;
    return 0;
}

}  // namespace

void RegisterSocketStream() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_stream_registration reg{};
        reg.version = GIT_STREAM_VERSION;
        reg.init = Init;
        git_stream_register(GIT_STREAM_STANDARD, &reg);
    });
}

void SetNetworkTimeouts(int connectMs, int serverMs) {
    gConnectMs.store(connectMs);
    gServerMs.store(serverMs);
}

QString StreamFailure() { return tFailure ? QString::fromUtf8(tFailure) : QString(); }

// Remembers the outer scope's service so that scopes can nest, and drops any reason left by an
// earlier operation.
NetworkScope::NetworkScope(FWKGitService* service) : previous_(tCurrent) {
    tCurrent = service;
    tFailure = nullptr;
}
NetworkScope::~NetworkScope() {
    tCurrent = previous_;
    tFailure = nullptr;
}

}  // namespace fwk::git
