#pragma once
// The self-test launch of the engine: the newest build record, the restored
// import, the repeat-builds series and the files that "export" offers.

#include "App/Build/CompilerController.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

namespace fw::build {

inline const QString kSelfTestWelcome = QStringLiteral(
    "Lumbra · 技术验证版\n\n导入多源码工程文件夹，或点击运行构建内置 Objective-C 样本。\n\n"
    "目标：arm64 · iOS 15+ · Rootless .deb\n所有构建步骤在 App 进程内执行。");

// The "Build-" entry of the folder with the latest modification date (ties
// keep the first in name order), or "".
QString FWKNewestBuildRecord(const QString& documents);

// The files of a build record that the export shares, in order. Names read
// from report.json are resolved inside the record; one that leaves it is
// dropped.
QStringList FWKExportFiles(const QString& buildFolder);

// The repeat-builds series: the base project, then a fixture that does not
// compile, the base, a fixture that does not link, then the base up to ten
// builds; it stops at the first unexpected outcome.
struct RepeatBuilds {
    QString baseProject;
    QVariantList results;
};
// The completion callback of the series for this engine (held weakly).
std::function<void(bool)> FWKRepeatBuildsCallback(CompilerController* engine,
                                                  std::shared_ptr<RepeatBuilds> state = nullptr);

// Steps 2 to 8 of the self-test screen's start: newest record, restored
// import, launch arguments. `import` receives a sample folder for
// "--self-test-project"; without it the sample is built in place.
void FWKSelfTestLaunch(CompilerController* engine, const QStringList& arguments,
                       const std::function<void(const QString& folder)>& import = {});

}  // namespace fw::build
