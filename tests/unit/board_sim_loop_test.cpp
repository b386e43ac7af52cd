// The board engine against a model of the PC (board_sim_pc_model.h), over
// lossy simulated paths in virtual time.
// Every transfer must end with the exact bytes on the other side.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_engine.h"
#include "board_sim_pc_model.h"
#include "seeded_random.h"

namespace {

using boardsim::BoardEngine;
using boardsim::Datagram;
using boardsim::Millis;
using boardsim::Outbox;
using boardsim::ReliableConfig;
using boardsim_test::Path;
using boardsim_test::PcModel;

// One row of the table below. The fault percentages and the delay apply to both directions alike.
struct Scenario {
    const char* name;
    std::size_t pc_sends;     // bytes from PC to board
    std::size_t board_sends;  // bytes from board to PC
    bool board_connects;
    std::optional<std::uint64_t> disconnect_after;
    double drop, dup, reorder;
    Millis delay;
    std::size_t board_window = 32;
};

struct Outcome {
    bool finished = false;
    Millis at{0};
};

// Virtual time limit; only a hung transfer gets near it.
constexpr Millis kVirtualLimit{600000};
// The loss pattern and the file contents both depend on the seed, so ten scenarios make 300
// different runs.
constexpr std::uint64_t kSeedsPerScenario = 30;

// Plays one transfer as an event loop: deliver what is due, fire due timers, then jump straight to
// the next event. It returns void because the ASSERT macros leave it early.
void RunScenario(const Scenario& sc, std::uint64_t seed) {
    // Different multipliers keep the two files and the two paths on separate seeds: seed 1 gives 4
    // and 7 here, 16 and 20 for the paths.
    const std::vector<std::uint8_t> pc_file = boardsim::SeededBytes(seed * 3 + 1, sc.pc_sends);
    const std::vector<std::uint8_t> board_file = boardsim::SeededBytes(seed * 5 + 2, sc.board_sends);

    ReliableConfig bc;
    bc.send_data = board_file;
    bc.has_send = sc.board_sends > 0;
    bc.length_bytes = 700;
    bc.window_packets = sc.board_window;
    bc.block_packets = 8;
    bc.connect = sc.board_connects;
    bc.disconnect_after_bytes = sc.disconnect_after;
    // With a disconnect threshold that threshold ends the reception, so the expected size is set
    // only without one.
    if (!sc.disconnect_after && sc.pc_sends > 0) bc.expect_bytes = sc.pc_sends;
    bc.disconnect_tries = 20;
    std::vector<std::uint8_t> board_got;
    BoardEngine board(bc,
                      [&](std::span<const std::uint8_t> b) { board_got.insert(board_got.end(), b.begin(), b.end()); });

    PcModel::Config pcc;
    pcc.send = pc_file;
    // Exactly one side opens the connection.
    pcc.open_connection = !sc.board_connects;
    PcModel pc(pcc);

    Path to_pc(sc.drop, sc.dup, sc.reorder, sc.delay, seed * 11 + 5);
    Path to_board(sc.drop, sc.dup, sc.reorder, sc.delay, seed * 13 + 7);

    Millis now{0};
    // Both sides write to this one outbox and the loop never clears it, so each Submit has to
    // leave it empty before the other side writes.
    Outbox out;
    board.OnTimer(now, out);
    to_pc.Submit(now, out);
    pc.Start(now, out);
    to_board.Submit(now, out);

    bool board_gone = false;  // once finished the process exits and hears nothing
    std::uint64_t steps = 0;
    while (now < kVirtualLimit) {
        ++steps;
        Outbox arrived;
        to_board.Release(now, arrived);
        for (auto& d : arrived) {
            // The path is still drained after the board has gone, but its datagrams are discarded.
            if (!board_gone) board.OnDatagram(now, d, out);
        }
        to_pc.Submit(now, out);
        arrived.clear();
        to_pc.Release(now, arrived);
        for (auto& d : arrived) pc.OnDatagram(now, d, out);
        to_board.Submit(now, out);
        if (!board_gone) {
            // The timer is read again after the deliveries, since a datagram may have moved it.
            if (auto t = board.NextTimer(); t && *t <= now) board.OnTimer(now, out);
            to_pc.Submit(now, out);
        }
        if (auto t = pc.NextTimer(); t && *t <= now) pc.OnTimer(now, out);
        to_board.Submit(now, out);

        if (!board_gone && board.Finished(now)) board_gone = true;
        // Once the connection is gone the PC's leftovers no longer matter; the
        // byte comparison below tells whether everything arrived.
        const bool pc_done = sc.pc_sends == 0 || pc.SendDone() || !pc.IsConnected();
        if (board_gone && pc_done) break;

        std::optional<Millis> next;
        // Keeps the earliest time offered: 40 followed by 15 leaves 15, and an empty one changes
        // nothing.
        auto consider = [&next](std::optional<Millis> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        // A finished board no longer gets OnTimer, so a timer left over from it could hold the
        // clock in place.
        if (!board_gone) consider(board.NextTimer());
        consider(pc.NextTimer());
        consider(to_pc.Next());
        consider(to_board.Next());
        ASSERT_TRUE(next.has_value()) << "nothing left to happen: deadlock at " << now.count() << " ms";
        // A timer may already be overdue, and the clock must not run backwards.
        now = std::max(now, *next);
    }
    ASSERT_LT(now, kVirtualLimit) << "transfer hung";
    EXPECT_TRUE(board.JobComplete());
    if (sc.disconnect_after) {
        // The threshold is a minimum, so the bytes received are compared with the start of the
        // PC's file.
        ASSERT_GE(board_got.size(), *sc.disconnect_after);
        EXPECT_TRUE(std::equal(board_got.begin(), board_got.end(), pc_file.begin()));
    } else {
        EXPECT_TRUE(board_got == pc_file) << "board got " << board_got.size() << " of " << pc_file.size();
    }
    // In a one-way scenario the idle side's file has zero bytes, so this also catches data nobody
    // sent.
    EXPECT_TRUE(pc.received == board_file) << "PC got " << pc.received.size() << " of " << board_file.size();
    if (board.DisconnectState() == "confirmed") {
        EXPECT_FALSE(pc.IsConnected());
    }
}

const Scenario kScenarios[] = {
    {"pc_to_board_clean", 50000, 0, false, std::nullopt, 0, 0, 0, Millis(0)},
    {"pc_to_board_lossy", 60000, 0, false, std::nullopt, 10, 0, 0, Millis(0)},
    {"pc_to_board_mangled", 60000, 0, false, std::nullopt, 5, 5, 5, Millis(3)},
    {"board_to_pc_clean", 0, 50000, true, std::nullopt, 0, 0, 0, Millis(0)},
    {"board_to_pc_lossy", 0, 60000, true, std::nullopt, 10, 0, 0, Millis(0)},
    {"board_to_pc_mangled", 0, 60000, true, std::nullopt, 5, 5, 5, Millis(3)},
    {"both_ways_lossy", 40000, 40000, false, std::nullopt, 8, 3, 3, Millis(2)},
    {"board_disconnects_after_bytes", 30000, 0, false, std::uint64_t{30000}, 10, 0, 0, Millis(0)},
    {"heavy_loss", 20000, 20000, false, std::nullopt, 30, 0, 0, Millis(0)},
    // Only the packet that fills the window asks for an ACK.
    {"board_small_window", 0, 30000, true, std::nullopt, 15, 0, 0, Millis(0), 3},
};

class BoardSimLoop : public testing::TestWithParam<Scenario> {};

TEST_P(BoardSimLoop, TransferArrivesExactly) {
    for (std::uint64_t seed = 1; seed <= kSeedsPerScenario; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunScenario(GetParam(), seed);
        // A failed ASSERT only leaves RunScenario, so the loop has to stop itself at the first bad
        // seed.
        if (HasFailure()) break;
    }
}

// The scenario name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(BoardSimScenarios, BoardSimLoop, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
