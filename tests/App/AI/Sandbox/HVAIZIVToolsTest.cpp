// The tools of the shared environment: presence checked in the guest, the
// developer set found in place, a tool set fetched from a loopback mirror,
// verified against its manifest and installed and removed by session
// processes, one operation at a time; Debian's apt in the root against a
// loopback mirror, and catalogue packages installed and removed through it.
#include <gtest/gtest.h>

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/LBLinuxToolBatch.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "tests/App/AI/Sandbox/DebianMirror.h"
#include "tests/App/AI/Sandbox/MirrorServer.h"
#include "tests/support/Spin.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using hvai::HVAIZIVRuntime;

namespace {

const QString kSession = QStringLiteral("tools-test");

QVariantMap Inventory() {
    QVariantMap out;
    bool done = false;
    HVAIZIVRuntime::shared().toolInventory(kSession, [&](const QVariantMap& inventory) {
        out = inventory;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 30000));
    return out;
}

using Reply = std::pair<std::optional<QVariantMap>, fw::Error>;
template <typename Start>
Reply Call(Start start) {
    Reply out;
    bool done = false;
    start([&](const std::optional<QVariantMap>& r, const fw::Error& e) {
        out = {r, e};
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 320000));
    return out;
}

QString Guest(const QString& command, int seconds = 60) {
    Reply r = Call([&](auto done) { HVAIZIVRuntime::shared().execute(command, kSession, seconds, nullptr, done); });
    return r.first ? r.first->value(QStringLiteral("output")).toString() : r.second.describe();
}

bool Settled(const QString& id, const QString& state) {
    bool hit = false;
    SpinUntil([&] { return (hit = Inventory().value(id).toMap().value(QStringLiteral("state")) == state); }, 60000);
    return hit;
}

// Packages: present only when dpkg's database records the exact name and
// the program is there; owned only through the installer's owner package.
TEST(ZIVTools, PresenceFromTheGuest) {
    ASSERT_EQ(hvai::LBLinuxPackages().size(), 22);
    EXPECT_FALSE(hvai::LBLinuxPackageCommand(QStringLiteral("apk:none"), true));
    QVariantMap inventory = Inventory();
    EXPECT_EQ(inventory.size(), 24);
    const QVariantMap developer = inventory.value(QStringLiteral("developer-tools")).toMap();
    EXPECT_EQ(developer.value(QStringLiteral("state")), QStringLiteral("installed"));
    EXPECT_TRUE(developer.contains(QStringLiteral("download")));
    // A set that lost one of its tools (npm here) is not installed.
    Guest(QStringLiteral("mv /usr/bin/npm /usr/bin/npm.away"));
    EXPECT_EQ(Inventory().value(QStringLiteral("developer-tools")).toMap().value(QStringLiteral("installed")), false);
    Guest(QStringLiteral("mv /usr/bin/npm.away /usr/bin/npm"));
    EXPECT_EQ(Inventory().value(QStringLiteral("developer-tools")).toMap().value(QStringLiteral("installed")), true);
    // The root's own dpkg and tar are registered; the set's python3 is not.
    for (const char* id : {"apk:dpkg", "apk:tar"}) {
        EXPECT_EQ(inventory.value(QString::fromLatin1(id)).toMap().value(QStringLiteral("state")), QStringLiteral("installed")) << id;
        EXPECT_EQ(inventory.value(QString::fromLatin1(id)).toMap().value(QStringLiteral("managed")), false) << id;
    }
    const QVariantMap python = inventory.value(QStringLiteral("apk:python3")).toMap();
    EXPECT_EQ(python.value(QStringLiteral("installed")), false);  // not in dpkg's database: not present
    EXPECT_EQ(python.value(QStringLiteral("cached")), 0);
    EXPECT_FALSE(python.contains(QStringLiteral("download")));

    Guest(QStringLiteral("cp /var/lib/dpkg/status /tmp/status.saved; printf 'Package: python3-dev\\nStatus: install ok installed\\n\\n"
                         "Package: lumbra-item-git\\nStatus: install ok installed\\n\\n' >> /var/lib/dpkg/status"));
    inventory = Inventory();
    EXPECT_EQ(inventory.value(QStringLiteral("apk:python3")).toMap().value(QStringLiteral("installed")), false);
    EXPECT_EQ(inventory.value(QStringLiteral("apk:git")).toMap().value(QStringLiteral("managed")), true);
    EXPECT_EQ(inventory.value(QStringLiteral("apk:git")).toMap().value(QStringLiteral("installed")), false);
    Guest(QStringLiteral("printf 'Package: python3\\nStatus: install ok installed\\n\\nPackage: jq\\nStatus: install ok installed\\n\\n"
                         "Package: curl\\nStatus: deinstall ok config-files\\n\\n' >> /var/lib/dpkg/status"));
    inventory = Inventory();
    EXPECT_EQ(inventory.value(QStringLiteral("apk:python3")).toMap().value(QStringLiteral("state")), QStringLiteral("installed"));
    EXPECT_EQ(inventory.value(QStringLiteral("apk:python3")).toMap().value(QStringLiteral("managed")), false);
    EXPECT_EQ(inventory.value(QStringLiteral("apk:jq")).toMap().value(QStringLiteral("installed")), false);    // no /usr/bin/jq
    EXPECT_EQ(inventory.value(QStringLiteral("apk:curl")).toMap().value(QStringLiteral("installed")), false);  // removed
    Guest(QStringLiteral("mv /tmp/status.saved /var/lib/dpkg/status"));

    // Without apt (a root from an old snapshot) a package change is refused
    // with a clear message, and the tool keeps that failure.
    Guest(QStringLiteral("mv /usr/bin/apt-get /usr/bin/apt-get.away"));
    auto [added, e1] = Call([](auto done) { HVAIZIVRuntime::shared().installPackage(QStringLiteral("apk:curl"), kSession, done); });
    Guest(QStringLiteral("mv /usr/bin/apt-get.away /usr/bin/apt-get"));
    EXPECT_FALSE(added);
    EXPECT_EQ(e1.message, QStringLiteral("此 Linux 环境没有 apt 包管理器，无法安装或移除软件包。"));
    EXPECT_EQ(Inventory().value(QStringLiteral("apk:curl")).toMap().value(QStringLiteral("state")), QStringLiteral("failed"));
    EXPECT_EQ(Call([](auto done) { HVAIZIVRuntime::shared().installPackage(QStringLiteral("apk:none"), kSession, done); }).second.message,
              QStringLiteral("未知的工具标识"));
    EXPECT_EQ(Call([](auto done) { HVAIZIVRuntime::shared().uninstallTool(QStringLiteral("other-tools"), kSession, done); }).second.message,
              QStringLiteral("工具标识无效"));

    // The developer set is in place: an install answers so and starts nothing.
    auto [present, e2] = Call([](auto done) { HVAIZIVRuntime::shared().installDeveloperTools(kSession, done); });
    ASSERT_TRUE(present) << e2.describe().toStdString();
    EXPECT_EQ(present->value(QStringLiteral("installed")), true);
    EXPECT_FALSE(present->contains(QStringLiteral("process_id")));

    // What the set promises answers in the guest: pip, curl and the root's
    // dpkg beside python3, node and git; curl reaches a host server (let through by the
    // setting) by name, with the certificate bundle in place.
    const QString versions = Guest(QStringLiteral("python3 -m pip --version | cut -d' ' -f1; curl --version | head -1 | cut -d' ' -f1; "
                                                  "/usr/bin/dpkg-deb --version | head -1 | cut -d' ' -f1-2; node --version | cut -c1-3; "
                                                  "git --version | cut -d' ' -f1; test -s /etc/ssl/certs/ca-certificates.crt && echo bundle"));
    EXPECT_EQ(versions, QStringLiteral("pip\r\ncurl\r\nDebian 'dpkg-deb'\r\nv18\r\ngit\r\nbundle\r\n")) << versions.toStdString();
    // The LLVM 14 tools: an instruction assembled, disassembled and its
    // object's symbol listed.
    const QString llvm = Guest(QStringLiteral("printf '.globl f\\nf: add x0, x1, x2\\n' | llvm-mc-14 -triple=aarch64 -filetype=obj -o /tmp/f.o && "
                                              "llvm-objdump-14 -d --no-show-raw-insn /tmp/f.o | tail -1 | tr -s ' \\t' ' '; llvm-nm-14 /tmp/f.o"),
                               120);
    EXPECT_EQ(llvm, QStringLiteral(" 0: add x0, x1, x2\r\n0000000000000000 T f\r\n")) << llvm.toStdString();
    // python's start and an import of the standard library load byte code
    // that matches the sources: nothing is compiled from source (python may
    // not write byte code in the guest, so a compile would come each time).
    const QString loads = Guest(QStringLiteral("python3 -v -c 'import json' 2>&1 | grep 'code object from' > /tmp/loads; "
                                               "grep -c /usr/lib/python3.11/json/__pycache__/ /tmp/loads; grep -v '[.]pyc.$' /tmp/loads; echo end"));
    EXPECT_EQ(loads, QStringLiteral("4\r\nend\r\n")) << loads.toStdString();
    fwtest::LoopbackServer server([](fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (c.readRequest(&r)) c.respond(r.path == "/hello.txt" ? 200 : 404, "served to curl");
    });
    fw::Defaults::standard().set(QStringLiteral("LumbraZIVHostLoopbackPorts"), QString::number(server.port()));
    const QString fetched = Guest(QStringLiteral("curl -s http://localhost:%1/hello.txt").arg(server.port()));
    fw::Defaults::standard().remove(QStringLiteral("LumbraZIVHostLoopbackPorts"));
    EXPECT_EQ(fetched, QStringLiteral("served to curl"));
}

// Points the guest's apt at one suite of the mirror and trusts its key,
// until the returned object goes; the root's own sources come back then.
struct UsingMirror {
    UsingMirror(const ziv_test::DebianMirror& mirror, const QString& suite) {
        fw::Defaults::standard().set(QStringLiteral("LumbraZIVHostLoopbackPorts"), QString::number(mirror.port()));
        Guest(QStringLiteral("cp /etc/apt/sources.list /tmp/sources.list.saved; echo '%1' > /etc/apt/sources.list; "
                             "echo %2 | base64 -d > /etc/apt/trusted.gpg.d/mirror-test.asc")
                  .arg(mirror.line(suite), QString::fromLatin1(mirror.trustedKey().toBase64())));
    }
    ~UsingMirror() {
        Guest(QStringLiteral("mv /tmp/sources.list.saved /etc/apt/sources.list; rm -f /etc/apt/trusted.gpg.d/mirror-test.asc; "
                             "rm -rf /var/lib/apt/lists/*_debian_*"));
        fw::Defaults::standard().remove(QStringLiteral("LumbraZIVHostLoopbackPorts"));
    }
};

// Debian's apt and dpkg in the root: a Release signed by a key the guest
// trusts is used, an unsigned or wrongly signed one refused; a package
// installs with its maintainer script and dependency on the root's own C
// library, is registered in dpkg's database and removes again.
TEST(ZIVTools, AptAgainstASignedMirror) {
    ziv_test::DebianMirror mirror({{QStringLiteral("lumbra-hello"),
                                    QStringLiteral("1.0"),
                                    {{QStringLiteral("/usr/share/lumbra-hello/hello.txt"), "hello from the mirror\n"}},
                                    QStringLiteral("libc6 (>= 2.17)"),
                                    "#!/bin/sh\nset -e\nmkdir -p /var/lib/lumbra-hello\necho \"$1\" > /var/lib/lumbra-hello/configured\n"}});
    EXPECT_EQ(Guest(QStringLiteral("grep -c '^deb http' /etc/apt/sources.list")), QStringLiteral("3\r\n"));
    UsingMirror using_(mirror, QStringLiteral("bookworm"));
    const auto update = [&](const QString& suite) {
        return Guest(QStringLiteral("echo '%1' > /etc/apt/sources.list; apt-get update 2>&1; echo rc=$?").arg(mirror.line(suite)), 300);
    };

    for (const char* suite : {"unsigned", "forged"}) {
        const QString out = update(QString::fromLatin1(suite));
        EXPECT_TRUE(out.contains(QStringLiteral("rc=100")) && out.contains(QStringLiteral("is not signed"))) << suite << out.toStdString();
        const QString install = Guest(QStringLiteral("apt-get install -y lumbra-hello 2>&1; echo rc=$?"), 300);
        EXPECT_TRUE(install.contains(QStringLiteral("Unable to locate package lumbra-hello"))) << install.toStdString();
        EXPECT_EQ(Guest(QStringLiteral("test -e /usr/share/lumbra-hello/hello.txt || echo absent")), QStringLiteral("absent\r\n"));
    }
    EXPECT_TRUE(update(QStringLiteral("forged")).contains(QStringLiteral("NO_PUBKEY")));

    const QString updated = update(QStringLiteral("bookworm"));
    EXPECT_TRUE(updated.contains(QStringLiteral("rc=0")) && !updated.contains(QStringLiteral("W:"))) << updated.toStdString();
    // The environment outlives one run of this program: a package an earlier
    // run downloaded would be taken from apt's cache, not from this mirror.
    const QString installed = Guest(QStringLiteral("apt-get clean; apt-get install -y lumbra-hello 2>&1; echo rc=$?"), 300);
    EXPECT_TRUE(installed.contains(QStringLiteral("rc=0"))) << installed.toStdString();
    EXPECT_EQ(Guest(QStringLiteral("cat /usr/share/lumbra-hello/hello.txt /var/lib/lumbra-hello/configured; "
                                   "dpkg-query -W -f='${Status} ${Version}\\n' lumbra-hello; dpkg-query -L lumbra-hello | grep hello.txt")),
              QStringLiteral("hello from the mirror\r\nconfigure\r\ninstall ok installed 1.0\r\n/usr/share/lumbra-hello/hello.txt\r\n"));
    EXPECT_TRUE(mirror.requested().contains(QStringLiteral("/debian/pool/main/lumbra-hello_1.0_arm64.deb")));

    const QString removed = Guest(QStringLiteral("apt-get remove -y lumbra-hello 2>&1; echo rc=$?"), 300);
    EXPECT_TRUE(removed.contains(QStringLiteral("rc=0"))) << removed.toStdString();
    EXPECT_EQ(Guest(QStringLiteral("test -e /usr/share/lumbra-hello/hello.txt || echo absent; "
                                   "dpkg-query -W -f='${Status}\\n' lumbra-hello 2>/dev/null | grep -c 'ok installed'")),
              QStringLiteral("absent\r\n0\r\n"));
}

// The catalogue through apt: a row installs with what it needs and is
// reported installed only once dpkg has it; a package the mirror lacks fails
// with apt's reason; a package the user installed is not the installer's to
// remove; the installer's own removal takes back what it pulled in.
TEST(ZIVTools, CatalogueThroughApt) {
    ziv_test::DebianMirror mirror({{QStringLiteral("jq"), QStringLiteral("1.6"), {{QStringLiteral("/usr/bin/jq"), "#!/bin/sh\necho jq from the mirror\n"}},
                                    QStringLiteral("lumbra-libjq"), {}},
                                   {QStringLiteral("lumbra-libjq"), QStringLiteral("1"), {{QStringLiteral("/usr/lib/lumbra-libjq.txt"), "lib\n"}}, {}, {}},
                                   {QStringLiteral("ripgrep"), QStringLiteral("13"), {{QStringLiteral("/usr/bin/rg"), "#!/bin/sh\necho rg\n"}}, {}, {}}});
    UsingMirror using_(mirror, QStringLiteral("bookworm"));
    const auto selected = [] { return fw::Defaults::standard().object(QStringLiteral("LumbraZIVSelectedPackages")).toStringList(); };
    const auto state = [](const char* id) { return Inventory().value(QString::fromLatin1(id)).toMap(); };
    const auto status = [](const char* package) {
        return Guest(QStringLiteral("dpkg-query -W -f='${Status}' %1 2>/dev/null | grep -c 'ok installed'").arg(QString::fromLatin1(package)));
    };

    ASSERT_FALSE(Call([](auto done) { HVAIZIVRuntime::shared().installPackage(QStringLiteral("apk:jq"), kSession, done); }).second);
    ASSERT_TRUE(Settled(QStringLiteral("apk:jq"), QStringLiteral("installed"))) << state("apk:jq").value(QStringLiteral("error")).toString().toStdString();
    EXPECT_EQ(state("apk:jq").value(QStringLiteral("managed")), true);
    EXPECT_EQ(Guest(QStringLiteral("jq; cat /usr/lib/lumbra-libjq.txt; apt-mark showauto")),
              QStringLiteral("jq from the mirror\r\nlib\r\njq\r\nlumbra-libjq\r\n"));
    EXPECT_TRUE(selected().contains(QStringLiteral("apk:jq")));

    ASSERT_FALSE(Call([](auto done) { HVAIZIVRuntime::shared().installPackage(QStringLiteral("apk:zip"), kSession, done); }).second);
    ASSERT_TRUE(Settled(QStringLiteral("apk:zip"), QStringLiteral("failed")));
    const QString reason = state("apk:zip").value(QStringLiteral("error")).toString();
    EXPECT_TRUE(reason.contains(QStringLiteral("Depends: zip but it is not installable"))) << reason.toStdString();
    EXPECT_EQ(status("lumbra-item-zip"), QStringLiteral("0\r\n"));
    EXPECT_FALSE(selected().contains(QStringLiteral("apk:zip")));

    EXPECT_TRUE(Guest(QStringLiteral("apt-get install -y ripgrep 2>&1; echo rc=$?"), 300).contains(QStringLiteral("rc=0")));
    ASSERT_FALSE(Call([](auto done) { HVAIZIVRuntime::shared().uninstallTool(QStringLiteral("apk:ripgrep"), kSession, done); }).second);
    ASSERT_TRUE(Settled(QStringLiteral("apk:ripgrep"), QStringLiteral("failed")));
    EXPECT_TRUE(state("apk:ripgrep").value(QStringLiteral("error")).toString().contains(QStringLiteral("此工具不是由本页安装的，没有移除任何软件包。")));
    EXPECT_EQ(Guest(QStringLiteral("rg")), QStringLiteral("rg\r\n"));

    ASSERT_FALSE(Call([](auto done) { HVAIZIVRuntime::shared().uninstallTool(QStringLiteral("apk:jq"), kSession, done); }).second);
    ASSERT_TRUE(Settled(QStringLiteral("apk:jq"), QStringLiteral("notInstalled")));
    EXPECT_EQ(Guest(QStringLiteral("test -e /usr/bin/jq || echo gone; test -e /usr/lib/lumbra-libjq.txt || echo gone")),
              QStringLiteral("gone\r\ngone\r\n"));
    EXPECT_EQ(status("jq") + status("lumbra-libjq") + status("lumbra-item-jq") + status("ripgrep"),
              QStringLiteral("0\r\n0\r\n0\r\n1\r\n"));
    EXPECT_FALSE(selected().contains(QStringLiteral("apk:jq")));
    Guest(QStringLiteral("apt-get remove -y ripgrep"), 300);
}

// pip and npm of the developer set against loopback indexes of their own
// kinds: a pure-Python wheel from a simple index, a package from an npm
// registry, each then used from the guest.
TEST(ZIVTools, PipAndNpmInstallFromLoopbackIndexes) {
    // The packages, made on the host: a wheel (a zip with its dist-info and
    // RECORD) and an npm tarball (package/ inside).
    QTemporaryDir made;
    QProcess maker;
    maker.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import base64, hashlib, io, json, os, sys, tarfile, zipfile
out = sys.argv[1]
files = {"lumbra_wheel/__init__.py": b"GREETING = 'from the wheel'\n",
         "lumbra_wheel-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: lumbra-wheel\nVersion: 1.0\n",
         "lumbra_wheel-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
record = ""
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record += "%s,sha256=%s,%d\n" % (name, digest, len(data))
files["lumbra_wheel-1.0.dist-info/RECORD"] = (record + "lumbra_wheel-1.0.dist-info/RECORD,,\n").encode()
with zipfile.ZipFile(os.path.join(out, "lumbra_wheel-1.0-py3-none-any.whl"), "w") as z:
    for name, data in files.items(): z.writestr(name, data)
with tarfile.open(os.path.join(out, "lumbra-pad-1.0.0.tgz"), "w:gz") as t:
    for name, data in {"package/package.json": json.dumps({"name": "lumbra-pad", "version": "1.0.0", "main": "index.js"}).encode(),
                       "package/index.js": b"module.exports = (s, n) => s.padStart(n, '*');\n"}.items():
        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o644
        t.addfile(info, io.BytesIO(data))
)"),
                                             made.path()});
    ASSERT_TRUE(maker.waitForFinished(30000) && maker.exitCode() == 0) << maker.readAllStandardError().toStdString();
    const auto read = [&](const char* name) {
        QFile f(made.filePath(QString::fromLatin1(name)));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    };
    const QByteArray wheel = read("lumbra_wheel-1.0-py3-none-any.whl"), tarball = read("lumbra-pad-1.0.0.tgz");
    std::atomic<int> port{0};
    fwtest::LoopbackServer server([&](fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        server.record(r);
        const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port.load());
        if (r.path == "/simple/lumbra-wheel/")
            return c.respond(200, "<html><body><a href=\"/files/lumbra_wheel-1.0-py3-none-any.whl#sha256=" +
                                      QCryptographicHash::hash(wheel, QCryptographicHash::Sha256).toHex() +
                                      "\">lumbra_wheel-1.0-py3-none-any.whl</a></body></html>",
                             "text/html");
        if (r.path == "/files/lumbra_wheel-1.0-py3-none-any.whl") return c.respond(200, wheel, "application/octet-stream");
        if (r.path == "/lumbra-pad")
            return c.respond(200,
                             fw::JSON::write(QVariantMap{
                                 {"name", "lumbra-pad"},
                                 {"dist-tags", QVariantMap{{"latest", "1.0.0"}}},
                                 {"versions", QVariantMap{{"1.0.0", QVariantMap{{"name", "lumbra-pad"},
                                                                                {"version", "1.0.0"},
                                                                                {"main", "index.js"},
                                                                                {"dist", QVariantMap{
                                                                                             {"tarball", QString::fromLatin1(base + "/lumbra-pad/-/lumbra-pad-1.0.0.tgz")},
                                                                                             {"integrity", QString::fromLatin1("sha512-" + QCryptographicHash::hash(tarball, QCryptographicHash::Sha512).toBase64())},
                                                                                         }}}}}}}),
                             "application/json");
        if (r.path == "/lumbra-pad/-/lumbra-pad-1.0.0.tgz") return c.respond(200, tarball, "application/octet-stream");
        c.respond(404, "{}", "application/json");
    });
    port = server.port();
    fw::Defaults::standard().set(QStringLiteral("LumbraZIVHostLoopbackPorts"), QString::number(server.port()));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());

    const QString pip = Guest(QStringLiteral("python3 -m pip install --disable-pip-version-check --break-system-packages --no-cache-dir "
                                             "--index-url %1/simple lumbra-wheel 2>&1; echo rc=$?; "
                                             "python3 -c 'import lumbra_wheel; print(lumbra_wheel.GREETING)'")
                                  .arg(base),
                              300);
    EXPECT_TRUE(pip.contains(QStringLiteral("rc=0")) && pip.endsWith(QStringLiteral("from the wheel\r\n"))) << pip.toStdString();

    const QString npm = Guest(QStringLiteral("npm --version; rm -rf /tmp/npm-use && mkdir -p /tmp/npm-use && cd /tmp/npm-use && "
                                             "npm install --registry %1/ --no-audit --no-fund --no-update-notifier lumbra-pad 2>&1; echo rc=$?; "
                                             "node -e \"console.log(require('lumbra-pad')('x', 4))\"")
                                  .arg(base),
                              300);
    EXPECT_TRUE(npm.startsWith(QStringLiteral("10.9.11\r\n")) && npm.contains(QStringLiteral("rc=0")) &&
                npm.endsWith(QStringLiteral("***x\r\n")))
        << npm.toStdString();

    Guest(QStringLiteral("python3 -m pip uninstall -y --break-system-packages lumbra-wheel; rm -rf /tmp/npm-use ~/.npm"), 300);
    fw::Defaults::standard().remove(QStringLiteral("LumbraZIVHostLoopbackPorts"));
}

// A bundle of the test's own: the real root and developer archives, a
// reverse-tools manifest and a download catalogue naming the mirror.
class ToolSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("FERNWICK_BUNDLE");
        const QString real = QString::fromUtf8(saved_);
        QDir(bundle_.path()).mkpath("zIV");
        for (const QString& name : QDir(real + "/zIV").entryList(QDir::Files))
            QFile::link(real + "/zIV/" + name, bundle_.filePath("zIV/" + name));
        // The reverse set's archive: a tree with the two files its probes look for.
        QDir(work_.path()).mkpath("tree/usr/bin");
        QDir(work_.path()).mkpath("tree/lib");
        // A stand-in radare2 that lists its arguments, behind a loader that
        // drops its library path and runs the program.
        const std::pair<const char*, const char*> files[] = {
            {"tree/usr/bin/radare2", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho oops >&2\n"},
            {"tree/lib/ld-musl-aarch64.so.1", "#!/bin/sh\nshift 2\nexec \"$@\"\n"},
        };
        for (const auto& [f, text] : files) {
            QFile file(work_.filePath(f));
            file.open(QIODevice::WriteOnly);
            file.write(text);
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther);
        }
        QProcess::execute("tar", {"-cf", work_.filePath("reverse-tools.tar"), "-C", work_.filePath("tree"), "usr", "lib"});
        QFile a(work_.filePath("reverse-tools.tar"));
        a.open(QIODevice::ReadOnly);
        mirror.archive = a.readAll();
        writeJSON("zIV/reverse-tools.json", QVariantMap{{"sha256", fw::Sha256Hex(mirror.archive)}});
        writeJSON("DownloadResources.json",
                  QVariantList{QVariantMap{{"id", "reverse-tools"},
                                           {"file", "reverse-tools.tar"},
                                           {"sha256", fw::Sha256Hex(mirror.archive)},
                                           {"bytes", (qint64)mirror.archive.size()},
                                           {"url", mirror.server.url("/slow.tar").toString()}}});
        qputenv("FERNWICK_BUNDLE", bundle_.path().toUtf8());
        fw::HttpClient::shared().setDefaultExtraCAFile(fwtest::LoopbackCertificates()->filePath("ca.pem"));
        QDir(hvai::LBResourceStore::directory()).removeRecursively();
    }
    void TearDown() override {
        qputenv("FERNWICK_BUNDLE", saved_);
        fw::HttpClient::shared().setDefaultExtraCAFile({});
    }
    void writeJSON(const QString& name, const QVariant& value) {
        QFile f(bundle_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fw::JSON::write(value));
    }

    ziv_test::Mirror mirror;
    QTemporaryDir bundle_, work_;
    QByteArray saved_;
};

TEST_F(ToolSetTest, DownloadedSetInstallsAndRemoves) {
    Guest(QStringLiteral("rm -rf /opt/lumbra-reverse"));
    EXPECT_TRUE(HVAIZIVRuntime::reverseToolsAvailable());
    QVariantMap reverse = Inventory().value(QStringLiteral("reverse-tools")).toMap();
    EXPECT_EQ(reverse.value(QStringLiteral("state")), QStringLiteral("notInstalled"));
    EXPECT_EQ(reverse.value(QStringLiteral("download")).toMap().value(QStringLiteral("state")), QStringLiteral("notDownloaded"));

    Reply first;
    bool firstDone = false;
    HVAIZIVRuntime::shared().installReverseTools(kSession, [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
        first = {r, e};
        firstDone = true;
    });
    // While the archive downloads, the set's record is busy: a second request
    // joins it and a package change waits its turn.
    ASSERT_TRUE(Settled(QStringLiteral("reverse-tools"), QStringLiteral("downloading")));
    auto [joined, e1] = Call([](auto done) { HVAIZIVRuntime::shared().installReverseTools(kSession, done); });
    ASSERT_TRUE(joined) << e1.describe().toStdString();
    EXPECT_EQ(joined->value(QStringLiteral("state")), QStringLiteral("downloading"));
    EXPECT_EQ(Call([](auto done) { HVAIZIVRuntime::shared().installPackage(QStringLiteral("apk:jq"), kSession, done); }).second.message,
              QStringLiteral("当前环境有安装任务，请完成后再安装下一项。"));
    mirror.release = true;
    ASSERT_TRUE(SpinUntil([&] { return firstDone; }, 60000));
    ASSERT_TRUE(first.first) << first.second.describe().toStdString();
    const QString process = first.first->value(QStringLiteral("process_id")).toString();
    EXPECT_FALSE(process.isEmpty());
    ASSERT_TRUE(Settled(QStringLiteral("reverse-tools"), QStringLiteral("installed")));
    reverse = Inventory().value(QStringLiteral("reverse-tools")).toMap();
    EXPECT_EQ(reverse.value(QStringLiteral("installed")), true);
    EXPECT_EQ(reverse.value(QStringLiteral("cached")), 1);
    EXPECT_EQ(reverse.value(QStringLiteral("process_id")), process);
    EXPECT_EQ(reverse.value(QStringLiteral("download")).toMap().value(QStringLiteral("state")), QStringLiteral("downloaded"));
    // The install's own watch saw the set's marker line.
    EXPECT_TRUE(SpinUntil([] { return fw::Defaults::standard().object(QStringLiteral("LumbraZIVReverseToolsAutoload")).toBool(); }, 10000));
    EXPECT_EQ(Guest(QStringLiteral("ls /workspace/imports | grep -c reverse-tools")), QStringLiteral("0\r\n"));  // the imported copy is gone

    // An analysis: radare2 gets the operation's commands with the address in
    // lower case and its prefix, the input copy as one argument, and writes
    // its answer into the run folder.
    const QString input = work_.filePath("it's.macho");
    QFile(work_.filePath("reverse-tools.tar")).copy(input);
    auto [run, e4] = Call([&](auto done) {
        HVAIZIVRuntime::shared().analyzeBinaryFile(QUrl::fromLocalFile(input), {{"operation", "decompile"}, {"address", " 0X10A0 "}}, kSession, done);
    });
    ASSERT_TRUE(run) << e4.describe().toStdString();
    const QString outputPath = run->value(QStringLiteral("output_path")).toString();
    EXPECT_TRUE(outputPath.startsWith(QStringLiteral("/workspace/analysis/")) && outputPath.endsWith(QStringLiteral("/decompile.c")));
    EXPECT_EQ(run->value(QStringLiteral("input_sha256")), fw::Sha256Hex(mirror.archive));
    const QString runID = run->value(QStringLiteral("process_id")).toString();
    QVariantMap chunk;
    ASSERT_TRUE(SpinUntil([&] {
        chunk = Call([&](auto done) {
                    HVAIZIVRuntime::shared().performProcess("read", {{"process_id", runID}, {"wait_seconds", 1}}, kSession, done);
                }).first.value_or(QVariantMap());
        return chunk.value(QStringLiteral("running")) == 0;
    }, 30000));
    EXPECT_EQ(chunk.value(QStringLiteral("exit_code")).toInt(), 0);
    EXPECT_TRUE(chunk.value(QStringLiteral("output")).toString().contains(QStringLiteral("LUMBRA_ANALYSIS_EXIT=0\r\noops")));
    const QString args = Guest(QStringLiteral("cat '%1'").arg(outputPath));
    EXPECT_TRUE(args.contains(QStringLiteral("[-c]\r\n[af @ 0x10a0;pdg @ 0x10a0;q!]\r\n[/workspace/imports/"))) << args.toStdString();
    EXPECT_TRUE(args.contains(QStringLiteral("-analysis-input.macho]"))) << args.toStdString();
    for (const auto& refusal : std::vector<std::pair<QVariantMap, QString>>{
             {{{"operation", "decompile"}, {"address", "0x10a2"}}, "请使用已确认的对齐十六进制函数地址"},
             {{{"operation", "cfg"}, {"address", "10a0 main"}}, "请使用已确认的对齐十六进制函数地址"},
             {{{"operation", "cfg"}}, "请使用已确认的对齐十六进制函数地址"},
             {{{"operation", "patch"}}, "逆向操作无效"}}) {
        auto [r, e] = Call([&](auto done) { HVAIZIVRuntime::shared().analyzeBinaryFile(QUrl::fromLocalFile(input), refusal.first, kSession, done); });
        EXPECT_FALSE(r);
        EXPECT_EQ(e.message, refusal.second);
    }

    auto [removal, e2] = Call([](auto done) { HVAIZIVRuntime::shared().uninstallTool(QStringLiteral("reverse-tools"), kSession, done); });
    ASSERT_TRUE(removal) << e2.describe().toStdString();
    ASSERT_TRUE(Settled(QStringLiteral("reverse-tools"), QStringLiteral("notInstalled")));
    EXPECT_EQ(Guest(QStringLiteral("test -e /opt/lumbra-reverse && echo left || echo gone")), QStringLiteral("gone\r\n"));
    EXPECT_EQ(fw::Defaults::standard().object(QStringLiteral("LumbraZIVReverseToolsAutoload")).toBool(), false);
    auto [absent, e5] = Call([&](auto done) {
        HVAIZIVRuntime::shared().analyzeBinaryFile(QUrl::fromLocalFile(input), {{"operation", "strings"}}, kSession, done);
    });
    EXPECT_FALSE(absent);
    EXPECT_EQ(e5.message, QStringLiteral("本会话尚未安装逆向工具包；先 sandbox_reverse(operation=install)，用 process_read 确认退出码为 0"));

    // A set the user installed before comes back by itself when the
    // environment lacks it: the next session process starts its install.
    fw::Defaults::standard().set(QStringLiteral("LumbraZIVReverseToolsAutoload"), true);
    Call([](auto done) { HVAIZIVRuntime::shared().performProcess("start", {{"command", "true"}}, kSession, done); });
    ASSERT_TRUE(Settled(QStringLiteral("reverse-tools"), QStringLiteral("installed")));
    ASSERT_TRUE(Call([](auto done) { HVAIZIVRuntime::shared().uninstallTool(QStringLiteral("reverse-tools"), kSession, done); }).first);
    ASSERT_TRUE(Settled(QStringLiteral("reverse-tools"), QStringLiteral("notInstalled")));

    // An archive that does not match the set's manifest is never installed,
    // even when the resource store verified it against its own catalogue.
    writeJSON("zIV/reverse-tools.json", QVariantMap{{"sha256", QString(64, '0')}});
    auto [refused, e3] = Call([](auto done) { HVAIZIVRuntime::shared().installReverseTools(kSession, done); });
    EXPECT_FALSE(refused);
    EXPECT_EQ(e3.message, QStringLiteral("离线逆向工具包缺失或哈希不符"));
}

}  // namespace

namespace {

// The install-everything batch on the real runtime and SDK preparation: a
// package the root cannot install fails with the runtime's words, the
// developer set in place is skipped, and SDK 26.0, which this bundle lacks,
// fails with preparation's own message; the batch goes on past each.
TEST(ZIVTools, BatchRunsOnTheSharedEnvironment) {
    Guest(QStringLiteral("mv /usr/bin/apt-get /usr/bin/apt-get.away"));
    ASSERT_EQ(Inventory().value(QStringLiteral("developer-tools")).toMap().value(QStringLiteral("installed")), true);
    hvai::LBLinuxToolBatch& batch = hvai::LBLinuxToolBatch::shared();
    ASSERT_TRUE(batch.start({"apk:git", "developer-tools", "sdk26"}, kSession));
    QStringList errors;
    ASSERT_TRUE(SpinUntil([&] {
        const QString e = batch.status(kSession).value(QStringLiteral("error")).toString();
        if (!e.isEmpty() && !errors.contains(e)) errors << e;
        return !batch.status(kSession).value(QStringLiteral("running")).toBool();
    }, 60000));
    const QVariantMap done = batch.status(QStringLiteral("another session"));
    EXPECT_EQ(done.value(QStringLiteral("index")), 3);
    EXPECT_EQ(done.value(QStringLiteral("failed")), 2);
    Guest(QStringLiteral("mv /usr/bin/apt-get.away /usr/bin/apt-get"));
    EXPECT_EQ(errors, (QStringList{"此 Linux 环境没有 apt 包管理器，无法安装或移除软件包。", "内置 SDK 版本不受支持"}));
    EXPECT_EQ(Inventory().value(QStringLiteral("apk:git")).toMap().value(QStringLiteral("state")), QStringLiteral("failed"));
}

}  // namespace
