// The tools of the shared Linux environment: what is really present there,
// and installs and removals carried by ordinary session processes, one at a
// time in the environment, each settled from its exit status and a fresh
// presence check.

#include "App/AI/Sandbox/HVAIZIVGuestFiles.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/ZIVRootDigest.h"
#include "Emulator/fs/fs.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

namespace hvai {

namespace {

const QString kDeveloper = QStringLiteral("developer-tools");
const QString kReverse = QStringLiteral("reverse-tools");
// These two flags remember that a set was installed and should be put back when an environment
// lacks it. An uninstall clears the flag before its command starts.
const QString kDeveloperAutoload = QStringLiteral("LumbraZIVDeveloperToolsAutoload");
const QString kReverseAutoload = QStringLiteral("LumbraZIVReverseToolsAutoload");
const QString kSelectedPackages = QStringLiteral("LumbraZIVSelectedPackages");
// Written by the developer set's install command from the archive's listing and read by its
// removal command, so both must name the same path.
const QString kToolList = QStringLiteral("/usr/local/share/lumbra/developer-tools.files");

// Runtime queue only.
QHash<QString, QVariantMap> gOperations;
// Environment keys for which a set is in place or its install was already begun.
// AutoInstallForSession passes over a set whose key is here, which keeps it from starting the same
// install twice. Held in memory only, so a new run of the app checks again.
QSet<QString> gAutoDeveloper, gAutoReverse;

fw::Error ZIVError(const QString& message) { return fw::Error(kZIVErrorDomain, 1, message); }

// Delivers on the main queue either a result or an error, not both: when the error is set, the
// result is dropped. An empty completion is allowed, as AutoInstallPackages passes none.
void Answer(const ZIVResultBlock& completion, const std::optional<QVariantMap>& result, const fw::Error& error) {
    if (!completion) return;
    fw::DispatchQueue::main().async([completion, result, error] { completion(error ? std::nullopt : result, error); });
}

// The environment's key comes first so that AnyBusy can pick out one environment's records by
// prefix.
QString ToolKey(const QString& identifier) { return HVAIZIVRuntime::environmentKey() + identifier; }

// A tool without a record has an empty state, which counts as idle.
bool BusyState(const QString& state) {
    return state == QLatin1String("checking") || state == QLatin1String("downloading") || state == QLatin1String("installing") ||
           state == QLatin1String("uninstalling");
}

// This check is what keeps installs to one at a time. It needs no lock as long as a caller runs on
// the runtime queue and stores its own busy state in the same block as the check.
bool AnyBusy() {
    const QString prefix = HVAIZIVRuntime::environmentKey();
    for (auto it = gOperations.cbegin(); it != gOperations.cend(); ++it)
        if (it.key().startsWith(prefix) && BusyState(it.value().value(QStringLiteral("state")).toString())) return true;
    return false;
}

// Replaces the whole record, so an earlier error or process_id disappears unless the new record
// carries it.
void Store(const QString& identifier, const QVariantMap& record) { gOperations.insert(ToolKey(identifier), record); }
QVariantMap Record(const QString& identifier) { return gOperations.value(ToolKey(identifier)); }


QStringList Probes(const QString& identifier) {
    // Every tool of the set that it carries and its rows name (ldid it lacks).
    if (identifier == kDeveloper)
        return {QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/bin/node"), QStringLiteral("/usr/bin/npm"),
                QStringLiteral("/usr/bin/git")};
    // A package is probed by the single path its row names; any identifier that is neither the
    // developer set nor a package falls through to the reverse set's files.
    if (const auto row = LBLinuxPackage(identifier)) return {row->value(QStringLiteral("path")).toString()};
    return {QStringLiteral("/opt/lumbra-reverse/usr/bin/radare2"), QStringLiteral("/opt/lumbra-reverse/lib/ld-musl-aarch64.so.1")};
}

// An executable regular file at the guest path, links followed.
bool Executable(const QString& path) {
    statbuf st{};
    // Any one of the three execute bits is enough: 0755 passes, 0644 does not. The callers set up
    // a ziv::InitContext before they come here.
    return generic_statat(AT_PWD, path.toUtf8().constData(), &st, true) == 0 && (st.mode & guest::S_IFMT_) == guest::S_IFREG_ &&
           (st.mode & 0111);
}

// The packages dpkg's database of the environment records as installed.
// The file can be large: a caller that asks about many rows reads it once.
QSet<QString> InstalledDatabase() {
    QSet<QString> out;
    // An environment not yet entered gives the same empty set as one with nothing installed, and
    // so does a database that is unreadable or not valid UTF-8.
    if (!ziv::EnvironmentEntered()) return out;
    ziv::InitContext init;
    const std::optional<QByteArray> bytes = ziv::GuestRead(QStringLiteral("/var/lib/dpkg/status"), 67108864, nullptr);
    if (!bytes || !ziv::ValidUtf8(*bytes)) return out;
    // Stanzas of "Field: value" lines, separated by empty lines.
    for (const QString& stanza : QString::fromUtf8(*bytes).split(QStringLiteral("\n\n"))) {
        QString name, status;
        for (const QString& line : stanza.split(QLatin1Char('\n'))) {
            // The offsets are the lengths of the prefixes, nine for "Package: " and eight for
            // "Status: ". Continuation lines of a dpkg field begin with a space, so a description
            // cannot be taken for either field.
            if (line.startsWith(QLatin1String("Package: "))) name = line.mid(9).trimmed();
            else if (line.startsWith(QLatin1String("Status: "))) status = line.mid(8).trimmed();
        }
        // A name in the database is not enough: a package removed with its configuration left
        // behind still has a stanza, with the status "deinstall ok config-files".
        if (!name.isEmpty() && status == QLatin1String("install ok installed")) out.insert(name);
    }
    return out;
}

// `installed` is dpkg's installed set, read by the caller.
bool ToolInstalled(const QString& identifier, const QSet<QString>& installed) {
    // A package must pass two tests, dpkg's record and its probe file; a set is known to no
    // package database here and is judged by its files alone.
    if (!ziv::EnvironmentEntered()) return false;
    ziv::InitContext init;
    if (const auto row = LBLinuxPackage(identifier))
        if (!installed.contains(row->value(QStringLiteral("package")).toString())) return false;
    // One missing probe makes the whole tool count as absent, so a set that was only partly
    // unpacked is not reported as installed.
    bool all = true;
    for (const QString& probe : Probes(identifier)) all &= Executable(probe);
    return all;
}

// For a single question. The database is read only for a package, since a set's answer does not
// use it.
bool ToolInstalled(const QString& identifier) {
    return ToolInstalled(identifier, LBLinuxPackage(identifier) ? InstalledDatabase() : QSet<QString>());
}

// Looks up the name LBLinuxPackageOwner gives for the row's package, where ToolInstalled looks up
// the package itself, so the two can answer differently for one row. A set has no row and is never
// owned.
bool PackageOwned(const QString& identifier, const QSet<QString>& installed) {
    const auto row = LBLinuxPackage(identifier);
    return row && installed.contains(LBLinuxPackageOwner(row->value(QStringLiteral("package")).toString()));
}

bool PackageManagerPresent() {
    if (!ziv::EnvironmentEntered()) return false;
    ziv::InitContext init;
    return Executable(QStringLiteral("/usr/bin/apt-get")) && Executable(QStringLiteral("/usr/bin/dpkg"));
}

// Makes text fit between single quotes the caller supplies. Each quote closes the string, adds a
// double-quoted quote and opens it again: a'b becomes a'"'"'b.
QString Quoted(const QString& path) { return QString(path).replace(QLatin1Char('\''), QStringLiteral("'\"'\"'")); }

// The set's own archive format: the tree of files to put in place.
QString InstallCommand(const QString& identifier, const QString& archive) {
    const QString a = Quoted(archive);
    // With set -e the marker is printed only if every earlier step succeeded, which is what
    // WatchInstall relies on. The file list is written before unpacking, so a removal has it even
    // if unpacking breaks off. The version calls make the install fail when a tool is there but
    // does not run.
    if (identifier == kDeveloper)
        return QStringLiteral("set -e; mkdir -p /usr/local/share/lumbra; tar -tf '%1' > %2; tar -xf '%1' -C /; rm -f '%1'; "
                              "python3 --version; node --version; git --version; printf '\\nLUMBRA_DEVELOPER_TOOLS_INSTALLED\\n'")
            .arg(a, kToolList);
    // This set has a folder of its own, so it needs no file list: removal deletes the folder.
    return QStringLiteral("set -e; mkdir -p /opt/lumbra-reverse; tar -xf '%1' -C /opt/lumbra-reverse; rm -f '%1'; "
                          "printf '\\nLUMBRA_REVERSE_TOOLS_INSTALLED\\n'")
        .arg(a);
}

QString RemovalCommand(const QString& identifier) {
    // The developer set is unpacked over the root, so only listed files may go. Folder entries,
    // which end in a slash, are dropped; "usr/bin/git" becomes "/usr/bin/git", and names are
    // passed on separated by NUL so that spaces survive. The list is deleted after the files, so a
    // removal that failed there can be repeated. Without a list nothing is removed, and exit
    // status 2 makes Observe record a failure with the printed text.
    if (identifier == kDeveloper)
        return QStringLiteral("set -e; if [ -f %1 ]; then grep -v '/$' %1 | sed 's|^|/|' | tr '\\n' '\\0' | xargs -0 rm -f; "
                              "rm -f %1 /usr/local/share/lumbra/developer-tools; else printf '旧版工具安装没有文件记录，为免删除用户自己安装的软件包，未执行卸载；"
                              "如需回收空间，请重建此 Linux 环境。\\n'; exit 2; fi")
            .arg(kToolList);
    return QStringLiteral("set -e; rm -rf /opt/lumbra-reverse /opt/lumbra-reverse-packages");
}

// For the two sets only: any identifier other than the developer set's, a package's included,
// would get the reverse set's flag.
const QString& AutoloadKey(const QString& identifier) { return identifier == kDeveloper ? kDeveloperAutoload : kReverseAutoload; }
QSet<QString>& AutoSet(const QString& identifier) { return identifier == kDeveloper ? gAutoDeveloper : gAutoReverse; }

void StartProcess(const QVariantMap& arguments, const QString& session, ZIVResultBlock completion) {
    HVAIZIVRuntime::shared().performProcess(QStringLiteral("start"), arguments, session, std::move(completion));
}

void AutoInstallPackages(const QString& session);

}  // namespace

namespace ziv {
// Declared ahead because the calls form a circle: Observe calls it once a tool is settled, and it
// starts the next install, which Observe then watches.
void AutoInstallForSession(const QString& session);
}

namespace {

// Settles a tool's record when its process ends or the deadline passes.
void Observe(const QString& processID, const QString& identifier, const QString& session, bool removing, double deadline) {
    // Polls by queueing itself again every 0.3 seconds, which leaves the runtime queue free
    // between looks. A process that is no longer found is settled at once, as a failure.
    const ziv::ProcessSnapshot job = ziv::Snapshot(processID);
    if (job.found && !job.done && fw::SystemUptime() < deadline) {
        ziv::After(0.3, [=] { Observe(processID, identifier, session, removing, deadline); });
        return;
    }
    const bool isPackage = LBLinuxPackage(identifier).has_value();
    const bool present = ToolInstalled(identifier);
    bool ok = job.found && job.done && !job.cancelled && !job.timedOut && job.exitStatus == 0;
    // Exit status alone decides a package's removal. A set's removal must also leave at least one
    // probe missing, and an install must show all of them.
    ok = ok && (removing ? (isPackage || !present) : present);
    // uninstallTool cleared this flag before the removal began; the set is still there, so it is
    // remembered again.
    if (removing && !ok && !isPackage && present) fw::Defaults::standard().set(AutoloadKey(identifier), true);
    if (ok && isPackage) {
        // Only a successful change alters the remembered packages, and an identifier already
        // listed is not added twice.
        QStringList selected = fw::Defaults::standard().object(kSelectedPackages).toStringList();
        if (removing) selected.removeAll(identifier);
        else if (!selected.contains(identifier)) selected << identifier;
        fw::Defaults::standard().set(kSelectedPackages, selected);
    }
    QString error;
    if (!ok) {
        // The end of the process's output, at most 800 characters, serves as the error text. Blank
        // or undecodable output gives way to a general message.
        const QString tail = ziv::ValidUtf8(job.tail) ? QString::fromUtf8(job.tail).right(800) : QString();
        error = tail.trimmed().isEmpty() ? QStringLiteral("安装/卸载未完成，请查看任务输出或重试。") : tail;
    }
    // This ends the busy state and must come before the call below, which returns at once while
    // any tool of the environment is busy.
    Store(identifier, {{QStringLiteral("state"), ok ? (removing ? QStringLiteral("notInstalled") : QStringLiteral("installed")) : QStringLiteral("failed")},
                       {QStringLiteral("process_id"), processID},
                       {QStringLiteral("error"), error}});
    ziv::AutoInstallForSession(session);
}

// An archive install counts when its command printed the set's marker.
void WatchInstall(const QString& processID, const QString& identifier, const QString& marker, double deadline) {
    // Runs beside Observe on the same process: this one looks after the autoload flag and the
    // environment's key, Observe after the tool's record.
    const ziv::ProcessSnapshot job = ziv::Snapshot(processID);
    if (job.found && !job.done) {
        if (fw::SystemUptime() < deadline) {
            ziv::After(0.25, [=] { WatchInstall(processID, identifier, marker, deadline); });
            return;
        }
        // This deadline is 600 seconds and Observe's is 620, so a process ended here is normally
        // seen as ended by Observe before its own time is up.
        ziv::EndProcess(processID, true);
    }
    // A fresh snapshot, since the one above was taken before the process may have been ended.
    const ziv::ProcessSnapshot end = ziv::Snapshot(processID);
    if (end.found && end.done && !end.cancelled && !end.timedOut && end.exitStatus == 0 && end.tail.contains(marker.toUtf8())) {
        AutoSet(identifier).insert(HVAIZIVRuntime::environmentKey());
        fw::Defaults::standard().set(AutoloadKey(identifier), true);
    } else {
        AutoSet(identifier).remove(HVAIZIVRuntime::environmentKey());
    }
}

// Verifies the archive against the set's manifest, copies it into the guest
// and starts the command that puts the set in place.
void InstallArchive(const QString& identifier, const QString& archive, const QString& session, ZIVResultBlock completion) {
    ziv::Async([=] {
        const bool developer = identifier == kDeveloper;
        const QString manifest = QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("zIV/%1.json").arg(identifier));
        QFile m(manifest);
        const QVariantMap pinned = m.open(QIODevice::ReadOnly) ? fw::JSON::read(m.readAll()).toMap() : QVariantMap();
        const QVariant sha = pinned.value(QStringLiteral("sha256"));
        // A missing or unreadable manifest leaves the hash without a string value and is refused
        // like a wrong hash. This happens before anything is copied into the guest.
        if (sha.typeId() != QMetaType::QString || fw::Sha256HexOfFile(archive) != sha.toString())
            return Answer(completion, std::nullopt,
                          ZIVError(developer ? QStringLiteral("离线开发工具包缺失或校验失败，请重新安装完整版本")
                                             : QStringLiteral("离线逆向工具包缺失或哈希不符")));
        if (developer) {
            // The marker beside the environment folder names the root archive it was made from. A
            // different root is refused, because the developer set is unpacked over the system's
            // own files; a missing or empty marker is let through.
            QFile marker(QFileInfo(HVAIZIVRuntime::environmentFolder()).path() + QStringLiteral("/.lumbra-rootfs-v1"));
            const QString root = marker.open(QIODevice::ReadOnly) ? QString::fromUtf8(marker.readAll()).trimmed() : QString();
            if (!root.isEmpty() && root != QLatin1String(kZIVRootArchiveSHA256))
                return Answer(completion, std::nullopt,
                              ZIVError(QStringLiteral("离线开发包仅适配 3.21 根文件系统；当前版本请在终端用 apt 从签名的 Debian 源安装 python3 python3-pip nodejs npm "
                                                      "git 等工具，或恢复3.21快照。")));
        }
        const QString key = HVAIZIVRuntime::environmentKey();
        // Marked before the import starts, so an automatic round in the meantime does not begin
        // this set again. The failure paths below take the same key out.
        AutoSet(identifier).insert(key);
        fw::DispatchQueue::main().async([=] {
            HVAIZIVRuntime::shared().importFile(
                QUrl::fromLocalFile(archive), identifier + QStringLiteral(".tar"), session,
                [=](const std::optional<QVariantMap>& imported, const fw::Error& importError) {
                    if (importError) {
                        // The sets belong to the runtime queue, so the callback goes back there to
                        // change them.
                        ziv::Async([=] { AutoSet(identifier).remove(key); });
                        return Answer(completion, std::nullopt, importError);
                    }
                    QVariantMap arguments{{QStringLiteral("command"), InstallCommand(identifier, imported->value(QStringLiteral("path")).toString())}};
                    // The developer set's command gets no timeout argument; WatchInstall's 600
                    // seconds bound it.
                    if (!developer) arguments.insert(QStringLiteral("timeout"), 300);
                    StartProcess(arguments, session, [=](const std::optional<QVariantMap>& started, const fw::Error& startError) {
                        const QVariant id = started ? started->value(QStringLiteral("process_id")) : QVariant();
                        if (!startError && id.typeId() == QMetaType::QString) {
                            const double deadline = fw::SystemUptime() + 600;
                            const QString marker = developer ? QStringLiteral("LUMBRA_DEVELOPER_TOOLS_INSTALLED")
                                                             : QStringLiteral("LUMBRA_REVERSE_TOOLS_INSTALLED");
                            ziv::Async([=] { WatchInstall(id.toString(), identifier, marker, deadline); });
                        } else if (startError) {
                            ziv::Async([=] { AutoSet(identifier).remove(key); });
                        }
                        // Reports that the command was started, not that it finished. Called from
                        // installToolResource, this is the step that stores the process and begins
                        // to observe it.
                        if (completion) completion(started, startError);
                    });
                });
        });
    });
}

// Records the started process and observes it (runtime queue).
void Started(const QString& identifier, const QString& session, bool removing, double window, const QString& busyState,
             const std::optional<QVariantMap>& started, const fw::Error& error) {
    const QString id = started ? started->value(QStringLiteral("process_id")).toString() : QString();
    // No process was started, so nothing will be observed and the failure has to be recorded here,
    // or the tool would stay busy.
    if (error) {
        Store(identifier, {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error"), error.message}});
        return;
    }
    ziv::RetainToolProcess(id);
    Store(identifier, {{QStringLiteral("state"), busyState}, {QStringLiteral("process_id"), id}});
    if (!id.isEmpty()) {
        const double deadline = fw::SystemUptime() + window;
        Observe(id, identifier, session, removing, deadline);
    }
}

void ChangePackageOnQueue(const QString& identifier, bool removing, const QString& session, ZIVResultBlock completion) {
    // An identifier without a command is not a known package, and is turned away before any record
    // is made for it.
    const std::optional<QString> command = LBLinuxPackageCommand(identifier, removing);
    if (!command) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("未知的工具标识")));
    const QVariantMap record = Record(identifier);
    // Asking again for the package already in work answers with its present record rather than an
    // error; another tool's work is an error.
    if (BusyState(record.value(QStringLiteral("state")).toString())) return Answer(completion, record, fw::Error());
    if (AnyBusy()) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("当前环境有安装任务，请完成后再安装下一项。")));
    fw::Error error;
    if (!ziv::PrepareSession(session, &error)) return Answer(completion, std::nullopt, error);
    // A root without apt (one restored from an old snapshot) can add or
    // remove nothing, and saying so beats a command that fails in the guest.
    if (!PackageManagerPresent()) {
        const QString message = QStringLiteral("此 Linux 环境没有 apt 包管理器，无法安装或移除软件包。");
        // Besides showing the failure, this record keeps AutoInstallPackages from picking the
        // package again, as it skips those that have one.
        Store(identifier, {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error"), message}});
        return Answer(completion, std::nullopt, ZIVError(message));
    }
    const QString busy = removing ? QStringLiteral("uninstalling") : QStringLiteral("installing");
    // Claims the environment before the process exists, so a request that comes next on the queue
    // finds it busy.
    Store(identifier, {{QStringLiteral("state"), busy}});
    // The command may run 600 seconds and is observed for 620, which leaves time to see its
    // timeout as the process's own result.
    StartProcess({{QStringLiteral("command"), *command}, {QStringLiteral("timeout"), 600}}, session,
                 [=](const std::optional<QVariantMap>& started, const fw::Error& startError) {
                     ziv::Async([=] { Started(identifier, session, removing, 620, busy, started, startError); });
                     if (completion) completion(started, startError);
                 });
}

void AutoInstallPackages(const QString& session) {
    if (AnyBusy()) return;
    const QStringList selected = fw::Defaults::standard().object(kSelectedPackages).toStringList();
    if (selected.isEmpty()) return;
    const QSet<QString> installed = InstalledDatabase();
    for (const QString& identifier : selected) {
        // A package with any record, failed or settled, is passed over, so each is tried once
        // automatically while the records last. One that is owned in dpkg's database needs no
        // install.
        if (!LBLinuxPackage(identifier) || gOperations.contains(ToolKey(identifier)) || PackageOwned(identifier, installed)) continue;
        ChangePackageOnQueue(identifier, false, session, nullptr);
        // One start per call. With two packages missing, the first is started now; when Observe
        // settles it, the next round skips it for its record and starts the second.
        return;
    }
}

}  // namespace

// Puts back a tool set the user installed once and the environment lacks
// now, one install per call, then the remembered packages (runtime queue).
void ziv::AutoInstallForSession(const QString& session) {
    if (AnyBusy()) return;
    const QString key = HVAIZIVRuntime::environmentKey();
    for (const QString& identifier : {kDeveloper, kReverse}) {
        // A set is skipped when it is not remembered, when this environment was already dealt
        // with, or when its last attempt failed.
        if (!fw::Defaults::standard().object(AutoloadKey(identifier)).toBool() || AutoSet(identifier).contains(key) ||
            Record(identifier).value(QStringLiteral("state")) == QLatin1String("failed"))
            continue;
        // Marked before the presence check, so a set that is there is not probed again on every
        // later round.
        AutoSet(identifier).insert(key);
        if (ToolInstalled(identifier)) continue;
        HVAIZIVRuntime::shared().installToolResource(identifier, session, [identifier, session, key](const std::optional<QVariantMap>&, const fw::Error& error) {
            if (!error) return;
            ziv::Async([identifier, session, key] {
                // Taking the key out lets a later round consider the set again; the new round also
                // goes on to whatever else is missing.
                AutoSet(identifier).remove(key);
                ziv::AutoInstallForSession(session);
            });
        });
        return;
    }
    AutoInstallPackages(session);
}

void HVAIZIVRuntime::toolInventory(const QString& session, std::function<void(const QVariantMap&)> completion) {
    ziv::Async([session, completion] {
        fw::Error error;
        // If the session cannot be prepared the inventory still lists every tool, as not installed
        // and with the error's message.
        const bool prepared = ziv::PrepareSession(session, &error);
        QStringList identifiers{kDeveloper, kReverse};
        for (const QVariant& row : LBLinuxPackages()) identifiers << row.toMap().value(QStringLiteral("id")).toString();
        QVariantMap inventory;
        // Read once here and handed to each row's checks.
        const QSet<QString> database = prepared ? InstalledDatabase() : QSet<QString>();
        for (const QString& identifier : identifiers) {
            // Starting from the record carries its process_id and error into the answer.
            QVariantMap entry = Record(identifier);
            const bool installed = prepared && ToolInstalled(identifier, database);
            const bool package = LBLinuxPackage(identifier).has_value();
            entry.insert(QStringLiteral("installed"), installed);
            if (package) entry.insert(QStringLiteral("managed"), PackageOwned(identifier, database));
            const QString state = entry.value(QStringLiteral("state")).toString();
            // A busy or failed state stands as recorded; otherwise the presence check wins. A tool
            // recorded as installed whose files have since gone is shown as notInstalled.
            if (!BusyState(state))
                entry.insert(QStringLiteral("state"), state == QLatin1String("failed") ? state
                                                      : installed                     ? QStringLiteral("installed")
                                                                                      : QStringLiteral("notInstalled"));
            // Only the sets come as archives, so a package is always reported as 0.
            entry.insert(QStringLiteral("cached"), !package && LBResourceStore::verifiedPath(identifier) ? 1 : 0);
            if (!prepared) entry.insert(QStringLiteral("error"), error.message);
            if (!package) entry.insert(QStringLiteral("download"), LBResourceStore::shared().status(identifier));
            inventory.insert(identifier, entry);
        }
        fw::DispatchQueue::main().async([completion, inventory] {
            if (completion) completion(inventory);
        });
    });
}

void HVAIZIVRuntime::installDeveloperTools(const QString& session, ZIVResultBlock completion) {
    installToolResource(kDeveloper, session, std::move(completion));
}

void HVAIZIVRuntime::installReverseTools(const QString& session, ZIVResultBlock completion) {
    installToolResource(kReverse, session, std::move(completion));
}

// The work changes queues on its way: checks on the runtime queue, the choice of archive on the
// main queue, then back to the runtime queue for InstallArchive. The busy record stored in between
// holds the environment for all of it.
void HVAIZIVRuntime::installToolResource(const QString& identifier, const QString& session, ZIVResultBlock completion) {
    ziv::Async([identifier, session, completion] {
        const QVariantMap record = Record(identifier);
        if (BusyState(record.value(QStringLiteral("state")).toString())) return Answer(completion, record, fw::Error());
        if (AnyBusy()) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("共享环境有安装任务，请完成后再操作。")));
        fw::Error error;
        if (!ziv::PrepareSession(session, &error)) return Answer(completion, std::nullopt, error);
        const QString key = environmentKey();
        // A set already in place needs no process. It is remembered all the same, so it will be
        // put back in an environment that lacks it.
        if (ToolInstalled(identifier)) {
            fw::Defaults::standard().set(AutoloadKey(identifier), true);
            AutoSet(identifier).insert(key);
            const QVariantMap present{{QStringLiteral("installed"), true}, {QStringLiteral("state"), QStringLiteral("installed")}};
            Store(identifier, present);
            return Answer(completion, present, fw::Error());
        }
        Store(identifier, {{QStringLiteral("state"), QStringLiteral("downloading")}});
        // Called by InstallArchive when the command has started or could not be. The caller's
        // completion therefore means started, and the outcome is found later in the tool's record.
        auto installed = [identifier, session, completion](const std::optional<QVariantMap>& started, const fw::Error& startError) {
            const QString id = started ? started->value(QStringLiteral("process_id")).toString() : QString();
            ziv::Async([=] {
                if (startError) {
                    Store(identifier, {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error"), startError.message}});
                    return;
                }
                ziv::RetainToolProcess(id);
                Store(identifier, {{QStringLiteral("state"), QStringLiteral("installing")}, {QStringLiteral("process_id"), id}});
                if (!id.isEmpty()) Observe(id, identifier, session, false, fw::SystemUptime() + 620);
            });
            if (completion) completion(started, startError);
        };
        fw::DispatchQueue::main().async([identifier, session, completion, installed, key] {
            const QString bundled = identifier == kDeveloper ? developerToolsArchivePath() : reverseToolsArchivePath();
            auto obtained = [identifier, session, completion, installed, key](const QString& path, const fw::Error& fetchError) {
                if (path.isEmpty()) {
                    const QString message = fetchError.message.isEmpty() ? QStringLiteral("工具下载失败") : fetchError.message;
                    // Queued before the completion below, so when AutoInstallForSession's own
                    // completion queues another round, that round finds the state failed and
                    // passes over the set.
                    ziv::Async([identifier, message, key] {
                        Store(identifier, {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error"), message}});
                        AutoSet(identifier).remove(key);
                    });
                    if (completion) completion(std::nullopt, fetchError ? fetchError : ZIVError(message));
                    return;
                }
                ziv::Async([identifier, path, session, installed] {
                    Store(identifier, {{QStringLiteral("state"), QStringLiteral("installing")}});
                    InstallArchive(identifier, path, session, installed);
                });
            };
            // An archive shipped with the app is preferred and the download is used only without
            // one. Both ways end in the same handler, and InstallArchive checks the hash for both.
            if (QFileInfo(bundled).isFile()) obtained(bundled, fw::Error());
            else LBResourceStore::shared().fetch(identifier, obtained);
        });
    });
}

void HVAIZIVRuntime::installPackage(const QString& identifier, const QString& session, ZIVResultBlock completion) {
    changePackage(identifier, false, session, std::move(completion));
}

void HVAIZIVRuntime::changePackage(const QString& identifier, bool removing, const QString& session, ZIVResultBlock completion) {
    ziv::Async([=] { ChangePackageOnQueue(identifier, removing, session, completion); });
}

void HVAIZIVRuntime::uninstallTool(const QString& identifier, const QString& session, ZIVResultBlock completion) {
    // Packages are removed by their own command; what follows handles the two sets and rejects any
    // other identifier.
    if (LBLinuxPackage(identifier)) return changePackage(identifier, true, session, std::move(completion));
    ziv::Async([identifier, session, completion] {
        if (identifier != kDeveloper && identifier != kReverse) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("工具标识无效")));
        if (BusyState(Record(identifier).value(QStringLiteral("state")).toString()))
            return Answer(completion, std::nullopt, ZIVError(QStringLiteral("该工具正在处理，请稍后再试。")));
        if (AnyBusy()) return Answer(completion, std::nullopt, ZIVError(QStringLiteral("共享环境有安装任务，请完成后再操作。")));
        // Cleared before the removal starts, or the automatic round after it would put the set
        // straight back. Observe sets the flag again if the removal fails and the set is still
        // there.
        fw::Defaults::standard().set(AutoloadKey(identifier), false);
        AutoSet(identifier).remove(environmentKey());
        Store(identifier, {{QStringLiteral("state"), QStringLiteral("uninstalling")}});
        // As with installs, the watch outlasts the command: 320 seconds against 300.
        StartProcess({{QStringLiteral("command"), RemovalCommand(identifier)}, {QStringLiteral("timeout"), 300}}, session,
                     [=](const std::optional<QVariantMap>& started, const fw::Error& error) {
                         ziv::Async([=] {
                             Started(identifier, session, true, 320, QStringLiteral("uninstalling"), started, error);
                             // After a failed start nothing is observed, and so nothing else would
                             // go on to the remembered packages.
                             if (error) AutoInstallPackages(session);
                         });
                         if (completion) completion(started, error);
                     });
    });
}

}  // namespace hvai
