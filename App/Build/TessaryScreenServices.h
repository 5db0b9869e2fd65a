#pragma once
// What the build pipeline's own screens (the repair preview, the self-test
// console) need of the app shell: the app theme and tappable links. The
// shell installs them at launch; unset, the screens keep the kit's look
// and plain text.

#include "Platform/UIKit/ViewController.h"

#include <functional>

class QWidget;

namespace fw::build {

struct TessaryScreenServices {
    std::function<void(ui::ViewController*)> applyTheme;
    std::function<void(QWidget*)> enableLinks;      // labels and read-only text below a view
    std::function<void(QWidget*)> enableTextLinks;  // one read-only text view
};
void TessarySetScreenServices(TessaryScreenServices services);
const TessaryScreenServices& TessaryInstalledScreenServices();

}  // namespace fw::build
