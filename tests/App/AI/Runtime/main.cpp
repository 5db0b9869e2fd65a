#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Dispatch.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The child tasks page needs widgets; listing the cases never reaches
    // for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Connections name their providers from the catalog files: those of the
    // source tree, so that a bundle not (or not yet) assembled beside this
    // program, or a stale one, cannot turn a provider into an unknown
    // protocol.
    qputenv("LUMBRA_PROVIDER_RESOURCES", QByteArray(FERNWICK_SOURCE_DIR "/Resources/Bundle/AIProviders"));
    QApplication app(argc, argv);
    // What the launch installs for the run loop from its own libraries.
    hvai::HVAIInstallRunLoopServices();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
