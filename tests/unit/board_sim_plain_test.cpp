/*
 * Drives a PlainEngine by hand: each test passes in datagrams or timer ticks with a made-up time,
 * then checks the Outbox, the bytes handed to the receive callback and whether the job counts as
 * done. The times are arguments, so no test waits for a pause to run out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "plain_engine.h"

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim::PlainConfig;
using boardsim::PlainEngine;

struct BoardSimPlain : testing::Test {
    std::vector<std::uint8_t> delivered;
    // The callback captures this, so an engine must not outlive the fixture whose vector it
    // appends to; the tests keep theirs as locals.
    PlainEngine Make(PlainConfig c) {
        return PlainEngine(
            c, [this](std::span<const std::uint8_t> b) { delivered.insert(delivered.end(), b.begin(), b.end()); });
    }
};

TEST_F(BoardSimPlain, EchoReturnsEachDatagramAndCountsTowardsTheJob) {
    PlainConfig c;
    c.echo = true;
    c.expect_datagrams = 2;
    PlainEngine e = Make(c);
    Outbox out;
    e.OnDatagram(Millis(0), Datagram{1, 2, 3}, out);
    EXPECT_FALSE(e.JobComplete());
    e.OnDatagram(Millis(1), Datagram{}, out);  // an empty datagram is a datagram too
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Datagram{1, 2, 3}));
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(delivered, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(e.JobComplete());
    EXPECT_EQ(e.Stats().rx_datagrams, 2u);
    EXPECT_EQ(e.Stats().rx_bytes, 3u);
}

TEST_F(BoardSimPlain, ExpectBytesAndServeOnly) {
    PlainConfig bytes;
    bytes.expect_bytes = 5;
    PlainEngine e = Make(bytes);
    Outbox out;
    e.OnDatagram(Millis(0), Datagram(4, 0), out);
    EXPECT_FALSE(e.Finished(Millis(0)));
    // 4 + 4 = 8 bytes pass the expected 5 without ever equalling it, and that must still finish
    // the job.
    e.OnDatagram(Millis(0), Datagram(4, 0), out);
    EXPECT_TRUE(e.Finished(Millis(0)));
    EXPECT_TRUE(out.empty());

    PlainEngine serve = Make(PlainConfig{});
    // With neither an expectation nor data to send there is no job, so received bytes cannot
    // complete one.
    serve.OnDatagram(Millis(0), Datagram(100, 0), out);
    EXPECT_FALSE(serve.HasJob());
    EXPECT_FALSE(serve.JobComplete());
}

TEST_F(BoardSimPlain, SendCutsIntoLengthAndHonoursThePause) {
    std::vector<std::uint8_t> data(25);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    PlainConfig c;
    c.send_data = data;
    c.has_send = true;
    c.length_bytes = 10;
    c.pause_ms = Millis(7);
    PlainEngine e = Make(c);
    Outbox out;
    // 25 bytes at 10 a datagram leave as 10, 10 and 5, at 0, 7 and 14 ms; the tick at 6 ms is one
    // too early and must add nothing.
    e.OnTimer(Millis(0), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(e.NextTimer(), Millis(7));
    e.OnTimer(Millis(6), out);
    EXPECT_EQ(out.size(), 1u);
    e.OnTimer(Millis(7), out);
    e.OnTimer(Millis(14), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].size(), 5u);
    std::vector<std::uint8_t> joined;
    for (const auto& d : out) joined.insert(joined.end(), d.begin(), d.end());
    EXPECT_EQ(joined, data);
    EXPECT_TRUE(e.JobComplete());
    EXPECT_FALSE(e.NextTimer().has_value());
}

TEST_F(BoardSimPlain, SendWithoutPauseComesInBoundedBursts) {
    // One byte per datagram makes this two full bursts and a single datagram over, so it takes
    // more than two ticks.
    std::vector<std::uint8_t> data(PlainEngine::kBurstDatagrams * 2 + 1, 9);
    PlainConfig c;
    c.send_data = data;
    c.has_send = true;
    c.length_bytes = 1;
    PlainEngine e = Make(c);
    Outbox out;
    e.OnTimer(Millis(0), out);
    EXPECT_EQ(out.size(), PlainEngine::kBurstDatagrams);
    EXPECT_EQ(e.NextTimer(), Millis(0));  // more is due at once
    // The limit of 10 turns an engine that stalls into a failed check instead of an endless loop.
    for (int i = 0; i < 10 && !e.JobComplete(); ++i) e.OnTimer(Millis(0), out);
    EXPECT_EQ(out.size(), data.size());
}

}  // namespace
