/*
 * Keeps one process-wide table of hooks that the app installs and the editor's screens read,
 * together with small screen helpers that consult it. The navigation and theme helpers use the
 * installed hook and otherwise do a plain version themselves, so a screen calls them without
 * checking what is installed. Installing replaces the whole table without a lock, and a reference
 * obtained earlier then shows the new entries.
 */
#include "App/Editor/EditorServices.h"

#include "App/Build/HVAIBuildTasks.h"
#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryEditor.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"


namespace fwk {

namespace {

// Built on first use, so a call made while other static objects are being constructed still finds
// a ready table.
TessaryEditorServices& services() {
    static TessaryEditorServices instance;
    return instance;
}

}  // namespace

void TessarySetEditorServices(TessaryEditorServices value) { services() = std::move(value); }

const TessaryEditorServices& TessaryServices() { return services(); }

void TessaryInstallBuildResume() { fw::build::HVAIBuildTasks::setResumeBuild(FWKTessaryResumeBuild); }

void HVDetachWorkspaceEditor(fw::ui::ViewController* screen) {
    if (!screen) return;
    fw::ui::NavigationController* nav = screen->navigationController();
    if (!nav || screen->parentViewController() != nav) return;
    QList<fw::ui::ViewController*> stack = nav->viewControllers();
    if (!stack.contains(screen)) return;
    // The screen stays alive for the container that takes it over.
    fw::ui::Ref<fw::ui::ViewController> keep(screen);
    stack.removeAll(screen);
    nav->setViewControllers(stack, false);
    // The job is empty on purpose: it carries a reference to the screen past the end of this
    // function, after the stack has dropped its own.
    fw::ui::later([keep] {});
}

fw::ui::NavigationController* TessaryNavigationController(fw::ui::ViewController* root) {
    if (services().navigationController) return services().navigationController(root);
    return new fw::ui::NavigationController(root);
}

void TessaryApplyTheme(fw::ui::ViewController* screen) {
    if (!screen) return;
    if (services().applyTheme) {
        services().applyTheme(screen);
        return;
    }
    // TessaryTheme: 1 dark, 2 light, anything else follows the system.
    const QVariant theme = fw::Defaults::standard().object(QStringLiteral("TessaryTheme"));
    fw::ui::InterfaceStyle style = fw::ui::InterfaceStyle::Unspecified;
    // Strings and booleans are refused before the conversion, because QVariant would turn "1" or
    // true into the number 1 and choose dark. A stored 2 gives light; 0 or 7 leaves the style
    // unspecified.
    if (theme.typeId() != QMetaType::QString && theme.typeId() != QMetaType::Bool && theme.isValid()) {
        if (theme.toLongLong() == 1) style = fw::ui::InterfaceStyle::Dark;
        else if (theme.toLongLong() == 2) style = fw::ui::InterfaceStyle::Light;
    }
    if (screen->overrideUserInterfaceStyle() != style) screen->setOverrideUserInterfaceStyle(style);
}

fw::ui::Color TessaryGold() {
    return fw::ui::Color(QColor::fromRgbF(0.43f, 0.31f, 0.13f, 1), QColor::fromRgbF(0.93f, 0.77f, 0.52f, 1));
}

void TessaryMessage(fw::ui::ViewController* screen, const QString& title, const QString& text) {
    if (!screen) return;
    auto* alert = new fw::ui::AlertController(title, text);
    alert->addAction({QStringLiteral("好")});
    screen->present(alert, true);
}

std::optional<QString> TessaryReadText(const QString& path, fw::Error* error, qint64 maxBytes) {
    fw::Error readError;
    const QByteArray bytes = fw::Files::readFile(path, &readError, maxBytes, true);
    if (readError) {
        if (error) *error = readError;
        return std::nullopt;
    }
    // A decoding failure leaves error as it was, so a caller that tells the two failures apart
    // must pass in an empty one.
    return fw::Text::decodeUTF8(bytes);
}

}  // namespace fwk
