#pragma once
// The runtime's jobs and state, shared by the files that make up
// HVAIZIVRuntime: the kernel side and the jobs in HVAIZIVRuntime.cpp, the
// managed and stdio processes in HVAIZIVProcesses.cpp.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/task.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace hvai {

inline constexpr int kTerminalRing = 262144;
inline constexpr int kCommandRing = 65536;
inline constexpr int kPendingLimit = 262144;
inline constexpr int kMaxCommandBytes = 65536;
// What a raw job's standard output may hold unread, and its input queued.
inline constexpr qsizetype kStdoutLimit = 8388608, kInputQueued = 262144;

inline fw::Error ZIVError(const QString& message) { return fw::Error(kZIVErrorDomain, 1, message); }

inline void Main(fw::Task task) { fw::DispatchQueue::main().async(std::move(task)); }

// One guest job: a command, an interactive terminal or a managed process.
struct ZIVJob {
    QString session, key, command, processID;
    bool managed = false, terminal = false, toolInstall = false, raw = false;
    QString executable;
    QStringList arguments;
    int rawIn = -1, rawOut = -1, rawErr = -1;
    QByteArray rawBuffer, rawErrors, rawPending;
    QVariantMap environment;
    quint64 totalBytes = 0;
    int exitStatus = 0;
    double start = 0, finishedAt = 0;
    QByteArray tail, pendingOutput;
    int ringLimit = kCommandRing, pendingLimit = kCommandRing;
    int pid = 0, ttyNumber = -1;
    struct tty* nativeTTY = nullptr;
    uint64_t context = 0;
    QMap<int, int> listeners;  // host socket descriptor -> port
    QString spoolPath;
    // The spool holds the stream from spoolBase on (a reopened terminal's
    // stream starts with the replay, which its new spool does not hold).
    quint64 spoolBase = 0, spooledBytes = 0;
    bool spoolStopped = false;  // a write failed: the spool ends where it did
    bool done = false, cancelled = false, timedOut = false, truncated = false, flushScheduled = false;
    // When output was last handed on and last came; see receive().
    std::chrono::steady_clock::time_point lastFlush{}, lastOutput{};
    std::function<void(const QByteArray&)> output;
    ZIVResultBlock completion;
};
using JobRef = std::shared_ptr<ZIVJob>;

struct HVAIZIVRuntime::State {
    fw::SerialQueue queue{QStringLiteral("lumbra.ziv.runtime")};
    // Everything below is changed on the queue; `mu` guards what the
    // synchronous queries read from other threads.
    std::mutex mu;
    QHash<QString, QString> mounts;          // session key -> guest root
    QHash<int, JobRef> jobs;                 // pid -> running job
    QHash<QString, JobRef> terminals;        // session key -> terminal job
    QHash<QString, QByteArray> replays;      // session key -> terminal ring
    QHash<QString, QString> states;          // session key -> status text
    QHash<QString, JobRef> processJobs;      // process id -> managed job
    QHash<QString, JobRef> stdioJobs;        // process id -> raw stdio job
    QHash<QString, QString> projectRoots, sessionTitles;
    bool booted = false, bootFailed = false, environmentEntered = false;
    // The boot left the shared database's check to the environment's mount.
    bool sharedCheckOwed = false, sharedCheckFailed = false;
    QString failure;
    struct task* init = nullptr;
    // Jobs whose output is held back to be gathered (see receive()).
    std::atomic<int> heldOutputs{0};
    // Process history files are written behind the queue: their fsync can
    // wait on a busy disk for tens of milliseconds, and a terminal's first
    // output must not wait behind it. The newest bytes of each file wait in
    // `historyPending` until they are on disk; readers see them first.
    std::mutex historyMu;
    QHash<QString, QByteArray> historyPending;  // path -> bytes not yet on disk
    fw::SerialQueue historyWriter{QStringLiteral("lumbra.ziv.history")};
};

// Runs kernel code as the runtime's init task, restoring the caller's task.
struct AsInit {
    struct task* saved;
    explicit AsInit(struct task* init) : saved(current) { current = init; }
    ~AsInit() { current = saved; }
};

// Session status text, posted as HVAIZIVStatusChanged.
void SetState(HVAIZIVRuntime::State& d, const QString& text, const QString& session);
// Boots the kernel when needed and readies the session (runtime queue).
bool Prepare(HVAIZIVRuntime::State& d, const QString& session, fw::Error* error);
// Starts the job's task on a terminal of the runtime's driver.
bool StartJob(HVAIZIVRuntime::State& d, const JobRef& job, int columns, int rows, fw::Error* error);
// Every process of the job ends.
void Kill(HVAIZIVRuntime::State& d, const JobRef& job);
// The job is over: its completion is called once, with its output.
void Complete(HVAIZIVRuntime::State& d, const JobRef& job, int status, const fw::Error& error);
// Ends a job now, as timed out or cancelled: killed, completed with status 9.
void EndJob(HVAIZIVRuntime::State& d, const JobRef& job, bool timedOut);
// Moves what a raw job wrote into its buffers and writes pending input.
void DrainStdio(HVAIZIVRuntime::State& d, const JobRef& job);
void CloseRaw(ZIVJob& j);
// How many jobs other than terminals may run at once.
int ConcurrencyLimit();

struct tty* RetainTTY(struct tty* t);
void ReleaseTTY(struct tty* t);
guest::winsize WindowOf(int columns, int rows);
// Queues keyboard input for the terminal, whose reference it takes.
void FeedTerminal(struct task* init, struct tty* term, const QByteArray& data);

// The session's process history file is rewritten from the live processes;
// finished processes beyond the kept number are dropped. The records are
// taken now and written behind; `written` runs once they are on disk.
void SaveProcessHistory(HVAIZIVRuntime::State& d, const QString& session, fw::Task written = nullptr);
void PruneProcessJobs(HVAIZIVRuntime::State& d);

}  // namespace hvai
