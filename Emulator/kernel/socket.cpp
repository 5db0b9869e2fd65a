// Guest sockets over host sockets: IPv4 and IPv6 stream and datagram
// sockets, local sockets (unnamed pairs, names in the guest file system and
// abstract names). A guest socket is a host socket
// descriptor behind the host-file descriptor operations, so reading,
// writing, polling and flags work as for pipes. The address layouts and the
// option numbers of aarch64 Linux are the host's own (both use the generic
// definitions). Control messages are the host's own too, except that
// descriptors and credentials are guest things: they travel as tokens (see
// "passing descriptors and credentials").
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sys/stat.h>
#include <time.h>
#include <vector>
#include <mutex>
#include <new>
#include <string>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/socket.h"
#include "Emulator/kernel/task.h"

int (*ziv_connect_policy)(const struct sockaddr* addr, socklen_t len) = nullptr;
void (*ziv_listener_hook)(uint64_t job, int host_fd, int port, bool active) = nullptr;
int (*ziv_loopback_policy)(int port, int type) = nullptr;

namespace {

constexpr int kMaxAddr = 128;
constexpr size_t kMaxDatagram = 1u << 20;
constexpr int SOCK_TYPE_MASK = 0xf;
constexpr int SOCK_NONBLOCK_ = 04000, SOCK_CLOEXEC_ = 02000000;
constexpr int SO_RCVTIMEO_OLD_ = 20, SO_RCVTIMEO_NEW_ = 66;

bool is_socket(struct fd* f) {
    return f && f->ops == &hostfs_fdops && (f->stat.mode & guest::S_IFMT_) == guest::S_IFSOCK_;
}

// The host descriptor of a guest socket, or a negative error.
int host_of(int fdn, fd_ref& ref) {
    if (!ref.p) ref.p = f_get(fdn);  // one reference per call, however it is asked
    if (!ref.p) return -EBADF;
    if (!is_socket(ref.p)) return -ENOTSOCK;
    return ref.p->real_fd;
}

// A receive timeout that never waits (a negative time).
constexpr int64_t kNoWait = -1;

int64_t recv_timeout_of(struct fd* f) { return __atomic_load_n(&f->inet.recv_timeout, __ATOMIC_RELAXED); }

// A new guest socket over `host`, with the receive timeout it starts with.
int install(int host, int flags, int64_t recv_timeout = 0) {
    struct fd* f = adhoc_fd_create(&hostfs_fdops);
    if (!f) {
        close(host);
        return -ENOMEM;
    }
    f->real_fd = host;
    f->inet.recv_timeout = recv_timeout;
    f->stat.mode = guest::S_IFSOCK_ | 0777;
    adhoc_take_host_identity(f);
    f->type = (uint16_t)guest::S_IFSOCK_;
    f->flags = guest::O_RDWR_;
    int oflags = 0;
    if (flags & SOCK_CLOEXEC_) oflags |= guest::O_CLOEXEC_;
    if (flags & SOCK_NONBLOCK_) oflags |= guest::O_NONBLOCK_;
    return f_install(f, oflags);
}

int read_addr(uint64_t addr, int64_t len, struct sockaddr_storage* out, socklen_t* out_len) {
    if (len < 0 || len > kMaxAddr) return -EINVAL;
    memset(out, 0, sizeof(*out));
    if (len && user_read(addr, out, (size_t)len)) return -EFAULT;
    *out_len = (socklen_t)len;
    return 0;
}

// Writes a host address back the way the guest asked for it (truncated to
// its buffer, the full length reported).
int write_addr(uint64_t addr, uint64_t len_addr, const struct sockaddr_storage* a, socklen_t alen) {
    if (!addr || !len_addr) return 0;
    uint32_t cap;
    if (user_read(len_addr, &cap, 4)) return -EFAULT;
    if ((int32_t)cap < 0) return -EINVAL;
    socklen_t n = alen < cap ? alen : cap;
    if (n && user_write(addr, a, n)) return -EFAULT;
    uint32_t full = alen;
    return user_write(len_addr, &full, 4) ? -EFAULT : 0;
}

// ---- ports guest sockets hold ----
// A guest reaches its own servers on the loopback; other host services
// there only as ziv_loopback_policy allows. Ports are kept per type (TCP
// and UDP ports are separate).

struct held_ports {
    std::mutex mu;
    std::multiset<std::pair<int, int>> held;  // (type, port)
};
held_ports& ports() {
    static held_ports* p = new held_ports;  // lives for the process
    return *p;
}

int type_of(int host) {
    int type = 0;
    socklen_t tlen = sizeof(type);
    return getsockopt(host, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 ? type : 0;
}

int port_of(int host);

// After a bind or listen: the socket holds its port.
void hold_port(struct fd* f, int host) {
    if (__atomic_load_n(&f->inet.held_port, __ATOMIC_ACQUIRE)) return;
    const int port = port_of(host), type = type_of(host);
    if (port <= 0 || !type) return;
    held_ports& p = ports();
    std::lock_guard<std::mutex> g(p.mu);
    if (f->inet.held_port) return;
    f->inet.held_type = type;
    __atomic_store_n(&f->inet.held_port, port, __ATOMIC_RELEASE);
    p.held.insert({type, port});
}

void release_port(struct fd* f) {
    held_ports& p = ports();
    std::lock_guard<std::mutex> g(p.mu);
    if (!f->inet.held_port) return;
    auto it = p.held.find({f->inet.held_type, f->inet.held_port});
    if (it != p.held.end()) p.held.erase(it);
    f->inet.held_port = 0;
}

bool guest_holds(int type, int port) {
    held_ports& p = ports();
    std::lock_guard<std::mutex> g(p.mu);
    return p.held.count({type, port}) != 0;
}

// Every guest connect asks; reading the host's interfaces costs a netlink
// dump of all of them.
bool host_interface_address(const struct sockaddr_storage& a) {
    static host_interface_addresses* host = new host_interface_addresses();
    return host->contains(a);
}

// An address of this machine: the loopback ranges, the wildcards (a
// connection to 0.0.0.0 or :: reaches the local host) and the host's own
// interface addresses.
bool is_local_address(const struct sockaddr_storage& a, int* port) {
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
        const uint32_t ip = ntohl(in->sin_addr.s_addr);
        *port = ntohs(in->sin_port);
        return (ip >> 24) == 127 || ip == 0 || host_interface_address(a);
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
        const uint8_t* b = in6->sin6_addr.s6_addr;
        *port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            struct sockaddr_storage four{};
            auto* in = reinterpret_cast<struct sockaddr_in*>(&four);
            in->sin_family = AF_INET;
            memcpy(&in->sin_addr, b + 12, 4);
            return b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0 || host_interface_address(four);
        }
        return host_interface_address(a);
    }
    return false;
}

// With `closed`, a host service on the loopback the guest may not reach is
// answered as a port nobody listens on is answered on Linux (0 returned,
// *closed set): the caller goes on as for such a port. Without it, the
// refusal is the error.
int check_policy(int host, const struct sockaddr_storage* a, socklen_t len, bool* closed = nullptr) {
    if (a->ss_family != AF_INET && a->ss_family != AF_INET6) return 0;
    if (ziv_connect_policy)
        if (int err = ziv_connect_policy(reinterpret_cast<const struct sockaddr*>(a), len)) return err;
    int port = 0;
    if (!ziv_loopback_policy || !is_local_address(*a, &port)) return 0;
    const int type = type_of(host);
    if (guest_holds(type, port)) return 0;
    const int err = ziv_loopback_policy(port, type);
    if (err != -ECONNREFUSED || !closed) return err;
    *closed = true;
    return 0;
}

// The host address that stands for a loopback port nobody listens on: port
// 0 of the loopback, which no host socket can hold. A TCP connect there is
// refused by the host's own kernel as a closed port's is (ECONNREFUSED, or
// EINPROGRESS first and then SO_ERROR when non-blocking); a datagram socket
// connected there sends, and the port unreachable that comes back fails its
// next call with ECONNREFUSED. (A datagram to a mapped IPv4 address fails
// to send: an IPv6 socket goes to ::1.)
void closed_port(int host, struct sockaddr_storage* a, socklen_t* alen) {
    if (a->ss_family == AF_INET) {
        reinterpret_cast<struct sockaddr_in*>(a)->sin_port = 0;
        return;
    }
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(a);
    in6->sin6_port = 0;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && type_of(host) == SOCK_DGRAM) in6->sin6_addr = in6addr_loopback;
    if (*alen < sizeof(struct sockaddr_in6)) *alen = sizeof(struct sockaddr_in6);
}

int port_of(int host) {
    struct sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &len) < 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

uint64_t job_of_current() { return current && current->group ? current->group->job_tag : 0; }

// ---- the guest's credentials on local sockets ----
// Every guest socket lives in this one host process, so the host would
// name this process and its user as every peer. The guest ids are kept
// here instead: the peer of each host socket (by inode), and the owner of
// each local address that listens or connects (an unbound client is
// bound to a fresh abstract name first, which the guest never sees, so
// that the accepted end can find who connected).

struct guest_cred {
    int32_t pid;
    uint32_t uid, gid;
};
// As Linux tells an unconnected socket's peer: nobody.
constexpr guest_cred kNobody = {0, 65534, 65534};

struct cred_tables {
    std::mutex mu;
    std::map<uint64_t, guest_cred> peer_by_inode;
    std::map<std::string, guest_cred> owner_by_addr;
    std::map<uint64_t, std::string> addr_by_inode;  // to forget the address at close
    // A datagram socket connected to a loopback port it may not reach sits
    // on the stand-in (see closed_port), where the host has no peer for it:
    // the address the guest connected to.
    std::map<uint64_t, std::pair<struct sockaddr_storage, socklen_t>> stand_in_peer;
};
cred_tables& creds() {
    static cred_tables* t = new cred_tables;  // lives for the process
    return *t;
}

// SO_PEERCRED's ids: effective user and group; SCM_CREDENTIALS's default
// ones are the real ids.
guest_cred own_cred(bool effective) {
    if (!current) return kNobody;
    return {current->tgid, effective ? current->euid : current->uid, effective ? current->egid : current->gid};
}

uint64_t inode_of(int host) {
    struct stat st;
    return fstat(host, &st) == 0 ? (uint64_t)st.st_ino : 0;
}

std::string addr_key(const struct sockaddr_storage& a, socklen_t len) {
    if (a.ss_family != AF_UNIX || len <= offsetof(struct sockaddr_un, sun_path)) return {};
    return std::string(reinterpret_cast<const char*>(&a), len);
}

std::string local_key(int host, bool peer) {
    struct sockaddr_storage a{};
    socklen_t len = sizeof(a);
    int r = peer ? getpeername(host, reinterpret_cast<struct sockaddr*>(&a), &len)
                 : getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &len);
    return r == 0 ? addr_key(a, len) : std::string();
}

void set_peer(int host, guest_cred c) {
    uint64_t ino = inode_of(host);
    if (!ino) return;
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    t.peer_by_inode[ino] = c;
}

// The socket owns its local address from now on (listen, connect).
void own_address(int host, guest_cred c) {
    std::string key = local_key(host, false);
    uint64_t ino = inode_of(host);
    if (key.empty() || !ino) return;
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    t.owner_by_addr[key] = c;
    t.addr_by_inode[ino] = key;
}

bool owner_of_peer(int host, guest_cred* out) {
    std::string key = local_key(host, true);
    if (key.empty()) return false;
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.owner_by_addr.find(key);
    if (it == t.owner_by_addr.end()) return false;
    *out = it->second;
    return true;
}

bool peer_of(int host, guest_cred* out) {
    uint64_t ino = inode_of(host);
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.peer_by_inode.find(ino);
    if (it == t.peer_by_inode.end()) return false;
    *out = it->second;
    return true;
}

// The peer a datagram socket connected to, told while the host socket is
// on the stand-in; no address forgets it (another connect).
void stand_in(int host, const struct sockaddr_storage* a, socklen_t len) {
    uint64_t ino = inode_of(host);
    if (!ino) return;
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    if (a) t.stand_in_peer[ino] = {*a, len};
    else t.stand_in_peer.erase(ino);
}

bool stand_in_of(int host, struct sockaddr_storage* a, socklen_t* len) {
    uint64_t ino = inode_of(host);
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.stand_in_peer.find(ino);
    if (it == t.stand_in_peer.end()) return false;
    *a = it->second.first;
    *len = it->second.second;
    return true;
}

void forget_socket(int host) {
    uint64_t ino = inode_of(host);
    if (!ino) return;
    cred_tables& t = creds();
    std::lock_guard<std::mutex> g(t.mu);
    t.peer_by_inode.erase(ino);
    t.stand_in_peer.erase(ino);
    auto it = t.addr_by_inode.find(ino);
    if (it != t.addr_by_inode.end()) {
        t.owner_by_addr.erase(it->second);
        t.addr_by_inode.erase(it);
    }
}

bool is_local_stream(int host) {
    int domain = 0;
    socklen_t dl = sizeof(domain);
    if (getsockopt(host, SOL_SOCKET, SO_DOMAIN, &domain, &dl) < 0 || domain != AF_UNIX) return false;
    const int type = type_of(host);
    return type == SOCK_STREAM || type == SOCK_SEQPACKET;
}

// A local stream client about to connect: a name of its own to be found by.
void name_client(int host) {
    struct sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &len) < 0) return;
    if (len <= offsetof(struct sockaddr_un, sun_path)) {
        sa_family_t fam = AF_UNIX;
        if (bind(host, reinterpret_cast<struct sockaddr*>(&fam), sizeof(fam)) < 0) return;  // the host's autobind
    }
    own_address(host, own_cred(true));
}

// ---- passing descriptors and credentials ----
// A guest descriptor has no host descriptor of its own to send (a pipe or
// a terminal of the guest is no host file), and credentials sent by the
// guest are guest ids the host would refuse. Each travels as a token: the
// read end of a fresh host pipe, sent with SCM_RIGHTS, whose inode names
// what it carries in the table below. The receiving end turns the tokens
// back into guest descriptors and credentials.

struct token {
    struct fd* file = nullptr;  // a reference held for the receiver
    bool is_cred = false;
    guest_cred cred{};
};

struct token_table {
    std::mutex mu;
    std::map<uint64_t, token> by_inode;
};
token_table& tokens() {
    static token_table* t = new token_table;  // lives for the process
    return *t;
}

constexpr int kMaxPassed = 253;  // SCM_MAX_FD
constexpr size_t kMaxControl = 64 * 1024;

// A host descriptor standing for t, or a negative errno.
int make_token(const token& t) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return errno_map();
    close(p[1]);
    uint64_t ino = inode_of(p[0]);
    token_table& tt = tokens();
    std::lock_guard<std::mutex> g(tt.mu);
    tt.by_inode[ino] = t;
    return p[0];
}

// What a received host descriptor stands for; the token is used up unless
// only peeked at. False for a descriptor that is no token of ours.
bool take_token(int host, bool peek, token* out) {
    struct stat st;
    if (fstat(host, &st) < 0 || !S_ISFIFO(st.st_mode)) return false;
    token_table& tt = tokens();
    std::lock_guard<std::mutex> g(tt.mu);
    auto it = tt.by_inode.find((uint64_t)st.st_ino);
    if (it == tt.by_inode.end()) return false;
    *out = it->second;
    if (peek) {
        if (out->file) fd_retain(out->file);
    } else {
        tt.by_inode.erase(it);
    }
    return true;
}

// A token that was never sent.
void drop_token(int host) {
    token t;
    if (take_token(host, false, &t) && t.file) fd_close(t.file);
    close(host);
}

// The guest's control data as the host is to send it: descriptors and
// credentials become tokens (their host descriptors in *made, closed by the
// caller once the message is sent or dropped), other levels pass as they are.
int control_to_host(const std::string& in, bool local, std::string* out, std::vector<int>* made) {
    struct msghdr m{};
    m.msg_control = const_cast<char*>(in.data());
    m.msg_controllen = in.size();
    std::string other;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_len < CMSG_LEN(0) || (size_t)((char*)c - in.data()) + c->cmsg_len > in.size()) return -EINVAL;
        const size_t body = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_level != SOL_SOCKET) {
            other.append(reinterpret_cast<const char*>(c), c->cmsg_len);
            other.resize(CMSG_ALIGN(other.size()), '\0');
            continue;
        }
        if (!local) return -EINVAL;
        if (c->cmsg_type == SCM_RIGHTS) {
            const size_t n = body / 4;
            if (n == 0) continue;
            if (made->size() + n > kMaxPassed) return -EINVAL;
            for (size_t i = 0; i < n; i++) {
                int32_t num;
                memcpy(&num, CMSG_DATA(c) + 4 * i, 4);
                token t;
                t.file = f_get(num);
                if (!t.file) return -EBADF;
                int h = make_token(t);
                if (h < 0) {
                    fd_close(t.file);
                    return h;
                }
                made->push_back(h);
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS) {
            if (body < sizeof(guest_cred)) return -EINVAL;
            token t;
            t.is_cred = true;
            memcpy(&t.cred, CMSG_DATA(c), sizeof(t.cred));
            // As Linux checks them: one's own process and ids unless root.
            const bool root = current && current->euid == 0;
            if (!root && current &&
                (t.cred.pid != current->tgid ||
                 (t.cred.uid != current->uid && t.cred.uid != current->euid && t.cred.uid != current->suid) ||
                 (t.cred.gid != current->gid && t.cred.gid != current->egid && t.cred.gid != current->sgid)))
                return -EPERM;
            int h = make_token(t);
            if (h < 0) return h;
            made->push_back(h);
        } else {
            return -EINVAL;
        }
    }
    out->clear();
    if (!made->empty()) {
        out->resize(CMSG_SPACE(4 * made->size()), '\0');
        auto* c = reinterpret_cast<struct cmsghdr*>(out->data());
        c->cmsg_len = CMSG_LEN(4 * made->size());
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(c), made->data(), 4 * made->size());
    }
    out->append(other);
    return 0;
}

void put_cmsg(std::string& out, int level, int type, const void* data, size_t len) {
    size_t at = out.size();
    out.resize(at + CMSG_SPACE(len), '\0');
    auto* c = reinterpret_cast<struct cmsghdr*>(&out[at]);
    c->cmsg_len = CMSG_LEN(len);
    c->cmsg_level = level;
    c->cmsg_type = type;
    memcpy(CMSG_DATA(c), data, len);
}

// The host's control data as the guest receives it, within `room` bytes
// (*cut when something did not fit: descriptors that do not fit are closed,
// as on Linux). Host descriptors received are all closed here.
int control_from_host(const char* in, size_t len, int host, size_t room, bool peek, bool cloexec, std::string* out,
                      bool* cut) {
    struct msghdr m{};
    m.msg_control = const_cast<char*>(in);
    m.msg_controllen = len;
    std::vector<struct fd*> files;
    bool have_cred = false, host_cred = false;
    guest_cred cred{};
    std::string other;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / 4;
            for (size_t i = 0; i < n; i++) {
                int32_t h;
                memcpy(&h, CMSG_DATA(c) + 4 * i, 4);
                token t;
                if (take_token(h, peek, &t)) {
                    if (t.is_cred) {
                        have_cred = true;
                        cred = t.cred;
                    } else if (t.file) {
                        files.push_back(t.file);
                    }
                }
                close(h);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            host_cred = true;  // the receiver asked for them (SO_PASSCRED)
        } else {
            other.append(reinterpret_cast<const char*>(c), c->cmsg_len);
            other.resize(CMSG_ALIGN(other.size()), '\0');
        }
    }
    out->clear();
    *cut = false;
    if (host_cred) {
        // Sent without credentials: the sending end's, as far as known.
        if (!have_cred && !peer_of(host, &cred)) cred = kNobody;
        if (CMSG_SPACE(sizeof(cred)) <= room) put_cmsg(*out, SOL_SOCKET, SCM_CREDENTIALS, &cred, sizeof(cred));
        else *cut = true;
    }
    size_t fit = 0;
    if (!files.empty() && out->size() + CMSG_LEN(4) <= room) {
        fit = (room - out->size() - CMSG_LEN(0)) / 4;
        if (fit > files.size()) fit = files.size();
    }
    if (fit < files.size()) *cut = true;
    std::vector<int32_t> nums;
    for (size_t i = 0; i < files.size(); i++) {
        if (i >= fit) {
            fd_close(files[i]);
            continue;
        }
        int n = f_install(files[i], cloexec ? guest::O_CLOEXEC_ : 0);
        if (n < 0) {
            *cut = true;
            for (size_t j = i + 1; j < files.size(); j++) fd_close(files[j]);
            break;
        }
        nums.push_back(n);
    }
    if (!nums.empty()) {
        put_cmsg(*out, SOL_SOCKET, SCM_RIGHTS, nums.data(), 4 * nums.size());
        if (out->size() > room) out->resize(room);  // the last padding only
    }
    if (out->size() + other.size() <= room) out->append(other);
    else if (!other.empty()) *cut = true;
    return 0;
}

// ---- local sockets named in the guest ----
// A guest path socket is two things: a socket node at the guest path (what
// ls and stat show) and a host socket bound in a private host folder. The
// table maps the node to the host name and the host name back to the guest
// path. Abstract names get a prefix of this process, so a guest never meets
// the host's own abstract sockets.

struct unix_names {
    std::mutex mu;
    std::map<std::pair<uint64_t, uint64_t>, std::string> host_by_node;
    std::map<std::string, std::string> guest_by_host;
    std::string dir;
    uint64_t next = 0;
};
unix_names& names() {
    static unix_names* n = new unix_names;  // lives for the process
    return *n;
}

constexpr size_t kSunPath = sizeof(((struct sockaddr_un*)nullptr)->sun_path);
constexpr size_t kSunOffset = offsetof(struct sockaddr_un, sun_path);

std::string abstract_prefix() { return "ziv-" + std::to_string(getpid()) + "-"; }

// A fresh host name in the private folder (made on first use, mode 0700).
bool new_host_path(std::string* out) {
    unix_names& n = names();
    std::lock_guard<std::mutex> g(n.mu);
    if (n.dir.empty()) {
        char tmpl[] = "/tmp/ziv-sockets-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        n.dir = tmpl;
        // The host names go with the process.
        std::atexit([] {
            unix_names& all = names();
            std::lock_guard<std::mutex> lk(all.mu);
            for (const auto& entry : all.guest_by_host) unlink(entry.first.c_str());
            rmdir(all.dir.c_str());
        });
    }
    *out = n.dir + "/" + std::to_string(n.next++);
    return out->size() < kSunPath;
}

// The guest's local address as the host sees it. A path names an existing
// socket node unless binding, which makes the node (nothing is replaced).
int unix_to_host(const struct sockaddr_storage& g, socklen_t glen, struct sockaddr_storage* h, socklen_t* hlen, bool binding,
                 std::string* made) {
    const auto* un = reinterpret_cast<const struct sockaddr_un*>(&g);
    if (glen < kSunOffset) return -EINVAL;
    size_t len = glen - kSunOffset;
    if (len > kSunPath) len = kSunPath;
    auto* out = reinterpret_cast<struct sockaddr_un*>(h);
    memset(h, 0, sizeof(*h));
    out->sun_family = AF_UNIX;
    if (len == 0) {  // unnamed: the host picks an abstract name for an autobind
        *hlen = (socklen_t)kSunOffset;
        return 0;
    }
    if (un->sun_path[0] == '\0') {
        const std::string name = std::string(1, '\0') + abstract_prefix() + std::string(un->sun_path + 1, len - 1);
        if (name.size() > kSunPath) return -EINVAL;
        memcpy(out->sun_path, name.data(), name.size());
        *hlen = (socklen_t)(kSunOffset + name.size());
        return 0;
    }
    const std::string path(un->sun_path, strnlen(un->sun_path, len));
    if (path.empty()) return -EINVAL;
    std::string host;
    if (binding) {
        lock(&current->fs->lock);
        const uint32_t mode = 0777 & ~(uint32_t)current->fs->umask;
        unlock(&current->fs->lock);
        int err = generic_mknodat(AT_PWD, path.c_str(), guest::S_IFSOCK_ | mode, 0);
        if (err == -EEXIST) return -EADDRINUSE;
        if (err < 0) return err;
        statbuf st{};
        if ((err = generic_statat(AT_PWD, path.c_str(), &st, false)) < 0 || !new_host_path(&host)) {
            generic_unlinkat(AT_PWD, path.c_str());
            return err < 0 ? err : -ENOMEM;
        }
        unix_names& n = names();
        std::lock_guard<std::mutex> lk(n.mu);
        n.host_by_node[{st.dev, st.inode}] = host;
        n.guest_by_host[host] = path;
        *made = path;
    } else {
        statbuf st{};
        if (int err = generic_statat(AT_PWD, path.c_str(), &st, true); err < 0) return err;
        if ((st.mode & guest::S_IFMT_) != guest::S_IFSOCK_) return -ECONNREFUSED;
        unix_names& n = names();
        std::lock_guard<std::mutex> lk(n.mu);
        auto it = n.host_by_node.find({st.dev, st.inode});
        if (it == n.host_by_node.end()) return -ECONNREFUSED;
        host = it->second;
    }
    memcpy(out->sun_path, host.c_str(), host.size() + 1);
    *hlen = (socklen_t)(kSunOffset + host.size() + 1);
    return 0;
}

// A host local address as the guest knows it: its own path or abstract
// name, or just the family for one it cannot know.
void unix_from_host(struct sockaddr_storage* a, socklen_t* alen) {
    if (a->ss_family != AF_UNIX || *alen <= kSunOffset) return;
    auto* un = reinterpret_cast<struct sockaddr_un*>(a);
    const size_t len = *alen - kSunOffset;
    std::string guest;
    if (un->sun_path[0] == '\0') {
        const std::string name(un->sun_path + 1, len - 1), prefix = abstract_prefix();
        if (name.compare(0, prefix.size(), prefix) == 0) guest = std::string(1, '\0') + name.substr(prefix.size());
    } else {
        unix_names& n = names();
        std::lock_guard<std::mutex> g(n.mu);
        auto it = n.guest_by_host.find(std::string(un->sun_path, strnlen(un->sun_path, len)));
        if (it != n.guest_by_host.end()) guest = it->second + std::string(1, '\0');
    }
    memset(un->sun_path, 0, kSunPath);
    if (guest.size() > kSunPath) guest.clear();
    memcpy(un->sun_path, guest.data(), guest.size());
    *alen = (socklen_t)(kSunOffset + guest.size());
}

// The host form of a guest address for connect and send.
int to_host(struct sockaddr_storage* a, socklen_t* alen) {
    if (a->ss_family != AF_UNIX) return 0;
    struct sockaddr_storage h;
    socklen_t hlen;
    std::string unused;
    if (int err = unix_to_host(*a, *alen, &h, &hlen, false, &unused)) return err;
    *a = h;
    *alen = hlen;
    return 0;
}

// ---- the route netlink stub: one loopback interface ----

constexpr int AF_NETLINK_ = 16;

}  // namespace

struct netlink_sock {
    struct lock lock;
    std::deque<std::string> queued;  // answers, each read as one datagram
};

namespace {

void nl_align(std::string& b) { b.resize((b.size() + 3) & ~size_t(3), '\0'); }

void nl_attr(std::string& b, uint16_t type, const void* data, size_t len) {
    uint16_t h[2] = {(uint16_t)(4 + len), type};
    b.append(reinterpret_cast<const char*>(h), 4);
    b.append(static_cast<const char*>(data), len);
    nl_align(b);
}

// Appends one message whose body the callback writes; its length is fixed up.
template <typename F>
void nl_message(std::string& b, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid, F body) {
    size_t start = b.size();
    uint32_t h[4] = {0, (uint32_t)type | ((uint32_t)flags << 16), seq, pid};
    b.append(reinterpret_cast<const char*>(h), 16);
    body(b);
    nl_align(b);
    uint32_t len = (uint32_t)(b.size() - start);
    memcpy(&b[start], &len, 4);
}

void nl_error(std::string& out, int32_t err, const char* req, uint32_t seq, uint32_t pid) {
    nl_message(out, 2, 0, seq, pid, [&](std::string& b) {
        b.append(reinterpret_cast<const char*>(&err), 4);
        b.append(req, 16);
    });
}

void nl_link(std::string& b) {
    struct {
        uint8_t family, pad;
        uint16_t type;
        int32_t index;
        uint32_t flags, change;
    } ifi = {0, 0, 772, 1, 0x49, 0};
    b.append(reinterpret_cast<const char*>(&ifi), sizeof(ifi));
    nl_attr(b, 3, "lo", 3);
    uint32_t mtu = 65536;
    nl_attr(b, 4, &mtu, 4);
    uint8_t mac[6] = {};
    nl_attr(b, 1, mac, 6);
    nl_attr(b, 2, mac, 6);
    uint32_t txqlen = 1000;
    nl_attr(b, 13, &txqlen, 4);  // IFLA_TXQLEN
    uint8_t operstate = 0;       // IF_OPER_UNKNOWN, as Linux tells lo
    nl_attr(b, 16, &operstate, 1);
    uint8_t linkmode = 0;
    nl_attr(b, 17, &linkmode, 1);
    nl_attr(b, 6, "noqueue", 8);  // IFLA_QDISC
}

// The link a request without NLM_F_DUMP names, by index or IFLA_IFNAME: lo
// is the only one.
bool nl_names_lo(const char* req, uint32_t mlen) {
    if (mlen < 32) return false;
    int32_t index;
    memcpy(&index, req + 20, 4);
    if (index == 1) return true;
    if (index != 0) return false;
    for (uint32_t at = 32; at + 4 <= mlen;) {
        uint16_t alen, type;
        memcpy(&alen, req + at, 2);
        memcpy(&type, req + at + 2, 2);
        if (alen < 4 || at + alen > mlen) break;
        if (type == 3) return std::string(req + at + 4, strnlen(req + at + 4, alen - 4)) == "lo";
        at += (alen + 3) & ~3u;
    }
    return false;
}

// The answer to one request message, appended to out.
void nl_answer_one(std::string& out, const char* req, uint32_t mlen) {
    uint32_t seq, pid;
    uint16_t type, flags;
    memcpy(&type, req + 4, 2);
    memcpy(&flags, req + 6, 2);
    memcpy(&seq, req + 8, 4);
    // Answers go to the socket's own port, the process id.
    pid = current ? (uint32_t)current->pid : 0;
    const uint16_t REQUEST = 1, MULTI = 2, ACK = 4, DUMP = 0x300;
    if (!(flags & REQUEST)) return;  // not a request: nothing answers
    const bool dump = (flags & DUMP) == DUMP;
    uint8_t family = mlen > 16 ? (uint8_t)req[16] : 0;
    if (type == 18 && !dump) {  // RTM_GETLINK of one link
        if (!nl_names_lo(req, mlen)) return nl_error(out, -ENODEV, req, seq, pid);
        nl_message(out, 16, 0, seq, pid, nl_link);
        if (flags & ACK) nl_error(out, 0, req, seq, pid);
        return;
    }
    if (type == 18) {  // RTM_GETLINK dump: lo
        nl_message(out, 16, MULTI, seq, pid, nl_link);
    } else if (type == 22) {  // RTM_GETADDR: 127.0.0.1/8 and ::1/128 on lo
        if (family == 0 || family == AF_INET)
            nl_message(out, 20, MULTI, seq, pid, [](std::string& b) {
                uint8_t ifa[8] = {AF_INET, 8, 0x80, 254, 1, 0, 0, 0};
                b.append(reinterpret_cast<const char*>(ifa), 8);
                uint8_t a[4] = {127, 0, 0, 1};
                nl_attr(b, 1, a, 4);
                nl_attr(b, 2, a, 4);
                nl_attr(b, 3, "lo", 3);
                uint32_t fl = 0x80;  // IFA_F_PERMANENT
                nl_attr(b, 8, &fl, 4);
            });
        if (family == 0 || family == AF_INET6)
            nl_message(out, 20, MULTI, seq, pid, [](std::string& b) {
                uint8_t ifa[8] = {AF_INET6, 128, 0x80, 254, 1, 0, 0, 0};
                b.append(reinterpret_cast<const char*>(ifa), 8);
                uint8_t a[16] = {};
                a[15] = 1;
                nl_attr(b, 1, a, 16);
                uint32_t fl = 0x80;
                nl_attr(b, 8, &fl, 4);
            });
    } else {
        // Anything else is refused: an error message carrying the request.
        return nl_error(out, -EOPNOTSUPP, req, seq, pid);
    }
    nl_message(out, 3, MULTI, seq, pid, [](std::string& b) {
        int32_t zero = 0;
        b.append(reinterpret_cast<const char*>(&zero), 4);
    });
}

// The answers to every request message of one write, one datagram each.
std::vector<std::string> nl_answer(const char* req, size_t len) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 16 <= len;) {
        uint32_t mlen;
        memcpy(&mlen, req + at, 4);
        if (mlen < 16 || mlen > len - at) {
            // A length that does not fit: refused, and the rest with it.
            uint32_t seq;
            memcpy(&seq, req + at + 8, 4);
            std::string e;
            nl_error(e, -EINVAL, req + at, seq, current ? (uint32_t)current->pid : 0);
            out.push_back(e);
            break;
        }
        std::string one;
        nl_answer_one(one, req + at, mlen);
        if (!one.empty()) out.push_back(one);
        at += (mlen + 3) & ~size_t(3);
    }
    return out;
}

// flags: MSG_PEEK leaves the datagram queued; MSG_TRUNC tells its whole length.
ssize_t nl_take(struct fd* f, void* buf, size_t size, int flags = 0) {
    struct netlink_sock* s = f->netlink.sock;
    lock(&s->lock);
    if (s->queued.empty()) {
        unlock(&s->lock);
        return -EAGAIN;  // the stub only ever answers what was asked
    }
    const std::string& d = s->queued.front();
    size_t n = d.size() < size ? d.size() : size;
    memcpy(buf, d.data(), n);
    if (flags & MSG_TRUNC) n = d.size();
    if (!(flags & MSG_PEEK)) s->queued.pop_front();
    unlock(&s->lock);
    return (ssize_t)n;
}

ssize_t nl_read(struct fd* f, void* buf, size_t size) { return nl_take(f, buf, size); }

ssize_t nl_write(struct fd* f, const void* buf, size_t size) {
    struct netlink_sock* s = f->netlink.sock;
    std::vector<std::string> answers = nl_answer(static_cast<const char*>(buf), size);
    lock(&s->lock);
    for (auto& a : answers) s->queued.push_back(std::move(a));
    unlock(&s->lock);
    return (ssize_t)size;
}

int nl_poll(struct fd* f) {
    struct netlink_sock* s = f->netlink.sock;
    lock(&s->lock);
    int r = guest::POLLOUT_ | (s->queued.empty() ? 0 : guest::POLLIN_);
    unlock(&s->lock);
    return r;
}

int nl_close(struct fd* f) {
    delete f->netlink.sock;
    f->netlink.sock = nullptr;
    return 0;
}

const struct fd_ops netlink_fdops = {.read = nl_read, .write = nl_write, .poll = nl_poll, .close = nl_close};

struct fd* netlink_of(int fdn, fd_ref& ref) {
    if (!ref.p) ref.p = f_get(fdn);
    return ref.p && ref.p->ops == &netlink_fdops ? ref.p : nullptr;
}

int64_t netlink_socket(int64_t type, int64_t protocol) {
    if (protocol != 0) return -EPROTONOSUPPORT;  // NETLINK_ROUTE only
    struct fd* f = adhoc_fd_create(&netlink_fdops);
    if (!f) return -ENOMEM;
    f->netlink.sock = new (std::nothrow) netlink_sock;
    if (!f->netlink.sock) {
        fd_close(f);
        return -ENOMEM;
    }
    lock_init(&f->netlink.sock->lock);
    f->stat.mode = guest::S_IFSOCK_ | 0777;
    // No host object stands behind it: it is given a socket's identity of
    // its own, so that fstat and its /proc link name it as any socket.
    host_new_identity(true, &f->stat.dev, &f->stat.inode);
    f->type = (uint16_t)guest::S_IFSOCK_;
    f->flags = guest::O_RDWR_;
    int oflags = 0;
    if (type & SOCK_CLOEXEC_) oflags |= guest::O_CLOEXEC_;
    if (type & SOCK_NONBLOCK_) oflags |= guest::O_NONBLOCK_;
    return f_install(f, oflags);
}

// The kernel's own address of the caller's netlink socket.
// A netlink address: the caller's own (pid), or the kernel's (0).
int netlink_name(uint64_t addr, uint64_t len_addr, bool own) {
    struct sockaddr_storage a{};
    uint16_t fam = AF_NETLINK_;
    memcpy(&a, &fam, 2);
    uint32_t pid = own && current ? (uint32_t)current->pid : 0;
    memcpy(reinterpret_cast<char*>(&a) + 4, &pid, 4);
    return write_addr(addr, len_addr, &a, 12);
}

}  // namespace

// A guest socket's last close: what was known of it goes, and a listener's
// port is reported closed (previews stop listing it).
static void socket_closing(struct fd* f) {
    forget_socket(f->real_fd);
    release_port(f);
    if (__atomic_exchange_n(&f->inet.listening, 0, __ATOMIC_ACQ_REL) && ziv_listener_hook) {
        int port = port_of(f->real_fd);
        if (port > 0) ziv_listener_hook(f->inet.listen_job, f->real_fd, port, false);
    }
}
[[maybe_unused]] static const bool closing_hooked = (hostfs_socket_closing = socket_closing, true);

vector_reach vector_accessible(const guest::iovec* v, uint64_t count, size_t from, size_t n, bool write) {
    vector_reach r;
    r.short_entry = count;
    for (uint64_t i = 0; i < count && r.bytes < n; i++) {
        // (An entry of no bytes is never short.)
        if (from >= v[i].len) {
            from -= v[i].len;
            continue;
        }
        const size_t len = v[i].len - from < n - r.bytes ? v[i].len - from : n - r.bytes;
        const size_t ok = user_accessible(v[i].base + from, len, write);
        r.bytes += ok;
        if (ok < len) {
            r.short_entry = i;
            r.short_len = from + ok;
            break;
        }
        from = 0;
    }
    return r;
}

bool socket_has_timeout(int fdn, bool receiving) {
    fd_ref f(f_get(fdn));
    if (!is_socket(f.get()) || f->real_fd < 0) return false;
    if (receiving) return recv_timeout_of(f.get()) != 0;
    struct timeval tv{};
    socklen_t len = sizeof(tv);
    return getsockopt(f->real_fd, SOL_SOCKET, receiving ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &len) == 0 &&
           (tv.tv_sec || tv.tv_usec);
}

input_wait::input_wait(struct fd* file, bool dontwait) : f(file) {
    if (dontwait || !f || f->ops != &hostfs_fdops || f->real_fd < 0) return;
    if (f->type != guest::S_IFIFO_ && !is_socket(f)) return;
    if (fd_getflags(f) & guest::O_NONBLOCK_) return;
    if (is_socket(f)) {
        // (A listening socket's read answers at once, its poll waits for a
        // connection; one with a timeout that never waits answers at once
        // too.)
        if (__atomic_load_n(&f->inet.accepting, __ATOMIC_RELAXED)) return;
        const int64_t t = recv_timeout_of(f);
        if (t == kNoWait) return;
        if (t) {
            timed = true;
            clock_gettime(CLOCK_MONOTONIC, &end);
            end.tv_sec += t / 1000000000;
            end.tv_nsec += t % 1000000000;
            if (end.tv_nsec >= 1000000000) {
                end.tv_sec++;
                end.tv_nsec -= 1000000000;
            }
        }
    }
    waits = true;
}

int input_wait::next() {
    revents = 0;
    if (!waits) return 0;
    // (Input waiting is read at once, a signal pending or not; the wait is
    // one a signal breaks off as the read's own wait, made again only as
    // the handler says.)
    struct pollfd p = {f->real_fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) {
        revents = p.revents;
        return 0;
    }
    struct timespec left{};
    if (timed) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left = {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0)) return -EAGAIN;
    }
    const long r = host_wait_call(SYS_ppoll, (long)&p, 1, timed ? (long)&left : 0, 0, 0);
    if (r == -EINTR) return -EINTR;
    if (r == 0) return -EAGAIN;  // (timed only)
    revents = r > 0 ? p.revents : 0;
    return 0;
}

int await_host_input(struct fd* f, bool dontwait) { return input_wait(f, dontwait).next(); }

int64_t sys_socket(int64_t domain, int64_t type, int64_t protocol) {
    if (domain == AF_NETLINK_) return netlink_socket(type, protocol);
    if (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX) return -EAFNOSUPPORT;
    int base = (int)(type & SOCK_TYPE_MASK);
    if (base != SOCK_STREAM && base != SOCK_DGRAM && !(domain == AF_UNIX && base == SOCK_SEQPACKET)) return -EINVAL;
    if (type & ~(int64_t)(SOCK_TYPE_MASK | SOCK_NONBLOCK_ | SOCK_CLOEXEC_)) return -EINVAL;
    int host = socket((int)domain, base | SOCK_CLOEXEC | ((type & SOCK_NONBLOCK_) ? SOCK_NONBLOCK : 0), (int)protocol);
    if (host < 0) return errno_map();
    return install(host, (int)type);
}

int64_t sys_socketpair(int64_t domain, int64_t type, int64_t protocol, int64_t sv_addr) {
    if (domain != AF_UNIX) return -EAFNOSUPPORT;
    int base = (int)(type & SOCK_TYPE_MASK);
    if (base != SOCK_STREAM && base != SOCK_DGRAM && base != SOCK_SEQPACKET) return -EINVAL;
    int sv[2];
    if (socketpair(AF_UNIX, base | SOCK_CLOEXEC | ((type & SOCK_NONBLOCK_) ? SOCK_NONBLOCK : 0), (int)protocol, sv) < 0)
        return errno_map();
    set_peer(sv[0], own_cred(true));
    set_peer(sv[1], own_cred(true));
    int a = install(sv[0], (int)type);
    if (a < 0) {
        close(sv[1]);
        return a;
    }
    int b = install(sv[1], (int)type);
    if (b < 0) {
        f_close(a);
        return b;
    }
    int32_t out[2] = {a, b};
    if (user_write((uint64_t)sv_addr, out, sizeof(out))) {
        f_close(a);
        f_close(b);
        return -EFAULT;
    }
    return 0;
}

static const uint8_t kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// One socket cannot be bound to ::1 and 127.0.0.1 at once, so a socket on
// the IPv6 wildcard is bound to it for real and takes only what arrives on
// the loopback device: a socket filter drops everything else before a
// connection is made or a datagram queued. listen locks the filter (the
// guest can then neither replace nor remove it); a socket that is no
// listener loses it when it connects or sends to an address off this
// machine, as a client then expects the answers.
static bool loopback_only(int host) {
    static const unsigned lo = [] {
        unsigned i = if_nametoindex("lo");
        return i ? i : 1u;  // the loopback device's number in every namespace
    }();
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_IFINDEX)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lo, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
    return setsockopt(host, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0;
}

// Whether the host socket is bound to a wildcard address (and so carries
// the filter of loopback_only: an IPv4 stream socket is there only when
// listen bound it; a guest's bind of one to 0.0.0.0 is a bind to 127.0.0.1).
static bool on_wildcard(int host) {
    struct sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &len) < 0) return false;
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
        return in->sin_addr.s_addr == htonl(INADDR_ANY) && in->sin_port != 0;
    }
    return a.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_addr) &&
           reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port != 0;
}

static void drop_filter(int host) {
    int one = 1;
    setsockopt(host, SOL_SOCKET, SO_DETACH_FILTER, &one, sizeof(one));
}

// Before a socket connects or sends to an address off the loopback.
static void reaching_out(int host, const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127 && on_wildcard(host)) drop_filter(host);
        return;
    }
    if (a.ss_family != AF_INET6) return;
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127)) return;
    if (on_wildcard(host)) drop_filter(host);  // refused (EPERM) for a listener
}

// A guest socket bound to the wildcard on a host loopback address: it is
// still told the wildcard as its address until it connects (see name_of).
static void asked_wildcard(struct fd* f) { __atomic_store_n(&f->inet.wildcard, 1, __ATOMIC_RELAXED); }

// A bind to [::] (port as asked), filtered to the loopback device.
static int64_t bind6_wildcard(struct fd* f, int host, struct sockaddr_in6 a) {
    if (loopback_only(host)) {
        if (bind(host, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) return 0;
        int err = errno_map();
        drop_filter(host);
        return err;
    }
    ziv_printk("bind: no loopback filter (%s); [::] becomes a loopback address\n", strerror(errno));
    int v6only = 0;
    socklen_t olen = sizeof(v6only);
    if (getsockopt(host, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &olen) == 0 && !v6only) {
        memcpy(&a.sin6_addr, kMappedLoopback, sizeof(kMappedLoopback));
    } else {
        a.sin6_addr = in6addr_loopback;
    }
    if (bind(host, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) < 0) return errno_map();
    asked_wildcard(f);
    return 0;
}

static int64_t bind_socket(int64_t fdn, int64_t addr, int64_t len) {
    {
        fd_ref nl;
        if (netlink_of((int)fdn, nl)) return 0;
    }
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    struct sockaddr_storage a;
    socklen_t alen;
    if (int err = read_addr((uint64_t)addr, len, &a, &alen)) return err;
    // Guest services listen on loopback only: a wildcard address becomes the
    // loopback address, so nothing in the guest is reachable from outside.
    // The guest is still told the address it asked for.
    if (a.ss_family == AF_INET && alen >= sizeof(struct sockaddr_in)) {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
        if (in->sin_addr.s_addr == htonl(INADDR_ANY)) {
            // A datagram socket on the wildcard may talk to the world (a
            // name server, a time server): it is bound there for real,
            // taking loopback traffic only until it sends off the machine.
            if (type_of(host) == SOCK_DGRAM && loopback_only(host)) {
                if (bind(host, reinterpret_cast<struct sockaddr*>(&a), alen) == 0) return 0;
                int err = errno_map();
                drop_filter(host);
                return err;
            }
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(host, reinterpret_cast<struct sockaddr*>(&a), alen) < 0) return errno_map();
            asked_wildcard(ref.p);
            return 0;
        }
    } else if (a.ss_family == AF_INET6 && alen >= sizeof(struct sockaddr_in6)) {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a);
        // A socket that takes both families (node's servers listen so by
        // default) is reached on ::1 and 127.0.0.1, an IPv6-only one on ::1.
        // Should the host refuse the filter, the first falls back to
        // 127.0.0.1, the address local clients and the preview use.
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return bind6_wildcard(ref.p, host, *in6);
    } else if (a.ss_family == AF_UNIX) {
        struct sockaddr_storage h;
        socklen_t hlen;
        std::string made;
        if (int err = unix_to_host(a, alen, &h, &hlen, true, &made)) return err;
        if (bind(host, reinterpret_cast<struct sockaddr*>(&h), hlen) == 0) return 0;
        int err = errno_map();
        if (!made.empty()) generic_unlinkat(AT_PWD, made.c_str());
        return err;
    } else if (a.ss_family != AF_INET && a.ss_family != AF_INET6) {
        return -EAFNOSUPPORT;
    }
    return bind(host, reinterpret_cast<struct sockaddr*>(&a), alen) < 0 ? errno_map() : 0;
}

int64_t sys_bind(int64_t fdn, int64_t addr, int64_t len) {
    int64_t r = bind_socket(fdn, addr, len);
    if (r == 0) {
        fd_ref ref;
        int host = host_of((int)fdn, ref);
        if (host >= 0) hold_port(ref.p, host);
    }
    return r;
}

// listen on a stream socket nobody bound would have the host bind it to
// every address of its family, reachable from off the machine: it is bound
// here first, as a bind to the wildcard would be. An IPv6 socket goes
// through sys_bind's own path; an IPv4 one is bound to 0.0.0.0 (what the
// guest then sees, as on Linux) behind the loopback filter, or to
// 127.0.0.1 should the host refuse the filter.
static int64_t bind_for_listen(struct fd* f, int host) {
    struct sockaddr_storage a{};
    socklen_t alen = sizeof(a);
    if (getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &alen) < 0) return errno_map();
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return 0;
    if (reinterpret_cast<struct sockaddr_in*>(&a)->sin_port != 0) return 0;  // same place in both families
    int type = 0;
    socklen_t tlen = sizeof(type);
    if (getsockopt(host, SOL_SOCKET, SO_TYPE, &type, &tlen) < 0 || type != SOCK_STREAM) return 0;
    int r;
    if (a.ss_family == AF_INET6) {
        struct sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        r = bind6_wildcard(f, host, any);
    } else {
        struct sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (loopback_only(host)) {
            r = bind(host, reinterpret_cast<struct sockaddr*>(&any), sizeof(any));
            if (r < 0) {
                int err = errno;
                drop_filter(host);
                errno = err;
            }
        } else {
            ziv_printk("listen: no loopback filter (%s); bound to 127.0.0.1\n", strerror(errno));
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = bind(host, reinterpret_cast<struct sockaddr*>(&any), sizeof(any));
            if (r == 0) asked_wildcard(f);
        }
        if (r < 0) r = errno_map();
    }
    // Another thread of the guest may have bound it meanwhile: listen then
    // goes on from where that bind put it.
    return r == -EINVAL ? 0 : r;
}

int64_t sys_listen(int64_t fdn, int64_t backlog) {
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    if (int64_t err = bind_for_listen(ref.p, host)) return err;
    if (listen(host, (int)backlog) < 0) return errno_map();
    __atomic_store_n(&ref.p->inet.accepting, 1, __ATOMIC_RELAXED);
    if (on_wildcard(host)) {
        int one = 1;
        setsockopt(host, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one));
    }
    own_address(host, own_cred(true));
    hold_port(ref.p, host);
    if (ziv_listener_hook) {
        int port = port_of(host);
        if (port > 0 && !__atomic_exchange_n(&ref.p->inet.listening, 1, __ATOMIC_ACQ_REL)) {
            ref.p->inet.listen_job = job_of_current();
            ziv_listener_hook(ref.p->inet.listen_job, host, port, true);
        }
    }
    return 0;
}

int64_t sys_accept4(int64_t fdn, int64_t addr, int64_t len_addr, int64_t flags) {
    if (flags & ~(int64_t)(SOCK_NONBLOCK_ | SOCK_CLOEXEC_)) return -EINVAL;
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    struct sockaddr_storage a{};
    socklen_t alen = sizeof(a);
    int c;
    c = (int)host_blocking_call_errno(SYS_accept4, host, (long)&a, (long)&alen,
                                      SOCK_CLOEXEC | ((flags & SOCK_NONBLOCK_) ? SOCK_NONBLOCK : 0));
    if (c < 0) return errno_map();
    guest_cred client;
    if (owner_of_peer(c, &client)) set_peer(c, client);
    // (An accepted TCP connection has the listener's receive timeout, a
    // local one none.)
    const int64_t timeout = a.ss_family == AF_UNIX ? 0 : recv_timeout_of(ref.p);
    unix_from_host(&a, &alen);
    if (int err = write_addr((uint64_t)addr, (uint64_t)len_addr, &a, alen)) {
        close(c);
        return err;
    }
    return install(c, (int)flags, timeout);
}

int64_t sys_accept(int64_t fdn, int64_t addr, int64_t len_addr) { return sys_accept4(fdn, addr, len_addr, 0); }

int64_t sys_connect(int64_t fdn, int64_t addr, int64_t len) {
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    struct sockaddr_storage a;
    socklen_t alen;
    if (int err = read_addr((uint64_t)addr, len, &a, &alen)) return err;
    bool closed = false;
    if (int err = check_policy(host, &a, alen, &closed)) return err;
    if (int err = to_host(&a, &alen)) return err;
    const struct sockaddr_storage asked = a;
    const socklen_t asked_len = alen;
    if (closed) closed_port(host, &a, &alen);
    reaching_out(host, a);
    const bool local_stream = a.ss_family == AF_UNIX && is_local_stream(host);
    if (local_stream) name_client(host);
    int r;
    r = (int)host_blocking_call_errno(SYS_connect, host, (long)&a, alen);
    // (Should the host not take the stand-in, the refusal as it was.)
    if (r < 0) return closed && errno != ECONNREFUSED && errno != EINPROGRESS ? -ECONNREFUSED : errno_map();
    // (A listener's connect to AF_UNSPEC closes it: it listens no more.)
    __atomic_store_n(&ref.p->inet.accepting, 0, __ATOMIC_RELAXED);
    if (a.ss_family == AF_INET || a.ss_family == AF_INET6 || a.ss_family == AF_UNSPEC)
        stand_in(host, closed ? &asked : nullptr, asked_len);
    if (local_stream) {
        guest_cred server;
        if (owner_of_peer(host, &server)) set_peer(host, server);
    }
    return 0;
}

static int64_t name_of(int64_t fdn, int64_t addr, int64_t len_addr, bool peer) {
    {
        fd_ref nl;
        if (netlink_of((int)fdn, nl)) return peer ? -ENOTCONN : netlink_name((uint64_t)addr, (uint64_t)len_addr, true);
    }
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    struct sockaddr_storage a{};
    socklen_t alen = sizeof(a);
    int r = peer ? getpeername(host, reinterpret_cast<struct sockaddr*>(&a), &alen)
                 : getsockname(host, reinterpret_cast<struct sockaddr*>(&a), &alen);
    if (r < 0) {
        const int e = errno;
        if (!(peer && e == ENOTCONN && stand_in_of(host, &a, &alen))) return errno = e, errno_map();
    }
    // A socket that asked for the wildcard but sits on a loopback address
    // (see sys_bind) tells the address it asked for, with its real port. A
    // connected one has the address its packets leave from, as on Linux;
    // disconnected again, it is back on the wildcard.
    if (!peer && __atomic_load_n(&ref.p->inet.wildcard, __ATOMIC_RELAXED)) {
        struct sockaddr_storage far{};
        socklen_t flen = sizeof(far);
        if (getpeername(host, reinterpret_cast<struct sockaddr*>(&far), &flen) < 0 && errno == ENOTCONN) {
            if (a.ss_family == AF_INET) reinterpret_cast<struct sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_ANY);
            if (a.ss_family == AF_INET6) reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_addr = in6addr_any;
        }
    }
    unix_from_host(&a, &alen);
    return write_addr((uint64_t)addr, (uint64_t)len_addr, &a, alen);
}

int64_t sys_getsockname(int64_t fdn, int64_t addr, int64_t len_addr) { return name_of(fdn, addr, len_addr, false); }
int64_t sys_getpeername(int64_t fdn, int64_t addr, int64_t len_addr) { return name_of(fdn, addr, len_addr, true); }

// A datagram to a loopback port the guest may not reach goes where one to a
// port nobody listens on goes: nowhere, sent as far as the sender can tell
// (no error comes back to a send with an address). kDropped then; a stream's
// address (a connect by sendto) is refused as its connect is.
constexpr int kDropped = 1;
static int refused_destination(int host, const struct sockaddr_storage* a, socklen_t len) {
    bool closed = false;
    const int err = check_policy(host, a, len, &closed);
    if (!closed) return err;
    return type_of(host) == SOCK_DGRAM ? kDropped : -ECONNREFUSED;
}

int64_t sys_sendto(int64_t fdn, int64_t buf, int64_t len, int64_t flags, int64_t addr, int64_t alen_) {
    fd_ref ref;
    struct fd* nl = netlink_of((int)fdn, ref);
    int host = nl ? 0 : host_of((int)fdn, ref);
    if (host < 0) return host;
    if (len < 0) return -EINVAL;
    size_t n = (size_t)len < kMaxDatagram ? (size_t)len : kMaxDatagram;
    char* data = static_cast<char*>(malloc(n ? n : 1));
    if (!data) return -ENOMEM;
    if (n && user_read((uint64_t)buf, data, n)) {
        free(data);
        return -EFAULT;
    }
    if (nl) {
        ssize_t r = nl_write(nl, data, n);
        free(data);
        return r;
    }
    struct sockaddr_storage a;
    socklen_t alen = 0;
    if (addr) {
        int err = read_addr((uint64_t)addr, alen_, &a, &alen);
        if (!err) err = refused_destination(host, &a, alen);
        if (!err) err = to_host(&a, &alen);
        if (err) {
            free(data);
            return err == kDropped ? (int64_t)n : err;
        }
        reaching_out(host, a);
    }
    ssize_t r;
    r = host_blocking_call_errno(SYS_sendto, host, (long)data, (long)n, (long)((int)flags | MSG_NOSIGNAL),
                                 addr ? (long)&a : 0, alen);
    int e = errno;
    free(data);
    if (r < 0 && e == EPIPE && !((int)flags & MSG_NOSIGNAL)) send_signal(current, SIGPIPE_, SIGINFO_NIL);
    errno = e;
    return r < 0 ? errno_map() : r;
}

// A stream's MSG_WAITALL receive that waits is the guest's own loop of
// receives, each after its wait (input_wait), so that bytes that come after
// the rest of the buffer was unmapped stay in the socket, as Linux leaves
// them when the bytes before are answered: a host receive that waited for
// them all would take them and lose them. (A peek takes nothing; a
// datagram is one receive whatever the flag.)
static bool waits_for_all(const input_wait& wait, int host, int64_t flags) {
    return wait.waits && ((int)flags & (MSG_WAITALL | MSG_PEEK)) == MSG_WAITALL && type_of(host) == SOCK_STREAM;
}

// After the first bytes of a MSG_WAITALL receive: the socket has an error
// and no input, the error the next call's, as Linux keeps it.
static bool bad_news(const input_wait& wait) { return (wait.revents & (POLLIN | POLLERR)) == POLLERR; }

int64_t sys_recvfrom(int64_t fdn, int64_t buf, int64_t len, int64_t flags, int64_t addr, int64_t len_addr) {
    fd_ref ref;
    struct fd* nl = netlink_of((int)fdn, ref);
    int host = nl ? 0 : host_of((int)fdn, ref);
    if (host < 0) return host;
    if (len < 0) return -EINVAL;
    size_t n = (size_t)len < kMaxDatagram ? (size_t)len : kMaxDatagram;
    char* data = static_cast<char*>(malloc(n ? n : 1));
    if (!data) return -ENOMEM;
    if (nl) {
        ssize_t r = nl_take(nl, data, n, (int)flags);
        int err = r > 0 && user_write((uint64_t)buf, data, (size_t)r < n ? (size_t)r : n) ? -EFAULT : 0;
        free(data);
        if (!err && r >= 0 && addr) err = netlink_name((uint64_t)addr, (uint64_t)len_addr, false);
        return err ? err : r;
    }
    struct sockaddr_storage a{};
    socklen_t alen = sizeof(a);
    input_wait wait(ref.p, !n || ((int)flags & (MSG_DONTWAIT | MSG_ERRQUEUE | MSG_OOB)));
    const bool all = waits_for_all(wait, host, flags);
    int64_t got = 0;
    for (;;) {
        // A buffer writable only in part is received into as far as it
        // goes, each receive of a MSG_WAITALL loop after its own wait.
        const int err = wait.next();
        if (err || (got && bad_news(wait))) {
            free(data);
            return got ? got : err;
        }
        const size_t want = n - (size_t)got;
        const size_t k = user_accessible((uint64_t)buf + got, want, true);
        fitting_buffer fit;
        if (k < want && !fit.make(k)) {
            free(data);
            return got ? got : -ENOMEM;
        }
        char* into = k < want ? fit.start : data;
        ssize_t r;
        r = host_blocking_call_errno(SYS_recvfrom, host, (long)into, (long)(k < want ? k + 1 : want),
                                     (long)((int)flags & ~(all ? MSG_WAITALL : 0)), got ? 0 : (long)&a,
                                     got ? 0 : (long)&alen);
        if (r < 0) {
            int e = errno_map();
            free(data);
            return got ? got : e;
        }
        size_t copied = (size_t)r < k ? (size_t)r : k;
        if (copied && user_write((uint64_t)buf + got, into, copied)) {
            free(data);
            return got ? got : -EFAULT;
        }
        if (!all) {
            got = r;
            break;
        }
        got += r;
        if (!r || (size_t)got == n || k < want) break;
    }
    free(data);
    unix_from_host(&a, &alen);
    int err = 0;
    if (addr && alen) err = write_addr((uint64_t)addr, (uint64_t)len_addr, &a, alen);
    return err ? err : got;
}

// The receive timeout the guest just set from `val` (the host took it, so
// it is a whole time value), as the host keeps it: in its own ticks, which
// are the time a receive waits. (A negative time never waits, and reads
// back as none.)
static int64_t timeout_set(int host, const char* val) {
    int64_t sec;
    memcpy(&sec, val, sizeof(sec));
    if (sec < 0) return kNoWait;
    struct timeval tv{};
    socklen_t len = sizeof(tv);
    if (getsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
    if ((int64_t)tv.tv_sec >= INT64_MAX / 1000000000 - 1) return INT64_MAX;
    return (int64_t)tv.tv_sec * 1000000000 + (int64_t)tv.tv_usec * 1000;
}

int64_t sys_setsockopt(int64_t fdn, int64_t level, int64_t name, int64_t val, int64_t len) {
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    if (len < 0 || len > 256) return -EINVAL;
    char buf[256];
    if (len && user_read((uint64_t)val, buf, (size_t)len)) return -EFAULT;
    // Device binding and other privileged choices stay with the host.
    if (level == SOL_SOCKET && name == SO_BINDTODEVICE) return -EPERM;
    if (setsockopt(host, (int)level, (int)name, buf, (socklen_t)len) < 0) return errno_map();
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO_OLD_ || name == SO_RCVTIMEO_NEW_))
        __atomic_store_n(&ref.p->inet.recv_timeout, timeout_set(host, buf), __ATOMIC_RELAXED);
    return 0;
}

int64_t sys_getsockopt(int64_t fdn, int64_t level, int64_t name, int64_t val, int64_t len_addr) {
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    uint32_t cap;
    if (user_read((uint64_t)len_addr, &cap, 4)) return -EFAULT;
    if ((int32_t)cap < 0) return -EINVAL;
    char buf[256] = {};
    socklen_t n = cap < sizeof(buf) ? cap : sizeof(buf);
    if (level == SOL_SOCKET && name == SO_PEERCRED) {
        // The host would name itself; the guest's peer is a guest process.
        guest_cred c;
        if (!peer_of(host, &c)) c = kNobody;
        n = n < sizeof(c) ? n : (socklen_t)sizeof(c);
        memcpy(buf, &c, n);
    } else if (getsockopt(host, (int)level, (int)name, buf, &n) < 0) {
        return errno_map();
    }
    if (n && user_write((uint64_t)val, buf, n)) return -EFAULT;
    return user_write((uint64_t)len_addr, &n, 4) ? -EFAULT : 0;
}

int64_t sys_shutdown(int64_t fdn, int64_t how) {
    fd_ref ref;
    int host = host_of((int)fdn, ref);
    if (host < 0) return host;
    if (shutdown(host, (int)how) < 0) return errno_map();
    // (A TCP listener shut for reading is closed: it listens no more.)
    if (__atomic_load_n(&ref.p->inet.accepting, __ATOMIC_RELAXED)) {
        int listening = 1;
        socklen_t len = sizeof(listening);
        getsockopt(host, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        __atomic_store_n(&ref.p->inet.accepting, (uint8_t)(listening != 0), __ATOMIC_RELAXED);
    }
    return 0;
}

namespace {

struct guest_msghdr {
    uint64_t name;
    uint32_t namelen, pad0;
    uint64_t iov;
    uint64_t iovlen;
    uint64_t control;
    uint64_t controllen;
    int32_t flags, pad1;
};
static_assert(sizeof(guest_msghdr) == 56);

int read_iovecs(const guest_msghdr& m, guest::iovec* v, size_t* total) {
    if (m.iovlen > 1024) return -EMSGSIZE;
    if (m.iovlen && user_read(m.iov, v, sizeof(guest::iovec) * m.iovlen)) return -EFAULT;
    *total = 0;
    for (uint64_t i = 0; i < m.iovlen; i++) {
        if (v[i].len > kMaxDatagram - *total) v[i].len = kMaxDatagram - *total;
        *total += v[i].len;
    }
    return 0;
}

}  // namespace

namespace {

// One message out, as sendmsg sends it.
int64_t send_one(int64_t fdn, const guest_msghdr& m, int64_t flags) {
    fd_ref ref;
    struct fd* nl = netlink_of((int)fdn, ref);
    int host = nl ? 0 : host_of((int)fdn, ref);
    if (host < 0) return host;
    if (m.controllen > kMaxControl) return -ENOBUFS;
    static thread_local guest::iovec v[1024];
    size_t total;
    if (int err = read_iovecs(m, v, &total)) return err;
    std::string guest_control;
    if (m.controllen && !nl) {
        guest_control.resize(m.controllen);
        if (user_read(m.control, guest_control.data(), m.controllen)) return -EFAULT;
    }
    char* data = static_cast<char*>(malloc(total ? total : 1));
    if (!data) return -ENOMEM;
    size_t at = 0;
    for (uint64_t i = 0; i < m.iovlen; i++) {
        if (v[i].len && user_read(v[i].base, data + at, v[i].len)) {
            free(data);
            return -EFAULT;
        }
        at += v[i].len;
    }
    if (nl) {
        ssize_t r = nl_write(nl, data, total);
        free(data);
        return r;
    }
    struct sockaddr_storage a;
    socklen_t alen = 0;
    if (m.name) {
        int err = read_addr(m.name, m.namelen, &a, &alen);
        if (!err) err = refused_destination(host, &a, alen);
        if (!err) err = to_host(&a, &alen);
        if (err) {
            free(data);
            return err == kDropped ? (int64_t)total : err;
        }
        reaching_out(host, a);
    }
    std::string control;
    std::vector<int> tokens_made;
    if (!guest_control.empty()) {
        int domain = 0;
        socklen_t dl = sizeof(domain);
        getsockopt(host, SOL_SOCKET, SO_DOMAIN, &domain, &dl);
        if (int err = control_to_host(guest_control, domain == AF_UNIX, &control, &tokens_made)) {
            for (int h : tokens_made) drop_token(h);
            free(data);
            return err;
        }
    }
    struct iovec hv = {data, total};
    struct msghdr hm{};
    hm.msg_name = m.name ? &a : nullptr;
    hm.msg_namelen = alen;
    hm.msg_iov = &hv;
    hm.msg_iovlen = 1;
    hm.msg_control = control.empty() ? nullptr : control.data();
    hm.msg_controllen = control.size();
    ssize_t r;
    r = host_blocking_call_errno(SYS_sendmsg, host, (long)&hm, (long)((int)flags | MSG_NOSIGNAL));
    int e = errno;
    free(data);
    // Sent, the host holds its own copies of the tokens.
    for (int h : tokens_made) {
        if (r < 0) drop_token(h);
        else close(h);
    }
    if (r < 0 && e == EPIPE && !((int)flags & MSG_NOSIGNAL)) send_signal(current, SIGPIPE_, SIGINFO_NIL);
    errno = e;
    return r < 0 ? errno_map() : r;
}

// Whether host control data passes descriptors (or tokens).
bool passes_rights(char* in, size_t len) {
    struct msghdr m{};
    m.msg_control = in;
    m.msg_controllen = len;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) return true;
    return false;
}

// n bytes into the vector from its byte `from` on; nonzero: a fault.
int scatter_from(const guest::iovec* v, uint64_t count, size_t from, const char* data, size_t n) {
    for (uint64_t i = 0; i < count && n; i++) {
        if (from >= v[i].len) {
            from -= v[i].len;
            continue;
        }
        const size_t c = v[i].len - from < n ? v[i].len - from : n;
        if (c && user_write(v[i].base + from, data, c)) return -EFAULT;
        from = 0;
        data += c;
        n -= c;
    }
    return 0;
}

// One message in, as recvmsg receives it; m is updated as the guest's
// header is to be (written back by the caller).
int64_t recv_one(int64_t fdn, guest_msghdr& m, int64_t flags) {
    fd_ref ref;
    struct fd* nl = netlink_of((int)fdn, ref);
    int host = nl ? 0 : host_of((int)fdn, ref);
    if (host < 0) return host;
    static thread_local guest::iovec v[1024];
    size_t total;
    if (int err = read_iovecs(m, v, &total)) return err;
    char* data = static_cast<char*>(malloc(total ? total : 1));
    if (!data) return -ENOMEM;
    struct sockaddr_storage a{};
    socklen_t namelen = sizeof(a);
    // Room for the host's form of what fits the guest's buffer: the same
    // layout, one token more for credentials and the host's own ones.
    const size_t room = m.control ? (m.controllen < kMaxControl ? m.controllen : kMaxControl) : 0;
    std::string host_control(room ? room + 64 : 0, '\0');
    size_t host_controllen = 0;
    int msg_flags = 0;
    int64_t got = 0, failed = 0;
    if (nl) {
        // From the kernel: address family netlink, pid 0; its messages are
        // the kernel's own, copied out whole.
        ssize_t r = nl_take(nl, data, total, (int)flags);
        if (r < 0) {
            free(data);
            return r;
        }
        uint16_t fam = AF_NETLINK_;
        memcpy(&a, &fam, 2);
        namelen = 12;
        if (scatter_from(v, m.iovlen, 0, data, (size_t)r < total ? (size_t)r : total)) failed = -EFAULT;
        else got = r;
    } else {
        input_wait wait(ref.p, !total || ((int)flags & (MSG_DONTWAIT | MSG_ERRQUEUE | MSG_OOB)));
        const bool all = waits_for_all(wait, host, flags);
        std::string part(host_control.size(), '\0');
        for (;;) {
            // A vector writable only in part is received into as far as it
            // goes, each receive of a MSG_WAITALL loop after its own wait.
            // Control data is the last receive's that had any: a stream
            // glues messages of one sender, with the same credentials, and
            // ends its receive with the one that passes descriptors.
            failed = wait.next();
            if (failed || (got && bad_news(wait))) break;
            const size_t want = total - (size_t)got;
            const size_t k = vector_accessible(v, m.iovlen, (size_t)got, want, true).bytes;
            fitting_buffer fit;
            if (k < want && !fit.make(k)) {
                failed = -ENOMEM;
                break;
            }
            char* into = k < want ? fit.start : data;
            struct iovec hv = {into, k < want ? k + 1 : want};
            struct msghdr hm{};
            hm.msg_name = got ? nullptr : &a;
            hm.msg_namelen = got ? 0 : sizeof(a);
            hm.msg_iov = &hv;
            hm.msg_iovlen = 1;
            hm.msg_control = room ? part.data() : nullptr;
            hm.msg_controllen = room ? part.size() : 0;
            ssize_t r;
            r = host_blocking_call_errno(
                SYS_recvmsg, host, (long)&hm,
                (long)(((int)flags & ~(MSG_CMSG_CLOEXEC | (all ? MSG_WAITALL : 0))) | MSG_CMSG_CLOEXEC));
            if (r < 0) {
                failed = errno_map();
                break;
            }
            if (!got) namelen = hm.msg_namelen;
            msg_flags |= hm.msg_flags;
            bool rights = false;
            if (hm.msg_controllen) {
                memcpy(host_control.data(), part.data(), hm.msg_controllen);
                host_controllen = hm.msg_controllen;
                rights = passes_rights(host_control.data(), host_controllen);
            }
            const size_t copied = (size_t)r < k ? (size_t)r : k;
            if (scatter_from(v, m.iovlen, (size_t)got, into, copied)) {
                failed = -EFAULT;
                break;
            }
            if (!all) {
                got = r;
                break;
            }
            got += r;
            if (!r || (size_t)got == total || k < want || rights) break;
        }
        if (got) failed = 0;
        if (!failed) unix_from_host(&a, &namelen);
    }
    free(data);
    std::string control;
    bool cut = false;
    if (host_controllen)
        control_from_host(host_control.data(), host_controllen, host, room, ((int)flags & MSG_PEEK) != 0,
                          ((int)flags & MSG_CMSG_CLOEXEC) != 0, &control, &cut);
    if (failed) return failed;
    if (m.name && m.namelen) {
        socklen_t n = namelen < m.namelen ? namelen : m.namelen;
        if (n && user_write(m.name, &a, n)) return -EFAULT;
    }
    if (!control.empty() && user_write(m.control, control.data(), control.size())) return -EFAULT;
    m.namelen = m.name ? namelen : 0;
    m.controllen = control.size();
    m.flags = msg_flags | (cut ? MSG_CTRUNC : 0);
    return got;
}

struct guest_mmsghdr {
    guest_msghdr hdr;
    uint32_t len, pad;
};
static_assert(sizeof(guest_mmsghdr) == 64);

constexpr uint64_t kMaxMmsg = 1024;  // UIO_MAXIOV

}  // namespace

int64_t sys_sendmsg(int64_t fdn, int64_t msg_addr, int64_t flags) {
    guest_msghdr m;
    if (user_read((uint64_t)msg_addr, &m, sizeof(m))) return -EFAULT;
    return send_one(fdn, m, flags);
}

int64_t sys_recvmsg(int64_t fdn, int64_t msg_addr, int64_t flags) {
    guest_msghdr m;
    if (user_read((uint64_t)msg_addr, &m, sizeof(m))) return -EFAULT;
    int64_t r = recv_one(fdn, m, flags);
    if (r < 0) return r;
    if (user_write((uint64_t)msg_addr, &m, sizeof(m))) return -EFAULT;
    return r;
}

// Several messages, each as sendmsg sends it; the count sent, or the error
// when the first fails (glibc's resolver sends its A and AAAA queries so).
int64_t sys_sendmmsg(int64_t fdn, int64_t vec, int64_t vlen, int64_t flags) {
    uint64_t n = (uint64_t)(uint32_t)vlen < kMaxMmsg ? (uint64_t)(uint32_t)vlen : kMaxMmsg;
    int64_t sent = 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t at = (uint64_t)vec + i * sizeof(guest_mmsghdr);
        guest_msghdr m;
        int64_t r = user_read(at, &m, sizeof(m)) ? -EFAULT : send_one(fdn, m, flags);
        if (r < 0) return sent ? sent : r;
        uint32_t len = (uint32_t)r;
        if (user_write(at + offsetof(guest_mmsghdr, len), &len, 4)) return sent ? sent : -EFAULT;
        sent++;
    }
    return sent;
}

// Several messages in: after the first, MSG_WAITFORONE waits for no more;
// the timeout is looked at after each message, as on Linux, and what is
// left of it written back.
int64_t sys_recvmmsg(int64_t fdn, int64_t vec, int64_t vlen, int64_t flags, int64_t timeout_addr) {
    constexpr int64_t WAITFORONE = 0x10000;
    struct timespec end{};
    if (timeout_addr) {
        guest::timespec t;
        if (user_read((uint64_t)timeout_addr, &t, sizeof(t))) return -EFAULT;
        if (t.sec < 0 || t.nsec < 0 || t.nsec >= 1000000000) return -EINVAL;
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += t.sec;
        end.tv_nsec += t.nsec;
        if (end.tv_nsec >= 1000000000) {
            end.tv_sec++;
            end.tv_nsec -= 1000000000;
        }
    }
    uint64_t n = (uint64_t)(uint32_t)vlen < kMaxMmsg ? (uint64_t)(uint32_t)vlen : kMaxMmsg;
    int64_t got = 0;
    int64_t each = flags & ~WAITFORONE;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t at = (uint64_t)vec + i * sizeof(guest_mmsghdr);
        guest_msghdr m;
        int64_t r = user_read(at, &m, sizeof(m)) ? -EFAULT : recv_one(fdn, m, each);
        if (r < 0) {
            if (got) break;
            return r;
        }
        uint32_t len = (uint32_t)r;
        if (user_write(at, &m, sizeof(m)) || user_write(at + offsetof(guest_mmsghdr, len), &len, 4))
            return got ? got : -EFAULT;
        got++;
        if (flags & WAITFORONE) each |= MSG_DONTWAIT;
        if (timeout_addr) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
        }
    }
    if (timeout_addr) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = (end.tv_sec - now.tv_sec) * 1000000000 + (end.tv_nsec - now.tv_nsec);
        if (left < 0) left = 0;
        guest::timespec t = {left / 1000000000, left % 1000000000};
        if (user_write((uint64_t)timeout_addr, &t, sizeof(t))) return got ? got : -EFAULT;
    }
    return got;
}

// ---- the host's interface addresses ----

host_interface_addresses::host_interface_addresses() {
    // Watching starts before the first read, so no change after it is missed.
    watch_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (watch_ < 0) return;
    struct sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(watch_, reinterpret_cast<struct sockaddr*>(&groups), sizeof(groups)) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

host_interface_addresses::~host_interface_addresses() {
    if (watch_ >= 0) ::close(watch_);
}

// Whether the routing socket has reported anything since the last look (a
// lost report, as when its buffer overflowed, counts as a change).
bool host_interface_addresses::changed() {
    if (watch_ < 0) return true;
    bool any = false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(watch_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

bool host_interface_addresses::contains(const struct sockaddr_storage& a) {
    std::lock_guard<std::mutex> g(mu_);
    if (changed() || !read_) {
        addresses_.clear();
        read_ = false;
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) < 0) return false;
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
            struct sockaddr_storage s{};
            memcpy(&s, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            addresses_.push_back(s);
        }
        freeifaddrs(list);
        read_ = true;
    }
    for (const struct sockaddr_storage& s : addresses_) {
        if (s.ss_family != a.ss_family) continue;
        if (a.ss_family == AF_INET &&
            reinterpret_cast<const struct sockaddr_in*>(&s)->sin_addr.s_addr ==
                reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr.s_addr)
            return true;
        if (a.ss_family == AF_INET6 && memcmp(&reinterpret_cast<const struct sockaddr_in6*>(&s)->sin6_addr,
                                              &reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_addr, 16) == 0)
            return true;
    }
    return false;
}
