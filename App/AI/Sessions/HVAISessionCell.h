#pragma once
// One row of the session list: an icon (or, while the session's run works,
// a spinning indicator in its place) beside the title, a two-line summary
// and a line with the project and the time of the last change.
#include "Platform/UIKit/Controls.h"

#include <QWidget>

namespace hvai {

class HVAISessionCell : public QWidget {
    Q_OBJECT
public:
    explicit HVAISessionCell(QWidget* parent = nullptr);
    // live: the icon gives way to the indicator and the summary is drawn in
    // the primary label colour.
    void configure(const QString& title, const QString& summary, const QString& project, const QString& time,
                   const QString& symbolName, bool live);

    fw::ui::Label* sessionTitle = nullptr;
    fw::ui::Label* summaryLabel = nullptr;
    fw::ui::Label* projectLabel = nullptr;
    fw::ui::Label* timeLabel = nullptr;
    fw::ui::ImageView* symbol = nullptr;
    fw::ui::ActivityIndicator* activity = nullptr;
};

}  // namespace hvai
