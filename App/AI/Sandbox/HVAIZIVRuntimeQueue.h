#pragma once
// The runtime's own services for its other files: work on the runtime queue,
// session preparation and the init context in which kernel calls run.

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace hvai::ziv {

// Runs the block on the runtime queue "lumbra.ziv.runtime".
void Async(fw::Task work);
void After(double seconds, fw::Task work);
// Boots the kernel when needed and readies the session (runtime queue only).
bool PrepareSession(const QString& session, fw::Error* error);
// The init task stands in the shared environment in this process (runtime
// queue only). Before that its root is the kernel's own, whose files say
// nothing about the environment: a refused environment never gets here.
bool EnvironmentEntered();
// Records the project a session works on (runtime queue only).
void BindProject(const QString& session, const QString& root);

// What the tool installer reads of a session process.
struct ProcessSnapshot {
    bool found = false, done = false, cancelled = false, timedOut = false;
    int exitStatus = 0;
    QByteArray tail;
};
ProcessSnapshot Snapshot(const QString& processID);
// The process survives a cancel of its session's commands (runtime queue).
void RetainToolProcess(const QString& processID);
// Ends a running process now, as timed out or cancelled (runtime queue).
void EndProcess(const QString& processID, bool timedOut);

// Installs again, one at a time, the tool sets the user installed once and
// the remembered packages that the environment lacks (runtime queue).
void AutoInstallForSession(const QString& session);

// The flag of a read-only mount (Linux's MS_RDONLY): the guest's mount
// listings say "ro" for it.
constexpr int kMountReadOnly = 1;

// Granted folders, read-only at /mounts/<grant id> (runtime queue): one
// grant, and every available grant of the registry (failures are silent and
// tried again at the next preparation).
bool MountDirectory(const QString& grant, const QString& session, fw::Error* error);
void MountGrantedDirectories(const QString& session);

// Refreshes the session's skill view, at /skills/<session key>, and mounts
// the views' folder read-only at /skills the first time (runtime queue).
bool MountSkills(const QString& root, const QString& key, fw::Error* error);
// The session a job's processes belong to, by the job's tag: they see that
// session's skill view only (any thread).
void SetJobSession(uint64_t tag, const QString& key);
void ForgetJobSession(uint64_t tag);

// The host memory monitor that feeds the kernel's memory brake: started
// once per process (later calls do nothing), sampling every 250 ms.
void StartMemoryMonitor();
void MemoryStatus();
// What the memory cgroups that the membership text (as /proc/self/cgroup
// has it) names still allow, the least over the group and its ancestors;
// UINT64_MAX without a limit. The roots are where the cgroup v2 tree and the
// cgroup v1 memory controller are mounted.
uint64_t CgroupMemoryAvailable(const QString& unifiedRoot, const QString& memoryRoot, const QByteArray& membership);
bool MemoryCritical();

// Kernel calls made while one lives run as the runtime's init task, whose
// root is the shared environment; the thread's task comes back after.
class InitContext {
public:
    InitContext();
    ~InitContext();
    InitContext(const InitContext&) = delete;
    InitContext& operator=(const InitContext&) = delete;

private:
    void* saved_;
};

}  // namespace hvai::ziv
