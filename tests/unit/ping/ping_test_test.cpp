#include "ping/ping_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RecordingView : PingView {
    std::vector<std::string> lines;
    std::vector<std::string> bars;
    std::vector<std::int64_t> bar_us;
    int enabled = 0;
    void AddHistoryLine(const std::string& text) override { lines.push_back(text); }
    void AddBar(std::uint32_t x, std::int32_t height_ms, const std::string& label) override {
        bars.push_back(std::to_string(x) + ":" + std::to_string(height_ms) + ":" + label);
    }
    void AddBarMicroseconds(std::uint32_t x, std::int64_t round_trip_us, const std::string& label) override {
        bar_us.push_back(round_trip_us);
        PingView::AddBarMicroseconds(x, round_trip_us, label);
    }
    void EnableButton() override { ++enabled; }
};

class PingTestTest : public ::testing::Test {
protected:
    PingTestTest() {
        SetDefaultSettings(settings);
        settings.target_ip = "127.0.0.1";
    }
    GuiCaller gui;  // no GUI thread: calls run on the test thread, one at a time
    RecordingView view;
    Settings settings;
};

TEST_F(PingTestTest, TerminatedBeforeItRunsOnlyEnablesTheButton) {
    PingTest t(gui, view, settings, 7);
    t.Terminate();
    t.Start();
    t.Join();
    EXPECT_TRUE(view.lines.empty());
    EXPECT_TRUE(view.bars.empty());
    EXPECT_EQ(view.enabled, 1);
    EXPECT_EQ(t.socket_kind(), EchoSocketKind::None);
}

// A count of 0 sends nothing, so this runs anywhere: with a socket the header is
// followed at once by the block; without one the error line is (the test is armed
// and all of its 0 requests are done).
TEST_F(PingTestTest, CountZeroWritesTheBlockAtOnceWithTheCurrentTarget) {
    PingTest t(gui, view, settings, 0);
    settings.target_ip = "the-board";  // the block names the setting of the moment
    t.Start();
    t.Join();
    const std::string first = t.socket_kind() == EchoSocketKind::None ? kPingErrSocket : "Příkaz PING na [127.0.0.1]:";
    EXPECT_EQ(view.lines,
              (std::vector<std::string>{
                  first, "STATISTIKA PRO PING NA [the-board]", "Pakety: Odeslané = 0, Přijaté = 0, Ztracené = 0(0%)",
                  "Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -", std::string(58, '-')}));
    EXPECT_TRUE(view.bars.empty());
    EXPECT_EQ(view.enabled, 1);
    EXPECT_FALSE(t.counters().armed);
}

}  // namespace

// Loopback answers in well under a millisecond: the bar carries the microseconds,
// the history line the whole milliseconds of the same measurement.
TEST_F(PingTestTest, LoopbackRepliesAreMeasuredInMicroseconds) {
    PingTest t(gui, view, settings, 2);
    t.Start();
    t.Join();
    if (t.socket_kind() == EchoSocketKind::None) GTEST_SKIP() << "no ICMP socket allowed here";
    ASSERT_EQ(view.bar_us.size(), 2u);
    ASSERT_EQ(view.bars.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(view.bar_us[i], 0);
        EXPECT_LT(view.bar_us[i], 5'000'000);
        const std::string ms = std::to_string(view.bar_us[i] / 1000);
        EXPECT_EQ(view.bars[i], std::to_string(i + 1) + ":" + ms + ":");
        EXPECT_NE(view.lines[i + 1].find(" čas=" + ms + "ms"), std::string::npos) << view.lines[i + 1];
    }
}
