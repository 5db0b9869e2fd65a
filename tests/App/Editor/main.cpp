// The editor's screens are widgets and its tokenizer needs an application
// object; every test program gets a private container.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
