#include "ui/ping_tab.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "app/event_text.h"
#include "common/str_to_int.h"
#include "ping/echo_count.h"
#include "ui/message_box.h"

namespace {

// The value axis always has kValueTicks labels on round steps (1, 2, 2.5 or 5 times a
// power of ten), as fine as the tallest bar needs: a direct link answers in a few
// hundredths of a millisecond.
constexpr int kValueTicks = 6;
constexpr int kEmptyAxisTopMs = kValueTicks - 1;
constexpr double kLabelHeadroom = 1.1;   // room for the value marked above the tallest bar
constexpr double kFinestStepMs = 0.001;  // a microsecond, the clock's resolution
// Bar values in the window's language ("0,08"), three significant digits.
constexpr int kBarLabelDigits = 3;

// A blank category keeps the empty bottom axis, and with it its title, in place.
const QString kPlaceholderCategory = QStringLiteral(" ");

struct ValueAxisScale {
    double top_ms;
    int decimals;
};

ValueAxisScale AxisScale(double tallest_ms) {
    const int steps = kValueTicks - 1;
    if (tallest_ms <= 0) return {double(kEmptyAxisTopMs), 0};
    const double wanted_step = std::max(kFinestStepMs, tallest_ms * kLabelHeadroom / steps);
    const double power = std::pow(10.0, std::floor(std::log10(wanted_step)));
    double step = 10 * power;
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
        if (m * power >= wanted_step * (1 - 1e-9)) {
            step = m * power;
            break;
        }
    }
    // Decimals enough for the step: 0.25 needs two, 0.5 one, 5 none.
    int decimals = 0;
    while (decimals < 6 &&
           std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
        ++decimals;
    return {step * steps, decimals};
}

}  // namespace

PingTab::PingTab(const Settings& settings, GuiCaller& gui, std::function<void(const QString&)> add_history_line,
                 QWidget* parent)
    : QWidget(parent), settings_(settings), gui_(gui), add_history_line_(std::move(add_history_line)) {
    chart_ = new QChart;
    chart_->setTitle(QStringLiteral("PING"));
    chart_->legend()->hide();
    chart_->setAnimationOptions(QChart::NoAnimation);
    chart_->setLocalizeNumbers(true);
    chart_->setLocale(QLocale(QLocale::Czech, QLocale::Czechia));

    bars_ = new QBarSet(QString());
    // The default label colour is white, meant for labels inside the bars.
    bars_->setLabelColor(Qt::black);
    ping_series_ = new QBarSeries;
    ping_series_->setObjectName(QStringLiteral("ping_series"));
    ping_series_->append(bars_);
    ping_series_->setLabelsVisible(true);
    ping_series_->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    ping_series_->setLabelsPrecision(kBarLabelDigits);
    chart_->addSeries(ping_series_);

    axis_x_ = new QBarCategoryAxis;
    axis_x_->setTitleText(QStringLiteral("Pořadové číslo"));
    chart_->addAxis(axis_x_, Qt::AlignBottom);
    ping_series_->attachAxis(axis_x_);
    axis_y_ = new QValueAxis;
    axis_y_->setTitleText(QStringLiteral("Odezva [ms]"));
    axis_y_->setLabelFormat(QStringLiteral("%d"));
    axis_y_->setTickCount(kValueTicks);
    axis_y_->setRange(0, kEmptyAxisTopMs);
    axis_x_->append(kPlaceholderCategory);
    chart_->addAxis(axis_y_, Qt::AlignLeft);
    ping_series_->attachAxis(axis_y_);

    ping_chart_ = new QChartView(chart_, this);
    ping_chart_->setObjectName(QStringLiteral("ping_chart"));
    ping_chart_->setRenderHint(QPainter::Antialiasing);
    ping_chart_->setAccessibleName(QStringLiteral("PING"));

    ping_group_ = new QGroupBox(QStringLiteral("Spustit test"), this);
    ping_group_->setObjectName(QStringLiteral("ping_group"));
    echo_count_caption_ = new QLabel(QStringLiteral("Počet Echo paketů:"), ping_group_);
    echo_count_caption_->setObjectName(QStringLiteral("echo_count_caption"));
    echo_count_combo_ = new QComboBox(ping_group_);
    echo_count_combo_->setObjectName(QStringLiteral("echo_count_combo"));
    echo_count_combo_->setEditable(true);
    echo_count_combo_->setInsertPolicy(QComboBox::NoInsert);
    echo_count_combo_->addItems({"1", "3", "5", "7", "10", "12", "15"});
    echo_count_combo_->setCurrentText(QStringLiteral("7"));
    echo_count_caption_->setBuddy(echo_count_combo_);
    echo_count_combo_->setAccessibleName(echo_count_caption_->text());
    ping_button_ = new QPushButton(QStringLiteral("Ping"), ping_group_);
    ping_button_->setObjectName(QStringLiteral("ping_button"));
    connect(ping_button_, &QPushButton::clicked, this, &PingTab::onPingClicked);

    auto* group_layout = new QVBoxLayout(ping_group_);
    group_layout->addWidget(echo_count_caption_);
    group_layout->addWidget(echo_count_combo_);
    group_layout->addWidget(ping_button_);
    group_layout->addStretch(1);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(ping_chart_, 1);
    layout->addWidget(ping_group_);
}

PingTab::~PingTab() { Shutdown(); }

void PingTab::Shutdown() {
    if (!test_) return;
    test_->Terminate();
    test_->Join();
    test_.reset();
}

void PingTab::onPingClicked() {
    if (!ping_button_->isEnabled()) return;  // a test is running
    ClearChart();
    const std::string text = echo_count_combo_->currentText().toStdString();
    const std::optional<std::uint8_t> echo_count = EchoCountFromText(text);
    if (!echo_count) {
        ShowMessage(this, NotAnIntegerMessage(QString::fromStdString(text)));
        return;
    }
    // The button comes back on just before the previous test's thread ends.
    if (test_) {
        test_->Join();
        test_.reset();
    }
    ping_button_->setEnabled(false);
    test_ = std::make_unique<PingTest>(gui_, *this, settings_, *echo_count, EventText);
    // Runs on the GUI thread through the caller, or on the test's own thread when
    // the caller has no GUI thread: either way the release itself is queued here.
    QPointer<PingTab> self(this);
    test_->Start([self](Worker*) {
        if (self)
            QMetaObject::invokeMethod(
                self, [self] { self->ReleaseFinishedTest(); }, Qt::QueuedConnection);
    });
}

void PingTab::ReleaseFinishedTest() {
    if (!test_ || !test_->Finished()) return;  // a newer test is running
    test_->Join();
    test_.reset();
}

void PingTab::ClearChart() {
    bars_->remove(0, bars_->count());
    axis_x_->clear();
    axis_x_->append(kPlaceholderCategory);
    SetValueAxis(0);
}

void PingTab::AddHistoryLine(const std::string& text) {
    if (add_history_line_) add_history_line_(QString::fromStdString(text));
}

void PingTab::AddBar(std::uint32_t x, std::int32_t height_ms, const std::string& label) {
    AddBarMicroseconds(x, std::int64_t{height_ms} * 1000, label);
}

void PingTab::AddBarMicroseconds(std::uint32_t x, std::int64_t round_trip_us, const std::string& label) {
    if (bars_->count() == 0) axis_x_->clear();  // drop the placeholder
    QString category = label.empty() ? QString::number(x) : QString::fromStdString(label);
    // The axis refuses a category it already has, and every lost request is
    // "lost": zero-width spaces keep each one distinct without showing.
    while (axis_x_->categories().contains(category)) category += QChar(0x200B);
    axis_x_->append(category);
    bars_->append(static_cast<double>(round_trip_us) / 1000.0);
    double tallest = 0;
    for (int i = 0; i < bars_->count(); ++i) tallest = std::max(tallest, bars_->at(i));
    SetValueAxis(tallest);
}

void PingTab::SetValueAxis(double tallest_ms) {
    const ValueAxisScale scale = AxisScale(tallest_ms);
    axis_y_->setLabelFormat(QStringLiteral("%.%1f").arg(scale.decimals));
    axis_y_->setRange(0, scale.top_ms);
}

void PingTab::EnableButton() { ping_button_->setEnabled(true); }
