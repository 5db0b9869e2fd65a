#pragma once
// The Linux runtime: the one object through which the app reaches the guest
// kernel. It boots the kernel once per process on the shared environment (a
// root file system unpacked from the bundle's root archive), prepares
// sessions, runs commands and interactive terminals as guest jobs and keeps
// their output, and serves the process tools (start, read, write, stop).
//
// All state lives on the serial queue "lumbra.ziv.runtime"; asynchronous
// operations answer on the main queue. The synchronous queries (status,
// terminal replay, process list) read a snapshot under a lock, so the main
// thread never waits on the runtime queue.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/NameServers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

inline const QString kZIVErrorDomain = QStringLiteral("Lumbra.ZIV");
inline const QString HVAIZIVStatusChanged = QStringLiteral("Lumbra.ZIV.StatusChanged");
inline const QString HVAIZIVTerminalOutput = QStringLiteral("Lumbra.ZIV.TerminalOutput");
// The terminal page's own local session.
inline const QString kZIVLocalTerminalSession = QStringLiteral("local-terminal");

using ZIVResultBlock = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;
using ZIVErrorBlock = std::function<void(const fw::Error& error)>;

class HVAIZIVRuntime {
public:
    static HVAIZIVRuntime& shared();
    // Tests: returns once the work queued so far has run (a session still
    // being prepared writes into the data folder a test is about to remove).
    void drainForTesting();

    // The root archive among the bundle's resources is present and its
    // SHA-256 is the digest this build was made with (known once per
    // process; see fileHasDigest).
    static bool available();
    static QString archivePath();
    // The file's SHA-256 is the digest. A verdict is kept in the app's
    // caches under the file's identity (device, inode, size, modification
    // and change times), so the same unchanged file is not read again in
    // the next process; a file changed in any way is hashed again.
    static bool fileHasDigest(const QString& path, const QString& digest);
    // The offline tool archives of the bundle: the developer tools (python3,
    // git) and, where a build ships one, the reverse tools. A set is
    // available when its archive is in the bundle or the resource store
    // lists it.
    static QString developerToolsArchivePath();
    static bool developerToolsAvailable();
    static QString reverseToolsArchivePath();
    static bool reverseToolsAvailable();

    // Lower-case SHA-256 hex of the identifier's UTF-8 bytes; "missing" for none.
    static QString sessionKey(const QString& session);
    static QString environmentKey();
    // Host folder holding the shared environment's files (the "data" of its
    // root in the sandbox folder), and where the kernel mounts them: every
    // session's root is "/sessions/" + environment key of the kernel's own
    // root file system.
    static QString environmentFolder();
    static QString environmentMountPoint();
    // The guest's /etc/resolv.conf, from the host's name servers: IPv4
    // servers before IPv6 ones, the fallback server (the setting
    // "LumbraZIVFallbackNameServer", else 1.1.1.1) when there is none.
    static QByteArray deviceDNS();
    static QByteArray resolverConfiguration(const QList<fw::NameServer>& servers);

    // Boots the kernel when needed and gives the session its folders.
    void prepareSession(const QString& session, ZIVErrorBlock completion);
    // `sh -c command` in the session's working folder; output chunks as they
    // come (optional), then the command result. timeout <= 0: none.
    void execute(const QString& command, const QString& session, double timeout,
                 std::function<void(const QByteArray& chunk)> output, ZIVResultBlock completion);
    void openTerminal(const QString& session, int columns, int rows, ZIVErrorBlock completion);
    void writeTerminal(const QString& session, const QByteArray& data);
    void resizeTerminal(const QString& session, int columns, int rows);
    void closeTerminal(const QString& session);
    void cancelCommands(const QString& session);
    QByteArray terminalReplay(const QString& session);
    QVariantMap status(const QString& session);
    void configureSessionTitle(const QString& title, const QString& session);
    // What a terminal is attached to: {session_id, session_title,
    // local_terminal, project_name, shared_environment, default_directory,
    // current_directory (the shell's guest folder), running, process_id,
    // manual_terminal, accessible}; the session's terminal when no process
    // is named.
    void terminalContext(const QString& session, const QString& process, std::function<void(const QVariantMap& context)> completion);
    void configureProject(const QString& root, const QString& session);

    // The shared environment's maintenance, carried out at the next launch
    // before the kernel boots. The inventory is that of the sandbox folder
    // (HVAIZIVEnvironment) with available, booted (the runtime stands in
    // the shared environment), archiveSHA256 and
    // maintenanceRequiresRestart (true); a plan is "backup", "reset",
    // "restore" (with a snapshot id), "delete" or "activate" of the
    // environment under key; deleting a snapshot happens at once.
    void environmentInventory(std::function<void(const QVariantMap& inventory)> completion);
    void scheduleMaintenance(const QString& action, const QString& key, const QString& snapshot, ZIVErrorBlock completion);
    void deleteEnvironmentSnapshot(const QString& snapshot, ZIVErrorBlock completion);
    void cancelMaintenance(ZIVErrorBlock completion);
    // Unpacks a version of the root file system catalogue into a new
    // snapshot of the shared environment and schedules its restore for the
    // next launch; the running environment is left as it is. The session is
    // not used (every session shares the environment).
    void scheduleRootVersion(const QString& version, const QString& session, ZIVErrorBlock completion);

    // Session processes: "list", "start" {command, timeout, columns, rows},
    // "read" {process_id, offset, max_bytes, wait_seconds}, "write"
    // {process_id, input}, "resize" {process_id, columns, rows}, "stop"
    // {process_id}. Finished processes stay readable until pruned (32 kept);
    // every session's reports are recorded in its history file, so a list
    // after a restart shows earlier processes as restored history.
    void performProcess(const QString& operation, const QVariantMap& arguments, const QString& session,
                        ZIVResultBlock completion);
    // The list of "list" (live first, then history), read without waiting
    // on the runtime queue.
    QVariantList processes(const QString& session);
    // The session's process history file (the folder is made when asked).
    static QString processHistoryPath(const QString& session);

    // Local previews: the URL of a loopback HTTP listener of the session's
    // running process ({url, process_id, port, local_only}); port 0 takes
    // one of its ports. ownsPreviewURL says whether a URL the preview view
    // is about to load is such a listener of that process.
    void preview(const QString& process, int port, const QString& path, const QString& session, ZIVResultBlock completion);
    bool ownsPreviewURL(const QUrl& url, const QString& process, const QString& session);

    // The guest file service on guest paths that pass through no symbolic
    // link: "probe", "list", "read", "read_range", "write" (atomic,
    // conditional on the digest the edit started from), "mkdir", and the
    // tree operations "search" {query}, "tree", "copy"/"move" {paths,
    // destination} and "rename" {destination} (bounded walks, nothing
    // overwritten, targets inside /workspace, rolled back on failure).
    void fileOperation(const QString& operation, const QString& path, const QVariantMap& arguments,
                       const QString& session, ZIVResultBlock completion);

    // Copies between the app and the session's Linux environment. A
    // project's small UTF-8 sources go into a new folder
    // /workspace/projects/<project key>/source-<UUID> ({path, files, bytes,
    // skipped, originalModified}); nothing is copied when one file looks
    // like it holds a credential or a limit is passed. A host file goes to
    // /workspace/imports/<UUID>-<name> ({path, bytes, copied,
    // originalModified}); a regular guest file goes out to its own folder in
    // Documents/LumbraLinuxExports ({export_id, name, bytes, copied,
    // originalModified}), found again by HVAIZIVExportURL.
    void importProjectCopy(const QString& root, const QString& session, ZIVResultBlock completion);
    // The guest path of the newest source copy of a project ("" for none).
    static QString latestProjectCopy(const QString& root);
    void importFile(const QUrl& source, const QString& name, const QString& session, ZIVResultBlock completion);
    void exportFile(const QString& path, const QString& session, ZIVResultBlock completion);

    // Tools of the shared environment: "developer-tools", "reverse-tools"
    // and the catalogue packages ("apk:" + name, LBLinuxPackages).
    // toolInventory answers {identifier: {state, installed, managed, cached,
    // download, error, process_id}}; presence is checked in the guest every
    // time. Installs and removals run as session processes (their results
    // carry process_id) one at a time in the environment; a repeated request
    // for a busy tool answers its record.
    void toolInventory(const QString& session, std::function<void(const QVariantMap& inventory)> completion);
    void installDeveloperTools(const QString& session, ZIVResultBlock completion);
    void installReverseTools(const QString& session, ZIVResultBlock completion);
    void installToolResource(const QString& identifier, const QString& session, ZIVResultBlock completion);
    void installPackage(const QString& identifier, const QString& session, ZIVResultBlock completion);
    void uninstallTool(const QString& identifier, const QString& session, ZIVResultBlock completion);
    void changePackage(const QString& identifier, bool removing, const QString& session, ZIVResultBlock completion);

    // One radare2 run of the reverse tool set over a prepared Mach-O copy,
    // as a session process limited to 120 s: {operation: decompile,
    // functions, cfg, xrefs, disassemble, strings, imports, sections or
    // pcode; address for the address operations}. Answers at once with the
    // process start's result plus output_path, engine, operation,
    // input_sha256 and note; the answer is in the output file once the
    // process has ended.
    void analyzeBinaryFile(const QUrl& input, const QVariantMap& arguments, const QString& session, ZIVResultBlock completion);

    // Shows an available granted folder of the directory registry read-only
    // inside the environment; answers its guest path "/mounts/<grant id>".
    void attachDirectory(const QString& grant, const QString& session,
                         std::function<void(const QString& path, const fw::Error& error)> completion);

    // Raw stdio processes (the carrier of local MCP servers): a guest program
    // with plain pipes; each stdio() call sends input and returns the
    // standard output produced since the previous call ({stdout (bytes),
    // stderr_bytes, running, overflow}).
    void openStdio(const QString& executable, const QStringList& arguments, const QVariantMap& environment,
                   const QString& session, std::function<void(const QString& processID, const fw::Error& error)> completion);
    void stdio(const QString& processID, const QByteArray& input, const QString& session, ZIVResultBlock completion);
    bool isStdioRunning(const QString& processID, const QString& session);
    void closeStdio(const QString& processID, const QString& session);

    // Entry points of the kernel (guest threads).
    void receive(const QByteArray& bytes, int tty);
    // The program on the terminal is about to wait for input.
    void readerWaiting(int tty);
    void listener(uint64_t context, int hostFD, int port, bool active);

    // The address policy of guest connections (unset: every address).
    static void setAddressPolicy(fw::HttpAddressPolicy policy);
    // Whether the host-loopback setting ("all", or a list of ports) lets a
    // guest reach a host service on this port.
    static bool hostLoopbackPortAllowed(const QString& setting, int port);
    static fw::HttpAddressPolicy addressPolicy();
    void exited(int pid, int status);

    struct State;

private:
    friend struct RuntimeAccess;
    HVAIZIVRuntime();
    std::shared_ptr<State> d_;
};

// The enabled skills of a project as read-only SKILL.md files in a host
// folder of the session key's own (Application Support/Lumbra/SkillViews),
// the folder the sandbox shows at /skills/<session key>.
class HVAIZIVSkillView {
public:
    static std::optional<QString> refresh(const QString& root, const QString& key, fw::Error* error = nullptr);
};

// The copy in Documents of an export {export_id, name} of that session,
// while it is still what the export wrote; nothing otherwise.
std::optional<QUrl> HVAIZIVExportURL(const QVariantMap& record, const QString& session);

}  // namespace hvai
