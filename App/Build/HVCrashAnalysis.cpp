#include "App/Build/HVCrashAnalysis.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QHash>

#include <cstdint>

namespace fw::build {

namespace {

constexpr qint64 kMaxReport = 20971520;
constexpr qint64 kMaxSymbols = 31457280;
constexpr int kMaxFrames = 200;

// The exception and termination objects as "key: value" lines.
QString describe(const QVariantMap& object) {
    if (object.isEmpty()) return QStringLiteral("{}");
    return QString::fromUtf8(JSON::write(object, JSON::SortedKeys | JSON::WithoutEscapingSlashes));
}

quint64 unsignedValue(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::ULongLong: return v.toULongLong();
    case QMetaType::Double: {
        // Past the integer range a double does not convert; clamp it instead.
        const double d = v.toDouble();
        if (!(d < 18446744073709551616.0)) return d > 0 ? UINT64_MAX : 0;
        return d < 0 ? quint64(fw::Int(v)) : quint64(d);
    }
    default: return quint64(v.toLongLong());
    }
}

}  // namespace

QString HVCrashAnalysis(const QByteArray& report, const QString& buildRecords) {
    if (report.isEmpty() || report.size() > kMaxReport) return QStringLiteral("报告为空或超过 20 MB。");
    QVariant parsed = JSON::read(report);
    if (parsed.typeId() != QMetaType::QVariantMap) {
        const qsizetype nl = report.indexOf('\n');
        parsed = nl >= 0 ? JSON::read(report.mid(nl + 1)) : QVariant();
    }
    const QVariantMap body = Dict(parsed);
    const QVariantList images = Arr(body, QStringLiteral("usedImages"));
    const QVariantList threads = Arr(body, QStringLiteral("threads"));
    if (images.isEmpty() || threads.isEmpty())
        return QStringLiteral("未识别为带 usedImages / threads 的 Apple JSON 崩溃报告。");

    QHash<QString, QVariantMap> index;
    QStringList folders = QDir(buildRecords).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : folders) {
        if (!name.startsWith(QLatin1String("Build-"))) continue;
        const QString path = buildRecords + QLatin1Char('/') + name + QStringLiteral("/symbols.json");
        Error error;
        const QByteArray bytes = Files::readFile(path, &error, kMaxSymbols, true);
        if (!error.isNull()) continue;
        for (const QVariant& image : Arr(Dict(JSON::read(bytes)), QStringLiteral("images"))) {
            const QString uuid = Str(Dict(image), QStringLiteral("uuid"));
            if (!uuid.isEmpty()) index.insert(uuid.toUpper(), Dict(image));
        }
    }

    QString out = QStringLiteral("本机离线分析 · 不上传报告\n进程：%1\n异常：%2\n终止：%3\n\n精确 UUID 匹配才使用符号；偏移为最近符号推算，未推断源码行。\n")
                      .arg(Str(body, QStringLiteral("procName")), describe(Dict(body, QStringLiteral("exception"))),
                           describe(Dict(body, QStringLiteral("termination"))));
    qint64 crashed = IsNumber(body.value(QStringLiteral("faultingThread")))
                         ? Int(body, QStringLiteral("faultingThread"))
                         : -1;
    for (qsizetype i = 0; i < threads.size(); ++i)
        if (Flag(Dict(threads[i]), QStringLiteral("triggered"))) {
            crashed = i;
            break;
        }
    if (crashed < 0 || crashed >= threads.size()) return out + QStringLiteral("\n未找到故障线程。");
    out += QStringLiteral("\n故障线程：%1\n").arg(crashed);
    const QVariantList frames = Arr(Dict(threads[crashed]), QStringLiteral("frames"));
    for (qsizetype n = 0; n < frames.size() && n < kMaxFrames; ++n) {
        const QVariantMap frame = Dict(frames[n]);
        const QVariant imageIndex = frame.value(QStringLiteral("imageIndex"));
        const QVariant imageOffset = frame.value(QStringLiteral("imageOffset"));
        if (!IsNumber(imageIndex) || !IsNumber(imageOffset)) continue;
        const qint64 i = Int(imageIndex);
        if (i < 0 || i >= images.size()) continue;
        const quint64 offset = unsignedValue(imageOffset);
        const QVariantMap image = Dict(images[i]);
        const QString uuid = Str(image, QStringLiteral("uuid"));
        const auto match = uuid.isEmpty() ? index.constEnd() : index.constFind(uuid.toUpper());
        const bool matched = match != index.constEnd();
        out += QStringLiteral("\n#%1 %2 + 0x%3\nUUID %4\n%5\n")
                   .arg(QString::number(n), Str(image, QStringLiteral("name")), QString::number(offset, 16), uuid,
                        matched ? QStringLiteral("已匹配本机构建")
                                : QStringLiteral("未匹配本机构建，请保留该次 symbols.json 与 report.json"));
        bool found = false;
        QString bestName;
        quint64 bestOffset = 0;
        if (matched) {
            for (const QVariant& s : Arr(match.value(), QStringLiteral("symbols"))) {
                const QVariantMap symbol = Dict(s);
                if (!IsNumber(symbol.value(QStringLiteral("offset"))) || !IsNumber(symbol.value(QStringLiteral("end"))) ||
                    !IsString(symbol.value(QStringLiteral("name"))))
                    continue;
                const quint64 start = unsignedValue(symbol.value(QStringLiteral("offset")));
                const quint64 end = unsignedValue(symbol.value(QStringLiteral("end")));
                if (start <= offset && offset < end && (!found || start >= bestOffset)) {
                    found = true;
                    bestOffset = start;
                    bestName = Str(symbol, QStringLiteral("name"));
                }
            }
        }
        if (found)
            out += QStringLiteral("最近符号：%1 + %2（非源码行定位）\n").arg(bestName, QString::number(offset - bestOffset));
        else if (IsString(frame.value(QStringLiteral("symbol"))))
            out += QStringLiteral("报告提供的符号：%1\n").arg(Str(frame, QStringLiteral("symbol")));
    }
    out += QStringLiteral("\n这份报告描述运行时崩溃；异常类型与调用栈是证据，具体原因还需结合宿主接口和源码核对。历史构建清理后应使用先前导出的符号档案。");
    return out;
}

}  // namespace fw::build
