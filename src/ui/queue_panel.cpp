/*
 * Builds a column of percent label, vertical gauge with its scale, and caption, then updates those
 * widgets in place. The panel stores no numbers of its own: ShowFill writes the gauge and both
 * changing labels from its arguments, and ShowEmptied touches the gauge alone.
 */
#include "ui/queue_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "common/status_format.h"

QueuePanel::QueuePanel(QWidget* parent) : QGroupBox(QStringLiteral("Fronta"), parent) {
    setObjectName(QStringLiteral("queue_group"));
    auto* column = new QVBoxLayout(this);
    // Widgets here are created without a parent; the layout installed on this group adopts them,
    // so they are deleted with it.
    queue_percent_label_ = new QLabel(QStringLiteral("0%"));
    queue_percent_label_->setObjectName(QStringLiteral("queue_percent_label"));
    queue_percent_label_->setAlignment(Qt::AlignCenter);
    column->addWidget(queue_percent_label_);
    auto* gauge_row = new QHBoxLayout;
    queue_gauge_ = new QProgressBar;
    queue_gauge_->setObjectName(QStringLiteral("queue_gauge"));
    queue_gauge_->setOrientation(Qt::Vertical);
    queue_gauge_->setRange(0, 100);
    queue_gauge_->setValue(0);
    queue_gauge_->setTextVisible(false);
    // Read by a screen reader by the group's title.
    queue_gauge_->setAccessibleName(QStringLiteral("Fronta"));
    // Equal stretches on both sides keep the gauge and its scale centred.
    gauge_row->addStretch(1);
    gauge_row->addWidget(queue_gauge_);
    auto* scale = new QVBoxLayout;
    queue_capacity_label_ = new QLabel(QStringLiteral("2M"));
    queue_capacity_label_->setObjectName(QStringLiteral("queue_capacity_label"));
    queue_zero_label_ = new QLabel(QStringLiteral("0"));
    queue_zero_label_->setObjectName(QStringLiteral("queue_zero_label"));
    // Wide enough for every capacity text, so a refresh never cuts it.
    queue_capacity_label_->setMinimumWidth(
        queue_capacity_label_->fontMetrics().horizontalAdvance(QStringLiteral("999k")));
    scale->addWidget(queue_capacity_label_);
    // The stretch pushes the two labels apart, to the top and bottom ends of the gauge.
    scale->addStretch(1);
    scale->addWidget(queue_zero_label_);
    gauge_row->addLayout(scale);
    gauge_row->addStretch(1);
    column->addLayout(gauge_row, 1);
    auto* received = new QLabel(QStringLiteral("Přijato"));
    received->setObjectName(QStringLiteral("received_caption"));
    received->setAlignment(Qt::AlignCenter);
    column->addWidget(received);
}

// `percent` must lie in 0 to 100: QProgressBar ignores a value outside its range and keeps the old
// bar, while the label prints whatever number it is given.
void QueuePanel::ShowFill(int percent, std::int32_t capacity) {
    queue_gauge_->setValue(percent);
    queue_capacity_label_->setText(QString::fromStdString(QueueCapacityText(capacity)));
    queue_percent_label_->setText(QString::number(percent) + QStringLiteral("%"));
}

void QueuePanel::ShowEmptied() { queue_gauge_->setValue(0); }
