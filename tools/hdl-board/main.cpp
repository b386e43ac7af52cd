// hdl-board: board-sim's socket loop around the Verilog core. The core
// (hdl/rtl/fk_link.v, built into a C++ model by Verilator) does the protocol;
// this program moves datagrams between its UDP socket and the core's
// UDP-payload streams, feeds the job's bytes into the core's application
// stream, clocks the model (one timer tick per millisecond, as the kit's clock) and puts
// board-sim's fault injection between the core and the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bk_posix.h"
#include "board_job.h"
#include "hdl_engine.h"
#include "options.h"
#include "seeded_random.h"
#include "sha256.h"

namespace {

// The limits appear here as plain text, while Unsupported takes its own from CoreModel's
// constants, so a changed constant does not reach this text.
constexpr char kHelp[] =
    "Usage: hdl-board --pc ADDRESS [options]\n"
    "The FPGA board's side of the link as the Verilog core (hdl/), simulated by\n"
    "Verilator, on a UDP socket. Options as board-sim's, for what the core does:\n"
    "  --pc ADDRESS            the PC's IPv4 address (required)\n"
    "  --bind ADDRESS          local address (default 0.0.0.0)\n"
    "  --port N                UDP port on both sides (default 32222)\n"
    "  --mode reliable|plain   transfer mode (default reliable)\n"
    "  --connect               open the connection from the board\n"
    "  --send FILE             send the file's bytes\n"
    "  --send-random N         send N seeded random bytes (--seed S)\n"
    "  --seed S                seed of the random bytes and the faults\n"
    "  --save FILE             save the bytes that arrive in order\n"
    "  --expect-bytes N        the job is done once N bytes arrived\n"
    "  --expect-datagrams N    plain mode: done once N datagrams arrived\n"
    "  --disconnect-after-bytes N  disconnect once N bytes arrived\n"
    "  --keep-connection       do not disconnect after the send\n"
    "  --pause N               ms after each new packet the application hands in\n"
    "  --length N              payload bytes per DATA or plain datagram (default 850, at most 1495)\n"
    "  --jumbo-length N        the core built for jumbo frames: DATA of N payload bytes (1496 to\n"
    "                          8996) toward any PC (the core announces nothing), the PC's\n"
    "                          datagrams of up to 9000 bytes taken (--length is then unused)\n"
    "  --window N              packets in flight (default 64, at most the model's slots)\n"
    "  --block N               flag every N-th new DATA (default 8, 0: none)\n"
    "  --probe-ms N            the core's timer (default 200)\n"
    "  --linger-ms N           stay after the job (default 500)\n"
    "  --timeout S             give up after S seconds (0: never)\n"
    "  --drop/--dup/--reorder/--delay P, --delay-ms N, --in-*, --faults-both, --fault-data-only\n"
    "                          faults as in board-sim, on the board's datagrams (--in-*: the PC's)\n"
    "  --verbose, --json       log on standard error; the summary also as JSON\n";

// Returns the exit status so that a caller can print and leave in one statement. Run uses it for
// Prepare's failures too, so an unreadable --send file ends with the usage status and no summary
// line.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "hdl-board: %s\nTry 'hdl-board --help' for more information.\n", message.c_str());
    return boardsim::kExitUsage;
}

// What board-sim accepts and the core does not do; empty when all is well.
std::string Unsupported(const boardsim::Options& o) {
    // The checks run in order and the first reason found is returned, so a command line with
    // several unsupported options reports one at a time.
    if (o.echo) return "--echo is not supported by the core";
    if (o.broken != boardsim::BrokenRule::kNone) return "--break is not supported by the core";
    // The option is compared with the core's fixed value and not with "was it given", so an
    // explicit 5 is accepted.
    if (o.disconnect_tries != 5) return "--disconnect-tries is fixed at 5 in the core";
    if (o.window_packets > hdlboard::CoreModel::kSlots)
        return "--window: at most " + std::to_string(hdlboard::CoreModel::kSlots) + " (the model's slots)";
    if (o.length_bytes > hdlboard::CoreModel::kMaxPayload)
        return "--length: at most " + std::to_string(hdlboard::CoreModel::kMaxPayload);
    return {};
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The whole file is held in memory. An empty file gives an empty vector, which Prepare still
    // treats as a send because has_send_ is kept apart from the size.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() || (error = "cannot read '" + path + "'", false);
}

// board-sim's BoardJob for the core: the files, the engine, the fault paths, the summary.
class HdlJob {
public:
    // log_ stays an empty function without --verbose, and it is handed on in that state to the
    // engine and both fault injectors. The lambda keeps this pointer, so the job has to stay at
    // one address.
    HdlJob(const boardsim::Options& options, std::uint64_t seed) : options_(options), seed_(seed) {
        if (options_.verbose) log_ = [this](boardsim::Millis now, const std::string& text) { Log(now, text); };
    }
    // Closes the file only when Finish did not run; Finish clears save_ after its own fclose,
    // which keeps the file from being closed twice.
    ~HdlJob() {
        if (save_) std::fclose(save_);
    }

    // Does the work that can fail on a bad path before any engine or socket exists. A named file
    // wins over random bytes. The save file is opened with "wb", so an existing one is emptied
    // even if nothing arrives later.
    bool Prepare() {
        if (!options_.send_path.empty()) {
            if (!ReadFile(options_.send_path, send_data_, error_)) return false;
            has_send_ = true;
        } else if (options_.send_random_bytes) {
            send_data_ = boardsim::SeededBytes(seed_, *options_.send_random_bytes);
            has_send_ = true;
        }
        if (!options_.save_path.empty() && !(save_ = std::fopen(options_.save_path.c_str(), "wb"))) {
            error_ = "cannot write '" + options_.save_path + "': " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string& error() const { return error_; }

    // Has to follow Prepare, which fills send_data_ and has_send_, and has to precede engine(),
    // out_faults() and in_faults(), which dereference pointers that are null until now. Each
    // direction gets its own injector and its own seed derived from the one run seed, so traffic
    // one way does not shift the random draws of the other.
    void Start() {
        engine_ = std::make_unique<hdlboard::HdlEngine>(
            options_, send_data_, has_send_, [this](std::span<const std::uint8_t> b) { Deliver(b); }, log_);
        out_faults_ = std::make_unique<boardsim::FaultInjector>(
            options_.out_faults, boardsim::DeriveSeed(seed_, boardsim::Stream::kFaultsOut), "out", log_);
        in_faults_ = std::make_unique<boardsim::FaultInjector>(
            options_.in_faults, boardsim::DeriveSeed(seed_, boardsim::Stream::kFaultsIn), "in", log_);
    }

    boardsim::Engine& engine() { return *engine_; }
    boardsim::FaultInjector& out_faults() { return *out_faults_; }
    boardsim::FaultInjector& in_faults() { return *in_faults_; }
    std::uint64_t seed() const { return seed_; }

    void Log(boardsim::Millis now, const std::string& text) const {
        if (options_.verbose)
            std::fprintf(stderr, "[%8lld ms] %s\n", static_cast<long long>(now.count()), text.c_str());
    }

    // Turns the final state into the printed summary and the exit status. It is meant for one call
    // at the end, since it closes the save file and finishes the running hash.
    int Finish(const std::string& result, std::uint64_t socket_errors) {
        boardsim::Summary s;
        s.program = "hdl-board";
        // A failed write outranks whatever result was passed in, so even a "timeout" is then
        // reported as "error".
        s.result = save_failed_ ? "error" : result;
        // fclose stands before the result test so that the file is closed for every result.
        // Buffered bytes may reach the disk only here, so a failure turns "ok" into "error"; a
        // result such as "timeout" is kept.
        if (save_ && std::fclose(save_) != 0 && s.result == "ok") s.result = "error";
        save_ = nullptr;
        s.mode = options_.mode == boardsim::Mode::kPlain ? "plain" : "reliable";
        s.stats = engine_ ? engine_->Stats() : boardsim::EngineStats{};
        s.disconnect = engine_ ? engine_->DisconnectState() : "none";
        // A null pointer is skipped, which covers a job that was never started. The counters of
        // both directions are added up: 3 dropped on the way out and 2 on the way in are reported
        // as 5.
        for (const auto* path : {out_faults_.get(), in_faults_.get()}) {
            if (!path) continue;
            s.faults.dropped += path->Counters().dropped;
            s.faults.duplicated += path->Counters().duplicated;
            s.faults.reordered += path->Counters().reordered;
            s.faults.delayed += path->Counters().delayed;
        }
        s.socket_errors = socket_errors;
        s.seed = seed_;
        s.rx_sha256 = boardsim::Sha256::Hex(rx_sha_.Finish());
        // Hashes all the bytes meant to be sent, however many of them went out, while rx_sha256
        // covers just the bytes delivered.
        if (has_send_) s.tx_sha256 = boardsim::Sha256::HexOf(send_data_);
        s.pc_address = options_.pc_address;
        s.bind_address = options_.bind_address;
        s.port = options_.port;
        if (!options_.send_path.empty()) s.send_path = options_.send_path;
        if (!options_.save_path.empty()) s.save_path = options_.save_path;
        std::fputs(boardsim::SummaryLine(s).c_str(), stdout);
        if (options_.json) std::fputs(boardsim::SummaryJson(s).c_str(), stdout);
        std::fflush(stdout);
        return s.result == "ok" ? boardsim::kExitOk : boardsim::kExitIncomplete;
    }

private:
    // Called by the engine with received bytes. The hash is updated before the write and
    // regardless of it, so it still describes what arrived when the disk fails. After the first
    // failed write the file is left alone, which also limits the message to one.
    void Deliver(std::span<const std::uint8_t> bytes) {
        rx_sha_.Update(bytes);
        if (save_ && !save_failed_ && std::fwrite(bytes.data(), 1, bytes.size(), save_) != bytes.size()) {
            save_failed_ = true;
            std::fprintf(stderr, "hdl-board: writing '%s' failed: %s\n", options_.save_path.c_str(),
                         std::strerror(errno));
        }
    }

    // A reference to the options owned by main, which therefore have to outlive the job.
    const boardsim::Options& options_;
    std::uint64_t seed_;
    std::string error_;
    std::vector<std::uint8_t> send_data_;
    bool has_send_ = false;
    std::FILE* save_ = nullptr;
    bool save_failed_ = false;
    boardsim::Sha256 rx_sha_;
    boardsim::LogFn log_;
    std::unique_ptr<hdlboard::HdlEngine> engine_;
    std::unique_ptr<boardsim::FaultInjector> out_faults_;
    std::unique_ptr<boardsim::FaultInjector> in_faults_;
};

}  // namespace

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using Clock = std::chrono::steady_clock;

// Larger than the longest UDP payload over IPv4 (65507 bytes), so a plain datagram always fits in
// one slot.
constexpr std::size_t kReceiveBufferBytes = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
// Datagrams read per wake-up before timers get their turn again.
constexpr int kReadBatchDatagrams = 256;
// Datagrams per recvmmsg, each in a slot one byte longer than the link carries
// in reliable mode (hdlboard::LongestDatagram), so a longer one is seen cut
// rather than passing for whole; a plain datagram may be as long as UDP allows.
constexpr std::size_t kReceiveSlots = 64;

// Joins the socket, the fault paths and the engine in one thread. Received datagrams go through
// the inward faults to the engine; its output collects in engine_out_, passes the outward faults
// into wire_queue_ and leaves from there. Run drives every step, so none of the shared queues
// needs a lock.
class Runner {
public:
    Runner(const boardsim::Options& options, std::uint64_t seed) : options_(options), job_(options, seed) {}
    int Run();

private:
    bool OpenSocket();
    // Milliseconds since the Runner was built, cut to whole ones. Engine timers, fault delays, log
    // stamps and the deadline all use this scale, so their values can be compared directly.
    Millis Now() const { return std::chrono::duration_cast<Millis>(Clock::now() - start_); }
    void ReadSocket();
    void FlushWire(Millis now);
    void PassOutgoing(Millis now);
    int Finish(const std::string& result);

    const boardsim::Options& options_;
    HdlJob job_;
    Clock::time_point start_ = Clock::now();
    // Filled by every OnTimer and OnDatagram call and emptied by PassOutgoing, so replies made
    // while reading wait here until the next pass of Run's loop.
    boardsim::Outbox engine_out_;
    // Datagrams past the fault stage, in sending order. After FlushWire it holds something only if
    // the kernel would not take more, and Run uses that as its sign to hold the engine back.
    std::deque<Datagram> wire_queue_;
    // Members are initialised in declaration order, so this has to stay below options_ and above
    // receive_buffer_, whose size depends on it. In plain mode the buffer is 64 slots of 65536
    // bytes, 4 MiB in all.
    const std::size_t slot_bytes_ =
        options_.mode == boardsim::Mode::kPlain ? kReceiveBufferBytes : hdlboard::LongestDatagram(options_) + 1;
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(kReceiveSlots * slot_bytes_);
    bk_posix socket_{-1, {}, {}, 0};
    int signal_fd_ = -1;
    std::uint64_t socket_errors_ = 0;
    std::string setup_error_;
};

// Leaves the message in setup_error_ for Run to print. A missing socket has its own return value;
// any other nonzero one is reported as a failed bind.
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

// Reads until the socket is drained or the batch limit is reached. With 150 datagrams waiting the
// calls can return 64, 64 and 22, and the short third one ends the loop. With 300 waiting, four
// full calls reach 256 and the other 44 are left for the next poll.
void Runner::ReadSocket() {
    // Datagrams come in batches (recvmmsg); without faults on the way in they
    // go to the engine straight from the buffer, with no copy.
    const bool direct = job_.in_faults().PassesEverything();
    std::array<long, kReceiveSlots> lengths{};
    for (int taken = 0; taken < kReadBatchDatagrams;) {
        const long n =
            bk_posix_receive_batch(&socket_, receive_buffer_.data(), slot_bytes_, kReceiveSlots, lengths.data());
        if (n == 0) return;
        if (n == BK_POSIX_ERROR) {
            ++socket_errors_;
            job_.Log(Now(), std::string("receive error: ") + std::strerror(errno));
            return;
        }
        // One time stamp serves the whole batch.
        const Millis now = Now();
        for (long i = 0; i < n; ++i) {
            // The length entry holds a marker instead of a size here, so this test has to come
            // before the cast to size_t. Strangers still count towards the batch limit, since n
            // includes them.
            if (lengths[i] == BK_POSIX_STRANGER) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &socket_.stranger, text, sizeof text);
                job_.Log(now, std::string("ignored a datagram from ") + text);
                continue;
            }
            // Slots lie at fixed distances whatever the datagram lengths: with 65536-byte slots,
            // datagram 2 starts at byte 131072.
            const std::uint8_t* d = receive_buffer_.data() + static_cast<std::size_t>(i) * slot_bytes_;
            const auto length = static_cast<std::size_t>(lengths[i]);
            // The span is valid only until the next batch overwrites the buffer. A datagram that
            // the fault injector may hold for longer is therefore copied into a Datagram of its
            // own.
            if (direct)
                job_.engine().OnDatagram(now, std::span(d, length), engine_out_);
            else
                job_.in_faults().Submit(now, Datagram(d, d + length));
        }
        taken += static_cast<int>(n);
        // Fewer datagrams than slots means that the socket had no more, which saves a further
        // system call just to learn that.
        if (static_cast<std::size_t>(n) < kReceiveSlots) return;
    }
}

// Worth calling with nothing new from the engine as well, because datagrams delayed earlier come
// due in Release. The outbox is cleared since its elements have been moved from.
void Runner::PassOutgoing(Millis now) {
    for (auto& d : engine_out_) job_.out_faults().Submit(now, std::move(d));
    engine_out_.clear();
    boardsim::Outbox released;
    job_.out_faults().Release(now, released);
    for (auto& d : released) wire_queue_.push_back(std::move(d));
}

void Runner::FlushWire(Millis now) {
    // Up to 64 datagrams per system call (sendmmsg), in order.
    constexpr std::size_t kPerCall = 64;
    std::array<mmsghdr, kPerCall> msgs{};
    std::array<iovec, kPerCall> iov{};
    while (!wire_queue_.empty()) {
        const std::size_t n = std::min(kPerCall, wire_queue_.size());
        for (std::size_t i = 0; i < n; ++i) {
            Datagram& d = wire_queue_[i];
            // Points into the queued datagram without a copy, so nothing may be popped from the
            // queue until sendmmsg has returned.
            iov[i] = iovec{d.data(), d.size()};
            // Reset on each round, as sendmmsg writes the sent length into the entry.
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &socket_.pc;
            msgs[i].msg_hdr.msg_namelen = sizeof socket_.pc;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // May send fewer than asked. If 10 of 64 go out, those 10 are popped and the next round
        // starts at the eleventh; an error is returned only when the first of a call fails, so it
        // always concerns the queue's front.
        const int sent = sendmmsg(socket_.fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) wire_queue_.pop_front();
            continue;
        }
        // Saved at once, because the logging below may change errno.
        const int error = errno;
        if (error == EINTR) continue;
        // The queue is kept as it is, so order is preserved and nothing is lost.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return;  // wait for POLLOUT
        // The first one failed: counted and passed over, as one lost on the way.
        ++socket_errors_;
        job_.Log(now, std::string("send error: ") + std::strerror(error));
        wire_queue_.pop_front();
    }
}

int Runner::Finish(const std::string& result) {
    const int status = job_.Finish(result, socket_errors_);
    bk_posix_close(&socket_);
    if (signal_fd_ >= 0) close(signal_fd_);
    return status;
}

// Each pass of the loop releases delayed input, runs a due timer, sends, checks for the end and
// then sleeps in poll. Input read after the sleep is answered in the next pass.
int Runner::Run() {
    if (!job_.Prepare()) return UsageError(job_.error());

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals have to be blocked for signalfd to receive them; otherwise their default action
    // would end the process before a summary is printed.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    // Comes before OpenSocket so that Finish has an engine to report on when the bind fails.
    job_.Start();
    boardsim::Engine& engine = job_.engine();
    if (!OpenSocket()) {
        std::fprintf(stderr, "hdl-board: %s\n", setup_error_.c_str());
        return Finish("error");
    }
    job_.Log(Now(), "listening on " + options_.bind_address + ":" + std::to_string(options_.port) + ", PC at " +
                        options_.pc_address + ", seed " + std::to_string(job_.seed()));

    std::optional<Millis> deadline;
    // Rounded up, so a tiny positive limit such as 0.0004 s becomes 1 ms and not 0. Without a
    // limit the optional stays empty and the run has no deadline.
    if (options_.timeout_seconds > 0)
        deadline = Millis(static_cast<long long>(std::ceil(options_.timeout_seconds * 1000.0)));

    // Runs once before the first sleep, so anything the engine wants to send at the start leaves
    // in the first pass.
    engine.OnTimer(Now(), engine_out_);
    while (true) {
        Millis now = Now();
        boardsim::Outbox incoming;
        job_.in_faults().Release(now, incoming);
        for (auto& d : incoming) engine.OnDatagram(now, d, engine_out_);
        // A full socket buffer holds the engine back instead of piling up copies.
        if (wire_queue_.empty()) {
            const auto due = engine.NextTimer();
            if (due && *due <= now) engine.OnTimer(now, engine_out_);
        }
        PassOutgoing(now);
        FlushWire(now);

        const bool finished = engine.Finished(now);
        // Being finished is not enough: datagrams still held by the outward faults or the wire
        // queue have to leave first.
        if (finished && job_.out_faults().Empty() && wire_queue_.empty()) return Finish("ok");
        // Reaching the limit is not a failure in itself. A completed job that was only lingering
        // is "ok", and so is a run without a job unless the engine failed.
        if (deadline && now >= *deadline) {
            if (engine.HasJob()) return Finish(engine.JobComplete() ? "ok" : "timeout");
            return Finish(engine.Failed() ? "failed" : "ok");
        }

        std::optional<Millis> wake = deadline;
        auto consider = [&wake](std::optional<Millis> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        // The engine's timer is left out while the wire queue is blocked, since the loop would not
        // run it then: an overdue timer would give a poll timeout of 0 and a busy loop until the
        // socket drains.
        if (wire_queue_.empty() && !finished) consider(engine.NextTimer());
        consider(job_.out_faults().NextRelease());
        consider(job_.in_faults().NextRelease());
        int timeout_ms = -1;
        // An overdue wake-up gives 0 and not a negative number, which poll would take as no limit.
        // With now at 1200 and wake at 1250 it sleeps for 50 ms.
        if (wake) timeout_ms = static_cast<int>(std::max<long long>(0, (*wake - now).count()));

        // POLLOUT is asked for only with something queued; an idle UDP socket is nearly always
        // writable, and poll would return at once every time.
        pollfd fds[2] = {{socket_.fd, static_cast<short>(POLLIN | (wire_queue_.empty() ? 0 : POLLOUT)), 0},
                         {signal_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            std::fprintf(stderr, "hdl-board: poll failed: %s\n", std::strerror(errno));
            return Finish("error");
        }
        // A signal ends the run in an orderly way with a summary. It counts as "interrupted" only
        // if there was a job and it is incomplete.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd_, &info, sizeof info) > 0) job_.Log(Now(), "signal " + std::to_string(info.ssi_signo));
            if (engine.JobComplete()) return Finish("ok");
            if (!engine.HasJob()) return Finish(engine.Failed() ? "failed" : "ok");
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
            std::fputs(kHelp, stdout);
            return boardsim::kExitOk;
        case boardsim::ParseResult::Action::kError:
            return UsageError(parsed.error);
        case boardsim::ParseResult::Action::kRun:
            break;
    }
    // Checked before the Runner exists, so a refused option opens no file and no socket.
    if (const std::string why = Unsupported(parsed.options); !why.empty()) return UsageError(why);
    // The Runner and its job keep references to parsed.options, which lives until main returns.
    Runner runner(parsed.options, boardsim::ChooseSeed(parsed.options));
    return runner.Run();
}
