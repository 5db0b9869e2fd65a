#pragma once
// What the run loop's files share: the services other subsystems lend it
// (installed at launch) and the parts of a tool call.

#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Records.h"

namespace hvai {

HVProjectAIRuntime::NeighbourServices& Neighbours();
HVProjectAIRuntime::MCPService& MCP();
HVProjectAIRuntime::AppActionService& AppActions();

namespace calls {
inline QString Name(const QVariantMap& call) { return fw::Str(call, QStringLiteral("name")); }
inline QString ID(const QVariantMap& call) { return fw::Str(call, QStringLiteral("id")); }
inline QVariantMap Args(const QVariantMap& call) { return fw::Dict(call, QStringLiteral("arguments")); }
}  // namespace calls

}  // namespace hvai
