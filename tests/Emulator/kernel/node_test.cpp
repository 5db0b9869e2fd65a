// Node.js (V8) on the kernel and JIT: the developer tools archive's node,
// with its libraries, mounted beside the test root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

namespace {
namespace fsys = std::filesystem;

// The developer tools at /opt, with node's fixed /usr/share/nodejs and the
// library the kernel preloads into it; empty when the archive is missing.
std::string tools() {
    static std::once_flag once;
    static std::string point;
    std::call_once(once, [] {
        const std::string& opt = kt::developer_tools();
        if (opt.empty()) return;
        const std::string dir = kt::developer_tools_host();
        fsys::create_directories(kt::boot() + "/usr/share/nodejs");
        // (Other test programs share the root: the library is put in place
        // by a rename, never rewritten under a reader.)
        std::error_code ec;
        const std::string preload = kt::boot() + "/lib/zero_free.so", source = dir + "/lib/zero_free.so";
        if (fsys::file_size(preload, ec) != fsys::file_size(source, ec)) {
            const std::string part = preload + ".part-" + std::to_string(getpid());
            fsys::copy_file(source, part, fsys::copy_options::overwrite_existing, ec);
            fsys::rename(part, preload, ec);
        }
        lock(&mounts_lock);
        int err = do_mount(&hostfs, (dir + "/usr/share/nodejs").c_str(), "/usr/share/nodejs", "", 0);
        unlock(&mounts_lock);
        if (err == 0) point = opt;
    });
    return point;
}

// node started by a guest program (busybox env), as a shell starts it:
// `name` "node" gets the kernel's options for V8 under translation; the
// same program under its other name "nodejs" runs V8's own code generators.
kt::Run node(const std::vector<std::string>& args, const std::string& name = "node") {
    std::vector<std::string> argv = {"env", "LD_LIBRARY_PATH=/opt/usr/lib/aarch64-linux-gnu:/opt/lib/aarch64-linux-gnu",
                                     tools() + "/usr/bin/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::run("/bin/busybox", argv);
}

#define REQUIRE_NODE() ASSERT_FALSE(tools().empty()) << "no developer tools archive (run scripts/bootstrap)"

TEST(Node, EvaluatesAndPrints) {
    REQUIRE_NODE();
    kt::Run r = node({"-e", "console.log(1+1)"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "2\n");
    r = node({"-p", "process.version"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "v18.20.4\n");
    // Nothing is mapped at address 0 for it: a null pointer faults there as
    // in any other program.
    r = node({"-p", "require('fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')[0].split('-')[0]"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out, "00000000\n");
    EXPECT_NE(r.out.find_first_not_of("0\n"), std::string::npos) << r.out;
}

// The kernel's options reach node 18 without the two its V8 lacks (it
// would stop on them), and the preload library is set.
TEST(Node, GetsTheOptionsItKnows) {
    REQUIRE_NODE();
    kt::Run r = node({"-p", "process.execArgv.slice(0, -2).join(' ') + ' ' + process.env.LD_PRELOAD"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "--no-lazy-compile-dispatcher --no-concurrent-recompilation --no-concurrent-marking --max-old-space-size=512 "
              "--regexp-interpret-all --no-opt --no-sparkplug /lib/zero_free.so\n");
}

// Files, timers and child processes (libuv's thread pool, its signal pipe
// for SIGCHLD, fork and exec), each in the three ways node can run: with the
// kernel's options, jitless, and with V8 compiling (a hot loop reaches its
// optimising tiers, a regular expression its compiled form).
TEST(Node, FilesTimersAndChildProcesses) {
    REQUIRE_NODE();
    kt::fresh_tmp();
    const std::string script =
        "const fs = require('fs'), cp = require('child_process');"
        "fs.writeFileSync('/tmp/a.txt', 'hello');"
        "let s = 0; for (let i = 0; i < 2e6; i++) s += i % 7; console.log('sum', s, /a+b$/.test('xaab'));"
        "fs.promises.readFile('/tmp/a.txt', 'utf8').then(t => {"
        "  console.log('read', t, fs.statSync('/tmp/a.txt').size);"
        "  const t0 = Date.now();"
        "  setTimeout(() => {"
        "    console.log('timer', Date.now() - t0 >= 40);"
        "    console.log('sync', cp.execSync('echo child; exit 0').toString().trim());"
        "    cp.exec('echo async; exit 3', (e, out) => { console.log('exec', e && e.code, out.trim()); process.exitCode = 4; });"
        "  }, 50);"
        "});";
    const std::string expected = "sum 5999995 true\nread hello 5\ntimer true\nsync child\nexec 3 async\n";
    for (const auto& [name, extra] : std::vector<std::pair<std::string, std::string>>{{"node", ""}, {"node", "--jitless"},
                                                                                      {"nodejs", ""}}) {
        std::vector<std::string> args;
        if (!extra.empty()) args.push_back(extra);
        args.insert(args.end(), {"-e", script});
        kt::Run r = node(args, name);
        // V8 itself says that jitless leaves WebAssembly out.
        const std::string wasm = "Warning: disabling flag --expose_wasm due to conflicting flags\n";
        if (!extra.empty() && r.out.rfind(wasm, 0) == 0) r.out.erase(0, wasm.size());
        EXPECT_EQ(r.status, 4 << 8) << name << " " << extra << ": " << r.out;
        EXPECT_EQ(r.out, expected) << name << " " << extra;
    }
}

// WebAssembly compiled by V8 (its decoder times itself with the thread's
// CPU clock), an out-of-bounds load caught as a trap, and a worker thread.
TEST(Node, WebAssemblyAndWorkers) {
    REQUIRE_NODE();
    const std::string script =
        "const m = new WebAssembly.Module(new Uint8Array([0,97,115,109,1,0,0,0, 1,6,1,96,1,127,1,127, 3,2,1,0, 5,3,1,0,1,"
        "  7,8,1,4,108,111,97,100,0,0, 10,9,1,7,0,32,0,40,2,0,11]));"  // (func (export \"load\") (param i32) (i32.load (local.get 0)))
        "const load = new WebAssembly.Instance(m).exports.load;"
        "console.log('in', load(8));"
        "try { load(70000); } catch (e) { console.log('trap', e.constructor.name, e.message); }"
        "const { Worker } = require('worker_threads');"
        "const w = new Worker('require(\"worker_threads\").parentPort.postMessage(6 * 7)', { eval: true });"
        "w.on('message', v => { console.log('worker', v); w.terminate(); });";
    kt::Run r = node({"-e", script}, "nodejs");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "in 0\ntrap RuntimeError memory access out of bounds\nworker 42\n");
}

// An http server in the guest answers clients on the host's loopback, on
// 127.0.0.1 and on ::1. It listens as servers usually do, on every address
// of both families, which the kernel narrows to loopback.
TEST(Node, HttpServerAnswersAHostClient) {
    REQUIRE_NODE();
    kt::fresh_tmp();
    const std::string script =
        "const http = require('http');"
        "const server = http.createServer((req, res) => {"
        "  res.end('hello from node ' + req.method + ' ' + req.url);"
        "  if (req.url != '/index?x=0') server.close();"
        "});"
        "server.listen(0, () => {"
        "  console.log('listening on', server.address().address, server.address().family);"
        "  require('fs').writeFileSync('/tmp/port', String(server.address().port));"
        "});";
    std::string replies[2];
    std::thread client([&replies] {
        const std::string portFile = kt::host_tmp() + "/port";
        int port = 0;
        for (int i = 0; i < 1500 && port <= 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream(portFile) >> port;
        }
        if (port <= 0) return;
        for (int v6 = 0; v6 < 2; v6++) {
            struct sockaddr_storage to = {};
            socklen_t len;
            if (v6) {
                auto* a = reinterpret_cast<struct sockaddr_in6*>(&to);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons((uint16_t)port);
                a->sin6_addr = in6addr_loopback;
                len = sizeof(*a);
            } else {
                auto* a = reinterpret_cast<struct sockaddr_in*>(&to);
                a->sin_family = AF_INET;
                a->sin_port = htons((uint16_t)port);
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                len = sizeof(*a);
            }
            int c = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(c, reinterpret_cast<struct sockaddr*>(&to), len) == 0) {
                const std::string request = "GET /index?x=" + std::to_string(v6) +
                                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
                (void)!write(c, request.data(), request.size());
                char buf[4096];
                ssize_t n;
                while ((n = read(c, buf, sizeof(buf))) > 0) replies[v6].append(buf, (size_t)n);
            }
            close(c);
        }
        // A server nobody reached on ::1 is stopped the other way.
        if (replies[1].empty()) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::string request = "GET /stop HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            char buf[4096];
            if (connect(c, (struct sockaddr*)&a, sizeof(a)) == 0 && write(c, request.data(), request.size()) > 0)
                while (read(c, buf, sizeof(buf)) > 0) {
                }
            close(c);
        }
    });
    kt::Run r = node({"-e", script});
    client.join();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "listening on :: IPv6\n");
    for (int v6 = 0; v6 < 2; v6++) {
        EXPECT_EQ(replies[v6].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[v6];
        EXPECT_NE(replies[v6].find("\r\n\r\nhello from node GET /index?x=" + std::to_string(v6)), std::string::npos)
            << replies[v6];
    }
}

}  // namespace
