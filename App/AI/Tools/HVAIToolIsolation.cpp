/*
 * Lets the agent read the Info.plist of an enrolled app or a page of an enrolled log, one
 * confirmed query at a time. enroll stores the target with its device and inode in targets.json;
 * availableTargets and schemas offer those that still match. prepare turns a tool call into a plan
 * kept in plans_, and execute consumes that plan once, probes the target again and reads. The
 * outcome goes to audit.json through record. Plans live in memory alone, so none survives a
 * restart. lock_ is recursive because the public methods call one another while holding it.
 */
#include "App/AI/Tools/HVAIToolIsolation.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringDecoder>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvai {
namespace {

fw::Error Failure(const char* m) { return fw::Error(kToolIsolationErrorDomain, 1, QString::fromUtf8(m)); }
bool On() { return HVAIToolRegistry::enabled(QStringLiteral("isolation")); }

// Resolves links and relative parts; realpath fails for a path that does not exist, which gives
// nullopt. The buffer is allocated by realpath and has to be freed here.
std::optional<QString> Canonical(const QString& path) {
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real) return std::nullopt;
    const QString out = QFile::decodeName(real);
    ::free(real);
    return out;
}

// Opens the exact path component by component, never following a link.
int OpenExact(const QString& path) {
    // Only absolute paths without a ".." component are walked. An embedded null is refused too,
    // since the C call would end the name there and open something other than the path that was
    // checked.
    if (!path.startsWith(QLatin1Char('/')) || path.split(QLatin1Char('/')).contains(QStringLiteral("..")) || path.contains(QChar(0)))
        return -1;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size() && fd >= 0; ++i) {
        const bool last = i + 1 == parts.size();
        // Each step opens one name relative to the directory opened before it, so /a/b.log goes
        // through /, a and b.log. O_NOFOLLOW is needed on every step, as a plain open would apply
        // it to the last name alone. O_NONBLOCK keeps a FIFO from hanging the open; the callers
        // then check for a regular file. A failed step leaves -1, which ends the loop and is
        // returned.
        const int next = ::openat(fd, QFile::encodeName(parts[i]).constData(),
                                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY));
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Opens the target and returns its identity, or nullopt when it is unreadable or of the wrong
// kind. For an app the device and inode are those of Info.plist, not of the bundle folder, and the
// hash and parsed plist come along. For a log no content is read, and a plugin id is required.
std::optional<QVariantMap> Probe(const QVariantMap& target) {
    if (!fw::IsString(target.value("path"))) return std::nullopt;
    const QString kind = fw::Str(target, "kind");
    if (kind != "app" && kind != "log") return std::nullopt;
    const QString file = kind == "app" ? fw::Str(target, "path") + QStringLiteral("/Info.plist") : fw::Str(target, "path");
    const int fd = OpenExact(file);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<QVariantMap> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        QVariantMap r{{"device", quint64(st.st_dev)}, {"inode", quint64(st.st_ino)}};
        if (kind == "app") {
            // The plist must be 1 byte to 1 MiB and arrive in one full read; a short read, for
            // instance when the file shrinks meanwhile, yields no probe.
            if (st.st_size >= 1 && st.st_size <= 1048576) {
                QByteArray bytes(st.st_size, 0);
                if (::pread(fd, bytes.data(), size_t(bytes.size()), 0) == st.st_size) {
                    const QVariant plist = fw::PlistRead(bytes);
                    const QVariantMap m = fw::Dict(plist);
                    if (plist.typeId() == QMetaType::QVariantMap && fw::Str(m, "CFBundlePackageType") == "APPL" &&
                        fw::IsString(m.value("CFBundleIdentifier"))) {
                        r.insert("sha256", fw::Sha256Hex(bytes));
                        r.insert("plist", m);
                        out = r;
                    }
                }
            }
        } else if (!fw::Str(target, "pluginID").isEmpty()) {
            out = r;
        }
    }
    ::close(fd);
    return out;
}

// Drops the parsed plist because its sha256 already stands for the content. A log has just device
// and inode left, so lines appended after confirmation do not make its plan stale, while an edit
// to Info.plist does.
QVariantMap Fingerprint(QVariantMap probe) {
    probe.remove("plist");
    return probe;
}

// Compares values by their JSON text. The one-element list lets maps, scalars and nulls go through
// the same writer.
bool JSONSame(const QVariant& a, const QVariant& b) { return HVAIJSON(QVariantList{a}) == HVAIJSON(QVariantList{b}); }

}  // namespace

HVAIToolIsolation& HVAIToolIsolation::shared() {
    static HVAIToolIsolation* store = new HVAIToolIsolation(fw::AppPaths::applicationSupport() + QStringLiteral("/LumbraToolRegistry"));
    return *store;
}

HVAIToolIsolation::HVAIToolIsolation(const QString& directory) : directory_(directory) {
    fw::Files::createDirectories(directory_, nullptr, 0700);
    auto& center = fw::NotificationCenter::defaultCenter();
    // Any change notice for the isolation tool, on or off, drops the pending plans, so a plan
    // prepared before the switch was touched cannot run after it.
    observer_ = fw::ScopedObserver(center, center.addObserver(kToolRegistryChangedNotification, [this](const fw::Notification& n) {
        if (n.object.toString() == QLatin1String("isolation")) revokePlans();
    }));
}

HVAIToolIsolation::~HVAIToolIsolation() = default;

// Time in seconds, as the 300 in execute expects. now_ replaces the system clock when it is set.
double HVAIToolIsolation::now() const {
    return now_ ? now_() : double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Reads the file anew on every call and passes on just the entries with a valid UUID, a string
// path and a known kind. A file that holds no list gives an empty one.
QVariantList HVAIToolIsolation::targets() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    const auto stored = HVAIReadJSON(directory_ + QStringLiteral("/targets.json"));
    QVariantList out;
    if (!stored || stored->typeId() != QMetaType::QVariantList) return out;
    for (const QVariant& v : stored->toList()) {
        const QVariantMap t = fw::Dict(v);
        if (v.typeId() == QMetaType::QVariantMap && fw::IsString(t.value("id")) && fw::UUID::isValid(t.value("id").toString()) &&
            fw::IsString(t.value("path")) && (fw::Str(t, "kind") == "app" || fw::Str(t, "kind") == "log"))
            out.append(t);
    }
    return out;
}

bool HVAIToolIsolation::save(const QVariantList& list, fw::Error* error) {
    const QByteArray bytes = fw::JSON::write(list, fw::JSON::Pretty | fw::JSON::SortedKeys);
    return fw::Files::writeAtomically(directory_ + QStringLiteral("/targets.json"), bytes, error, 0600);
}

// Checks the form of the path first, then resolves it, then tests the real location. The resolved
// path is what gets stored, which matters because OpenExact refuses links: a target given through
// a link would otherwise never open.
bool HVAIToolIsolation::enroll(const QString& path, const QString& kind, const QString& pluginID, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (!On() || !path.startsWith(QLatin1Char('/')) || path.size() > 4096 || path.split(QLatin1Char('/')).contains(QStringLiteral("..")) ||
        (kind != "app" && kind != "log"))
        return fw::fail(error, Failure("请先手动开启隔离查询，并填写精确的绝对路径。"));
    const auto real = Canonical(path);
    if (!real) return fw::fail(error, Failure("精确路径不存在或未获读取权限。"));
    // Both sides are resolved before comparing, so a link cannot hide that a path lies inside the
    // app's own folders. The added slash keeps siblings apart: /x/App2 does not count as inside
    // /x/App.
    for (const QString& own : {fw::AppPaths::containerRoot(), fw::AppPaths::bundleRoot()}) {
        const QString resolved = Canonical(own).value_or(own);
        if (*real == resolved || real->startsWith(resolved + QLatin1Char('/')))
            return fw::fail(error, Failure("App自身沙盒内容请使用A档项目或B档附件工具；隔离档仅探测手动指定的外部目标。"));
    }
    const QString ext = QFileInfo(*real).suffix().toLower();
    if (kind == "app" && ext != "app") return fw::fail(error, Failure("请指定一个.app目录，只读取其中Info.plist。"));
    if (kind == "log" && ((ext != "log" && ext != "txt") || pluginID.isEmpty() || pluginID.size() > 256))
        return fw::fail(error, Failure("请填写自家插件标识并指定.log或.txt日志文件。"));
    QVariantMap record{{"id", fw::UUID::string()}, {"kind", kind}, {"path", *real}, {"name", QFileInfo(*real).fileName()},
                       {"pluginID", pluginID}, {"confirmedAt", now()}};
    // Probing before saving proves that the target is readable now and supplies the device and
    // inode that availableTargets later compares with.
    const auto probe = Probe(record);
    if (!probe) return fw::fail(error, Failure("该精确目标当前不可读或类型不符，未登记。不会搜索其他路径。"));
    record.insert("device", probe->value("device"));
    record.insert("inode", probe->value("inode"));
    QVariantList list = targets();
    if (list.size() >= 32) return fw::fail(error, Failure("最多登记32个精确目标，请先移除旧项。"));
    // Stored paths are resolved ones, so two spellings of the same file are found to be the same
    // target.
    for (const QVariant& t : list)
        if (fw::Str(t.toMap(), "path") == *real) return fw::fail(error, Failure("这个目标已登记。"));
    list.append(record);
    const bool ok = save(list, error);
    // Changing the list drops every pending plan, including those for other targets; they have to
    // be prepared and confirmed again.
    plans_.clear();
    return ok;
}

void HVAIToolIsolation::remove(const QString& targetID) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    QVariantList list;
    for (const QVariant& t : targets())
        if (fw::Str(t.toMap(), "id") != targetID) list.append(t);
    save(list);
    plans_.clear();
}

// Lists the enrolled targets that are still the same file. A log rotated by rename and recreated
// under its old path has a new inode, so it disappears from the list until it is enrolled again.
QVariantList HVAIToolIsolation::availableTargets(const QString& kind) const {
    QVariantList out;
    if (!On()) return out;
    for (const QVariant& v : targets()) {
        const QVariantMap t = v.toMap();
        if (fw::Str(t, "kind") != kind) continue;
        const auto probe = Probe(t);
        if (probe && probe->value("device").toULongLong() == t.value("device").toULongLong() &&
            probe->value("inode").toULongLong() == t.value("inode").toULongLong())
            out.append(t);
    }
    return out;
}

// Offers one tool per kind, and none for a kind without a usable target. The ids go into an enum,
// so the model picks an enrolled target and has no path to fill in. The offset and limit bounds
// repeat those that prepare enforces and must change together with them.
QVariantList HVAIToolIsolation::schemas() const {
    QVariantList out;
    for (const QString& kind : {QStringLiteral("app"), QStringLiteral("log")}) {
        const QVariantList available = availableTargets(kind);
        if (available.isEmpty()) continue;
        QVariantList ids, shown;
        for (const QVariant& t : available) {
            ids.append(t.toMap().value("id"));
            shown.append(QVariantMap{{"id", t.toMap().value("id")}, {"name", t.toMap().value("name")}, {"plugin", fw::Str(t.toMap(), "pluginID")}});
        }
        QVariantMap properties{{"target_id", QVariantMap{{"type", "string"}, {"enum", ids}}}};
        if (kind == "log") {
            properties.insert("offset", QVariantMap{{"type", "integer"}, {"minimum", 0}, {"maximum", qint64(9007199254740991LL)}});
            properties.insert("limit", QVariantMap{{"type", "integer"}, {"minimum", 1}, {"maximum", 16384}});
        }
        const QString lead = kind == "app" ? QStringLiteral("Read allowlisted Info.plist metadata")
                                           : QStringLiteral("Read a bounded page from a user-confirmed own-plugin log");
        out.append(QVariantMap{
            {"name", kind == "app" ? "target_app_metadata" : "own_plugin_logs"},
            {"description", QStringLiteral("%1 Each call requires foreground native confirmation. Only the exact enrolled target is "
                                           "accepted; no paths, scanning, binary copy, injection or execution. Targets: %2")
                                .arg(lead, QString::fromUtf8(fw::JSON::write(shown)))},
            {"parameters", QVariantMap{{"type", "object"}, {"properties", properties}, {"required", QVariantList{"target_id"}},
                                       {"additionalProperties", false}}}});
    }
    return out;
}

// Checks the call and returns a plan for the user to confirm; no log content is read yet. The
// caller has to hand the plan back to execute as it is.
std::optional<QVariantMap> HVAIToolIsolation::prepare(const QVariantMap& call, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    auto fail = [&](const char* m) { return fw::fail(error, Failure(m)), std::optional<QVariantMap>(); };
    if (!On()) return fail("隔离查询已关闭。");
    const QString name = fw::Str(call, "name");
    if (name != "target_app_metadata" && name != "own_plugin_logs") return fail("隔离档仅注册两项只读查询。");
    const QVariant argsValue = call.value("arguments");
    const QVariantMap args = fw::Dict(argsValue);
    if (argsValue.typeId() != QMetaType::QVariantMap || !fw::IsString(args.value("target_id"))) return fail("请使用已登记目标ID。");
    const bool log = name == "own_plugin_logs";
    // Unknown arguments are refused, not ignored, and offset and limit are accepted for logs
    // alone.
    for (const QString& k : args.keys())
        if (k != "target_id" && !(log && (k == "offset" || k == "limit"))) return fail("参数不属于隔离只读查询。");
    for (const char* k : {"offset", "limit"}) {
        if (!args.contains(QString::fromLatin1(k))) continue;
        const QVariant v = args.value(QString::fromLatin1(k));
        // Numbers are checked as doubles: 2.5, an infinity or a limit of 0 is refused. The top
        // offset is 2^53 - 1, up to which a double holds each integer exactly, so the later cast
        // to qint64 loses nothing.
        const double d = fw::Num(v);
        const bool isOffset = QLatin1String(k) == QLatin1String("offset");
        if (!fw::IsNumber(v) || !std::isfinite(d) || d != std::floor(d) || d < (isOffset ? 0 : 1) ||
            d > (isOffset ? 9007199254740991.0 : 16384.0))
            return fail("日志分页参数超出范围。");
    }
    std::optional<QVariantMap> target;
    for (const QVariant& t : availableTargets(log ? "log" : "app"))
        if (fw::Str(t.toMap(), "id") == args.value("target_id").toString()) target = t.toMap();
    if (!target) return fail("目标已移除、替换或读取授权失效。");
    const auto probe = Probe(*target);
    if (!probe) return fail("目标可读能力已失效。");
    const QVariantMap plan{
        {"id", fw::UUID::string()},
        {"request", Immutable(call).value_or(QVariant())},
        {"target", *target},
        {"fingerprint", Fingerprint(*probe)},
        {"createdAt", now()},
        {"approval", true},
        {"edits", QVariantList()},
        {"summary", QStringLiteral("C档只读查询 · 每次确认\n目标：%1\n插件：%2\n只读取%3，不复制二进制、不写入目标。")
                        .arg(fw::Str(*target, "path"), fw::Str(*target, "pluginID"),
                             log ? QStringLiteral("所选日志的指定分页") : QStringLiteral("Info.plist白名单元数据"))}};
    // Bounds the table of unused plans. The size is tested before the insert, so 33 can be held;
    // the next prepare then clears them all and keeps just its own, and the cleared ones fail in
    // execute.
    if (plans_.size() > 32) plans_.clear();
    plans_.insert(fw::Str(plan, "id"), plan);
    return plan;
}

// Runs a confirmed plan. Everything that prepare found is checked again, because the switch, the
// list and the file may have changed while the user was deciding.
std::optional<QVariantMap> HVAIToolIsolation::execute(const QVariantMap& plan, bool approved, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    const QString id = fw::Str(plan, "id");
    // The plan must equal the stored one, so a changed target or argument is refused. This refusal
    // is not audited and leaves the stored plan in place.
    if (!plans_.contains(id) || !JSONSame(plans_.value(id), plan))
        return fw::fail(error, Failure("此查询确认记录已失效或已经使用。")), std::nullopt;
    // Removed before anything else can fail, so a plan works once: a denial or a read error uses
    // it up as well.
    plans_.remove(id);
    auto fail = [&](const char* m, const char* status) {
        record(plan, QString::fromLatin1(status));
        return fw::fail(error, Failure(m)), std::optional<QVariantMap>();
    };
    if (!approved) return fail("用户取消了隔离查询。", "denied");
    const QVariantMap target = fw::Dict(plan, "target");
    const auto probe = Probe(target);
    bool enrolled = false;
    // The whole record has to match, not just the id, so a target removed or enrolled anew since
    // prepare no longer counts. A plan made at second 1000 still runs at 1300 but not at 1301.
    for (const QVariant& t : targets()) enrolled = enrolled || JSONSame(t, target);
    if (!On() || !enrolled || !probe || !JSONSame(Fingerprint(*probe), plan.value("fingerprint")) ||
        now() - fw::Num(plan, "createdAt") > 300)
        return fail("隔离开关、目标或确认时效发生变化，请重新确认。", "revoked_or_changed");
    const QVariantMap request = fw::Dict(plan, "request");
    const QVariantMap args = fw::Dict(request, "arguments");
    if (fw::Str(target, "kind") == "app") {
        QVariantMap metadata;
        const QVariantMap plist = fw::Dict(*probe, "plist");
        // The values come from the plist of the probe just matched by hash, so the file is not
        // read a second time. Keys that are missing, not strings or longer than 1024 characters
        // are left out of the answer.
        for (const char* k : {"CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName", "CFBundleShortVersionString",
                              "CFBundleVersion", "MinimumOSVersion", "CFBundleExecutable"}) {
            const QVariant v = plist.value(QString::fromLatin1(k));
            if (fw::IsString(v) && v.toString().size() <= 1024) metadata.insert(QString::fromLatin1(k), v);
        }
        record(plan, "completed");
        return QVariantMap{{"target_id", target.value("id")}, {"metadata", metadata}, {"readOnly", true}};
    }
    const int fd = OpenExact(fw::Str(target, "path"));
    struct stat st {};
    // This is a second open after the probe, so the file could have been swapped in between.
    // Comparing the identity of the open descriptor ties the bytes read below to the file that was
    // probed.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_ino) != probe->value("inode").toULongLong() ||
        quint64(st.st_dev) != probe->value("device").toULongLong()) {
        if (fd >= 0) ::close(fd);
        return fail("日志在确认后发生替换。", "changed");
    }
    const qint64 offset = args.contains("offset") ? qint64(fw::Num(args, "offset")) : 0;
    const qint64 limit = args.contains("limit") ? qint64(fw::Num(args, "limit")) : 16384;
    QByteArray bytes(limit, 0);
    const ssize_t n = ::pread(fd, bytes.data(), size_t(limit), off_t(offset));
    ::close(fd);
    if (n < 0) return fail("日志分页读取失败。", "read_failed");
    bytes.resize(n);
    QString text;
    qsizetype cut = 0;
    // A page can end inside a character, so up to 3 trailing bytes are cut until the rest decodes.
    // If 16384 bytes end with 2 bytes of a 3-byte character, 16382 remain and next_offset points
    // at that character's first byte. The decoder is stateless so that an unfinished character
    // counts as an error.
    for (;;) {
        QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = d.decode(bytes);
        if (!d.hasError()) break;
        if (bytes.isEmpty() || cut >= 3) {
            text.clear();
            bytes.clear();
            break;
        }
        bytes.chop(1);
        ++cut;
    }
    // Nothing decodable was left although bytes were read. Reading at or past the end gives n = 0
    // instead, which is no error: the content is empty and next_offset is null.
    if (bytes.isEmpty() && n > 0) return fail("日志不是UTF-8，或offset位于字符中间。", "encoding_error");
    // Counted in bytes kept, not in characters of text, so the next page starts exactly where this
    // one stopped.
    const qint64 next = offset + bytes.size();
    record(plan, "completed");
    return QVariantMap{{"target_id", target.value("id")}, {"pluginID", target.value("pluginID")}, {"content", text},
                       {"offset", offset}, {"next_offset", next < st.st_size ? QVariant(next) : QVariant::fromValue(nullptr)},
                       {"readOnly", true}};
}

// Returns the stored entries oldest first; without a stored list the result is empty, and record
// starts a new one from it.
QVariantList HVAIToolIsolation::audit() const {
    std::lock_guard<std::recursive_mutex> l(lock_);
    const auto stored = HVAIReadJSON(directory_ + QStringLiteral("/audit.json"));
    return stored && stored->typeId() == QMetaType::QVariantList ? stored->toList() : QVariantList();
}

// Appends one line about a plan that execute took up, whatever its outcome. The list keeps the
// newest 256 entries: the 257th pushes out the first. The content that was read is not written
// here.
void HVAIToolIsolation::record(const QVariantMap& plan, const QString& status) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    QVariantList list = audit();
    const QVariantMap target = fw::Dict(plan, "target");
    list.append(QVariantMap{{"target", fw::Str(target, "path")}, {"pluginID", fw::Str(target, "pluginID")},
                            {"tool", fw::Str(fw::Dict(plan, "request"), "name")}, {"time", now()}, {"result", status}, {"effect", "read"}});
    while (list.size() > 256) list.removeFirst();
    fw::Files::writeAtomically(directory_ + QStringLiteral("/audit.json"), fw::JSON::write(list, fw::JSON::Pretty | fw::JSON::SortedKeys), nullptr, 0600);
}

void HVAIToolIsolation::revokePlans() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    plans_.clear();
}

}  // namespace hvai
