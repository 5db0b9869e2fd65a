// Test entry: a Qt widget application (UTF-8 locale) with a private temporary
// FERNWICK_HOME, so user defaults and the keychain file store of the tests
// never touch the user's data, and a git configuration of its own for the
// command-line tool that checks the results.

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    ::setenv("HOME", home.path().toUtf8().constData(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "tester@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "tester@example.com", 1);
    // The pages are widgets: an application object on the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
