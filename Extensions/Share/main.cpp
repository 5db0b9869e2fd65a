// The share program: takes the files and folders named on its command line
// into the shared container and opens the app with the job, or stages them
// for manual export when no container is available.
//
//   share FILE|FOLDER...

#include "Extensions/Share/HVShareContainer.h"
#include "Extensions/Share/HVShareItemProvider.h"
#include "Extensions/Share/ShareViewController.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>

int main(int argc, char** argv) {
    HVShareSetRunningInExtension(true);
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("share"));

    auto context = std::make_shared<HVShareExtensionContext>();
    HVShareProviders attachments;
    const QStringList arguments = app.arguments().mid(1);
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--")) continue;
        attachments << HVShareArgumentProvider(argument, QDir::currentPath());
    }
    context->inputItems << attachments;
    context->completeRequest = [] { QCoreApplication::exit(0); };
    context->openURL = [](const QUrl& url, std::function<void(bool)> completion) {
        fw::sys::Application::shared().openURL(url, std::move(completion));
    };

    fw::ui::Window window;
    window.resize(420, 640);
    auto* screen = new ShareViewController(context);
    window.setRootViewController(screen);
    window.setWindowTitle(screen->title());
    window.makeKeyAndVisible();
    return app.exec();
}
