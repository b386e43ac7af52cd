// board-sim: the socket loop around the board engines. Everything protocol-
// related lives in the engines (on the board kit's library); this file owns
// the socket (through the board kit's POSIX adapter), the clock, the signals
// and the loop; board_job.* the files and the summary line. It keeps its own
// queue of datagrams to send, which waits for the socket's room instead of
// losing them, and puts the fault injection between the engine and the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bk_posix.h"
#include "board_job.h"
#include "options.h"
#include "socket/udp_endpoint.h"
#include "wire_queue.h"

namespace {

using boardsim::Datagram;
using boardsim::Millis;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBufferBytes = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
// Datagrams read per wake-up before timers get their turn again.
constexpr int kReadBatchDatagrams = 256;
// Datagrams per recvmmsg, each in a slot one byte longer than any the PC builds
// in reliable mode (1500), so a longer one is seen cut rather than passing for
// whole; a plain datagram may be as long as UDP allows.
constexpr std::size_t kReceiveSlots = 64;
// Datagrams of a batch handled, at most, before the answers they caused leave.
constexpr std::size_t kAnswerEveryDatagrams = 16;
constexpr std::size_t kReliableSlotBytes = 1501;
// With the extensions it announces datagrams of up to 9000 bytes.
constexpr std::size_t kExtendedSlotBytes = BK_EXT_MAX_DATAGRAM + 1;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "board-sim: %s\nTry 'board-sim --help' for more information.\n", message.c_str());
    return boardsim::kExitUsage;
}

class Runner {
public:
    Runner(const boardsim::Options& options, std::uint64_t seed)
        : options_(options), job_(options, seed, "board-sim") {}
    int Run();

private:
    bool OpenSocket();
    Millis Now() const { return std::chrono::duration_cast<Millis>(Clock::now() - start_); }
    void ReadSocket();
    void FlushWire(Millis now);
    void PassOutgoing(Millis now);
    int Finish(const std::string& result);

    const boardsim::Options& options_;
    boardsim::BoardJob job_;
    Clock::time_point start_ = Clock::now();
    boardsim::Outbox engine_out_;
    boardsim::WireQueue wire_queue_;
    SegmentOffload offload_;
    const std::size_t slot_bytes_ = options_.mode == boardsim::Mode::kPlain ? kReceiveBufferBytes
                                    : options_.extensions                   ? kExtendedSlotBytes
                                                                            : kReliableSlotBytes;
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(kReceiveSlots * slot_bytes_);
    bk_posix socket_{-1, {}, {}, 0};
    int signal_fd_ = -1;
    std::uint64_t socket_errors_ = 0;
    std::string setup_error_;
};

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
    // A kernel without UDP_SEGMENT would ignore the control message and send
    // one oversized datagram, so segmented sends only where the option exists.
    int gso_size = 0;
    socklen_t gso_size_len = sizeof gso_size;
    offload_.Reset(getsockopt(socket_.fd, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_size_len) == 0);
    return true;
}

void Runner::ReadSocket() {
    // Datagrams come in batches (recvmmsg); without faults on the way in they
    // go to the engine straight from the buffer, with no copy.
    const bool direct = job_.in_faults().PassesEverything();
    std::array<long, kReceiveSlots> lengths{};
    std::size_t unanswered = 0;  // datagrams handled since answers last left
    for (int taken = 0; taken < kReadBatchDatagrams;) {
        const long n =
            bk_posix_receive_batch(&socket_, receive_buffer_.data(), slot_bytes_, kReceiveSlots, lengths.data());
        if (n == 0) return;
        if (n == BK_POSIX_ERROR) {
            ++socket_errors_;
            job_.Log(Now(), std::string("receive error: ") + std::strerror(errno));
            return;
        }
        const Millis now = Now();
        for (long i = 0; i < n; ++i) {
            if (lengths[i] == BK_POSIX_STRANGER) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &socket_.stranger, text, sizeof text);
                job_.Log(now, std::string("ignored a datagram from ") + text);
                continue;
            }
            const std::uint8_t* d = receive_buffer_.data() + static_cast<std::size_t>(i) * slot_bytes_;
            // A cut datagram comes with its true length: the slot holds only its start,
            // whose length one past the longest the PC builds the engine drops.
            const auto length = std::min(static_cast<std::size_t>(lengths[i]), slot_bytes_);
            if (direct) {
                job_.engine().OnDatagram(now, std::span(d, length), engine_out_);
                // Answers leave every few datagrams instead of after the whole batch,
                // so the PC refills its window while this side still works on it.
                if (++unanswered >= kAnswerEveryDatagrams && !engine_out_.empty()) {
                    PassOutgoing(now);
                    FlushWire(now);
                    unanswered = 0;
                }
            } else
                job_.in_faults().Submit(now, Datagram(d, d + length));
        }
        taken += static_cast<int>(n);
        if (static_cast<std::size_t>(n) < kReceiveSlots) return;
    }
}

void Runner::PassOutgoing(Millis now) {
    for (auto& d : engine_out_) job_.out_faults().Submit(now, std::move(d));
    engine_out_.clear();
    boardsim::Outbox released;
    job_.out_faults().Release(now, released);
    for (const auto& d : released) wire_queue_.Push(d);
}

void Runner::FlushWire(Millis now) {
    // A full socket leaves the rest queued: the loop waits for POLLOUT.
    const boardsim::WireQueue::FlushResult result = wire_queue_.Flush(
        socket_.pc, offload_, [fd = socket_.fd](mmsghdr* msgs, unsigned n) { return sendmmsg(fd, msgs, n, 0); });
    for (const int error : result.errors) {
        // Passed over, as one lost on the way.
        ++socket_errors_;
        job_.Log(now, std::string("send error: ") + std::strerror(error));
    }
}

int Runner::Finish(const std::string& result) {
    const int status = job_.Finish(result, socket_errors_);
    bk_posix_close(&socket_);
    if (signal_fd_ >= 0) close(signal_fd_);
    return status;
}

int Runner::Run() {
    if (!job_.Prepare()) return UsageError(job_.error());

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

    job_.Start();
    boardsim::Engine& engine = job_.engine();
    if (!OpenSocket()) {
        std::fprintf(stderr, "board-sim: %s\n", setup_error_.c_str());
        return Finish("error");
    }
    job_.Log(Now(), "listening on " + options_.bind_address + ":" + std::to_string(options_.port) + ", PC at " +
                        options_.pc_address + ", seed " + std::to_string(job_.seed()));

    std::optional<Millis> deadline;
    if (options_.timeout_seconds > 0)
        deadline = Millis(static_cast<long long>(std::ceil(options_.timeout_seconds * 1000.0)));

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
        if (finished && job_.out_faults().Empty() && wire_queue_.empty()) return Finish("ok");
        if (deadline && now >= *deadline) {
            if (engine.HasJob()) return Finish(engine.JobComplete() ? "ok" : "timeout");
            return Finish(engine.Failed() ? "failed" : "ok");
        }

        std::optional<Millis> wake = deadline;
        auto consider = [&wake](std::optional<Millis> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        if (wire_queue_.empty() && !finished) consider(engine.NextTimer());
        consider(job_.out_faults().NextRelease());
        consider(job_.in_faults().NextRelease());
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
            std::fputs(boardsim::HelpText().c_str(), stdout);
            return boardsim::kExitOk;
        case boardsim::ParseResult::Action::kError:
            return UsageError(parsed.error);
        case boardsim::ParseResult::Action::kRun:
            break;
    }
    Runner runner(parsed.options, boardsim::ChooseSeed(parsed.options));
    return runner.Run();
}
