// A private FERNWICK_HOME with a project folder, an in-memory keychain and a
// widget application (the editor the workspace adapter opens is a screen).
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    fw::Defaults::resetStandardForTesting();
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    return RUN_ALL_TESTS();
}
