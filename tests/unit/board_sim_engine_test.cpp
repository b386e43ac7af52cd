// Table tests of the board's reliable-mode decisions: what it answers to each
// datagram from the PC and what its timers do, with time as a plain number.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bk_ext.h"
#include "board_engine.h"

namespace {

using boardsim::BoardEngine;
using boardsim::Datagram;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim::ReliableConfig;

// "DATA 3 f1 len10", "ACK 2", ... for one emitted datagram.
std::string Describe(const Datagram& d) {
    const auto h = wire::DecodeHeader(d);
    if (!h) return "short";
    const char* type_name = wire::TypeName(h->type);
    const std::string name = type_name != nullptr ? type_name : "?";
    std::string text = name + " " + std::to_string(h->seq);
    if (h->type == wire::DATA)
        text += " f" + std::to_string(h->flag) + " len" + std::to_string(d.size() - 4);
    else if (h->flag != 0)
        text += " f" + std::to_string(h->flag);
    return text;
}

std::vector<std::string> DescribeAll(const Outbox& out) {
    std::vector<std::string> v;
    for (const auto& d : out) v.push_back(Describe(d));
    return v;
}

using Lines = std::vector<std::string>;
// A repeated CONNECT waits at least this long (see board_kit.h).
constexpr Millis kMinConnectRetry{BK_MIN_CONNECT_RETRY_MS};

struct BoardSimEngine : testing::Test {
    std::vector<std::uint8_t> delivered;
    std::unique_ptr<BoardEngine> engine;
    std::vector<std::uint8_t> send_data;
    Outbox last;  // raw datagrams of the latest call

    void Make(ReliableConfig c) {
        engine = std::make_unique<BoardEngine>(
            c, [this](std::span<const std::uint8_t> b) { delivered.insert(delivered.end(), b.begin(), b.end()); });
    }
    ReliableConfig Sending(std::size_t bytes, std::size_t length, std::size_t window, std::uint64_t block) {
        send_data.resize(bytes);
        for (std::size_t i = 0; i < bytes; ++i) send_data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        ReliableConfig c;
        c.send_data = send_data;
        c.has_send = true;
        c.length_bytes = length;
        c.window_packets = window;
        c.block_packets = block;
        return c;
    }
    Lines Feed(Millis now, std::uint8_t type, std::uint8_t flag, std::uint16_t seq,
               std::vector<std::uint8_t> payload = {}) {
        last.clear();
        engine->OnDatagram(now, wire::BuildDatagram({type, flag, seq}, payload), last);
        return DescribeAll(last);
    }
    // DATA whose one payload byte is the low byte of its number.
    Lines Data(Millis now, std::uint16_t seq, std::uint8_t flag = 0) {
        return Feed(now, wire::DATA, flag, seq, {static_cast<std::uint8_t>(seq)});
    }
    Lines Tick(Millis now) {
        last.clear();
        engine->OnTimer(now, last);
        return DescribeAll(last);
    }
    // Returns what the board sent after its CONNECT answer (its first DATA, if any).
    Lines ConnectFromPc(Millis now = Millis(0)) {
        Lines lines = Feed(now, wire::CONNECT, 0, 0);
        EXPECT_TRUE(engine->Connected());
        if (lines.empty() || lines.front() != "CONNECT 0") {
            ADD_FAILURE() << "CONNECT not answered";
            return lines;
        }
        lines.erase(lines.begin());
        return lines;
    }
};

// ---------------------------------------------------------------- receiving

struct Step {
    std::uint16_t seq;
    std::uint8_t flag;
    Lines answer;
};

struct ReceiveCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint8_t> delivered;
};

TEST_F(BoardSimEngine, ReceiveDecisions) {
    const ReceiveCase cases[] = {
        {"flagged in order is acknowledged, unflagged is not",
         {{0, 0, {}}, {1, 1, {"ACK 1"}}, {2, 0, {}}, {3, 1, {"ACK 3"}}},
         {0, 1, 2, 3}},
        {"a hole asks once, not once per datagram past it",
         {{0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {4, 1, {}},
          {5, 0, {}},
          {1, 0, {}},
          {2, 0, {}},
          {3, 0, {}},
          {4, 1, {"ACK 4"}},
          {5, 1, {"ACK 5"}}},
         {0, 1, 2, 3, 4, 5}},
        {"duplicates are dropped without a word, flagged or not",
         {{0, 1, {"ACK 0"}}, {0, 1, {}}, {1, 0, {}}, {0, 0, {}}, {1, 1, {}}, {2, 1, {"ACK 2"}}},
         {0, 1, 2}},
        {"a loss inside the resent run asks again at once",
         {{0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {4, 0, {}},
          {1, 0, {}},
          /* resent 2 lost */ {3, 0, {"RESEND 2"}},
          {4, 0, {}},
          {2, 0, {}},
          {3, 0, {}},
          {4, 1, {"ACK 4"}}},
         {0, 1, 2, 3, 4}},
        {"the resent copy of the missing one lost: the restarted run asks again at once",
         {{0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {4, 0, {}},
          /* resent 1 lost */ {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {4, 0, {}},
          {1, 0, {}},
          {2, 0, {}},
          {3, 0, {}},
          {4, 1, {"ACK 4"}}},
         {0, 1, 2, 3, 4}},
        {"a swapped pair: the late original looks like the go-back, so the next original costs one RESEND more",
         {{1, 0, {"RESEND 0"}},
          {0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {0, 0, {}},
          {1, 0, {}},
          {2, 0, {}},
          {3, 1, {"ACK 3"}},
          {4, 0, {}}},
         {0, 1, 2, 3, 4}},
        {"the last copy of the go-back lost, then a packet the PC sent after it: asked at once",
         {{0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {1, 0, {}},
          {2, 0, {}},
          /* resent 3 lost */ {4, 0, {"RESEND 3"}},
          {3, 0, {}},
          {4, 1, {"ACK 4"}}},
         {0, 1, 2, 3, 4}},
        {"the go-back's copies after the asked one lost, then a packet above all seen: asked at once",
         {{0, 0, {}},
          {2, 0, {"RESEND 1"}},
          {3, 0, {}},
          {1, 0, {}},
          /* resent 2 and 3 lost */ {4, 0, {"RESEND 2"}},
          {5, 0, {}},
          {2, 0, {}},
          {3, 0, {}},
          {4, 0, {}},
          {5, 1, {"ACK 5"}}},
         {0, 1, 2, 3, 4, 5}},
        {"a new hole after the first one closed asks again",
         {{1, 0, {"RESEND 0"}}, {0, 0, {}}, {1, 0, {}}, {3, 0, {"RESEND 2"}}, {2, 1, {"ACK 2"}}},
         {0, 1, 2}},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        Make(ReliableConfig{});
        ConnectFromPc();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + ": DATA " + std::to_string(c.steps[i].seq));
            EXPECT_EQ(Data(Millis(1), c.steps[i].seq, c.steps[i].flag), c.steps[i].answer);
        }
        EXPECT_EQ(delivered, c.delivered);
    }
}

TEST_F(BoardSimEngine, NumbersWrapFrom65535ToZero) {
    Make(ReliableConfig{});
    ConnectFromPc();
    for (std::uint32_t s = 0; s < 65534; ++s) ASSERT_TRUE(Data(Millis(1), static_cast<std::uint16_t>(s)).empty());
    ASSERT_EQ(engine->ExpectedSeq(), 65534);
    EXPECT_EQ(Data(Millis(1), 0), Lines{"RESEND 65534"});  // 0 is two ahead of 65534
    EXPECT_TRUE(Data(Millis(1), 65534).empty());
    EXPECT_TRUE(Data(Millis(1), 65535).empty());
    EXPECT_EQ(Data(Millis(1), 0, 1), Lines{"ACK 0"});
    EXPECT_TRUE(Data(Millis(1), 65535, 1).empty());  // behind, across the wrap
    EXPECT_EQ(engine->Stats().rx_bytes, 65537u);
}

TEST_F(BoardSimEngine, OpenHoleIsAskedAgainOnlyWhileNothingMoves) {
    ReliableConfig c;
    c.probe_ms = Millis(200);
    Make(c);
    ConnectFromPc();
    EXPECT_EQ(Data(Millis(0), 2), Lines{"RESEND 0"});
    EXPECT_EQ(engine->NextTimer(), Millis(200));
    EXPECT_TRUE(Tick(Millis(199)).empty());
    EXPECT_EQ(Tick(Millis(200)), Lines{"RESEND 0"});
    EXPECT_TRUE(Data(Millis(250), 0).empty());  // progress, hole up to 2 still open
    EXPECT_EQ(engine->NextTimer(), Millis(450));
    EXPECT_TRUE(Tick(Millis(449)).empty());
    EXPECT_EQ(Tick(Millis(450)), Lines{"RESEND 1"});
}

TEST_F(BoardSimEngine, QuietProbesWithAndWithoutAnExpectedCount) {
    {
        SCOPED_TRACE("expected byte count: probes until it is reached");
        ReliableConfig c;
        c.expect_bytes = 2;
        c.linger_ms = Millis(1000);
        Make(c);
        ConnectFromPc(Millis(0));
        for (int i = 1; i <= 10; ++i) EXPECT_EQ(Tick(Millis(200 * i)), Lines{"RESEND 0"}) << i;
        EXPECT_TRUE(Data(Millis(2100), 0).empty());
        EXPECT_EQ(Data(Millis(2110), 1, 1), Lines{"ACK 1"});
        EXPECT_TRUE(engine->JobComplete());
        // Done now; it goes on probing while it lingers, in case our last ACK
        // was lost: at 2310, 2510, 2710 and 2910 ms.
        Lines probes;
        for (int t = 2120; t < 3100; t += 10)
            for (const auto& line : Tick(Millis(t))) probes.push_back(line);
        EXPECT_EQ(probes, Lines(4, "RESEND 2"));
        EXPECT_FALSE(engine->Finished(Millis(3109)));
        EXPECT_TRUE(engine->Finished(Millis(3110)));
    }
    {
        SCOPED_TRACE("just serving: silent until DATA came, then a few probes");
        Make(ReliableConfig{});
        ConnectFromPc(Millis(0));
        EXPECT_FALSE(engine->NextTimer().has_value());
        EXPECT_TRUE(Tick(Millis(5000)).empty());
        EXPECT_TRUE(Data(Millis(5000), 0, 1) == Lines{"ACK 0"});
        Lines probes;
        for (int t = 5010; t < 7000; t += 10) {
            for (const auto& line : Tick(Millis(t))) probes.push_back(line);
        }
        EXPECT_EQ(probes, Lines(BoardEngine::kIdleProbeLimit, "RESEND 1"));
        EXPECT_FALSE(engine->HasJob());
        EXPECT_FALSE(engine->Finished(Millis(100000)));
    }
}

// ---------------------------------------------------------------- connection

TEST_F(BoardSimEngine, ConnectAndDisconnectFromThePc) {
    Make(ReliableConfig{});
    EXPECT_TRUE(Data(Millis(0), 0, 1).empty()) << "DATA before CONNECT is ignored";
    ConnectFromPc();
    EXPECT_EQ(Data(Millis(1), 0, 1), Lines{"ACK 0"});
    EXPECT_EQ(Data(Millis(1), 1, 1), Lines{"ACK 1"});
    // A late copy of an answer must not reset the numbering.
    EXPECT_TRUE(Feed(Millis(2), wire::CONNECT, wire::FLAG_PC_CONTROL, 0).empty());
    EXPECT_EQ(Data(Millis(3), 2, 1), Lines{"ACK 2"});
    // A fresh CONNECT from the PC starts numbering again.
    EXPECT_EQ(Feed(Millis(4), wire::CONNECT, 0, 77), Lines{"CONNECT 0"});
    EXPECT_EQ(Data(Millis(5), 0, 1), Lines{"ACK 0"});

    EXPECT_EQ(Feed(Millis(6), wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0), Lines{"DISCONNECT 0"});
    EXPECT_FALSE(engine->Connected());
    EXPECT_TRUE(Data(Millis(7), 1, 1).empty());
    // Our answer may have been lost: a repeated DISCONNECT is answered again.
    EXPECT_EQ(Feed(Millis(8), wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0), Lines{"DISCONNECT 0"});
    EXPECT_TRUE(Feed(Millis(9), 0x42, 0, 0).empty());
}

TEST_F(BoardSimEngine, BoardOpensTheConnection) {
    struct Case {
        const char* name;
        std::uint8_t answer_type;
        std::uint8_t answer_flag;
        Lines reply;
    };
    const Lines data = {"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10"};
    Lines answered_connect = {"CONNECT 0"};
    answered_connect.insert(answered_connect.end(), data.begin(), data.end());
    const Case cases[] = {
        {"PC answers CONNECT flag 2", wire::CONNECT, wire::FLAG_PC_CONTROL, data},
        {"an already connected PC answers the probe with RESEND", wire::RESEND, 0, data},
        {"PC connects at the same time: its CONNECT is answered", wire::CONNECT, 0, answered_connect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableConfig cfg = Sending(30, 10, 8, 8);
        cfg.connect = true;
        cfg.probe_ms = Millis(20);  // shorter than a slow link's round trip
        Make(cfg);
        EXPECT_EQ(Tick(Millis(0)), Lines{"CONNECT 0"});
        // Not at the probe interval: a repeat that overtook the answer would
        // restart a PC that already numbers its data.
        EXPECT_EQ(engine->NextTimer(), kMinConnectRetry);
        EXPECT_TRUE(Tick(kMinConnectRetry - Millis(1)).empty());
        EXPECT_EQ(Tick(kMinConnectRetry), (Lines{"CONNECT 0", "DATA 16384 f0 len0"}));
        EXPECT_TRUE(engine->Failed());
        EXPECT_EQ(Feed(kMinConnectRetry + Millis(10), c.answer_type, c.answer_flag, 0), c.reply);
        EXPECT_TRUE(engine->Connected());
        EXPECT_FALSE(engine->Failed());
    }
}

// A board that has just restarted still hears the PC's traffic of its
// previous life, also after its CONNECT (when that CONNECT was lost). That
// answers nothing: taken for an answer, the board's DATA numbered from 0 would
// pass for the old connection's next packets at a PC that never saw a
// CONNECT. Only what a PC that numbers afresh sends answers: a CONNECT answer,
// a RESEND 0, a DATA 0.
TEST_F(BoardSimEngine, ARestartedBoardTakesNoOldTrafficForAnAnswer) {
    const struct {
        const char* name;
        std::uint8_t type;
        std::uint8_t flag;
        std::uint16_t seq;
    } stale[] = {{"ACK", wire::ACK, 0, 5},
                 {"ACK 0", wire::ACK, 0, 0},
                 {"RESEND", wire::RESEND, 0, 5},
                 {"DATA", wire::DATA, 1, 5}};
    for (const auto& s : stale) {
        SCOPED_TRACE(s.name);
        ReliableConfig cfg = Sending(30, 10, 8, 8);
        cfg.connect = true;
        Make(cfg);
        EXPECT_EQ(Tick(Millis(0)), Lines{"CONNECT 0"});
        EXPECT_TRUE(Feed(Millis(1), s.type, s.flag, s.seq).empty());
        EXPECT_FALSE(engine->Connected());
    }
}

// ---------------------------------------------------------------- sending

TEST_F(BoardSimEngine, WindowAndFlagsAndTrimming) {
    Make(Sending(100, 10, 4, 3));
    // Index 2 is a block end; index 3 fills the window.
    EXPECT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10", "DATA 3 f1 len10"}));
    EXPECT_TRUE(Tick(Millis(2)).empty()) << "window full";
    EXPECT_TRUE(Feed(Millis(3), wire::ACK, 0, 9).empty()) << "ACK of a number never sent is ignored";
    EXPECT_EQ(engine->UnackedCount(), 4u);
    EXPECT_EQ(Feed(Millis(4), wire::ACK, 0, 2), (Lines{"DATA 4 f0 len10", "DATA 5 f1 len10", "DATA 6 f1 len10"}));
    EXPECT_EQ(engine->AckedBytes(), 30u);
    EXPECT_TRUE(Feed(Millis(5), wire::ACK, 0, 1).empty()) << "stale ACK changes nothing";
    EXPECT_EQ(engine->AckedBytes(), 30u);
    EXPECT_EQ(Feed(Millis(6), wire::ACK, 0, 6), (Lines{"DATA 7 f0 len10", "DATA 8 f1 len10", "DATA 9 f1 len10"}));
    // Payload goes out byte for byte.
    EXPECT_EQ(Datagram(last[0].begin() + 4, last[0].end()), Datagram(send_data.begin() + 70, send_data.begin() + 80));
    // The last packet is flagged; its ACK completes the send and the board disconnects.
    EXPECT_EQ(Feed(Millis(7), wire::ACK, 0, 9), Lines{"DISCONNECT 0"});
    EXPECT_FALSE(engine->JobComplete());
    EXPECT_TRUE(Feed(Millis(8), wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0).empty());
    EXPECT_TRUE(engine->JobComplete());
    EXPECT_TRUE(engine->Finished(Millis(8)));
    EXPECT_EQ(engine->DisconnectState(), "confirmed");
}

TEST_F(BoardSimEngine, ResendGoesBackOncePerRequest) {
    ReliableConfig c = Sending(60, 10, 8, 8);
    c.probe_ms = Millis(200);
    Make(c);
    ASSERT_EQ(ConnectFromPc().size(), 6u);  // 0..5, 5 flagged as last
    const Lines from_two = {"DATA 2 f0 len10", "DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(Millis(10), wire::RESEND, 0, 2), from_two);
    EXPECT_EQ(Datagram(last[0].begin() + 4, last[0].end()), Datagram(send_data.begin() + 20, send_data.begin() + 30));
    EXPECT_EQ(engine->AckedBytes(), 20u) << "everything before the asked number has arrived";
    // The PC asks once per datagram past its hole; those copies change nothing.
    EXPECT_TRUE(Feed(Millis(11), wire::RESEND, 0, 2).empty());
    EXPECT_TRUE(Feed(Millis(12), wire::RESEND, 0, 2).empty());
    // Still asking a probe interval later: the resent packets were lost too.
    EXPECT_EQ(Feed(Millis(210), wire::RESEND, 0, 2), from_two);
    // A later number is a new hole and is served at once.
    EXPECT_EQ(Feed(Millis(211), wire::RESEND, 0, 4), (Lines{"DATA 4 f0 len10", "DATA 5 f1 len10"}));
    EXPECT_TRUE(Feed(Millis(212), wire::RESEND, 0, 1).empty()) << "a stale number is ignored";
    // RESEND of the next unsent number: the PC holds everything.
    EXPECT_EQ(Feed(Millis(213), wire::RESEND, 0, 6), Lines{"DISCONNECT 0"});
    EXPECT_EQ(engine->UnackedCount(), 0u);
    EXPECT_EQ(engine->Stats().resend_served, 3u);
}

// The PC answers every DATA past its hole once. When more RESENDs of the same
// number come than the DATA sent past it before the last go-back can draw, a
// copy from that go-back drew one: the copy of the asked-for packet was lost
// too, so the board goes back again at once instead of after its timer.
TEST_F(BoardSimEngine, ARepeatedResendNoEarlierDataCanExplainGoesBackAtOnce) {
    ReliableConfig c = Sending(60, 10, 8, 8);
    c.probe_ms = Millis(200);
    Make(c);
    ASSERT_EQ(ConnectFromPc().size(), 6u);  // 0..5
    const Lines from_two = {"DATA 2 f0 len10", "DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    // Originals 3, 4 and 5 lie past the hole: up to three RESEND 2 are theirs.
    EXPECT_EQ(Feed(Millis(10), wire::RESEND, 0, 2), from_two);
    EXPECT_TRUE(Feed(Millis(11), wire::RESEND, 0, 2).empty());
    EXPECT_TRUE(Feed(Millis(12), wire::RESEND, 0, 2).empty());
    // A fourth can only come from a resent copy past 2: the resent 2 was lost.
    EXPECT_EQ(Feed(Millis(13), wire::RESEND, 0, 2), from_two);
    EXPECT_EQ(engine->Stats().repeat_serves, 1u);
    // The first go-back's copies of 3, 4 and 5 can draw three; one has come,
    // so the next two are theirs.
    EXPECT_TRUE(Feed(Millis(14), wire::RESEND, 0, 2).empty());
    EXPECT_TRUE(Feed(Millis(15), wire::RESEND, 0, 2).empty());
    // One more: the repeated go-back's copy of 2 was refused as well, as a PC
    // with a full queue refuses it round trip after round trip. A third
    // go-back at once would join that ping-pong: the probe timer goes back.
    EXPECT_TRUE(Feed(Millis(16), wire::RESEND, 0, 2).empty());
    EXPECT_EQ(engine->Stats().resend_served, 2u);
    EXPECT_EQ(engine->NextTimer(), Millis(213));
    // A new hole starts a new count: only 5 lies past 4, and the one RESEND
    // it can draw is the one that asked; a second comes from the new copy of 5
    // (a round trip later: the PC answered 2's go-back 4 ms after it).
    const Lines from_four = {"DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(Millis(17), wire::RESEND, 0, 4), from_four);
    EXPECT_EQ(Feed(Millis(21), wire::RESEND, 0, 4), from_four);
    EXPECT_EQ(engine->Stats().repeat_serves, 2u);
}

// A PC whose receive queue is full answers each DATA past the packet it
// refused with RESEND of it, for as long as the queue stays full. After one
// repeat the board leaves the go-backs to its timer: a window per probe
// interval, not per round trip (counted over 2 s of such answers, 1 ms away).
TEST_F(BoardSimEngine, AFullQueuesResendsGetAGoBackPerProbeIntervalNotPerRoundTrip) {
    ReliableConfig c = Sending(100000, 10, 8, 8);
    c.probe_ms = Millis(200);
    Make(c);
    Lines in_flight = ConnectFromPc();
    ASSERT_EQ(in_flight.size(), 8u);
    std::uint64_t pc_resends = 0;
    for (int ms = 1; ms <= 2000; ++ms) {
        // Every DATA of the board past 0 that arrived a millisecond ago draws RESEND 0.
        Lines next = Tick(Millis(ms));
        for (const std::string& line : in_flight) {
            if (line.rfind("DATA ", 0) != 0 || line.rfind("DATA 0 ", 0) == 0) continue;
            ++pc_resends;
            for (std::string& l : Feed(Millis(ms), wire::RESEND, 0, 0)) next.push_back(std::move(l));
        }
        in_flight = std::move(next);
    }
    const std::uint64_t gobacks = engine->Stats().resend_served + engine->Stats().gobacks;
    SCOPED_TRACE(std::to_string(pc_resends) + " RESENDs from the PC, " + std::to_string(gobacks) + " go-backs");
    RecordProperty("pc_resends", std::to_string(pc_resends));
    RecordProperty("gobacks", std::to_string(gobacks));
    // Two at once (the go-back and its one repeat), then one per timer interval
    // with perhaps one RESEND-driven go-back after each.
    EXPECT_LE(gobacks, 2u + 2u * (2000u / 200u));
    EXPECT_GE(engine->Stats().gobacks, 2000u / 200u - 1) << "the timer did the going back";
}

// Copies of a go-back cannot draw a RESEND sooner than a round trip after it
// (timed by the PC's first answer past the go-back before): more RESENDs than
// the count allows within that time are duplicates or late, and going back on
// them would send a window for each (a storm while the PC's queue is full).
TEST_F(BoardSimEngine, NoSecondGoBackWithinARoundTrip) {
    ReliableConfig c = Sending(60, 10, 8, 8);
    c.probe_ms = Millis(200);
    Make(c);
    ASSERT_EQ(ConnectFromPc().size(), 6u);  // 0..5
    ASSERT_EQ(Feed(Millis(10), wire::RESEND, 0, 2).size(), 4u);
    EXPECT_TRUE(Feed(Millis(15), wire::ACK, 0, 2).empty()) << "answered 5 ms after the go-back";
    const Lines from_three = {"DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(Millis(20), wire::RESEND, 0, 3), from_three);
    EXPECT_TRUE(Feed(Millis(21), wire::RESEND, 0, 3).empty()) << "the original 4 or 5 asked";
    EXPECT_TRUE(Feed(Millis(22), wire::RESEND, 0, 3).empty()) << "beyond the count, but sooner than a round trip";
    // Put off, not dropped: the go-back comes when the round trip is over, with no RESEND left to ask.
    EXPECT_EQ(engine->NextTimer(), Millis(25));
    EXPECT_EQ(Tick(Millis(25)), from_three);
    EXPECT_EQ(engine->Stats().repeat_serves, 1u);
}

TEST_F(BoardSimEngine, MissingAckMakesTheBoardGoBackAndProbe) {
    {
        SCOPED_TRACE("all sent: resend plus an empty DATA far ahead");
        ReliableConfig c = Sending(20, 10, 8, 8);
        Make(c);
        ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10"}));
        EXPECT_EQ(engine->NextTimer(), Millis(200));
        EXPECT_TRUE(Tick(Millis(199)).empty());
        // The probe is numbered past anything the PC may expect (the oldest
        // unacknowledged + 32767): it draws a RESEND whatever the PC holds, and a
        // late copy cannot pass for the board's next packet.
        EXPECT_EQ(Tick(Millis(200)), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 32767 f0 len0"}));
        // The PC answers the probe with RESEND of what it expects: it has it all.
        EXPECT_EQ(Feed(Millis(201), wire::RESEND, 0, 2), Lines{"DISCONNECT 0"});
        EXPECT_EQ(engine->Stats().gobacks, 1u);
    }
    {
        SCOPED_TRACE("window full: resend plus the next packet, flagged");
        ReliableConfig c = Sending(100, 10, 3, 8);
        Make(c);
        ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10"}));
        EXPECT_EQ(Tick(Millis(200)),
                  (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10", "DATA 3 f1 len10"}));
        EXPECT_EQ(Feed(Millis(201), wire::ACK, 0, 3).size(), 3u) << "window open again";
    }
}

TEST_F(BoardSimEngine, DisconnectIsRepeatedThenGivenUp) {
    ReliableConfig c = Sending(10, 10, 8, 8);
    c.disconnect_tries = 3;
    Make(c);
    ASSERT_EQ(ConnectFromPc(), Lines{"DATA 0 f1 len10"});
    EXPECT_EQ(Feed(Millis(1), wire::ACK, 0, 0), Lines{"DISCONNECT 0"});
    EXPECT_EQ(Tick(Millis(201)), Lines{"DISCONNECT 0"});
    EXPECT_EQ(Tick(Millis(401)), Lines{"DISCONNECT 0"});
    EXPECT_FALSE(engine->JobComplete());
    EXPECT_TRUE(Tick(Millis(601)).empty());
    EXPECT_TRUE(engine->JobComplete());
    EXPECT_TRUE(engine->Finished(Millis(601)));
    EXPECT_EQ(engine->DisconnectState(), "unconfirmed");
}

TEST_F(BoardSimEngine, ReceiveJobEndingWithTheBoardsDisconnect) {
    ReliableConfig c;
    c.disconnect_after_bytes = 3;
    Make(c);
    ConnectFromPc();
    EXPECT_TRUE(Data(Millis(1), 0).empty());
    EXPECT_TRUE(Data(Millis(1), 1).empty());
    // Unflagged, so no ACK: the RESEND tells the PC it can let go of them.
    EXPECT_EQ(Data(Millis(1), 2), (Lines{"RESEND 3", "DISCONNECT 0"}));
    EXPECT_TRUE(Data(Millis(2), 3, 1).empty()) << "no DATA taken while closing";
    EXPECT_TRUE(Feed(Millis(3), wire::DISCONNECT, wire::FLAG_PC_CONTROL, 0).empty());
    EXPECT_TRUE(engine->Finished(Millis(3)));
    EXPECT_EQ(delivered, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST_F(BoardSimEngine, KeepConnectionLingersInsteadOfDisconnecting) {
    ReliableConfig c = Sending(10, 10, 8, 8);
    c.keep_connection = true;
    c.linger_ms = Millis(300);
    Make(c);
    ASSERT_EQ(ConnectFromPc(), Lines{"DATA 0 f1 len10"});
    EXPECT_TRUE(Feed(Millis(10), wire::ACK, 0, 0).empty());
    EXPECT_TRUE(engine->JobComplete());
    EXPECT_TRUE(engine->Connected());
    EXPECT_EQ(engine->NextTimer(), Millis(310));
    EXPECT_FALSE(engine->Finished(Millis(309)));
    EXPECT_TRUE(engine->Finished(Millis(310)));
}

TEST_F(BoardSimEngine, ReconnectSendsTheUnacknowledgedRestUnderNewNumbers) {
    Make(Sending(40, 10, 2, 8));
    ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10"}));
    EXPECT_EQ(Feed(Millis(1), wire::ACK, 0, 0).size(), 1u);  // DATA 2 goes out
    EXPECT_EQ(Feed(Millis(2), wire::CONNECT, 0, 0), (Lines{"CONNECT 0", "DATA 0 f0 len10", "DATA 1 f1 len10"}));
    EXPECT_EQ(Datagram(last[1].begin() + 4, last[1].end()), Datagram(send_data.begin() + 10, send_data.begin() + 20));
}

}  // namespace

// ---------------------------------------------------------------- with the extensions

// A restarted board-sim (a new engine, often where the old one was) opens
// with a tag of its own: with the old one's tag the PC takes the new
// connection for a repeat of the old and the two lives' data for one stream.
TEST_F(BoardSimEngine, EachStartAnswersWithANewTag) {
    std::set<std::uint32_t> tags;
    constexpr int kStarts = 8;
    for (int start = 0; start < kStarts; ++start) {
        ReliableConfig c = Sending(10, 10, 1, 1);
        c.extensions = true;
        c.keep_connection = true;
        engine.reset();
        Make(c);
        const Lines lines = Feed(Millis(0), wire::CONNECT, 0, 5);
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.front(), "CONNECT 0 f2");
        bk_ext_block board{};
        ASSERT_TRUE(bk_ext_decode_block(last.front().data(), last.front().size(), &board));
        EXPECT_NE(board.tag, 0u);
        tags.insert(board.tag);
    }
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(kStarts)) << "a restart took a tag an earlier start had";
}

// board-sim's --jumbo-length: DATA that long only toward a PC that announced
// such datagrams (once its accept is in: what was queued before goes as it
// was); toward one that announced nothing --length, as always. The job counts
// what the PC acknowledged by the packets' own lengths.
TEST_F(BoardSimEngine, TheJumboLengthGoesOnlyToAPcThatAnnouncedIt) {
    struct Case {
        const char* name;
        bool accept;
        std::size_t longest;
    };
    for (const Case& k : {Case{"a PC of the protocol", false, 850}, Case{"a PC that takes 9000 bytes", true, 4000}}) {
        SCOPED_TRACE(k.name);
        ReliableConfig c = Sending(100000, 850, 4, 8);
        c.extensions = true;
        c.jumbo_length_bytes = 4000;
        c.keep_connection = true;
        Make(c);
        Outbox all;
        Lines lines = Feed(Millis(0), wire::CONNECT, 0, 5);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "CONNECT 0 f2");
        ASSERT_EQ(last.front().size(), 4u + BK_EXT_BLOCK_BYTES);
        bk_ext_block board{};
        ASSERT_TRUE(bk_ext_decode_block(last.front().data(), last.front().size(), &board));
        EXPECT_EQ(board.max_datagram, BK_EXT_MAX_DATAGRAM);
        EXPECT_EQ(board.keep, 256u);
        all.insert(all.end(), last.begin() + 1, last.end());
        if (k.accept) {
            bk_ext_block pc{};
            pc.role = BK_EXT_ACCEPT;
            pc.tag = 77;
            pc.peer_tag = board.tag;
            pc.max_datagram = 9000;
            pc.keep = 64;
            std::vector<std::uint8_t> block(BK_EXT_BLOCK_BYTES);
            bk_ext_encode_block(block.data(), &pc);
            Feed(Millis(1), wire::CONNECT, wire::FLAG_PC_CONTROL, 0, block);
            all.insert(all.end(), last.begin(), last.end());
        }
        // The PC acknowledges the newest DATA each time until the job is done.
        for (int round = 0; round < 1000 && !engine->JobComplete() && !all.empty(); ++round) {
            const Datagram& newest = all.back();
            Feed(Millis(2 + round), wire::ACK, 0, static_cast<std::uint16_t>((newest[2] << 8) | newest[3]));
            all.insert(all.end(), last.begin(), last.end());
        }
        std::size_t bytes = 0, longest = 0;
        for (const Datagram& d : all) {
            bytes += d.size() - 4;
            longest = std::max(longest, d.size() - 4);
        }
        EXPECT_EQ(longest, k.longest);
        EXPECT_EQ(bytes, send_data.size());
        EXPECT_EQ(engine->AckedBytes(), send_data.size());
        EXPECT_TRUE(engine->JobComplete());
    }
}
