// The Linux runtime on the real kernel and the bundled root: commands,
// developer tools, time-outs, managed processes and their errors.
#include <gtest/gtest.h>

#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/MCP/HVAIZIVMCPTransport.h"
#include "App/AI/MCP/HVAIZIVStdioHost.h"
#include "App/AI/Sandbox/HVAIZIVRemote.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "Emulator/kernel/memory.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "tests/support/FolderPermissions.h"
#include "tests/support/Spin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QFileInfo>

using hvai::HVAIZIVRuntime;

// Failures show guest text as text.
void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

// Host-backed guest descriptors still to be refused, and the guest path at
// which a file appears right after a status query found it absent
// (KernelCallSeams.cpp).
extern std::atomic<int> gFailHostDescriptors;
extern std::mutex gAppearMu;
extern std::string gAppearAfterCheck;

namespace {

struct Outcome {
    bool done = false;
    std::optional<QVariantMap> result;
    fw::Error error;
    QByteArray streamed;
};

Outcome RunCommand(const QString& command, const QString& session = QStringLiteral("runtime-test"), double timeout = 60) {
    Outcome o;
    HVAIZIVRuntime::shared().execute(
        command, session, timeout, [&o](const QByteArray& chunk) { o.streamed += chunk; },
        [&o](const std::optional<QVariantMap>& r, const fw::Error& e) {
            o.result = r;
            o.error = e;
            o.done = true;
        });
    EXPECT_TRUE(SpinUntil([&] { return o.done; }, 60000)) << command.toStdString();
    return o;
}

QVariantMap Process(const QString& op, const QVariantMap& args, fw::Error* error = nullptr) {
    bool done = false;
    QVariantMap out;
    HVAIZIVRuntime::shared().performProcess(op, args, QStringLiteral("runtime-test"),
                                            [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
                                                if (r) out = *r;
                                                if (error) *error = e;
                                                done = true;
                                            });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 30000)) << op.toStdString();
    return out;
}

// The shared environment keeps the root archive's owners, modes and device
// nodes, and what the guest changes of them.
TEST(ZIVRuntime, EnvironmentKeepsOwnersModesAndDevices) {
    Outcome o = RunCommand(QStringLiteral("stat -c '%n %u %a %F %t,%T' /bin/busybox /dev/urandom /tmp; "
                                          "echo x > owned && chown 1000:1000 owned && chmod 4750 owned && stat -c '%u %g %a' owned; "
                                          "head -c 8 /dev/urandom | wc -c"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(),
              QStringLiteral("/bin/busybox 0 755 regular file 0,0\r\n/dev/urandom 0 666 character special file 1,9\r\n"
                             "/tmp 0 1777 directory 0,0\r\n1000 1000 4750\r\n8\r\n"));
}

TEST(ZIVRuntime, BundledRootIsAvailable) {
    EXPECT_TRUE(QFileInfo(HVAIZIVRuntime::archivePath()).isFile()) << HVAIZIVRuntime::archivePath().toStdString();
    EXPECT_TRUE(HVAIZIVRuntime::available());
    EXPECT_EQ(HVAIZIVRuntime::sessionKey(QString()), QStringLiteral("missing"));
    QVariantMap s = HVAIZIVRuntime::shared().status(QStringLiteral("never-prepared"));
    EXPECT_EQ(s.value(QStringLiteral("sessionReady")).toInt(), 0);
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("尚未启动"));
}


// The resolver configuration follows the host's name servers at every
// preparation, but a file that already says so is left as it is.
TEST(ZIVRuntime, ResolverConfigurationIsWrittenOnlyWhenItDiffers) {
    ASSERT_TRUE(RunCommand(QStringLiteral("true")).result);
    const QByteArray host = QFile::encodeName(HVAIZIVRuntime::environmentFolder() + QStringLiteral("/etc/resolv.conf"));
    struct stat first, second;
    ASSERT_EQ(::stat(host.constData(), &first), 0);
    QThread::msleep(20);  // past the file system's clock step, so a rewrite would show
    ASSERT_TRUE(RunCommand(QStringLiteral("true")).result);
    ASSERT_EQ(::stat(host.constData(), &second), 0);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    ASSERT_TRUE(RunCommand(QStringLiteral("echo nameserver 192.0.2.1 > /etc/resolv.conf")).result);
    const Outcome shown = RunCommand(QStringLiteral("cat /etc/resolv.conf"));
    ASSERT_TRUE(shown.result);
    EXPECT_EQ(shown.result->value(QStringLiteral("output")).toString().remove(QLatin1Char('\r')),
              QString::fromUtf8(HVAIZIVRuntime::deviceDNS()));
}

// The archive's verdict is kept for the next process, but only for the
// same file: one rewritten in place with its size and modification time
// put back is read again, and a wrong digest never passes.
TEST(ZIVRuntime, ArchiveDigestHoldsOnlyForTheSameFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("root.tar.gz"));
    const QByteArray first(4096, 'a'), second(4096, 'b');
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(first, QCryptographicHash::Sha256).toHex());
    const QString digest2 = QString::fromLatin1(QCryptographicHash::hash(second, QCryptographicHash::Sha256).toHex());
    ASSERT_TRUE(fw::Files::writeAtomically(path, first));
    EXPECT_FALSE(HVAIZIVRuntime::fileHasDigest(path, digest2));
    EXPECT_TRUE(HVAIZIVRuntime::fileHasDigest(path, digest));
    EXPECT_TRUE(HVAIZIVRuntime::fileHasDigest(path, digest));  // vouched for by the kept verdict
    EXPECT_FALSE(HVAIZIVRuntime::fileHasDigest(path, digest2));

    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    QThread::msleep(20);  // past the file system's clock step, so the change time moves
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, second.constData(), (size_t)second.size(), 0), (ssize_t)second.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_FALSE(HVAIZIVRuntime::fileHasDigest(path, digest));
    EXPECT_TRUE(HVAIZIVRuntime::fileHasDigest(path, digest2));
    EXPECT_FALSE(HVAIZIVRuntime::fileHasDigest(dir.filePath(QStringLiteral("missing")), digest));
}
TEST(ZIVRuntime, CommandOutputAndExitCode) {
    Outcome o = RunCommand(QStringLiteral("ls / && pwd && echo to-stderr >&2 && exit 3"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    const QString out = o.result->value(QStringLiteral("output")).toString();
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 3);
    EXPECT_TRUE(out.contains(QStringLiteral("bin"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("/workspace/sessions/") + HVAIZIVRuntime::sessionKey(QStringLiteral("runtime-test"))))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("to-stderr")));
    EXPECT_EQ(o.result->value(QStringLiteral("environment")).toString(), QStringLiteral("isolated_alpine_linux"));
    EXPECT_FALSE(o.result->value(QStringLiteral("timed_out")).toBool());
    EXPECT_TRUE(QString::fromUtf8(o.streamed).contains(QStringLiteral("to-stderr")));
    QVariantMap s = HVAIZIVRuntime::shared().status(QStringLiteral("runtime-test"));
    EXPECT_EQ(s.value(QStringLiteral("sessionReady")).toInt(), 1);
    EXPECT_TRUE(s.value(QStringLiteral("booted")).toBool());
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("命令已结束"));
}

// A build script of the agent's kind: the developer tools of the bundle
// are installed in the shared environment.
TEST(ZIVRuntime, PythonAndGitInTheGuest) {
    Outcome o = RunCommand(QStringLiteral(
        "set -e; python3 -c 'import json; print(json.dumps({\"ok\": [1, 2]}))'; d=$(mktemp -d); cd $d; "
        "git init -q; echo hi > f; git add f; git -c user.name=t -c user.email=t@example.com commit -qm first; "
        "git log --format=%s; git status --short | wc -l"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    const QString out = o.result->value(QStringLiteral("output")).toString();
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("{\"ok\": [1, 2]}"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("first\r\n0"))) << out.toStdString();
}

// Python's multiprocessing makes its locks and queues with sem_open, and
// its shared memory with shm_open, both in /dev/shm: a pool of two workers
// by each start method, a lock, a queue between processes and a shared
// block opened again by its name, with nothing left behind.
TEST(ZIVRuntime, PythonMultiprocessingInTheGuest) {
    Outcome o = RunCommand(QStringLiteral(
        "stat -c %a /dev/shm; cd $(mktemp -d); cat > mp.py <<'EOF'\n"
        "import multiprocessing as mp, os\n"
        "from multiprocessing import shared_memory\n"
        "def sq(x): return x * x\n"
        "def put(q): q.put(os.getpid() != os.getppid())\n"
        "if __name__ == '__main__':\n"
        "    for m in ('fork', 'spawn', 'forkserver'):\n"
        "        with mp.get_context(m).Pool(2) as p: print(m, p.map(sq, range(6)))\n"
        "    q = mp.Queue(); c = mp.Process(target=put, args=(q,)); c.start(); print('queue', q.get(timeout=30)); c.join()\n"
        "    l = mp.Lock(); print('lock', l.acquire(), l.acquire(timeout=0.1)); l.release()\n"
        "    s = shared_memory.SharedMemory(create=True, size=16); s.buf[0] = 7\n"
        "    t = shared_memory.SharedMemory(s.name); print('shared', t.buf[0]); t.close(); s.close(); s.unlink()\n"
        "EOF\n"
        "python3 mp.py; ls -A /dev/shm | wc -l"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    const QString out = o.result->value(QStringLiteral("output")).toString();
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 0) << out.toStdString();
    EXPECT_EQ(out, QStringLiteral("1777\r\nfork [0, 1, 4, 9, 16, 25]\r\nspawn [0, 1, 4, 9, 16, 25]\r\n"
                                  "forkserver [0, 1, 4, 9, 16, 25]\r\nqueue True\r\nlock True False\r\nshared 7\r\n0\r\n"));
}

// node of the developer tools: an evaluation, its version, and a script
// with files, timers and a child process.
TEST(ZIVRuntime, NodeInTheGuest) {
    Outcome o = RunCommand(QStringLiteral(
        "set -e; node -e 'console.log(1 + 1)'; node -p process.version; cd $(mktemp -d); "
        "printf '%s' \"const fs = require('fs'); fs.writeFileSync('f', 'x'); "
        "setTimeout(() => console.log(fs.readFileSync('f', 'utf8'), require('child_process').execSync('echo child').toString()), 20);\" > t.js; "
        "node t.js"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    const QString out = o.result->value(QStringLiteral("output")).toString();
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("2\r\nv18.20.4\r\nx child\r\n"))) << out.toStdString();
}

TEST(ZIVRuntime, TimeoutEndsTheWholeJob) {
    Outcome o = RunCommand(QStringLiteral("sleep 30 & sleep 30; echo never"), QStringLiteral("runtime-test"), 1);
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_TRUE(o.result->value(QStringLiteral("timed_out")).toBool());
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 128 + 9);
    EXPECT_FALSE(o.result->value(QStringLiteral("output")).toString().contains(QStringLiteral("never")));
    EXPECT_LT(o.result->value(QStringLiteral("duration")).toDouble(), 20);
}

TEST(ZIVRuntime, RefusedCommands) {
    for (const QString& c : {QString(), QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QString(70000, QLatin1Char('x'))}) {
        Outcome o = RunCommand(c);
        EXPECT_FALSE(o.result);
        EXPECT_EQ(o.error.domain, hvai::kZIVErrorDomain);
        EXPECT_EQ(o.error.message, QStringLiteral("命令为空、包含空字符或超过 64 KiB"));
    }
    Outcome o = RunCommand(QStringLiteral("true"), QString());
    EXPECT_EQ(o.error.message, QStringLiteral("此构建未包含可用的 zIV 运行库或 Linux 根文件系统校验失败。"));
}

// A managed process runs on by itself, is listed, read from an offset,
// written to and stopped.
TEST(ZIVRuntime, ManagedProcessIsListedReadAndStopped) {
    QVariantMap started = Process(QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("echo started; read x; echo got $x; sleep 60")}});
    const QString id = started.value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    QVariantMap chunk = Process(QStringLiteral("read"), {{QStringLiteral("process_id"), id}, {QStringLiteral("wait_seconds"), 10}});
    EXPECT_TRUE(chunk.value(QStringLiteral("output")).toString().contains(QStringLiteral("started")));
    const quint64 next = chunk.value(QStringLiteral("next_offset")).toULongLong();
    Process(QStringLiteral("write"), {{QStringLiteral("process_id"), id}, {QStringLiteral("input"), QStringLiteral("abc\r")}});
    QString seen;
    ASSERT_TRUE(SpinUntil([&] {
        QVariantMap c = Process(QStringLiteral("read"), {{QStringLiteral("process_id"), id}, {QStringLiteral("offset"), next}, {QStringLiteral("wait_seconds"), 1}});
        seen = c.value(QStringLiteral("output")).toString();
        return seen.contains(QStringLiteral("got abc"));
    }, 20000)) << seen.toStdString();
    QVariantList list = HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test"));
    bool listed = false;
    for (const QVariant& v : list)
        if (v.toMap().value(QStringLiteral("process_id")) == id) listed = v.toMap().value(QStringLiteral("running")).toInt() == 1;
    EXPECT_TRUE(listed);
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& v : HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test")))
            if (v.toMap().value(QStringLiteral("process_id")) == id)
                return v.toMap().value(QStringLiteral("state")).toString() == QLatin1String("cancelled");
        return false;
    }, 20000));
    fw::Error error;
    Process(QStringLiteral("read"), {{QStringLiteral("process_id"), QStringLiteral("unknown")}}, &error);
    EXPECT_EQ(error.domain, hvai::kZIVErrorDomain);
}

// The interactive shell of a session: input echoes through the terminal,
// and the replay keeps what it showed.
TEST(ZIVRuntime, TerminalRunsAShell) {
    const QString session = QStringLiteral("terminal-test");
    QByteArray shown;
    int pieces = 0;
    auto token = fw::NotificationCenter::defaultCenter().addObserver(
        hvai::HVAIZIVTerminalOutput, session, fw::NotificationCenter::Delivery::Main, [&](const fw::Notification& n) {
            shown += n.userInfo.value(QStringLiteral("data")).toByteArray();
            pieces++;
        });
    bool opened = false;
    fw::Error error;
    HVAIZIVRuntime::shared().openTerminal(session, 80, 24, [&](const fw::Error& e) {
        error = e;
        opened = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return opened; }, 30000));
    ASSERT_FALSE(error) << error.describe().toStdString();
    ASSERT_TRUE(SpinUntil([&] { return shown.contains("# "); }, 20000)) << shown.constData();
    EXPECT_FALSE(shown.contains("job control turned off")) << shown.constData();
    HVAIZIVRuntime::shared().writeTerminal(session, "echo $((6*7)); stty size\r");
    EXPECT_TRUE(SpinUntil([&] { return shown.contains("42\r\n24 80"); }, 20000)) << shown.constData();
    EXPECT_EQ(HVAIZIVRuntime::shared().status(session).value(QStringLiteral("terminalRunning")).toInt(), 1);
    // A stream of output comes whole and in order, gathered into pieces of
    // many lines rather than one piece a line.
    const int before = pieces;
    const qsizetype from = shown.size();
    HVAIZIVRuntime::shared().writeTerminal(session, "seq 1 3000; echo seq-end\r");
    ASSERT_TRUE(SpinUntil([&] { return shown.indexOf("\r\nseq-end\r\n", from) >= 0; }, 30000)) << shown.mid(from).constData();
    QByteArray expected;
    for (int i = 1; i <= 3000; i++) expected += QByteArray::number(i) + "\r\n";
    EXPECT_TRUE(shown.indexOf("\r\n" + expected + "seq-end\r\n", from) >= 0);
    EXPECT_LT(pieces - before, 300) << pieces - before;
    // Keystrokes written one at a time reach the shell in the order typed.
    const QByteArray typed = "echo order-0123456789abcdefghijklmnopqrstuvwxyz\r";
    for (char c : typed) HVAIZIVRuntime::shared().writeTerminal(session, QByteArray(1, c));
    EXPECT_TRUE(SpinUntil([&] { return shown.contains("\r\norder-0123456789abcdefghijklmnopqrstuvwxyz\r\n"); }, 20000))
        << shown.constData();
    // ^C ends the foreground command, not the shell.
    HVAIZIVRuntime::shared().writeTerminal(session, "sleep 30\r");
    fw::DispatchQueue::main().after(0.3, [] { HVAIZIVRuntime::shared().writeTerminal(QStringLiteral("terminal-test"), "\x03"); });
    fw::DispatchQueue::main().after(0.6, [] { HVAIZIVRuntime::shared().writeTerminal(QStringLiteral("terminal-test"), "echo after-$((2+3))\r"); });
    EXPECT_TRUE(SpinUntil([&] { return shown.contains("after-5\r\n"); }, 10000)) << shown.constData();
    HVAIZIVRuntime::shared().writeTerminal(session, "exit\r");
    EXPECT_TRUE(SpinUntil([&] {
        QVariantMap s = HVAIZIVRuntime::shared().status(session);
        return s.value(QStringLiteral("terminalRunning")).toInt() == 0 &&
               s.value(QStringLiteral("state")).toString() == QStringLiteral("终端已退出，可重新打开");
    }, 20000));
    EXPECT_TRUE(HVAIZIVRuntime::shared().terminalReplay(session).contains("42"));
    fw::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace

namespace {

// The agent's command tool runs a build script in the guest and reads its
// output; the declarations it is offered under forbid unknown arguments.
TEST(ZIVSandboxTools, CommandToolRunsABuildScript) {
    const QString script = QStringLiteral(
        "mkdir -p build && cd build && printf 'int main(){}\\n' > main.c && "
        "printf '#!/bin/sh\\necho compiling main.c\\nwc -c < main.c\\n' > build.sh && chmod +x build.sh && ./build.sh");
    bool done = false;
    std::optional<QVariantMap> result;
    hvai::HVAIZIVRunSandboxTool(QStringLiteral("tool-session"),
                                {{QStringLiteral("name"), QStringLiteral("sandbox_execute")},
                                 {QStringLiteral("arguments"), QVariantMap{{QStringLiteral("command"), script}}}},
                                [&](const std::optional<QVariantMap>& r, const fw::Error&) {
                                    result = r;
                                    done = true;
                                });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 60000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value(QStringLiteral("exit_code")).toInt(), 0);
    EXPECT_EQ(result->value(QStringLiteral("output")).toString(), QStringLiteral("compiling main.c\r\n13\r\n"));

    QStringList names;
    for (const QVariant& d : hvai::HVAIZIVProcessSchemas()) names << d.toMap().value(QStringLiteral("name")).toString();
    EXPECT_EQ(names, (QStringList{"sandbox_process_start", "sandbox_process_list", "sandbox_process_read",
                                  "sandbox_process_write", "sandbox_process_resize", "sandbox_process_stop", "sandbox_files"}));
    QVariantList declarations = hvai::HVAIZIVProcessSchemas();
    declarations << hvai::HVAIZIVExecuteSchema();
    for (const QVariant& d : declarations) {
        const QVariantMap p = d.toMap().value(QStringLiteral("parameters")).toMap();
        EXPECT_EQ(p.value(QStringLiteral("additionalProperties")), QVariant(false));
        EXPECT_TRUE(p.contains(QStringLiteral("required")) && p.contains(QStringLiteral("properties")));
        EXPECT_TRUE(hvai::HVAIZIVOwnsSandboxTool(d.toMap().value(QStringLiteral("name")).toString()));
    }
    EXPECT_FALSE(hvai::HVAIZIVOwnsSandboxTool(QStringLiteral("sandbox_reverse")));

    // The operations carried out elsewhere: a tool set is declared only
    // while it is available; every declaration takes no other arguments.
    QMap<QString, QStringList> required;
    for (const QVariant& d : hvai::HVAIZIVOperationSchemas()) {
        const QVariantMap p = d.toMap().value(QStringLiteral("parameters")).toMap();
        EXPECT_EQ(p.value(QStringLiteral("additionalProperties")), QVariant(false));
        EXPECT_TRUE(p.contains(QStringLiteral("properties")));
        required.insert(d.toMap().value(QStringLiteral("name")).toString(), p.value(QStringLiteral("required")).toStringList());
    }
    QMap<QString, QStringList> expected{{"sandbox_browser", {"process_id", "operation"}}, {"sandbox_preview", {"process_id"}}};
    if (HVAIZIVRuntime::developerToolsAvailable()) expected.insert("sandbox_install_tools", {});
    if (HVAIZIVRuntime::reverseToolsAvailable()) expected.insert("sandbox_reverse", {"operation"});
    EXPECT_EQ(required, expected);
}

}  // namespace

namespace {

// The first port the process list shows for a process (0 when none shows
// in the time).
int ListenedPort(const QString& id) {
    int port = 0;
    SpinUntil([&] {
        for (const QVariant& v : HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test")))
            if (v.toMap().value(QStringLiteral("process_id")) == id && !v.toMap().value(QStringLiteral("ports")).toList().isEmpty())
                port = v.toMap().value(QStringLiteral("ports")).toList().first().toInt();
        return port > 0;
    }, 120000);
    return port;
}

// A host client's HTTP/1.0 request on 127.0.0.1, retried until the reply
// holds `expected`; the last reply.
QByteArray HostGet(int port, const char* path, const char* expected) {
    QByteArray reply;
    SpinUntil([&] {
        reply.clear();
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c, (struct sockaddr*)&a, sizeof(a)) == 0) {
            const QByteArray req = QByteArray("GET ") + path + " HTTP/1.0\r\n\r\n";
            (void)!::write(c, req.constData(), (size_t)req.size());
            char buf[4096];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof(buf))) > 0) reply.append(buf, (int)n);
        }
        ::close(c);
        return reply.contains(expected);
    }, 20000);
    return reply;
}

// A guest web server answers a host client on its loopback port, which the
// process list shows; guest connections pass the runtime's address policy.
// Python's http.server start-up imports much of the standard library, which
// can take tens of seconds on a loaded machine, hence the long wait.
TEST(ZIVRuntime, GuestServerPortsAndAddressPolicy) {
    QVariantMap started = Process(QStringLiteral("start"),
                                  {{QStringLiteral("command"), QStringLiteral("mkdir -p site && cd site && echo served-page > index.html && "
                                                                              "exec python3 -m http.server 0")}});
    const QString id = started.value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    const int port = ListenedPort(id);
    ASSERT_GT(port, 0) << Process(QStringLiteral("read"), {{QStringLiteral("process_id"), id}})
                              .value(QStringLiteral("output")).toString().toStdString();
    const QByteArray reply = HostGet(port, "/index.html", "served-page");
    EXPECT_TRUE(reply.startsWith("HTTP/1.0 200")) << reply.constData();

    // The preview URL names that listener; only that running process of
    // that session owns it.
    auto preview = [&](int p, const QString& path, const QString& session = QStringLiteral("runtime-test")) {
        std::pair<std::optional<QVariantMap>, fw::Error> out;
        bool done = false;
        HVAIZIVRuntime::shared().preview(id, p, path, session, [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            out = {r, e};
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done; }, 10000));
        return out;
    };
    auto [shown, e1] = preview(0, QStringLiteral("/a b?.html"));
    ASSERT_TRUE(shown) << e1.describe().toStdString();
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    EXPECT_EQ(shown->value(QStringLiteral("url")).toString(), url + QStringLiteral("/a%20b%3F.html"));
    EXPECT_EQ(shown->value(QStringLiteral("port")).toInt(), port);
    EXPECT_TRUE(shown->value(QStringLiteral("local_only")).toBool());
    for (const QString& bad : {QStringLiteral("//evil.example/"), QStringLiteral("index.html"), QStringLiteral("/a\nb"), QStringLiteral("/") + QString(4096, 'x')}) {
        auto [r, e] = preview(0, bad);
        EXPECT_FALSE(r);
        EXPECT_EQ(e.message, QStringLiteral("请输入预览路径，例如 /index.html，不是外部 URL")) << bad.left(40).toStdString();
    }
    EXPECT_FALSE(preview(port + 1, QStringLiteral("/")).first);
    EXPECT_FALSE(preview(0, QStringLiteral("/"), QStringLiteral("other-session")).first);
    auto& rt = HVAIZIVRuntime::shared();
    EXPECT_TRUE(rt.ownsPreviewURL(QUrl(url + QStringLiteral("/x?y")), id, QStringLiteral("runtime-test")));
    for (const QString& other : {QStringLiteral("http://localhost:%1/").arg(port), QStringLiteral("http://u@127.0.0.1:%1/").arg(port),
                                 QStringLiteral("http://127.0.0.1:%1/").arg(port + 1),
                                 QStringLiteral("https://127.0.0.1:%1/").arg(port)})
        EXPECT_FALSE(rt.ownsPreviewURL(QUrl(other), id, QStringLiteral("runtime-test"))) << other.toStdString();
    EXPECT_FALSE(rt.ownsPreviewURL(QUrl(url), id, QStringLiteral("other-session")));
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});
    EXPECT_FALSE(rt.ownsPreviewURL(QUrl(url), id, QStringLiteral("runtime-test")));

    HVAIZIVRuntime::setAddressPolicy([](const QString& address, int) { return address != QLatin1String("127.0.0.2"); });
    Outcome o = RunCommand(QStringLiteral(
        "python3 -c \"import socket\ntry:\n socket.create_connection(('127.0.0.2', 9), timeout=5)\nexcept OSError as e:\n print('refused', e.errno)\""));
    HVAIZIVRuntime::setAddressPolicy(nullptr);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("refused 13\r\n"));
}


// Host services on the loopback are the guest's only when the setting lets
// them through (a port list or "all"); the app's remote-access port never
// is; the guest's own servers always are. A listener the guest closes
// leaves the process list while the process runs on. /proc/mounts names
// guest paths only.
TEST(ZIVRuntime, HostLoopbackServicesAndGuestViews) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, (struct sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(::listen(s, 16), 0);
    socklen_t len = sizeof(a);
    ::getsockname(s, (struct sockaddr*)&a, &len);
    const int hostPort = ntohs(a.sin_port);
    // One guest run tries the host port and then its own server.
    const QString probe = QStringLiteral(
        "python3 -c \"import socket\n"
        "def dial(p):\n"
        " try:\n"
        "  socket.create_connection(('127.0.0.1', p), timeout=5).close(); return 'open'\n"
        " except OSError as e:\n"
        "  return 'refused %d' % e.errno\n"
        "own = socket.socket(); own.bind(('127.0.0.1', 0)); own.listen(1)\n"
        "print(dial(%1), 'own', dial(own.getsockname()[1]))\"").arg(hostPort);
    fw::Defaults& defaults = fw::Defaults::standard();
    const QString key = QStringLiteral("LumbraZIVHostLoopbackPorts");
    struct Case {
        QString setting;
        bool remotePort;
        const char* expected;
    } cases[] = {
        {QString(), false, "refused 111 own open\r\n"},
        {QStringLiteral("1, %1").arg(hostPort), false, "open own open\r\n"},
        {QStringLiteral("%1").arg(hostPort + 1), false, "refused 111 own open\r\n"},
        {QStringLiteral("all"), false, "open own open\r\n"},
        {QStringLiteral("all"), true, "refused 111 own open\r\n"},
    };
    for (const Case& c : cases) {
        if (c.setting.isEmpty()) defaults.remove(key);
        else defaults.set(key, c.setting);
        if (c.remotePort) defaults.set(QStringLiteral("LumbraRemotePort"), qint64(hostPort));
        Outcome o = RunCommand(probe);
        defaults.remove(QStringLiteral("LumbraRemotePort"));
        ASSERT_TRUE(o.result) << o.error.describe().toStdString();
        EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QString::fromLatin1(c.expected))
            << c.setting.toStdString() << " remote " << c.remotePort;
    }
    defaults.remove(key);
    ::close(s);

    QVariantMap started = Process(QStringLiteral("start"),
                                  {{QStringLiteral("command"),
                                    QStringLiteral("rm -f /tmp/listener-may-close; exec python3 -c \"import os, socket, time\ns = socket.socket(); s.bind(('127.0.0.1', 0)); "
                                                   "s.listen(1)\nwhile not os.path.exists('/tmp/listener-may-close'): time.sleep(0.05)\n"
                                                   "s.close(); time.sleep(60)\"")}});
    const QString id = started.value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    // The listener stays up until the list has shown it, however long a
    // loaded machine takes to get there, and closes when told.
    ASSERT_GT(ListenedPort(id), 0);
    ASSERT_TRUE(RunCommand(QStringLiteral("touch /tmp/listener-may-close")).result);
    bool closedWhileRunning = SpinUntil([&] {
        for (const QVariant& v : HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test")))
            if (v.toMap().value(QStringLiteral("process_id")) == id)
                return v.toMap().value(QStringLiteral("ports")).toList().isEmpty() &&
                       v.toMap().value(QStringLiteral("running")).toInt() == 1;
        return false;
    }, 30000);
    EXPECT_TRUE(closedWhileRunning);
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});

    Outcome mounts = RunCommand(QStringLiteral("cat /proc/mounts; grep -c . /proc/self/mountinfo"));
    ASSERT_TRUE(mounts.result);
    const QString text = mounts.result->value(QStringLiteral("output")).toString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("fake / fake rw 0 0\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nproc /proc proc rw"))) << text.toStdString();
    EXPECT_FALSE(text.contains(fw::AppPaths::containerRoot())) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("db="))) << text.toStdString();
    // The skill views' one mount, read-only as its listing says; the views
    // of other sessions prepared in this process add none.
    EXPECT_TRUE(text.contains(QStringLiteral("\nlumbra-skills-ro /skills lumbra-skills-ro ro 0 0\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n4\r\n"))) << text.toStdString();
}
}  // namespace

namespace {

// node's http server, listening as servers usually do (every address of
// both families), answers the host through its preview URL.
TEST(ZIVRuntime, NodeServerThroughThePreview) {
    QVariantMap started = Process(
        QStringLiteral("start"),
        {{QStringLiteral("command"), QStringLiteral("exec node -e \"require('http').createServer((q, r) => r.end('node-page ' + q.url)).listen(0)\"")}});
    const QString id = started.value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    const int port = ListenedPort(id);
    ASSERT_GT(port, 0) << Process(QStringLiteral("read"), {{QStringLiteral("process_id"), id}})
                              .value(QStringLiteral("output")).toString().toStdString();
    bool done = false;
    std::optional<QVariantMap> shown;
    HVAIZIVRuntime::shared().preview(id, 0, QStringLiteral("/hello"), QStringLiteral("runtime-test"),
                                     [&](const std::optional<QVariantMap>& r, const fw::Error&) {
                                         shown = r;
                                         done = true;
                                     });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 10000));
    ASSERT_TRUE(shown);
    const QUrl url(shown->value(QStringLiteral("url")).toString());
    EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(url.port(), port);
    const QByteArray reply = HostGet(url.port(), url.path().toUtf8().constData(), "node-page /hello");
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.constData();
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});
}

// With /proc mounted the shell re-executes busybox through /proc/self/exe
// for its timeout applet, which execs the command itself and ends it with
// SIGTERM: 143, as busybox on Linux reports. (qemu-user cannot execute
// /proc/self/exe, falls through to the host's coreutils timeout and shows
// 124.) The command is ended after its second, not its five.
TEST(ZIVRuntime, TimeoutAppletWithProcMounted) {
    Outcome o = RunCommand(QStringLiteral("test -x /proc/self/exe && timeout 1 sleep 5; echo status $?"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("Terminated\r\nstatus 143\r\n"));
    EXPECT_LT(o.result->value(QStringLiteral("duration")).toDouble(), 4.5);
}

// A command reads a descriptor again by its name, as the app's shell
// hands them: a pipe through /dev/stdin and /proc/self/fd/0, a file
// through /dev/fd/3.
TEST(ZIVRuntime, DescriptorsReopenByTheirNames) {
    Outcome o = RunCommand(QStringLiteral(
        "echo hi | cat /dev/stdin; echo piped | cat /proc/self/fd/0; f=$(mktemp); echo from-three > $f; "
        "cat /dev/fd/3 3<$f; rm $f"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString().toStdString(), "hi\r\npiped\r\nfrom-three\r\n");
    EXPECT_EQ(o.result->value(QStringLiteral("exit_code")).toInt(), 0);
}

}  // namespace

namespace {

struct StdioReply {
    bool done = false;
    std::optional<QVariantMap> result;
    fw::Error error;
};

StdioReply Stdio(const QString& id, const QByteArray& input, const QString& session = QStringLiteral("runtime-test")) {
    StdioReply r;
    HVAIZIVRuntime::shared().stdio(id, input, session, [&](const std::optional<QVariantMap>& res, const fw::Error& e) {
        r.result = res;
        r.error = e;
        r.done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return r.done; }, 20000));
    return r;
}

// A line-oriented server on plain pipes, as a local MCP server is: input
// in order, output collected between calls, standard error only counted.
TEST(ZIVRuntime, RawStdioProcess) {
    auto open = [](const QString& exe, const QStringList& args, const QVariantMap& env, fw::Error* error) {
        bool done = false;
        QString id;
        HVAIZIVRuntime::shared().openStdio(exe, args, env, QStringLiteral("runtime-test"), [&](const QString& p, const fw::Error& e) {
            id = p;
            *error = e;
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done; }, 30000));
        return id;
    };
    fw::Error error;
    for (auto [exe, env] : std::vector<std::pair<QString, QVariantMap>>{
             {QStringLiteral("bin/sh"), {}},
             {QStringLiteral("/bin/../bin/sh"), {}},
             {QStringLiteral("/bin/sh"), {{QStringLiteral("PATH"), QStringLiteral("/tmp")}}},
             {QStringLiteral("/bin/sh"), {{QStringLiteral("LD_PRELOAD"), QStringLiteral("x")}}},
             {QStringLiteral("/bin/sh"), {{QStringLiteral("lower"), QStringLiteral("x")}}},
             {QStringLiteral("/bin/sh"), {{QStringLiteral("GOOD"), QStringLiteral("a\nb")}}}}) {
        EXPECT_TRUE(open(exe, {}, env, &error).isEmpty()) << exe.toStdString();
        EXPECT_EQ(error.message, QStringLiteral("本地 MCP 需要 Linux 内绝对可执行路径和最多 64 个纯文本参数"));
    }
    const QString id = open(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QStringLiteral("while read l; do echo \"got:$l:$GREETING\"; echo noise >&2; done")},
                            {{QStringLiteral("GREETING"), QStringLiteral("hi")}}, &error);
    ASSERT_FALSE(id.isEmpty()) << error.describe().toStdString();
    EXPECT_TRUE(HVAIZIVRuntime::shared().isStdioRunning(id, QStringLiteral("runtime-test")));
    Stdio(id, "one\ntwo\n");
    QByteArray out;
    qint64 errBytes = 0;
    ASSERT_TRUE(SpinUntil([&] {
        StdioReply r = Stdio(id, {});
        if (r.result) {
            out += r.result->value(QStringLiteral("stdout")).toByteArray();
            errBytes = r.result->value(QStringLiteral("stderr_bytes")).toLongLong();
        }
        return out.contains("got:two:hi\n") && errBytes == 12;
    }, 20000)) << out.constData() << " " << errBytes;
    EXPECT_EQ(out, QByteArray("got:one:hi\ngot:two:hi\n"));
    EXPECT_EQ(errBytes, 12);
    StdioReply foreign = Stdio(id, "x\n", QStringLiteral("other-session"));
    EXPECT_EQ(foreign.error.message, QStringLiteral("本地 MCP 管道不存在或不属于当前会话"));
    HVAIZIVRuntime::shared().closeStdio(id, QStringLiteral("runtime-test"));
    EXPECT_TRUE(SpinUntil([&] { return Stdio(id, {}).error.message == QStringLiteral("本地 MCP 管道不存在或不属于当前会话"); }, 10000));
    EXPECT_FALSE(HVAIZIVRuntime::shared().isStdioRunning(id, QStringLiteral("runtime-test")));
}

// A raw process whose standard descriptors cannot all be made does not
// start: running without one, it would read or write whatever it opened
// first in its place.
TEST(ZIVRuntime, RawStdioFailsWithoutItsDescriptors) {
    auto hostDescriptors = [] { return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(); };
    for (int failing : {1, 3}) {
        SCOPED_TRACE(failing);
        // (Measured once the runtime is up: the first start boots it.)
        const auto before = hostDescriptors();
        bool done = false;
        QString id;
        fw::Error error;
        gFailHostDescriptors = failing;
        HVAIZIVRuntime::shared().openStdio(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat")}, {},
                                           QStringLiteral("runtime-test"), [&](const QString& p, const fw::Error& e) {
                                               id = p;
                                               error = e;
                                               done = true;
                                           });
        ASSERT_TRUE(SpinUntil([&] { return done; }, 30000));
        gFailHostDescriptors = 0;
        EXPECT_TRUE(id.isEmpty());
        EXPECT_EQ(error.message, QStringLiteral("Linux shell 启动失败 (-12)"));
        // The process that never started keeps none of the host's
        // descriptors: the ones its table already held go with it.
        if (failing == 3) EXPECT_LE(hostDescriptors(), before);
    }
    // The runtime goes on: the next process starts and answers.
    fw::Error error;
    bool done = false;
    QString id;
    HVAIZIVRuntime::shared().openStdio(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read l; echo \"got:$l\"")}, {},
                                       QStringLiteral("runtime-test"), [&](const QString& p, const fw::Error& e) {
                                           id = p;
                                           error = e;
                                           done = true;
                                       });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 30000));
    ASSERT_FALSE(id.isEmpty()) << error.describe().toStdString();
    Stdio(id, "x\n");
    QByteArray out;
    EXPECT_TRUE(SpinUntil([&] {
        StdioReply r = Stdio(id, {});
        if (r.result) out += r.result->value(QStringLiteral("stdout")).toByteArray();
        return out.contains("got:x\n");
    }, 20000)) << out.constData();
    HVAIZIVRuntime::shared().closeStdio(id, QStringLiteral("runtime-test"));
}

// A local MCP server as the launch installs its host: the guest's python3
// speaking JSON-RPC lines, discovered and called through the MCP client.
TEST(ZIVRuntime, LocalMCPServerRunsInTheGuest) {
    const char* server = R"(import json, os, sys
while True:
    line = sys.stdin.readline()
    if not line:
        break
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}}, "serverInfo": {"name": "guest", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "echo", "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]}
    else:
        r = {"content": [{"type": "text", "text": "%s on %s" % (m["params"]["arguments"]["message"], os.uname().machine)}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    hvai::HVAIMCP::resetForTesting();
    hvai::HVAIInstallZIVStdioHost();
    // Arguments hold no control characters: the program's lines go in as
    // escapes of one Python string.
    const QString program = QStringLiteral("exec('%1')").arg(QString::fromUtf8(server).replace(u'\n', QStringLiteral("\\n")));
    const QVariantMap config{{"transport", "stdio"}, {"command", "/usr/bin/python3"}, {"args", QStringList{"-c", program}}};
    fw::Error error;
    ASSERT_TRUE(hvai::HVAIMCP::shared().importJSON(QString::fromUtf8(fw::JSON::write(QVariantMap{{"mcpServers", QVariantMap{{"guest", config}}}})), &error))
        << error.message.toStdString();
    const QString id = fw::Str(hvai::HVAIMCP::shared().servers().value(0).toMap(), "id");
    const QString session = QStringLiteral("mcp-test");
    struct Outcome {
        bool done = false;
        std::optional<QVariantMap> result;
        fw::Error error;
    } found, echo;
    auto into = [](Outcome& o) {
        return [&o](const std::optional<QVariantMap>& r, const fw::Error& e) {
            o.result = r;
            o.error = e;
            o.done = true;
        };
    };
    hvai::HVAIMCP::shared().discover(id, session, true, into(found));
    ASSERT_TRUE(SpinUntil([&] { return found.done; }, 60000));
    ASSERT_TRUE(found.error.isNull()) << found.error.message.toStdString();
    hvai::HVAIMCP::shared().setEnabled(true, id, session);
    ASSERT_TRUE(hvai::HVAIMCP::shared().setAllowed(true, "echo", id));
    const QVariantMap tool = hvai::HVAIMCP::shared().tools(id).value(0).toMap();
    // Called as the user confirmed it: the tool does not say it only reads.
    hvai::HVAIMCP::shared().call(hvai::ToolName(*hvai::HVAIMCP::shared().server(id), tool), {{"message", "over guest stdio"}}, session,
                                 true, into(echo));
    ASSERT_TRUE(SpinUntil([&] { return echo.done; }, 30000));
    ASSERT_TRUE(echo.error.isNull()) << echo.error.message.toStdString();
    EXPECT_TRUE(fw::JSON::write(echo.result->value("content")).contains("over guest stdio on aarch64"))
        << fw::JSON::write(*echo.result).constData();
    // Switching it off for the session ends the guest process.
    hvai::HVAIMCP::shared().setEnabled(false, id, session);
    EXPECT_EQ(fw::Str(hvai::HVAIMCP::shared().diagnostics(id, session), "state"), QString("not_running"));
    hvai::HVAIMCP::resetForTesting();
    hvai::HVAISetMCPStdioHost(nullptr);
    fw::SecretStore::setStandard(nullptr);
}

}  // namespace

namespace {

// Output older than a managed process's ring is read back from its spool.
TEST(ZIVRuntime, OldOutputComesFromTheSpool) {
    fw::Defaults::standard().set(QStringLiteral("LumbraZIVProcessOutputLimit"), 262144);
    QVariantMap started = Process(QStringLiteral("start"),
                                  {{QStringLiteral("command"), QStringLiteral("echo first-line; head -c 400000 /dev/zero | tr '\\\\0' x; echo; echo last-line")}});
    fw::Defaults::standard().remove(QStringLiteral("LumbraZIVProcessOutputLimit"));
    const QString id = started.value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    QVariantMap info;
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& v : HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test")))
            if (v.toMap().value(QStringLiteral("process_id")) == id) info = v.toMap();
        return info.value(QStringLiteral("running")).toInt() == 0;
    }, 30000));
    EXPECT_GT(info.value(QStringLiteral("earliest_offset")).toULongLong(), 0u);
    EXPECT_EQ(info.value(QStringLiteral("spool_available")).toInt(), 1);
    EXPECT_EQ(info.value(QStringLiteral("spool_bytes")).toULongLong(), info.value(QStringLiteral("bytes_produced")).toULongLong());
    QVariantMap head = Process(QStringLiteral("read"), {{QStringLiteral("process_id"), id}, {QStringLiteral("offset"), 0}, {QStringLiteral("max_bytes"), 16}});
    EXPECT_EQ(head.value(QStringLiteral("offset")).toULongLong(), 0u);
    EXPECT_EQ(head.value(QStringLiteral("missed_bytes")).toULongLong(), 0u);
    EXPECT_TRUE(head.value(QStringLiteral("output")).toString().startsWith(QStringLiteral("first-line\r\n"))) << head.value("output").toString().toStdString();
}

}  // namespace

namespace {

std::pair<std::optional<QVariantMap>, fw::Error> FileOp(const QString& op, const QString& path, const QVariantMap& args = {}) {
    bool done = false;
    std::pair<std::optional<QVariantMap>, fw::Error> out;
    HVAIZIVRuntime::shared().fileOperation(op, path, args, QStringLiteral("runtime-test"),
                                           [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
                                               out = {r, e};
                                               done = true;
                                           });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 20000));
    return out;
}

// The file service works on guest paths without a guest process: listing,
// reading in pages, an edit that only lands on the bytes it started from,
// and no way through a symbolic link.
TEST(ZIVRuntime, GuestFileService) {
    ASSERT_TRUE(RunCommand(QStringLiteral("rm -rf /tmp/fs-test && mkdir -p /tmp/fs-test/sub && printf 'h\\303\\251llo\\n' > /tmp/fs-test/a.txt && "
                                          "ln -s /etc /tmp/fs-test/link && printf '\\377' > /tmp/fs-test/bin"))
                    .result);
    auto [list, e1] = FileOp(QStringLiteral("list"), QStringLiteral("/tmp/fs-test"));
    ASSERT_TRUE(list) << e1.describe().toStdString();
    QStringList shown;
    for (const QVariant& v : list->value(QStringLiteral("items")).toList())
        shown << v.toMap().value(QStringLiteral("name")).toString() + ":" + v.toMap().value(QStringLiteral("kind")).toString();
    EXPECT_EQ(shown, (QStringList{"sub:directory", "a.txt:file", "bin:file", "link:symlink"}));

    auto [read, e2] = FileOp(QStringLiteral("read"), QStringLiteral("/tmp/fs-test/a.txt"));
    ASSERT_TRUE(read) << e2.describe().toStdString();
    EXPECT_EQ(read->value(QStringLiteral("content")).toString(), QStringLiteral("héllo\n"));
    const QString digest = read->value(QStringLiteral("sha256")).toString();
    // A window that ends inside "é" is shortened to whole characters.
    auto [range, e3] = FileOp(QStringLiteral("read_range"), QStringLiteral("/tmp/fs-test/a.txt"),
                              {{QStringLiteral("offset"), 0}, {QStringLiteral("max_bytes"), 2}});
    ASSERT_TRUE(range) << e3.describe().toStdString();
    EXPECT_EQ(range->value(QStringLiteral("content")).toString(), QStringLiteral("h"));
    EXPECT_EQ(range->value(QStringLiteral("next_offset")).toULongLong(), 1u);
    EXPECT_EQ(range->value(QStringLiteral("hasMore")).toInt(), 1);

    auto [stale, e4] = FileOp(QStringLiteral("write"), QStringLiteral("/tmp/fs-test/a.txt"),
                              {{QStringLiteral("content"), QStringLiteral("x")}, {QStringLiteral("sha256"), QStringLiteral("missing")}});
    EXPECT_FALSE(stale);
    EXPECT_EQ(e4.message, QStringLiteral("文件已变化或正文无效，请重新打开后编辑"));
    auto [wrote, e5] = FileOp(QStringLiteral("write"), QStringLiteral("/tmp/fs-test/a.txt"),
                              {{QStringLiteral("content"), QStringLiteral("new text\n")}, {QStringLiteral("sha256"), digest}});
    ASSERT_TRUE(wrote) << e5.describe().toStdString();
    Outcome check = RunCommand(QStringLiteral("cat /tmp/fs-test/a.txt; ls -a /tmp/fs-test | grep -c lumbra-edit"));
    EXPECT_EQ(check.result->value(QStringLiteral("output")).toString(), QStringLiteral("new text\r\n0\r\n"));

    auto [made, e6] = FileOp(QStringLiteral("mkdir"), QStringLiteral("/tmp/fs-test/made"));
    EXPECT_TRUE(made) << e6.describe().toStdString();
    struct Refusal {
        const char* op;
        const char* path;
        const char* message;
    } refusals[] = {
        {"read", "/tmp/fs-test/link/passwd", "文件浏览不跟随符号链接"},
        {"read", "/tmp/fs-test/bin", "文件不是 UTF-8 文本，可直接导出分享"},
        {"read", "/tmp/fs-test/../etc/passwd", "文件操作或路径无效"},
        {"read", "relative", "文件操作或路径无效"},
        {"delete", "/tmp/fs-test/a.txt", "文件操作或路径无效"},
        {"mkdir", "/tmp/fs-test/no/such", "路径不存在或不可读取"},
        {"read", "/tmp/fs-test/sub", "只支持普通 UTF-8 文件"},
    };
    for (const Refusal& r : refusals) {
        auto [res, err] = FileOp(QString::fromLatin1(r.op), QString::fromLatin1(r.path));
        EXPECT_FALSE(res) << r.op << " " << r.path;
        EXPECT_EQ(err.message, QString::fromUtf8(r.message)) << r.op << " " << r.path;
    }
    auto [probe, e7] = FileOp(QStringLiteral("probe"), QStringLiteral("/bin/busybox"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->value(QStringLiteral("executable")).toInt(), 1);
}

}  // namespace

namespace {

QString GuestOutput(const QString& command) {
    Outcome o = RunCommand(command);
    return o.result ? o.result->value(QStringLiteral("output")).toString() : o.error.describe();
}

// Search and tree walk a folder in one bounded answer: matches past 200 and
// files that are too large, binary or beyond 24 are named, not read.
TEST(ZIVRuntime, GuestSearchAndTree) {
    ASSERT_TRUE(RunCommand(QStringLiteral(
                               "rm -rf /workspace/st && mkdir -p /workspace/st/src /workspace/st/tree && cd /workspace/st && "
                               "for i in $(seq 1 250); do : > src/f$i; done && "
                               "head -c 307200 /dev/zero | tr '\\0' a > tree/big.log && printf '\\377\\376' > tree/blob && "
                               "for i in $(seq 10 39); do echo \"int v$i;\" > tree/s$i.c; done"))
                    .result);
    auto [found, e1] = FileOp(QStringLiteral("search"), QStringLiteral("/workspace/st"), {{QStringLiteral("query"), QStringLiteral("SRC/F")}});
    ASSERT_TRUE(found) << e1.describe().toStdString();
    EXPECT_EQ(found->value(QStringLiteral("items")).toList().size(), 200);
    EXPECT_EQ(found->value(QStringLiteral("skipped")).toList().size(), 50);
    EXPECT_EQ(found->value(QStringLiteral("truncated")).toInt(), 1);
    EXPECT_FALSE(found->value(QStringLiteral("items")).toList().first().toMap().contains(QStringLiteral("name")));

    auto [tree, e2] = FileOp(QStringLiteral("tree"), QStringLiteral("/workspace/st/tree"));
    ASSERT_TRUE(tree) << e2.describe().toStdString();
    const QVariantList items = tree->value(QStringLiteral("items")).toList();
    ASSERT_EQ(items.size(), 24);
    const QStringList skipped = tree->value(QStringLiteral("skipped")).toStringList();
    EXPECT_EQ(skipped.size(), 8);  // the log, the binary and six sources
    EXPECT_TRUE(skipped.contains(QStringLiteral("/workspace/st/tree/big.log")));
    EXPECT_TRUE(skipped.contains(QStringLiteral("/workspace/st/tree/blob")));
    for (const QVariant& v : items) {
        const QVariantMap item = v.toMap();
        EXPECT_EQ(QStringLiteral("/workspace/st/tree/") + item.value(QStringLiteral("relative")).toString(), item.value(QStringLiteral("path")));
        EXPECT_TRUE(item.value(QStringLiteral("content")).toString().startsWith(QStringLiteral("int v")));
    }
    auto [one, e3] = FileOp(QStringLiteral("tree"), QStringLiteral("/workspace/st/tree/s10.c"));
    ASSERT_TRUE(one) << e3.describe().toStdString();
    EXPECT_EQ(one->value(QStringLiteral("items")).toList().value(0).toMap().value(QStringLiteral("relative")).toString(), QStringLiteral("s10.c"));

    // A link anywhere below, too many entries or a bad query fail as a whole.
    ASSERT_TRUE(RunCommand(QStringLiteral("mkdir -p /workspace/st/linked && ln -sf /etc /workspace/st/linked/etc && "
                                          "mkdir -p /workspace/st/many && cd /workspace/st/many && for i in $(seq 1 1001); do : > $i; done"))
                    .result);
    struct Case {
        const char* op;
        const char* path;
        const char* query;
        const char* message;
    } cases[] = {
        {"search", "/workspace/st/linked", "x", "不跟随链接，不访问设备或特殊文件"},
        {"tree", "/workspace/st/many", nullptr, "目录超过 24 层或 1000 项，请缩小范围"},
        {"search", "/workspace/st/src", "", "请输入 1–200 字符搜索词"},
        {"search", "/dev", "null", "不跟随链接，不访问设备或特殊文件"},
    };
    for (const Case& c : cases) {
        QVariantMap args;
        if (c.query) args.insert(QStringLiteral("query"), QString::fromUtf8(c.query));
        auto [r, e] = FileOp(QString::fromLatin1(c.op), QString::fromLatin1(c.path), args);
        EXPECT_FALSE(r) << c.op << " " << c.path;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.op << " " << c.path;
    }
}

// The walk's bounds, each at its edge: 24 levels below the start, 1000
// records with the start itself, 64 MiB of regular files (sparse here: the
// sizes are the status's); an empty folder is one record.
TEST(ZIVRuntime, GuestWalkBounds) {
    ASSERT_TRUE(RunCommand(QStringLiteral(
                               "rm -rf /workspace/wb && mkdir -p /workspace/wb/empty /workspace/wb/count /workspace/wb/size && "
                               "d=/workspace/wb/deep; for i in $(seq 1 24); do d=$d/l$i; done; mkdir -p $d && echo $d > /workspace/wb/last && "
                               "cd /workspace/wb/count && for i in $(seq 1 999); do : > $i; done && "
                               "truncate -s 40M /workspace/wb/size/a && truncate -s 24M /workspace/wb/size/b"), QStringLiteral("runtime-test"), 120)
                    .result);
    auto walk = [](const char* path) { return FileOp(QStringLiteral("search"), QString::fromLatin1(path), {{QStringLiteral("query"), QStringLiteral("/")}}); };
    auto [empty, e0] = walk("/workspace/wb/empty");
    ASSERT_TRUE(empty) << e0.describe().toStdString();
    const QVariantList one = empty->value(QStringLiteral("items")).toList();
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].toMap().value(QStringLiteral("kind")), QStringLiteral("directory"));
    EXPECT_EQ(one[0].toMap().value(QStringLiteral("path")), QStringLiteral("/workspace/wb/empty"));

    struct Edge {
        const char* path;
        const char* grow;  // one more level, record or byte
        const char* message;
    } edges[] = {
        {"/workspace/wb/deep", "mkdir \"$(cat /workspace/wb/last)/l25\"", "目录超过 24 层或 1000 项，请缩小范围"},
        {"/workspace/wb/count", ": > /workspace/wb/count/1000", "目录超过 24 层或 1000 项，请缩小范围"},
        {"/workspace/wb/size", "printf x > /workspace/wb/size/c", "目录处理上限为 64 MiB"},
    };
    for (const Edge& edge : edges) {
        auto [within, e1] = walk(edge.path);
        EXPECT_TRUE(within) << edge.path << " " << e1.describe().toStdString();
        ASSERT_TRUE(RunCommand(QString::fromUtf8(edge.grow)).result) << edge.grow;
        auto [beyond, e2] = walk(edge.path);
        EXPECT_FALSE(beyond) << edge.path;
        EXPECT_EQ(e2.message, QString::fromUtf8(edge.message)) << edge.path;
    }
}

// Copy, move and rename plan the whole batch first, never overwrite, stay
// inside /workspace and roll back what they did when a step fails.
TEST(ZIVRuntime, GuestCopyMoveAndRename) {
    ASSERT_TRUE(RunCommand(QStringLiteral(
                               "rm -rf /workspace/cm /tmp/cm-outside && mkdir -p /workspace/cm/a/deep /workspace/cm/b /workspace/cm/dest && "
                               "echo one > /workspace/cm/a/deep/one.txt && echo two > /workspace/cm/b/two.txt && "
                               "chmod 0644 /workspace/cm/a/deep/one.txt && echo out > /tmp/cm-outside"))
                    .result);
    const QVariantMap both{{QStringLiteral("paths"), QVariantList{QStringLiteral("/workspace/cm/a"), QStringLiteral("/workspace/cm/b")}},
                           {QStringLiteral("destination"), QStringLiteral("/workspace/cm/dest")}};
    auto [copied, e1] = FileOp(QStringLiteral("copy"), QStringLiteral("/workspace/cm"), both);
    ASSERT_TRUE(copied) << e1.describe().toStdString();
    EXPECT_EQ(copied->value(QStringLiteral("count")).toInt(), 2);
    EXPECT_EQ(copied->value(QStringLiteral("bytes")).toULongLong(), 8u);
    EXPECT_EQ(GuestOutput(QStringLiteral("cd /workspace/cm/dest && find . | sort && stat -c '%a' a/deep/one.txt a && cat a/deep/one.txt")),
              QStringLiteral(".\r\n./a\r\n./a/deep\r\n./a/deep/one.txt\r\n./b\r\n./b/two.txt\r\n600\r\n700\r\none\r\n"));

    // Copying again would overwrite: refused before anything is written.
    auto [again, e2] = FileOp(QStringLiteral("copy"), QStringLiteral("/workspace/cm"), both);
    EXPECT_FALSE(again);
    EXPECT_EQ(e2.message, QStringLiteral("目标已存在、重复或处于源目录内部，未覆盖任何文件"));

    struct Case {
        const char* op;
        const char* path;
        QVariantList paths;
        const char* destination;
        const char* message;
    } cases[] = {
        {"copy", "/workspace/cm", {QStringLiteral("/workspace/cm/a")}, "/workspace/cm/a/deep", "目标已存在、重复或处于源目录内部，未覆盖任何文件"},
        {"copy", "/workspace/cm", {QStringLiteral("/workspace/cm/a"), QStringLiteral("/workspace/cm/a/deep/one.txt")}, "/workspace/cm/b",
         "不能同时选择目录及其子项"},
        {"copy", "/workspace/cm", {QStringLiteral("/workspace/cm/a")}, "/tmp", "复制与移动目标仅限 /workspace"},
        {"copy", "/workspace/cm", {}, "/workspace/cm/b", "请选择 1–50 项及有效目标目录"},
        {"copy", "/workspace/cm", {QStringLiteral("/workspace/cm/none")}, "/workspace/cm/b", "路径不可读取或父目录不存在"},
        {"copy", "/workspace/cm", {42}, "/workspace/cm/b", "Linux 路径无效"},
        {"move", "/workspace/cm", {QStringLiteral("/tmp/cm-outside")}, "/workspace/cm/b", "移动与改名仅限 /workspace 内的文件"},
        {"rename", "/workspace/cm/a", {}, "/workspace/cm/b", "目标已存在、重复或处于源目录内部，未覆盖任何文件"},
        {"rename", "/workspace/cm/a", {}, "/workspace/cm/no/such", "路径不可读取或父目录不存在"},
    };
    for (const Case& c : cases) {
        QVariantMap args{{QStringLiteral("paths"), c.paths}, {QStringLiteral("destination"), QString::fromUtf8(c.destination)}};
        auto [r, e] = FileOp(QString::fromLatin1(c.op), QString::fromLatin1(c.path), args);
        EXPECT_FALSE(r) << c.op << " -> " << c.destination;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.op << " -> " << c.destination;
    }

    // A file from outside /workspace may be copied in, not moved.
    auto [in, e3] = FileOp(QStringLiteral("copy"), QStringLiteral("/tmp"),
                           {{QStringLiteral("paths"), QVariantList{QStringLiteral("/tmp/cm-outside")}},
                            {QStringLiteral("destination"), QStringLiteral("/workspace/cm")}});
    EXPECT_TRUE(in) << e3.describe().toStdString();
    auto [renamed, e4] = FileOp(QStringLiteral("rename"), QStringLiteral("/workspace/cm/a"), {{QStringLiteral("destination"), QStringLiteral("/workspace/cm/c")}});
    ASSERT_TRUE(renamed) << e4.describe().toStdString();
    auto [movedBack, e5] = FileOp(QStringLiteral("move"), QStringLiteral("/workspace/cm"),
                                  {{QStringLiteral("paths"), QVariantList{QStringLiteral("/workspace/cm/c"), QStringLiteral("/workspace/cm/b")}},
                                   {QStringLiteral("destination"), QStringLiteral("/workspace/cm/dest/b")}});
    ASSERT_TRUE(movedBack) << e5.describe().toStdString();
    EXPECT_EQ(GuestOutput(QStringLiteral("cd /workspace/cm && find . | sort | tr '\\n' ' '")),
              QStringLiteral(". ./cm-outside ./dest ./dest/a ./dest/a/deep ./dest/a/deep/one.txt ./dest/b ./dest/b/b ./dest/b/b/two.txt "
                             "./dest/b/c ./dest/b/c/deep ./dest/b/c/deep/one.txt ./dest/b/two.txt "));

    // A copy whose last source cannot be read removes what it made of the
    // first, newest first.
    ASSERT_TRUE(RunCommand(QStringLiteral("mkdir -p /workspace/cm/r/x /workspace/cm/r2 && echo k > /workspace/cm/r/x/k && echo z > /workspace/cm/r/z"))
                    .result);
    auto [broken, e6] = FileOp(QStringLiteral("copy"), QStringLiteral("/workspace/cm"),
                               {{QStringLiteral("paths"), QVariantList{QStringLiteral("/workspace/cm/r"), QStringLiteral("/proc/1/mem")}},
                                {QStringLiteral("destination"), QStringLiteral("/workspace/cm/r2")}});
    EXPECT_FALSE(broken);
    EXPECT_EQ(e6.message, QStringLiteral("只读取普通文件"));
    EXPECT_EQ(GuestOutput(QStringLiteral("ls -A /workspace/cm/r2 | wc -l; cat /workspace/cm/r/x/k")), QStringLiteral("0\r\nk\r\n"));
}

// A file that appears at a move's target after the batch was planned (a
// guest program made it meanwhile) is kept: the move fails and what it had
// moved goes back.
TEST(ZIVRuntime, GuestMoveKeepsATargetMadeAfterTheCheck) {
    ASSERT_TRUE(RunCommand(QStringLiteral("rm -rf /workspace/mr && mkdir -p /workspace/mr/dest && "
                                          "echo mine-one > /workspace/mr/one && echo mine-two > /workspace/mr/two"))
                    .result);
    {
        std::lock_guard<std::mutex> g(gAppearMu);
        gAppearAfterCheck = "/workspace/mr/dest/two";
    }
    auto [moved, error] = FileOp(QStringLiteral("move"), QStringLiteral("/workspace/mr"),
                                 {{QStringLiteral("paths"), QVariantList{QStringLiteral("/workspace/mr/one"), QStringLiteral("/workspace/mr/two")}},
                                  {QStringLiteral("destination"), QStringLiteral("/workspace/mr/dest")}});
    {
        std::lock_guard<std::mutex> g(gAppearMu);
        gAppearAfterCheck.clear();
    }
    EXPECT_FALSE(moved);
    EXPECT_EQ(error.message, QStringLiteral("移动失败，正在回滚本次已移动项"));
    EXPECT_EQ(GuestOutput(QStringLiteral("cd /workspace/mr && find . | sort | tr '\\n' ' '; cat dest/two one two")),
              QStringLiteral(". ./dest ./dest/two ./one ./two theirs\r\nmine-one\r\nmine-two\r\n"));
}

}  // namespace

namespace {

QVariantMap ProcessIn(const QString& session, const QString& op, const QVariantMap& args, fw::Error* error = nullptr) {
    bool done = false;
    QVariantMap out;
    HVAIZIVRuntime::shared().performProcess(op, args, session, [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
        if (r) out = *r;
        if (error) *error = e;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 30000)) << op.toStdString();
    return out;
}

QVariantMap Listed(const QString& session, const QString& id) {
    for (const QVariant& v : HVAIZIVRuntime::shared().processes(session))
        if (v.toMap().value(QStringLiteral("process_id")) == id) return v.toMap();
    return {};
}

// Every refusal of the process operations is one clear error.
TEST(ZIVProcesses, ArgumentsAndStates) {
    const QString session = QStringLiteral("process-ops");
    const QString other = QStringLiteral("process-ops-other");
    const QString running = ProcessIn(session, QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("sleep 60")}})
                                .value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(running.isEmpty());
    const QString finished = ProcessIn(session, QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("echo done")}})
                                 .value(QStringLiteral("process_id")).toString();
    ASSERT_TRUE(SpinUntil([&] { return Listed(session, finished).value(QStringLiteral("state")) == QLatin1String("exited"); }, 20000));
    struct Case {
        QString session, op;
        QVariantMap args;
        const char* message;
    } cases[] = {
        {QString(), "list", {}, "进程必须属于有效会话"},
        {session, "start", {{"command", QString()}}, "命令为空、含空字符或超过 64 KiB"},
        {session, "start", {{"command", QString(65537, 'x')}}, "命令为空、含空字符或超过 64 KiB"},
        {session, "start", {{"command", "true"}, {"timeout", -1}}, "进程超时应为 0–86400 秒，0 表示不设置超时"},
        {session, "start", {{"command", "true"}, {"timeout", 86401}}, "进程超时应为 0–86400 秒，0 表示不设置超时"},
        {session, "start", {{"command", "true"}, {"timeout", std::numeric_limits<double>::infinity()}}, "进程超时应为 0–86400 秒，0 表示不设置超时"},
        {session, "read", {{"process_id", 7}}, "此进程不存在、已被回收或不属于当前会话；请重新列出进程"},
        {other, "read", {{"process_id", running}}, "此进程不存在、已被回收或不属于当前会话；请重新列出进程"},
        {session, "signal", {}, "此进程不存在、已被回收或不属于当前会话；请重新列出进程"},
        {session, "signal", {{"process_id", running}}, "不支持此进程操作"},
        {session, "write", {{"process_id", running}, {"input", 5}}, "输入必须是最多 64 KiB 的 UTF-8 文本"},
        {session, "write", {{"process_id", finished}, {"input", "x"}}, "进程已结束，不能继续写入或调整窗口"},
        {session, "resize", {{"process_id", finished}, {"columns", 80}}, "进程已结束，不能继续写入或调整窗口"},
    };
    for (const Case& c : cases) {
        fw::Error e;
        ProcessIn(c.session, c.op, c.args, &e);
        EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.op.toStdString();
    }
    fw::Error e;
    QVariantMap wrote = ProcessIn(session, QStringLiteral("write"), {{QStringLiteral("process_id"), running}, {QStringLiteral("input"), QString()}}, &e);
    EXPECT_EQ(wrote.value(QStringLiteral("accepted_bytes")).toInt(), 0) << e.describe().toStdString();
    EXPECT_TRUE(ProcessIn(session, QStringLiteral("resize"), {{QStringLiteral("process_id"), running}, {QStringLiteral("columns"), 80}})
                    .value(QStringLiteral("resized")).toBool());
    const QVariantMap before = Listed(session, finished);
    const QVariantMap again = ProcessIn(session, QStringLiteral("stop"), {{QStringLiteral("process_id"), finished}});
    EXPECT_EQ(again.value(QStringLiteral("state")), QStringLiteral("exited"));
    EXPECT_EQ(again.value(QStringLiteral("duration")), before.value(QStringLiteral("duration")));
    const QVariantMap stopped = ProcessIn(session, QStringLiteral("stop"), {{QStringLiteral("process_id"), running}});
    EXPECT_EQ(stopped.value(QStringLiteral("state")), QStringLiteral("cancelled"));
    EXPECT_EQ(stopped.value(QStringLiteral("exit_code")).toInt(), 137);

    const QString timed = ProcessIn(session, QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("sleep 60")}, {QStringLiteral("timeout"), 1}})
                              .value(QStringLiteral("process_id")).toString();
    ASSERT_TRUE(SpinUntil([&] { return Listed(session, timed).value(QStringLiteral("state")) == QLatin1String("timed_out"); }, 20000));
    EXPECT_EQ(Listed(session, timed).value(QStringLiteral("exit_code")).toInt(), 137);
}

// Reports outlive the app in the session's history file: after a restart
// they are listed as restored, a running one as interrupted.
TEST(ZIVProcesses, HistoryAcrossRestarts) {
    const QString session = QStringLiteral("history-test");
    const QString path = HVAIZIVRuntime::processHistoryPath(session);
    QFile::remove(path);
    EXPECT_TRUE(QFileInfo(path).dir().exists());
    EXPECT_TRUE(HVAIZIVRuntime::shared().processes(session).isEmpty());
    EXPECT_TRUE(HVAIZIVRuntime::shared().processes(QString()).isEmpty());

    // What an earlier run of the app left: a process that was running, one
    // that had exited, and a record without an id.
    QVariantList earlier{
        QVariantMap{{"process_id", "EARLIER-RUNNING"}, {"running", 1}, {"state", "running"}, {"ports", QVariantList{8000}}, {"recordedAt", 2000.0}},
        QVariantMap{{"process_id", "EARLIER-EXITED"}, {"running", 0}, {"state", "exited"}, {"exit_code", 0}, {"recordedAt", 1000.0}},
        QVariantMap{{"process_id", 12}, {"recordedAt", 3000.0}},
    };
    ASSERT_TRUE(fw::Files::writeAtomically(path, fw::PlistWrite(earlier)));
    const QString id = ProcessIn(session, QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("sleep 60")}})
                           .value(QStringLiteral("process_id")).toString();
    ASSERT_FALSE(id.isEmpty());
    const QVariantList list = HVAIZIVRuntime::shared().processes(session);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].toMap().value(QStringLiteral("process_id")), id);
    EXPECT_EQ(list[0].toMap().value(QStringLiteral("restored_history")), false);
    const QVariantMap interrupted = list[1].toMap();
    EXPECT_EQ(interrupted.value(QStringLiteral("process_id")), QStringLiteral("EARLIER-RUNNING"));
    EXPECT_EQ(interrupted.value(QStringLiteral("state")), QStringLiteral("interrupted_by_app_restart"));
    EXPECT_EQ(interrupted.value(QStringLiteral("running")), false);
    EXPECT_TRUE(interrupted.value(QStringLiteral("ports")).toList().isEmpty());
    EXPECT_EQ(interrupted.value(QStringLiteral("restored_history")), true);
    EXPECT_FALSE(interrupted.contains(QStringLiteral("exit_code")));
    EXPECT_EQ(list[2].toMap().value(QStringLiteral("state")), QStringLiteral("exited"));

    // The file now holds the live report first (running, no exit code) and
    // has dropped the record without an id.
    // It is rewritten in binary form, the earlier XML one read all the same.
    fw::PlistFormat format = fw::PlistFormat::XML;
    QVariantList stored = fw::PlistReadFile(path, nullptr, &format).toList();
    EXPECT_EQ(format, fw::PlistFormat::Binary);
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0].toMap().value(QStringLiteral("process_id")), id);
    EXPECT_FALSE(stored[0].toMap().contains(QStringLiteral("exit_code")));
    ProcessIn(session, QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});
    ASSERT_TRUE(SpinUntil([&] {
        const QVariantList s = fw::PlistReadFile(path).toList();
        return !s.isEmpty() && s[0].toMap().value(QStringLiteral("state")) == QLatin1String("cancelled");
    }, 10000));
    EXPECT_EQ(fw::PlistReadFile(path).toList()[0].toMap().value(QStringLiteral("exit_code")).toInt(), 137);
}

// The registry keeps at most 32 session processes: the oldest finished one
// goes first, with its spool file.
TEST(ZIVProcesses, FinishedProcessesArePruned) {
    const QString session = QStringLiteral("prune-test");
    QStringList ids;
    for (int i = 0; i < 34; i++) {
        const QString id = ProcessIn(session, QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("echo out-%1").arg(i)}})
                               .value(QStringLiteral("process_id")).toString();
        ASSERT_FALSE(id.isEmpty()) << i;
        ASSERT_TRUE(SpinUntil([&] { return Listed(session, id).value(QStringLiteral("running")) == 0; }, 20000));
        ids << id;
    }
    const QString spool = QDir(fw::AppPaths::applicationSupport())
                              .filePath(QStringLiteral("Lumbra/TerminalOutput/%1/%2.log").arg(HVAIZIVRuntime::sessionKey(session), ids[0]));
    EXPECT_FALSE(QFileInfo::exists(spool));
    fw::Error e;
    ProcessIn(session, QStringLiteral("read"), {{QStringLiteral("process_id"), ids[0]}}, &e);
    EXPECT_EQ(e.message, QStringLiteral("此进程不存在、已被回收或不属于当前会话；请重新列出进程"));
    EXPECT_EQ(ProcessIn(session, QStringLiteral("read"), {{QStringLiteral("process_id"), ids.last()}}).value(QStringLiteral("output")).toString(),
              QStringLiteral("out-33\r\n"));
}

}  // namespace

namespace {

using Reply = std::pair<std::optional<QVariantMap>, fw::Error>;

template <typename Start>
Reply Await(Start start) {
    Reply out;
    bool done = false;
    start([&](const std::optional<QVariantMap>& r, const fw::Error& e) {
        out = {r, e};
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 30000));
    return out;
}

void WriteHost(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A project's text sources go into a fresh guest folder; hidden, build and
// dependency folders, links, binaries and other files stay out, and a batch
// with a credential or over a limit copies nothing.
TEST(ZIVTransfers, ProjectSourceCopy) {
    const QString session = QStringLiteral("transfer-test");
    const QString root = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("copy-project"));
    QDir(root).removeRecursively();
    for (const char* skipped : {".git/config.txt", "build/out.m", "Build-Release/x.m", "node_modules/m/index.json"})
        WriteHost(root + "/" + skipped, "skipped\n");
    WriteHost(root + "/Tweak.xm", "%hook X\n%end\n");
    WriteHost(root + "/Makefile", "include x.mk\n");
    WriteHost(root + "/control", "Package: x\n");
    WriteHost(root + "/makefile", "no\n");
    WriteHost(root + "/Control", "no\n");
    WriteHost(root + "/Info.plist", QByteArray("bplist00\xd0\x08\x00\x00", 12));
    WriteHost(root + "/Sources/deep/a.h", "int a;\n");
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(root + "/linked.txt").constData()), 0);
    auto [copied, e1] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
    ASSERT_TRUE(copied) << e1.describe().toStdString();
    const QString dest = copied->value(QStringLiteral("path")).toString();
    EXPECT_TRUE(dest.startsWith(QStringLiteral("/workspace/projects/%1/source-").arg(HVAIZIVRuntime::sessionKey(root)))) << dest.toStdString();
    EXPECT_EQ(copied->value(QStringLiteral("files")).toInt(), 4);
    // 4 folders, makefile, Control, the binary plist and the link
    EXPECT_EQ(copied->value(QStringLiteral("skipped")).toInt(), 8);
    EXPECT_EQ(GuestOutput(QStringLiteral("cd %1 && find . -type f | sort | tr '\\n' ' ' && stat -c %a Sources Tweak.xm && cat Sources/deep/a.h").arg(dest)),
              QStringLiteral("./Makefile ./Sources/deep/a.h ./Tweak.xm ./control 700\r\n600\r\nint a;\r\n"));
    auto [second, e2] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
    ASSERT_TRUE(second) << e2.describe().toStdString();
    EXPECT_NE(second->value(QStringLiteral("path")), dest);

    struct Case {
        const char* file;
        QByteArray bytes;
        const char* message;
    } cases[] = {
        {"big.json", QByteArray(300 * 1024, 'a'), "项目文本副本超过 24 文件、单文件 256 KiB 或总计 1 MiB，请改用选定文件导入。"},
        {"key.m", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n", "项目文本含疑似密钥，已停止整批复制；请单独选择不含凭据的源码。"},
        {"credentials.json", "{}", nullptr},
    };
    const QString before = GuestOutput(QStringLiteral("ls /workspace/projects/%1 | wc -l").arg(HVAIZIVRuntime::sessionKey(root)));
    for (const Case& c : cases) {
        WriteHost(root + "/" + c.file, c.bytes);
        auto [r, e] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
        EXPECT_FALSE(r) << c.file;
        if (c.message) EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.file;
        else EXPECT_FALSE(e.message.isEmpty());
        QFile::remove(root + "/" + c.file);
    }
    for (int i = 0; i < 25; i++) WriteHost(root + QStringLiteral("/many/f%1.m").arg(i), "x\n");
    auto [many, e3] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
    EXPECT_FALSE(many);
    EXPECT_EQ(e3.message, QStringLiteral("项目文本副本超过 24 文件、单文件 256 KiB 或总计 1 MiB，请改用选定文件导入。"));
    EXPECT_EQ(GuestOutput(QStringLiteral("ls /workspace/projects/%1 | wc -l").arg(HVAIZIVRuntime::sessionKey(root))), before);
    auto [linked, e4] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root + "/linked.txt", session, done); });
    EXPECT_EQ(e4.message, QStringLiteral("项目目录无效或包含符号链接"));
}

// Holds the runtime queue's thread to folder permissions while it lives.
class RuntimeFolderPermissions {
public:
    RuntimeFolderPermissions() { onQueue([this] { hold_ = std::make_unique<testsupport::FolderPermissionsHold>(); }); }
    ~RuntimeFolderPermissions() { onQueue([this] { hold_.reset(); }); }

private:
    static void onQueue(const std::function<void()>& work) {
        bool done = false;
        hvai::ziv::Async([&] {
            work();
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done; }, 30000));
    }
    std::unique_ptr<testsupport::FolderPermissionsHold> hold_;
};

// A project folder that can be entered but not listed would leave its
// sources out of a copy reported as complete: the copy fails instead.
TEST(ZIVTransfers, ProjectCopyStopsAtAFolderItCannotList) {
    const QString session = QStringLiteral("transfer-test");
    const QString root = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("copy-unlisted"));
    QDir(root).removeRecursively();
    WriteHost(root + "/Tweak.xm", "%hook X\n%end\n");
    WriteHost(root + "/Sources/a.m", "int a;\n");
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/Sources").constData(), 0300), 0);  // reachable, not listable
    Reply reply;
    {
        RuntimeFolderPermissions hold;
        reply = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
    }
    ::chmod(QFile::encodeName(root + "/Sources").constData(), 0755);
    EXPECT_FALSE(reply.first) << reply.first.value_or(QVariantMap{}).value(QStringLiteral("files")).toInt();
    EXPECT_EQ(reply.second.message, QStringLiteral("读取项目副本清单失败"));
    auto [copied, e] = Await([&](auto done) { HVAIZIVRuntime::shared().importProjectCopy(root, session, done); });
    ASSERT_TRUE(copied) << e.describe().toStdString();
    EXPECT_EQ(copied->value(QStringLiteral("files")).toInt(), 2);
    QDir(root).removeRecursively();
}

// Single files cross byte for byte under fresh names; links, folders and
// bad names are refused; an export is found again only while it is intact.
TEST(ZIVTransfers, FileImportAndExport) {
    const QString session = QStringLiteral("transfer-test");
    QByteArray payload;
    for (int i = 0; i < 70000; i++) payload.append(char(i * 7));
    const QString host = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("import-source.bin"));
    WriteHost(host, payload);
    auto import = [&](const QUrl& url, const QString& name) {
        return Await([&](auto done) { HVAIZIVRuntime::shared().importFile(url, name, session, done); });
    };
    auto [in, e1] = import(QUrl::fromLocalFile(host), QStringLiteral("dir/b.bin"));
    ASSERT_TRUE(in) << e1.describe().toStdString();
    const QString guestPath = in->value(QStringLiteral("path")).toString();
    EXPECT_TRUE(guestPath.startsWith(QStringLiteral("/workspace/imports/")) && guestPath.endsWith(QStringLiteral("-b.bin")));
    EXPECT_EQ(in->value(QStringLiteral("bytes")).toLongLong(), payload.size());
    EXPECT_EQ(GuestOutput(QStringLiteral("sha256sum < %1 | cut -d' ' -f1").arg(guestPath)),
              QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()) + QStringLiteral("\r\n"));
    EXPECT_NE(import(QUrl::fromLocalFile(host), QStringLiteral("b.bin")).first->value(QStringLiteral("path")), guestPath);
    const QString link = host + QStringLiteral(".link");
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(host, link));
    struct Refusal {
        QUrl url;
        QString name;
        const char* message;
    } refusals[] = {
        {QUrl::fromLocalFile(host), QString(), "文件名无效"},
        {QUrl::fromLocalFile(host), QStringLiteral(".."), "文件名无效"},
        {QUrl(QStringLiteral("https://example.com/x")), QStringLiteral("x"), "只能导入本机文件副本"},
        {QUrl::fromLocalFile(link), QStringLiteral("x"), "无法打开文件，符号链接不允许导入"},
        {QUrl::fromLocalFile(fw::AppPaths::tmp()), QStringLiteral("x"), "只允许导入普通文件，单文件不超过 4 GiB"},
    };
    for (const Refusal& r : refusals) {
        auto [res, e] = import(r.url, r.name);
        EXPECT_FALSE(res);
        EXPECT_EQ(e.message, QString::fromUtf8(r.message)) << r.url.toString().toStdString();
    }

    auto exportFile = [&](const QString& path) {
        return Await([&](auto done) { HVAIZIVRuntime::shared().exportFile(path, session, done); });
    };
    auto [out, e2] = exportFile(guestPath);
    ASSERT_TRUE(out) << e2.describe().toStdString();
    const QVariantMap record{{QStringLiteral("export_id"), out->value(QStringLiteral("export_id"))}, {QStringLiteral("name"), out->value(QStringLiteral("name"))}};
    const std::optional<QUrl> url = hvai::HVAIZIVExportURL(record, session);
    ASSERT_TRUE(url);
    QFile copy(url->toLocalFile());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), payload);
    copy.close();
    const QVariantMap stored = fw::PlistReadFile(QFileInfo(url->toLocalFile()).dir().filePath(QStringLiteral(".lumbra-export.plist"))).toMap();
    EXPECT_EQ(stored.value(QStringLiteral("session")), session);
    EXPECT_EQ(stored.value(QStringLiteral("bytes")).toLongLong(), payload.size());
    EXPECT_FALSE(hvai::HVAIZIVExportURL(record, QStringLiteral("another-session")));
    QVariantMap renamed = record;
    renamed.insert(QStringLiteral("name"), QStringLiteral(".."));
    EXPECT_FALSE(hvai::HVAIZIVExportURL(renamed, session));
    renamed.insert(QStringLiteral("name"), QStringLiteral(".lumbra-export.plist"));
    EXPECT_FALSE(hvai::HVAIZIVExportURL(renamed, session));
    ASSERT_TRUE(copy.open(QIODevice::Append));
    copy.write("x");
    copy.close();
    EXPECT_FALSE(hvai::HVAIZIVExportURL(record, session));

    ASSERT_TRUE(RunCommand(QStringLiteral("mkdir -p /workspace/ex/real && echo hi > /workspace/ex/real/f && ln -sf real /workspace/ex/via && "
                                          "ln -sf real/f /workspace/ex/link"))
                    .result);
    EXPECT_TRUE(exportFile(QStringLiteral("/workspace/ex/via/f")).first);  // a linked parent is followed
    for (const char* bad : {"/workspace/ex/link", "/workspace/ex/real", "/workspace/ex/none"})
        EXPECT_EQ(exportFile(QString::fromLatin1(bad)).second.message, QStringLiteral("只能导出沙盒内不超过 1 GiB 的普通文件，符号链接不会跟随")) << bad;
    for (const char* bad : {"relative", "/workspace/../etc/passwd", "/workspace/ex/", "/workspace/.lumbra-export.plist"})
        EXPECT_EQ(exportFile(QString::fromLatin1(bad)).second.message, QStringLiteral("请输入沙盒内普通文件的绝对路径，不支持目录或越界路径")) << bad;
}

}  // namespace

namespace {

// Once the kernel runs, the memory brake gets the app's own figures four
// times a second, from the monitor's own queue; starting it again changes
// nothing.
TEST(ZIVRuntime, MemoryMonitorFeedsTheBrake) {
    ASSERT_TRUE(RunCommand(QStringLiteral("true")).result);
    hvai::ziv::StartMemoryMonitor();
    for (int i = 0; i < 5; i++) {
        EXPECT_LT(ziv_memory_sample_age_ms(), 2000u);
        QThread::msleep(300);
    }
    // A guest allocation goes through the brake.
    Outcome o = RunCommand(QStringLiteral("python3 -c \"b = bytearray(64 << 20); print(len(b))\""));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("67108864\r\n"));
}

// The headroom of the app's own memory cgroup, found from its membership
// rather than at the mount's root, with the limits of its ancestors.
TEST(ZIVRuntime, MemoryCgroupOfTheProcessBoundsTheSample) {
    struct Case {
        const char* name;
        QByteArray membership;
        QList<QPair<QString, QByteArray>> files;  // path under the temporary folder, content
        uint64_t available;
    };
    const QList<Case> cases{
        {"limit on the slice above the app's group",
         "0::/user.slice/app.scope\n",
         {{"v2/memory.max", "max\n"},
          {"v2/user.slice/memory.max", "1000000\n"},
          {"v2/user.slice/memory.current", "400000\n"},
          {"v2/user.slice/app.scope/memory.max", "max\n"},
          {"v2/user.slice/app.scope/memory.current", "300000\n"}},
         600000},
        {"the group's own limit is the tighter",
         "0::/user.slice/app.scope\n",
         {{"v2/user.slice/memory.max", "1000000\n"},
          {"v2/user.slice/memory.current", "400000\n"},
          {"v2/user.slice/app.scope/memory.max", "500000\n"},
          {"v2/user.slice/app.scope/memory.current", "300000\n"}},
         200000},
        {"a group at its limit leaves nothing",
         "0::/app\n",
         {{"v2/app/memory.max", "1000\n"}, {"v2/app/memory.current", "4096\n"}},
         0},
        {"a mount whose root is the group itself",
         "0::/\n",
         {{"v2/memory.max", "8000000\n"}, {"v2/memory.current", "3000000\n"}},
         5000000},
        {"cgroup v1 memory controller",
         "4:memory:/process_api/x\n0::/\n",
         {{"v1/process_api/x/memory.limit_in_bytes", "2000000\n"},
          {"v1/process_api/x/memory.usage_in_bytes", "500000\n"},
          {"v1/memory.limit_in_bytes", "9223372036854771712\n"}},
         1500000},
        {"no limit anywhere",
         "4:memory:/a\n0::/a\n",
         {{"v1/a/memory.limit_in_bytes", "9223372036854771712\n"}, {"v2/a/memory.max", "max\n"}},
         UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const auto& [path, content] : c.files) {
            const QString full = dir.filePath(path);
            ASSERT_TRUE(QDir().mkpath(QFileInfo(full).path()));
            QFile f(full);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(content), content.size());
        }
        EXPECT_EQ(hvai::ziv::CgroupMemoryAvailable(dir.filePath(QStringLiteral("v2")), dir.filePath(QStringLiteral("v1")), c.membership),
                  c.available);
    }
}

}  // namespace

namespace {

// A guest program's local socket bound to a path of the environment: a
// socket node there that other guest programs connect to.
TEST(ZIVRuntime, LocalSocketOnAGuestPath) {
    Outcome o = RunCommand(QStringLiteral(
        "rm -f /tmp/py.sock; python3 -c \"import socket\ns = socket.socket(socket.AF_UNIX)\ns.bind('/tmp/py.sock')\ns.listen()\n"
        "c = socket.socket(socket.AF_UNIX)\nc.connect('/tmp/py.sock')\na, _ = s.accept()\nc.sendall(b'hi')\nprint(a.recv(2).decode(), s.getsockname())\" && "
        "stat -c %F /tmp/py.sock && rm /tmp/py.sock"));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("hi /tmp/py.sock\r\nsocket\r\n"));
}

}  // namespace

namespace {

// A folder of the host's tmp named `name`, holding notes.txt ("ten
// bytes\n") and the folders `subs`, granted as the only grant there is:
// its grant's id in *grant.
void GrantFolder(const QString& name, const QStringList& subs, QString* grant) {
    const QString folder = QDir(fw::AppPaths::tmp()).filePath(name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    for (const QString& sub : subs) QDir().mkpath(folder + "/" + sub);
    QFile f(folder + "/notes.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("ten bytes\n");
    f.close();
    fw::Error error;
    for (const QVariant& earlier : hvai::HVAIDirectoryRegistry::entries())
        hvai::HVAIDirectoryRegistry::remove(earlier.toMap().value(QStringLiteral("directoryGrant")).toString());
    const std::optional<QVariantMap> entry = hvai::HVAIDirectoryRegistry::add(folder, &error);
    ASSERT_TRUE(entry) << error.describe().toStdString();
    *grant = entry->value(QStringLiteral("directoryGrant")).toString();
}

// Attaches the grant for the test's session: the path it is mounted at
// and the error as the runtime answers them.
void AttachGrant(const QString& grant, QString* path, fw::Error* error) {
    bool done = false;
    HVAIZIVRuntime::shared().attachDirectory(grant, QStringLiteral("runtime-test"), [&](const QString& p, const fw::Error& e) {
        *path = p;
        *error = e;
        done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 20000));
}

// A folder the user granted appears read-only at /mounts/<grant id>:
// guest programs list and read it, nothing there can be changed, and a
// revoked grant cuts it off.
TEST(ZIVRuntime, GrantedFolderIsMountedReadOnly) {
    QString grant, path;
    fw::Error error;
    ASSERT_NO_FATAL_FAILURE(GrantFolder(QStringLiteral("granted-folder"), {QStringLiteral("sub")}, &grant));
    ASSERT_NO_FATAL_FAILURE(AttachGrant(grant, &path, &error));
    ASSERT_EQ(path, QStringLiteral("/mounts/") + grant) << error.describe().toStdString();
    Outcome o = RunCommand(QStringLiteral("cd %1 && ls -1 && stat -c '%A %h %U' notes.txt sub && cat notes.txt && "
                                          "{ echo x > notes.txt; echo $?; } 2>/dev/null; { touch new; echo $?; } 2>/dev/null; "
                                          "{ mkdir made; echo $?; } 2>/dev/null; ls | wc -l")
                               .arg(path));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(),
              QStringLiteral("notes.txt\r\nsub\r\n-r--r--r-- 1 root\r\ndr-xr-xr-x 1 root\r\nten bytes\r\n1\r\n1\r\n1\r\n2\r\n"));
    // Each call answers as on a read-only mount on Linux: a file there opens
    // to read with O_CREAT or O_APPEND, a name under a missing folder is
    // not found.
    o = RunCommand(QStringLiteral("cd %1 && python3 -c '\n"
                                  "import errno, os\n"
                                  "def t(what, f):\n"
                                  "    try:\n"
                                  "        os.close(f()) if what.startswith(\"open\") else f()\n"
                                  "        print(what, \"ok\")\n"
                                  "    except OSError as e:\n"
                                  "        print(what, errno.errorcode[e.errno])\n"
                                  "t(\"open to read, creating\", lambda: os.open(\"notes.txt\", os.O_RDONLY | os.O_CREAT))\n"
                                  "t(\"open to read, appending\", lambda: os.open(\"notes.txt\", os.O_RDONLY | os.O_APPEND))\n"
                                  "t(\"open to write\", lambda: os.open(\"notes.txt\", os.O_WRONLY))\n"
                                  "t(\"open to create\", lambda: os.open(\"new\", os.O_WRONLY | os.O_CREAT))\n"
                                  "t(\"open to create in a missing folder\", lambda: os.open(\"nodir/new\", os.O_WRONLY | os.O_CREAT))\n"
                                  "t(\"mkdir in a missing folder\", lambda: os.mkdir(\"nodir/new\"))\n"
                                  "t(\"mkdir\", lambda: os.mkdir(\"made\"))'")
                       .arg(path));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(),
              QStringLiteral("open to read, creating ok\r\nopen to read, appending ok\r\nopen to write EROFS\r\n"
                             "open to create EROFS\r\nopen to create in a missing folder ENOENT\r\n"
                             "mkdir in a missing folder ENOENT\r\nmkdir EROFS\r\n"))
        << o.result->value(QStringLiteral("output")).toString().toStdString();
    o = RunCommand(QStringLiteral("grep -c ' %1 ' /proc/mounts").arg(path));
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("1\r\n"));
    ASSERT_TRUE(hvai::HVAIDirectoryRegistry::remove(grant, &error)) << error.describe().toStdString();
    o = RunCommand(QStringLiteral("cat %1/notes.txt 2>&1; echo $?").arg(path));
    EXPECT_TRUE(o.result->value(QStringLiteral("output")).toString().endsWith(QStringLiteral("1\r\n"))) << o.result->value("output").toString().toStdString();
    // The folder no longer granted is no longer mounted either.
    o = RunCommand(QStringLiteral("grep -c ' %1 ' /proc/mounts").arg(path));
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("0\r\n"));
    ASSERT_NO_FATAL_FAILURE(AttachGrant(grant, &path, &error));
    EXPECT_EQ(error.message, QStringLiteral("目录授权已失效，请重新选择"));
}

// A grant withdrawn while a job runs in its folder: the mount stays until
// the next job, but from then on every name there answers EACCES, a missing
// one too, where before a missing name was not found.
TEST(ZIVRuntime, GrantWithdrawnUnderARunningJobAnswersEACCES) {
    QString grant, path;
    fw::Error error;
    ASSERT_NO_FATAL_FAILURE(GrantFolder(QStringLiteral("withdrawn-folder"), {}, &grant));
    ASSERT_NO_FATAL_FAILURE(AttachGrant(grant, &path, &error));
    ASSERT_EQ(path, QStringLiteral("/mounts/") + grant) << error.describe().toStdString();
    // The job says when it has looked once; the grant goes then, and the
    // job looks until the file it saw is gone.
    Outcome o;
    bool withdrawn = false;
    HVAIZIVRuntime::shared().execute(
        QStringLiteral("cd %1 && python3 -c '\n"
                       "import errno, os, sys\n"
                       "def e(name):\n"
                       "    try:\n"
                       "        os.stat(name)\n"
                       "        return \"ok\"\n"
                       "    except OSError as x:\n"
                       "        return errno.errorcode[x.errno]\n"
                       "print(\"granted:\", e(\"notes.txt\"), e(\"missing\"))\n"
                       "print(\"looked\")\n"
                       "sys.stdout.flush()\n"
                       "while e(\"notes.txt\") == \"ok\":\n"
                       "    pass\n"
                       "print(\"withdrawn:\", e(\"notes.txt\"), e(\"missing\"))'")
            .arg(path),
        QStringLiteral("runtime-test"), 60,
        [&](const QByteArray& chunk) {
            o.streamed += chunk;
            if (!withdrawn && o.streamed.contains("looked")) {
                withdrawn = true;
                hvai::HVAIDirectoryRegistry::remove(grant);
            }
        },
        [&o](const std::optional<QVariantMap>& r, const fw::Error& e) {
            o.result = r;
            o.error = e;
            o.done = true;
        });
    ASSERT_TRUE(SpinUntil([&] { return o.done; }, 60000));
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_TRUE(withdrawn);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(),
              QStringLiteral("granted: ok ENOENT\r\nlooked\r\nwithdrawn: EACCES EACCES\r\n"))
        << o.result->value(QStringLiteral("output")).toString().toStdString();
}

}  // namespace

namespace {

// The project's skills are read-only files at $LUMBRA_SKILLS_DIR in the
// guest, refreshed at every preparation; another session's guest neither
// lists nor reads them.
TEST(ZIVRuntime, SkillsAreReadOnlyFilesInTheGuest) {
    const QString session = QStringLiteral("skills-test");
    const QString root = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("skills-project"));
    QDir(root).removeRecursively();
    for (const char* id : {"demo", "other"}) {
        QDir().mkpath(root + "/.lumbra/skills/" + id);
        QFile f(root + "/.lumbra/skills/" + id + "/SKILL.md");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("---\nname: ") + id + "\ndescription: The " + id + " skill\n---\nDo it.\n");
    }
    HVAIZIVRuntime::shared().configureProject(root, session);
    // (rm -f: on a terminal, rm asks first about a file it may not write.)
    const QString script = QStringLiteral(
        "cd $LUMBRA_SKILLS_DIR && ls -1 && cat demo/SKILL.md && stat -c %a demo/SKILL.md && "
        "{ echo x >> demo/SKILL.md; echo $?; } 2>/dev/null; { touch new; echo $?; } 2>/dev/null; { rm -f demo/SKILL.md; echo $?; } 2>/dev/null");
    Outcome o = RunCommand(script, session);
    ASSERT_TRUE(o.result) << o.error.describe().toStdString();
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(),
              QStringLiteral("demo\r\nother\r\n# demo\r\n\r\nThe demo skill\r\n\r\n\r\nDo it.\r\n444\r\n1\r\n1\r\n1\r\n"));
    QDir(root + "/.lumbra/skills/other").removeRecursively();
    o = RunCommand(QStringLiteral("ls -1 $LUMBRA_SKILLS_DIR"), session);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("demo\r\n"));
    // The job's own view is read-only as a read-only mount is: writes there
    // say so.
    o = RunCommand(QStringLiteral("cd $LUMBRA_SKILLS_DIR; mkdir x 2>&1 | grep -c 'Read-only file system'; "
                                  "rm -f demo/SKILL.md 2>&1 | grep -c 'Read-only file system'; ls demo"),
                   session);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString(), QStringLiteral("1\r\n1\r\nSKILL.md\r\n"));
    const QString mine = HVAIZIVRuntime::sessionKey(session), other = HVAIZIVRuntime::sessionKey(QStringLiteral("runtime-test"));
    ASSERT_TRUE(RunCommand(QStringLiteral("true")).result);
    o = RunCommand(QStringLiteral("ls -1 /skills"), session);
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString().toStdString(), (mine + QStringLiteral("\r\n")).toStdString());
    // Another job's view can be neither listed, read nor seen.
    o = RunCommand(QStringLiteral("ls -1 /skills; ls /skills/%1 >/dev/null 2>&1 || echo no folder; "
                                  "cat /skills/%1/demo/SKILL.md >/dev/null 2>&1 || echo no file; "
                                  "for p in /skills/%1 /skills/%1/demo/SKILL.md; do test -e $p || echo not there; done")
                       .arg(mine));
    EXPECT_EQ(o.result->value(QStringLiteral("output")).toString().toStdString(),
              (other + QStringLiteral("\r\nno folder\r\nno file\r\nnot there\r\nnot there\r\n")).toStdString());
    EXPECT_FALSE(hvai::HVAIZIVSkillView::refresh(root, QString(63, 'a')));
    EXPECT_FALSE(hvai::HVAIZIVSkillView::refresh(root, QString(64, 'A')));
}

}  // namespace

namespace {

Reply RemoteCall(const QString& op, const QVariantMap& args, const QString& session, const QString& device) {
    return Await([&](auto done) { hvai::HVAIZIVRemote::perform(op, args, session, device, done); });
}

// A paired device reaches only the processes it started in a session whose
// grant is open; withdrawing the grant stops them and voids the lease.
TEST(ZIVRemote, DevicesReachOnlyTheirOwnProcesses) {
    const QString session = QStringLiteral("remote-test");
    EXPECT_EQ(RemoteCall("status", {}, session, "phone").second.message,
              QStringLiteral("先在电脑对应会话的 Linux 终端菜单开启「局域网终端授权」；重启后须重新授权。"));
    hvai::HVAIZIVRemote::setAllowed(true, session);
    EXPECT_TRUE(hvai::HVAIZIVRemote::allowed(session));
    auto [started, e1] = RemoteCall("start", {{"command", "echo remote; sleep 60"}, {"sessionID", session}}, session, "phone");
    ASSERT_TRUE(started) << e1.describe().toStdString();
    const QString id = started->value(QStringLiteral("process_id")).toString();
    const QString local = Process(QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("sleep 60")}}).value("process_id").toString();
    struct Case {
        QString op, device;
        QVariantMap args;
        const char* message;
    } cases[] = {
        {"read", "laptop", {{"process_id", id}}, "进程不属于此设备与会话，不能访问本机或其他设备的终端。"},
        {"stop", "phone", {{"process_id", local}}, "进程不属于此设备与会话，不能访问本机或其他设备的终端。"},
        {"read", "phone", {{"process_id", id}, {"max_bytes", 5}}, "终端参数不在允许范围"},
        {"signal", "phone", {{"process_id", id}}, "未开放此终端操作"},
        {"read", "", {{"process_id", id}}, "终端设备、会话或参数无效"},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoteCall(c.op, c.args, session, c.device).second.message, QString::fromUtf8(c.message)) << c.op.toStdString();
    auto [status, e2] = RemoteCall("status", {}, session, "phone");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->value(QStringLiteral("processes")).toList().size(), 1);
    EXPECT_EQ(status->value(QStringLiteral("processes")).toList()[0].toMap().value("process_id"), id);
    EXPECT_TRUE(SpinUntil([&] {
        auto [chunk, e] = RemoteCall("read", {{"process_id", id}}, session, "phone");
        return chunk && chunk->value(QStringLiteral("output")).toString().contains(QStringLiteral("remote"));
    }, 20000));

    // Withdrawing the grant stops the device's process (not the user's own).
    hvai::HVAIZIVRemote::setAllowed(false, session);
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& v : HVAIZIVRuntime::shared().processes(session))
            if (v.toMap().value("process_id") == id) return v.toMap().value("state") == QLatin1String("cancelled");
        return false;
    }, 20000));
    bool localRunning = false;
    for (const QVariant& v : HVAIZIVRuntime::shared().processes(QStringLiteral("runtime-test")))
        if (v.toMap().value("process_id") == local) localRunning = v.toMap().value("running").toInt() == 1;
    EXPECT_TRUE(localRunning);
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), local}});
    hvai::HVAIZIVRemote::setAllowed(true, session);
    EXPECT_EQ(RemoteCall("read", {{"process_id", id}}, session, "phone").second.message,
              QStringLiteral("进程不属于此设备与会话，不能访问本机或其他设备的终端。"));
    hvai::HVAIZIVRemote::revokeDevice(QString());
    EXPECT_FALSE(hvai::HVAIZIVRemote::allowed(session));
}

}  // namespace

namespace {

QVariantMap Context(const QString& session, const QString& process) {
    QVariantMap out;
    bool done = false;
    HVAIZIVRuntime::shared().terminalContext(session, process, [&](const QVariantMap& c) {
        out = c;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 10000));
    return out;
}

// What a terminal is attached to: the session, its project, and the folder
// its shell is in right now.
TEST(ZIVRuntime, TerminalContextShowsTheShellsFolder) {
    const QString session = QStringLiteral("context-test");
    HVAIZIVRuntime::shared().configureSessionTitle(QStringLiteral("Context"), session);
    const QString id = Process(QStringLiteral("start"), {{QStringLiteral("command"), QStringLiteral("cd /tmp && sleep 60")}}, nullptr)
                           .value(QStringLiteral("process_id"))
                           .toString();
    ASSERT_FALSE(id.isEmpty());
    // Another session does not see that process.
    EXPECT_EQ(Context(session, id).value(QStringLiteral("accessible")), 0);
    QVariantMap c;
    ASSERT_TRUE(SpinUntil([&] {
        c = Context(QStringLiteral("runtime-test"), id);
        return c.value(QStringLiteral("current_directory")) == QLatin1String("/tmp");
    }, 20000)) << c.value(QStringLiteral("current_directory")).toString().toStdString();
    EXPECT_EQ(c.value(QStringLiteral("running")), 1);
    EXPECT_EQ(c.value(QStringLiteral("process_id")), id);
    EXPECT_EQ(c.value(QStringLiteral("manual_terminal")), false);
    EXPECT_EQ(c.value(QStringLiteral("default_directory")).toString().startsWith(QStringLiteral("/workspace/")), true);
    Process(QStringLiteral("stop"), {{QStringLiteral("process_id"), id}});
    const QVariantMap none = Context(session, QString());
    EXPECT_EQ(none.value(QStringLiteral("session_title")), QStringLiteral("Context"));
    EXPECT_EQ(none.value(QStringLiteral("default_directory")), QStringLiteral("/workspace/sessions/") + HVAIZIVRuntime::sessionKey(session));
    EXPECT_EQ(none.value(QStringLiteral("running")), 0);
    EXPECT_EQ(none.value(QStringLiteral("accessible")), 1);
    EXPECT_EQ(Context(QStringLiteral("local-terminal"), QString()).value(QStringLiteral("local_terminal")), true);
    // Titles come on one line and at most 120 characters long.
    const struct {
        QString title, stored;
    } titles[] = {{QStringLiteral("two\r\nwords"), QStringLiteral("two  words")},
                  {QStringLiteral("a\nb\u2028c"), QStringLiteral("a b c")},
                  {QString(200, u'x'), QString(120, u'x')}};
    for (const auto& t : titles) {
        HVAIZIVRuntime::shared().configureSessionTitle(t.title, session);
        EXPECT_EQ(Context(session, QString()).value(QStringLiteral("session_title")).toString(), t.stored);
    }
}

}  // namespace
