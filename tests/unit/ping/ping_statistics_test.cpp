/*
 * Checks the Czech text and the arithmetic of the ping summary. PingStatistics turns counters into
 * a four-line block and an average; PingLogLines returns the event line and adds that block once
 * an armed test has done its last request. The average travels in and out of both, so that a run
 * without answers hands back the earlier value. Texts are compared exactly, accents and spacing
 * included.
 */
#include "ping/ping_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Closes each block; its length is part of the expected text.
const std::string kRule(58, '-');

struct StatsCase {
    const char* name;
    std::uint32_t n;
    // average_before is passed in; average_after below is what must come back, the same number
    // when nothing was answered.
    std::int32_t lost, min_ms, max_ms, total_ms, average_before;
    std::string packets_line;
    std::string times_line;
    std::int32_t average_after;
};

TEST(PingStatistics, BlockTextsAndArithmetic) {
    // Divisions truncate, and the average is taken over answered requests, not sent ones: 13 / (3
    // - 1) = 6. One lost of 255 is 100 / 255, shown as 0%. With no answers, the minimum 5000 and
    // maximum -1 appear as dashes.
    const StatsCase cases[] = {
        {"all answered", 3, 0, 10, 30, 60, 0, "Pakety: Odeslané = 3, Přijaté = 3, Ztracené = 0(0%)",
         "Doba do přijetí odezvy v ms: Minimum = 10, Maximum = 30, Průměr = 20", 20},
        {"1 of 3 lost: percentage truncated", 3, 1, 4, 9, 13, 0, "Pakety: Odeslané = 3, Přijaté = 2, Ztracené = 1(33%)",
         "Doba do přijetí odezvy v ms: Minimum = 4, Maximum = 9, Průměr = 6", 6},
        {"2 of 3 lost: 66.67 truncated to 66", 3, 2, 7, 7, 7, 0, "Pakety: Odeslané = 3, Přijaté = 1, Ztracené = 2(66%)",
         "Doba do přijetí odezvy v ms: Minimum = 7, Maximum = 7, Průměr = 7", 7},
        {"15 and 16 ms average to 15", 2, 0, 15, 16, 31, 0, "Pakety: Odeslané = 2, Přijaté = 2, Ztracené = 0(0%)",
         "Doba do přijetí odezvy v ms: Minimum = 15, Maximum = 16, Průměr = 15", 15},
        {"all lost: dashes, average left as it was", 4, 4, 5000, -1, 0, 77,
         "Pakety: Odeslané = 4, Přijaté = 0, Ztracené = 4(100%)",
         "Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -", 77},
        {"no requests: 0 percent", 0, 0, 5000, -1, 0, 3, "Pakety: Odeslané = 0, Přijaté = 0, Ztracené = 0(0%)",
         "Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -", 3},
        {"255 requests", 255, 1, 1, 2, 508, 0, "Pakety: Odeslané = 255, Přijaté = 254, Ztracené = 1(0%)",
         "Doba do přijetí odezvy v ms: Minimum = 1, Maximum = 2, Průměr = 2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PingStatisticsBlock b =
            PingStatistics("10.203.1.2", c.n, c.lost, c.min_ms, c.max_ms, c.total_ms, c.average_before);
        EXPECT_EQ(b.lines, (Lines{"STATISTIKA PRO PING NA [10.203.1.2]", c.packets_line, c.times_line, kRule}));
        EXPECT_EQ(b.average_ms, c.average_after);
    }
}

class PingLogLinesTest : public ::testing::Test {
protected:
    // Starts armed with 2 of 3 requests done, one short of the block. GoogleTest builds a new
    // fixture for each test, so changes to the counters do not carry over.
    PingCounters c = [] {
        PingCounters c;
        c.armed = true;
        c.echo_count = 3;
        c.echo_seq = 2;
        c.lost_count = 1;
        c.min_ms = 5000;
        c.max_ms = -1;
        c.average_ms = 9;
        return c;
    }();
};

TEST_F(PingLogLinesTest, EventLineAloneWhileRequestsRemain) {
    const auto out = PingLogLines("Vypršel časový limit.", "board", c);
    EXPECT_EQ(out.lines, Lines{"Vypršel časový limit."});
    EXPECT_EQ(out.average_ms, 9);
}

TEST_F(PingLogLinesTest, EventLineAloneWhenNotArmed) {
    c.armed = false;
    // Puts the sequence at the count, so that only the cleared armed flag holds the block back.
    c.echo_seq = c.echo_count;
    EXPECT_EQ(PingLogLines("Chyba! Neplatná IP adresa.", "board", c).lines, Lines{"Chyba! Neplatná IP adresa."});
}

TEST_F(PingLogLinesTest, LastRequestIsFollowedByTheBlock) {
    // Reaches echo_count, which brings the block. Of 3 requests 1 was lost, so the average is 32 /
    // 2 = 16 and replaces the earlier 9.
    c.echo_seq = 3;
    c.min_ms = 12;
    c.max_ms = 20;
    c.total_ms = 32;
    const auto out = PingLogLines("Odpověd od [10.203.1.2]: icmp_seq=2 TTL=64 čas=20ms", "board", c);
    EXPECT_EQ(out.lines, (Lines{"Odpověd od [10.203.1.2]: icmp_seq=2 TTL=64 čas=20ms", "STATISTIKA PRO PING NA [board]",
                                "Pakety: Odeslané = 3, Přijaté = 2, Ztracené = 1(33%)",
                                "Doba do přijetí odezvy v ms: Minimum = 12, Maximum = 20, Průměr = 16", kRule}));
    EXPECT_EQ(out.average_ms, 16);
}

TEST_F(PingLogLinesTest, CountZeroPutsTheBlockRightAfterTheHeader) {
    // With both at 0 the last request counts as done before any was sent, so even the header line
    // brings the block. The average stays 9, as there is no answer to divide by.
    c.echo_count = 0;
    c.echo_seq = 0;
    c.lost_count = 0;
    const auto out = PingLogLines("Příkaz PING na [board]:", "board", c);
    EXPECT_EQ(out.lines, (Lines{"Příkaz PING na [board]:", "STATISTIKA PRO PING NA [board]",
                                "Pakety: Odeslané = 0, Přijaté = 0, Ztracené = 0(0%)",
                                "Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -", kRule}));
    EXPECT_EQ(out.average_ms, 9);
}

}  // namespace
