// The kit's recovery timers from the measured round trip: the estimate's
// arithmetic as firmware sees it (what bk_next_due says after answers that
// took a given time), Karn's rule, the floor and the ceiling; then transfers
// over a lossy path of fixed latency in virtual time, against the model of
// the PC (which has no timer), with the estimate against a fixed probe_ms
// timer (the floor set to probe_ms): fast on a fast path, never early on a slow one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board_kit.h"
#include "board_sim_pc_model.h"
#include "fault_injector.h"
#include "seeded_random.h"

namespace {

using boardsim::Datagram;
using boardsim::FaultInjector;
using boardsim::FaultSettings;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim_test::PcModel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kProbeMs = 200;
constexpr double kLoss = 5;

Bytes Header(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, std::size_t payload = 0) {
    Bytes d(4 + payload, 0);
    d[0] = type;
    d[1] = flag;
    d[2] = static_cast<std::uint8_t>(seq >> 8);
    d[3] = static_cast<std::uint8_t>(seq & 0xFF);
    return d;
}

struct Board {
    bk_link link{};
    Bytes buffer;
    Outbox sent;
    explicit Board(std::uint16_t floor_ms = 0, std::uint16_t window = 4) {
        buffer.resize(BK_BUFFER_BYTES(window, 1, 10));
        bk_config c{};
        c.output = [](void* user, const std::uint8_t* head, std::size_t hl, const std::uint8_t* body, std::size_t bl) {
            Datagram d(head, head + hl);
            d.insert(d.end(), body, body + bl);
            static_cast<Board*>(user)->sent.push_back(std::move(d));
        };
        c.output_context = this;
        c.buffer = buffer.data();
        c.buffer_bytes = buffer.size();
        c.receive_bytes = BK_MAX_PC_DATAGRAM;
        c.window = window;
        c.queue = 1;
        c.max_payload = 10;
        c.probe_ms = kProbeMs;
        c.disconnect_tries = 5;
        c.idle_probes = 3;
        c.rto_floor_ms = floor_ms;
        EXPECT_EQ(bk_init(&link, &c), BK_INIT_OK);
    }
    void In(std::uint32_t now, const Bytes& d) { bk_input(&link, now, d.data(), d.size()); }
    // One pushed DATA, and the number it went under.
    std::uint16_t Push(std::uint32_t now) {
        const std::uint8_t byte = 7;
        sent.clear();
        EXPECT_EQ(bk_send(&link, now, &byte, 1, BK_PUSH), 1u);
        EXPECT_EQ(sent.size(), 1u);
        return static_cast<std::uint16_t>((sent.back()[2] << 8) | sent.back()[3]);
    }
    // The go-back wait that a new pushed DATA gets now: the current timeout.
    std::uint32_t Timeout(std::uint32_t now) {
        const std::uint16_t seq = Push(now);
        const std::uint32_t wait = bk_next_due(&link, now);
        In(now, Header(BK_ACK, 0, seq));
        return wait;
    }
};

// How each kind of answer is timed; `samples` are the round trips in ms.
enum class Source { kAck, kResendAnswer, kConnectAnswer };

struct EstimateCase {
    const char* name;
    Source source;
    std::vector<std::uint32_t> samples;
    std::uint32_t timeout;  // RFC 6298 in real numbers: SRTT + max(1 ms, 4 RTTVAR), floor 5, ceiling 200
    std::uint16_t floor_ms = 0;
};

const EstimateCase kEstimates[] = {
    {"nothing_timed_waits_probe_ms", Source::kAck, {}, 200},
    {"first_sample", Source::kAck, {20}, 60},  // 20 + 4 x 10
    {"second_steady_sample", Source::kAck, {20, 20}, 50},
    {"a_jump", Source::kAck, {20, 100}, 140},  // SRTT 30, RTTVAR 27.5
    {"steady_for_long_narrows_to_the_clock_step", Source::kAck, std::vector<std::uint32_t>(40, 20), 21},
    {"a_lan_waits_the_floor", Source::kAck, {1}, 5},
    {"an_instant_answer_waits_the_floor", Source::kAck, {0, 0, 0}, 5},
    {"a_configured_floor", Source::kAck, {1}, 3, 2},
    {"a_slow_link_waits_at_most_probe_ms", Source::kAck, {150}, 200},
    {"the_answer_to_a_resend", Source::kResendAnswer, {20}, 60},
    {"the_answer_to_a_connect", Source::kConnectAnswer, {30}, 90},
};

void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.name; }

class BoardKitRtt : public testing::TestWithParam<EstimateCase> {};

TEST_P(BoardKitRtt, TheTimeoutFollowsTheTimedRoundTrips) {
    const EstimateCase& c = GetParam();
    Board b(c.floor_ms);
    std::uint32_t now = 1000;
    if (c.source == Source::kConnectAnswer) {
        bk_connect(&b.link, now);
        now += c.samples.at(0);
        b.In(now, Header(BK_CONNECT, BK_FLAG_PC_CONTROL, 0));
        ASSERT_EQ(bk_state(&b.link), BK_STATE_CONNECTED);
    } else {
        b.In(now, Header(BK_CONNECT, 0, 0));
    }
    std::uint16_t pc_seq = 0;
    for (const std::uint32_t took : c.samples) {
        now += 3;
        if (c.source == Source::kAck) {
            const std::uint16_t seq = b.Push(now);
            now += took;
            b.In(now, Header(BK_ACK, 0, seq));
        } else if (c.source == Source::kResendAnswer) {
            // DATA n+1 with n lost: the board asks once, the PC's go-back answers `took` later.
            b.In(now, Header(BK_DATA, 0, static_cast<std::uint16_t>(pc_seq + 1), 1));
            now += took;
            b.In(now, Header(BK_DATA, 0, pc_seq, 1));
            b.In(now, Header(BK_DATA, 0, static_cast<std::uint16_t>(pc_seq + 1), 1));
            pc_seq = static_cast<std::uint16_t>(pc_seq + 2);
            ASSERT_FALSE(bk_gap_open(&b.link));
        }
    }
    EXPECT_EQ(bk_link_stats(&b.link)->rtt_samples, c.source == Source::kConnectAnswer ? 1u : c.samples.size());
    EXPECT_NEAR(b.Timeout(now), c.timeout, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Estimates, BoardKitRtt, testing::ValuesIn(kEstimates),
                         [](const testing::TestParamInfo<EstimateCase>& info) { return std::string(info.param.name); });

// Karn's rule: an answer after the question went twice times nothing, whether
// the board's DATA went again on its timer or its RESEND was repeated; nor
// does the ACK of a later DATA time an earlier one whose own ACK was lost.
TEST(BoardKitRttKarn, AnAnswerToWhatWentTwiceIsNoSample) {
    {
        Board b;
        b.In(0, Header(BK_CONNECT, 0, 0));
        b.Push(0);  // timed; its ACK lost
        const std::uint16_t later = b.Push(30);
        b.In(80, Header(BK_ACK, 0, later));
        EXPECT_EQ(bk_link_stats(&b.link)->rtt_samples, 0u);
    }
    {
        Board b;
        b.In(0, Header(BK_CONNECT, 0, 0));
        const std::uint16_t first = b.Push(0);
        b.In(20, Header(BK_ACK, 0, first));  // 60 ms from here on
        const std::uint16_t seq = b.Push(100);
        ASSERT_EQ(bk_next_due(&b.link, 100), 60u);
        b.sent.clear();
        bk_tick(&b.link, 160);
        ASSERT_FALSE(b.sent.empty()) << "the go-back on the timer";
        b.In(300, Header(BK_ACK, 0, seq));  // the original's or the copy's: unknown
        EXPECT_EQ(bk_link_stats(&b.link)->rtt_samples, 1u);
        EXPECT_EQ(b.Timeout(300), 60u);
    }
    {
        Board b;
        b.In(0, Header(BK_CONNECT, 0, 0));
        b.In(0, Header(BK_DATA, 0, 1, 1));
        b.sent.clear();
        bk_tick(&b.link, 200);  // nothing timed yet: the repeat after probe_ms
        ASSERT_EQ(b.sent.size(), 1u);
        EXPECT_EQ(b.sent[0][0], BK_RESEND);
        b.In(210, Header(BK_DATA, 0, 0, 1));
        b.In(210, Header(BK_DATA, 0, 1, 1));
        EXPECT_EQ(bk_link_stats(&b.link)->rtt_samples, 0u);
        EXPECT_EQ(b.Timeout(210), 200u);
    }
}

// A timer that goes unanswered doubles its wait up to probe_ms, so a link
// whose answers stopped (or a round trip that grew) is not flooded.
TEST(BoardKitRttBackoff, UnansweredRepeatsDoubleUpToProbeMs) {
    Board b;
    b.In(0, Header(BK_CONNECT, 0, 0));
    b.In(1, Header(BK_ACK, 0, b.Push(0)));  // a 1 ms round trip: the floor, 5 ms
    std::uint32_t now = 10;
    b.Push(now);
    std::vector<std::uint32_t> waits;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t wait = bk_next_due(&b.link, now);
        waits.push_back(wait);
        now += wait;
        bk_tick(&b.link, now);
    }
    EXPECT_EQ(waits, (std::vector<std::uint32_t>{5, 10, 20, 40, 80, 160, 200, 200}));
    // An answer ends the backoff.
    b.In(now, Header(BK_ACK, 0, 1));
    EXPECT_EQ(b.Timeout(now), 5u);
}

// One direction of fixed latency that drops `drop` % of every datagram type.
struct OneWay {
    FaultInjector faults;
    OneWay(double drop, Millis latency, std::uint64_t seed) : faults(Settings(drop, latency), seed) {}
    static FaultSettings Settings(double drop, Millis latency) {
        FaultSettings s;
        s.drop_percent = drop;
        s.delay_ms = latency;
        s.delay_percent = 100;
        return s;
    }
    void Submit(Millis now, Outbox& from) {
        for (auto& d : from) faults.Submit(now, std::move(d));
        from.clear();
    }
};

struct PathRun {
    Millis took{0};
    std::size_t pc_data = 0;          // DATA the PC sent, copies included
    std::size_t board_resends = 0;    // RESENDs the board sent
    std::size_t board_data = 0;       // DATA the board sent, copies and probes included
    Millis earliest_repeat{1 << 30};  // the shortest wait between two RESENDs naming one number
    std::vector<Millis> repeats;      // every such wait
    bool done = false;
};

// The PC sends a file to the board and the board one to the PC, both ways
// over `latency` with kLoss % of every datagram type lost after the connection.
PathRun Transfer(Millis latency, std::uint16_t floor_ms, std::uint64_t seed) {
    const Bytes to_board = boardsim::SeededBytes(seed * 3 + 1, 1000 * 1000);
    const Bytes to_pc = boardsim::SeededBytes(seed * 5 + 2, 200 * 1000);
    Bytes received;
    bk_link link{};
    Bytes buffer(BK_BUFFER_BYTES(16, 4, 1000));
    Outbox out;
    bk_config c{};
    c.output = [](void* user, const std::uint8_t* head, std::size_t hl, const std::uint8_t* body, std::size_t bl) {
        Datagram d(head, head + hl);
        d.insert(d.end(), body, body + bl);
        static_cast<Outbox*>(user)->push_back(std::move(d));
    };
    c.deliver = [](void* user, const std::uint8_t* data, std::size_t len) {
        auto* r = static_cast<Bytes*>(user);
        r->insert(r->end(), data, data + len);
        return 1;
    };
    c.output_context = &out;
    c.app_context = &received;
    c.buffer = buffer.data();
    c.buffer_bytes = buffer.size();
    c.receive_bytes = BK_MAX_PC_DATAGRAM;
    c.window = 16;
    c.queue = 4;
    c.max_payload = 1000;
    c.block = 8;
    c.probe_ms = kProbeMs;
    c.disconnect_tries = 5;
    c.idle_probes = 3;
    c.rto_floor_ms = floor_ms;
    EXPECT_EQ(bk_init(&link, &c), BK_INIT_OK);

    PcModel::Config pcc;
    pcc.send = to_board;
    pcc.length = 1000;
    pcc.window = 16;
    pcc.open_connection = true;
    PcModel pc(pcc);
    // The connection opens over a clean path; the loss starts with the data.
    OneWay up(0, latency, seed * 11 + 5), down(0, latency, seed * 13 + 7);
    OneWay lossy_up(kLoss, latency, seed * 17 + 3), lossy_down(kLoss, latency, seed * 19 + 1);
    auto clock = [](Millis t) { return static_cast<std::uint32_t>(t.count()); };
    std::size_t handed = 0;
    std::map<std::uint16_t, Millis> last_ask;
    PathRun run;

    Millis now{0};
    pc.Start(now, out);
    down.Submit(now, out);
    constexpr Millis kLimit{600000};
    while (now < kLimit) {
        const bool connected = bk_state(&link) == BK_STATE_CONNECTED;
        OneWay& to_board_path = connected ? lossy_down : down;
        OneWay& to_pc_path = connected ? lossy_up : up;
        bk_set_probing(&link, received.size() < to_board.size() ? BK_PROBE_EXPECTING : BK_PROBE_UNTIL_CLOSED);
        Outbox arrived;
        down.faults.Release(now, arrived);
        lossy_down.faults.Release(now, arrived);
        for (auto& d : arrived) bk_input(&link, clock(now), d.data(), d.size());
        if (bk_next_due(&link, clock(now)) == 0) bk_tick(&link, clock(now));
        while (connected && handed < to_pc.size() && bk_send_room(&link) > 0) {
            const std::size_t chunk = std::min<std::size_t>(to_pc.size() - handed, bk_send_room(&link));
            handed +=
                bk_send(&link, clock(now), to_pc.data() + handed, chunk, handed + chunk == to_pc.size() ? BK_PUSH : 0u);
        }
        for (const auto& d : out) {
            if (d[0] == BK_DATA) ++run.board_data;
            if (d[0] != BK_RESEND) continue;
            ++run.board_resends;
            const auto seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
            if (auto it = last_ask.find(seq); it != last_ask.end()) {
                run.repeats.push_back(now - it->second);
                run.earliest_repeat = std::min(run.earliest_repeat, now - it->second);
            }
            last_ask[seq] = now;
        }
        to_pc_path.Submit(now, out);
        arrived.clear();
        up.faults.Release(now, arrived);
        lossy_up.faults.Release(now, arrived);
        for (auto& d : arrived) pc.OnDatagram(now, d, out);
        if (auto t = pc.NextTimer(); t && *t <= now) pc.OnTimer(now, out);
        for (const auto& d : out) run.pc_data += d[0] == BK_DATA;
        to_board_path.Submit(now, out);
        if (pc.SendDone() && received.size() == to_board.size() && pc.received.size() == to_pc.size() &&
            bk_unacked(&link) == 0) {
            run.done = true;
            break;
        }
        std::optional<Millis> next;
        auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        const std::uint32_t wait = bk_next_due(&link, clock(now));
        if (wait != BK_NO_TIMER) consider(now + Millis(wait));
        for (OneWay* p : {&up, &down, &lossy_up, &lossy_down}) consider(p->faults.NextRelease());
        consider(pc.NextTimer());
        if (!next) break;
        now = std::max(now, *next);
    }
    run.took = now;
    EXPECT_TRUE(received == to_board) << "the board got " << received.size() << " of " << to_board.size();
    EXPECT_TRUE(pc.received == to_pc) << "the PC got " << pc.received.size() << " of " << to_pc.size();
    return run;
}

constexpr std::uint64_t kSeeds = 6;

// 1 ms each way: a lost RESEND, go-back or last packet is asked for again
// within a few milliseconds (the floor, doubled while unanswered) instead of
// probe_ms, so the same transfer ends several times sooner, with no more of
// the PC's copies than the fixed timer costs plus a few windows.
TEST(BoardKitRttPath, AFastPathRecoversWithinAFewMillisecondsNotProbeMs) {
    Millis adaptive{0}, fixed{0};
    std::vector<Millis> repeats;
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const PathRun a = Transfer(Millis(1), 0, seed);
        const PathRun f = Transfer(Millis(1), kProbeMs, seed);
        ASSERT_TRUE(a.done && f.done);
        adaptive += a.took;
        fixed += f.took;
        // Never sooner than the round trip (2 ms).
        EXPECT_GE(a.earliest_repeat, Millis(2));
        repeats.insert(repeats.end(), a.repeats.begin(), a.repeats.end());
        EXPECT_LE(a.pc_data, f.pc_data + 4 * 16 * (a.board_resends / 8 + 1));
    }
    ASSERT_GE(repeats.size(), 5u) << "few RESENDs were repeated: the path lost too little to show anything";
    std::sort(repeats.begin(), repeats.end());
    EXPECT_LE(repeats[repeats.size() / 2], Millis(20)) << "the median wait before a RESEND is repeated";
    RecordProperty("adaptive_ms", std::to_string(adaptive.count()));
    RecordProperty("fixed_ms", std::to_string(fixed.count()));
    EXPECT_LT(adaptive * 4, fixed) << "adaptive " << adaptive.count() << " ms, fixed " << fixed.count() << " ms";
}

// 20 ms each way: no repeat comes before its answer could (a round trip,
// 40 ms), and the datagrams the recoveries cost stay near the fixed timer's.
TEST(BoardKitRttPath, ASlowPathIsNotAskedEarly) {
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const PathRun a = Transfer(Millis(20), 0, seed);
        const PathRun f = Transfer(Millis(20), kProbeMs, seed);
        ASSERT_TRUE(a.done && f.done);
        EXPECT_GE(a.earliest_repeat, Millis(40)) << "a RESEND repeated before its answer could have come";
        EXPECT_LE(a.board_resends, f.board_resends * 3 / 2 + 4);
        // A go-back the estimate fired before a late answer costs a window (16) of copies.
        EXPECT_LE(a.pc_data, f.pc_data * 11 / 10 + 3 * 16);
        EXPECT_LE(a.board_data, f.board_data * 11 / 10 + 3 * 16);
        EXPECT_LE(a.took, f.took) << "the estimate must not cost time either";
    }
}

}  // namespace
