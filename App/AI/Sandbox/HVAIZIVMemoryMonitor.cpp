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

#include <algorithm>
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

uint64_t CgroupMemoryAvailable(const QString& unifiedRoot, const QString& memoryRoot, const QByteArray& membership) {
    uint64_t available = UINT64_MAX;
    // Every level from the process's own group up to the mount's root bounds
    // it: a limit is often set on a slice above the group the app runs in. A
    // level the mount does not show (the mount's root is the group itself,
    // as in a container) is passed over.
    auto walk = [&](const QString& root, const QByteArray& path, const char* maxName, const char* usageName) {
        QByteArray level = path;
        while (true) {
            const QString dir = root + QString::fromUtf8(level);
            const QByteArray max = ReadSmall((dir + QLatin1Char('/') + QLatin1String(maxName)).toUtf8().constData()).trimmed();
            bool limited = false;
            const uint64_t limit = max.toULongLong(&limited);
            // cgroup v1 writes "no limit" as the largest page-aligned value.
            if (limited && limit < (1ull << 62)) {
                const uint64_t usage = ReadSmall((dir + QLatin1Char('/') + QLatin1String(usageName)).toUtf8().constData()).trimmed().toULongLong();
                available = std::min<uint64_t>(available, limit > usage ? limit - usage : 0);
            }
            if (level.isEmpty() || level == "/") break;
            level = level.left(std::max<qsizetype>(level.lastIndexOf('/'), 0));
        }
    };
    for (const QByteArray& line : membership.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3) continue;
        const QByteArray path = line.mid(fields[0].size() + fields[1].size() + 2).trimmed();
        if (!path.startsWith('/')) continue;
        if (fields[0] == "0" && fields[1].isEmpty()) walk(unifiedRoot, path, "memory.max", "memory.current");
        else if (fields[1].split(',').contains("memory")) walk(memoryRoot, path, "memory.limit_in_bytes", "memory.usage_in_bytes");
    }
    return available;
}

void MemoryStatus() {
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t resident = ReadSmall("/proc/self/statm").split(' ').value(1).toULongLong() * page;
    uint64_t available = MeminfoBytes(ReadSmall("/proc/meminfo"), "MemAvailable");
    if (!resident || !available) return;
    // A memory cgroup with a limit bounds the app before the host does; one
    // at its limit leaves nothing, which the brake must hear too.
    // The app's groups are read once: it stays in them, and each sample
    // reads only their limits and usage.
    static const QByteArray membership = ReadSmall("/proc/self/cgroup");
    available = std::min(available, CgroupMemoryAvailable(QStringLiteral("/sys/fs/cgroup"), QStringLiteral("/sys/fs/cgroup/memory"), membership));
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
