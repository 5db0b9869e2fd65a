/*
 * Presents one build screen by hand over the launched app and checks its theme and the rendered
 * text of a finding.
 */
#include "HomeFixture.h"

#include "App/Build/TessaryDiagnostics.h"

#include <QLabel>

using namespace fw::ui;

// The repair preview, opened in the launched app, takes the app's theme and
// makes the links of its findings tappable.
TEST_F(HomeTest, RepairPreviewTakesThemeAndLinks) {
    launch();
    // Theme 2 is the light one, as the style check below shows; it is set before the preview
    // exists.
    ShellSetDefaultsValue("TessaryTheme", 2);
    auto* preview = new fw::build::TessaryRepairPreview();
    preview->findings = {QVariantMap{{"id", "R9"}, {"name", "Rule"}, {"file", "A.m"}, {"line", 3},
                                     {"explanation", "See https://example.org/rule for details."},
                                     {"sources", QVariantList{"https://example.org/source"}}}};
    window->rootViewController()->present(new NavigationController(preview), false);
    ASSERT_TRUE(SpinUntil([&] { return preview->isViewLoaded() && preview->isVisible(); }));
    Spin(30);
    EXPECT_EQ(preview->overrideUserInterfaceStyle(), InterfaceStyle::Light);
    EXPECT_FALSE(preview->applyButton()->isEnabled());
    // The source link has another path, so this search finds the label with the explanation.
    QLabel* finding = nullptr;
    for (QLabel* label : preview->view()->findChildren<QLabel*>())
        if (label->text().contains("example.org/rule")) finding = label;
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->textFormat(), Qt::RichText);
    // Matches just the start of the tag, so further attributes may follow the address.
    EXPECT_TRUE(finding->text().contains("<a href=\"https://example.org/rule\""));
}
