// The stages of one build, in order, on the build's background task:
// inputs, provenance, log, tool environment, Logos, SDK, names, commands,
// image checks, packages and results.

#include "App/Build/BuildCommands.h"
#include "App/Build/BuildContext.h"
#include "App/Build/BuildFiles.h"
#include "App/Build/DebPackage.h"
#include "App/Build/ImageChecks.h"
#include "App/Build/ObjectCache.h"
#include "App/Build/OutputNaming.h"
#include "App/Build/ReleaseSymbols.h"
#include "App/Build/SDKPreparation.h"
#include "App/Build/ToolRunner.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectSourceList.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Records.h"
#include "Platform/ToolSession/ToolSession.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>

#include <dlfcn.h>

namespace fw::build {

namespace {

// The source that is built when neither a file nor a project was imported. It is a complete
// Objective-C class, so the stages have something to compile and link.
const char* kSmoke =
    "#import <Foundation/Foundation.h>\n@interface MobileSmoke : NSObject\n-(NSString*)message;\n@end\n"
    "@implementation MobileSmoke\n-(NSString*)message { return @\"Built inside iOS\"; }\n@end\n";

// The bytes live in a temporary, so constData() on the result is valid only until the end of the
// statement. The log calls use it within their own argument list.
QByteArray u8(const QString& s) { return s.toUtf8(); }

// Local time with its UTC offset. The sign is taken from the offset and the digits from its
// absolute value: -12600 seconds are 210 minutes, giving 3 and 30, so "-0330". Dividing the
// negative number would put a minus sign into both parts.
QString dateText() {
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc();
    const int a = std::abs(offset) / 60;
    return QLocale(QLocale::C).toString(now, QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" %1%2%3").arg(offset < 0 ? '-' : '+').arg(a / 60, 2, 10, QChar('0')).arg(a % 60, 2, 10, QChar('0'));
}

// Reads the first 16 bytes without a length check, so the caller must pass at least that many;
// results() asks for 32. The magic is kept as a 64-bit number because 0xfeedfacf, 4277009103,
// would turn negative in 32 signed bits.
QVariantMap headerEntry(const QByteArray& b) {
    // Puts the little-endian bytes together one at a time. The uchar cast matters where char is
    // signed: a byte 0xfa would otherwise widen to 0xfffffffa and spoil the higher bits.
    auto le = [&](int o) { return quint32(uchar(b[o])) | quint32(uchar(b[o + 1])) << 8 |
                                  quint32(uchar(b[o + 2])) << 16 | quint32(uchar(b[o + 3])) << 24; };
    return {{"bytes", qint64(b.size())}, {"magic", qint64(le(0))}, {"cputype", qint32(le(4))},
            {"cpusubtype", qint32(le(8))}, {"filetype", qint64(le(12))}};
}

// Carries one build from stage to stage. Each stage fills fields that later ones read, so the
// methods must run in the order FWKRunBuildStages gives. A stage that returns false has already
// written its report, closed the streams and queued the end of the build. ctx is a reference, so
// the context must outlive this object.
struct Build {
    const FWKBuildContext& ctx;
    QDir folder;
    QString root;
    QVariantMap options;
    QString debTemplate, dylibTemplate;
    // Parallel lists: the same index means the same source here and in objects, relativeSources
    // and schemeDependent. After runLogos, compileList may name a generated file where sources
    // keeps the user's own.
    QStringList sources, compileList;
    QVariantList logos;
    QVariantMap provenance;
    // Both streams are opened by openLog and belong to this object. There is no destructor, so
    // each way out of the build has to call closeStreams.
    FILE* log = nullptr;
    FILE* null = nullptr;
    QVariantMap sdkSettings;
    QString sdkRoot, cxxSdkRoot;
    QString clangInclude, include, vendor;
    QStringList plists;
    bool hasControl = false, metadata = false;
    QString product, controlText, scheme, cpu;
    QStringList schemes;
    bool multiScheme = false;
    QVariantMap naming;
    QString dylibName, debName;
    // Command loop results.
    QVariantList records;
    // Set when a command fails or the build is cancelled between commands. results() reads it,
    // because commands() returns nothing.
    bool failed = false;
    QStringList linkArguments, objects, relativeSources;

    explicit Build(const FWKBuildContext& c) : ctx(c), folder(c.buildFolder) {}

    // Measured on the monotonic clock, so a change of the wall clock during the build does not
    // distort it. The report's start and finish times come from the wall clock.
    double duration() const { return FWKUptime() - ctx.startUptime; }

    // Clearing both pointers makes a second call do nothing, and a stream that was never opened is
    // skipped.
    void closeStreams() {
        if (null) fclose(null);
        if (log) fclose(log);
        null = log = nullptr;
    }

    // Settles what is built and with which options. It must run first: the provenance record and
    // the later stages use root, options and sources.
    void inputs() {
        // The folder has to exist before the built-in source, the provenance file or the log can
        // be written into it.
        QDir().mkpath(ctx.buildFolder);
        QString single = ctx.importedSource;
        if (single.isEmpty() && ctx.importedProject.isEmpty()) {
            single = folder.filePath("smoke.m");
            WriteFileAtomically(single, kSmoke);
        }
        // An imported project takes precedence. Otherwise the root is the folder of the single
        // source, which for the built-in source is the build folder itself.
        root = !ctx.importedProject.isEmpty() ? ctx.importedProject : QFileInfo(single).absolutePath();
        options = FWKEffectiveBuildOptions(fwk::projectConfig(root), StandardDefaults());
        // A pattern in the project's options overrides the one handed in with the build; a value
        // that is not a string is ignored.
        debTemplate = IsString(options.value("outputPattern-deb")) ? Str(options, "outputPattern-deb") : ctx.debTemplate;
        // When the dynamic library is not to be exported, its pattern is fixed to the product
        // name, because the library then only goes into the package.
        if (Flag(options, "exportDylib"))
            dylibTemplate = IsString(options.value("outputPattern-dylib")) ? Str(options, "outputPattern-dylib")
                                                                           : ctx.dylibTemplate;
        else
            dylibTemplate = "{product}";
        // Both lists start out equal; runLogos later replaces the entries it has translated.
        sources = fwk::sourcePaths(root);
        compileList = sources;
    }

    // "w+" empties a log left from an earlier run in the same folder. Without a log, the reason
    // for the failure can be told only through the report.
    bool openLog() {
        log = fopen(QFile::encodeName(folder.filePath("build.log")).constData(), "w+");
        if (log) {
            FWKLog(log, "BUILD STARTED — %s\n", u8(dateText()).constData());
            FWKLog(log, "CACHE POLICY — %s\n", ctx.checkpointCacheDirectory.isEmpty()
                                                   ? "manual build checkpoint policy"
                                                   : "clean rebuild; current project and conversation only");
        }
        // Passed along with the tool runs below; a read from it meets end of file at once, so a
        // tool cannot wait for input.
        null = fopen("/dev/null", "r");
        if (log && null) return true;
        // One of the two may have opened, and closeStreams closes whichever did.
        closeStreams();
        QVariantMap report{{"commands", QVariantList()},
                           {"packageError", QStringLiteral("创建构建日志失败，请检查可用存储空间")},
                           {"success", false}};
        WriteJSONFile(folder.filePath("report.json"), report, false);
        FWKQueueEnd(ctx, BuildEnd::LogUnavailable, QString(), report, 0);
        return false;
    }

    // Nothing here ends the build. Registration and load results are only logged, and a tool that
    // did not load shows up later as a failing command.
    void toolEnvironment() {
        // The tools get absolute paths and their environment per run; the
        // process's directory and environment stay as they are.
        initializeEnvironment();
        joinMainThread = true;
        const QString commands = BundleResource("commands.plist");
        const char* registration = addCommandList(QFile::encodeName(commands).constData());
        FWKLog(log, "registration: %s\n", registration ? registration : "OK");
        for (const char* name : {"libLLVM", "clang", "lld"}) {
            const QByteArray path = QFile::encodeName(FWKToolFrameworkPath(name));
            // RTLD_GLOBAL makes the symbols of libLLVM, loaded first, available to the libraries
            // loaded after it. The handles are not closed, so the tools stay loaded.
            void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_GLOBAL);
            FWKLog(log, "%s: %s\n", name, handle ? "loaded" : dlerror());
        }
        FWKLog(log, "commands=%s\n", commandsAsString());
        fflush(log);
    }

    // Translates .x sources into .m and .xm sources into .mm, and points compileList at the
    // results. The first failing source ends the build, with the Logos records so far in its
    // report.
    bool runLogos() {
        for (qsizetype i = 0; i < sources.size(); ++i) {
            // Cancelling leaves the loop but still returns true. The later stages go on until
            // commands() meets the same request before its first command and marks the build as
            // failed.
            if (ctx.cancelRequested()) {
                FWKLog(log, "BUILD CANCELLED before Logos step\n");
                break;
            }
            const QString ext = QFileInfo(sources[i]).suffix().toLower();
            if (ext != "x" && ext != "xm") continue;
            // Numbered by the source's position: an .xm file at index 4 becomes "logos-004.mm".
            // Sources with the same name in different folders therefore do not collide.
            const QString generated = QStringLiteral("logos-%1.%2").arg(i, 3, 10, QChar('0')).arg(ext == "x" ? "m" : "mm");
            const QString generatedPath = folder.filePath(generated);
            FILE* out = fopen(QFile::encodeName(generatedPath).constData(), "w");
            const QString perl5lib = QDir(BundlePath()).filePath("Perl");
            FWKLog(log, "Perl runtime: 5.34.0; bundled iOS modules: %s\n", u8(perl5lib).constData());
            QStringList args = {"perl", BundleResource("logos/bin/logos.pl")};
            const QString generator = Str(options, "logosGenerator");
            // Only these three generator names are passed on. With another value the option is
            // left out and Logos uses its own default.
            if (generator == "internal" || generator == "MobileSubstrate" || generator == "libhooker")
                args << "-c" << "generator=" + generator;
            args << sources[i];
            // Logos reports "<path>:<line>: error: …" with the path it was
            // given (this build's snapshot): shown with the project's own path
            // and a column, as the compiler's diagnostics read.
            FILE* errors = tmpfile();
            // If either file could not be opened, the tool is not run and 74 serves as its failing
            // status, the same value a failed close gets below.
            int status = out && errors ? runToolOutput(args, null, out, errors) : 74;
            // The tool flushes its output and fails a run whose bytes did not
            // all arrive; a close can still report a write the file system
            // had deferred (a network volume), and the file is then cut short.
            if (out && fclose(out) != 0 && status == 0) {
                FWKLog(log, "%s: %s\n", u8(generated).constData(), u8(ErrnoText(errno)).constData());
                status = 74;
            }
            if (errors) {
                // A C stream that was written must be repositioned before it is read, hence the
                // rewind.
                fflush(errors);
                rewind(errors);
                QByteArray text;
                char chunk[4096];
                for (size_t got; (got = fread(chunk, 1, sizeof chunk, errors)) > 0;) text.append(chunk, qsizetype(got));
                fclose(errors);
                // Swaps the snapshot's path for the project's and adds a column. With root "/b",
                // the line "/b/Tweak.xm:12: error: x" leaves "12: error: x" after the path, and is
                // logged as "Tweak.xm:12:1: error: x".
                const QByteArray logosPath = u8(sources[i]) + ":";
                const QByteArray shown = u8(QDir(root).relativeFilePath(sources[i])) + ":";
                // Needs a line number followed by one of the three words. A line that has the path
                // but not this form gets the shorter path and no column.
                static const QRegularExpression located(QStringLiteral("^(\\d+): (error|warning|note): "));
                QByteArray rewritten;
                for (const QByteArray& line : text.split('\n')) {
                    QByteArray l = line;
                    if (l.startsWith(logosPath)) {
                        const QString rest = QString::fromUtf8(l.mid(logosPath.size()));
                        const QRegularExpressionMatch m = located.match(rest);
                        l = shown + (m.hasMatch() ? u8(m.captured(1) + ":1: " + rest.mid(m.captured(1).size() + 2))
                                                  : u8(rest));
                    }
                    rewritten += l + '\n';
                }
                // Splitting "a\n" gives "a" and an empty piece, so joining with a newline after
                // each piece adds one too many. Removing it restores the text, and empty output
                // becomes empty again and is not logged.
                rewritten.chop(1);
                if (!rewritten.isEmpty()) fwrite(rewritten.constData(), 1, size_t(rewritten.size()), log);
            }
            FWKLog(log, "Logos exit=%d\n", status);
            // Recorded before the status is examined, so the report of a failed translation
            // includes the source that failed.
            logos << QVariantMap{{"source", QDir(root).relativeFilePath(sources[i])},
                                 {"generated", generated},
                                 {"exit", status}};
            if (status == 0) {
                // From here on the generated file is compiled, while sources keeps the user's file
                // for messages and for finding neighbouring headers.
                compileList[i] = generatedPath;
                continue;
            }
            QVariantMap report{{"execution", "embedded iOS frameworks"}, {"logos", logos},
                               {"commands", QVariantList()}, {"success", false},
                               {"startedAt", ctx.startTime}, {"finishedAt", FWKNow()},
                               {"durationSeconds", duration()}};
            WriteJSONFile(folder.filePath("report.json"), report, true);
            FWKLog(log, "BUILD FAILED — Logos exit=%d; duration=%.2fs\n", status, duration());
            fflush(log);
            FWKQueueEnd(ctx, BuildEnd::LogosFailed, QString(), report, 0);
            closeStreams();
            return false;
        }
        return true;
    }

    // Finds the SDK for the chosen version and, for C++, the SDK that supplies the library
    // headers. Failures leave sdkRoot empty, and the one check after this block turns that into
    // the failure report.
    bool prepareSDK() {
        Error error;
        auto settings = FWKSDKBuildSettings(options, StandardDefaults(), &error);
        if (settings) {
            sdkSettings = *settings;
            // Said only when there is something to unpack.
            if (!FWKSDKIsPrepared(BundlePath(), AppPaths::caches(), Str(sdkSettings, "sdkVersion")))
                FWKLog(log, "准备本地 SDK（首次构建或缓存清理后需要解压）\n");
            sdkRoot = FWKPrepareSelectedSDK(BundlePath(), AppPaths::caches(), Str(sdkSettings, "sdkVersion"), &error);
            cxxSdkRoot = sdkRoot;
            // With SDK 26.0, C++ sources take their library headers from the 16.4 SDK. The check
            // looks at compileList, so .mm files generated by Logos count too, which is why this
            // stage runs after runLogos.
            if (!sdkRoot.isEmpty() && Str(sdkSettings, "sdkVersion") == "26.0") {
                for (const QString& f : compileList) {
                    const QString ext = QFileInfo(f).suffix().toLower();
                    if (ext != "mm" && ext != "cpp") continue;
                    cxxSdkRoot = FWKPrepareSelectedSDK(BundlePath(), AppPaths::caches(), "16.4", &error);
                    // Clearing sdkRoot sends a failure to prepare the second SDK through the same
                    // failure path as the first.
                    if (cxxSdkRoot.isEmpty()) sdkRoot.clear();
                    else
                        FWKLog(log, "C++ standard library headers: SDK 16.4 compatibility set for Clang 14 "
                                    "(platform headers/linker stubs remain SDK 26.0)\n");
                    // One C++ source is enough to decide; the header set is shared by the whole
                    // build.
                    break;
                }
            }
        }
        if (sdkRoot.isEmpty()) {
            const QString message = error.message.isEmpty() ? QStringLiteral("SDK preparation failed") : error.message;
            FWKLog(log, "BUILD FAILED — SDK: %s\n", u8(error.message).constData());
            QVariantMap report{{"success", false}, {"execution", "embedded iOS frameworks"}, {"error", message},
                               {"commands", QVariantList()}, {"startedAt", ctx.startTime}, {"finishedAt", FWKNow()}};
            WriteJSONFile(folder.filePath("report.json"), report, true);
            closeStreams();
            FWKQueueEnd(ctx, BuildEnd::SDKFailed, error.message, report, 0);
            return false;
        }
        FWKLog(log, "SDK=%s; deployment target=%s; embedded Clang/LLD 14\n", u8(Str(sdkSettings, "sdkVersion")).constData(),
               u8(Str(sdkSettings, "deploymentTarget")).constData());
        return true;
    }

    // Settles the bundle folders, product name, scheme, processor and output file names. Naming
    // errors end the build here, before time is spent on compiling.
    bool names() {
        clangInclude = BundleResource("ClangInclude");
        include = BundleResource("Include");
        vendor = BundleResource("VendorFrameworks");
        // Looks at the project's top folder only, and accepts the suffix in upper or lower case.
        // The result is unsorted, so the messages that list these files sort a copy first.
        for (const QFileInfo& info : QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted))
            if (info.suffix().toLower() == "plist") plists << info.fileName();
        hasControl = QFileInfo::exists(QDir(root).filePath("control"));
        // True as soon as the project has either a control file or a plist. Packaging then
        // requires a control file and exactly one plist, and does not fall back to the test
        // metadata for the missing half.
        metadata = hasControl || !plists.isEmpty();
        // The first source that applies wins: the productName option, the name option, the only
        // plist's name, then a fixed name. completeBaseName cuts at the last dot, so
        // "My.Tweak.plist" gives "My.Tweak".
        if (IsString(options.value("productName"))) product = Str(options, "productName");
        else if (IsString(options.value("name"))) product = Str(options, "name");
        else if (plists.size() == 1) product = QFileInfo(plists.first()).completeBaseName();
        else product = "DorozaDavir";
        controlText = ReadUTF8File(QDir(root).filePath("control"));
        schemes = Strings(options.value("packageSchemes"));
        // Several schemes matter only when packages are made; a plain library build has one
        // scheme.
        multiScheme = Flag(options, "package") && schemes.size() > 1;
        scheme = FWKPackageScheme(options, controlText);
        // Everything except the exact text "arm64e" means arm64, including a missing option.
        cpu = Str(options, "cpuArchitecture") == "arm64e" ? "arm64e" : "arm64";
        // Uses the moment the build started, converted from seconds to milliseconds, and not the
        // current time, so names made later from this context refer to the same moment.
        naming = FWKOutputContext(root, product, QDateTime::fromMSecsSinceEpoch(qint64(ctx.startTime * 1000)));
        Error error;
        dylibName = FWKOutputFilename(dylibTemplate, "dylib", naming, &error);
        if (!dylibName.isEmpty()) {
            if (Flag(options, "package")) {
                debName = multiScheme ? FWKVariantOutputFilename(debTemplate, "deb", naming, schemes, scheme, &error)
                                      : FWKOutputFilename(debTemplate, "deb", naming, &error);
            } else {
                // A placeholder so that the check for empty names below passes. No file of this
                // name is written when packaging is off.
                debName = "unused.deb";
            }
        }
        // If the library's name fails, debName was not attempted and is empty as well; error then
        // explains the library's pattern.
        if (dylibName.isEmpty() || debName.isEmpty()) {
            FWKLog(log, "output naming error: %s\n", u8(error.message).constData());
            FWKLog(log, "BUILD FAILED — output naming; duration=%.2fs\n", duration());
            fflush(log);
            closeStreams();
            QVariantMap report{{"execution", "embedded iOS frameworks"}, {"success", false},
                               {"commands", QVariantList()},
                               {"outputNamingError", error.message.isEmpty() ? QStringLiteral("文件名模板有误") : error.message},
                               {"startedAt", ctx.startTime}, {"finishedAt", FWKNow()}, {"durationSeconds", duration()}};
            WriteJSONFile(folder.filePath("report.json"), report, true);
            FWKQueueEnd(ctx, BuildEnd::NamingFailed, error.message, report, 0);
            return false;
        }
        FWKLog(log, "metadata: %s; internal product: %s; output dylib: %s; output deb: %s\n",
               metadata ? "project control/plist" : "default test metadata (com.example.target)", u8(product).constData(),
               u8(dylibName).constData(), u8(debName).constData());
        FWKLog(log, "package scheme=%s; CPU=%s; package enabled=%s\n", u8(scheme).constData(), u8(cpu).constData(),
               Flag(options, "package") ? "yes" : "no");
        return true;
    }

    // Copies the results of the earlier stages, so it is meaningful only after names().
    // objectScheme stays empty, which stands for the build's own scheme.
    BuildCommandInputs commandInputs() const {
        BuildCommandInputs in;
        in.projectRoot = root;
        in.buildFolder = ctx.buildFolder;
        in.options = options;
        in.sources = sources;
        in.compileList = compileList;
        in.sdkVersion = Str(sdkSettings, "sdkVersion");
        in.deploymentTarget = Str(sdkSettings, "deploymentTarget");
        in.sdkRoot = sdkRoot;
        in.cxxSdkRoot = cxxSdkRoot;
        in.clangInclude = clangInclude;
        in.include = include;
        in.vendorFrameworks = vendor;
        in.scheme = scheme;
        in.cpu = cpu;
        in.productName = product;
        in.dylibName = dylibName;
        return in;
    }

    // Composes the full list of commands first, then runs them in order: one compile for each
    // source and a single link at the end. Afterwards records and failed tell results() how far it
    // got.
    void commands() {
        const BuildCommandInputs in = commandInputs();
        const qsizetype n = compileList.size();
        QList<QStringList> commandList;
        for (qsizetype i = 0; i < n; ++i) {
            commandList << FWKCompileCommand(in, i);
            objects << folder.filePath(FWKObjectName(i));
            QString rel = sources[i];
            // The slash in the comparison keeps "/work/app2/a.m" from matching the root
            // "/work/app". With root "/work/app", "/work/app/src/a.m" becomes "src/a.m"; a path
            // outside the root stays whole.
            if (rel.startsWith(root + "/")) rel = rel.mid(root.size() + 1);
            relativeSources << rel;
        }
        linkArguments = FWKLinkCommand(in, objects);
        commandList << linkArguments;

        FWKLog(log, "source count=%lu; compile all objects, then link once\n", static_cast<unsigned long>(n));
        // Taken before the first command runs, so the checkpoints of this build share one
        // fingerprint. If none can be made, fp is empty and the checkpoint file says
        // "unavailable".
        const auto fingerprint = HVAIBuildInputFingerprint(root, options);
        fp = fingerprint.value_or(QString());
        cache = !ctx.checkpointCacheDirectory.isEmpty() ? ctx.checkpointCacheDirectory : FWKManualCheckpointFolder();
        // With this option on, compiling goes on after an error so that one build logs the errors
        // of several sources. The build still fails.
        const bool collect = FWKOptionEquals(options.value("collectErrors"), true);
        for (qsizetype k = 0; k < commandList.size(); ++k) {
            const QStringList& args = commandList[k];
            // This loop looks at the request between commands. Marking the build as failed also
            // keeps results() from treating the objects made so far as a finished build.
            if (ctx.cancelRequested()) {
                FWKLog(log, "BUILD CANCELLED at command boundary\n");
                failed = true;
                break;
            }
            // After a failed compile at least one object is missing, so linking is left out even
            // when errors are being collected.
            if (args.first() == "ld64.lld" && failed) break;
            // The compiles take positions 0 to n - 1 and the link has position n.
            const bool compile = k < n;
            const QString text = compile ? QStringLiteral("编译 %1/%2：%3").arg(k + 1).arg(n).arg(relativeSources[k])
                                         : QStringLiteral("正在链接所有对象…");
            FWKQueueProgress(ctx, text, k, commandList.size());
            FWKLog(log, "\n$ %s\n", u8(args.join(' ')).constData());
            // Written out before the tool starts, so the command line stands ahead of the tool's
            // output in the log file.
            fflush(log);
            bool reused = false;
            int status = 0;
            if (compile) {
                QStringList deps;
                status = compileObject(args, k, QString(), &reused, &deps);
                // Adds one entry for each compile that ran, which keeps the list in step with
                // sources. A failed compile counts as independent of the scheme.
                schemeDependent << (status == 0 && dependsOnScheme(deps));
            } else {
                status = runTool(args, null, log);
            }
            FWKLog(log, "\nexit=%d\n", status);
            fflush(log);
            records << QVariantMap{{"command", args.join(' ')}, {"exit", status}, {"reusedCheckpoint", reused},
                                   {"stage", compile ? "compile" : "link"},
                                   {"source", compile ? relativeSources[k] : QStringLiteral("all objects")}};
            // Rewritten after each command, so a build that is interrupted leaves a list of the
            // commands it had completed.
            WriteJSONFile(folder.filePath("checkpoint.json"),
                          QVariantMap{{"schema", 1}, {"inputFingerprint", fingerprint.value_or("unavailable")},
                                      {"completedCommands", records}, {"cancelRequested", ctx.cancelRequested()}},
                          true);
            if (status != 0) {
                failed = true;
                if (!collect) break;
            }
        }
        commandCount = commandList.size();
    }
    // The number of commands planned. results() compares it with records, so a loop that stopped
    // early is not taken for a success.
    qsizetype commandCount = 0;
    // The input fingerprint and the checkpoint folder, set by commands() and used by
    // compileObject, which schemeObjects also calls later.
    QString fp, cache;
    QList<bool> schemeDependent;  // per source: its text depends on the package scheme
    // Remembers the answer for each file already searched, so a header included by many sources is
    // read once per build.
    QHash<QString, bool> mentionsScheme;

    // Compiles one object (or takes it from the checkpoints when every file
    // its last compile read is unchanged); *deps gets what the compile read.
    int compileObject(const QStringList& args, qsizetype index, const QString& objectScheme, bool* reused,
                      QStringList* deps) {
        const QString object = folder.filePath(FWKObjectName(index, objectScheme));
        const QString depFile = folder.filePath(FWKDependencyName(index, objectScheme));
        *reused = HVAIBuildRestoreObject(fp, args, root, ctx.buildFolder, object, cache, deps);
        // The restore call fills *deps on a hit, so the check for scheme dependence works for
        // reused objects as well.
        if (*reused) {
            FWKLog(log, "RESUMED verified object checkpoint\n");
            return 0;
        }
        // Removes a list left from an earlier run, so that what is read after the compile comes
        // from this compile.
        QFile::remove(depFile);
        const int status = runTool(args, null, log);
        // A failed compile leaves *deps untouched and saves no checkpoint.
        if (status != 0) return status;
        const auto listed = FWKReadDependencyFile(depFile);
        QFile::remove(depFile);
        // Without a readable dependency list the object is used but not saved, because a
        // checkpoint can be verified only against the files it was made from.
        if (listed) {
            *deps = *listed;
            HVAIBuildSaveObject(fp, args, root, ctx.buildFolder, object, cache, *deps);
        }
        return status;
    }

    // Whether a compile's text depends on the scheme: a file it read (outside
    // the SDK and the compiler's own headers) names the scheme's definitions.
    bool dependsOnScheme(const QStringList& deps) {
        for (const QString& path : deps) {
            // The trailing slash limits the match to files inside these folders. Skipping them
            // avoids searching the many system headers that a compile reads.
            if (path.startsWith(sdkRoot + "/") || path.startsWith(cxxSdkRoot + "/") ||
                path.startsWith(clangInclude + "/"))
                continue;
            auto it = mentionsScheme.constFind(path);
            // Searches the file's bytes for the common start of the macro names. A mention inside
            // a comment counts too, which costs an unneeded compile but does not give a wrong
            // object.
            if (it == mentionsScheme.constEnd())
                it = mentionsScheme.insert(path, QFileInfo(path).isFile() &&  // never a FIFO's reader
                                                     ReadFileBytes(path).contains("THEOS_PACKAGE_"));
            if (*it) return true;
        }
        return false;
    }

    // The objects of another scheme: sources whose text depends on the
    // scheme are compiled again with that scheme's definitions.
    bool schemeObjects(const QString& s, QStringList* schemeObjectList, QVariantMap& report) {
        *schemeObjectList = objects;
        // The list starts as a copy of the main scheme's objects, and only the entries of
        // dependent sources are replaced. With three sources of which the second is dependent, the
        // "roothide" list is source-000.o, source-001-roothide.o, source-002.o.
        BuildCommandInputs in = commandInputs();
        // Changes both the definitions and the object's name, so the main scheme's object is not
        // overwritten.
        in.objectScheme = s;
        for (qsizetype k = 0; k < schemeDependent.size() && k < objects.size(); ++k) {
            if (!schemeDependent[k]) continue;
            const QStringList args = FWKCompileCommand(in, k);
            FWKLog(log, "$ %s\n", u8(args.join(' ')).constData());
            bool reused = false;
            QStringList deps;
            const int status = compileObject(args, k, s, &reused, &deps);
            FWKLog(log, "exit=%d\n", status);
            // The map holds the list by value, so it is taken out, extended and put back.
            QVariantList commandsNow = Arr(report, "commands");
            commandsNow << QVariantMap{{"command", args.join(' ')}, {"exit", status}, {"reusedCheckpoint", reused},
                                       {"stage", "compile-" + s}, {"source", relativeSources.value(k)}};
            report["commands"] = commandsNow;
            // Stops at the first failure; the caller records the reason and ends the packaging.
            if (status != 0) return false;
            (*schemeObjectList)[k] = folder.filePath(FWKObjectName(k, s));
        }
        return true;
    }

    // Why a build makes no package: the project's own choice, or what the
    // package would need and the project lacks.
    QString noPackageReason() const {
        // The first reason that applies is given. The last line is reached only with a control
        // file and exactly one plist, when the option alone is what prevents a package.
        if (!hasControl) return QStringLiteral("项目缺少 control 文件，仅生成动态库。");
        if (plists.isEmpty()) return QStringLiteral("项目缺少过滤 plist，仅生成动态库。");
        if (plists.size() > 1) {
            QStringList found = plists;
            // The folder was listed unsorted; sorting a copy gives the same message each time.
            found.sort();
            return QStringLiteral("找到多个 plist（%1），无法确定过滤 plist，仅生成动态库。").arg(found.join(QStringLiteral("、")));
        }
        return QStringLiteral("构建设置未勾选 deb，仅生成动态库。");
    }

    // Derives another scheme's link command from the main one. The list goes to *out for running,
    // and the return value is the same list joined for the log and the report. A flag that is not
    // found is left alone.
    QString relinkArgumentsFor(const QString& s, const QStringList& schemeObjectList, QStringList* out) const {
        QStringList a = FWKPackageLinkArguments(linkArguments, s, vendor, product);
        for (qsizetype k = 0; k < objects.size() && k < schemeObjectList.size(); ++k) {
            // Objects are found by their full path in the main command. An unchanged object is
            // replaced by itself.
            const qsizetype at = a.indexOf(objects[k]);
            if (at >= 0) a[at] = schemeObjectList[k];
        }
        qsizetype r = a.indexOf("-rpath");
        if (r >= 0 && r + 1 < a.size()) a[r + 1] = FWKSchemeRpath(s);
        qsizetype i = a.indexOf("-install_name");
        if (i >= 0 && i + 1 < a.size()) a[i + 1] = FWKSchemeInstallName(s, product);
        // Linked under the product's file name (the signature's identifier),
        // in a folder of the scheme's own, then moved to the scheme's name.
        qsizetype o = a.indexOf("-o");
        if (o >= 0 && o + 1 < a.size()) a[o + 1] = schemeLinkPath(s);
        *out = a;
        return a.join(' ');
    }
    // For scheme "rootless" and product "Foo" this is ".package-link-cache/rootless/Foo.dylib" in
    // the build folder. Its parent folder must be created before linking, and is deleted after the
    // move.
    QString schemeLinkPath(const QString& s) const {
        return folder.filePath(".package-link-cache/" + s + "/" + product + ".dylib");
    }

    // Checks the linked library, makes a package for each scheme and writes the final report. It
    // also runs after a failed or cancelled build, so that these leave a report too. The library
    // is checked before packaging, and the report is stored before the end of the build is
    // announced.
    void results() {
        const QString dylibPath = folder.filePath(dylibName);
        // Stage 9: checks of the main image.
        if (!failed && cpu == "arm64e") {
            // The processor subtype stands at bytes 8 to 11 of the Mach-O header. The mask drops
            // the capability bits at the top: 0x80000002 becomes 2, the arm64e subtype, and
            // passes, while 0 does not. A missing or short file counts as 0 and fails.
            QByteArray head = ReadFileBytes(dylibPath).left(32);
            quint32 sub = head.size() >= 12 ? (quint32(uchar(head[8])) | quint32(uchar(head[9])) << 8 |
                                               quint32(uchar(head[10])) << 16 | quint32(uchar(head[11])) << 24)
                                            : 0;
            if ((sub & 0xFFFFFF) != 2) {
                failed = true;
                FWKLog(log, "error: 当前内嵌 LLVM 14 链接器将 arm64e 输出为 arm64，已停止打包。请在项目设置选择 arm64；"
                            "iphoneos-arm64e 隐根包可使用 arm64 动态库。真正 arm64e ABI 需要更新链接器。\n");
                QFile::remove(dylibPath);
            }
        }
        const qsizetype n = compileList.size();
        // Needs at least one source, a record for every planned command and exit 0 from the last
        // one. The default of 1 makes a record without an exit value count as a failure.
        bool success = !ctx.cancelRequested() && !failed && n > 0 && records.size() == commandCount &&
                       !records.isEmpty() && Int(Dict(records.last()), "exit", 1) == 0;
        const bool strip = HVShouldStripSymbols(options);
        // Handed to the symbol processing and consulted again for the list of images, where an
        // entry found here is used in place of reading the file.
        QVariantMap indexByFile;
        QVariantList symbolProcessing;
        Error error;
        // Stripping comes before the signature check, because it works on the library file; the
        // check then sees the bytes that are delivered.
        if (success && strip) {
            if (!FWKProcessReleaseSymbols(linkArguments, dylibName, scheme, ctx.buildFolder, null, log, indexByFile,
                                          symbolProcessing, &error)) {
                success = false;
                QFile::remove(dylibPath);
            }
        }
        if (success) {
            if (!FWKValidateDylibSignature(ReadFileBytes(dylibPath), &error)) {
                success = false;
                FWKLog(log, "签名验证失败：%s\n", u8(error.message).constData());
                // A library that fails the check is deleted, so that it cannot be picked up from
                // the build folder.
                QFile::remove(dylibPath);
            }
        }

        // Stage 10: report and packages.
        QVariantMap report{{"execution", "embedded iOS frameworks"}, {"commands", records}, {"logos", logos},
                           {"sourceCount", qint64(n)}, {"success", false}, {"projectName", product},
                           {"packageScheme", scheme}, {"cpuArchitecture", cpu},
                           {"sdkVersion", sdkSettings.value("sdkVersion")},
                           {"deploymentTarget", sdkSettings.value("deploymentTarget")}};
        // At this point success includes the signature check of the main library. The libraries of
        // other schemes are checked in the loop below.
        report["signatureVerified"] = success;
        report["cachePolicy"] = ctx.checkpointCacheDirectory.isEmpty() ? "manual" : "clean_current_project_current_session";
        report["stripSymbols"] = strip;
        report["symbolProcessing"] = symbolProcessing;
        if (!error.isNull()) report["packageError"] = error.message;
        for (const QString& name : QStringList{dylibName} + [&] {
                 QStringList names;
                 for (const QString& o : objects) names << QFileInfo(o).fileName();
                 return names;
             }()) {
            const QByteArray bytes = ReadFileBytes(folder.filePath(name));
            // 32 bytes is the size of a 64-bit Mach-O header. Missing or shorter files get no
            // entry, which is usual after a failed compile.
            if (bytes.size() > 31) report[name] = headerEntry(bytes);
        }
        const bool package = Flag(options, "package");
        // The files the build hands over, in the order they were made. The export options below
        // may take entries out again.
        QStringList named;
        QVariantList packages, variants;
        QStringList maintainerScripts;
        if (success && !package) {
            report["success"] = true;
            report["packageSkipped"] = "Dynamic library build requested";
            // Why there is no package, in the result the user reads.
            report["packageSkippedReason"] = noPackageReason();
            named << dylibName;
        } else if (success && package) {
            // The loop stops at the first scheme that fails. Packages made before that stay in the
            // lists, but the build does not count as successful.
            bool good = true;
            for (const QString& s : schemes) {
                if (ctx.cancelRequested()) { good = false; break; }
                Error e;
                // Each scheme gets its own file name from the same pattern, using a naming context
                // adapted to that scheme.
                const QString deb = FWKVariantOutputFilename(debTemplate, "deb", FWKNamingContextForScheme(naming, s),
                                                             schemes, s, &e);
                if (deb.isEmpty()) {
                    good = false;
                    report["outputNamingError"] = e.message.isEmpty() ? QStringLiteral("文件名无效") : e.message;
                    break;
                }
                // The main scheme's library was linked by commands(). The others are linked here
                // into a hidden folder of the build.
                const bool main = s == scheme;
                QString dylibRel = main ? dylibName : ".package-link-cache/" + s + ".dylib";
                if (!main) QDir().mkpath(folder.filePath(".package-link-cache"));
                FWKLog(log, "\n打包目标：%s\n", u8(s).constData());
                if (!main) {
                    QStringList relink, schemeObjectList;
                    if (!schemeObjects(s, &schemeObjectList, report)) {
                        good = false;
                        report["packageError"] = QStringLiteral("编译失败：") + s;
                        break;
                    }
                    const QString joined = relinkArgumentsFor(s, schemeObjectList, &relink);
                    FWKLog(log, "$ %s\n", u8(joined).constData());
                    QDir().mkpath(QFileInfo(schemeLinkPath(s)).absolutePath());
                    int status = runTool(relink, null, log);
                    if (status == 0) {
                        // QFile::rename does not replace an existing file, so an earlier result is
                        // removed first. A failed move is treated like a failed link.
                        QFile::remove(folder.filePath(dylibRel));
                        if (!QFile::rename(schemeLinkPath(s), folder.filePath(dylibRel))) status = 1;
                        QDir(QFileInfo(schemeLinkPath(s)).absolutePath()).removeRecursively();
                    }
                    FWKLog(log, "exit=%d\n", status);
                    QVariantList commandsNow = Arr(report, "commands");
                    commandsNow << QVariantMap{{"command", joined}, {"exit", status}, {"stage", "link-" + s},
                                               {"source", "all objects"}};
                    report["commands"] = commandsNow;
                    if (status != 0) {
                        good = false;
                        report["packageError"] = QStringLiteral("链接失败：") + s;
                        break;
                    }
                    // The same order as for the main library: strip first, then verify the result.
                    if (strip && !FWKProcessReleaseSymbols(relink, dylibRel, s, ctx.buildFolder, null, log, indexByFile,
                                                           symbolProcessing, &e)) {
                        good = false;
                        report["packageError"] = e.message.isEmpty() ? QStringLiteral("发布裁剪失败") : e.message;
                        QFile::remove(folder.filePath(dylibRel));
                        break;
                    }
                    report["symbolProcessing"] = symbolProcessing;
                }
                const QByteArray bytes = ReadFileBytes(folder.filePath(dylibRel));
                if (!FWKValidateDylibSignature(bytes, &e)) {
                    good = false;
                    report["packageError"] = e.message;
                    FWKLog(log, "签名验证失败：%s\n", u8(e.message).constData());
                    QFile::remove(folder.filePath(dylibRel));
                    break;
                }
                // This scheme has one more requirement on the image, checked on the bytes that
                // were just verified.
                if (s == "roothide" && !FWKNativeRootHideImage(bytes, &e)) {
                    good = false;
                    report["packageError"] = e.message;
                    FWKLog(log, "package error: %s\n", u8(e.message).constData());
                    break;
                }
                // Only the main scheme's library is handed over as a file. The others are listed
                // under "variants" and delivered inside their packages.
                if (main) named << dylibName;
                QByteArray debBytes;
                QStringList scripts;
                if (metadata) {
                    bool controlOK = false, plistOK = false;
                    QString control;
                    QByteArray plist;
                    if (hasControl && plists.size() == 1) {
                        // The plist is read only if the control file could be read, so e keeps the
                        // reason for the first failure.
                        control = QString::fromUtf8(ReadFileBytes(QDir(root).filePath("control"), &controlOK, &e));
                        if (controlOK) plist = ReadFileBytes(QDir(root).filePath(plists.first()), &plistOK, &e);
                        if (controlOK && plistOK) {
                            // The version option is applied first, and the scheme's changes are
                            // made to that result.
                            const QString schemeControl = FWKControlForScheme(
                                FWKControlWithVersion(control, Str(options, "packageVersion")), s);
                            debBytes = FWKDebPackageWithResources(bytes, product, plist, schemeControl, root, options, &e, &scripts);
                            // With several schemes the control files differ, so each copy carries
                            // its scheme in the name. The filter is the same for every scheme and
                            // needs one file.
                            WriteFileAtomically(folder.filePath(multiScheme ? "control-" + s : "control"), schemeControl.toUtf8());
                            WriteFileAtomically(folder.filePath("filter.plist"), plist);
                        }
                    } else if (!hasControl) {
                        // Setting e is enough: debBytes stays empty, and the common check below
                        // reports the message and ends the loop.
                        e = Error("Compiler", 5, QStringLiteral("缺少 control 文件：请在项目根目录保存 control 后构建。"));
                    } else if (plists.isEmpty()) {
                        e = Error("Compiler", 5, QStringLiteral("缺少过滤 plist：请在项目根目录保存过滤 plist 后构建。"));
                    } else {
                        QStringList found = plists;
                        found.sort();
                        e = Error("Compiler", 5,
                                  QStringLiteral("找到多个 plist（%1）：无法确定哪一个是过滤 plist，请只在项目根目录保留一个。")
                                      .arg(found.join(QStringLiteral("、"))));
                    }
                } else {
                    // A project with neither a control file nor a plist gets a package with fixed
                    // test metadata.
                    debBytes = FWKDebPackageForProject(bytes, product, "com.example.target", s, root, options, &e, &scripts);
                }
                const QString debPath = folder.filePath(deb);
                // Empty bytes mean that no package could be made, and nothing is written then. In
                // both failing cases e is passed on as the reason.
                const bool written = !debBytes.isEmpty() && WriteFileAtomically(debPath, debBytes, &e);
                // Recorded even if writing failed, so the report shows which scheme stopped. The
                // signature is known to be verified, since the loop would have ended above
                // otherwise.
                variants << QVariantMap{{"scheme", s}, {"success", written}, {"dylib", dylibRel}, {"deb", deb},
                                        {"signatureVerified", true}};
                if (!written) {
                    good = false;
                    const QString message = e.message.isEmpty() ? QStringLiteral("打包失败") : e.message;
                    report["packageError"] = message;
                    FWKLog(log, "package error: %s\n", u8(message).constData());
                    break;
                }
                // Announced as soon as the package is on disk, without waiting for the remaining
                // schemes.
                FWKQueueLastPackage(ctx, debPath);
                // The schemes are packed from the same project, so the same script can be named
                // several times; it is listed once.
                for (const QString& script : scripts)
                    if (!maintainerScripts.contains(script)) maintainerScripts << script;
                packages << QVariantMap{{"name", deb}, {"bytes", qint64(debBytes.size())}, {"scheme", s}};
                named << deb;
                FWKLog(log, "Debian package generated: %s (%lu bytes)\n", u8(debPath).constData(),
                       static_cast<unsigned long>(debBytes.size()));
            }
            // Requires one package for each scheme. An empty list of schemes is a failure and not
            // a success with nothing to do.
            report["success"] = good && packages.size() == schemes.size() && !packages.isEmpty();
        }
        if (!maintainerScripts.isEmpty()) {
            // Whoever installs the package runs these with root rights: the
            // one building it should know they are in it.
            const QString warning =
                QStringLiteral("安装包含维护脚本（%1）：安装或卸载时会以 root 权限运行，请确认其内容可信。")
                    .arg(maintainerScripts.join(QStringLiteral("、")));
            report["maintainerScripts"] = maintainerScripts;
            report["warnings"] = QStringList{warning};
            FWKLog(log, "警告：%s\n", u8(warning).constData());
        }
        // "package" holds the first package alone, "packages" the whole list.
        if (!packages.isEmpty()) report["package"] = packages.first();
        report["packages"] = packages;
        report["variants"] = variants;
        report["packageSchemes"] = options.value("packageSchemes");
        report["outputNaming"] = QVariantMap{{"debPattern", debTemplate}, {"dylibPattern", dylibTemplate},
                                             {"context", naming}, {"dylib", dylibName}, {"deb", debName}};
        // A cancel that arrives during packaging overrides a success already entered in the
        // report.
        if (ctx.cancelRequested()) {
            report["success"] = false;
            report["packageError"] = QStringLiteral("构建已取消；保留检查点供重新审批后续跑。");
        }
        report["cancelled"] = ctx.cancelRequested();
        report["checkpoint"] = "checkpoint.json";
        report["provenance"] = provenance;
        // The build does not load the library into an app, so it makes no claim about how it runs.
        report["runtimeVerified"] = false;
        report["sdkSettings"] = sdkSettings;

        // Stage 11: results.
        QStringList imageFiles{dylibName};
        for (const QVariant& v : variants) {
            const QString d = Str(Dict(v), "dylib");
            // The main scheme's variant names dylibName again, and this keeps it from being listed
            // twice.
            if (!imageFiles.contains(d)) imageFiles << d;
        }
        QVariantList images;
        for (const QString& f : imageFiles) {
            QVariantMap entry = indexByFile.contains(f) ? Dict(indexByFile.value(f))
                                                        : HVBinaryIndex(ReadFileBytes(folder.filePath(f)));
            // Files without a UUID, such as a library that was not produced, are left out of the
            // list.
            if (Str(entry, "uuid").isEmpty()) continue;
            entry["file"] = f;
            images << entry;
        }
        report["binaryImages"] = images;
        WriteJSONFile(folder.filePath("symbols.json"),
                      QVariantMap{{"schema", 1}, {"images", images}, {"provenance", provenance}}, true);
        FWKLog(log, "运行验证：尚未在宿主中验证；构建通过不代表运行无误。\n");
        const bool exportDylib = Flag(options, "exportDylib");
        report["exportDylib"] = exportDylib;
        // Runs after the image list, which still had to read these files. Only a successful build
        // drops its library, as a copy is then inside the package. The loop goes over a copy
        // because named is changed within it.
        if (!exportDylib && package && Flag(report, "success")) {
            for (const QString& a : QStringList(named))
                if (a.endsWith(".dylib")) {
                    QFile::remove(folder.filePath(a));
                    named.removeAll(a);
                }
            FWKLog(log, "仅导出 DEB：动态库已包含在安装包中。\n");
        }
        // With neither output chosen, the build counts as failed even though it compiled, and the
        // library it named is deleted.
        if (!exportDylib && !package) {
            report["success"] = false;
            report["packageError"] = QStringLiteral("请在构建设置至少勾选 dylib 或 deb。");
            for (const QString& a : named) QFile::remove(folder.filePath(a));
            named.clear();
        }
        report["namedArtifacts"] = named;
        report["startedAt"] = ctx.startTime;
        report["finishedAt"] = FWKNow();
        report["durationSeconds"] = duration();
        // The report is the build's only record of its outcome: written
        // before the outcome is told, and a report that could not be stored
        // makes the build a failure, since the editor, the agent and
        // publishing will find no finished build in the record.
        Error reportError;
        QString unstored;
        if (!WriteJSONFile(folder.filePath("report.json"), report, true, &reportError)) {
            // The file could not be written, so this changes the report in memory that is sent
            // with the end of the build.
            report["success"] = false;
            unstored = QStringLiteral("构建报告未保存，请检查剩余存储空间：") + reportError.message;
            FWKLog(log, "%s\n", u8(unstored).constData());
        }
        FWKLog(log, "%s · %lu 个源码 · 耗时 %.2f 秒\n", Flag(report, "success") ? "构建成功" : "构建失败",
               static_cast<unsigned long>(n), duration());
        for (const QString& a : named)
            FWKLog(log, "生成文件：%s · %s\n", u8(a).constData(),
                   u8(QLocale(QLocale::C).formattedDataSize(QFileInfo(folder.filePath(a)).size(), 1,
                                                            QLocale::DataSizeSIFormat)).constData());
        bool signedLibrary = false;
        // The note on signatures is logged only if a library or a package containing one was
        // handed over.
        for (const QString& a : named) signedLibrary = signedLibrary || a.endsWith(".dylib");
        if (Flag(report, "success") && (signedLibrary || !packages.isEmpty()))
            FWKLog(log, "签名状态：所有成功导出的动态库均已通过 ad-hoc 签名页哈希验证；设备加载仍需目标环境实测。\n");
        if (Flag(report, "success") && !package) FWKLog(log, "未生成安装包：%s\n", u8(noPackageReason()).constData());
        fflush(log);
        // Closed before publishing, so the copy of the log in the build folder is complete.
        closeStreams();
        fwk::FWKDocumentPublishBuild(ctx.documents, ctx.buildFolder);
        // Sent last, when the report and the log are already on disk. unstored is empty unless the
        // report could not be written.
        FWKQueueEnd(ctx, BuildEnd::Completed, unstored, report, n);
    }
};

}  // namespace

// The order is fixed by what the stages need from each other: provenance needs the inputs, Logos
// needs the log and the tools, and names() needs the options. An early return means that the stage
// has already announced the end, so exactly one end is queued on each path.
void FWKRunBuildStages(const FWKBuildContext& context) {
    Build b(context);
    b.inputs();
    b.provenance = HVBuildProvenance(b.root, b.sources, b.options, context.buildFolder);
    WriteJSONFile(b.folder.filePath("provenance.json"), b.provenance, true);
    if (!b.openLog()) return;
    b.toolEnvironment();
    if (!b.runLogos()) return;
    if (!b.prepareSDK()) return;
    if (!b.names()) return;
    b.commands();
    b.results();
}

}  // namespace fw::build
