/*
 * Gathers what the agent can use right now into one flat record of flags and id lists.
 * HVAIToolContext first passes the references through HVAIToolValidReferences, then sorts the
 * survivors into lists by checking each id against the folders on disk, and adds skills, MCP
 * tools, compiler, remote and isolation state. The two service structs are the state shared here:
 * setters replace them under one mutex, and readers copy them under it and call the copy after
 * unlocking. A service that is not installed, or a file that fails its check, leaves entries out
 * of the answer and raises no error.
 */
#include "App/AI/Tools/HVAIToolContext.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Tools/HVAIToolIsolation.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Remote/LBRemoteService.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"

#include <QFileInfo>

#include <mutex>
#include <unistd.h>

namespace hvai {
namespace {

// Guards both service structs below. It is a plain std::mutex, so locking it again on the same
// thread would deadlock; that is why no installed callback is called while it is held.
std::mutex& ServicesLock() {
    static std::mutex m;
    return m;
}
// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit. Take ServicesLock before reading or writing through it.
HVAIToolReferenceServices& Services() {
    static auto* s = new HVAIToolReferenceServices;
    return *s;
}
HVAIToolMCPServices& MCPServices() {
    static auto* s = new HVAIToolMCPServices;
    return *s;
}

// True for a readable regular file of at most limit bytes; a file of exactly limit bytes still
// passes. The access call asks the system about read permission, which the attributes alone do not
// settle.
bool Regular(const QString& path, qint64 limit) {
    fw::Files::WalkEntry e;
    if (!fw::Files::attributesOfItem(path, &e) || !e.isRegularFile || e.size > limit) return false;
    return ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}
bool Directory(const QString& path) {
    fw::Files::WalkEntry e;
    return fw::Files::attributesOfItem(path, &e) && e.isDirectory && ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}
bool IsUUID(const QVariant& v) { return fw::IsString(v) && fw::UUID::isValid(v.toString()); }
// Tells an id that was given from one left blank. A missing key or an empty string counts as
// absent, while a value of another type, such as a number, counts as present and then fails the
// UUID check of the caller.
bool PresentID(const QVariantMap& m, const char* key) {
    const QVariant v = m.value(QString::fromLatin1(key));
    return m.contains(QString::fromLatin1(key)) && !(fw::IsString(v) && v.toString().isEmpty());
}
// Copies the services so that grantValid runs without the lock. Without an installed callback
// every grant is refused.
bool Grant(const QVariant& id) {
    HVAIToolReferenceServices s;
    {
        std::lock_guard<std::mutex> l(ServicesLock());
        s = Services();
    }
    return IsUUID(id) && s.grantValid && s.grantValid(id.toString());
}
// The UUID check comes first because the id becomes a folder name: a string such as "../x" must
// not reach the path. Both files have to be there, the binary at up to 64 MiB and its metadata at
// up to 1 MiB, so a folder holding just one of them does not count.
bool Binary(const QVariant& id) {
    if (!IsUUID(id)) return false;
    const QString parent = fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Binaries");
    const QString folder = parent + QLatin1Char('/') + id.toString();
    return Directory(parent) && Directory(folder) && Regular(folder + QStringLiteral("/input.dylib"), 67108864) &&
           Regular(folder + QStringLiteral("/metadata.json"), 1048576);
}
bool IPA(const QVariant& id) {
    if (!IsUUID(id)) return false;
    const QString parent = fw::AppPaths::documents() + QStringLiteral("/AIClassDumpInputs");
    const QString folder = parent + QLatin1Char('/') + id.toString();
    return Directory(parent) && Directory(folder) && Regular(folder + QStringLiteral("/input.ipa"), 4294967296LL) &&
           Regular(folder + QStringLiteral("/metadata.json"), 1048576);
}
// Here the id is part of the folder name, ClassDump-<id>, and one index.json of up to 20 MiB is
// enough. The callers try binary, input and job ids alike against this folder.
bool Headers(const QVariant& id) {
    if (!IsUUID(id)) return false;
    const QString folder = fw::AppPaths::documents() + QStringLiteral("/ClassDump-") + id.toString();
    return Directory(folder) && Regular(folder + QStringLiteral("/index.json"), 20971520);
}

}  // namespace

void HVAISetToolReferenceServices(HVAIToolReferenceServices services) {
    std::lock_guard<std::mutex> l(ServicesLock());
    Services() = std::move(services);
}

void HVAISetToolMCPServices(HVAIToolMCPServices services) {
    std::lock_guard<std::mutex> l(ServicesLock());
    MCPServices() = std::move(services);
}

// Keeps the references whose backing still exists, unchanged and under their own keys. Each test
// below can drop a reference; what is left must also carry string content or one of the snapshot
// and id keys, so a map with none of them is not returned.
QVariantMap HVAIToolValidReferences(const QVariantMap& references) {
    QVariantMap out;
    HVAIToolReferenceServices s;
    {
        std::lock_guard<std::mutex> l(ServicesLock());
        s = Services();
    }
    for (auto it = references.begin(); it != references.end(); ++it) {
        if (it.value().typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap r = it.value().toMap();
        // A derived grant is an extra condition on whatever the reference holds: once it is no
        // longer valid, the reference goes even if its content or files are fine.
        if (r.contains("derivedDirectoryGrant") && !Grant(r.value("derivedDirectoryGrant"))) continue;
        // For a directory reference the grant alone decides. The continue skips the file and id
        // checks, so those keys are not looked at here.
        if (r.contains("directoryGrant")) {
            if (Grant(r.value("directoryGrant"))) out.insert(it.key(), r);
            continue;
        }
        if (r.contains("localSnapshot")) {
            const auto path = r.value("localSnapshot").typeId() == QMetaType::QVariantMap && s.localPath
                                  ? s.localPath(r.value("localSnapshot").toMap())
                                  : std::nullopt;
            if (!path || !Regular(*path, 20971520)) continue;
        }
        // A binary or class dump input stays usable after its input folder is gone as long as its
        // headers folder remains, hence two lookups before the reference is dropped. A job id has
        // the headers folder alone to point to.
        if (PresentID(r, "binaryInputID") && !Binary(r.value("binaryInputID")) && !Headers(r.value("binaryInputID"))) continue;
        if (PresentID(r, "classDumpInputID") && !IPA(r.value("classDumpInputID")) && !Headers(r.value("classDumpInputID"))) continue;
        if (PresentID(r, "classDumpJobID") && !Headers(r.value("classDumpJobID"))) continue;
        if (fw::IsString(r.value("content")) || r.contains("localSnapshot") || r.contains("binaryInputID") ||
            r.contains("classDumpInputID") || r.contains("classDumpJobID"))
            out.insert(it.key(), r);
    }
    return out;
}

// An empty map means that the remote tool is off or that neither service runs; HVAIToolContext
// reads it as not available. When either runs, the answer holds at least its state key. Keys of
// the service state outside the list below are not passed on.
QVariantMap HVAIToolRemoteStatus() {
    if (!HVAIToolRegistry::enabled(QStringLiteral("remote"))) return {};
    const QVariantMap state = lb::LBRemoteService::shared().localState();
    if (fw::Str(state, "state") != QLatin1String("running") && fw::Str(state, "davState") != QLatin1String("running")) return {};
    QVariantMap out;
    for (const char* k : {"state", "davState", "httpEnabled", "davEnabled", "online", "lifecycle", "port", "davPort", "tls"})
        if (state.contains(QString::fromLatin1(k))) out.insert(QString::fromLatin1(k), state.value(QString::fromLatin1(k)));
    return out;
}

QVariantMap HVAIToolContext(const QString& root, const QString& sessionID, const QVariantMap& references, bool hasBridge,
                            bool hasApproval, bool readOnly) {
    QVariantList attachmentIDs, binaryIDs, ipaIDs, headerIDs, skillIDs;
    const QVariantMap valid = HVAIToolValidReferences(references);
    // One reference can feed several lists. Attachments are listed by their key in the references
    // map, the others by the UUID stored inside, and each UUID is checked on disk again because a
    // reference may have passed through its headers alone: such a binaryInputID lands in headerIDs
    // and not in binaryIDs.
    for (auto it = valid.begin(); it != valid.end(); ++it) {
        const QVariantMap r = it.value().toMap();
        if (r.contains("directoryGrant") || r.contains("localSnapshot") || fw::IsString(r.value("content"))) attachmentIDs.append(it.key());
        if (Binary(r.value("binaryInputID"))) binaryIDs.append(r.value("binaryInputID"));
        if (IPA(r.value("classDumpInputID"))) ipaIDs.append(r.value("classDumpInputID"));
        for (const char* k : {"classDumpJobID", "classDumpInputID", "binaryInputID"})
            if (Headers(r.value(QString::fromLatin1(k)))) headerIDs.append(r.value(QString::fromLatin1(k)));
    }
    if (HVAIToolRegistry::enabled(QStringLiteral("skills")))
        for (const QVariant& s : HVAIAgentContext::skills(root)) skillIDs.append(fw::Str(s.toMap(), "id"));
    QVariantList mcpNames, mcpConfirmNames;
    HVAIToolMCPServices mcp;
    {
        std::lock_guard<std::mutex> l(ServicesLock());
        mcp = MCPServices();
    }
    if (HVAIToolRegistry::enabled(QStringLiteral("mcp")) && mcp.schemas) {
        for (const QVariant& d : mcp.schemas(sessionID)) {
            const QString name = fw::Str(d.toMap(), "name");
            if (name.isEmpty()) continue;
            mcpNames.append(name);
            // The names needing confirmation are a subset of mcpNames. Without approvalInfo, or
            // without a record for the name, a tool is listed as not needing it.
            const auto info = mcp.approvalInfo ? mcp.approvalInfo(name, sessionID) : std::nullopt;
            if (info && fw::Flag(*info, "requiresApproval")) mcpConfirmNames.append(name);
        }
    }
    bool compiler = true;
    // Both frameworks and the SDK archive must be present, and one missing file makes the flag
    // false. The single arg call fills both places of %1, so clang gives /clang.framework/clang.
    for (const char* name : {"clang", "lld"})
        compiler = Regular(fw::AppPaths::privateFrameworks() + QStringLiteral("/%1.framework/%1").arg(QLatin1String(name)), 536870912) && compiler;
    compiler = Regular(fw::AppPaths::bundleRoot() + QStringLiteral("/SDK.zip"), 2147483648LL) && compiler;
    const bool isolation = HVAIToolRegistry::enabled(QStringLiteral("isolation"));
    // Reduces target records to their ids, so paths and plugin names of enrolled targets stay out
    // of this record.
    auto ids = [](const QVariantList& targets) {
        QVariantList out;
        for (const QVariant& t : targets) out.append(t.toMap().value("id"));
        return out;
    };
    // A project root that is itself a symbolic link does not count as a project. The two isolation
    // lists are probed anew on each call and come back empty while the isolation tool is off.
    return {{"projectRoot", root},
            {"sandboxAvailable", HVAIZIVRuntime::available()},
            {"hasProject", !root.isEmpty() && !fw::Files::isSymlink(root) && Directory(root)},
            {"hasSession", !sessionID.isEmpty()},
            {"hasBridge", hasBridge},
            {"hasApproval", hasApproval},
            {"readOnly", readOnly},
            {"foreground", fw::sys::Application::shared().state() == fw::sys::Application::State::Active},
            {"compilerAvailable", compiler},
            {"webEnabled", HVAIWebTools::enabled()},
            {"browserAvailable", true},
            {"attachmentIDs", attachmentIDs},
            {"binaryIDs", binaryIDs},
            {"ipaIDs", ipaIDs},
            {"headerIDs", headerIDs},
            {"skillIDs", skillIDs},
            {"mcpNames", mcpNames},
            {"mcpConfirmNames", mcpConfirmNames},
            {"remoteAvailable", !HVAIToolRemoteStatus().isEmpty()},
            // No VUZE bridge answers here; the run loop fills these flags
            // from the bridge its services lend it.
            {"vuzeContextAvailable", false},
            {"vuzeLiveAvailable", false},
            {"vuzeTouchAvailable", false},
            {"isolationEnabled", isolation},
            {"targetAppIDs", ids(HVAIToolIsolation::shared().availableTargets(QStringLiteral("app")))},
            {"pluginLogIDs", ids(HVAIToolIsolation::shared().availableTargets(QStringLiteral("log")))}};
}

}  // namespace hvai
