#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The provider tests read the catalog files from the source tree, so a
// stale bundle cannot change what they see, and keep user defaults and
// keychain items in a private container.
int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    qputenv("LUMBRA_PROVIDER_RESOURCES", QByteArray(FERNWICK_SOURCE_DIR "/Resources/Bundle/AIProviders"));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
