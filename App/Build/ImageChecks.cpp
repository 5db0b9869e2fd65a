#include "App/Build/ImageChecks.h"

#include "App/Build/BuildFiles.h"
#include "Platform/Foundation/Records.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStringDecoder>

#include <cstring>

namespace fw::build {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t be64(const unsigned char* p) {
    return uint64_t(FWKSigBE32(p)) << 32 | FWKSigBE32(p + 4);
}

constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuArm64 = 0x0100000C;
constexpr uint32_t kDylib = 6;
constexpr uint32_t kCodeSignature = 0x1D;

// Header rules shared by both checks: a 64-bit arm64 dynamic library whose
// load commands fit the file.
bool headerOK(const unsigned char* d, uint64_t size, uint32_t* ncmds, uint32_t* sizeofcmds) {
    if (le32(d) != kMagic64 || le32(d + 4) != kCpuArm64 || le32(d + 12) != kDylib) return false;
    *ncmds = le32(d + 16);
    *sizeofcmds = le32(d + 20);
    if (*sizeofcmds > size - 32) return false;
    return *ncmds <= *sizeofcmds / 8;
}

bool sigFail(Error* e, const char* message) {
    return fail(e, QStringLiteral("Lumbra.Signature"), 1, QString::fromUtf8(message));
}
bool hideFail(Error* e, const char* message) {
    return fail(e, QStringLiteral("Compiler"), 8, QString::fromUtf8(message));
}

}  // namespace

QString FWKSchemeRpath(const QString& scheme) {
    if (scheme == "rootless") return "/var/jb/Library/Frameworks";
    if (scheme == "roothide") return "@loader_path/.jbroot/Library/Frameworks";
    return "/Library/Frameworks";
}

QString FWKSchemeInstallName(const QString& scheme, const QString& productName) {
    if (scheme == "roothide")
        return QStringLiteral("@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/%1.dylib")
            .arg(productName);
    return QStringLiteral("@rpath/%1.dylib").arg(productName);
}

QStringList FWKPackageLinkArguments(const QStringList& linkArguments, const QString& scheme,
                                    const QString& vendorFrameworksFolder,
                                    const QString& productName) {
    QStringList args = linkArguments;
    const QString roothide = QDir(vendorFrameworksFolder).filePath("roothide");
    for (qsizetype i = args.size() - 2; i >= 0; --i) {
        if ((args[i] == "-F" || args[i] == "-L") && args[i + 1] == roothide) args.remove(i, 2);
    }
    if (scheme == "roothide") {
        qsizetype at = args.indexOf("-F");
        if (at < 0) at = args.indexOf("-adhoc_codesign");
        if (at < 0) at = args.size();
        args.insert(at, roothide);
        args.insert(at, "-L");
        args.insert(at, roothide);
        args.insert(at, "-F");
    }
    args.removeAll("-no_adhoc_codesign");
    // The values are replaced before signing is ensured, so a trailing
    // "-rpath" or "-install_name" never swallows the appended flag.
    qsizetype r = args.indexOf("-rpath");
    if (r >= 0 && r + 1 < args.size()) args[r + 1] = FWKSchemeRpath(scheme);
    qsizetype n = args.indexOf("-install_name");
    if (n >= 0 && n + 1 < args.size()) args[n + 1] = FWKSchemeInstallName(scheme, productName);
    if (!args.contains("-adhoc_codesign")) args << "-adhoc_codesign";
    return args;
}

uint32_t FWKSigBE32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool FWKValidateDylibSignature(const QByteArray& image, Error* error) {
    const auto* d = reinterpret_cast<const unsigned char*>(image.constData());
    const uint64_t size = uint64_t(image.size());
    if (size < 32) return sigFail(error, "动态库 Mach-O 头不完整");
    uint32_t ncmds = 0, sizeofcmds = 0;
    if (!headerOK(d, size, &ncmds, &sizeofcmds)) return sigFail(error, "动态库 Mach-O 头无效");

    const uint64_t end = 32 + uint64_t(sizeofcmds);
    uint64_t off = 32;
    bool haveSig = false;
    uint64_t sigOff = 0, sigSize = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (end - off < 8) return sigFail(error, "动态库加载命令被截断");
        uint32_t cmd = le32(d + off), cmdsize = le32(d + off + 4);
        if (cmdsize < 8 || cmdsize % 8 != 0 || cmdsize > end - off)
            return sigFail(error, "动态库加载命令长度无效");
        if (cmd == kCodeSignature) {
            if (haveSig || cmdsize != 16) return sigFail(error, "动态库签名命令重复或无效");
            haveSig = true;
            sigOff = le32(d + off + 8);
            sigSize = le32(d + off + 12);
        }
        off += cmdsize;
    }
    if (off != end) return sigFail(error, "动态库加载命令数量不一致");
    if (!haveSig) return sigFail(error, "动态库缺少 ad-hoc 签名，已停止导出和打包");
    if (sigOff < end || sigOff > size || sigSize < 12 || sigSize > size - sigOff)
        return sigFail(error, "动态库签名范围无效");

    const unsigned char* sb = d + sigOff;
    const uint64_t sbLen = FWKSigBE32(sb + 4), count = FWKSigBE32(sb + 8);
    if (FWKSigBE32(sb) != 0xFADE0CC0 || sbLen < 12 || sbLen > sigSize || count > (sbLen - 12) / 8)
        return sigFail(error, "动态库签名 SuperBlob 无效");

    int primaries = 0, examined = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = sb + 12 + 8 * i;
        uint32_t type = FWKSigBE32(entry);
        uint64_t blobOff = FWKSigBE32(entry + 4);
        if (blobOff < 12 + 8 * count || blobOff > sbLen || sbLen - blobOff < 8)
            return sigFail(error, "动态库签名子块偏移无效");
        const unsigned char* blob = sb + blobOff;
        uint64_t blobLen = FWKSigBE32(blob + 4);
        if (blobLen < 8 || blobLen > sbLen - blobOff) return sigFail(error, "动态库签名子块被截断");
        if (type != 0 && (type < 0x1000 || type > 0x1004)) continue;
        if (type == 0 && ++primaries > 1) return sigFail(error, "动态库主 CodeDirectory 重复");
        if (blobLen < 44 || FWKSigBE32(blob) != 0xFADE0C02)
            return sigFail(error, "动态库 CodeDirectory 无效");
        uint32_t version = FWKSigBE32(blob + 8), flags = FWKSigBE32(blob + 12);
        if (!(flags & 0x2) || version <= 0x20000 || version > 0x20600)
            return sigFail(error, "动态库不是受支持的 ad-hoc 签名");
        if (version >= 0x20100 && (blobLen < 48 || FWKSigBE32(blob + 44) != 0))
            return sigFail(error, "动态库签名包含不支持的 scatter 布局");
        uint64_t codeLimit = FWKSigBE32(blob + 32);
        if (version >= 0x20300) {
            if (blobLen < 64) return sigFail(error, "动态库扩展 CodeDirectory 被截断");
            uint64_t limit64 = be64(blob + 56);
            if (limit64 != 0) codeLimit = limit64;
        }
        const unsigned hashSize = blob[36], hashType = blob[37], pageShift = blob[39];
        if (hashSize != 32 || hashType != 2 || pageShift == 0 || pageShift > 20)
            return sigFail(error, "动态库签名哈希算法或页大小不受支持");
        const uint64_t hashOff = FWKSigBE32(blob + 16);
        const uint64_t nSpecial = FWKSigBE32(blob + 24), nCode = FWKSigBE32(blob + 28);
        const uint64_t page = uint64_t(1) << pageShift;
        if (codeLimit != sigOff || nCode != (codeLimit + page - 1) / page || hashOff < 44 ||
            hashOff > blobLen || (hashOff - 44) / 32 < nSpecial ||
            (blobLen - hashOff) / 32 < nCode)
            return sigFail(error, "动态库签名覆盖范围或哈希表无效");
        for (uint64_t n = 0; n < nCode; ++n) {
            uint64_t start = n * page;
            uint64_t len = std::min(page, codeLimit - start);
            QByteArray digest = QCryptographicHash::hash(
                QByteArrayView(d + start, qsizetype(len)), QCryptographicHash::Sha256);
            if (std::memcmp(digest.constData(), blob + hashOff + 32 * n, 32) != 0)
                return sigFail(error, "动态库签名页哈希不匹配，文件可能在签名后被修改");
        }
        ++examined;
    }
    if (primaries != 1 || examined < 1) return sigFail(error, "动态库缺少主 CodeDirectory");
    return true;
}

bool FWKNativeRootHideImage(const QByteArray& image, Error* error) {
    const auto* d = reinterpret_cast<const unsigned char*>(image.constData());
    const uint64_t size = uint64_t(image.size());
    if (size < 32) return hideFail(error, "隐根产物不是完整的 Mach-O");
    uint32_t ncmds = 0, sizeofcmds = 0;
    if (!headerOK(d, size, &ncmds, &sizeofcmds)) return hideFail(error, "隐根产物的 Mach-O 头无效");
    const uint64_t end = 32 + uint64_t(sizeofcmds);
    uint64_t off = 32;
    bool signature = false, adapted = false;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (end - off < 8) return hideFail(error, "隐根加载命令被截断");
        const unsigned char* c = d + off;
        uint32_t cmd = le32(c), cmdsize = le32(c + 4);
        if (cmdsize < 8 || cmdsize > end - off) return hideFail(error, "隐根加载命令长度无效");
        if (cmd == kCodeSignature) {
            if (cmdsize < 16) return hideFail(error, "隐根签名记录无效");
            uint64_t so = le32(c + 8), ss = le32(c + 12);
            signature = ss >= 12 && so >= end && so <= size && ss <= size - so;
        }
        uint32_t minimum = 0;
        switch (cmd) {
        case 0xC: case 0xD: case 0x80000018: case 0x8000001F: case 0x80000023: minimum = 24; break;
        case 0x8000001C: minimum = 12; break;
        default: break;
        }
        if (minimum) {
            if (cmdsize < minimum) return hideFail(error, "隐根加载路径记录无效");
            uint32_t pathOff = le32(c + 8);
            if (pathOff < minimum || pathOff >= cmdsize) return hideFail(error, "隐根加载路径偏移无效");
            const char* p = reinterpret_cast<const char*>(c + pathOff);
            const void* zero = std::memchr(p, 0, cmdsize - pathOff);
            if (!zero) return hideFail(error, "隐根加载路径未终止");
            QByteArray raw(p, static_cast<const char*>(zero) - p);
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString path = utf8.decode(raw);
            if (utf8.hasError()) return hideFail(error, "隐根加载路径不是 UTF-8");
            if (path.contains("/var/jb/") || path == "/var/jb")
                return hideFail(error, "隐根产物仍引用 /var/jb，请使用隐根版本的第三方库");
            if (path == "@rpath/CydiaSubstrate.framework/CydiaSubstrate" ||
                path == "/Library/Frameworks/CydiaSubstrate.framework/CydiaSubstrate" ||
                path == "/usr/lib/libsubstrate.dylib")
                return hideFail(error, "隐根 Substrate 链接路径未适配");
            if (cmd == 0xD) adapted = path.startsWith("@loader_path/.jbroot/");
        }
        off += cmdsize;
    }
    if (off != end) return hideFail(error, "隐根加载命令数量不一致");
    if (!adapted) return hideFail(error, "隐根 install_name 未适配");
    if (!signature) return hideFail(error, "隐根产物缺少 ad-hoc 签名");
    return true;
}

QString projectPath(const QString& projectRoot, const QVariant& relativePath) {
    if (!IsString(relativePath)) return {};
    QString rel = relativePath.toString();
    if (rel.startsWith('/')) return {};
    auto standardize = [](QString p) {
        if (p == "~" || p.startsWith("~/")) p = QDir::homePath() + p.mid(1);
        return QDir::cleanPath(p);
    };
    QString root = standardize(projectRoot);
    QString joined = standardize(projectRoot + "/" + rel);
    if (!joined.startsWith(root + "/")) return {};
    return joined;
}

}  // namespace fw::build
