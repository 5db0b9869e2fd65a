#include "App/Build/BuildFiles.h"

#include "Platform/Foundation/Error.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using namespace fw::build;

namespace {

// A failure Qt reports without a system call keeps its own reason: an
// errno some earlier, unrelated call left is never given as the cause.
TEST(BuildFiles, AFailureSaysItsOwnReasonNotAnOlderErrno) {
    QTemporaryDir tmp;
    const QString missing = tmp.path() + "/absent/file";
    struct Case {
        const char* what;
        std::function<fw::Error()> run;
        QString reason;
    };
    const Case cases[] = {
        {"read without a name", [] { fw::Error e; ReadFileBytes(QString(), nullptr, &e); return e; }, QStringLiteral("无法打开")},
        {"read a missing file", [&] { fw::Error e; ReadFileBytes(missing, nullptr, &e); return e; }, fw::ErrnoText(ENOENT)},
        {"write without a name", [] { fw::Error e; WriteFileAtomically(QString(), "x", &e); return e; }, fw::ErrnoText(ENOENT)},
        {"write into a missing folder", [&] { fw::Error e; WriteFileAtomically(missing, "x", &e); return e; }, fw::ErrnoText(ENOENT)},
    };
    for (const Case& c : cases) {
        errno = ENOSPC;  // left by something else before
        const fw::Error error = c.run();
        EXPECT_TRUE(error) << c.what;
        EXPECT_EQ(error.message, c.reason) << c.what << ": " << error.message.toStdString();
    }
}

}  // namespace
