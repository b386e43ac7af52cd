// The Verilog core (hdl/rtl/fk_link.v) through its Verilator model, cycle by
// cycle in virtual time: the board kit's cases for receiving, the connection,
// sending and the timers, and what only the streams can show (a bad frame, an
// application that cannot take its bytes, plain mode). One millisecond is
// kTicksPerMs timer ticks, one tick per clock cycle: deterministic.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdl_model.h"

namespace {

using hdlboard::Bytes;
using hdlboard::CoreBuild;
using hdlboard::CoreConfig;
using hdlboard::CoreModel;
using hdlboard::LinkState;
using Lines = std::vector<std::string>;

constexpr std::uint8_t kConnect = 0xAA, kAck = 0xBB, kData = 0xCC, kDisconnect = 0xDD, kResend = 0xEE;
constexpr std::uint32_t kTicksPerMs = 10;

// "DATA 3 f1 len10", "ACK 2", ... for one datagram the core sent.
std::string Describe(const Bytes& d) {
    if (d.size() < 4) return "short";
    const char* name = d[0] == kConnect      ? "CONNECT"
                       : d[0] == kAck        ? "ACK"
                       : d[0] == kData       ? "DATA"
                       : d[0] == kDisconnect ? "DISCONNECT"
                       : d[0] == kResend     ? "RESEND"
                                             : "?";
    std::string text = std::string(name) + " " + std::to_string((d[2] << 8) | d[3]);
    if (d[0] == kData) text += " f" + std::to_string(d[1]) + " len" + std::to_string(d.size() - 4);
    return text;
}

// Bytes that differ wherever an address bit above the eighth differs (a
// buffer index cut short repeats them), `salt` telling datagrams apart.
Bytes Pattern(std::size_t n, std::uint8_t salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) * 13 + (i >> 11) * 29 + salt + 1);
    return b;
}

struct HdlCore : testing::Test {
    std::unique_ptr<CoreModel> core;
    Bytes delivered;
    Bytes send_data;
    std::vector<Bytes> last;
    std::uint64_t now_ms = 0;

    static CoreConfig Config(std::uint16_t length = 850, std::uint16_t window = 64, std::uint16_t block = 8,
                             std::uint32_t probe_ms = 200) {
        CoreConfig c;
        c.length = length;
        c.window = window;
        c.block = block;
        c.timer_ticks = probe_ms * kTicksPerMs;
        c.connect_retry_ticks = 1000 * kTicksPerMs;
        return c;
    }
    void Make(const CoreConfig& c, CoreBuild build = CoreBuild::kStandard) {
        core = std::make_unique<CoreModel>(c, build);
        now_ms = 0;
        delivered.clear();
    }
    // The application hands in `bytes` bytes, pushed at the end.
    void Sending(std::size_t bytes, std::uint16_t length, std::uint16_t window, std::uint16_t block,
                 CoreBuild build = CoreBuild::kStandard) {
        Make(Config(length, window, block), build);
        send_data = Pattern(bytes, 0);
        core->PushAppBytes(send_data, true);
    }
    Lines Collect() {
        core->RunUntilQuiet();
        last = core->TakeDatagrams();
        const Bytes got = core->TakeAppBytes();
        delivered.insert(delivered.end(), got.begin(), got.end());
        Lines lines;
        for (const Bytes& d : last) lines.push_back(Describe(d));
        return lines;
    }
    // Clocks the core up to `ms`, one tick a cycle.
    void AdvanceTo(std::uint64_t ms) {
        for (; now_ms < ms; ++now_ms)
            for (std::uint32_t i = 0; i < kTicksPerMs; ++i) core->Cycle(true);
    }
    Lines Feed(std::uint64_t ms, std::uint8_t type, std::uint8_t flag, std::uint16_t seq, Bytes payload = {},
               bool bad = false) {
        AdvanceTo(ms);
        Bytes d{type, flag, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        d.insert(d.end(), payload.begin(), payload.end());
        core->PushDatagram(d, bad);
        return Collect();
    }
    // DATA whose one payload byte is the low byte of its number.
    Lines Data(std::uint64_t ms, std::uint16_t seq, std::uint8_t flag = 0) {
        return Feed(ms, kData, flag, seq, {static_cast<std::uint8_t>(seq)});
    }
    Lines Tick(std::uint64_t ms) {
        AdvanceTo(ms);
        return Collect();
    }
    // Returns what the core sent after its CONNECT answer.
    Lines ConnectFromPc(std::uint64_t ms = 0) {
        Lines lines = Feed(ms, kConnect, 0, 0);
        EXPECT_EQ(core->State(), LinkState::kConnected);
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
    Bytes delivered;
};

TEST_F(HdlCore, ReceiveDecisions) {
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
        Make(Config());
        ConnectFromPc();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + ": DATA " + std::to_string(c.steps[i].seq));
            EXPECT_EQ(Data(1, c.steps[i].seq, c.steps[i].flag), c.steps[i].answer);
        }
        EXPECT_EQ(delivered, c.delivered);
    }
}

TEST_F(HdlCore, NumbersWrapFrom65535ToZero) {
    Make(Config());
    ConnectFromPc();
    for (std::uint32_t s = 0; s < 65534; ++s) ASSERT_TRUE(Data(1, static_cast<std::uint16_t>(s)).empty());
    ASSERT_EQ(core->RxExpected(), 65534);
    EXPECT_EQ(Data(1, 0), Lines{"RESEND 65534"});  // 0 is two ahead of 65534
    EXPECT_TRUE(Data(1, 65534).empty());
    EXPECT_TRUE(Data(1, 65535).empty());
    EXPECT_EQ(Data(1, 0, 1), Lines{"ACK 0"});
    EXPECT_TRUE(Data(1, 65535, 1).empty());  // behind, across the wrap
    EXPECT_EQ(delivered.size(), 65537u);
    EXPECT_EQ(core->Counters().duplicates, 1u);
}

TEST_F(HdlCore, OpenHoleIsAskedAgainOnlyWhileNothingMoves) {
    Make(Config());
    ConnectFromPc();
    EXPECT_EQ(Data(0, 2), Lines{"RESEND 0"});
    EXPECT_TRUE(Tick(199).empty());
    EXPECT_EQ(Tick(201), Lines{"RESEND 0"});
    EXPECT_TRUE(Data(250, 0).empty());  // progress, hole up to 2 still open
    EXPECT_TRUE(Tick(449).empty());
    EXPECT_EQ(Tick(451), Lines{"RESEND 1"});
}

// What the stack marks bad (tuser), and what the application cannot take, is
// never acknowledged: the PC sends it again.
TEST_F(HdlCore, BadFramesAndAFullApplicationAreNotAcknowledged) {
    Make(Config());
    ConnectFromPc();
    EXPECT_TRUE(Feed(1, kData, 1, 0, {9}, /*bad=*/true).empty());
    EXPECT_TRUE(Feed(1, kConnect, 0, 0, {}, /*bad=*/true).empty());
    EXPECT_EQ(core->State(), LinkState::kConnected);
    EXPECT_EQ(Feed(2, kData, 1, 0, {9}), Lines{"ACK 0"});
    // Too long for the PC to have built it: dropped whole.
    EXPECT_TRUE(Feed(3, kData, 1, 1, Bytes(2100, 1)).empty());
    core->SetAppReady(false);
    EXPECT_EQ(Feed(4, kData, 1, 1, {1, 2, 3}), Lines{"ACK 1"});  // one payload waits in the core
    EXPECT_TRUE(Feed(5, kData, 1, 2, {4}).empty()) << "no room: as if lost";
    core->SetAppReady(true);
    EXPECT_EQ(Feed(6, kData, 1, 2, {4}), Lines{"ACK 2"});
    EXPECT_EQ(delivered, (Bytes{9, 1, 2, 3, 4}));
    EXPECT_EQ(core->AppPackets(), 3u);
}

// The longest payload each build takes from the PC (its MAX_RX_PAYLOAD), in
// both modes: taken whole, byte for byte, two in a row (one in each half of
// the receive buffer); one byte more is dropped whole and not acknowledged.
TEST_F(HdlCore, LongestPayloadFromThePcPerBuild) {
    struct Case {
        const char* name;
        CoreBuild build;
        bool reliable;
        std::size_t payload;
        bool taken;
    };
    const Case cases[] = {
        {"standard, the PC's 1500-byte DATA", CoreBuild::kStandard, true, 1496, true},
        {"standard, as long as its buffer", CoreBuild::kStandard, true, 2048, true},
        {"standard, past its buffer", CoreBuild::kStandard, true, 2049, false},
        {"standard, a 9000-byte DATA", CoreBuild::kStandard, true, 8996, false},
        {"jumbo, a 9000-byte DATA", CoreBuild::kJumbo, true, 8996, true},
        {"jumbo, as long as its limit", CoreBuild::kJumbo, true, 9000, true},
        {"jumbo, past its limit", CoreBuild::kJumbo, true, 9001, false},
        {"standard plain, as long as its buffer", CoreBuild::kStandard, false, 2048, true},
        {"standard plain, past its buffer", CoreBuild::kStandard, false, 2049, false},
        {"jumbo plain, a 9000-byte datagram", CoreBuild::kJumbo, false, 9000, true},
        {"jumbo plain, past its limit", CoreBuild::kJumbo, false, 9001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreConfig config = Config();
        config.reliable = c.reliable;
        Make(config, c.build);
        const Bytes first = Pattern(c.payload, 0), second = Pattern(c.payload, 100);
        if (c.reliable) {
            ConnectFromPc();
            EXPECT_TRUE(Feed(1, kData, 0, 0, first).empty());
            EXPECT_EQ(Feed(2, kData, 1, 1, second), c.taken ? Lines{"ACK 1"} : Lines{});
        } else {
            // One after the other: plain mode drops what finds the previous one undelivered.
            for (const Bytes* d : {&first, &second}) {
                core->PushDatagram(*d);
                EXPECT_TRUE(Collect().empty());
            }
        }
        Bytes both = first;
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_EQ(delivered, c.taken ? both : Bytes{});
        EXPECT_EQ(core->AppPackets(), c.taken ? 2u : 0u);
        EXPECT_EQ(core->RxExpected(), c.reliable && c.taken ? 2u : 0u);
    }
}

TEST_F(HdlCore, QuietProbes) {
    {
        SCOPED_TRACE("after data, a few probes; expecting, for as long as it lasts");
        Make(Config());
        ConnectFromPc();
        EXPECT_TRUE(Tick(1000).empty()) << "no probe before any DATA";
        EXPECT_TRUE(Data(1000, 0).empty());
        EXPECT_EQ(Tick(1201), Lines{"RESEND 1"});
        EXPECT_EQ(Tick(1402), Lines{"RESEND 1"});
        EXPECT_EQ(Tick(1603), Lines{"RESEND 1"});
        EXPECT_TRUE(Tick(3000).empty()) << "three probes after the last DATA";
        core->SetProbing(hdlboard::Probing::kExpecting);
        EXPECT_EQ(Tick(3001), Lines{"RESEND 1"});
        EXPECT_EQ(Tick(3202), Lines{"RESEND 1"});
    }
}

// ---------------------------------------------------------------- connection

TEST_F(HdlCore, ConnectAndDisconnectFromThePc) {
    Make(Config());
    EXPECT_TRUE(Data(0, 0, 1).empty()) << "DATA before CONNECT is ignored";
    ConnectFromPc();
    EXPECT_EQ(Data(1, 0, 1), Lines{"ACK 0"});
    EXPECT_EQ(Data(1, 1, 1), Lines{"ACK 1"});
    // A late copy of an answer must not reset the numbering.
    EXPECT_TRUE(Feed(2, kConnect, 2, 0).empty());
    EXPECT_EQ(Data(3, 2, 1), Lines{"ACK 2"});
    // A fresh CONNECT from the PC starts numbering again.
    EXPECT_EQ(Feed(4, kConnect, 0, 77), Lines{"CONNECT 0"});
    EXPECT_EQ(Data(5, 0, 1), Lines{"ACK 0"});

    EXPECT_EQ(Feed(6, kDisconnect, 2, 0), Lines{"DISCONNECT 0"});
    EXPECT_EQ(core->State(), LinkState::kIdle);
    EXPECT_TRUE(Data(7, 1, 1).empty());
    // Our answer may have been lost: a repeated DISCONNECT is answered again.
    EXPECT_EQ(Feed(8, kDisconnect, 2, 0), Lines{"DISCONNECT 0"});
    EXPECT_TRUE(Feed(9, 0x42, 0, 0).empty());
    EXPECT_TRUE(Feed(9, kData, 0, 0, {}, false).empty());
}

TEST_F(HdlCore, BoardOpensTheConnection) {
    struct Case {
        const char* name;
        std::uint8_t answer_type, answer_flag;
        Lines reply;
    };
    const Lines data = {"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10"};
    Lines answered_connect = {"CONNECT 0"};
    answered_connect.insert(answered_connect.end(), data.begin(), data.end());
    const Case cases[] = {
        {"PC answers CONNECT flag 2", kConnect, 2, data},
        {"an already connected PC answers the probe with RESEND", kResend, 0, data},
        {"PC connects at the same time: its CONNECT is answered", kConnect, 0, answered_connect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sending(30, 10, 8, 8);
        core->RequestConnect();
        EXPECT_EQ(Tick(0), Lines{"CONNECT 0"});
        // Not at the probe interval: a repeat that overtook the answer would
        // restart a PC that already numbers its data.
        EXPECT_TRUE(Tick(999).empty());
        EXPECT_EQ(Tick(1001), (Lines{"CONNECT 0", "DATA 16384 f0 len0"}));
        EXPECT_EQ(core->State(), LinkState::kConnecting);
        EXPECT_EQ(Feed(1010, c.answer_type, c.answer_flag, 0), c.reply);
        EXPECT_EQ(core->State(), LinkState::kConnected);
    }
}

// A restarted board still hears the old connection's traffic: none of it
// answers its CONNECT, only a CONNECT answer, a RESEND 0 or a DATA 0 does.
TEST_F(HdlCore, ARestartedBoardTakesNoOldTrafficForAnAnswer) {
    const struct {
        const char* name;
        std::uint8_t type, flag;
        std::uint16_t seq;
    } stale[] = {{"ACK", kAck, 0, 5}, {"ACK 0", kAck, 0, 0}, {"RESEND", kResend, 0, 5}, {"DATA", kData, 1, 5}};
    for (const auto& s : stale) {
        SCOPED_TRACE(s.name);
        Sending(30, 10, 8, 8);
        core->RequestConnect();
        EXPECT_EQ(Tick(0), Lines{"CONNECT 0"});
        EXPECT_TRUE(Feed(1, s.type, s.flag, s.seq).empty());
        EXPECT_EQ(core->State(), LinkState::kConnecting);
    }
}

TEST_F(HdlCore, OwnDisconnectIsRepeatedThenGivenUp) {
    Sending(10, 10, 8, 8);
    ASSERT_EQ(ConnectFromPc(), Lines{"DATA 0 f1 len10"});
    EXPECT_TRUE(Feed(1, kAck, 0, 0).empty());
    EXPECT_TRUE(core->TxEmpty());
    core->RequestDisconnect();
    EXPECT_EQ(Tick(2), Lines{"DISCONNECT 0"});
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Tick(2 + 201 * i), Lines{"DISCONNECT 0"}) << i;
    EXPECT_TRUE(Tick(2 + 201 * 5).empty());
    EXPECT_EQ(core->State(), LinkState::kIdle);
    EXPECT_TRUE(core->CloseUnanswered());
    // Answered: confirmed, not given up.
    Sending(10, 10, 8, 8);
    ConnectFromPc();
    core->RequestDisconnect();
    EXPECT_EQ(Tick(1), Lines{"DISCONNECT 0"});
    EXPECT_TRUE(Feed(2, kDisconnect, 2, 0).empty());
    EXPECT_EQ(core->State(), LinkState::kIdle);
    EXPECT_FALSE(core->CloseUnanswered());
}

// ---------------------------------------------------------------- sending

TEST_F(HdlCore, WindowAndFlags) {
    Sending(45, 10, 4, 3);
    // Index 2 is a block end; index 3 fills the window.
    EXPECT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10", "DATA 3 f1 len10"}));
    EXPECT_EQ(Bytes(last[1].begin() + 4, last[1].end()), Bytes(send_data.begin(), send_data.begin() + 10));
    // The last packet is short and flagged.
    EXPECT_EQ(Feed(1, kAck, 0, 3), Lines{"DATA 4 f1 len5"});
    EXPECT_EQ(Bytes(last[0].begin() + 4, last[0].end()), Bytes(send_data.begin() + 40, send_data.end()));
    EXPECT_FALSE(core->TxEmpty());
    EXPECT_TRUE(Feed(2, kAck, 0, 4).empty());
    EXPECT_TRUE(core->TxEmpty());
    EXPECT_EQ(core->Counters().data_sent, 5u);
}

// The longest DATA each build sends toward the PC: the configured length cut
// to its MAX_PAYLOAD, every byte from its slot, also when a RESEND sends the
// slots again (a slot index cut short would mix two packets' bytes).
TEST_F(HdlCore, LongestDataTowardThePcPerBuild) {
    struct Case {
        const char* name;
        CoreBuild build;
        std::uint16_t length;
        std::size_t payload;  // what each full DATA carries
    };
    const Case cases[] = {
        {"standard, the PC's usual limit", CoreBuild::kStandard, 1495, 1495},
        {"standard, longer asked: cut to 1495", CoreBuild::kStandard, 8996, 1495},
        {"jumbo, a 9000-byte DATA", CoreBuild::kJumbo, 8996, 8996},
        {"jumbo, longer asked: cut to 8996", CoreBuild::kJumbo, 9000, 8996},
        {"jumbo build at a standard length", CoreBuild::kJumbo, 1472, 1472},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sending(3 * c.payload + 5, c.length, 4, 8, c.build);
        const std::string len = " len" + std::to_string(c.payload);
        const Lines all = {"DATA 0 f0" + len, "DATA 1 f0" + len, "DATA 2 f0" + len, "DATA 3 f1 len5"};
        ASSERT_EQ(ConnectFromPc(), all);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t from = i * c.payload, to = std::min(send_data.size(), from + c.payload);
            EXPECT_EQ(Bytes(last[i + 1].begin() + 4, last[i + 1].end()),
                      Bytes(send_data.begin() + from, send_data.begin() + to))
                << i;
        }
        EXPECT_EQ(Feed(10, kResend, 0, 1), (Lines{all.begin() + 1, all.end()}));
        EXPECT_EQ(Bytes(last[1].begin() + 4, last[1].end()),
                  Bytes(send_data.begin() + 2 * c.payload, send_data.begin() + 3 * c.payload));
        EXPECT_TRUE(Feed(11, kAck, 0, 3).empty());
        EXPECT_TRUE(core->TxEmpty());
    }
}

TEST_F(HdlCore, ResendGoesBackOncePerRequest) {
    Sending(60, 10, 8, 8);
    ASSERT_EQ(ConnectFromPc().size(), 6u);  // 0..5, 5 flagged as last
    const Lines from_two = {"DATA 2 f0 len10", "DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(10, kResend, 0, 2), from_two);
    EXPECT_EQ(Bytes(last[0].begin() + 4, last[0].end()), Bytes(send_data.begin() + 20, send_data.begin() + 30));
    // The PC asks once per datagram past its hole; those copies change nothing.
    EXPECT_TRUE(Feed(11, kResend, 0, 2).empty());
    EXPECT_TRUE(Feed(12, kResend, 0, 2).empty());
    // No answer for a probe interval: the core goes back on its own and probes.
    Lines timer = from_two;
    timer.push_back("DATA 32769 f0 len0");
    EXPECT_EQ(Tick(211), timer);
    // Still asking a probe interval after the go-back it served: the copies were lost too.
    EXPECT_EQ(Feed(212, kResend, 0, 2), from_two);
    // A later number is a new hole and is served at once.
    EXPECT_EQ(Feed(213, kResend, 0, 4), (Lines{"DATA 4 f0 len10", "DATA 5 f1 len10"}));
    EXPECT_TRUE(Feed(214, kResend, 0, 1).empty()) << "a stale number is ignored";
    // RESEND of the next unsent number: the PC holds everything.
    EXPECT_TRUE(Feed(215, kResend, 0, 6).empty());
    EXPECT_TRUE(core->TxEmpty());
    EXPECT_EQ(core->Counters().resend_served, 3u);
}

// More RESENDs of one number than the DATA sent past it before the last
// go-back can draw: a copy drew one, so the resent packet was lost too.
TEST_F(HdlCore, ARepeatedResendNoEarlierDataCanExplainGoesBackAtOnce) {
    Sending(60, 10, 8, 8);
    ASSERT_EQ(ConnectFromPc().size(), 6u);
    const Lines from_two = {"DATA 2 f0 len10", "DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(10, kResend, 0, 2), from_two);
    EXPECT_TRUE(Feed(11, kResend, 0, 2).empty());
    EXPECT_TRUE(Feed(12, kResend, 0, 2).empty());
    EXPECT_EQ(Feed(13, kResend, 0, 2), from_two);
    EXPECT_TRUE(Feed(14, kResend, 0, 2).empty());
    EXPECT_TRUE(Feed(15, kResend, 0, 2).empty());
    EXPECT_EQ(Feed(16, kResend, 0, 2), from_two);
    const Lines from_four = {"DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(17, kResend, 0, 4), from_four);
    EXPECT_EQ(Feed(18, kResend, 0, 4), from_four);
    EXPECT_EQ(core->Counters().resend_served, 5u);
}

// Copies of a go-back cannot draw a RESEND sooner than a round trip after it:
// one that asks earlier is put off until then, not dropped.
TEST_F(HdlCore, NoSecondGoBackWithinARoundTrip) {
    Sending(60, 10, 8, 8);
    ASSERT_EQ(ConnectFromPc().size(), 6u);
    ASSERT_EQ(Feed(10, kResend, 0, 2).size(), 4u);
    EXPECT_TRUE(Feed(15, kAck, 0, 2).empty()) << "answered 5 ms after the go-back";
    const Lines from_three = {"DATA 3 f0 len10", "DATA 4 f0 len10", "DATA 5 f1 len10"};
    EXPECT_EQ(Feed(20, kResend, 0, 3), from_three);
    EXPECT_TRUE(Feed(21, kResend, 0, 3).empty()) << "the original 4 or 5 asked";
    EXPECT_TRUE(Feed(22, kResend, 0, 3).empty()) << "beyond the count, but sooner than a round trip";
    EXPECT_TRUE(Tick(24).empty());
    EXPECT_EQ(Tick(26), from_three);
}

TEST_F(HdlCore, MissingAckMakesTheBoardGoBackAndProbe) {
    {
        SCOPED_TRACE("all sent: resend plus an empty DATA far ahead");
        Sending(20, 10, 8, 8);
        ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10"}));
        EXPECT_TRUE(Tick(199).empty());
        EXPECT_EQ(Tick(201), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10", "DATA 32767 f0 len0"}));
        EXPECT_TRUE(Feed(202, kResend, 0, 2).empty());
        EXPECT_TRUE(core->TxEmpty());
        EXPECT_EQ(core->Counters().gobacks, 1u);
    }
    {
        SCOPED_TRACE("window full: resend plus the next packet, flagged");
        Sending(100, 10, 3, 8);
        ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10"}));
        EXPECT_EQ(Tick(201), (Lines{"DATA 0 f0 len10", "DATA 1 f0 len10", "DATA 2 f1 len10", "DATA 3 f1 len10"}));
        EXPECT_EQ(Feed(202, kAck, 0, 3).size(), 3u) << "window open again";
    }
}

TEST_F(HdlCore, ReconnectSendsTheUnacknowledgedRestUnderNewNumbers) {
    Sending(40, 10, 2, 8);
    ASSERT_EQ(ConnectFromPc(), (Lines{"DATA 0 f0 len10", "DATA 1 f1 len10"}));
    EXPECT_EQ(Feed(1, kAck, 0, 0).size(), 1u);  // DATA 2 goes out
    EXPECT_EQ(Feed(2, kConnect, 0, 0), (Lines{"CONNECT 0", "DATA 0 f0 len10", "DATA 1 f1 len10"}));
    EXPECT_EQ(Bytes(last[1].begin() + 4, last[1].end()), Bytes(send_data.begin() + 10, send_data.begin() + 20));
}

// Past the wrap on the board's side too: 70,000 packets, each acknowledged.
TEST_F(HdlCore, OwnNumbersWrapFrom65535ToZero) {
    Make(Config(1, 16, 16));
    ConnectFromPc();
    std::uint32_t next = 0;
    for (int round = 0; round < 70'000 / 16; ++round) {
        core->PushAppBytes(Bytes(16, static_cast<std::uint8_t>(round)), false);
        const Lines sent = Collect();
        ASSERT_EQ(sent.size(), 16u) << round;
        ASSERT_EQ(sent.front(), "DATA " + std::to_string(next & 0xFFFF) + " f0 len1") << round;
        next += 16;
        ASSERT_EQ(sent.back(), "DATA " + std::to_string((next - 1) & 0xFFFF) + " f1 len1") << round;
        ASSERT_TRUE(Feed(1, kAck, 0, static_cast<std::uint16_t>(next - 1)).empty());
    }
    EXPECT_TRUE(core->TxEmpty());
    EXPECT_EQ(core->Counters().data_sent, next);
}

// ---------------------------------------------------------------- plain mode

TEST_F(HdlCore, PlainModePassesDatagramsStraightThrough) {
    CoreConfig c = Config(4);
    c.reliable = false;
    Make(c);
    EXPECT_TRUE(Feed(0, 0xAA, 1, 2, {3}).empty()) << "a CONNECT's bytes are just bytes";
    EXPECT_EQ(delivered, (Bytes{0xAA, 1, 0, 2, 3}));
    EXPECT_EQ(core->AppPackets(), 1u);
    core->PushAppBytes(Bytes{1, 2, 3, 4, 5, 6}, true);
    Collect();
    ASSERT_EQ(last.size(), 2u) << "cut at the configured length, the push ends the last";
    EXPECT_EQ(last[0], (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(last[1], (Bytes{5, 6}));
    core->RequestConnect();
    EXPECT_TRUE(Tick(5000).empty()) << "no protocol in plain mode";
}

}  // namespace
