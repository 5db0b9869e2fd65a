// The action button's progress ring: clamping, accessibility values, the
// ring's geometry, the orbit of unmeasured work and Reduce Motion.
#include "App/Backup/LBBackupProgressButton.h"
#include "Platform/UIKit/Presenter.h"

#include "PageSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(BackupProgressButton, DrawsMeasuredAndUnmeasuredWork) {
    QWidget host;
    host.resize(320, 120);
    auto* button = new LBBackupProgressButton(&host);
    button->setConfiguration(fw::ui::Button::Configuration::Filled);
    button->setText("正在备份");
    button->setGeometry(60, 33, 200, 54);
    host.show();
    lb::ShapeLayer* stroke = button->progressStroke();
    lb::ShapeLayer* track = button->progressTrack();

    EXPECT_NEAR(button->ringLength(), 2 * (200 + 54 + 16 - 76) + 38 * M_PI, 1e-9);
    EXPECT_NEAR(button->ringLength(), 507.4, 0.1);
    EXPECT_TRUE(track->hidden && stroke->hidden) << "idle";
    // The path runs 4 points outside the bounds.
    EXPECT_EQ(stroke->path.boundingRect(), QRectF(-4, -4, 208, 62));

    struct Case {
        double fraction;
        double end;
        QString value;
    };
    const Case cases[] = {{1.5, 1, "100%"}, {-0.2, 0, "0%"}, {std::numeric_limits<double>::quiet_NaN(), 0, "0%"},
                          {0.42, 0.42, "42%"}};
    for (const Case& c : cases) {
        button->showProgress(c.fraction, true, false);
        EXPECT_DOUBLE_EQ(button->fraction(), c.end);
        EXPECT_DOUBLE_EQ(stroke->strokeEnd, c.end);
        EXPECT_EQ(button->accessibleDescription(), c.value);
        EXPECT_FALSE(track->hidden || stroke->hidden);
        EXPECT_TRUE(stroke->dashPattern.isEmpty());
        EXPECT_TRUE(stroke->animationKeys().isEmpty());
    }
    EXPECT_TRUE(fw::ui::saveScreenshot(&host, QString(FERNWICK_BINARY_DIR) + "/screenshots/backup-button-measured.png"));

    // Unmeasured: a fifth of the ring orbits; a repeat keeps the orbit running.
    button->showProgress(0, true, true);
    EXPECT_EQ(button->accessibleDescription(), "正在准备");
    EXPECT_DOUBLE_EQ(stroke->strokeEnd, 1);
    ASSERT_EQ(stroke->dashPattern.size(), 2);
    EXPECT_NEAR(stroke->dashPattern[0], 101.5, 0.1);
    EXPECT_NEAR(stroke->dashPattern[1], 0.8 * button->ringLength(), 1e-9);
    QVariantAnimation* orbit = stroke->animationForKey("backup.orbit");
    ASSERT_NE(orbit, nullptr);
    EXPECT_EQ(orbit->duration(), 1700);
    EXPECT_EQ(orbit->loopCount(), -1);
    EXPECT_DOUBLE_EQ(orbit->endValue().toDouble(), -button->ringLength());
    Spin(100);
    EXPECT_LT(stroke->lineDashPhase, 0) << "the dash travels";
    button->showProgress(0.5, true, true);
    EXPECT_EQ(stroke->animationForKey("backup.orbit"), orbit);

    // Resizing recomputes the path and the dash at layout.
    button->resize(300, 54);
    EXPECT_EQ(stroke->path.boundingRect(), QRectF(-4, -4, 308, 62));
    EXPECT_NEAR(stroke->dashPattern[0], 0.2 * (2 * (300 + 54 + 16 - 76) + 38 * M_PI), 1e-9);

    // Back to measured, then idle: the orbit goes.
    button->showProgress(0.3, true, false);
    EXPECT_TRUE(stroke->animationKeys().isEmpty());
    EXPECT_TRUE(stroke->dashPattern.isEmpty());
    button->showProgress(0, false, false);
    EXPECT_TRUE(track->hidden && stroke->hidden);
    EXPECT_TRUE(button->accessibleDescription().isEmpty());

    // Reduce Motion: the dash stands still.
    lb::SetReduceMotionEnabled(true);
    button->showProgress(0, true, true);
    EXPECT_EQ(stroke->dashPattern.size(), 2);
    EXPECT_TRUE(stroke->animationKeys().isEmpty());
    lb::SetReduceMotionEnabled(false);

    // A new tint recolours track, stroke and glow at the next layout.
    fw::ui::setTintColor(button, QColor(255, 0, 0));
    button->resize(280, 54);
    EXPECT_EQ(stroke->strokeColor, QColor(255, 0, 0));
    EXPECT_EQ(stroke->shadowColor, QColor(255, 0, 0));
    EXPECT_EQ(track->strokeColor.rgb(), QColor(255, 0, 0).rgb());
    EXPECT_NEAR(track->strokeColor.alphaF(), 0.18, 0.01);
}
