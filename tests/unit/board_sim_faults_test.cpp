/*
 * Runs a fault injector on made-up millisecond times, so nothing sleeps and the seed decides the
 * outcome. Datagrams enter through Submit with the current time, Release moves those that are due
 * into an Outbox, and NextRelease tells when the next one will be due. The tests submit before
 * they release at the same time, so an undelayed datagram leaves at once. Percentages of 0 and 100
 * give exact expectations; those in between are checked through counters, sorted arrivals or a
 * tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fault_injector.h"
#include "reliable/wire.h"

namespace {

using boardsim::Datagram;
using boardsim::FaultInjector;
using boardsim::FaultSettings;
using boardsim::Millis;
using boardsim::Outbox;

// Two bytes, high byte first, carry numbers up to 65535: 500 becomes 1 and 244, and NumberOf reads
// back 1 * 256 + 244.
Datagram Numbered(int n) { return Datagram{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

int NumberOf(const Datagram& d) { return (d.at(0) << 8) | d.at(1); }

// Submits datagrams 0..count-1 one millisecond apart, then drains the path.
std::vector<int> Pass(FaultInjector& path, int count) {
    std::vector<int> arrived;
    // Release adds to the outbox without clearing it, so this one collects the whole arrival order
    // across calls.
    Outbox out;
    Millis now{0};
    for (int i = 0; i < count; ++i, now += Millis(1)) {
        path.Submit(now, Numbered(i));
        path.Release(now, out);
    }
    while (auto next = path.NextRelease()) path.Release(*next, out);
    for (const Datagram& d : out) arrived.push_back(NumberOf(d));
    return arrived;
}

TEST(BoardSimFaults, CleanPathPassesEverythingInOrderAtOnce) {
    FaultInjector path(FaultSettings{}, 1);
    Outbox out;
    path.Submit(Millis(5), Numbered(1));
    path.Submit(Millis(5), Numbered(2));
    path.Release(Millis(5), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(NumberOf(out[0]), 1);
    EXPECT_EQ(NumberOf(out[1]), 2);
    EXPECT_TRUE(path.Empty());
    EXPECT_FALSE(path.NextRelease().has_value());
}

TEST(BoardSimFaults, CertainFaults) {
    struct Case {
        const char* name;
        FaultSettings settings;
        std::vector<int> expected;
    };
    FaultSettings drop;
    drop.drop_percent = 100;
    FaultSettings dup;
    dup.dup_percent = 100;
    FaultSettings reorder;
    reorder.reorder_percent = 100;
    const Case cases[] = {
        {"drop", drop, {}},
        {"dup", dup, {0, 0, 1, 1, 2, 2}},
        // Each held datagram leaves when the next one is held; the last waits out its hold time.
        {"reorder", reorder, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed has no influence here, as a 100 percent fault leaves nothing to chance.
        FaultInjector path(c.settings, 7);
        EXPECT_EQ(Pass(path, 3), c.expected);
    }
}

TEST(BoardSimFaults, ReorderedDatagramLeavesRightBehindTheNext) {
    // Only DATA is reordered here, so the ACK after it is the one that overtakes.
    FaultSettings s;
    s.reorder_percent = 100;
    s.data_only = true;
    FaultInjector path(s, 3);
    Outbox out;
    path.Submit(Millis(0), wire::BuildDatagram({wire::DATA, 0, 1}, {}));
    path.Release(Millis(0), out);
    EXPECT_TRUE(out.empty());
    // The hold time is the latest departure; the ACK at 1 ms frees the DATA earlier.
    EXPECT_EQ(path.NextRelease(), Millis(0) + FaultInjector::kReorderHoldMs);
    path.Submit(Millis(1), wire::BuildDatagram({wire::ACK, 0, 2}, {}));
    path.Release(Millis(1), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], wire::ACK);
    EXPECT_EQ(out[1][0], wire::DATA);
    EXPECT_TRUE(path.Empty());

    // Nothing follows: the hold time runs out.
    path.Submit(Millis(5), wire::BuildDatagram({wire::DATA, 0, 3}, {}));
    // The ACK and DATA of the first half are still in the outbox and would spoil both checks
    // below.
    out.clear();
    path.Release(Millis(5) + FaultInjector::kReorderHoldMs - Millis(1), out);
    EXPECT_TRUE(out.empty());
    path.Release(Millis(5) + FaultInjector::kReorderHoldMs, out);
    EXPECT_EQ(out.size(), 1u);
}

TEST(BoardSimFaults, PartialReorderKeepsEveryDatagramOnce) {
    FaultSettings half;
    half.reorder_percent = 50;
    FaultInjector mixed(half, 11);
    std::vector<int> arrived = Pass(mixed, 200);
    EXPECT_GT(mixed.Counters().reordered, 0u);
    // The order must be broken before the sort; afterwards 200 entries equal to 0..199 prove that
    // none was lost or doubled.
    EXPECT_FALSE(std::is_sorted(arrived.begin(), arrived.end()));
    std::sort(arrived.begin(), arrived.end());
    ASSERT_EQ(arrived.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(arrived[i], i);
}

TEST(BoardSimFaults, DelayHoldsUntilDue) {
    FaultSettings s;
    s.delay_ms = Millis(30);
    FaultInjector path(s, 5);
    Outbox out;
    path.Submit(Millis(10), Numbered(1));
    // Submitted at 10 with a delay of 30, the datagram is due at 40, so 39 is the last millisecond
    // without it.
    path.Release(Millis(39), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(path.NextRelease(), Millis(40));
    path.Release(Millis(40), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(path.Counters().delayed, 1u);
}

TEST(BoardSimFaults, SameSeedSameFateOtherSeedOtherFate) {
    FaultSettings s;
    s.drop_percent = 20;
    s.dup_percent = 10;
    s.reorder_percent = 10;
    // The first two share a seed and must agree on which datagrams arrive, how often and in what
    // order.
    FaultInjector a(s, 42), b(s, 42), c(s, 43);
    const std::vector<int> first = Pass(a, 500);
    EXPECT_EQ(Pass(b, 500), first);
    EXPECT_NE(Pass(c, 500), first);
}

TEST(BoardSimFaults, RatesFollowThePercentages) {
    FaultSettings s;
    s.drop_percent = 30;
    FaultInjector path(s, 99);
    const int count = 20000;
    const auto arrived = Pass(path, count);
    const double dropped = static_cast<double>(path.Counters().dropped);
    EXPECT_EQ(arrived.size() + path.Counters().dropped, static_cast<std::size_t>(count));
    // Of 20000 datagrams about 6000 should be dropped; the tolerance of 0.02 admits 5600 to 6400.
    EXPECT_NEAR(dropped / count, 0.30, 0.02);
}

TEST(BoardSimFaults, DataOnlyLeavesControlDatagramsAlone) {
    FaultSettings s;
    s.drop_percent = 100;
    s.data_only = true;
    FaultInjector path(s, 1);
    Outbox out;
    const std::uint8_t payload[] = {1, 2, 3};
    path.Submit(Millis(0), wire::BuildDatagram({wire::DATA, 0, 0}, payload));
    path.Submit(Millis(0), wire::BuildDatagram({wire::ACK, 0, 0}, {}));
    path.Submit(Millis(0), wire::BuildDatagram({wire::CONNECT, 0, 0}, {}));
    path.Release(Millis(0), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], wire::ACK);
    EXPECT_EQ(out[1][0], wire::CONNECT);
    EXPECT_EQ(path.Counters().dropped, 1u);
}

}  // namespace
