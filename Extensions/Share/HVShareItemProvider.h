#pragma once
// The items another program shares: item providers (NSItemProvider's shape)
// with registered type identifiers, and the extension context that carries
// them. On Linux the share program turns each command-line argument into a
// provider: an existing path (or file: URL) offers a file URL, anything
// else a plain URL, which the intake does not take.

#include "Platform/Foundation/Error.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

inline const QString kUTTypeFileURL = QStringLiteral("public.file-url");
inline const QString kUTTypeFolder = QStringLiteral("public.folder");
inline const QString kUTTypeData = QStringLiteral("public.data");
inline const QString kUTTypeURL = QStringLiteral("public.url");

// Whether type conforms to parent in the small type tree the intake needs
// (file URLs are URLs; folders are directories and items; the common
// document, image, archive and text types are data).
bool HVShareTypeConforms(const QString& type, const QString& parent);

class HVShareItemProvider {
public:
    virtual ~HVShareItemProvider() = default;
    virtual QStringList registeredTypeIdentifiers() const = 0;
    virtual QString suggestedName() const { return {}; }
    // Some registered type conforms to type.
    bool hasItemConformingTo(const QString& type) const;
    // loadItemForTypeIdentifier: a QUrl, QByteArray or QString, or an error.
    virtual void loadItem(const QString& type, std::function<void(const QVariant& item, const fw::Error& error)> done) = 0;
    // loadFileRepresentationForTypeIdentifier: a local file valid while done runs.
    virtual void loadFileRepresentation(const QString& type,
                                        std::function<void(const QUrl& file, const fw::Error& error)> done) = 0;
};

using HVShareProviders = QList<std::shared_ptr<HVShareItemProvider>>;

// The extension request: input items, each with its attachments, and how
// the request is completed.
struct HVShareExtensionContext {
    QList<HVShareProviders> inputItems;
    // completeRequestReturningItems: (called once by the screen).
    std::function<void()> completeRequest;
    // openURL:completionHandler: of the context (may be missing).
    std::function<void(const QUrl&, std::function<void(bool)>)> openURL;
};

// A provider for one command-line argument, answering on a global queue.
std::shared_ptr<HVShareItemProvider> HVShareArgumentProvider(const QString& argument,
                                                             const QString& workingDirectory = {});
