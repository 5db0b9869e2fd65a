/*
 * Works out the build options and turns file name patterns into the names of the built files.
 * Options come from the project manifest, then the user defaults, then fixed values.
 * FWKOutputContext combines them with the control file and the build date into a map of template
 * values, and FWKOutputFilename expands a pattern with that map and checks the result. For several
 * package schemes, FWKVariantOutputFilename adjusts the map for each one and numbers names that
 * clash.
 */
#include "App/Build/OutputNaming.h"

#include "App/Build/BuildFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

namespace fw::build {

namespace {

const QString kDomain = QStringLiteral("OutputNaming");

const QStringList kCxxStandards = {
    "c++98", "gnu++98", "c++11", "gnu++11", "c++14", "gnu++14",
    "c++17", "gnu++17", "c++20", "gnu++20"};

// Serves both as the set of valid schemes and as the order in which packageSchemes is returned.
const QStringList kSchemeOrder = {"rootless", "rootful", "roothide"};

// A JSON null counts as not set, so it falls through to the next source.
bool present(const QVariant& v) { return v.isValid() && !v.isNull(); }

// Covers the C0 range, DEL and the C1 range.
bool isControl(QChar c) {
    ushort u = c.unicode();
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f);
}

// Keeps a value from adding a folder to the name: "1:2.0/b" becomes "1_2.0_b". Braces are left in
// place, and FWKOutputFilename then refuses the name.
QString sanitizeValue(const QString& value) {
    QString out = value;
    for (QChar& c : out)
        if (c == '/' || c == '\\' || c == ':' || isControl(c)) c = '_';
    return out;
}

QString trimSpacesAndBreaks(const QString& s) {
    auto strip = [](QChar c) { return c == ' ' || c == '\n' || c == '\r'; };
    qsizetype b = 0, e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    return s.mid(b, e - b);
}

}  // namespace

DefaultsLookup StandardDefaults() {
    return [](const QString& key) { return StandardUserDefault(key); };
}

bool FWKIsPackageScheme(const QString& scheme) { return kSchemeOrder.contains(scheme); }

// A scheme that is not known gets the rootless architecture.
QString FWKSchemeArchitecture(const QString& scheme) {
    if (scheme == "rootful") return "iphoneos-arm";
    if (scheme == "roothide") return "iphoneos-arm64e";
    return "iphoneos-arm64";
}

// The library is named after the product by default: that is the name its
// install name and its place in the package carry, so the file the build
// writes is the library the install name points at (a control Name such as
// "My Tweak" would name another file).
QString FWKDefaultOutputPattern(const QString& kind) {
    return kind == "deb" ? QStringLiteral("{name}_{version}_{platform}-{packageArch}")
                         : QStringLiteral("{product}");
}

// Starts from a copy of the manifest, so keys not handled here, such as name or packageVersion,
// pass through unchanged. An empty defaults function is allowed and acts as if no default were
// set.
QVariantMap FWKEffectiveBuildOptions(const QVariantMap& manifest, const DefaultsLookup& defaults) {
    auto userDefault = [&](const QString& key) { return defaults ? defaults(key) : QVariant(); };
    QVariantMap options = manifest;

    auto firstPresent = [&](const QString& key, const QString& defaultsKey,
                            const QVariant& fallback) {
        QVariant v = manifest.value(key);
        // An explicit false is present, so it wins over a user default of true.
        if (present(v)) return v;
        v = userDefault(defaultsKey);
        if (present(v)) return v;
        return fallback;
    };
    options["exportDylib"] = firstPresent("exportDylib", "TessaryExportDylib", true);
    options["package"] = firstPresent("package", "TessaryPackageEnabled", true);

    QVariant cxx = manifest.value("cxxStandard");
    if (!present(cxx)) cxx = userDefault("TessaryCxxStandard");
    // An unsupported value in the manifest goes straight to gnu++17; the user default is asked
    // only when the manifest sets nothing.
    options["cxxStandard"] = (IsString(cxx) && kCxxStandards.contains(cxx.toString()))
                                 ? cxx.toString() : QStringLiteral("gnu++17");

    QVariantList chosen;
    // The first source found is used whole, without merging. A list in the manifest wins even when
    // it is empty.
    if (manifest.value("packageSchemes").typeId() == QMetaType::QVariantList)
        chosen = manifest.value("packageSchemes").toList();
    else if (present(manifest.value("packageScheme")))
        chosen = {manifest.value("packageScheme")};
    else if (userDefault("TessaryPackageSchemes").typeId() == QMetaType::QVariantList)
        chosen = userDefault("TessaryPackageSchemes").toList();
    else
        chosen = {QStringLiteral("rootless")};

    // The main scheme is the first one as written, while the list below takes the fixed order.
    // From roothide, rootless the main scheme is roothide and the list is rootless, roothide.
    QString first = chosen.isEmpty() ? QString() : Str(chosen.first());
    options["packageScheme"] = FWKIsPackageScheme(first) ? first : QStringLiteral("rootless");
    QVariantList ordered;  // a JSON array, as every reader of the options expects
    // Looping over the known schemes drops unknown entries, and the break keeps a repeated one
    // from being added twice.
    for (const QString& scheme : kSchemeOrder)
        for (const QVariant& e : chosen)
            if (Str(e) == scheme) { ordered << scheme; break; }
    options["packageSchemes"] = ordered;

    for (const char* kind : {"deb", "dylib"}) {
        const QString key = QStringLiteral("outputPattern-") + kind;
        QVariant v = manifest.value(key);
        // An empty pattern in the manifest counts as not set.
        if (IsString(v) && !v.toString().isEmpty()) {
            options[key] = v.toString();
            continue;
        }
        QVariant d = userDefault(QStringLiteral("TessaryOutputPattern-") + kind);
        options[key] = IsString(d) ? d.toString() : FWKDefaultOutputPattern(kind);
    }
    return options;
}

// Returns keys in lower case, so callers must look them up that way. Continuation lines are
// removed before parsing, which leaves only the first line of a longer field.
QVariantMap FWKControlFields(const QString& controlText) {
    // Continuation lines belong to the field above them; names are matched
    // in any case, and a CRLF file's carriage returns are not part of a value.
    QStringList lines = controlText.split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) { return line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t')); });
    QVariantMap fields;
    const QVariantMap written = fwk::ControlFields(lines.join(QLatin1Char('\n')));
    for (auto it = written.cbegin(); it != written.cend(); ++it) fields.insert(it.key().toLower(), it.value().toString().trimmed());
    return fields;
}

// Collects the template values for the main scheme. The keys set here are the names a pattern may
// use; FWKOutputFilename refuses others.
QVariantMap FWKOutputContext(const QString& projectRoot, const QString& productName,
                             const QDateTime& buildDate, const DefaultsLookup& defaults) {
    QString control = ReadUTF8File(QDir(projectRoot).filePath("control"));
    QVariantMap manifest = ReadJSONObjectFile(QDir(projectRoot).filePath("Quillfold.json"));
    QVariantMap options = FWKEffectiveBuildOptions(manifest, defaults);
    QVariantMap fields = FWKControlFields(control);
    auto field = [&](const char* n) { return fields.value(n).toString(); };

    // Placeholder package details are used only when the control text is empty and packaging is
    // on; otherwise missing values read "unversioned" and "unpackaged".
    bool generated = control.isEmpty() && Flag(options.value("package"));
    QString scheme = Str(options, "packageScheme");
    if (!FWKIsPackageScheme(scheme)) scheme = "rootless";
    QString architecture = FWKSchemeArchitecture(scheme);
    QLocale posix(QLocale::C);
    QDateTime local = buildDate.toLocalTime();

    QVariantMap ctx;
    ctx["name"] = !field("name").isEmpty() ? field("name")
                  : IsString(options.value("name")) ? options.value("name").toString()
                                                    : productName;
    ctx["product"] = productName;
    // A version in the manifest takes precedence over the control file's, whereas the name above
    // prefers the control file.
    ctx["version"] = IsString(options.value("packageVersion")) && !Str(options, "packageVersion").isEmpty()
                         ? Str(options, "packageVersion")
                     : !field("version").isEmpty() ? field("version")
                     : generated ? QStringLiteral("1.0.0") : QStringLiteral("unversioned");
    ctx["platform"] = "iphoneos";
    // Keeps the part after the last hyphen, so iphoneos-arm64e gives arm64e.
    ctx["packageArch"] = architecture.mid(architecture.lastIndexOf('-') + 1);
    ctx["scheme"] = scheme;
    ctx["architecture"] = architecture;
    // This is the CPU architecture from the options and may differ from packageArch, which follows
    // the scheme.
    ctx["arch"] = Str(options, "cpuArchitecture") == "arm64e" ? "arm64e" : "arm64";
    ctx["date"] = posix.toString(local, QStringLiteral("yyyyMMdd"));
    ctx["time"] = posix.toString(local, QStringLiteral("HHmmss"));
    ctx["package"] = !field("package").isEmpty() ? field("package")
                     : generated ? "local.quillfold." + productName.toLower()
                                 : QStringLiteral("unpackaged");
    ctx["author"] = !field("author").isEmpty() ? field("author")
                    : !field("maintainer").isEmpty() ? field("maintainer")
                                                     : QStringLiteral("Unknown");
    return ctx;
}

QVariantMap FWKOutputContext(const QString& projectRoot, const QString& productName,
                             const QDateTime& buildDate) {
    return FWKOutputContext(projectRoot, productName, buildDate, StandardDefaults());
}

// Replaces just the values that depend on the scheme. The rest, including arch, date and time,
// stays the same for each package of a build.
QVariantMap FWKNamingContextForScheme(const QVariantMap& context, const QString& scheme) {
    QVariantMap ctx = context;
    QString arch = scheme == "rootful" ? "arm" : scheme == "roothide" ? "arm64e" : "arm64";
    ctx["platform"] = "iphoneos";
    ctx["packageArch"] = arch;
    ctx["scheme"] = scheme;
    ctx["architecture"] = QStringLiteral("iphoneos-%1").arg(arch);
    return ctx;
}

// Returns an empty string with error filled in on failure. The checks run on the expanded text, so
// they cover the pattern and the inserted values alike.
QString FWKOutputFilename(const QVariant& pattern, const QString& extension,
                          const QVariantMap& context, Error* error) {
    if (!IsString(pattern) || pattern.toString().isEmpty()) {
        fail(error, kDomain, 1, QStringLiteral("文件名模板不能为空"));
        return {};
    }
    QString result = pattern.toString();
    // Matches a pair of braces with at least one character between them; an empty pair is left
    // over and refused by the check below.
    static const QRegularExpression variable(QStringLiteral("\\{([^{}]+)\\}"));
    QList<QRegularExpressionMatch> matches;
    for (auto it = variable.globalMatch(result); it.hasNext();) matches << it.next();
    // Replacing from the back keeps earlier offsets valid. In "{name}_{version}" the second match
    // starts at 7 and is replaced first, so the one at 0 does not move. Inserted values are not
    // searched for variables again.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const auto& m = matches[i];
        QString name = m.captured(1);
        if (!context.contains(name)) {
            fail(error, kDomain, 1, QStringLiteral("未知模板参数：") + name);
            return {};
        }
        result.replace(m.capturedStart(0), m.capturedLength(0),
                       sanitizeValue(context.value(name).toString()));
    }
    for (QChar c : result) {
        if (c == '/' || c == '\\' || c == ':' || c == '{' || c == '}' || isControl(c)) {
            fail(error, kDomain, 1, QStringLiteral("文件名模板含路径字符、控制符或未配对的大括号"));
            return {};
        }
    }
    result = trimSpacesAndBreaks(result);
    const QString ending = "." + extension.toLower();
    // An extension already in the pattern is removed in any case, so "Foo.DEB" with deb ends as
    // "Foo.deb" and not with two endings.
    if (result.toLower().endsWith(ending)) result.chop(ending.size());
    // The limit counts UTF-8 bytes without the extension: 60 Chinese characters of three bytes
    // each just fit. A leading dot would make the file hidden.
    if (result.isEmpty() || result.startsWith('.') || result.toUtf8().size() > 180) {
        fail(error, kDomain, 1, QStringLiteral("文件名应为可见名称，且展开后不超过180个UTF-8字节"));
        return {};
    }
    return result + "." + extension;
}

// Replays the naming of the schemes in order until it reaches the target, so the result depends on
// the list. Calls for one build must pass the same list in the same order. If rootless and rootful
// both expand to Foo.deb, the first keeps it and the second gets Foo-2.deb.
QString FWKVariantOutputFilename(const QVariant& pattern, const QString& extension,
                                 const QVariantMap& context, const QStringList& schemes,
                                 const QString& targetScheme, Error* error) {
    QSet<QString> used;
    for (const QString& scheme : schemes) {
        QString name = FWKOutputFilename(pattern, extension,
                                         FWKNamingContextForScheme(context, scheme), error);
        if (name.isEmpty()) return {};
        // Names are compared in lower case because two that differ only in case are the same file
        // on a case-insensitive volume.
        if (used.contains(name.toLower())) {
            const QString stem = name.left(name.size() - extension.size() - 1);
            for (unsigned long n = 2;; ++n) {
                QString candidate = QStringLiteral("%1-%2.%3").arg(stem).arg(n).arg(extension);
                // Here the limit covers the whole name, with number and extension. It also ends
                // the loop, since the number keeps growing.
                if (candidate.toUtf8().size() > 190) {
                    fail(error, kDomain, 1, QStringLiteral("重名编号后的文件名过长"));
                    return {};
                }
                if (!used.contains(candidate.toLower())) { name = candidate; break; }
            }
        }
        used.insert(name.toLower());
        if (scheme == targetScheme) return name;
    }
    // Reached when the target is not in the list, which includes an empty list.
    fail(error, kDomain, 1, QStringLiteral("构建包类型未包含当前目标"));
    return {};
}

}  // namespace fw::build
