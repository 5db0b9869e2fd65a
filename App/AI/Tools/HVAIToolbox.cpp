#include "App/AI/Tools/HVAIToolbox.h"

#include "App/AI/Context/HVAIToolHelpers.h"

namespace hvai {

HVAIToolbox::HVAIToolbox(const QString& root, const QString& projectID, const QString& sessionID)
    : root_(root), projectID_(projectID), sessionID_(sessionID),
      privateRoot_(HVAIPrivateDirectory(projectID, sessionID)) {}

HVAIToolbox::~HVAIToolbox() = default;

}  // namespace hvai
