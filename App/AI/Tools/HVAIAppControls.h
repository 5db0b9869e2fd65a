#pragma once
// The agent's app settings tools: read_app_state reports the app's global
// settings, and set_app_settings changes a fixed set of them (build
// defaults, editor font size, theme, the web switch, audio keep-alive)
// after the user's approval. No other defaults key and no credential is
// reachable this way.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kAppControlsErrorDomain = QStringLiteral("Lumbra.AppControls");
inline const QString kAppPreferencesChangedNotification = QStringLiteral("LumbraAppPreferencesChanged");

// read_app_state, and set_app_settings unless readOnly.
QVariantList HVAIAppControlSchemas(bool readOnly);
QVariantMap HVAIAppState();
bool HVAIValidateAppSettings(const QVariant& changes, fw::Error* error = nullptr);
// Main thread only.
std::optional<QVariantMap> HVAIApplyAppSettings(const QVariant& changes, fw::Error* error = nullptr);

}  // namespace hvai
