/*
 * Runs the linked GoogleTest cases while one QApplication stays alive around them.
 */
#include "Platform/Foundation/Dispatch.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
