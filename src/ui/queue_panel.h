// The group "Fronta": how full the receive queue is, as a vertical gauge with
// its capacity at the top, 0 at the bottom and the percent above it.
#pragma once

#include <QGroupBox>
#include <cstdint>

class QLabel;
class QProgressBar;

class QueuePanel : public QGroupBox {
    Q_OBJECT

public:
    explicit QueuePanel(QWidget* parent = nullptr);

    // The gauge and the percent at `percent`, the capacity label for `capacity` datagrams.
    void ShowFill(int percent, std::int32_t capacity);
    // The gauge alone at 0, the moment the queue is emptied (the labels wait for the next refresh).
    void ShowEmptied();

private:
    QProgressBar* queue_gauge_ = nullptr;
    QLabel* queue_capacity_label_ = nullptr;
    QLabel* queue_zero_label_ = nullptr;
    QLabel* queue_percent_label_ = nullptr;
};
