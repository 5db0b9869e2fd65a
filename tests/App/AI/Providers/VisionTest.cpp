/*
 * Checks the two sides of a picture question: the generated sample, whose pixels must agree with
 * the colours it says to expect, and the matcher that judges a model's free-text answer against
 * such a map of shape to colour. The first test decodes the image and probes it, and the second
 * feeds the matcher fixed answers in English and Chinese.
 */
#include "App/AI/Providers/HVVisionSample.h"

#include "TestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace hvai;

TEST(Vision, SampleImageShowsTheExpectedColours) {
    const auto sample = HVVisionSample(0, 1);
    ASSERT_TRUE(sample);
    EXPECT_EQ(J(sample->value("expected")), QStringLiteral(R"({"circle":"red","square":"blue"})"));
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromBase64(sample->value("data").toString().toLatin1()), "PNG"));
    EXPECT_EQ(image.size(), QSize(384, 256));
    // The probes are one point inside each shape and one near the corner. The limits below leave
    // room around pure colours, so a slightly different shade of red or blue still passes.
    const QColor circle = image.pixelColor(98, 128), square = image.pixelColor(286, 128), background = image.pixelColor(5, 5);
    EXPECT_GT(circle.red(), 200);
    EXPECT_LT(circle.blue(), 60);
    EXPECT_GT(square.blue(), 200);
    EXPECT_LT(square.red(), 60);
    EXPECT_GT(background.green(), 230);
    // Without arguments the colours vary from call to call, so several draws are needed to show
    // that the two shapes differ.
    for (int i = 0; i < 20; ++i) {
        const auto random = HVVisionSample();
        ASSERT_TRUE(random);
        EXPECT_NE(random->value("expected").toMap().value("circle"), random->value("expected").toMap().value("square"));
    }
}

TEST(Vision, JudgingAnswers) {
    const QVariantMap expected{{"circle", "red"}, {"square", "blue"}};
    // A colour has to stand as a whole word beside its shape: "reddish" does not count as red, and
    // "maybe blue" is no clear answer.
    const std::pair<const char*, bool> cases[] = {
        {"```json\n{\"circle\": \"Red\", \"square\": \"blue\"}\n```", true},
        {"{\"圆形\":\"红色\",\"正方形\":\"蓝\"}", true},
        {"{\"circle\":\"red\",\"square\":\"green\"}", false},
        {"The circle is red and the square is maybe blue", false},
        {"红色的圆形，蓝色正方形", true},
        {"The circle is red, the square is blue.", true},
        {"circle: red, circle = red, square: green", false},
        {"The circle is reddish and the square is blue", false},
        {"no shapes here", false},
    };
    for (const auto& [text, match] : cases) EXPECT_EQ(HVVisionMatches(QString::fromUtf8(text), expected), match) << text;
    EXPECT_EQ(HVColorName(QStringLiteral(" 黄色 ")), QStringLiteral("yellow"));
    EXPECT_EQ(HVColorName(3), QString());
}
