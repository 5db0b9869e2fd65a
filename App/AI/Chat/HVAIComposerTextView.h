#pragma once
// The composer's text view: it takes images from the pasteboard (at most
// three per paste, as image data or image files) and hands their bytes to
// `pasteImage`; a paste that offers images but yields none calls
// `pasteImageError`. Without `pasteImage`, or for text, it pastes as usual.
#include <QPlainTextEdit>

#include <functional>

namespace hvai {

class HVAIComposerTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
    std::function<void(const QByteArray& bytes)> pasteImage;
    std::function<void()> pasteImageError;
    // Whether the data offers an image this view would take.
    static bool offersImages(const QMimeData* source);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace hvai
