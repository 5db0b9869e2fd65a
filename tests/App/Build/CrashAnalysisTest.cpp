// Crash report symbolication against the symbol indexes of build records.
#include "App/Build/HVCrashAnalysis.h"
#include "Platform/Foundation/JSON.h"

#include "BuildTestSupport.h"

using namespace fw::build;
using namespace buildtest;

namespace {

// Upper case here and in the symbol index, lower case in the report, so a match depends on
// comparing without regard to case.
const QString kUUID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Both threads get the same frames, so only the thread number in the output tells which one was
// chosen. The triggered flags are handed out from thread 0 on: {false, true} marks thread 1, and
// threads beyond the list get no flag. An invalid faulting value leaves the key out.
QByteArray report(const QVariantList& frames, const QVariant& faulting = 0, const QVariantList& triggered = {}) {
    QVariantList threads;
    for (int i = 0; i < 2; ++i) {
        QVariantMap t{{"frames", frames}};
        if (i < triggered.size()) t["triggered"] = triggered[i];
        threads << t;
    }
    QVariantMap body{{"procName", "SpringBoard"},
                     {"exception", QVariantMap{{"type", "EXC_BAD_ACCESS"}}},
                     {"termination", QVariantMap{{"namespace", "SIGNAL"}}},
                     {"usedImages", QVariantList{QVariantMap{{"uuid", kUUID.toLower()}, {"name", "Tweak.dylib"}},
                                                 QVariantMap{{"uuid", "FFFFFFFF-0000-0000-0000-000000000000"}, {"name", "UIKitCore"}}}},
                     {"threads", threads}};
    if (faulting.isValid()) body["faultingThread"] = faulting;
    return fw::JSON::write(body);
}

// The offset is a QVariant so that it can be missing altogether, which is not the same as an
// offset of 0.
QVariantMap frame(int image, const QVariant& offset, const QString& symbol = {}) {
    QVariantMap f{{"imageIndex", image}};
    if (offset.isValid()) f["imageOffset"] = offset;
    if (!symbol.isEmpty()) f["symbol"] = symbol;
    return f;
}

}  // namespace

// A symbol covers its offset up to but not including its end, and where two overlap the one that
// starts nearest below the address wins. 0x150 lies in both _hook and _inner and gives _inner + 16
// (0x150 - 0x140); 0x17f is past the end of _inner and gives _hook + 127 (0x17f - 0x100).
TEST(CrashAnalysis, FramesAgainstABuildsSymbolIndex) {
    QTemporaryDir docs;
    writeFile(docs.path() + "/Build-1/symbols.json",
              fw::JSON::write(QVariantMap{{"images", QVariantList{QVariantMap{
                  {"uuid", kUUID}, {"symbols", QVariantList{QVariantMap{{"name", "_hook"}, {"offset", 0x100}, {"end", 0x180}},
                                                            QVariantMap{{"name", "_inner"}, {"offset", 0x140}, {"end", 0x160}},
                                                            QVariantMap{{"name", "_next"}, {"offset", 0x180}, {"end", 0x200}}}}}}}}));
    // A neighbour folder without the Build- prefix, whose index has no images, must not disturb
    // the result.
    writeFile(docs.path() + "/Other/symbols.json", "{}");
    // Frames keep their place in the report as their number: the second has no offset and prints
    // nothing, yet the third is still #2. The last points at image 5 of a list of two and is left
    // out as well.
    const QByteArray body = report({frame(0, 0x150), frame(0, QVariant()), frame(0, 0x17f), frame(0, 0x200, "_fromReport"),
                                    frame(1, 0x10, "objc_msgSend"), frame(5, 0x10)});
    // The .ips form: a one-line header object, then the body.
    const QString text = HVCrashAnalysis("{\"app_name\":\"SpringBoard\"}\n" + body, docs.path());
    EXPECT_TRUE(text.startsWith("本机离线分析 · 不上传报告\n进程：SpringBoard\n异常：")) << text.toStdString();
    EXPECT_TRUE(text.contains("EXC_BAD_ACCESS"));
    EXPECT_TRUE(text.contains("\n故障线程：0\n"));
    EXPECT_TRUE(text.contains("\n#0 Tweak.dylib + 0x150\nUUID " + kUUID.toLower() + "\n已匹配本机构建\n最近符号：_inner + 16（非源码行定位）\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("\n#1 ")) << "a frame without an offset prints nothing";
    EXPECT_TRUE(text.contains("\n#2 Tweak.dylib + 0x17f\nUUID " + kUUID.toLower() + "\n已匹配本机构建\n最近符号：_hook + 127（非源码行定位）\n"));
    EXPECT_TRUE(text.contains("\n#3 Tweak.dylib + 0x200\nUUID " + kUUID.toLower() + "\n已匹配本机构建\n报告提供的符号：_fromReport\n"))
        << "an offset equal to a symbol's end is not covered by it";
    // An image with no local record still gets the symbol name from the report, together with the
    // note that nothing matched.
    EXPECT_TRUE(text.contains("\n#4 UIKitCore + 0x10\nUUID FFFFFFFF-0000-0000-0000-000000000000\n未匹配本机构建，请保留该次 symbols.json 与 report.json\n报告提供的符号：objc_msgSend\n"));
    EXPECT_FALSE(text.contains("\n#5 "));
    EXPECT_TRUE(text.endsWith("历史构建清理后应使用先前导出的符号档案。"));
}

// Input is refused with a text and not with an error value, so callers can show the result as it
// is. 20971521 is 20 * 1024 * 1024 + 1, one byte over the limit.
TEST(CrashAnalysis, ReportShapes) {
    QTemporaryDir docs;
    EXPECT_EQ(HVCrashAnalysis("", docs.path()), "报告为空或超过 20 MB。");
    EXPECT_EQ(HVCrashAnalysis(QByteArray(20971521, ' '), docs.path()), "报告为空或超过 20 MB。");
    EXPECT_EQ(HVCrashAnalysis("{\"threads\":[{}]}", docs.path()), "未识别为带 usedImages / threads 的 Apple JSON 崩溃报告。");
    EXPECT_EQ(HVCrashAnalysis("not json", docs.path()), "未识别为带 usedImages / threads 的 Apple JSON 崩溃报告。");

    // A report without a faulting thread is still valid: the summary is written and ends with a
    // line saying so. The index 7 below, in a report of two threads, ends the same way.
    const QString none = HVCrashAnalysis(report({frame(0, 1)}, QVariant()), docs.path());
    EXPECT_TRUE(none.endsWith("\n未找到故障线程。"));
    EXPECT_FALSE(none.contains("#0"));
    EXPECT_TRUE(HVCrashAnalysis(report({frame(0, 1)}, 7), docs.path()).endsWith("\n未找到故障线程。"));

    const QString triggered = HVCrashAnalysis(report({frame(0, 1)}, 0, {false, true}), docs.path());
    EXPECT_TRUE(triggered.contains("\n故障线程：1\n")) << "a triggered thread wins over faultingThread";
    EXPECT_TRUE(triggered.contains("未匹配本机构建，请保留该次 symbols.json 与 report.json")) << "no build records";

    // The listing stops after 200 frames, so of the 250 given here #199 is the last one printed.
    QVariantList frames;
    for (int i = 0; i < 250; ++i) frames << frame(1, i);
    const QString many = HVCrashAnalysis(report(frames), docs.path());
    EXPECT_TRUE(many.contains("\n#199 "));
    EXPECT_FALSE(many.contains("\n#200 "));
}
