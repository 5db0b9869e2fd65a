/*
 * Records what the shell routes in one process-wide log that tests read, and lets settings in that
 * log skip the remote service or stand in for the restore.
 */
#include "tests/support/ShellNeighbourLog.h"

#include <optional>

HVNeighbourLog& HVNeighbours() {
    static HVNeighbourLog log;
    return log;
}

// The shell's watch points (declared weak in App/Shell/Neighbours.cpp).
namespace shellwatch {

void SessionOpened(const QString& id) { HVNeighbours().openedSessions << id; }

bool RemoteServiceRequested() {
    HVNeighbours().remoteCreated += 1;
    return HVNeighbours().skipRemoteService;
}

std::optional<bool> ApplyPendingRestore(const QString& home, fw::Error* error) {
    if (!HVNeighbours().backup) return std::nullopt;
    return HVNeighbours().backup(home, error);
}

void FileRouted(const QString& path) { HVNeighbours().received << path; }

void DrainRouted() { HVNeighbours().drains += 1; }

}  // namespace shellwatch
