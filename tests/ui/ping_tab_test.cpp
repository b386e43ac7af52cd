// The tab "Test připojení" offscreen: its controls, the count check and the chart.
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QGroupBox>
#include <QLabel>
#include <QLegend>
#include <QPushButton>
#include <QValueAxis>
#include <QtTest>

#include "ui/message_box.h"
#include "ui/ping_tab.h"

namespace {

// Every category as the user reads it (the invisible uniqueness marks removed).
QStringList ShownCategories(QBarCategoryAxis* axis) {
    QStringList shown;
    // Each category is copied by value, since remove() edits the string in place and the axis must
    // keep its own labels.
    for (QString c : axis->categories()) shown << c.remove(QChar(0x200B));
    return shown;
}

// Every text drawn on the chart: value marks and axis labels as the user reads them.
QStringList ChartTexts(QChartView* view) {
    QStringList texts;
    // The scene lists its items in stacking order, not reading order, so callers look for a text
    // with contains() and not by position.
    for (QGraphicsItem* item : view->scene()->items()) {
        if (!item->isVisible()) continue;
        // Graphics items are not QObjects in general, hence dynamic_cast. The two text classes
        // share no text accessor, so each gets its own line.
        if (auto* t = dynamic_cast<QGraphicsTextItem*>(item)) texts << t->toPlainText();
        if (auto* t = dynamic_cast<QGraphicsSimpleTextItem*>(item)) texts << t->text();
    }
    return texts;
}

}  // namespace

// Each test slot works on a fresh tab that init() builds and cleanup() drops. Bars come either
// straight through the PingView interface or from a click on the button. What the tab sends out is
// collected in history_ and messages_, and the chart is read back through the small lookup
// methods.
class PingTabTest : public QObject {
    Q_OBJECT

private:
    Settings settings_;
    // The wake-up posts RunPending() to this object's event loop and does not call it directly.
    // Queued work therefore runs only while a test processes events, which lets a test check the
    // tab right after a click.
    GuiCaller gui_{[this] {
        QMetaObject::invokeMethod(
            this, [this] { gui_.RunPending(); }, Qt::QueuedConnection);
    }};
    QStringList history_;
    QStringList messages_;
    // Declared last, so the tab is destroyed before the settings, the caller and the lists it was
    // built with.
    std::unique_ptr<PingTab> tab_;

    // Looked up by object name on each call, because every test has a new tab and a kept pointer
    // would dangle.
    QChartView* chart_view() { return tab_->findChild<QChartView*>("ping_chart"); }
    QBarSeries* series() { return chart_view()->chart()->findChild<QBarSeries*>("ping_series"); }
    // value(0) gives null for a series without sets, where first() would be invalid.
    QBarSet* bar_set() { return series()->barSets().value(0); }
    QBarCategoryAxis* axis_x() {
        auto axes = chart_view()->chart()->axes(Qt::Horizontal);
        // An empty list or an axis of another type gives null, so the test fails on its QVERIFY
        // and does not crash.
        return axes.isEmpty() ? nullptr : qobject_cast<QBarCategoryAxis*>(axes.first());
    }
    QValueAxis* axis_y() {
        auto axes = chart_view()->chart()->axes(Qt::Vertical);
        return axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
    }
    QPushButton* button() { return tab_->findChild<QPushButton*>("ping_button"); }
    QComboBox* combo() { return tab_->findChild<QComboBox*>("echo_count_combo"); }

private slots:
    void init() {
        SetDefaultSettings(settings_);
        // Set after the defaults, so that they cannot replace the loopback address.
        settings_.target_ip = "127.0.0.1";
        // One test object serves all slots, so the records of the previous test must go.
        history_.clear();
        messages_.clear();
        SetMessageBoxHook([this](QWidget*, const QString& text) {
            // What the user sees behind the box: the chart at that moment.
            messages_ << text + " | bars " + QString::number(bar_set()->count());
        });
        tab_ = std::make_unique<PingTab>(settings_, gui_, [this](const QString& line) { history_ << line; });
        tab_->show();
    }

    void cleanup() {
        // The tab goes first, while the hook is still in place.
        tab_.reset();
        // The hook captures this object, so it must not outlive the test.
        SetMessageBoxHook({});
    }

    void controlsAsDesigned() {
        QChartView* view = chart_view();
        // QVERIFY returns from the test on failure, so the pointers used below are never null.
        QVERIFY(view);
        QChart* chart = view->chart();
        QCOMPARE(chart->title(), QString("PING"));
        QVERIFY(!chart->legend()->isVisible());
        QVERIFY(series());
        QVERIFY(series()->isLabelsVisible());
        QVERIFY(axis_x());
        QCOMPARE(axis_x()->titleText(), QString("Pořadové číslo"));
        QVERIFY(axis_y());
        QCOMPARE(axis_y()->titleText(), QString("Odezva [ms]"));
        QCOMPARE(axis_y()->min(), 0.0);

        auto* group = tab_->findChild<QGroupBox*>("ping_group");
        QVERIFY(group);
        QCOMPARE(group->title(), QString("Spustit test"));
        QVERIFY(button());
        QCOMPARE(button()->text(), QString("Ping"));
        QVERIFY(button()->isEnabled());
        auto* label = tab_->findChild<QLabel*>("echo_count_caption");
        QVERIFY(label);
        QCOMPARE(label->text(), QString("Počet Echo paketů:"));
        QVERIFY(combo());
        // Being editable is what lets the other tests enter "2", "abc" or "$100", which are not in
        // the list.
        QVERIFY(combo()->isEditable());
        QStringList items;
        for (int i = 0; i < combo()->count(); ++i) items << combo()->itemText(i);
        QCOMPARE(items, QStringList({"1", "3", "5", "7", "10", "12", "15"}));
        QCOMPARE(combo()->currentText(), QString("7"));
    }

    void barsFollowTheReportsAndTheAxisFollowsTheData() {
        PingView& view = *tab_;
        view.AddBar(1, 15, "");
        // A non-empty label takes the place of the ordinal number under the bar.
        view.AddBar(2, 0, "lost");
        view.AddBar(3, 40, "");
        view.AddBar(4, 0, "lost");
        QCOMPARE(bar_set()->count(), 4);
        QCOMPARE(bar_set()->at(0), 15.0);
        // A lost reply still takes a place with height 0, which keeps bars and labels in step:
        // four reports, four bars, four labels.
        QCOMPARE(bar_set()->at(1), 0.0);
        QCOMPARE(bar_set()->at(2), 40.0);
        QCOMPARE(bar_set()->at(3), 0.0);
        QCOMPARE(ShownCategories(axis_x()), QStringList({"1", "lost", "3", "lost"}));
        QCOMPARE(axis_y()->min(), 0.0);
        // Only the lower bound is checked, so the tab may choose its own headroom above 40.
        QVERIFY2(axis_y()->max() >= 40.0, "the tallest bar must fit");
        view.AddHistoryLine("Vypršel časový limit.");
        QCOMPARE(history_, QStringList{"Vypršel časový limit."});
    }

    void subMillisecondRepliesGetBarsAndValueMarks() {
        PingView& view = *tab_;
        view.AddBarMicroseconds(1, 80, "");
        view.AddBarMicroseconds(2, 125, "");
        view.AddBarMicroseconds(3, 0, "lost");
        QCOMPARE(bar_set()->count(), 3);
        // Microseconds become milliseconds: 80 / 1000 = 0.08. QCOMPARE allows for rounding when it
        // compares doubles.
        QCOMPARE(bar_set()->at(0), 0.08);
        QCOMPARE(bar_set()->at(1), 0.125);
        // The axis is scaled to the replies: the bars are not flat against it.
        QVERIFY2(axis_y()->max() >= 0.125 && axis_y()->max() <= 0.25, qPrintable(QString::number(axis_y()->max())));
        // Events and a grab come before the texts are read, so that the layout is done and the
        // value marks are drawn.
        QApplication::processEvents();
        chart_view()->grab();
        const QStringList texts = ChartTexts(chart_view());
        // The marks use a decimal comma and as many decimals as the value needs.
        QVERIFY2(texts.contains("0,08") && texts.contains("0,125"), qPrintable(texts.join(" | ")));
        // Whole milliseconds still work as before.
        view.AddBar(4, 15, "");
        QCOMPARE(bar_set()->at(3), 15.0);
        QVERIFY(axis_y()->max() >= 15.0);
    }

    // Loopback answers in well under a millisecond: before, every such bar was 0 ms high.
    void aLiveLoopbackPingDrawsBarsAboveZero() {
        // The box is editable, so this sets its text although "2" is not in the list.
        combo()->setCurrentText("2");
        QTest::mouseClick(button(), Qt::LeftButton);
        // The wait runs the event loop, which also delivers the queued reports to the tab.
        QTRY_VERIFY_WITH_TIMEOUT(!tab_->test_running(), 30000);
        // value(0) is an empty string when there is no line, so this is safe to compare even with
        // an empty history.
        if (history_.value(0) == QString(kPingErrSocket)) QSKIP("no ICMP socket allowed here");
        QCOMPARE(bar_set()->count(), 2);
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(bar_set()->at(i) > 0, qPrintable(QString::number(bar_set()->at(i))));
            // The history keeps the whole milliseconds of the same reading.
            const QString ms = QString::number(static_cast<int>(bar_set()->at(i)));
            QVERIFY2(history_[i + 1].endsWith(" čas=" + ms + "ms"), qPrintable(history_[i + 1]));
        }
    }

    void countThatIsNoNumberShowsTheMessageAfterClearingTheChart() {
        // The bar gives the click something to clear; "bars 0" in the message then proves the
        // order.
        static_cast<PingView&>(*tab_).AddBar(1, 12, "");
        combo()->setCurrentText("abc");
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(messages_, QStringList{"'abc' není platné celé číslo. | bars 0"});
        QVERIFY(!tab_->test_running());
        QVERIFY(button()->isEnabled());
        // The count is rejected before even the heading reaches the history.
        QVERIFY(history_.isEmpty());
    }

    // Counts whose low 8 bits are 0 send nothing, so these run without rights or peers.
    void countWithNoRequestsRunsAndEnablesTheButtonAgain_data() {
        QTest::addColumn<QString>("count");
        QTest::newRow("256") << "256";
        QTest::newRow("0") << "0";
        // The dollar sign marks a hexadecimal number, so $100 is 256 and its low byte is 0.
        QTest::newRow("hex $100") << "$100";
    }
    void countWithNoRequestsRunsAndEnablesTheButtonAgain() {
        QFETCH(QString, count);
        static_cast<PingView&>(*tab_).AddBar(1, 12, "");
        combo()->setCurrentText(count);
        QTest::mouseClick(button(), Qt::LeftButton);
        // The test cannot report before the event loop runs again: the button is off.
        QVERIFY(!button()->isEnabled());
        QVERIFY(messages_.isEmpty());
        QCOMPARE(bar_set()->count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tab_->test_running(), 30000);
        QVERIFY(button()->isEnabled());
        // One opening line, or the socket error in its place, and four lines of statistics.
        QCOMPARE(history_.size(), 5);
        QVERIFY2(history_[0] == "Příkaz PING na [127.0.0.1]:" || history_[0] == QString(kPingErrSocket),
                 qPrintable(history_[0]));
        // The first line depends on the rights of the machine, so it is left out here. With
        // nothing sent the loss is 0% and the times are dashes, so no division by zero or stale
        // value shows.
        QCOMPARE(
            history_.mid(1),
            QStringList({"STATISTIKA PRO PING NA [127.0.0.1]", "Pakety: Odeslané = 0, Přijaté = 0, Ztracené = 0(0%)",
                         "Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -", QString(58, '-')}));
        QCOMPARE(bar_set()->count(), 0);
    }
};

QTEST_MAIN(PingTabTest)
#include "ping_tab_test.moc"
