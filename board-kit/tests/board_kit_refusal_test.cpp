// The board's application refusing the PC's data for a long while (its
// buffer full, its flash busy), against the model of the PC that goes back
// on every RESEND and has no timer (tests/unit/board_sim_pc_model.h), in
// virtual time with a fixed latency. What the link costs is counted in
// datagrams while the application refuses, and the file must arrive whole
// once it takes data again: with the firmware saying so (bk_receive_ready)
// and with only the kit's own timer to notice.
#include <gtest/gtest.h>

#include <algorithm>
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
constexpr std::size_t kPcWindow = 16;
constexpr Millis kFullFor{10000};  // how long the application refuses everything

// One direction: every datagram takes 1 ms (so a ping-pong has a rate to
// count), DATA, ACK and RESEND may also be dropped, duplicated or reordered.
struct OneWay {
    FaultInjector data, control;
    OneWay(double drop, double dup, double reorder, std::uint64_t seed)
        : data(Settings(drop, dup, reorder), seed), control(Settings(0, 0, 0), seed + 1) {}
    static FaultSettings Settings(double drop, double dup, double reorder) {
        FaultSettings s;
        s.drop_percent = drop;
        s.dup_percent = dup;
        s.reorder_percent = reorder;
        s.delay_ms = Millis(1);
        s.delay_percent = 100;
        return s;
    }
    void Submit(Millis now, Outbox& from) {
        for (auto& d : from) {
            const bool control_type = d.size() >= 4 && (d[0] == BK_CONNECT || d[0] == BK_DISCONNECT);
            (control_type ? control : data).Submit(now, std::move(d));
        }
        from.clear();
    }
    void Release(Millis now, Outbox& to) {
        control.Release(now, to);
        data.Release(now, to);
    }
    std::optional<Millis> Next() const {
        auto a = data.NextRelease(), b = control.NextRelease();
        if (a && b) return std::min(*a, *b);
        return a ? a : b;
    }
};

struct Case {
    const char* name;
    bool signals_room;  // the firmware calls bk_receive_ready when it has room again
    double drop, dup, reorder;
    std::uint64_t seed = 1;
};

// What happened while the application refused.
struct Counts {
    std::size_t pc_data = 0;        // DATA the PC sent
    std::size_t board_resends = 0;  // RESENDs the board sent
    std::size_t board_other = 0;    // anything else the board sent
};

struct Outcome {
    Bytes received;
    Counts full;
    Millis full_from{-1}, drained_at{-1}, resumed_at{-1}, done_at{-1};
    bool done = false;
};

struct App {
    bk_link link{};
    Bytes* received = nullptr;
    std::size_t full_at = 0;  // refuses everything from this many bytes on ...
    Millis now{0}, full_from{-1}, drained_at{-1}, resumed_at{-1};
    bool drained = false;  // ... until kFullFor after its first refusal
};

Outcome RunCase(const Case& c) {
    const Bytes file = boardsim::SeededBytes(c.seed * 7 + 3, 300 * 1000);
    Outcome run;
    App app;
    app.received = &run.received;
    app.full_at = 60 * 1000;
    Outbox out;
    bk_config cfg{};
    cfg.output = [](void* user, const std::uint8_t* head, std::size_t hl, const std::uint8_t* body, std::size_t bl) {
        Datagram d(head, head + hl);
        d.insert(d.end(), body, body + bl);
        static_cast<Outbox*>(user)->push_back(std::move(d));
    };
    cfg.deliver = [](void* user, const std::uint8_t* data, std::size_t len) {
        auto* a = static_cast<App*>(user);
        if (a->received->size() >= a->full_at && !a->drained) {
            if (a->full_from.count() < 0) a->full_from = a->now;
            return 0;
        }
        if (a->drained && a->resumed_at.count() < 0) a->resumed_at = a->now;
        a->received->insert(a->received->end(), data, data + len);
        return 1;
    };
    cfg.output_context = &out;
    cfg.app_context = &app;
    cfg.receive_bytes = BK_MAX_PC_DATAGRAM;
    cfg.max_payload = 100;
    cfg.probe_ms = kProbeMs;
    cfg.disconnect_tries = 5;
    cfg.idle_probes = 3;
    EXPECT_EQ(bk_init(&app.link, &cfg), BK_INIT_OK);
    bk_set_probing(&app.link, BK_PROBE_EXPECTING);

    PcModel::Config pcc;
    pcc.send = file;
    pcc.length = 1000;
    pcc.window = kPcWindow;
    pcc.open_connection = true;
    PcModel pc(pcc);
    OneWay to_pc(c.drop, c.dup, c.reorder, c.seed * 11 + 5);
    OneWay to_board(c.drop, c.dup, c.reorder, c.seed * 13 + 7);
    auto clock = [](Millis t) { return static_cast<std::uint32_t>(t.count()); };
    auto refusing = [&app](Millis t) { return app.full_from.count() >= 0 && !app.drained && t >= app.full_from; };

    Millis now{0};
    pc.Start(now, out);
    to_board.Submit(now, out);
    constexpr Millis kLimit{120000};
    while (now < kLimit) {
        app.now = now;
        if (app.full_from.count() >= 0 && !app.drained && now >= app.full_from + kFullFor) {
            app.drained = true;
            app.drained_at = now;
            if (c.signals_room) bk_receive_ready(&app.link, clock(now));
        }
        Outbox arrived;
        to_board.Release(now, arrived);
        for (auto& d : arrived) bk_input(&app.link, clock(now), d.data(), d.size());
        if (bk_next_due(&app.link, clock(now)) == 0) bk_tick(&app.link, clock(now));
        if (refusing(now))
            for (const auto& d : out) ++(d[0] == BK_RESEND ? run.full.board_resends : run.full.board_other);
        to_pc.Submit(now, out);
        arrived.clear();
        to_pc.Release(now, arrived);
        for (auto& d : arrived) pc.OnDatagram(now, d, out);
        if (refusing(now))
            for (const auto& d : out) run.full.pc_data += d[0] == BK_DATA;
        to_board.Submit(now, out);
        if (pc.SendDone() && run.received.size() == file.size()) {
            run.done = true;
            run.done_at = now;
            break;
        }
        std::optional<Millis> next;
        auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        const std::uint32_t wait = bk_next_due(&app.link, clock(now));
        if (wait != BK_NO_TIMER) consider(now + Millis(wait));
        if (app.full_from.count() >= 0 && !app.drained) consider(app.full_from + kFullFor);
        consider(to_pc.Next());
        consider(to_board.Next());
        consider(pc.NextTimer());
        if (!next) break;  // nothing left to happen: the PC waits for a board that waits too
        now = std::max(now, *next);
    }
    run.full_from = app.full_from;
    run.drained_at = app.drained_at;
    run.resumed_at = app.resumed_at;
    EXPECT_TRUE(run.received == file) << "the board got " << run.received.size() << " of " << file.size()
                                      << " bytes, by " << now.count() << " ms";
    return run;
}

const Case kCases[] = {
    {"timer_only_clean", false, 0, 0, 0},
    {"signals_room_clean", true, 0, 0, 0},
    {"timer_only_mangled", false, 3, 3, 3, 2},
    {"signals_room_mangled", true, 3, 3, 3, 3},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BoardKitRefusal : public testing::TestWithParam<Case> {};

// While the application refuses, the board answers the PC's DATA with no
// RESEND of its own but its timer's, which waits longer each time: the PC,
// which goes back on every RESEND, sends about a window per ask, not a window
// per round trip. Once the application takes data again the transfer resumes
// (at once when the firmware says so) and the file arrives whole.
TEST_P(BoardKitRefusal, NoResendFloodWhileTheApplicationRefusesAndTheFileArrivesWhole) {
    const Case& c = GetParam();
    const Outcome run = RunCase(c);
    ASSERT_GE(run.full_from.count(), 0) << "the application never refused";
    ASSERT_TRUE(run.done);
    RecordProperty("pc_data_while_full", std::to_string(run.full.pc_data));
    RecordProperty("board_resends_while_full", std::to_string(run.full.board_resends));
    // The timer's asks while refused: probe_ms doubling to 16 probe intervals,
    // 4 steps to get there and one per 16 intervals after. On a faulty path
    // each ask's go-back may be asked for again as after any loss: once for a
    // lost RESEND or a lost first copy, once more for a copy past the hole
    // that came twice or out of order (1,000 seeds of this mix stay below).
    const std::size_t backed_off = 5 + static_cast<std::size_t>(kFullFor.count() / (16 * kProbeMs));
    const std::size_t asks = c.drop > 0 ? 3 * backed_off : backed_off;
    EXPECT_LE(run.full.board_resends, asks) << c.name;
    // Each ask brings back the PC's window, plus the window it had out when the refusals began.
    EXPECT_LE(run.full.pc_data, (asks + 1) * kPcWindow * (c.dup > 0 ? 2 : 1)) << c.name;
    // Resumed: at once (a round trip) when the firmware says it has room, within the backed-off interval without.
    const Millis resumed_after = run.resumed_at - run.drained_at;
    if (c.drop == 0) {
        EXPECT_LE(resumed_after.count(), c.signals_room ? 2 : 16 * kProbeMs + 2) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardKitRefusal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
