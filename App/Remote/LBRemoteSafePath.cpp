#include "App/Remote/LBRemoteSafePath.h"

#include "App/AI/Context/HVAIToolHelpers.h"

namespace lb {

bool RemoteAllowedRelativePath(const QString& relative) { return hvai::HVAIAllowedRelativePath(relative); }

std::optional<QString> RemoteSafePath(const QString& root, const QString& relative, bool allowFolder,
                                      fw::Error* error) {
    return hvai::HVAISafePath(root, relative, allowFolder, error);
}

bool RemoteContainsSecret(const QString& text) { return hvai::HVAIContainsSecret(text); }

}  // namespace lb
