#include "App/AI/Sessions/HVAISessionCell.h"

#include "Platform/UIKit/Style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace hvai {

using namespace fw::ui;

HVAISessionCell::HVAISessionCell(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("HVAISessionCell"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 13, 8, 13);
    row->setSpacing(12);
    // The indicator sits on the icon's place.
    auto* badge = new QWidget(this);
    badge->setFixedSize(28, 28);
    auto* stack = new QGridLayout(badge);
    stack->setContentsMargins(0, 0, 0, 0);
    symbol = new ImageView(QString(), 28, badge);
    symbol->setTint(Color::rgb(0.51, 0.38, 0.17));
    symbol->setAlignment(Qt::AlignCenter);
    activity = new ActivityIndicator(ActivityIndicator::Size::Medium, badge);
    activity->setHidesWhenStopped(true);
    stack->addWidget(symbol, 0, 0, Qt::AlignCenter);
    stack->addWidget(activity, 0, 0, Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignVCenter);

    auto* labels = new QVBoxLayout;
    labels->setSpacing(4);
    sessionTitle = new Label(QString(), this);
    sessionTitle->setTextStyle(TextStyle::Headline);
    sessionTitle->setLineBreakMode(Qt::ElideRight);
    sessionTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    summaryLabel = new Label(QString(), this);
    summaryLabel->setTextStyle(TextStyle::Caption1);
    summaryLabel->setNumberOfLines(2);
    summaryLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* meta = new QHBoxLayout;
    meta->setSpacing(10);
    projectLabel = new Label(QString(), this);
    timeLabel = new Label(QString(), this);
    for (Label* l : {projectLabel, timeLabel}) {
        l->setTextStyle(TextStyle::Caption2);
        l->setTextColor(Color::secondaryLabel());
        l->setLineBreakMode(Qt::ElideRight);
    }
    // The time keeps its width; the project name gives way first.
    projectLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    timeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    meta->addWidget(projectLabel, 1);
    meta->addWidget(timeLabel, 0);
    labels->addWidget(sessionTitle);
    labels->addWidget(summaryLabel);
    labels->addLayout(meta);
    row->addLayout(labels, 1);
}

void HVAISessionCell::configure(const QString& title, const QString& summary, const QString& project, const QString& time,
                                const QString& symbolName, bool live) {
    sessionTitle->setText(title);
    summaryLabel->setText(summary);
    summaryLabel->setTextColor(live ? Color::label() : Color::secondaryLabel());
    projectLabel->setText(project);
    timeLabel->setText(time);
    symbol->setSymbol(symbolName, 28);
    symbol->setVisible(!live);
    if (live) activity->startAnimating();
    else activity->stopAnimating();
}

}  // namespace hvai
