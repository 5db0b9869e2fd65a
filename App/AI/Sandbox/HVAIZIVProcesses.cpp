/*
 * Runs guest processes and file calls for a session by posting a block to the runtime queue,
 * checking the request there, preparing the environment, acting on a job and passing the answer to
 * the main queue. The queries that return a value directly run on the caller's thread instead.
 * Both sides share the job tables and the jobs' output under `mu`; history bytes waiting for the
 * disk have their own lock, `historyMu`, which may be taken while `mu` is held but not the other
 * way round. Waiting is done by re-posting a delayed block, so a slow process does not hold up the
 * queue.
 */
#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include "App/AI/Sandbox/HVAIZIVGuestFiles.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeState.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

// The session's managed processes (started, read, written, stopped and
// remembered across launches), the raw stdio processes local MCP servers
// run as, guest file calls and the loopback previews of a process's ports.

namespace hvai {

namespace {

using ziv::HasControl;
using ziv::ValidUtf8;

// The configured ring of a managed process: 0 (absent) 1 MiB, else clamped.
int ProcessRingLimit() {
    // A missing or non-numeric setting converts to 0 and gets the default. A negative value counts
    // as the maximum, so -1 gives 8 MiB, while 100000 is raised to 262144.
    qint64 v = fw::Defaults::standard().object(QStringLiteral("LumbraZIVProcessOutputLimit")).toLongLong();
    if (v == 0) return 1048576;
    if (v < 0 || v > 8388608) return 8388608;
    return (int)std::max<qint64>(v, 262144);
}

}  // namespace

// ------------------------------------------------------------ raw stdio processes

namespace {

const QString kStdioArgumentsMessage = QStringLiteral("本地 MCP 需要 Linux 内绝对可执行路径和最多 64 个纯文本参数");

// Checks a request before the environment is prepared for it. Arguments may hold line breaks and
// other control characters but no NUL, which would end the string early in an argument vector;
// environment values may hold no control character.
bool ValidStdioRequest(const QString& executable, const QStringList& arguments, const QVariantMap& environment) {
    if (!executable.startsWith(QLatin1Char('/')) || executable.size() > 4096 || HasControl(executable)) return false;
    // Compares whole components, so "/opt/../bin/x" is refused while "/opt/a..b" passes.
    for (const QString& part : executable.split(QLatin1Char('/')))
        if (part == QLatin1String("..")) return false;
    if (arguments.size() > 64 || environment.size() > 64) return false;
    // One budget of 32768 bytes covers the arguments and the environment values together, measured
    // in UTF-8. Two arguments of 16000 bytes leave 768 bytes for the values; names are not
    // counted.
    qsizetype bytes = 0;
    for (const QString& a : arguments) {
        if (a.contains(QChar(0))) return false;
        bytes += a.toUtf8().size();
    }
    // Allocated once and not destroyed, like the list below, so a block still running on the queue
    // while the process exits cannot meet a destroyed static object.
    static const QRegularExpression& name = *new QRegularExpression(QStringLiteral("^[A-Z_][A-Z0-9_]{0,63}$"));
    static const QStringList& refused = *new QStringList{"PATH", "HOME", "ENV", "BASH_ENV", "IFS", "PWD"};
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it) {
        if (!name.match(it.key()).hasMatch() || refused.contains(it.key()) || it.key().startsWith(QLatin1String("LD_")) ||
            it.key().startsWith(QLatin1String("DYLD_")))
            return false;
        if (it.value().typeId() != QMetaType::QString || HasControl(it.value().toString())) return false;
        bytes += it.value().toString().toUtf8().size();
    }
    return bytes <= 32768;
}

// Drains the pipes about fifty times a second, so output is collected between the caller's stdio()
// calls. The delayed block holds the state and the job, which keeps both alive until `done` ends
// the chain.
void PollStdio(std::shared_ptr<HVAIZIVRuntime::State> d, JobRef job) {
    if (job->done) return;
    DrainStdio(*d, job);
    d->queue.after(0.02, [d, job] { PollStdio(d, job); });
}

}  // namespace

void HVAIZIVRuntime::openStdio(const QString& executable, const QStringList& arguments, const QVariantMap& environment,
                               const QString& session, std::function<void(const QString&, const fw::Error&)> completion) {
    // The block takes its own reference to the state instead of `this`, so it can run after the
    // runtime object is gone.
    auto d = d_;
    d->queue.async([d, executable, arguments, environment, session, completion] {
        auto answer = [&](const QString& id, const fw::Error& e) {
            if (completion) Main([completion, id, e] { completion(id, e); });
        };
        // Checked before Prepare, so a malformed request does not cause the environment to be set
        // up.
        if (!ValidStdioRequest(executable, arguments, environment)) return answer(QString(), ZIVError(kStdioArgumentsMessage));
        fw::Error error;
        if (!Prepare(*d, session, &error)) return answer(QString(), error);
        {
            std::lock_guard<std::mutex> g(d->mu);
            // The limit is shared by the jobs of all sessions; interactive terminals do not use up
            // a place. The lock ends before the start, which does its own work on the job.
            int running = 0;
            for (const JobRef& j : d->jobs) running += j->terminal ? 0 : 1;
            const int limit = ConcurrencyLimit();
            if (running >= limit) return answer(QString(), ZIVError(QStringLiteral("Linux 后台进程已达 %1 个上限").arg(limit)));
        }
        auto job = std::make_shared<ZIVJob>();
        job->raw = true;
        job->session = session;
        job->key = sessionKey(session);
        job->processID = fw::UUID::string();
        job->executable = executable;
        job->arguments = arguments;
        job->environment = environment;
        if (!StartJob(*d, job, 80, 24, &error)) return answer(QString(), error);
        PollStdio(d, job);
        answer(job->processID, fw::Error());
    });
}

// One exchange with a raw process: collect its output, queue the input, then hand over the output
// gathered since the last call. An empty input makes it a plain read, which also works after the
// process has ended, as long as its entry is still in the table.
void HVAIZIVRuntime::stdio(const QString& processID, const QByteArray& input, const QString& session, ZIVResultBlock completion) {
    auto d = d_;
    d->queue.async([d, processID, input, session, completion] {
        auto answer = [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            if (completion) Main([completion, r, e] { completion(r, e); });
        };
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->stdioJobs.value(processID);
        }
        // An unknown id and one of another session get the same message, so a caller cannot find
        // out which ids exist elsewhere.
        if (!job || job->key != sessionKey(session))
            return answer(std::nullopt, ZIVError(QStringLiteral("本地 MCP 管道不存在或不属于当前会话")));
        DrainStdio(*d, job);
        if (!input.isEmpty()) {
            // Input is taken whole or not at all: if the queued bytes plus the new ones exceed the
            // limit, nothing is added. Output drained just before stays in the buffer for the next
            // call, because this exit comes before the buffer is cleared.
            if (job->done || job->rawIn < 0 || job->rawPending.size() + input.size() > kInputQueued)
                return answer(std::nullopt, ZIVError(QStringLiteral("MCP 管道已关闭或输入积压")));
            job->rawPending += input;
            // A second pass right after queueing, so the new input need not wait for the next
            // poll.
            DrainStdio(*d, job);
        }
        QVariantMap result;
        {
            // Copying and clearing happen under one lock, so output is handed out once and none is
            // lost in between. `overflow` has to be worked out before the clear. The error stream
            // is reported by its size, not its text.
            std::lock_guard<std::mutex> g(d->mu);
            result = {{QStringLiteral("stdout"), job->rawBuffer},
                      {QStringLiteral("stderr_bytes"), (qint64)job->rawErrors.size()},
                      {QStringLiteral("running"), job->done ? 0 : 1},
                      {QStringLiteral("overflow"), job->rawBuffer.size() > kStdoutLimit ? 1 : 0}};
            job->rawBuffer.clear();
        }
        answer(result, fw::Error());
    });
}

bool HVAIZIVRuntime::isStdioRunning(const QString& processID, const QString& session) {
    std::lock_guard<std::mutex> g(d_->mu);
    JobRef job = d_->stdioJobs.value(processID);
    return job && !job->done && job->key == sessionKey(session);
}

void HVAIZIVRuntime::closeStdio(const QString& processID, const QString& session) {
    auto d = d_;
    d->queue.async([d, processID, session] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->stdioJobs.value(processID);
        }
        if (!job || job->key != sessionKey(session)) return;
        // The lock covers the lookup and the later removal but not these two calls. The job leaves
        // the table last, and a repeated close finds no entry and returns quietly.
        Complete(*d, job, 9, fw::Error());
        CloseRaw(*job);
        std::lock_guard<std::mutex> g(d->mu);
        d->stdioJobs.remove(processID);
    });
}

// ------------------------------------------------------------ guest file service

namespace {

using ziv::FileCall;
using ziv::PlainGuestPath;
using ziv::RunFileCall;

}  // namespace

void HVAIZIVRuntime::fileOperation(const QString& operation, const QString& path, const QVariantMap& arguments,
                                   const QString& session, ZIVResultBlock completion) {
    auto d = d_;
    d->queue.async([d, operation, path, arguments, session, completion] {
        auto answer = [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            if (completion) Main([completion, r, e] { completion(r, e); });
        };
        // Both checks work on the text of the request and need no running environment, so they
        // come before Prepare.
        if (!PlainGuestPath(path) || !ziv::FileOperations().contains(operation))
            return answer(std::nullopt, ZIVError(QStringLiteral("文件操作或路径无效")));
        fw::Error error;
        if (!Prepare(*d, session, &error)) return answer(std::nullopt, error);
        FileCall call;
        call.op = operation;
        call.path = path;
        call.args = arguments;
        {
            // The block limits how long this thread acts as the guest's init task: the destructor
            // ends it before the result is turned into an answer.
            AsInit as(d->init);
            RunFileCall(call);
        }
        if (!call.error.isEmpty()) return answer(std::nullopt, ZIVError(call.error));
        answer(call.result, fw::Error());
    });
}

// ------------------------------------------------------------ process tools

namespace {

// Callers hold `mu`, since the byte counts, the ring and the listeners change while the process
// runs.
QVariantMap ProcessInfo(const ZIVJob& j) {
    // Left invalid while the process runs, so "no exit code yet" differs from exit code 0.
    // SaveProcessHistory tests for this.
    QVariant exitCode;
    if (j.done) exitCode = j.exitStatus;
    const double end = j.done ? j.finishedAt : fw::SystemUptime();
    // Offsets count from the process's first byte of output, not from the start of the ring. With
    // 1500000 bytes produced and 1048576 still in the ring, the earliest offset is 451424. For a
    // finished job, `cancelled` is tested before `timedOut` and wins if both are set.
    return {{QStringLiteral("process_id"), j.processID},
            {QStringLiteral("running"), j.done ? 0 : 1},
            {QStringLiteral("state"), !j.done ? QStringLiteral("running")
                                      : j.cancelled ? QStringLiteral("cancelled")
                                      : j.timedOut ? QStringLiteral("timed_out")
                                                   : QStringLiteral("exited")},
            {QStringLiteral("exit_code"), exitCode},
            {QStringLiteral("bytes_produced"), j.totalBytes},
            {QStringLiteral("earliest_offset"), j.totalBytes - (quint64)j.tail.size()},
            {QStringLiteral("output_ring_bytes"), j.terminal ? kTerminalRing : j.ringLimit},
            {QStringLiteral("spool_bytes"), j.spooledBytes},
            {QStringLiteral("spool_available"), j.spoolPath.isEmpty() ? 0 : 1},
            {QStringLiteral("ports"), [&] {
                 // More than one listener can have the same port. Sorting first is what lets
                 // std::unique, which drops equal neighbours, remove the repeats.
                 QList<int> ports = j.listeners.values();
                 std::sort(ports.begin(), ports.end());
                 ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
                 QVariantList out;
                 for (int p : ports) out << p;
                 return out;
             }()},
            {QStringLiteral("duration"), std::max(0.0, end - j.start)},
            {QStringLiteral("manual_terminal"), j.terminal},
            {QStringLiteral("restored_history"), false}};
}

// Returns at most `maximum` bytes from `offset`, from the spool file or the ring but not both in
// one chunk. A reader follows the stream by passing `next_offset` back as its next offset. Callers
// hold `mu`.
QVariantMap ReadJob(const ZIVJob& j, quint64 offset, quint64 maximum) {
    QVariantMap chunk = ProcessInfo(j);
    const quint64 earliest = j.totalBytes - (quint64)j.tail.size(), spoolEnd = j.spoolBase + j.spooledBytes;
    if (offset < earliest && !j.spoolPath.isEmpty() && offset >= j.spoolBase && offset < spoolEnd) {
        // Older than the ring: from the spool file, never past the ring's
        // oldest byte or what was spooled. A read that finds nothing there
        // goes on to the ring.
        const quint64 count = std::min({maximum, earliest - offset, spoolEnd - offset, (quint64)8388608});
        QFile spool(j.spoolPath);
        QByteArray bytes;
        // The file's first byte is stream position `spoolBase`, hence the subtraction. If the file
        // has been removed or cannot be read, `bytes` stays empty and the ring answers instead,
        // reporting the gap.
        if (spool.open(QIODevice::ReadOnly) && spool.seek((qint64)(offset - j.spoolBase))) bytes = spool.read((qint64)count);
        if (!bytes.isEmpty()) {
            // Judged for this chunk alone: a chunk boundary inside a multi-byte character makes
            // otherwise valid text come back as base64. Callers have to look at `encoding` each
            // time and join the decoded bytes, not the strings.
            const bool utf8 = ValidUtf8(bytes);
            chunk.insert(QStringLiteral("offset"), offset);
            chunk.insert(QStringLiteral("next_offset"), offset + (quint64)bytes.size());
            chunk.insert(QStringLiteral("missed_bytes"), 0);
            chunk.insert(QStringLiteral("encoding"), utf8 ? QStringLiteral("utf8") : QStringLiteral("base64"));
            chunk.insert(QStringLiteral("output"), utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes.toBase64()));
            chunk.insert(QStringLiteral("has_more"), offset + (quint64)bytes.size() < j.totalBytes ? 1 : 0);
            return chunk;
        }
    }
    // Moves the offset into what the ring holds. With the ring starting at 5000, offset 1000
    // becomes 5000 and 4000 bytes are reported missed. An offset past the end becomes the end,
    // giving an empty chunk with nothing missed and a `next_offset` below the one asked for.
    quint64 start = std::max(std::min(offset, j.totalBytes), earliest);
    const quint64 missed = start > offset ? start - offset : 0;
    const QByteArray bytes = j.tail.mid((qsizetype)(start - earliest), (qsizetype)std::min<quint64>(maximum, 8388608));
    const bool utf8 = ValidUtf8(bytes);
    chunk.insert(QStringLiteral("offset"), start);
    chunk.insert(QStringLiteral("next_offset"), start + (quint64)bytes.size());
    chunk.insert(QStringLiteral("missed_bytes"), missed);
    chunk.insert(QStringLiteral("encoding"), utf8 ? QStringLiteral("utf8") : QStringLiteral("base64"));
    chunk.insert(QStringLiteral("output"), utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes.toBase64()));
    chunk.insert(QStringLiteral("has_more"), start + (quint64)bytes.size() < j.totalBytes ? 1 : 0);
    return chunk;
}

// Answers once there is output past `offset`, the process has ended or the deadline is reached,
// checking again every 0.1 seconds. The waiting happens between queue blocks, so other calls get
// their turn meanwhile.
void PollRead(std::shared_ptr<HVAIZIVRuntime::State> d, JobRef job, quint64 offset, quint64 maximum, double deadline,
              ZIVResultBlock completion) {
    QVariantMap chunk;
    {
        std::lock_guard<std::mutex> g(d->mu);
        // An empty map means "not yet". A real chunk cannot be mistaken for it, because ReadJob
        // fills in the process fields even when there is no output, as happens at the deadline.
        if (!(job->done || job->totalBytes > offset || fw::SystemUptime() >= deadline)) chunk.clear();
        else chunk = ReadJob(*job, offset, maximum);
    }
    if (!chunk.isEmpty()) {
        Main([completion, chunk] { completion(chunk, fw::Error()); });
        return;
    }
    d->queue.after(0.1, [d, job, offset, maximum, deadline, completion] {
        PollRead(d, job, offset, maximum, deadline, completion);
    });
}

}  // namespace

// ------------------------------------------------------------ process registry and history

namespace {

constexpr int kProcessHistoryLimit = 32;

// The history as it will be once the writer is done: bytes still waiting
// for the disk come first.
QVariantList ReadHistory(HVAIZIVRuntime::State& d, const QString& path) {
    QVariant v;
    {
        // Looks at the waiting bytes before the file. The writer removes them after its write, so
        // a reader that finds none here goes to a file that has already been replaced.
        std::lock_guard<std::mutex> g(d.historyMu);
        if (auto it = d.historyPending.constFind(path); it != d.historyPending.constEnd()) v = fw::PlistRead(*it);
    }
    if (!v.isValid() && QFileInfo::exists(path)) v = fw::PlistReadFile(path);
    // A damaged file or one whose top level is not a list counts as an empty history, and the next
    // save replaces it.
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

}  // namespace

QString HVAIZIVRuntime::processHistoryPath(const QString& session) {
    const QString dir = QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/zIV-process-history"));
    // Made on demand at each call. The mode is set separately because mkpath leaves it to the
    // process's umask, and it also tightens a folder that already exists.
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    return QDir(dir).filePath(sessionKey(session) + QStringLiteral(".plist"));
}

// Rewrites the session's history: the stored records, each live process's
// report replacing its older one, newest first, at most 32.
void SaveProcessHistory(HVAIZIVRuntime::State& d, const QString& session, fw::Task written) {
    const QString path = HVAIZIVRuntime::processHistoryPath(session);
    // Keyed by process id, so a live process's new report overwrites its stored one instead of
    // appearing twice. Stored records without a text id are dropped here.
    QHash<QString, QVariantMap> records;
    for (const QVariant& v : ReadHistory(d, path)) {
        const QVariantMap r = v.toMap();
        const QVariant id = r.value(QStringLiteral("process_id"));
        if (id.typeId() == QMetaType::QString) records.insert(id.toString(), r);
    }
    const double now = fw::TimeIntervalSince1970();
    {
        std::lock_guard<std::mutex> g(d.mu);
        for (const JobRef& j : d.processJobs) {
            if (j->session != session) continue;
            QVariantMap info = ProcessInfo(*j);
            // A property list has no null value, so a running process's missing exit code is left
            // out rather than stored.
            if (!info.value(QStringLiteral("exit_code")).isValid()) info.remove(QStringLiteral("exit_code"));
            info.insert(QStringLiteral("recordedAt"), now);
            records.insert(j->processID, info);
        }
    }
    QVariantList list;
    for (const QVariantMap& r : records) list << r;
    // The hash gives no useful order, so the records are sorted by time before the cut to 32. The
    // session's live processes were all stamped with the same `now`, which puts them ahead of
    // records from earlier saves.
    std::stable_sort(list.begin(), list.end(), [](const QVariant& a, const QVariant& b) {
        return a.toMap().value(QStringLiteral("recordedAt")).toDouble() > b.toMap().value(QStringLiteral("recordedAt")).toDouble();
    });
    while (list.size() > kProcessHistoryLimit) list.removeLast();
    // Binary: this runs as each terminal opens, and reading and writing the
    // XML form of 32 records cost more than the rest of the save (files an
    // earlier build wrote as XML are still read).
    const QByteArray bytes = fw::PlistWrite(list, fw::PlistFormat::Binary);
    // `written` must run on this path too: the reply to a "start" call hangs on it.
    if (bytes.isEmpty()) {
        if (written) written();
        return;
    }
    {
        std::lock_guard<std::mutex> g(d.historyMu);
        d.historyPending.insert(path, bytes);
    }
    // Each write takes the newest bytes of its file: saves that came while
    // one waited for the disk are written once, and in order.
    HVAIZIVRuntime::State* state = &d;
    // The block holds a plain pointer, not a reference count, so the state has to outlive the
    // writer's queued work. The disk write runs outside both locks.
    d.historyWriter.async([state, path, written] {
        QByteArray newest;
        {
            std::lock_guard<std::mutex> g(state->historyMu);
            newest = state->historyPending.value(path);
        }
        // Empty when an earlier block has already written the newest bytes. If saves A and B both
        // come before the writer runs, the first block writes B and the second just reports back.
        if (!newest.isEmpty()) {
            fw::Files::writeAtomically(path, newest, nullptr, 0600);
            std::lock_guard<std::mutex> g(state->historyMu);
            // A save that came in during the write has put different bytes here. They have to stay
            // for that save's own block, or its records would be lost.
            if (state->historyPending.value(path) == newest) state->historyPending.remove(path);
        }
        if (written) written();
    });
}

// The session's live processes, then its earlier ones from the history
// file (marked restored), at most 32. Callers hold `mu`.
static QVariantList ProcessesLocked(HVAIZIVRuntime::State& d, const QString& session) {
    QVariantList list;
    QSet<QString> live;
    for (const JobRef& j : d.processJobs) {
        if (j->session != session) continue;
        list << ProcessInfo(*j);
        live.insert(j->processID);
    }
    // Takes `historyMu` while the caller holds `mu`. Code that holds `historyMu` must therefore
    // not take `mu`, or the two could deadlock.
    for (const QVariant& v : ReadHistory(d, HVAIZIVRuntime::processHistoryPath(session))) {
        QVariantMap r = v.toMap();
        const QVariant id = r.value(QStringLiteral("process_id"));
        // A process in the live table also has a stored record; the live report is the current
        // one, so the stored one is skipped.
        if (id.typeId() != QMetaType::QString || live.contains(id.toString())) continue;
        const QVariant running = r.value(QStringLiteral("running"));
        // A record saved as running without a live job belongs to a process that ended with an
        // earlier launch, before its end could be recorded. Finished records keep their stored
        // state. Ports are emptied below because nothing listens for them now.
        if (running.toBool()) r.insert(QStringLiteral("state"), QStringLiteral("interrupted_by_app_restart"));
        r.insert(QStringLiteral("running"), false);
        r.insert(QStringLiteral("ports"), QVariantList());
        r.insert(QStringLiteral("restored_history"), true);
        list << r;
    }
    while (list.size() > kProcessHistoryLimit) list.removeLast();
    return list;
}

// Keeps at most 32 session processes: finished ones go, oldest first, with
// their spool files; running ones stay.
void PruneProcessJobs(HVAIZIVRuntime::State& d) {
    std::lock_guard<std::mutex> g(d.mu);
    QList<JobRef> finished;
    for (const JobRef& j : d.processJobs)
        if (j->done) finished << j;
    std::stable_sort(finished.begin(), finished.end(), [](const JobRef& a, const JobRef& b) { return a->finishedAt < b->finishedAt; });
    for (const JobRef& j : finished) {
        // Tested before each removal, so pruning stops as soon as 32 remain. With 35 jobs of which
        // 2 are finished, both go and 33 running ones stay.
        if (d.processJobs.size() <= kProcessHistoryLimit) break;
        if (!j->spoolPath.isEmpty()) QFile::remove(j->spoolPath);
        d.processJobs.remove(j->processID);
    }
}

// ------------------------------------------------------------ process operations

namespace {

const QString kNoProcessMessage = QStringLiteral("此进程不存在、已被回收或不属于当前会话；请重新列出进程");

// A boxed number's value, or the fallback for anything else.
double Number(const QVariantMap& args, const QString& key, double fallback) {
    // Goes by the stored type, so the text "30" gives the fallback rather than 30. A boolean
    // counts as 1 or 0.
    const QVariant v = args.value(key);
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Bool: return v.toDouble();
        default: return fallback;
    }
}

// Keyboard input for a managed job's terminal, queued without waiting.
void WriteJob(HVAIZIVRuntime::State& d, const ZIVJob& job, const QByteArray& data) {
    // Input for a finished job or one without a terminal is dropped silently, so callers that want
    // an error have to check first.
    if (job.done || !job.nativeTTY || data.isEmpty()) return;
    FeedTerminal(d.init, RetainTTY(job.nativeTTY), data);
}

}  // namespace

// The order of the branches matters: "list" and "start" need no existing process, the rest share
// one lookup, and "stop" comes before the `done` test so that stopping a finished process is not
// an error. An unknown operation is refused at the end.
void HVAIZIVRuntime::performProcess(const QString& operation, const QVariantMap& arguments, const QString& session,
                                    ZIVResultBlock completion) {
    auto d = d_;
    d->queue.async([d, operation, arguments, session, completion] {
        auto answer = [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            if (completion) Main([completion, r, e] { completion(r, e); });
        };
        if (session.isEmpty()) return answer(std::nullopt, ZIVError(QStringLiteral("进程必须属于有效会话")));
        if (operation == QLatin1String("list")) {
            QVariantList list;
            {
                std::lock_guard<std::mutex> g(d->mu);
                list = ProcessesLocked(*d, session);
            }
            return answer(QVariantMap{{QStringLiteral("processes"), list}, {QStringLiteral("appRestartResumesProcesses"), false}},
                          fw::Error());
        }
        if (operation == QLatin1String("start")) {
            const QVariant commandArg = arguments.value(QStringLiteral("command"));
            const QString command = commandArg.typeId() == QMetaType::QString ? commandArg.toString() : QString();
            // The size is measured in UTF-8 bytes, as the guest receives it: a Chinese character
            // usually takes three, so the text may hold far fewer characters than the limit
            // suggests.
            if (command.isEmpty() || command.contains(QChar(0)) || command.toUtf8().size() > kMaxCommandBytes)
                return answer(std::nullopt, ZIVError(QStringLiteral("命令为空、含空字符或超过 64 KiB")));
            const double timeout = Number(arguments, QStringLiteral("timeout"), 0);
            // Finiteness is tested explicitly because NaN compares false with both bounds and
            // would pass them.
            if (!std::isfinite(timeout) || timeout < 0 || timeout > 86400)
                return answer(std::nullopt, ZIVError(QStringLiteral("进程超时应为 0–86400 秒，0 表示不设置超时")));
            fw::Error error;
            if (!Prepare(*d, session, &error)) return answer(std::nullopt, error);
            ziv::AutoInstallForSession(session);
            {
                std::lock_guard<std::mutex> g(d->mu);
                int running = 0;
                for (const JobRef& j : d->jobs) running += j->terminal ? 0 : 1;
                const int limit = ConcurrencyLimit();
                if (running >= limit)
                    return answer(std::nullopt, ZIVError(QStringLiteral("已有 %1 个 Linux 任务运行，请先停止或等待").arg(limit)));
            }
            PruneProcessJobs(*d);
            auto job = std::make_shared<ZIVJob>();
            job->session = session;
            job->key = sessionKey(session);
            job->command = command;
            job->managed = true;
            job->processID = fw::UUID::string();
            job->ringLimit = ProcessRingLimit();
            // Keeps the pending limit from exceeding the ring: it is the smaller of the two
            // figures.
            job->pendingLimit = std::min(job->ringLimit, kPendingLimit);
            const int columns = (int)Number(arguments, QStringLiteral("columns"), 100);
            const int rows = (int)Number(arguments, QStringLiteral("rows"), 30);
            if (!StartJob(*d, job, columns, rows, &error)) return answer(std::nullopt, error);
            // The caller hears of the process once its record is on disk.
            QVariantMap info;
            {
                // Copies the report under the lock; the writer's callback then answers with this
                // copy, so the caller sees the process as it was right after the start.
                std::lock_guard<std::mutex> g(d->mu);
                info = ProcessInfo(*job);
            }
            SaveProcessHistory(*d, session, [completion, info] {
                if (completion) Main([completion, info] { completion(info, fw::Error()); });
            });
            SetState(*d, QStringLiteral("后台 Linux 进程运行中"), session);
            if (timeout > 0) {
                // The timer can lie a day ahead. A weak reference lets a job that has ended and
                // been pruned be freed before then, and the timer finds nothing to do. It passes
                // true to EndJob where "stop" passes false.
                std::weak_ptr<ZIVJob> weak = job;
                d->queue.after(timeout, [d, weak] {
                    if (JobRef j = weak.lock()) EndJob(*d, j, true);
                });
            }
            // No answer here: it comes from the callback given to SaveProcessHistory, and a second
            // one would call the completion twice.
            return;
        }
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            const QVariant id = arguments.value(QStringLiteral("process_id"));
            if (id.typeId() == QMetaType::QString) job = d->processJobs.value(id.toString());
        }
        // The session must match as well as the id, so one session cannot read, write to or stop
        // another's process.
        if (!job || job->session != session) return answer(std::nullopt, ZIVError(kNoProcessMessage));
        if (operation == QLatin1String("read")) {
            const QVariant offsetArg = arguments.value(QStringLiteral("offset"));
            // Converted directly to 64 bits instead of through Number, whose double holds whole
            // numbers exactly up to 2^53 and no further.
            const quint64 offset = offsetArg.isValid() ? offsetArg.toULongLong() : 0;
            const quint64 maximum = (quint64)std::clamp(Number(arguments, QStringLiteral("max_bytes"), 8192), 1.0, 16384.0);
            double wait = Number(arguments, QStringLiteral("wait_seconds"), 0);
            wait = std::isnan(wait) ? 0 : std::clamp(wait, 0.0, 10.0);
            // The deadline is a point on the uptime clock, the one PollRead compares with. Without
            // `wait_seconds` it is already reached at the first check, so the answer comes at
            // once, even if empty.
            PollRead(d, job, offset, maximum, fw::SystemUptime() + wait, completion);
            return;
        }
        if (operation == QLatin1String("stop")) {
            EndJob(*d, job, false);
            std::lock_guard<std::mutex> g(d->mu);
            // The report is taken straight after EndJob, so its `running` field tells whether the
            // job already counts as finished.
            return answer(ProcessInfo(*job), fw::Error());
        }
        if (job->done) return answer(std::nullopt, ZIVError(QStringLiteral("进程已结束，不能继续写入或调整窗口")));
        if (operation == QLatin1String("write")) {
            const QVariant input = arguments.value(QStringLiteral("input"));
            const QByteArray bytes = input.typeId() == QMetaType::QString ? input.toString().toUtf8() : QByteArray();
            // The type is tested too, because a missing or non-text input would otherwise look
            // like an empty string. An empty string itself is accepted and reports 0 bytes.
            if (input.typeId() != QMetaType::QString || bytes.size() > 65536)
                return answer(std::nullopt, ZIVError(QStringLiteral("输入必须是最多 64 KiB 的 UTF-8 文本")));
            WriteJob(*d, *job, bytes);
            return answer(QVariantMap{{QStringLiteral("process_id"), job->processID},
                                      {QStringLiteral("accepted_bytes"), (qint64)bytes.size()},
                                      {QStringLiteral("queuedToPTY"), true}},
                          fw::Error());
        }
        if (operation == QLatin1String("resize")) {
            if (job->nativeTTY) {
                AsInit as(d->init);
                tty_set_winsize(job->nativeTTY, WindowOf((int)Number(arguments, QStringLiteral("columns"), 0),
                                                         (int)Number(arguments, QStringLiteral("rows"), 0)));
            }
            return answer(QVariantMap{{QStringLiteral("process_id"), job->processID}, {QStringLiteral("resized"), true}}, fw::Error());
        }
        answer(std::nullopt, ZIVError(QStringLiteral("不支持此进程操作")));
    });
}

// Answers on the calling thread and holds `mu` throughout, including the read of the history file,
// so it briefly holds up whatever needs the job tables.
QVariantList HVAIZIVRuntime::processes(const QString& session) {
    if (session.isEmpty()) return {};
    std::lock_guard<std::mutex> g(d_->mu);
    return ProcessesLocked(*d_, session);
}

// ------------------------------------------------------------ local previews

namespace {

// The process of the session is alive and listens on the loopback URL's
// port; callers hold `mu`.
bool OwnsURLLocked(HVAIZIVRuntime::State& d, const QUrl& url, const QString& process, const QString& session) {
    const JobRef job = d.processJobs.value(process);
    if (!job || job->done || job->session != session || process.isEmpty() || session.isEmpty()) return false;
    // Compared literally: "localhost", another loopback address or https is refused even if the
    // port belongs to the process.
    if (url.scheme() != QLatin1String("http") || url.host() != QLatin1String("127.0.0.1")) return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty()) return false;
    const int port = url.port();
    if (port <= 0) return false;
    return std::find(job->listeners.cbegin(), job->listeners.cend(), port) != job->listeners.cend();
}

}  // namespace

bool HVAIZIVRuntime::ownsPreviewURL(const QUrl& url, const QString& process, const QString& session) {
    std::lock_guard<std::mutex> g(d_->mu);
    return OwnsURLLocked(*d_, url, process, session);
}

void HVAIZIVRuntime::preview(const QString& process, int port, const QString& path, const QString& session,
                             ZIVResultBlock completion) {
    auto d = d_;
    d->queue.async([d, process, port, path, session, completion] {
        auto answer = [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            if (completion) Main([completion, r, e] { completion(r, e); });
        };
        // Held from choosing the port to the ownership check, so both see the same listeners.
        std::lock_guard<std::mutex> g(d->mu);
        // Port 0 asks for the process's first known listener. If there is none it stays 0 and the
        // range check below refuses it.
        int chosen = port;
        if (const JobRef job = d->processJobs.value(process); job && chosen == 0 && !job->listeners.isEmpty())
            chosen = job->listeners.first();
        const QString p = path.isEmpty() ? QStringLiteral("/") : path;
        // A path starting with "//" is refused because in a URL reference the part after it names
        // a host.
        if (!p.startsWith(QLatin1Char('/')) || p.startsWith(QLatin1String("//")) || HasControl(p) || p.size() > 4096)
            return answer(std::nullopt, ZIVError(QStringLiteral("请输入预览路径，例如 /index.html，不是外部 URL")));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(chosen);
        // Everything of the path stays path: "?", "#" and "%" are encoded.
        url.setPath(QString::fromLatin1(QUrl::toPercentEncoding(p, "/!$&'()*+,;=:@-._~")), QUrl::StrictMode);
        // The finished URL passes through the same check as ownsPreviewURL, so a returned URL is
        // accepted there later for as long as the process still listens on that port.
        if (chosen <= 0 || chosen > 65535 || !OwnsURLLocked(*d, url, process, session))
            return answer(std::nullopt, ZIVError(QStringLiteral("该进程没有对应的本机 HTTP 监听端口；请先启动服务器，再列出进程确认 ports")));
        answer(QVariantMap{{QStringLiteral("url"), url.toString(QUrl::FullyEncoded)},
                           {QStringLiteral("process_id"), process},
                           {QStringLiteral("port"), chosen},
                           {QStringLiteral("local_only"), true}},
               fw::Error());
    });
}

}  // namespace hvai
