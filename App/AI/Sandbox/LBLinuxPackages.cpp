#include "App/AI/Sandbox/LBLinuxPackages.h"

namespace hvai {

const QVariantList& LBLinuxPackages() {
    static const QVariantList rows = [] {
        const char* table[][4] = {
            {"python3", "Python 3", "脚本与自动化", "/usr/bin/python3"},
            {"py3-pip", "pip", "Python 包管理", "/usr/bin/pip3"},
            {"nodejs", "Node.js", "JavaScript 运行时", "/usr/bin/node"},
            {"npm", "npm", "Node.js 包管理", "/usr/bin/npm"},
            {"git", "Git", "版本管理", "/usr/bin/git"},
            {"curl", "curl", "HTTP 请求与下载", "/usr/bin/curl"},
            {"wget", "wget", "下载工具（完整 GNU 版）", "/usr/bin/wget"},
            {"bash", "Bash", "Shell 脚本", "/bin/bash"},
            {"make", "Make", "构建任务", "/usr/bin/make"},
            {"patch", "Patch", "源码补丁", "/usr/bin/patch"},
            {"file", "File", "识别二进制文件类型", "/usr/bin/file"},
            {"binutils", "Binutils", "readelf · objdump · nm", "/usr/bin/readelf"},
            {"llvm19", "LLVM 19", "反汇编与对象文件分析", "/usr/bin/llvm-objdump"},
            {"dpkg", "dpkg", "DEB 包管理与提取", "/usr/bin/dpkg"},
            {"libplist-util", "Plist 工具", "plistutil 格式转换", "/usr/bin/plistutil"},
            {"zip", "ZIP", "创建 ZIP 压缩包", "/usr/bin/zip"},
            {"unzip", "Unzip", "解压 ZIP（完整工具）", "/usr/bin/unzip"},
            {"xz", "XZ", "XZ / LZMA 压缩", "/usr/bin/xz"},
            {"tar", "GNU Tar", "归档与提取", "/bin/tar"},
            {"jq", "jq", "JSON 查询与处理", "/usr/bin/jq"},
            {"ripgrep", "Ripgrep", "快速文本检索 rg", "/usr/bin/rg"},
            {"openssl", "OpenSSL", "证书、摘要与编码分析", "/usr/bin/openssl"},
        };
        QVariantList out;
        for (const auto& r : table)
            out << QVariantMap{{QStringLiteral("id"), QStringLiteral("apk:") + QString::fromUtf8(r[0])},
                               {QStringLiteral("package"), QString::fromUtf8(r[0])},
                               {QStringLiteral("title"), QString::fromUtf8(r[1])},
                               {QStringLiteral("detail"), QString::fromUtf8(r[2])},
                               {QStringLiteral("path"), QString::fromUtf8(r[3])}};
        return out;
    }();
    return rows;
}

std::optional<QVariantMap> LBLinuxPackage(const QString& identifier) {
    for (const QVariant& row : LBLinuxPackages())
        if (row.toMap().value(QStringLiteral("id")).toString() == identifier) return row.toMap();
    return std::nullopt;
}

std::optional<QString> LBLinuxPackageCommand(const QString& identifier, bool removing) {
    const std::optional<QVariantMap> row = LBLinuxPackage(identifier);
    if (!row) return std::nullopt;
    const QString package = row->value(QStringLiteral("package")).toString();
    const QString owner = QStringLiteral(".lumbra-item-") + package;
    if (removing)
        return QStringLiteral("set -e; if apk info -e '%1' >/dev/null 2>&1; then apk del '%1'; else printf 'Not managed by this installer; "
                              "no user packages removed.\\n'; exit 3; fi")
            .arg(owner);
    return QStringLiteral("set -e; apk --no-progress add --virtual '%1' '%2'; apk info -e '%2' >/dev/null").arg(owner, package);
}

}  // namespace hvai
