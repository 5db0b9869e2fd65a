// Feeds the guest kernel's memory brake with the app's own figures: its
// resident memory and what the host (or the app's memory cgroup) still has
// available, four times a second on a queue of its own, so the brake stays
// fed while the runtime queue is busy.

#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "Emulator/kernel/memory.h"
#include "Platform/Foundation/Dispatch.h"

#include <QByteArray>
#include <QFile>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hvai::ziv {

namespace {

std::atomic<bool> gMemoryCritical{false};

QByteArray ReadSmall(const char* path) {
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::ReadOnly) ? f.read(65536) : QByteArray();
}

// The value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
uint64_t MeminfoBytes(const QByteArray& text, const QByteArray& key) {
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(key + ':')) return line.mid(key.size() + 1).trimmed().split(' ').value(0).toULongLong() * 1024;
    return 0;
}

// Memory pressure as the kernel's pressure stall information shows it: a
// tenth of the last ten seconds with every task stalled on memory counts as
// critical.
bool PressureCritical() {
    for (const QByteArray& line : ReadSmall("/proc/pressure/memory").split('\n')) {
        if (!line.startsWith("full ")) continue;
        for (const QByteArray& field : line.split(' '))
            if (field.startsWith("avg10=")) return field.mid(6).toDouble() >= 10.0;
    }
    return false;
}

}  // namespace

void MemoryStatus() {
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t resident = ReadSmall("/proc/self/statm").split(' ').value(1).toULongLong() * page;
    uint64_t available = MeminfoBytes(ReadSmall("/proc/meminfo"), "MemAvailable");
    // A memory cgroup with a limit bounds the app before the host does.
    const QByteArray max = ReadSmall("/sys/fs/cgroup/memory.max").trimmed();
    const uint64_t current = ReadSmall("/sys/fs/cgroup/memory.current").trimmed().toULongLong();
    if (!max.isEmpty() && max != "max" && current)
        available = std::min<uint64_t>(available, max.toULongLong() > current ? max.toULongLong() - current : 0);
    if (!resident || !available) return;
    ziv_set_memory_status(resident + available, available, gMemoryCritical.load());
}

namespace {

fw::SerialQueue* gMonitorQueue = nullptr;

void Tick() {
    gMemoryCritical.store(PressureCritical());
    MemoryStatus();
    gMonitorQueue->after(0.25, Tick);
}

}  // namespace

void StartMemoryMonitor() {
    static std::once_flag once;
    std::call_once(once, [] {
        gMonitorQueue = new fw::SerialQueue(QStringLiteral("lumbra.ziv.memory"));  // lives for the process
        ziv_set_memory_refresh_hook(MemoryStatus);
        MemoryStatus();
        gMonitorQueue->async(Tick);
    });
}

bool MemoryCritical() { return gMemoryCritical.load(); }

}  // namespace hvai::ziv
