// The tab "Test připojení": the Ping button, the count of echo requests and the
// bar chart of the latest test. It owns the running test and shows what it reports.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "common/settings.h"
#include "common/worker.h"
#include "ping/ping_test.h"

class QBarCategoryAxis;
class QBarSeries;
class QBarSet;
class QChart;
class QChartView;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QValueAxis;

class PingTab : public QWidget, public PingView {
    Q_OBJECT

public:
    // `add_history_line` appends one history line (the window adds the time stamp);
    // `gui` is the window's caller that runs the test's reports on the GUI thread.
    PingTab(const Settings& settings, GuiCaller& gui, std::function<void(const QString&)> add_history_line,
            QWidget* parent = nullptr);
    // Calls Shutdown(); the window must have closed its GuiCaller before, or a
    // test waiting for the GUI thread could never end.
    ~PingTab() override;

    // At shutdown, after GuiCaller::Close(): ends a running test and waits for its thread.
    void Shutdown();

    // True from onPingClicked until the finished test has been released.
    bool test_running() const { return test_ != nullptr; }

    // PingView, called on the GUI thread by the test.
    void AddHistoryLine(const std::string& text) override;
    void AddBar(std::uint32_t x, std::int32_t height_ms, const std::string& label) override;
    // The bar is the reply time in milliseconds with decimals, so replies quicker than a millisecond show.
    void AddBarMicroseconds(std::uint32_t x, std::int64_t round_trip_us, const std::string& label) override;
    void EnableButton() override;

public slots:
    // Clears the chart and starts a test of the typed number of requests; a count
    // that is not an integer is shown in a message box and starts nothing.
    void onPingClicked();

private:
    void ClearChart();
    // The value axis for bars up to `tallest_ms`: round steps, as many decimals as they need.
    void SetValueAxis(double tallest_ms);
    void ReleaseFinishedTest();

    const Settings& settings_;
    GuiCaller& gui_;
    std::function<void(const QString&)> add_history_line_;
    std::unique_ptr<PingTest> test_;

    QChartView* ping_chart_ = nullptr;
    QChart* chart_ = nullptr;
    QBarSeries* ping_series_ = nullptr;
    QBarSet* bars_ = nullptr;
    QBarCategoryAxis* axis_x_ = nullptr;
    QValueAxis* axis_y_ = nullptr;
    QGroupBox* ping_group_ = nullptr;
    QPushButton* ping_button_ = nullptr;
    QLabel* echo_count_caption_ = nullptr;
    QComboBox* echo_count_combo_ = nullptr;
};
