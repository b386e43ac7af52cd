// The library driven as firmware drives it, against the model of the PC
// (tests/unit/board_sim_pc_model.h) over lossy paths in virtual time: the
// application hands over data in chunks of any size whenever bk_send_room
// allows, pushes at the end, refuses data while its own small buffer is
// full (and tells the link when it has room again, or leaves that to the
// link's timer), and its millisecond clock wraps past 2^32 during the run.
// Every transfer must end with the exact bytes on the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_kit.h"
#include "board_sim_pc_model.h"
#include "seeded_random.h"

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim_test::Path;
using boardsim_test::PcModel;
using Bytes = std::vector<std::uint8_t>;

// The board's clock wraps within the first 16 ms of a run, so during the transfer.
std::uint32_t ClockStart(std::uint64_t seed) { return 0xFFFFFFFFu - static_cast<std::uint32_t>(seed % 16); }

struct Firmware {
    bk_link link{};
    Bytes buffer;
    Outbox* out = nullptr;
    Bytes to_send;
    std::size_t handed = 0;
    Bytes received;
    std::size_t app_buffered = 0;  // taken but not yet processed by the application
    std::size_t app_capacity = 0;  // 0: never refuses
    bool signals_room = false;     // calls bk_receive_ready once room came back after a refusal
    bool refused = false;
    std::mt19937 chunks;
    bool connected_once = false;
    // Stays 0 until one of the two closing events arrives; RunScenario leaves its loop on any
    // other value.
    unsigned last_close = 0;

    Firmware(std::uint16_t window, std::uint16_t payload, std::uint64_t seed) : chunks(seed) {
        buffer.resize(BK_BUFFER_BYTES(window, 4, payload));
        bk_config c{};
        c.output = [](void* user, const std::uint8_t* head, std::size_t hl, const std::uint8_t* body, std::size_t bl) {
            Datagram d(head, head + hl);
            d.insert(d.end(), body, body + bl);
            static_cast<Firmware*>(user)->out->push_back(std::move(d));
        };
        c.deliver = [](void* user, const std::uint8_t* data, std::size_t len) {
            auto* f = static_cast<Firmware*>(user);
            if (f->app_capacity > 0 && f->app_buffered + len > f->app_capacity) {
                f->refused = true;
                return 0;
            }
            f->app_buffered += len;
            f->received.insert(f->received.end(), data, data + len);
            return 1;
        };
        c.event = [](void* user, unsigned event) {
            auto* f = static_cast<Firmware*>(user);
            if (event == BK_EVENT_CONNECTED) f->connected_once = true;
            if (event == BK_EVENT_CLOSED || event == BK_EVENT_CLOSE_UNANSWERED) f->last_close = event;
        };
        c.output_context = this;
        c.app_context = this;
        c.buffer = buffer.data();
        c.buffer_bytes = buffer.size();
        c.receive_bytes = BK_MAX_PC_DATAGRAM;
        c.window = window;
        c.queue = 4;
        c.max_payload = payload;
        c.block = 8;
        c.probe_ms = 200;
        c.disconnect_tries = 20;
        c.idle_probes = 3;
        EXPECT_EQ(bk_init(&link, &c), 0);
    }

    // What the main loop does besides input and tick: process received data, send more.
    void Service(std::uint32_t now) {
        app_buffered -= std::min<std::size_t>(app_buffered, 4000);
        if (signals_room && refused && app_buffered + BK_MAX_PAYLOAD <= app_capacity) {
            refused = false;
            bk_receive_ready(&link, now);
        }
        while (handed < to_send.size() && bk_send_room(&link) > 0) {
            std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 3000)(chunks);
            chunk = std::min({chunk, to_send.size() - handed, bk_send_room(&link)});
            const bool last = handed + chunk == to_send.size();
            handed += bk_send(&link, now, to_send.data() + handed, chunk, last ? BK_PUSH : 0u);
        }
    }
};

struct Scenario {
    const char* name;
    std::size_t pc_sends, board_sends;
    bool board_connects;
    double drop, dup, reorder;
    std::uint16_t window = 16, payload = 700;
    std::size_t pc_length = 1000;
    std::size_t app_capacity = 0;
    std::uint64_t seeds = 20;
    bool signals_room = false;
};

// Fifteen minutes of virtual time. It stops a run that keeps exchanging datagrams without
// finishing; a run with no events left fails earlier, at the deadlock check.
constexpr Millis kVirtualLimit{900000};

void RunScenario(const Scenario& sc, std::uint64_t seed) {
    const Bytes pc_file = boardsim::SeededBytes(seed * 3 + 1, sc.pc_sends);
    Firmware fw(sc.window, sc.payload, seed);
    fw.to_send = boardsim::SeededBytes(seed * 5 + 2, sc.board_sends);
    fw.app_capacity = sc.app_capacity;
    fw.signals_room = sc.signals_room;
    PcModel::Config pcc;
    pcc.send = pc_file;
    pcc.length = sc.pc_length;
    pcc.open_connection = !sc.board_connects;
    PcModel pc(pcc);
    Path to_pc(sc.drop, sc.dup, sc.reorder, Millis(3), seed * 11 + 5);
    Path to_board(sc.drop, sc.dup, sc.reorder, Millis(3), seed * 13 + 7);
    const std::uint32_t start = ClockStart(seed);
    auto clock = [start](Millis t) { return static_cast<std::uint32_t>(start + t.count()); };

    Millis now{0};
    Outbox out;
    fw.out = &out;
    if (sc.board_connects) bk_connect(&fw.link, clock(now));
    to_pc.Submit(now, out);
    pc.Start(now, out);
    to_board.Submit(now, out);
    bool closing = false;
    while (now < kVirtualLimit) {
        const bool expecting = fw.received.size() < pc_file.size();
        bk_set_probing(&fw.link, expecting ? BK_PROBE_EXPECTING : BK_PROBE_UNTIL_CLOSED);
        Outbox arrived;
        to_board.Release(now, arrived);
        for (auto& d : arrived) bk_input(&fw.link, clock(now), d.data(), d.size());
        if (bk_next_due(&fw.link, clock(now)) == 0) bk_tick(&fw.link, clock(now));
        fw.Service(clock(now));
        const bool board_done = !expecting && fw.handed == fw.to_send.size() && bk_queued(&fw.link) == 0;
        if (board_done && !closing && bk_state(&fw.link) == BK_STATE_CONNECTED) {
            closing = bk_disconnect(&fw.link, clock(now)) == 0;
        }
        to_pc.Submit(now, out);
        arrived.clear();
        to_pc.Release(now, arrived);
        for (auto& d : arrived) pc.OnDatagram(now, d, out);
        if (auto t = pc.NextTimer(); t && *t <= now) pc.OnTimer(now, out);
        to_board.Submit(now, out);
        if (closing && fw.last_close != 0) break;

        std::optional<Millis> next;
        auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        const std::uint32_t wait = bk_next_due(&fw.link, clock(now));
        if (wait != BK_NO_TIMER) consider(now + Millis(wait));
        // The application drains its buffer every few milliseconds while it holds data.
        if (fw.app_buffered > 0) consider(now + Millis(5));
        consider(pc.NextTimer());
        consider(to_pc.Next());
        consider(to_board.Next());
        ASSERT_TRUE(next.has_value()) << "nothing left to happen: deadlock at " << now.count() << " ms";
        now = std::max(now, *next);
    }
    ASSERT_LT(now, kVirtualLimit) << "transfer hung";
    EXPECT_TRUE(fw.connected_once);
    EXPECT_TRUE(fw.received == pc_file) << "board got " << fw.received.size() << " of " << pc_file.size();
    EXPECT_TRUE(pc.received == fw.to_send) << "PC got " << pc.received.size() << " of " << fw.to_send.size();
    if (fw.last_close == BK_EVENT_CLOSED) {
        EXPECT_FALSE(pc.IsConnected());
    }
    // Driven as the porting page says, over any faults: no counter of a port's mistakes moves.
    // (clock_stalls is left out: virtual time has no bandwidth, so a go-back storm of the model
    // lands thousands of datagrams in one millisecond, which no real link carries.)
    const bk_stats& s = *bk_link_stats(&fw.link);
    EXPECT_EQ(s.too_short + s.too_long + s.clock_backwards + s.ticks_overdue, 0u)
        << "too_short " << s.too_short << ", too_long " << s.too_long << ", clock_backwards " << s.clock_backwards
        << ", ticks_overdue " << s.ticks_overdue;
}

const Scenario kScenarios[] = {
    {"both_ways_clean", 60000, 60000, false, 0, 0, 0},
    {"both_ways_mangled", 60000, 60000, true, 5, 5, 5},
    {"heavy_loss_small_window", 20000, 20000, false, 25, 0, 0, 3, 300},
    {"board_refuses_while_its_buffer_is_full", 80000, 0, false, 3, 3, 3, 16, 700, 1000, 2500},
    {"board_refuses_and_says_when_it_has_room", 80000, 20000, false, 3, 3, 3, 16, 700, 1000, 2500, 20, true},
    {"largest_payload_and_window_of_one", 10000, 30000, true, 5, 0, 5, 1, BK_MAX_PAYLOAD},
    // Past 65,536 packets each way: the numbers wrap in both directions.
    {"past_the_wrap_both_ways", 70000 * 16, 70000 * 16, false, 2, 2, 2, 64, 16, 16, 0, 2},
};

// GoogleTest finds this by argument type and prints the name where it would otherwise dump the
// struct's bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class BoardKitSim : public testing::TestWithParam<Scenario> {};

TEST_P(BoardKitSim, TransferArrivesExactly) {
    for (std::uint64_t seed = 1; seed <= GetParam().seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunScenario(GetParam(), seed);
        // A failed assertion leaves only RunScenario, so the loop must stop itself; the trace
        // above then names the one seed to repeat.
        if (HasFailure()) break;
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, BoardKitSim, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
