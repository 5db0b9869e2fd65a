// The Linux runtime on the bundled root against qemu-aarch64 on the same
// root: the time from a fresh process to the first shell prompt (qemu: an
// interactive shell's first prompt), then `python3 -c 'import json'`,
// `git status` in a 2 000-file repository, `node -e 0` (qemu's node is
// given the options the kernel gives it) and an agent's kind of command (a
// `sh -c` pipeline of five of the root's tools), each as a median of rounds
// taken in turns, and the ratios.
//
//   bench_sandbox [--rounds N]
//   bench_sandbox --run N COMMAND   (COMMAND N times in one process, each
//                                    time printed: for a profiler)
//   bench_sandbox --first-prompt    (one fresh process's first prompt)
//   bench_sandbox --differ [NAME...] (the agent's commands of
//                                    agent_commands/, or those named, each
//                                    in the runtime and under qemu: their
//                                    output and exit status compared)
//
// BENCH_SHOW_OUTPUT=1 prints what the guest wrote: with --first-prompt each
// piece of terminal output as it came, with its time since the start.
//
// The shared environment lives in $FERNWICK_HOME (default
// /tmp/fernwick-bench-sandbox), unpacked on the first run.
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Emulator/fs/meta.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using hvai::HVAIZIVRuntime;

static double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs the main thread's events until done() holds, waiting for them as the
// app's own event loop does: a loop that polled instead kept one processor
// busy beside the guest's threads, which a loaded or pinned machine charged
// to the runtime's figures.  The timer bounds each wait.
static bool spin(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    QTimer tick;
    tick.start(5);
    while (t.elapsed() < ms) {
        fw::drainMainQueue();
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return done();
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs a command in the guest; seconds, or -1 when it failed.
static double inGuest(const QString& command, QString* output = nullptr) {
    bool done = false;
    int code = -1;
    double t0 = now();
    HVAIZIVRuntime::shared().execute(command, QStringLiteral("bench"), 300, nullptr,
                                     [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
                                         if (r) code = r->value(QStringLiteral("exit_code")).toInt();
                                         if (r && output) *output = r->value(QStringLiteral("output")).toString();
                                         if (e) fprintf(stderr, "guest: %s\n", qPrintable(e.describe()));
                                         done = true;
                                     });
    spin([&] { return done; }, 300000);
    return code == 0 ? now() - t0 : -1;
}

// The guest files of the environment on the host.
static QString guestTree() { return HVAIZIVRuntime::environmentFolder(); }

// qemu runs on the same root unpacked as a plain tree: metafs keeps links
// as files holding their targets, which qemu cannot follow.
static QString qemuTree() { return QString::fromLocal8Bit(qgetenv("FERNWICK_HOME")) + QStringLiteral("/qemu-root"); }

static bool makeQemuTree() {
    const QString archive = QString::fromLocal8Bit(qgetenv("FERNWICK_HOME")) + QStringLiteral("/qemu-root.tar.gz");
    char err[512] = {};
    const QString root = QFileInfo(guestTree()).path();
    if (metafs_export_root(QFile::encodeName(root).constData(), QFile::encodeName(archive).constData(), err, sizeof(err)) != 0) {
        fprintf(stderr, "export: %s\n", err);
        return false;
    }
    QDir(qemuTree()).removeRecursively();
    QDir().mkpath(qemuTree());
    const int r = QProcess::execute(QStringLiteral("bsdtar"), {"-xf", archive, "-C", qemuTree(), "--exclude", "./dev/*"});
    QFile::remove(archive);
    return r == 0;
}

static double qemu(const QStringList& args) {
    double t0 = now();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("qemu-aarch64"), QStringList{"-L", qemuTree()} + args);
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        fprintf(stderr, "qemu: %s\n", p.readAll().constData());
        return -1;
    }
    return now() - t0;
}

// qemu's interactive shell on the same root, until its first prompt.
static double qemuPrompt() {
    double t0 = now();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("qemu-aarch64"), QStringList{"-L", qemuTree(), qemuTree() + "/bin/sh", "-i"});
    QByteArray shown;
    while (!shown.contains("# ") && !shown.contains("$ ") && p.waitForReadyRead(30000)) shown += p.readAll();
    double t = now() - t0;
    p.kill();
    p.waitForFinished(5000);
    return shown.contains("# ") || shown.contains("$ ") ? t : -1;
}

// The differential run.  Each script of agent_commands/ runs with sh in a
// fresh folder $W, its standard input /dev/null and its output (standard
// error with it) into a file, so that it sees no terminal on either side;
// the exit status is added as a last line.  qemu-aarch64 cannot execute an
// aarch64 program for a guest's exec, so each program of the tree is given
// as a host script that runs it under qemu (node with the options the kernel
// gives it), found on PATH; an absolute /bin/sh or /proc/self/exe still
// fails there (busybox's applets re-executed through /proc/self/exe: find
// -exec, xargs, timeout, setsid): qemu's, not the runtime's.  Lines differ
// by nature too (times, pids, ports, the order of two processes' output):
// the report shows the diff and leaves the judging to its reader.
static bool makeQemuPrograms(const QString& bin) {
    const QStringList nodeOptions = {"--no-lazy-compile-dispatcher", "--no-concurrent-recompilation", "--no-concurrent-marking",
                                     "--max-old-space-size=512", "--regexp-interpret-all", "--no-opt", "--no-sparkplug"};
    // By its host path: the scripts' PATH holds only their own folder.
    const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-aarch64"));
    QDir(bin).removeRecursively();
    if (qemu.isEmpty() || !QDir().mkpath(bin)) return false;
    // The later folders of PATH's order win, as the guest's PATH finds them.
    for (const char* dir : {"bin", "sbin", "usr/bin", "usr/sbin", "usr/local/bin", "usr/local/sbin"}) {
        const QString folder = qemuTree() + QLatin1Char('/') + QLatin1String(dir);
        for (const QFileInfo& program : QDir(folder).entryInfoList(QDir::Files | QDir::Executable | QDir::System)) {
            const QString extra = program.fileName() == QLatin1String("node") ? QLatin1Char(' ') + nodeOptions.join(QLatin1Char(' ')) : QString();
            QFile script(bin + QLatin1Char('/') + program.fileName());
            if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
            script.write(QStringLiteral("#!/bin/sh\nexec '%1' -L '%2' '%3/%4'%5 \"$@\"\n")
                             .arg(qemu, qemuTree(), folder, program.fileName(), extra)
                             .toUtf8());
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    return true;
}

static int differ(const QStringList& only) {
    if (!HVAIZIVRuntime::available()) {
        fprintf(stderr, "the bundle has no root archive\n");
        return 2;
    }
    if (inGuest(QStringLiteral("true")) < 0) return 2;
    if (!QFileInfo::exists(qemuTree() + QStringLiteral("/bin/sh")) && !makeQemuTree()) return 2;
    const QString home = QString::fromLocal8Bit(qgetenv("FERNWICK_HOME"));
    const QString bin = home + QStringLiteral("/qemu-programs"), results = home + QStringLiteral("/differ");
    if (!makeQemuPrograms(bin)) return 2;
    QDir(results).removeRecursively();
    QDir().mkpath(results + QStringLiteral("/runtime"));
    QDir().mkpath(results + QStringLiteral("/qemu"));
    int differing = 0, ran = 0;
    for (const QFileInfo& c : QDir(QStringLiteral(AGENT_COMMANDS)).entryInfoList({"*.sh"}, QDir::Files, QDir::Name)) {
        const QString name = c.completeBaseName();
        if (!only.isEmpty() && !only.contains(name)) continue;
        QFile f(c.filePath());
        if (!f.open(QIODevice::ReadOnly)) return 2;
        const QByteArray text = f.readAll();
        const QString w = QStringLiteral("/tmp/agent-differ/") + name, script = w + QStringLiteral(".sh");
        // The runtime: the script handed over in the command itself.
        QString out;
        inGuest(QStringLiteral("rm -rf %1 && mkdir -p %1 && cd %1 && echo %2 | base64 -d > %3 && "
                               "W=%1 sh %3 > %1.out 2>&1 < /dev/null; echo \"exit=$?\" >> %1.out; cat %1.out")
                    .arg(w, QString::fromLatin1(text.toBase64()), script),
                &out);
        // qemu: the same files in the tree, a bare environment.
        const QString qw = qemuTree() + w;
        QDir(qw).removeRecursively();
        QDir().mkpath(qw);
        QFile qs(qemuTree() + script);
        if (!qs.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 2;
        qs.write(text);
        qs.close();
        QProcess q;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), bin);
        env.insert(QStringLiteral("W"), qw);
        env.insert(QStringLiteral("HOME"), qemuTree() + QStringLiteral("/root"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        q.setProcessEnvironment(env);
        q.setWorkingDirectory(qw);
        q.setProcessChannelMode(QProcess::MergedChannels);
        q.setStandardInputFile(QProcess::nullDevice());
        q.start(QStringLiteral("qemu-aarch64"), {"-L", qemuTree(), qemuTree() + QStringLiteral("/bin/sh"), qemuTree() + script});
        if (!q.waitForFinished(300000)) q.kill(), q.waitForFinished(5000);
        QString qout = QString::fromUtf8(q.readAll()) + QStringLiteral("exit=%1\n").arg(q.exitCode());
        // The runtime's output comes through a terminal, which writes each
        // line's end as CR LF: no CR counts on either side.
        qout.remove(QLatin1Char('\r'));
        qout.replace(qw, QStringLiteral("$W")).replace(qemuTree(), QString());
        out.remove(QLatin1Char('\r'));
        out.replace(w, QStringLiteral("$W"));
        const QString a = results + QStringLiteral("/qemu/") + name, b = results + QStringLiteral("/runtime/") + name;
        for (const auto& [path, body] : {std::pair{a, qout}, std::pair{b, out}}) {
            QFile o(path);
            if (!o.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 2;
            o.write(body.toUtf8());
        }
        ran++;
        if (qout == out) {
            printf("same     %s\n", qPrintable(name));
            continue;
        }
        differing++;
        printf("differs  %s\n", qPrintable(name));
        fflush(stdout);
        QProcess::execute(QStringLiteral("diff"), {"-u", "--label", "qemu", "--label", "runtime", a, b});
    }
    printf("%d of %d differ; each side's lines are in %s\n", differing, ran, qPrintable(results));
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("FERNWICK_HOME")) qputenv("FERNWICK_HOME", "/tmp/fernwick-bench-sandbox");
    QCoreApplication app(argc, argv);
    const double start = now();
    if (argc > 1 && !strcmp(argv[1], "--first-prompt")) {
        // A fresh process: boot, then an interactive shell until its prompt.
        QByteArray shown;
        fw::NotificationCenter::defaultCenter().addObserver(
            hvai::HVAIZIVTerminalOutput, QStringLiteral("bench"), fw::NotificationCenter::Delivery::Main,
            [&](const fw::Notification& n) {
                const QByteArray piece = n.userInfo.value(QStringLiteral("data")).toByteArray();
                if (qEnvironmentVariableIsSet("BENCH_SHOW_OUTPUT"))
                    fprintf(stderr, "%8.4f %s\n", now() - start, piece.toPercentEncoding(" /:@#$").constData());
                shown += piece;
            });
        HVAIZIVRuntime::shared().openTerminal(QStringLiteral("bench"), 80, 24, nullptr);
        if (!spin([&] { return shown.contains("# "); }, 120000)) return 1;
        printf("%.4f\n", now() - start);
        fflush(stdout);
        _exit(0);
    }
    if (argc > 3 && !strcmp(argv[1], "--run")) {
        const int times = std::max(1, atoi(argv[2]));
        for (int i = 0; i < times; i++) {
            QString out;
            const double t = inGuest(QString::fromLocal8Bit(argv[3]), &out);
            if (qEnvironmentVariableIsSet("BENCH_SHOW_OUTPUT")) printf("%s", qPrintable(out));
            printf("%.4f\n", t);
            if (t < 0) _exit(1);
        }
        fflush(stdout);
        _exit(0);
    }
    if (argc > 1 && !strcmp(argv[1], "--differ")) {
        QStringList only;
        for (int i = 2; i < argc; i++) only << QString::fromLocal8Bit(argv[i]);
        const int r = differ(only);
        _exit(r);
    }
    int rounds = 5;
    if (argc > 2 && !strcmp(argv[1], "--rounds")) rounds = std::max(1, atoi(argv[2]));
    if (!HVAIZIVRuntime::available()) {
        fprintf(stderr, "the bundle has no root archive\n");
        return 2;
    }
    // Unpacks on the first run; not measured.
    if (inGuest(QStringLiteral("true")) < 0) return 2;
    const QString env = qemuTree();
    const QString tree = env + QStringLiteral("/tmp/bench-tree");
    // Made by the guest, so that its files have their metadata.
    if (!QFile::exists(guestTree() + QStringLiteral("/tmp/bench-tree/.git")) &&
        inGuest(QStringLiteral("rm -rf /tmp/bench-tree && mkdir -p /tmp/bench-tree && cd /tmp/bench-tree && "
                             "for d in $(seq 0 19); do mkdir d$d; for f in $(seq 0 99); do echo $d$f > d$d/f$f.txt; done; done && "
                             "git init -q && git add -A && git -c user.name=b -c user.email=b@example.com commit -qm tree")) < 0)
        return 2;
    if (!makeQemuTree()) return 2;
    qemu({env + "/usr/bin/git", "-C", tree, "status", "--short"});  // refreshes the copy's index once
    // The pipeline: the same command on the same files on both sides.  The
    // root's tools are busybox applets; under qemu busybox's re-exec of
    // itself for each stage fails (the host runs no aarch64 programs) and
    // the forked shell runs the applet instead, so qemu's side pays forks
    // where ours pays execs, as a user comparing the two would see.
    const QString pipeline = QStringLiteral("grep -h import %1/usr/lib/python3.11/json/*.py | sort | uniq -c | sort -rn | head -n 5");
    const QString pipeJ = QStringLiteral("sh -c '%1'").arg(pipeline.arg(QString()));
    std::vector<double> prompt, promptQ, pyJ, pyQ, gitJ, gitQ, nodeJ, nodeQ, pipeJs, pipeQs;
    const QStringList nodeOptions = {"--no-lazy-compile-dispatcher", "--no-concurrent-recompilation", "--no-concurrent-marking",
                                     "--max-old-space-size=512", "--regexp-interpret-all", "--no-opt", "--no-sparkplug"};
    for (int r = 0; r < rounds; r++) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--first-prompt"});
        child.waitForFinished(120000);
        prompt.push_back(child.readAllStandardOutput().trimmed().toDouble());
        promptQ.push_back(qemuPrompt());
        pyJ.push_back(inGuest(QStringLiteral("python3 -c 'import json'")));
        pyQ.push_back(qemu({env + "/usr/bin/python3.11", "-c", "import json"}));
        gitJ.push_back(inGuest(QStringLiteral("git -C /tmp/bench-tree status --short")));
        gitQ.push_back(qemu({env + "/usr/bin/git", "-C", tree, "status", "--short"}));
        nodeJ.push_back(inGuest(QStringLiteral("node -e 0")));
        nodeQ.push_back(qemu(QStringList{env + "/usr/bin/node"} + nodeOptions + QStringList{"-e", "0"}));
        pipeJs.push_back(inGuest(pipeJ));
        pipeQs.push_back(qemu({env + "/bin/sh", "-c", pipeline.arg(env)}));
    }
    printf("first shell prompt          runtime %.3f s   qemu %.3f s   ratio %.2f  (runtime: fresh process, boot included)\n",
           median(prompt), median(promptQ), median(prompt) / median(promptQ));
    printf("python3 -c 'import json'   runtime %.3f s   qemu %.3f s   ratio %.2f\n", median(pyJ), median(pyQ),
           median(pyJ) / median(pyQ));
    printf("git status (2000 files)    runtime %.3f s   qemu %.3f s   ratio %.2f\n", median(gitJ), median(gitQ),
           median(gitJ) / median(gitQ));
    printf("node -e 0                  runtime %.3f s   qemu %.3f s   ratio %.2f\n", median(nodeJ), median(nodeQ),
           median(nodeJ) / median(nodeQ));
    printf("sh -c pipeline (5 stages)  runtime %.3f s   qemu %.3f s   ratio %.2f\n", median(pipeJs), median(pipeQs),
           median(pipeJs) / median(pipeQs));
    fflush(stdout);
    _exit(0);
}
