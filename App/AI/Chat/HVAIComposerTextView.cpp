/*
 * Adds image pasting to a plain text editor. canInsertFromMimeData and insertFromMimeData share
 * offersImages, so what is accepted is also what is handled; anything else goes to the base class.
 * Image bytes are collected first and handed over afterwards, in order.
 */
#include "App/AI/Chat/HVAIComposerTextView.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>

namespace hvai {

namespace {

constexpr int kImagesPerPaste = 3;

// Judges files by their lowercased suffix and does not open them. The source must not be null.
QStringList ImageFiles(const QMimeData* source) {
    QStringList files;
    if (!source->hasUrls()) return files;
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const QUrl& url : source->urls()) {
        if (!url.isLocalFile()) continue;
        if (formats.contains(QFileInfo(url.toLocalFile()).suffix().toLower().toLatin1())) files << url.toLocalFile();
    }
    return files;
}

}  // namespace

bool HVAIComposerTextView::offersImages(const QMimeData* source) {
    return source && (source->hasImage() || !ImageFiles(source).isEmpty());
}

bool HVAIComposerTextView::canInsertFromMimeData(const QMimeData* source) const {
    if (!isReadOnly() && pasteImage && offersImages(source)) return true;
    return QPlainTextEdit::canInsertFromMimeData(source);
}

void HVAIComposerTextView::insertFromMimeData(const QMimeData* source) {
    if (isReadOnly()) return;
    if (!pasteImage || !offersImages(source)) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QList<QByteArray> images;
    if (source->hasImage()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        QByteArray png;
        QBuffer sink(&png);
        if (!image.isNull() && sink.open(QIODevice::WriteOnly) && image.save(&sink, "PNG")) images << png;
    }
    for (const QString& file : ImageFiles(source)) {
        // The pasteboard image counts too: with one present, at most two files are read.
        if (images.size() >= kImagesPerPaste) break;
        QFile f(file);
        // Reads one byte past 20 MiB, so a larger file stays distinguishable from one of exactly
        // that size.
        if (f.open(QIODevice::ReadOnly)) images << f.read(20971520 + 1);
    }
    if (images.isEmpty()) {
        if (pasteImageError) pasteImageError();
        return;
    }
    for (const QByteArray& bytes : images.mid(0, kImagesPerPaste)) {
        // An empty or unreadable file reports an error without stopping the others.
        if (bytes.isEmpty()) {
            if (pasteImageError) pasteImageError();
        } else {
            pasteImage(bytes);
        }
    }
}

}  // namespace hvai
