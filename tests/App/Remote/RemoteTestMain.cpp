// Every test of this folder runs in a container of its own: a temporary
// FERNWICK_HOME, an in-memory keychain.
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RemoteEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("FERNWICK_HOME", home_->path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    }
    void TearDown() override {
        fw::SecretStore::setStandard(nullptr);
        home_.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> home_;
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new RemoteEnvironment);

}  // namespace
