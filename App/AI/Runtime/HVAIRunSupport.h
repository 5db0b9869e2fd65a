#pragma once
// Pure helpers of the agent run loop: the compact JSON of every record the
// loop writes itself, progress milestones, the developer prompt of a round,
// the guards on streamed answer text, and the conversation-local tools
// (task plan, tool discovery, development guide) whose work needs no state
// beyond their arguments.

#include "Platform/Foundation/Error.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kRuntimeErrorDomain = QStringLiteral("Holvane.AI");

// Holvane.AI code 1 with the message.
fw::Error AIError(const QString& message);

// Sorted keys, no spaces, fragments allowed; "{}" when it cannot be written.
QString RunProgressJSON(const QVariant& object);

bool RunProgressApplied(const QVariantMap& call, const QVariantMap& result);
bool RunProgressMilestone(const QVariantMap& call, const QVariantMap& result);
QVariantMap RunProgressFacts(const QVariantMap& result);

// Answer guards.
const QStringList& ContextArtifactMarkers();
bool IsContextArtifact(const QString& text);
QString ContextArtifactFallback();
int PendingContextPrefix(const QString& text);
bool HVAIExplicitRepetitionRequest(const std::optional<QString>& text);
std::optional<qsizetype> HVAIRepeatingProse(const QString& text);

// "concise", "detailed" or "standard" (Lumbra.AI.AnswerStyle).
QString HVAIAnswerStyle();
QString HVAIAnswerGuidance();

// The developer prompt of a round: guidance, tool-dependent sections, scope
// and the environment snapshot.
QString HVAIDeveloperPrompt(const std::optional<QVariantMap>& environment, const QVariantList& schemas);

// Declarations of the loop's own tools.
QVariantMap HVAIToolSearchSchema(const QVariantList& declarations);
QVariantMap HVAITaskPlanSchema();
QVariantMap HVAIDevelopmentGuideSchema();
const QStringList& HVAIDevelopmentGuideTopics();
// The declarations written by the run loop itself, by name (read_context
// and the others published elsewhere are not among them).
std::optional<QVariantMap> HVAIRuntimeDeclaration(const QString& name);

std::optional<QVariantMap> HVAITaskPlanResult(const QVariant& arguments, fw::Error* error);
bool HVAILazyToolsEnabled();
QVariantList HVAISelectRequestTools(const QVariantList& available, const QSet<QString>& loaded);
std::optional<QVariantMap> HVAILoadTools(const QVariant& arguments, const QVariantList& available, QSet<QString>& loaded,
                                         fw::Error* error);
std::optional<QVariantMap> HVAIDevelopmentGuide(const QVariantMap& arguments, fw::Error* error);

// True when a shell command line only reads.
bool HVAIObservationalShell(const QVariant& command);

}  // namespace hvai
