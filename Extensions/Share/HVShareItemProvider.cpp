/*
 * Decides whether one type identifier counts as another, and turns a command-line argument into an
 * item provider. Conformance is a walk up a child-to-parent table, and hasItemConformingTo applies
 * it to whatever types a provider registers. An argument provider registers a single type, file
 * URL or plain URL, and that choice decides which loads succeed. Answers come from a global queue,
 * so done may run on another thread, even before loadItem returns.
 */
#include "Extensions/Share/HVShareItemProvider.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace {

const QHash<QString, QString>& parents() {
    static const QHash<QString, QString> table = {
        {kUTTypeFileURL, kUTTypeURL},
        {kUTTypeURL, QStringLiteral("public.item")},
        {kUTTypeFolder, QStringLiteral("public.directory")},
        {QStringLiteral("public.directory"), QStringLiteral("public.item")},
        {kUTTypeData, QStringLiteral("public.item")},
        {QStringLiteral("public.content"), kUTTypeData},
        {QStringLiteral("public.text"), kUTTypeData},
        {QStringLiteral("public.plain-text"), QStringLiteral("public.text")},
        {QStringLiteral("public.source-code"), QStringLiteral("public.plain-text")},
        {QStringLiteral("public.image"), kUTTypeData},
        {QStringLiteral("public.jpeg"), QStringLiteral("public.image")},
        {QStringLiteral("public.png"), QStringLiteral("public.image")},
        {QStringLiteral("public.archive"), kUTTypeData},
        {QStringLiteral("public.zip-archive"), QStringLiteral("public.archive")},
        {QStringLiteral("com.pkware.zip-archive"), QStringLiteral("public.zip-archive")},
        {QStringLiteral("org.debian.deb-archive"), QStringLiteral("public.archive")},
        {QStringLiteral("com.apple.itunes.ipa"), QStringLiteral("public.zip-archive")},
        {QStringLiteral("public.executable"), kUTTypeData},
    };
    return table;
}

class ArgumentProvider final : public HVShareItemProvider {
public:
    ArgumentProvider(QUrl url, bool file) : url_(std::move(url)), file_(file) {}
    QStringList registeredTypeIdentifiers() const override { return {file_ ? kUTTypeFileURL : kUTTypeURL}; }
    void loadItem(const QString& type, std::function<void(const QVariant&, const fw::Error&)> done) override {
        // The URL and the verdict are copied before the hop to the queue, so the provider itself
        // may be destroyed before the closure runs.
        const QUrl url = url_;
        const bool ok = hasItemConformingTo(type);
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([done, url, ok] {
            if (ok) done(url, {});
            else done({}, fw::Error(QStringLiteral("NSItemProviderErrorDomain"), -1000, QStringLiteral("无法加载分享项目。")));
        });
    }
    // No file copy is offered for an argument; done still receives an error, so a caller waiting
    // for the answer is released.
    void loadFileRepresentation(const QString&, std::function<void(const QUrl&, const fw::Error&)> done) override {
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([done] {
            done({}, fw::Error(QStringLiteral("NSItemProviderErrorDomain"), -1000, QStringLiteral("无法加载分享项目。")));
        });
    }

private:
    QUrl url_;
    bool file_;
};

}  // namespace

bool HVShareTypeConforms(const QString& type, const QString& parent) {
    QString at = type;
    // A type conforms to itself, even one the table does not list. "com.apple.itunes.ipa" reaches
    // public.data on the fourth comparison, by way of public.zip-archive and public.archive. The
    // bound would also end a cycle in the table.
    for (int guard = 0; guard < 16 && !at.isEmpty(); ++guard) {
        if (at == parent) return true;
        at = parents().value(at);
    }
    return false;
}

bool HVShareItemProvider::hasItemConformingTo(const QString& type) const {
    for (const QString& registered : registeredTypeIdentifiers())
        if (HVShareTypeConforms(registered, type)) return true;
    return false;
}

std::shared_ptr<HVShareItemProvider> HVShareArgumentProvider(const QString& argument, const QString& workingDirectory) {
    const QUrl asURL(argument, QUrl::StrictMode);
    // "notes.txt" has an empty scheme and goes on as a path, as does a text with a one-letter
    // scheme such as "C:x".
    if (asURL.isValid() && asURL.scheme().size() > 1) {
        // A file: URL is a file; any other URL (a web link) is only a URL.
        return std::make_shared<ArgumentProvider>(asURL, asURL.scheme() == QLatin1String("file"));
    }
    const QString base = workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory;
    const QString path = QFileInfo(argument).isAbsolute() ? argument : QDir(base).filePath(argument);
    return std::make_shared<ArgumentProvider>(QUrl::fromLocalFile(fw::Files::standardizingPath(path)), true);
}
