#pragma once
// Shared fixture: each test gets a fresh container (so user defaults and
// private tool folders start empty) under a temporary FERNWICK_HOME.
#include "Platform/Foundation/Defaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

class FreshHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(home_->isValid());
        ::setenv("FERNWICK_HOME", home_->path().toUtf8().constData(), 1);
        fw::Defaults::resetStandardForTesting();
    }
    void TearDown() override { fw::Defaults::resetStandardForTesting(); }
    QString homePath() const { return home_->path(); }

    std::unique_ptr<QTemporaryDir> home_;
};
