#include "App/Build/HVRuntimeRisks.h"

#include "App/Build/CompatibilityPlan.h"
#include "Platform/Foundation/Files.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace fw::build {

namespace {

constexpr qint64 kMaxFileBytes = 2097152;
constexpr int kMaxFindings = 200;
constexpr int kMaxFiles = 1000;

struct Pattern {
    QRegularExpression re;
    QString message;
};

const QList<Pattern>& patterns() {
    static const QList<Pattern> list = {
        {QRegularExpression(QStringLiteral("setValue\\s*:[^;]{0,2000}\\^[\\s\\S]{0,2000}?forKey\\s*:")),
         QStringLiteral("运行风险建议：通过 KVC 设置 block，编译器未验证宿主回调签名。请核对实际参数、返回值与所有权；不要仅靠提高优化级别规避。")},
        {QRegularExpression(QStringLiteral("\\(\\s*\\([^;\\n]{0,300}\\)\\s*objc_msgSend\\s*\\)")),
         QStringLiteral("运行风险建议：强制转换 objc_msgSend，请核对返回值、参数、结构体 ABI 与宿主声明。")},
        {QRegularExpression(QStringLiteral("NSClassFromString\\s*\\(")),
         QStringLiteral("运行风险建议：动态查找类，请核对目标版本中的类、方法签名与存在性。")},
    };
    return list;
}

}  // namespace

QVariantList HVRuntimeRisks(const QString& projectRoot) {
    static const QStringList extensions = {"m", "mm", "xm", "x", "h"};
    QVariantList findings;
    const QString resolvedRoot = Files::resolvingSymlinksInPath(projectRoot);
    const QString prefix = resolvedRoot + QLatin1Char('/');
    int scanned = 0;
    Files::walk(resolvedRoot, [&](const Files::WalkEntry& e) {
        const QString rel = e.relativePath;
        if (rel.startsWith(QLatin1Char('.')) || rel.contains(QLatin1String("/.")))
            return Files::WalkAction::SkipChildren;
        const QString last = rel.section(QLatin1Char('/'), -1);
        const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
        if (e.isDirectory || dot <= 0 || !extensions.contains(last.mid(dot + 1))) return Files::WalkAction::Continue;
        const QString resolved = Files::resolvedPath(e.path);
        if (resolved.isEmpty() || !resolved.startsWith(prefix)) return Files::WalkAction::Continue;
        Error error;
        const QByteArray bytes = Files::readFile(e.path, &error, kMaxFileBytes, true);
        if (!error.isNull()) return Files::WalkAction::Continue;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) return Files::WalkAction::Continue;
        const QString code = FWKCodeOnly(text, false);
        for (const Pattern& p : patterns()) {
            QRegularExpressionMatchIterator it = p.re.globalMatch(code);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                const qint64 line = QStringView(code).left(m.capturedStart()).count(QLatin1Char('\n')) + 1;
                findings.append(QVariantMap{
                    {QStringLiteral("file"), rel},
                    {QStringLiteral("path"), projectRoot + QLatin1Char('/') + rel},
                    {QStringLiteral("line"), line},
                    {QStringLiteral("column"), qint64(1)},
                    {QStringLiteral("severity"), QStringLiteral("运行风险建议（待人工核对）")},
                    {QStringLiteral("message"), p.message},
                    {QStringLiteral("automaticFix"), false},
                });
                if (findings.size() >= kMaxFindings) return Files::WalkAction::Stop;
            }
        }
        if (++scanned >= kMaxFiles) return Files::WalkAction::Stop;
        return Files::WalkAction::Continue;
    });
    return findings;
}

}  // namespace fw::build
