// The editor's screens are widgets and its tokenizer needs an application
// object; every test program gets a private container.
#include "Platform/Foundation/Defaults.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Each test starts in an empty container of its own: tests reuse project
// names ("Sample") and an editor leaves its workspace file (tabs, caret),
// build records and drafts behind, which the next test would open. The
// folders live until the process ends, since work a test started (a save, a
// build's clean-up) may still finish after it.
class FreshContainer : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        homes_.push_back(std::make_unique<QTemporaryDir>());
        qputenv("FERNWICK_HOME", homes_.back()->path().toUtf8());
        fw::Defaults::resetStandardForTesting();
    }

private:
    std::vector<std::unique_ptr<QTemporaryDir>> homes_;
};

}  // namespace

// Fontconfig keeps its font caches until the process ends; the leak
// checker of the sanitizer build is told not to count them. Nor the
// temporary metadata nodes of a compile that failed: clang's code generator
// makes forward declarations of debug-info types as temporary nodes (the
// only metadata its LLVM context does not own) and replaces them when it
// finishes the module, which it skips after an error. A compile that
// succeeds frees them, so any other leak of these nodes still shows.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:llvm::MDNode::operator new\n";
}

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshContainer);
    return RUN_ALL_TESTS();
}
