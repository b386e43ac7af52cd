// board-sim: the socket loop around the board engines. Everything protocol-
// related lives in the engines (on the board kit's library); this file owns
// the socket (through the board kit's POSIX adapter), the clock, the signals,
// the files and the summary line. It keeps its own queue of datagrams to send,
// which waits for the socket's room instead of losing them, and puts the fault
// injection between the engine and the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bk_posix.h"
#include "board_engine.h"
#include "fault_injector.h"
#include "options.h"
#include "plain_engine.h"
#include "seeded_random.h"
#include "sha256.h"

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kReceiveBufferBytes = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
// Datagrams read per wake-up before timers get their turn again.
constexpr int kReadBatchDatagrams = 256;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "board-sim: %s\nTry 'board-sim --help' for more information.\n", message.c_str());
    return kExitUsage;
}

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

struct Summary {
    std::string result;
    const boardsim::Engine* engine = nullptr;
    boardsim::FaultCounters out_faults;
    boardsim::FaultCounters in_faults;
    std::uint64_t socket_errors = 0;
    std::uint64_t seed = 0;
    std::string mode;
    std::string rx_sha256;
    std::string tx_sha256;
};

void PrintSummary(const Summary& s) {
    const boardsim::EngineStats empty;
    const boardsim::EngineStats& st = s.engine ? s.engine->Stats() : empty;
    std::printf(
        "board-sim: result=%s mode=%s rx_datagrams=%llu rx_bytes=%llu tx_datagrams=%llu tx_bytes=%llu "
        "retransmitted=%llu resend_asked=%llu resend_served=%llu gobacks=%llu dropped=%llu duplicated=%llu "
        "reordered=%llu delayed=%llu disconnect=%s socket_errors=%llu seed=%llu sha256=%s tx_sha256=%s "
        "repeat_serves=%llu\n",
        s.result.c_str(), s.mode.c_str(), static_cast<unsigned long long>(st.rx_datagrams),
        static_cast<unsigned long long>(st.rx_bytes), static_cast<unsigned long long>(st.tx_datagrams),
        static_cast<unsigned long long>(st.tx_bytes), static_cast<unsigned long long>(st.retransmitted),
        static_cast<unsigned long long>(st.resend_asked), static_cast<unsigned long long>(st.resend_served),
        static_cast<unsigned long long>(st.gobacks),
        static_cast<unsigned long long>(s.out_faults.dropped + s.in_faults.dropped),
        static_cast<unsigned long long>(s.out_faults.duplicated + s.in_faults.duplicated),
        static_cast<unsigned long long>(s.out_faults.reordered + s.in_faults.reordered),
        static_cast<unsigned long long>(s.out_faults.delayed + s.in_faults.delayed),
        s.engine ? s.engine->DisconnectState().c_str() : "none", static_cast<unsigned long long>(s.socket_errors),
        static_cast<unsigned long long>(s.seed), s.rx_sha256.c_str(), s.tx_sha256.c_str(),
        static_cast<unsigned long long>(st.repeat_serves));
    std::fflush(stdout);
}

class Runner {
public:
    Runner(const boardsim::Options& options, std::uint64_t seed) : options_(options), seed_(seed) {}
    int Run();

private:
    bool Prepare();
    bool OpenSocket();
    void Log(Millis now, const std::string& text) const;
    Millis Now() const { return std::chrono::duration_cast<Millis>(Clock::now() - start_); }
    void ReadSocket();
    void FlushWire(Millis now);
    void PassOutgoing(Millis now);
    int Finish(const std::string& result);

    const boardsim::Options& options_;
    std::uint64_t seed_;
    Clock::time_point start_ = Clock::now();
    std::vector<std::uint8_t> send_data_;
    bool has_send_ = false;
    std::FILE* save_ = nullptr;
    bool save_failed_ = false;
    boardsim::Sha256 rx_sha_;
    std::unique_ptr<boardsim::Engine> engine_;
    std::unique_ptr<boardsim::FaultInjector> out_faults_;
    std::unique_ptr<boardsim::FaultInjector> in_faults_;
    boardsim::Outbox engine_out_;
    std::deque<Datagram> wire_queue_;
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(kReceiveBufferBytes);
    bk_posix socket_{-1, {}, {}, 0};
    int signal_fd_ = -1;
    std::uint64_t socket_errors_ = 0;
    std::string setup_error_;
};

void Runner::Log(Millis now, const std::string& text) const {
    if (options_.verbose) std::fprintf(stderr, "[%8lld ms] %s\n", static_cast<long long>(now.count()), text.c_str());
}

bool Runner::Prepare() {
    std::string error;
    if (!options_.send_path.empty()) {
        if (!ReadFile(options_.send_path, send_data_, error)) {
            setup_error_ = error;
            return false;
        }
        has_send_ = true;
    } else if (options_.send_random_bytes) {
        send_data_ = boardsim::SeededBytes(seed_, *options_.send_random_bytes);
        has_send_ = true;
    }
    if (!options_.save_path.empty()) {
        save_ = std::fopen(options_.save_path.c_str(), "wb");
        if (!save_) {
            setup_error_ = "cannot write '" + options_.save_path + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool Runner::OpenSocket() {
    const int opened =
        bk_posix_open(&socket_, options_.bind_address.c_str(), options_.pc_address.c_str(), options_.port);
    if (opened == BK_POSIX_NO_SOCKET) {
        setup_error_ = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    if (opened != 0) {
        setup_error_ =
            "cannot bind " + options_.bind_address + ":" + std::to_string(options_.port) + ": " + std::strerror(errno);
        return false;
    }
    // Best effort: bigger buffers only soften bursts, the protocol copes without.
    setsockopt(socket_.fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(socket_.fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return true;
}

void Runner::ReadSocket() {
    std::vector<std::uint8_t>& buffer = receive_buffer_;
    for (int i = 0; i < kReadBatchDatagrams; ++i) {
        const long n = bk_posix_receive(&socket_, buffer.data(), buffer.size());
        if (n == BK_POSIX_NONE) return;
        if (n == BK_POSIX_ERROR) {
            ++socket_errors_;
            Log(Now(), std::string("receive error: ") + std::strerror(errno));
            return;
        }
        if (n == BK_POSIX_STRANGER) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &socket_.stranger, text, sizeof text);
            Log(Now(), std::string("ignored a datagram from ") + text);
            continue;
        }
        in_faults_->Submit(Now(), Datagram(buffer.begin(), buffer.begin() + n));
    }
}

void Runner::PassOutgoing(Millis now) {
    for (auto& d : engine_out_) out_faults_->Submit(now, std::move(d));
    engine_out_.clear();
    boardsim::Outbox released;
    out_faults_->Release(now, released);
    for (auto& d : released) wire_queue_.push_back(std::move(d));
}

void Runner::FlushWire(Millis now) {
    while (!wire_queue_.empty()) {
        const Datagram& d = wire_queue_.front();
        const int error = bk_posix_send(&socket_, d.data(), d.size(), nullptr, 0);
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return;  // wait for POLLOUT
        if (error != 0) {
            ++socket_errors_;
            Log(now, std::string("send error: ") + std::strerror(error));
        }
        wire_queue_.pop_front();
    }
}

int Runner::Finish(const std::string& result) {
    Summary s;
    s.result = save_failed_ ? "error" : result;
    s.engine = engine_.get();
    if (out_faults_) s.out_faults = out_faults_->Counters();
    if (in_faults_) s.in_faults = in_faults_->Counters();
    s.socket_errors = socket_errors_;
    s.seed = seed_;
    s.mode = options_.mode == boardsim::Mode::kPlain ? "plain" : "reliable";
    s.rx_sha256 = boardsim::Sha256::Hex(rx_sha_.Finish());
    s.tx_sha256 = has_send_ ? boardsim::Sha256::HexOf(send_data_) : "-";
    if (save_ && std::fclose(save_) != 0 && s.result == "ok") s.result = "error";
    save_ = nullptr;
    PrintSummary(s);
    bk_posix_close(&socket_);
    if (signal_fd_ >= 0) close(signal_fd_);
    return s.result == "ok" ? kExitOk : kExitIncomplete;
}

int Runner::Run() {
    if (!Prepare()) return UsageError(setup_error_);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    boardsim::LogFn log;
    if (options_.verbose) log = [this](Millis now, const std::string& text) { Log(now, text); };
    auto deliver = [this](std::span<const std::uint8_t> bytes) {
        rx_sha_.Update(bytes);
        if (save_ && !save_failed_ && !bytes.empty() &&
            std::fwrite(bytes.data(), 1, bytes.size(), save_) != bytes.size()) {
            save_failed_ = true;
            std::fprintf(stderr, "board-sim: writing '%s' failed: %s\n", options_.save_path.c_str(),
                         std::strerror(errno));
        }
    };
    if (options_.mode == boardsim::Mode::kPlain) {
        boardsim::PlainConfig c;
        c.send_data = send_data_;
        c.has_send = has_send_;
        c.length_bytes = options_.length_bytes;
        c.pause_ms = options_.pause_ms;
        c.echo = options_.echo;
        c.expect_bytes = options_.expect_bytes;
        c.expect_datagrams = options_.expect_datagrams;
        engine_ = std::make_unique<boardsim::PlainEngine>(c, deliver, log);
    } else {
        boardsim::ReliableConfig c;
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
        engine_ = std::make_unique<boardsim::BoardEngine>(c, deliver, log);
    }
    out_faults_ = std::make_unique<boardsim::FaultInjector>(
        options_.out_faults, boardsim::DeriveSeed(seed_, boardsim::Stream::kFaultsOut), "out", log);
    in_faults_ = std::make_unique<boardsim::FaultInjector>(
        options_.in_faults, boardsim::DeriveSeed(seed_, boardsim::Stream::kFaultsIn), "in", log);

    if (!OpenSocket()) {
        std::fprintf(stderr, "board-sim: %s\n", setup_error_.c_str());
        return Finish("error");
    }
    Log(Now(), "listening on " + options_.bind_address + ":" + std::to_string(options_.port) + ", PC at " +
                   options_.pc_address + ", seed " + std::to_string(seed_));

    std::optional<Millis> deadline;
    if (options_.timeout_seconds > 0)
        deadline = Millis(static_cast<long long>(std::ceil(options_.timeout_seconds * 1000.0)));

    engine_->OnTimer(Now(), engine_out_);
    while (true) {
        Millis now = Now();
        boardsim::Outbox incoming;
        in_faults_->Release(now, incoming);
        for (auto& d : incoming) engine_->OnDatagram(now, d, engine_out_);
        // A full socket buffer holds the engine back instead of piling up copies.
        if (wire_queue_.empty()) {
            const auto due = engine_->NextTimer();
            if (due && *due <= now) engine_->OnTimer(now, engine_out_);
        }
        PassOutgoing(now);
        FlushWire(now);

        const bool finished = engine_->Finished(now);
        if (finished && out_faults_->Empty() && wire_queue_.empty()) return Finish("ok");
        if (deadline && now >= *deadline) {
            if (engine_->HasJob()) return Finish(engine_->JobComplete() ? "ok" : "timeout");
            return Finish(engine_->Failed() ? "failed" : "ok");
        }

        std::optional<Millis> wake = deadline;
        auto consider = [&wake](std::optional<Millis> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        if (wire_queue_.empty() && !finished) consider(engine_->NextTimer());
        consider(out_faults_->NextRelease());
        consider(in_faults_->NextRelease());
        int timeout_ms = -1;
        if (wake) timeout_ms = static_cast<int>(std::max<long long>(0, (*wake - now).count()));

        pollfd fds[2] = {{socket_.fd, static_cast<short>(POLLIN | (wire_queue_.empty() ? 0 : POLLOUT)), 0},
                         {signal_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            std::fprintf(stderr, "board-sim: poll failed: %s\n", std::strerror(errno));
            return Finish("error");
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) > 0) Log(Now(), "signal " + std::to_string(info.ssi_signo));
            if (engine_->JobComplete()) return Finish("ok");
            if (!engine_->HasJob()) return Finish(engine_->Failed() ? "failed" : "ok");
            return Finish("interrupted");
        }
        if (fds[0].revents & POLLIN) ReadSocket();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const boardsim::ParseResult parsed = boardsim::ParseOptions(args);
    switch (parsed.action) {
        case boardsim::ParseResult::Action::kHelp:
            std::fputs(boardsim::HelpText().c_str(), stdout);
            return kExitOk;
        case boardsim::ParseResult::Action::kError:
            return UsageError(parsed.error);
        case boardsim::ParseResult::Action::kRun:
            break;
    }
    std::uint64_t seed = 0;
    if (parsed.options.seed) {
        seed = *parsed.options.seed;
    } else {
        std::random_device device;
        seed = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    Runner runner(parsed.options, seed);
    return runner.Run();
}
