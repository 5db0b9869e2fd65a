#include "App/Build/DebPackage.h"

#include "App/Build/BuildFiles.h"
#include "App/Build/OutputNaming.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace fw::build {

namespace {

const QString kDomain = QStringLiteral("Compiler");
constexpr qint64 kFileLimit = 67108864;
constexpr qint64 kTotalLimit = 134217728;

bool fault(Error* e, qint64 code, const QString& message) { return fail(e, kDomain, code, message); }

// Every entry below folder that is not a folder (links inside are listed,
// not entered; folder itself may be a link), relative to it. A folder that
// cannot be listed fails with the file system's error: its files would be
// missing from the package.
bool filesBelow(const QString& folder, QStringList* found, Error* error) {
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    return Files::walk(resolved.isEmpty() ? folder : resolved, [&](const Files::WalkEntry& e) {
        if (!e.relativePath.isEmpty() && !e.isDirectory) *found << e.relativePath;
        return Files::WalkAction::Continue;
    }, error);
}

QString clashMessage() {
    return QStringLiteral("资源重复、目录与文件冲突、路径过长或超过打包限制（单文件 64 MB / 总计 128 MB）");
}

// One ustar archive built in memory: a "./" entry first, folder entries
// for every folder on a file's path before the file.
class Tar {
public:
    Tar() { addEntry("./", '5', 0755, {}); folders_.insert("."); }

    bool hasFolder(const QString& path) const { return folders_.contains(trim(path)); }

    void addFile(const QString& path, const QByteArray& content, int mode) {
        const QStringList parts = path.split('/');
        QString prefix = parts.first();
        for (qsizetype i = 1; i + 1 < parts.size(); ++i) {
            prefix += "/" + parts[i];
            if (!folders_.contains(prefix)) {
                folders_.insert(prefix);
                addEntry(prefix, '5', 0755, {});
            }
        }
        addEntry(path, '0', mode, content);
    }

    QByteArray finish() {
        data_.append(QByteArray(1024, '\0'));
        return data_;
    }

private:
    static QString trim(const QString& p) { return p.endsWith('/') && p.size() > 1 ? p.chopped(1) : p; }

    static void octal(char* field, int digits, quint64 value) {
        for (int i = digits - 1; i >= 0; --i) {
            field[i] = char('0' + (value & 7));
            value >>= 3;
        }
        field[digits] = '\0';
    }

    void addEntry(const QString& path, char type, int mode, const QByteArray& content) {
        char h[512];
        std::memset(h, 0, sizeof h);
        const QByteArray full = path.toUtf8();
        if (full.size() > 100) {
            const qsizetype slash = full.lastIndexOf('/');
            const QByteArray name = full.mid(slash + 1), parent = full.left(slash);
            std::memcpy(h, name.constData(), size_t(qMin<qsizetype>(name.size(), 100)));
            std::memcpy(h + 345, parent.constData(), size_t(qMin<qsizetype>(parent.size(), 155)));
        } else {
            std::memcpy(h, full.constData(), size_t(full.size()));
        }
        octal(h + 100, 7, quint64(mode));
        octal(h + 108, 7, 0);
        octal(h + 116, 7, 0);
        octal(h + 124, 11, type == '5' ? 0 : quint64(content.size()));
        octal(h + 136, 11, 0);
        h[156] = type;
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memcpy(h + 265, "root", 4);
        std::memcpy(h + 297, "wheel", 5);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        octal(h + 148, 6, sum);
        h[155] = ' ';
        data_.append(h, 512);
        if (type == '0') {
            data_.append(content);
            const qsizetype pad = (512 - content.size() % 512) % 512;
            data_.append(QByteArray(pad, '\0'));
        }
    }

    QByteArray data_;
    QSet<QString> folders_;
};

la_ssize_t appendToBuffer(struct archive*, void* buffer, const void* data, size_t length) {
    static_cast<QByteArray*>(buffer)->append(static_cast<const char*>(data), qsizetype(length));
    return la_ssize_t(length);
}

bool gzip(const QByteArray& tar, QByteArray* out) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
    if (!a) return false;
    if (archive_write_set_format_raw(a.get()) != ARCHIVE_OK) return false;
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) return false;
    if (archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK)
        return false;
    // Best effort: no time stamp in the gzip header, so equal inputs give equal packages.
    archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
    if (archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK) return false;
    if (archive_write_open(a.get(), out, nullptr, appendToBuffer, nullptr) != ARCHIVE_OK) return false;
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                           archive_entry_free);
    archive_entry_set_pathname(e.get(), "archive.tar");
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), tar.size());
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return false;
    for (qsizetype off = 0; off < tar.size(); off += 65536) {
        const qsizetype n = qMin<qsizetype>(65536, tar.size() - off);
        if (archive_write_data(a.get(), tar.constData() + off, size_t(n)) != n) return false;
    }
    return archive_write_close(a.get()) == ARCHIVE_OK;
}

void arMember(QByteArray& ar, const char* name, const QByteArray& data) {
    QByteArray header(60, ' ');
    auto put = [&](int off, const QByteArray& text) { header.replace(off, text.size(), text); };
    put(0, name);
    put(16, "0");
    put(28, "0");
    put(34, "0");
    put(40, "644");
    put(48, QByteArray::number(data.size()));
    put(58, "`\n");
    ar.append(header);
    ar.append(data);
    if (data.size() % 2) ar.append('\n');
}

bool validProductName(const QString& name) {
    static const QString allowed =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-.");
    if (name.isEmpty() || name.size() > 64) return false;
    for (QChar c : name)
        if (!allowed.contains(c)) return false;
    return true;
}

struct Resource { QString source; QString destination; };

bool hasDotDot(const QString& p) { return p.split('/').contains(QStringLiteral("..")); }

}  // namespace

QString FWKPackageScheme(const QVariantMap& options, const QString& controlText) {
    const QString scheme = Str(options, "packageScheme");
    if (FWKIsPackageScheme(scheme)) return scheme;
    for (const QString& line : controlText.split('\n')) {
        const QStringList parts = line.split(':');
        if (parts.size() != 2 || parts[0].compare("Architecture", Qt::CaseInsensitive) != 0) continue;
        QString value = parts[1];
        while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t')) value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t')) value.chop(1);
        if (value == "iphoneos-arm") return "rootful";
        if (value == "iphoneos-arm64e") return "roothide";
    }
    return "rootless";
}

QString FWKControlForScheme(const QString& controlText, const QString& scheme) {
    QString text = controlText;
    text.replace("\r\n", "\n").replace('\r', '\n');
    QStringList kept;
    for (const QString& line : text.split('\n')) {
        if (line.isEmpty() || line.toLower().startsWith("architecture:")) continue;
        kept << line;
    }
    kept << "Architecture: " + FWKSchemeArchitecture(scheme);
    return kept.join('\n') + "\n";
}

QString FWKControlWithVersion(const QString& controlText, const QString& version) {
    if (version.isEmpty()) return controlText;
    QString text = controlText;
    text.replace("\r\n", "\n").replace('\r', '\n');
    QStringList lines = text.split('\n');
    bool replaced = false;
    for (QString& line : lines)
        if (line.toLower().startsWith("version:")) {
            line = "Version: " + version;
            replaced = true;
        }
    if (!replaced) {
        while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        lines << "Version: " + version;
    }
    return lines.join('\n') + (lines.last().isEmpty() ? "" : "\n");
}

QByteArray FWKDebPackageWithResources(const QByteArray& library, const QString& productName,
                                      const QByteArray& filterList, const QString& controlText,
                                      const QString& projectRoot, const QVariantMap& options,
                                      Error* error, QStringList* maintainerScripts) {
    if (maintainerScripts) maintainerScripts->clear();
    if (library.isEmpty() || !validProductName(productName)) {
        fault(error, 1, QStringLiteral("包名或产物无效"));
        return {};
    }
    QVariant filter = PlistRead(filterList);
    if (Dict(Dict(filter), "Filter").isEmpty()) {
        fault(error, 2, QStringLiteral("过滤 plist 需要非空的 Filter 字典"));
        return {};
    }

    QString control = controlText;
    control.replace("\r\n", "\n");
    QVariantMap fields;
    for (const QString& line : control.split('\n')) {
        if (!line.contains(':') || line.startsWith(' ') || line.startsWith('\t')) continue;
        const qsizetype colon = line.indexOf(':');
        QString value = line.mid(colon + 1);
        while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t')) value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t')) value.chop(1);
        fields[line.left(colon).toLower()] = value;
    }
    for (const char* required : {"package", "version", "architecture", "maintainer", "description"}) {
        if (fields.value(required).toString().isEmpty()) {
            fault(error, 3, QStringLiteral("control 缺少字段：") + required);
            return {};
        }
    }
    const QString architecture = fields.value("architecture").toString();
    if (architecture != "iphoneos-arm64" && architecture != "iphoneos-arm" &&
        architecture != "iphoneos-arm64e") {
        fault(error, 4, QStringLiteral("Architecture 需为 iphoneos-arm64（无根）、iphoneos-arm（有根）或 iphoneos-arm64e（隐根）"));
        return {};
    }
    if (!control.endsWith('\n')) control += '\n';

    Tar controlTar, dataTar;
    controlTar.addFile("./control", control.toUtf8(), 0644);
    const bool rootless = architecture == "iphoneos-arm64";
    const QString prefix = rootless ? "./var/jb/" : "./";
    const QString libraryFolder = prefix + "Library/MobileSubstrate/DynamicLibraries/";
    QSet<QString> dataFiles, controlFiles;
    const QString libraryPath = libraryFolder + productName + ".dylib";
    const QString filterPath = libraryFolder + productName + ".plist";
    dataTar.addFile(libraryPath, library, 0755);
    dataTar.addFile(filterPath, filterList, 0644);
    dataFiles << libraryPath << filterPath;

    // Resources: the project's layout folder, then the options' list.
    QList<Resource> resources;
    const QDir root(projectRoot);
    if (!projectRoot.isEmpty() && QFileInfo(root.filePath("layout")).isDir()) {
        QStringList found;
        if (!filesBelow(root.filePath("layout"), &found, error)) return {};
        found.sort();
        for (const QString& rel : found) resources << Resource{"layout/" + rel, rel};
    }
    const QVariant listed = options.value("resources");
    if (listed.isValid() && !listed.isNull()) {
        if (listed.typeId() != QMetaType::QVariantList) {
            fault(error, 6, QStringLiteral("resources 应为 source/destination 对象数组"));
            return {};
        }
        for (const QVariant& element : listed.toList()) {
            const QVariantMap r = element.toMap();
            if (element.typeId() != QMetaType::QVariantMap || !IsString(r.value("source")) ||
                !IsString(r.value("destination"))) {
                fault(error, 6, QStringLiteral("资源需明确 source 和 destination"));
                return {};
            }
            const QString source = r.value("source").toString(), destination = r.value("destination").toString();
            const QFileInfo info(root.filePath(source));
            if (projectRoot.isEmpty() || (!info.exists() && !info.isSymLink())) {
                fault(error, 6, QStringLiteral("资源不存在：") + source);
                return {};
            }
            if (info.isDir() && !info.isSymLink()) {
                QStringList found;
                if (!filesBelow(info.filePath(), &found, error)) return {};
                found.sort();
                for (const QString& rel : found)
                    resources << Resource{QDir::cleanPath(source + "/" + rel),
                                          QDir::cleanPath(destination + "/" + rel)};
            } else {
                resources << Resource{source, destination};
            }
        }
    }

    static const QStringList maintainerFiles = {"preinst", "postinst", "prerm", "postrm",
                                                "extrainst_", "config", "triggers", "conffiles"};
    const QString resolvedRoot = projectRoot.isEmpty() ? QString() : QFileInfo(projectRoot).canonicalFilePath();
    qint64 total = 0;
    for (const Resource& r : resources) {
        const QString sourcePath = root.filePath(r.source);
        QFileInfo info(sourcePath);
        const QString resolved = info.canonicalFilePath();
        struct stat st {};
        const bool regular = ::lstat(QFile::encodeName(sourcePath).constData(), &st) == 0 && S_ISREG(st.st_mode);
        if (projectRoot.isEmpty() || r.source.startsWith('/') || r.destination.startsWith('/') ||
            hasDotDot(r.source) || hasDotDot(r.destination) || r.destination.isEmpty() ||
            resolvedRoot.isEmpty() || !resolved.startsWith(resolvedRoot + "/") || !regular) {
            fault(error, 6, QStringLiteral("资源路径含链接、特殊文件或超出项目"));
            return {};
        }
        QString destination = r.destination;
        if (destination == "DEBIAN/control") continue;
        const bool maintainer = destination.startsWith("DEBIAN/");
        QString packagePath;
        if (maintainer) {
            const QString name = destination.mid(7);
            if (!maintainerFiles.contains(name)) {
                fault(error, 6, QStringLiteral("DEBIAN 中含未支持的维护文件"));
                return {};
            }
            packagePath = "./" + name;
        } else {
            if (destination.startsWith("var/jb/")) destination = destination.mid(7);
            packagePath = prefix + destination;
        }
        Tar& tar = maintainer ? controlTar : dataTar;
        QSet<QString>& taken = maintainer ? controlFiles : dataFiles;
        bool clash = tar.hasFolder(packagePath) || taken.contains(packagePath);
        const QStringList parts = packagePath.split('/');
        QString parent = parts.first();
        for (qsizetype i = 1; i + 1 < parts.size() && !clash; ++i) {
            parent += "/" + parts[i];
            clash = taken.contains(parent);
        }
        // Every folder on the path gets an entry of its own, whose name field
        // holds its last component: a component over 100 bytes cannot be stored.
        for (const QString& component : parts)
            if (component.toUtf8().size() > 100) clash = true;
        const qint64 size = st.st_size;
        const qsizetype slash = packagePath.lastIndexOf('/');
        if (clash || size > kFileLimit || total + size > kTotalLimit ||
            packagePath.mid(slash + 1).toUtf8().size() > 100 || packagePath.left(slash).toUtf8().size() > 154) {
            fault(error, 6, clashMessage());
            return {};
        }
        total += size;
        taken.insert(packagePath);
        bool ok = false;
        const QByteArray bytes = ReadFileBytes(sourcePath, &ok, error);
        if (!ok) return {};
        const int mode = maintainer || (st.st_mode & 0111) ? 0755 : 0644;
        tar.addFile(packagePath, bytes, mode);
        // The package manager runs these as root on install and removal.
        static const QStringList scripts = {"preinst", "postinst", "prerm", "postrm", "extrainst_", "config"};
        if (maintainer && maintainerScripts && scripts.contains(packagePath.mid(2))) maintainerScripts->append(packagePath.mid(2));
    }

    QByteArray controlGz, dataGz;
    if (!gzip(controlTar.finish(), &controlGz) || !gzip(dataTar.finish(), &dataGz)) {
        fault(error, 7, QStringLiteral("DEB gzip 压缩失败，未生成安装包"));
        return {};
    }
    QByteArray ar("!<arch>\n");
    arMember(ar, "debian-binary", "2.0\n");
    arMember(ar, "control.tar.gz", controlGz);
    arMember(ar, "data.tar.gz", dataGz);
    return ar;
}

QByteArray FWKDebPackageForProject(const QByteArray& library, const QString& productName,
                                   const QString& targetBundleID, const QString& scheme,
                                   const QString& projectRoot, const QVariantMap& options,
                                   Error* error, QStringList* maintainerScripts) {
    const QString control = QStringLiteral(
        "Package: local.quillfold.%1\nName: %2\nVersion: 1.0.0\nArchitecture: iphoneos-arm64\n"
        "Maintainer: Quillfold\nSection: Tweaks\nDepends: mobilesubstrate, firmware (>= 15.0)\n"
        "Description: Built locally by Quillfold\n").arg(productName.toLower(), productName);
    const QString bundle = targetBundleID.isEmpty() ? QStringLiteral("com.example.target") : targetBundleID;
    const QByteArray filter = PlistWrite(QVariantMap{{"Filter", QVariantMap{{"Bundles", QVariantList{bundle}}}}});
    return FWKDebPackageWithResources(library, productName, filter, FWKControlForScheme(control, scheme),
                                      projectRoot, options, error, maintainerScripts);
}

QByteArray FWKDebPackageForScheme(const QByteArray& library, const QString& productName,
                                  const QString& targetBundleID, const QString& scheme, Error* error) {
    return FWKDebPackageForProject(library, productName, targetBundleID, scheme, QString(), {}, error);
}

QByteArray FWKDebPackage(const QByteArray& library, const QString& productName,
                         const QString& targetBundleID, Error* error) {
    return FWKDebPackageForScheme(library, productName, targetBundleID, "rootless", error);
}

QByteArray FWKDebPackageWithMetadata(const QByteArray& library, const QString& productName,
                                     const QByteArray& filterList, const QString& controlText,
                                     Error* error) {
    return FWKDebPackageWithResources(library, productName, filterList, controlText, QString(), {}, error);
}

}  // namespace fw::build
