// The command-line tool's options, from any arguments (the input split at NUL
// bytes): parsing never crashes, and what it accepts is within the documented
// ranges, so a script's wrong number is a usage error and never a wrap-around.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "fuzz_input.h"

// Turns the input into an argument list, parses it once, and aborts through `fuzz::Violated` when
// the outcome breaks a rule. A usage error must carry a message of 1 to 400 characters. Only a
// command line accepted for running goes on to the range checks, which cover the shared settings
// first and then the options of single commands. Nothing is executed, and no state that changes is
// kept between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"fpga-komunikace-cli"};
    std::string word;
    // The list stops at 24 words including the program name, and input beyond that is ignored.
    for (std::size_t i = 0; i < size && words.size() < 24; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    // The last word has no NUL after it, so it is added here, even when empty: "a", NUL, "b" gives
    // two arguments, and empty input gives one empty argument.
    if (words.size() < 24) words.push_back(word);
    std::vector<const char*> argv;
    // These pointers refer into `words`, which must not change from here on.
    for (const std::string& w : words) argv.push_back(w.c_str());

    cli::CommandLine line;
    std::ostringstream out, err;
    const cli::ParseResult r = cli::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), line, out, err);
    if (r.outcome == cli::ParseOutcome::kUsageError && r.message.empty())
        fuzz::Violated("a usage error without a word");
    if (r.outcome == cli::ParseOutcome::kUsageError && r.message.size() > 400)
        fuzz::Violated("a usage error of " + std::to_string(r.message.size()) + " characters");
    if (r.outcome != cli::ParseOutcome::kRun) return 0;

    const cli::CommonOptions& o = line.common;
    // The documented ranges, written out here rather than taken from the table they check.
    static const std::map<std::string, std::pair<std::int32_t, std::int32_t>> documented = {
        {"port", {1, 65535}},         {"packet_length", {1, 65507}},  {"buffer_size", {1, 1 << 20}},
        {"block_size", {0, 1 << 20}}, {"queue_size", {1, INT32_MAX}}, {"packet_delay", {0, 600000}}};
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        const std::optional<SettingValue>& v = o.settings.values[i];
        // A setting not given on the command line has no value to check.
        if (!v || row.type != SettingType::kNumber) continue;
        const auto range = documented.find(row.name);
        // A numeric setting added to the table needs a range above too, or the first input that
        // sets it ends here.
        if (range == documented.end()) fuzz::Violated(std::string(row.name) + " has no documented range");
        const std::int32_t n = std::get<std::int32_t>(*v);
        // Both ends are allowed: port 65535 passes, 0 and 65536 do not.
        if (n < range->second.first || n > range->second.second)
            fuzz::Violated(std::string(row.option) + " accepted out of range");
    }
    // `isfinite` is needed beside the comparison, since infinity is greater than 0. An absent
    // timeout passes; the next two always hold a value.
    if (o.timeout_s && !(std::isfinite(*o.timeout_s) && *o.timeout_s > 0)) fuzz::Violated("--timeout accepted");
    if (!(std::isfinite(o.reply_timeout_s) && o.reply_timeout_s > 0)) fuzz::Violated("--reply-timeout accepted");
    if (!(std::isfinite(o.inactivity_s) && o.inactivity_s > 0)) fuzz::Violated("--inactivity-limit accepted");
    // Leaving a limit out is fine, but an explicit 0 is not.
    if ((line.receive.count && *line.receive.count == 0) || (line.receive.bytes && *line.receive.bytes == 0))
        fuzz::Violated("a count of 0 accepted");
    if (line.receive.format && *line.receive.format != "raw" && *line.receive.format != "text")
        fuzz::Violated("--format accepted " + *line.receive.format);
    if (line.echo_count < 1 || line.echo_count > 255) fuzz::Violated("ping --count accepted out of range");
    if (line.check.answer_ms < 10 || line.check.board_timer_ms < 10 || line.check.long_run_s < 1)
        fuzz::Violated("a check-board time accepted out of range");
    return 0;
}
