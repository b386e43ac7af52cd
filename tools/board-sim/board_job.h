// What both board programs share, board-sim on its socket and lwip-board on
// lwIP: the job's files (--send, --save), the engine made from the options,
// the two fault paths, the digest of what arrived and the summary line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_engine.h"
#include "engine.h"
#include "fault_injector.h"
#include "options.h"
#include "plain_engine.h"
#include "sha256.h"

namespace boardsim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitIncomplete = 1;
inline constexpr int kExitUsage = 2;

// What the run did, for the summary line and --json.
struct Summary {
    std::string program;  // "board-sim"
    std::string result;   // ok, timeout, interrupted, failed, error
    std::string mode;     // plain, reliable
    EngineStats stats;
    FaultCounters faults;  // both directions added up
    std::string disconnect;
    std::uint64_t socket_errors = 0;
    std::uint64_t seed = 0;
    std::string rx_sha256;
    std::optional<std::string> tx_sha256;  // none without a send job
    std::string pc_address, bind_address;
    std::uint16_t port = 0;
    std::optional<std::string> send_path, save_path;  // file names, as given (any bytes)
};

// The summary line, one line with its newline; scripts and the benchmark read it.
std::string SummaryLine(const Summary& s);

// The same as one JSON object on one line, with its newline. File names that
// are not UTF-8 get U+FFFD for their bad bytes, so the object stays valid JSON.
std::string SummaryJson(const Summary& s);

// --seed, or a random one when it is not given.
std::uint64_t ChooseSeed(const Options& options);

class BoardJob {
public:
    // `program` names the summary line and the messages ("board-sim").
    BoardJob(const Options& options, std::uint64_t seed, std::string program);
    ~BoardJob();
    BoardJob(const BoardJob&) = delete;
    BoardJob& operator=(const BoardJob&) = delete;

    // Reads the file to send and opens the file to save; false with error() set.
    bool Prepare();
    const std::string& error() const { return error_; }

    // Makes the engine and the fault paths; the reliable header starts
    // `fault_header_offset` bytes into what passes the fault paths.
    void Start(std::size_t fault_header_offset = 0);

    Engine& engine() { return *engine_; }
    // The engine as what it is; nullptr for the other mode.
    BoardEngine* reliable() { return reliable_; }
    PlainEngine* plain() { return plain_; }
    FaultInjector& out_faults() { return *out_faults_; }
    FaultInjector& in_faults() { return *in_faults_; }

    std::uint64_t seed() const { return seed_; }

    // The log of --verbose on standard error (empty without it).
    const LogFn& log() const { return log_; }
    void Log(Millis now, const std::string& text) const;

    // Prints the summary line and closes the saved file; returns the exit status.
    int Finish(const std::string& result, std::uint64_t socket_errors);

private:
    void Deliver(std::span<const std::uint8_t> bytes);

    const Options& options_;
    std::uint64_t seed_;
    std::string program_;
    std::string error_;
    std::vector<std::uint8_t> send_data_;
    bool has_send_ = false;
    std::FILE* save_ = nullptr;
    bool save_failed_ = false;
    Sha256 rx_sha_;
    LogFn log_;
    std::unique_ptr<Engine> engine_;
    BoardEngine* reliable_ = nullptr;
    PlainEngine* plain_ = nullptr;
    std::unique_ptr<FaultInjector> out_faults_;
    std::unique_ptr<FaultInjector> in_faults_;
};

}  // namespace boardsim
