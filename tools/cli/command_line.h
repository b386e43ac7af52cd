// The command line of fpga-komunikace-cli: its commands and options, parsed
// apart from running them, so that a fuzzer can feed it anything.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/setting_table.h"

namespace cli {

inline constexpr char kProgram[] = "fpga-komunikace-cli";

// The options every command shares, each left unset unless given.
struct CommonOptions {
    std::optional<std::string> config;
    SettingOverrides settings;  // over config.cfg's
    std::optional<double> timeout_s;
    double reply_timeout_s = 5;
    double inactivity_s = 30;
    bool json = false;
    bool quiet = false;
    bool no_progress = false;
};

struct ReceiveOptions {
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> bytes;
    std::string output;
    std::optional<std::string> format;
    bool connect = false;
};

struct CheckOptions {
    bool long_run = false;
    int answer_ms = 1000;
    int board_timer_ms = 3000;
    int long_run_s = 120;
};

enum class Command { kSend, kReceive, kPing, kText, kCheckBoard };

// Everything the command line said.
struct CommandLine {
    Command command = Command::kPing;
    CommonOptions common;
    std::string file;  // send
    ReceiveOptions receive;
    std::string address;  // ping
    int echo_count = 4;
    std::string text;  // text
    CheckOptions check;
};

enum class ParseOutcome {
    kRun,         // run `command`
    kShown,       // help or the version was printed: exit with `exit_status`
    kUsageError,  // `message` says what is wrong
};

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::kRun;
    int exit_status = 0;
    std::string message;
};

// Parses argv[1..argc-1] into `line`; help and version text go to `out`, CLI11's
// own error printing (for help and version only) to `err`.
ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                             std::ostream& err);

}  // namespace cli
