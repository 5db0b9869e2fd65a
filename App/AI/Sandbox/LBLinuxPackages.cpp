/*
 * Keeps a fixed table of tools and turns one row's identifier into the shell script that installs
 * or removes it. The identifier finds the row, the row's package name gives the owner name, and
 * both names go into the script. An install builds a tiny owner package that depends on the real
 * one, and a removal looks for that owner before it touches anything. Nothing is run here; callers
 * receive text.
 */
#include "App/AI/Sandbox/LBLinuxPackages.h"

namespace hvai {

const QVariantList& LBLinuxPackages() {
    // Built once on the first call and never freed, so the returned reference stays valid until
    // the process ends.
    static const QVariantList& rows = *new QVariantList([] {
        // Identifiers keep the names the installer has always stored (user
        // defaults list them); the package is Debian's.
        const char* table[][5] = {
            {"python3", "python3", "Python 3", "脚本与自动化", "/usr/bin/python3"},
            {"py3-pip", "python3-pip", "pip", "Python 包管理", "/usr/bin/pip3"},
            {"nodejs", "nodejs", "Node.js", "JavaScript 运行时", "/usr/bin/node"},
            {"npm", "npm", "npm", "Node.js 包管理", "/usr/bin/npm"},
            {"git", "git", "Git", "版本管理", "/usr/bin/git"},
            {"curl", "curl", "curl", "HTTP 请求与下载", "/usr/bin/curl"},
            {"wget", "wget", "wget", "下载工具（完整 GNU 版）", "/usr/bin/wget"},
            {"bash", "bash", "Bash", "Shell 脚本", "/bin/bash"},
            {"make", "make", "Make", "构建任务", "/usr/bin/make"},
            {"patch", "patch", "Patch", "源码补丁", "/usr/bin/patch"},
            {"file", "file", "File", "识别二进制文件类型", "/usr/bin/file"},
            {"binutils", "binutils", "Binutils", "readelf · objdump · nm", "/usr/bin/readelf"},
            {"llvm19", "llvm-14", "LLVM 14", "反汇编与对象文件分析", "/usr/bin/llvm-objdump-14"},
            {"dpkg", "dpkg", "dpkg", "DEB 包管理与提取", "/usr/bin/dpkg"},
            {"libplist-util", "libplist-utils", "Plist 工具", "plistutil 格式转换", "/usr/bin/plistutil"},
            {"zip", "zip", "ZIP", "创建 ZIP 压缩包", "/usr/bin/zip"},
            {"unzip", "unzip", "Unzip", "解压 ZIP（完整工具）", "/usr/bin/unzip"},
            {"xz", "xz-utils", "XZ", "XZ / LZMA 压缩", "/usr/bin/xz"},
            {"tar", "tar", "GNU Tar", "归档与提取", "/bin/tar"},
            {"jq", "jq", "jq", "JSON 查询与处理", "/usr/bin/jq"},
            {"ripgrep", "ripgrep", "Ripgrep", "快速文本检索 rg", "/usr/bin/rg"},
            {"openssl", "openssl", "OpenSSL", "证书、摘要与编码分析", "/usr/bin/openssl"},
        };
        QVariantList out;
        // The id comes from the first column and the package from the second, and they can differ:
        // the xz row gives id "apk:xz" but package "xz-utils".
        for (const auto& r : table)
            out << QVariantMap{{QStringLiteral("id"), QStringLiteral("apk:") + QString::fromUtf8(r[0])},
                               {QStringLiteral("package"), QString::fromUtf8(r[1])},
                               {QStringLiteral("title"), QString::fromUtf8(r[2])},
                               {QStringLiteral("detail"), QString::fromUtf8(r[3])},
                               {QStringLiteral("path"), QString::fromUtf8(r[4])}};
        return out;
    }());
    return rows;
}

// Exact match on the whole id, prefix included: "apk:git" finds a row, "git" finds none.
std::optional<QVariantMap> LBLinuxPackage(const QString& identifier) {
    for (const QVariant& row : LBLinuxPackages())
        if (row.toMap().value(QStringLiteral("id")).toString() == identifier) return row.toMap();
    return std::nullopt;
}

// Install and removal must derive the same name. With another prefix, owners already installed
// would no longer be found and their removal would stop at exit 3.
QString LBLinuxPackageOwner(const QString& package) { return QStringLiteral("lumbra-item-") + package; }

std::optional<QString> LBLinuxPackageCommand(const QString& identifier, bool removing) {
    const std::optional<QVariantMap> row = LBLinuxPackage(identifier);
    if (!row) return std::nullopt;
    const QString package = row->value(QStringLiteral("package")).toString();
    // grep -x wants the whole status line, so a package that was removed but left its
    // configuration behind counts as absent.
    const QString owner = LBLinuxPackageOwner(package);
    // Full paths: the root's shell prefers its own small dpkg applets.
    const QString installed = QStringLiteral("/usr/bin/dpkg-query -W -f='${Status}\\n' '%1' 2>/dev/null | grep -qx 'install ok installed'");
    // The test asks for the owner, not the tool: a tool that came from elsewhere has no owner
    // here, so the script removes nothing and exits with 3.
    if (removing)
        return QStringLiteral("set -e; export DEBIAN_FRONTEND=noninteractive; if %1; then apt-get remove -y -q --autoremove '%2'; "
                              "else printf '此工具不是由本页安装的，没有移除任何软件包。\\n'; exit 3; fi")
            .arg(installed.arg(owner), owner);
    // The owner is a package of its own that depends on the row's package:
    // apt marks what it pulls in as automatic, and removing the owner with
    // --autoremove takes back exactly that, never a package the user chose.
    return QStringLiteral("set -e; export DEBIAN_FRONTEND=noninteractive; o=/tmp/%1; rm -rf \"$o\" \"$o.deb\"; mkdir -p \"$o/DEBIAN\"; "
                          "printf 'Package: %1\\nVersion: 1\\nArchitecture: all\\nMaintainer: Lumbra <root@localhost>\\nDepends: %2\\n"
                          "Description: %2 from the tools page\\n' > \"$o/DEBIAN/control\"; /usr/bin/dpkg-deb -b \"$o\" \"$o.deb\" >/dev/null; "
                          "rm -rf \"$o\"; apt-get update -q; apt-get install -y -q \"$o.deb\"; rm -f \"$o.deb\"; %3")
        .arg(owner, package, installed.arg(package));
}

}  // namespace hvai
