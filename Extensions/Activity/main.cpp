// The activity program: draws the current Live Activity as the lock screen
// and the Dynamic Island would; a tap opens the app's AI conversation.

#include "Extensions/Activity/HVActivityWidget.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/System/Application.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("activity"));
    HVActivityWidgets widgets;
    widgets.onOpenURL = [](const QUrl& url) {
        // The running app takes the URL over its single-instance socket.
        const QString fernwick = QDir(fw::AppPaths::executableDir()).filePath(QStringLiteral("fernwick"));
        if (QFileInfo(fernwick).isExecutable() && QProcess::startDetached(fernwick, {url.toString()})) return;
        fw::sys::Application::shared().openURL(url);
    };
    widgets.resize(380, 420);
    widgets.show();
    return app.exec();
}
