// One simulated run: the PC's real link code (pc_threads.h) against the board's
// engine (boardsim::Engine), over two seeded faulty paths, in virtual time.
// Everything the run does is drawn from its seed (DrawScenario), so a seed
// replays the same run, datagram for datagram.
//
// Properties checked on every run (a violation ends it):
//   - success reported => the board holds the file (and a text sent before it)
//     byte for byte, unless a CONNECT or DISCONNECT was copied or delayed
//     with a board that announces no extensions (nothing in the protocol's
//     datagrams tells one connection's numbers from the next; such runs are
//     counted apart; with the extensions' tags it is a violation);
//   - the transfer (either way) never sits still for long while the path
//     delivers: a run with no progress for kStallLimit of virtual time stalled,
//     so "the board holds the file => success" comes in bounded time;
//   - a failure reported => the board restarted or disconnected, the user
//     cancelled or disconnected, or a fault hit a CONNECT or DISCONNECT;
//   - board -> PC: the queue holds the board's data in order, without a gap or
//     a duplicate within a connection, and, in a run without restarts, all of it;
//   - what the PC sends obeys its state (sim_checks.h): records within the
//     window, resends byte for byte, flags, numbering;
//   - no ACK or RESEND names a number its data sender does not hold, except
//     that sender's next number (send_seq);
//   - garbage from the board's address and anything from a stranger changes
//     nothing and draws no answer;
//   - board -> PC: while a full queue holds the board back, the PC sends no
//     RESEND (no storm; a save that makes room asks once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/events.h"
#include "sim_path.h"

namespace sim {

enum class Direction : std::uint8_t { kPcToBoard, kBoardToPc };

const char* DirectionName(Direction d);
std::optional<Direction> ParseDirection(const std::string& text);

// A run as drawn from its seed.
struct Scenario {
    std::uint64_t seed = 0;
    Direction direction = Direction::kPcToBoard;

    // The PC's settings.
    std::int32_t packet_length = 1000;
    std::int32_t buffer_size = 10;
    std::int32_t block_size = 5;
    std::int32_t queue_size = 10000;
    // The file the PC sends, and a text typed before it.
    std::size_t file_size = 0;
    std::size_t text_size = 0;  // 0: no text
    // Settings changed mid-transfer (buffer_size, block_size, packet_length), when set.
    std::optional<std::int32_t> new_buffer_size, new_block_size, new_packet_length;

    // The board.
    bool board_connects = false;
    // It announces the extensions (tags, selective recovery, the end report):
    // then no copied CONNECT or DISCONNECT may cost data unnoticed.
    bool board_extensions = false;
    Millis probe{200};
    std::size_t board_data_size = 0;  // board -> PC
    std::size_t board_length = 850;
    std::size_t board_window = 64;
    std::uint64_t board_block = 8;
    std::optional<std::uint64_t> board_disconnect_after;  // bytes received

    PathFaults to_board, to_pc;

    // Mid-transfer events, at this share of the transfer (0 to 1).
    std::optional<double> restart_at;            // the board restarts and connects anew
    std::optional<double> inject_disconnect_at;  // a DISCONNECT from the board's address
    std::optional<double> user_disconnect_at;    // the user presses Disconnect
    std::optional<double> cancel_at;             // the user cancels the send
    std::optional<double> settings_at;           // the settings change

    double garbage_percent = 0;  // of the PC's receive steps that also get one garbage datagram
    double stranger_percent = 0;
    double refuse_percent = 0;   // of the PC's datagrams the socket refuses
    int receive_batch_max = 64;  // datagrams per receive call
    int sender_latency_max = 0;  // ms from the sender's wake-up to its step
    Millis saver_interval{50};   // board -> PC: how often the queue is saved
    std::size_t saver_take = 256;

    // One paragraph for the report.
    std::string Describe() const;
};

// Whether the board of a run announces the extensions: drawn from the seed
// (half of them), or the same for every run.
enum class ExtensionsChoice : std::uint8_t { kDrawn, kOn, kOff };

Scenario DrawScenario(std::uint64_t seed, Direction direction, ExtensionsChoice extensions = ExtensionsChoice::kDrawn);

struct RunOptions {
    std::size_t trace_lines = 60;  // trace lines printed with a violation
    bool verbose = false;          // every trace line, as it happens, to standard error
};

struct RunResult {
    bool violated = false;
    std::string property;  // which property failed
    std::string detail;
    std::string trace;  // the datagrams before the violation
    std::optional<TransferOutcome> outcome;
    bool excused = false;  // a restart, a disconnect, a cancel or a CONNECT fault happened
    // After a CONNECT or DISCONNECT was copied or delayed, success was
    // reported with the board lacking data, or the PC's queue took the board's
    // data out of order: one side restarted its numbers under the other's, a
    // limit of the protocol (its datagrams carry no connection number),
    // counted, not a violation.
    bool unnoticed_loss = false;
    Millis end{0};  // virtual time at the end
    std::uint64_t steps = 0;
};

RunResult RunSeed(const Scenario& scenario, const RunOptions& options);

// Virtual time without progress after which a run counts as stalled.
inline constexpr Millis kStallLimit{60000};

}  // namespace sim
