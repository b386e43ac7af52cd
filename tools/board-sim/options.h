// Command line of board-sim: parsed into Options without touching files or
// sockets, so every accepted and rejected form can be table-tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_engine.h"
#include "engine.h"
#include "fault_injector.h"

namespace boardsim {

enum class Mode { kPlain, kReliable };

struct Options {
    Mode mode = Mode::kReliable;
    std::string pc_address;  // required; no default target
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 32222;

    std::string save_path;
    bool echo = false;
    std::string send_path;
    std::optional<std::uint64_t> send_random_bytes;
    std::optional<std::uint64_t> seed;
    std::size_t length_bytes = 850;
    Millis pause_ms{0};
    std::optional<std::uint64_t> expect_bytes;
    std::optional<std::uint64_t> expect_datagrams;

    bool connect = false;
    std::optional<std::uint64_t> disconnect_after_bytes;
    bool keep_connection = false;
    std::size_t window_packets = 64;
    std::uint64_t block_packets = 8;
    Millis probe_ms{200};
    Millis linger_ms{500};
    int disconnect_tries = 5;

    double timeout_seconds = 0.0;  // 0: no limit
    FaultSettings out_faults;
    FaultSettings in_faults;
    bool verbose = false;
    bool json = false;                      // --json: the summary once more, as one JSON object
    BrokenRule broken = BrokenRule::kNone;  // --break
    bool extensions = true;                 // off: --no-extensions
    std::size_t jumbo_length_bytes = 0;     // --jumbo-length
    // Not an option: what the receive path holds (lwip-board's pbufs hold less).
    std::size_t receive_bytes = BK_EXT_MAX_DATAGRAM;
};

struct ParseResult {
    enum class Action { kRun, kHelp, kError };
    Action action = Action::kError;
    Options options;
    std::string error;  // one line, for kError
};

// Call with the whole argv (args[0] is the program name); returns what to do.
ParseResult ParseOptions(const std::vector<std::string>& args);

// Returns the --help text.
// The --help text; `program` is the name it goes by (lwip-board shares board-sim's options).
std::string HelpText(std::string_view program = "board-sim");

}  // namespace boardsim
