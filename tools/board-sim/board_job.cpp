/*
 * Takes one board job from its files to an exit status. Prepare loads or makes the bytes to send
 * and opens the save file; Start, which must come after it, builds the engine for the chosen mode
 * and a fault path for each direction; Finish settles the result and prints it. In between,
 * payload the engine accepts comes back through Deliver, which feeds the digest and the save file.
 * A failed write there is only remembered, and Finish turns it into the result "error".
 */
#include "board_job.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "seeded_random.h"

namespace boardsim {
namespace {

// Replaces whatever `out` held. An empty file is a success and leaves `out` empty, so callers
// can't tell a job from its size.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace

std::string SummaryLine(const Summary& s) {
    // The cast matters because printf arguments are not converted: std::uint64_t is unsigned long
    // on some platforms, while %llu needs unsigned long long.
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    const EngineStats& st = s.stats;
    char line[1024];
    // The arguments must stay in the order of the names in the format. Without a send job
    // tx_sha256 prints as "-", so the field is present in every line.
    std::snprintf(line, sizeof line,
                  "%s: result=%s mode=%s rx_datagrams=%llu rx_bytes=%llu tx_datagrams=%llu tx_bytes=%llu "
                  "retransmitted=%llu resend_asked=%llu resend_served=%llu gobacks=%llu dropped=%llu duplicated=%llu "
                  "reordered=%llu delayed=%llu disconnect=%s socket_errors=%llu seed=%llu sha256=%s tx_sha256=%s "
                  "repeat_serves=%llu\n",
                  s.program.c_str(), s.result.c_str(), s.mode.c_str(), n(st.rx_datagrams), n(st.rx_bytes),
                  n(st.tx_datagrams), n(st.tx_bytes), n(st.retransmitted), n(st.resend_asked), n(st.resend_served),
                  n(st.gobacks), n(s.faults.dropped), n(s.faults.duplicated), n(s.faults.reordered),
                  n(s.faults.delayed), s.disconnect.c_str(), n(s.socket_errors), n(s.seed), s.rx_sha256.c_str(),
                  s.tx_sha256 ? s.tx_sha256->c_str() : "-", n(st.repeat_serves));
    return line;
}

std::string SummaryJson(const Summary& s) {
    const EngineStats& st = s.stats;
    auto optional = [](const std::optional<std::string>& v) {
        // A missing value becomes JSON null, so the key stays in the object. Both arms are spelled
        // as ordered_json because the conditional needs one common type.
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    // In the order of the summary line, then what only the JSON has.
    const nlohmann::ordered_json j = {
        {"program", s.program},
        {"result", s.result},
        {"mode", s.mode},
        {"rx_datagrams", st.rx_datagrams},
        {"rx_bytes", st.rx_bytes},
        {"tx_datagrams", st.tx_datagrams},
        {"tx_bytes", st.tx_bytes},
        {"retransmitted", st.retransmitted},
        {"resend_asked", st.resend_asked},
        {"resend_served", st.resend_served},
        {"gobacks", st.gobacks},
        {"dropped", s.faults.dropped},
        {"duplicated", s.faults.duplicated},
        {"reordered", s.faults.reordered},
        {"delayed", s.faults.delayed},
        {"disconnect", s.disconnect},
        {"socket_errors", s.socket_errors},
        {"seed", s.seed},
        {"sha256", s.rx_sha256},
        {"tx_sha256", optional(s.tx_sha256)},
        {"repeat_serves", st.repeat_serves},
        {"acks_sent", st.acks_sent},
        {"acks_received", st.acks_received},
        {"duplicates_dropped", st.duplicates_dropped},
        {"pc", s.pc_address},
        {"bind", s.bind_address},
        {"port", s.port},
        {"send", optional(s.send_path)},
        {"save", optional(s.save_path)},
    };
    // Indent -1 keeps the object on one line. The default error handler would throw on text that
    // is not UTF-8, and the summary would be lost.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A given seed is used as it is, 0 included. Otherwise two 32-bit draws fill the two halves: 1 for
// the high half and 2 for the low half give 4294967298.
std::uint64_t ChooseSeed(const Options& options) {
    if (options.seed) return *options.seed;
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

BoardJob::BoardJob(const Options& options, std::uint64_t seed, std::string program)
    : options_(options), seed_(seed), program_(std::move(program)) {
    // The callback holds `this`, which stays valid because the class can't be copied or moved. It
    // is set here because Start passes log_ on to the engine and the fault paths.
    if (options_.verbose) log_ = [this](Millis now, const std::string& text) { Log(now, text); };
}

BoardJob::~BoardJob() {
    // Closes the file only when Finish has not run, since Finish sets save_ to null.
    if (save_) std::fclose(save_);
}

void BoardJob::Log(Millis now, const std::string& text) const {
    if (options_.verbose) std::fprintf(stderr, "[%8lld ms] %s\n", static_cast<long long>(now.count()), text.c_str());
}

// A file to send wins over random bytes. has_send_ is kept apart from the size, so an empty file
// still counts as a send job. Reading comes first: if it fails, "wb" has not yet emptied an
// existing save file.
bool BoardJob::Prepare() {
    if (!options_.send_path.empty()) {
        if (!ReadFile(options_.send_path, send_data_, error_)) return false;
        has_send_ = true;
    } else if (options_.send_random_bytes) {
        send_data_ = SeededBytes(seed_, *options_.send_random_bytes);
        has_send_ = true;
    }
    if (!options_.save_path.empty()) {
        save_ = std::fopen(options_.save_path.c_str(), "wb");
        if (!save_) {
            error_ = "cannot write '" + options_.save_path + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The digest covers all accepted payload, even after the disk fails. The first short write stops
// further writing, so the message appears once.
void BoardJob::Deliver(std::span<const std::uint8_t> bytes) {
    rx_sha_.Update(bytes);
    if (save_ && !save_failed_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), save_) != bytes.size()) {
        save_failed_ = true;
        std::fprintf(stderr, "%s: writing '%s' failed: %s\n", program_.c_str(), options_.save_path.c_str(),
                     std::strerror(errno));
    }
}

void BoardJob::Start(std::size_t fault_header_offset) {
    auto deliver = [this](std::span<const std::uint8_t> bytes) { Deliver(bytes); };
    if (options_.mode == Mode::kPlain) {
        PlainConfig c;
        c.send_data = send_data_;
        c.has_send = has_send_;
        c.length_bytes = options_.length_bytes;
        c.pause_ms = options_.pause_ms;
        c.echo = options_.echo;
        c.expect_bytes = options_.expect_bytes;
        c.expect_datagrams = options_.expect_datagrams;
        auto engine = std::make_unique<PlainEngine>(c, deliver, log_);
        // The typed pointer is taken before ownership moves to engine_, which knows only the base
        // class. The other mode's pointer stays null.
        plain_ = engine.get();
        engine_ = std::move(engine);
    } else {
        ReliableConfig c;
        // This is a view, not a copy: send_data_ must not change or be resized while the engine
        // lives.
        c.send_data = send_data_;
        c.has_send = has_send_;
        c.length_bytes = options_.length_bytes;
        c.window_packets = options_.window_packets;
        c.block_packets = options_.block_packets;
        c.probe_ms = options_.probe_ms;
        c.linger_ms = options_.linger_ms;
        c.pause_ms = options_.pause_ms;
        c.expect_bytes = options_.expect_bytes;
        c.disconnect_after_bytes = options_.disconnect_after_bytes;
        c.connect = options_.connect;
        c.keep_connection = options_.keep_connection;
        c.disconnect_tries = options_.disconnect_tries;
        c.broken = options_.broken;
        c.extensions = options_.extensions;
        c.jumbo_length_bytes = options_.jumbo_length_bytes;
        c.receive_bytes = options_.receive_bytes;
        auto engine = std::make_unique<BoardEngine>(c, deliver, log_);
        reliable_ = engine.get();
        engine_ = std::move(engine);
    }
    // Each direction gets its own seed, derived from the run's seed with a different stream.
    out_faults_ = std::make_unique<FaultInjector>(options_.out_faults, DeriveSeed(seed_, Stream::kFaultsOut), "out",
                                                  log_, fault_header_offset);
    in_faults_ = std::make_unique<FaultInjector>(options_.in_faults, DeriveSeed(seed_, Stream::kFaultsIn), "in", log_,
                                                 fault_header_offset);
}

int BoardJob::Finish(const std::string& result, std::uint64_t socket_errors) {
    Summary s;
    s.program = program_;
    s.result = save_failed_ ? "error" : result;
    // fclose writes out what is still buffered, so a full disk may show only here. This failure
    // changes only "ok": a "timeout" stays "timeout", whereas an earlier failed write has already
    // replaced any result with "error".
    if (save_ && std::fclose(save_) != 0 && s.result == "ok") s.result = "error";
    save_ = nullptr;
    s.mode = options_.mode == Mode::kPlain ? "plain" : "reliable";
    if (engine_) {
        s.stats = engine_->Stats();
        s.disconnect = engine_->DisconnectState();
    } else {
        s.disconnect = "none";
    }
    // Either path is null if Start never ran. Otherwise 2 datagrams dropped going out and 3 coming
    // in are reported as dropped=5.
    for (const auto* path : {out_faults_.get(), in_faults_.get()}) {
        if (!path) continue;
        s.faults.dropped += path->Counters().dropped;
        s.faults.duplicated += path->Counters().duplicated;
        s.faults.reordered += path->Counters().reordered;
        s.faults.delayed += path->Counters().delayed;
    }
    s.socket_errors = socket_errors;
    s.seed = seed_;
    s.rx_sha256 = Sha256::Hex(rx_sha_.Finish());
    // Hashes the whole job, not just the part that was sent, so after an unfinished run it still
    // describes the full data.
    if (has_send_) s.tx_sha256 = Sha256::HexOf(send_data_);
    s.pc_address = options_.pc_address;
    s.bind_address = options_.bind_address;
    s.port = options_.port;
    if (!options_.send_path.empty()) s.send_path = options_.send_path;
    if (!options_.save_path.empty()) s.save_path = options_.save_path;
    std::fputs(SummaryLine(s).c_str(), stdout);
    if (options_.json) std::fputs(SummaryJson(s).c_str(), stdout);
    std::fflush(stdout);
    // Any result other than "ok" gives exit status 1.
    return s.result == "ok" ? kExitOk : kExitIncomplete;
}
}  // namespace boardsim
