// A full receive queue in reliable mode, over real sockets: pc-driver (the
// program's core, its receiver and saver) in one namespace, and in the other
// either board-sim or a board that has only the duties of docs/protocol.md
// (it goes back on every RESEND, and at most keeps a timer). The queue fills,
// stays full while the board waits, then a save makes room. The file must
// arrive whole after the queue drains, and the full period must cost a bounded
// number of datagrams: counted, never timed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_summary.h"
#include "netns_fixture.h"
#include "reliable/wire.h"
#include "seeded_random.h"

namespace {

using netns::Child;
using netns::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 32222;
constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr char kRunLimitSeconds[] = "100";

// The shape of every case: the board's file fills the PC's queue once and
// fits into it after one save, so the run is: fill, hold, save, the rest, save.
constexpr std::size_t kPayload = 100;  // bytes per DATA
constexpr std::size_t kQueue = 50;     // the PC's queue, in datagrams
constexpr std::size_t kPackets = 80;   // the board's file, in DATA
constexpr std::size_t kWindow = 16;    // the board's unacknowledged DATA at most
constexpr std::size_t kBlock = 4;      // every 4th DATA asks for an ACK
constexpr std::size_t kFileBytes = kPackets * kPayload;
constexpr std::size_t kFullBytes = kQueue * kPayload;

Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The datagrams pc-driver reports as sent (--verbose) between two of its
// action lines: what the PC sent while the queue was full.
std::size_t SentBetween(const std::string& out, const std::string& from, const std::string& to,
                        const std::string& what) {
    const std::size_t a = out.find(from);
    const std::size_t b = out.find(to, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return SIZE_MAX;
    return CountOf(out.substr(a, b - a), "pc-driver: sent " + what);
}

// A board written from the duties alone: it connects, numbers its DATA from 0,
// flags every kBlock-th, the window's last and the file's last for an ACK,
// goes back to n on every RESEND n it holds, closes with DISCONNECT once
// everything is acknowledged, and, with a timer, goes back when an ACK is
// overdue. Nothing else: no counting of RESENDs, no probes.
class DutyBoard {
public:
    // Per phase of the run (the test moves it on): what came from the PC and
    // what the board sent.
    enum Phase { kFilling, kFull, kDraining, kPhases };
    struct Counts {
        std::atomic<std::uint64_t> from_pc{0}, resends_from_pc{0}, sent{0}, gobacks_on_resend{0}, timer_gobacks{0};
    };

    // `timer_ticks`: ticks of kTick without an ACK before a go-back; none: no timer.
    DutyBoard(int fd, std::string pc_ip, Bytes data, std::optional<int> timer_ticks)
        : fd_(fd), pc_ip_(std::move(pc_ip)), data_(std::move(data)), timer_ticks_(timer_ticks) {}
    ~DutyBoard() { Stop(); }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void SetPhase(Phase p) { phase_ = p; }
    std::uint64_t ticks() const { return ticks_.load(); }
    bool closed() const { return closed_.load(); }
    const Counts& counts(Phase p) const { return counts_[p]; }

    static constexpr std::chrono::milliseconds kTick{10};

private:
    void Send(std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const std::uint8_t* body = nullptr,
              std::size_t len = 0) {
        Bytes d = wire::BuildDatagram(wire::Header{type, flag, seq}, std::span<const std::uint8_t>(body, len));
        netns::SendTo(fd_, pc_ip_, kPort, d);
        ++counts_[phase_].sent;
    }
    std::size_t packets() const { return (data_.size() + kPayload - 1) / kPayload; }
    void SendData(std::size_t n) {
        const bool flag = (n + 1) % kBlock == 0 || n + 1 == packets() || n + 1 == oldest_ + kWindow;
        const std::size_t from = n * kPayload;
        Send(wire::DATA, flag ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE, static_cast<std::uint16_t>(n),
             data_.data() + from, std::min(kPayload, data_.size() - from));
    }
    void Fill() {
        while (next_ < packets() && next_ < oldest_ + kWindow) SendData(next_++);
    }
    void GoBack() {
        for (std::size_t n = oldest_; n < next_; ++n) SendData(n);
        waited_ = 0;
    }
    void OnDatagram(const Bytes& d) {
        const std::optional<wire::Header> h = wire::DecodeHeader(d);
        if (!h) return;
        ++counts_[phase_].from_pc;
        if (h->type == wire::CONNECT && !connected_) {
            connected_ = true;
            Fill();
            return;
        }
        if (h->type == wire::DISCONNECT) {
            if (closing_)
                closed_ = true;
            else
                Send(wire::DISCONNECT, wire::FLAG_NONE, 0);
            return;
        }
        if (!connected_ || closing_) return;
        const std::size_t seq = h->seq;  // the file stays below 65,536 packets
        if (h->type == wire::ACK && seq >= oldest_ && seq < next_) {
            oldest_ = seq + 1;
            waited_ = 0;
        } else if (h->type == wire::RESEND) {
            ++counts_[phase_].resends_from_pc;
            if (seq >= oldest_ && seq < next_) {
                oldest_ = seq;
                ++counts_[phase_].gobacks_on_resend;
                GoBack();
            } else if (seq == next_) {
                oldest_ = next_;
            }
        }
        if (oldest_ == packets()) {
            closing_ = true;
            Send(wire::DISCONNECT, wire::FLAG_NONE, 0);
            return;
        }
        Fill();
    }
    void OnTick() {
        ++ticks_;
        if (!connected_) {
            if (ticks_ % 100 == 1) Send(wire::CONNECT, wire::FLAG_NONE, 0);
            return;
        }
        if (closing_) {
            if (ticks_ % 100 == 0) Send(wire::DISCONNECT, wire::FLAG_NONE, 0);
            return;
        }
        if (timer_ticks_ && oldest_ < next_ && ++waited_ >= *timer_ticks_) {
            ++counts_[phase_].timer_gobacks;
            GoBack();
        }
    }
    void Run() {
        auto next_tick = Clock::now();
        std::array<std::uint8_t, 2048> buf{};
        while (!stop_ && !closed_) {
            const auto now = Clock::now();
            if (now >= next_tick) {
                OnTick();
                next_tick += kTick;
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
            if (::poll(&p, 1, static_cast<int>(wait) + 1) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) OnDatagram(Bytes(buf.begin(), buf.begin() + n));
        }
    }

    const int fd_;
    const std::string pc_ip_;
    const Bytes data_;
    const std::optional<int> timer_ticks_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, closed_{false};
    std::atomic<Phase> phase_{kFilling};
    std::atomic<std::uint64_t> ticks_{0};
    std::array<Counts, kPhases> counts_;
    bool connected_ = false, closing_ = false;
    std::size_t oldest_ = 0, next_ = 0;
    int waited_ = 0;
};

class FullQueue : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<netns::Topology>();
        ASSERT_EQ(topo_->Create(), "") << "network set-up step failed";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::temp_directory_path() / ("fk-fullq-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        children_.clear();
        topo_.reset();
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The PC: its queue fills, it holds until the test closes its standard
    // input, saves (which makes room), takes the rest until the board closes
    // the connection, and saves again. --verbose: every datagram it sends.
    Child& StartPc() {
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      topo_->pc(),
                                      PC_DRIVER,
                                      "--target",
                                      topo_->board_ip(),
                                      "--timeout",
                                      kRunLimitSeconds,
                                      "--mode",
                                      "reliable",
                                      "--verbose",
                                      "--queue-size",
                                      std::to_string(kQueue),
                                      "--wait-connected",
                                      "--expect-queue-bytes",
                                      std::to_string(kFullBytes),
                                      "--hold",
                                      "--save",
                                      File("first.bin").string(),
                                      "--wait-disconnected",
                                      "--save",
                                      File("rest.bin").string()};
        Child& c = *children_.emplace_back(std::make_unique<Child>());
        EXPECT_TRUE(c.Start(argv, /*stdin_pipe=*/true)) << c.command();
        const auto first = c.ReadLine(Clock::now() + std::chrono::seconds(30));
        EXPECT_TRUE(first && first->find("Inicializace programu proběhla úspěšně.") != std::string::npos)
            << "pc-driver did not open its socket:\n"
            << c.out() << c.err();
        return c;
    }

    // Reads the PC's lines until its queue is full; false when it failed or ended first.
    static bool WaitUntilQueueFull(Child& pc) {
        for (;;) {
            const auto line = pc.ReadLine(Clock::now() + kRunLimit);
            if (!line) return false;
            if (line->rfind("pc-driver: expect-queue-bytes ", 0) == 0) return line->find(" ok ") != std::string::npos;
        }
    }

    static int Finish(Child& c) {
        const auto status = c.Wait(Clock::now() + kRunLimit);
        EXPECT_TRUE(status.has_value()) << c.command() << " did not end";
        return status.value_or(-1);
    }

    // What the board sent arrived whole, in order, across the two saves.
    void ExpectFileComplete(const Bytes& data, const std::string& pc_out) {
        Bytes got = ReadBytes(File("first.bin"));
        const Bytes rest = ReadBytes(File("rest.bin"));
        // The full queue, and what arrived while the save was emptying it.
        EXPECT_GE(got.size(), kFullBytes) << "the first save holds the full queue";
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got.size(), data.size()) << pc_out;
        EXPECT_TRUE(got == data) << "the saved queue differs from what the board sent";
    }

    std::filesystem::path File(const std::string& name) const { return dir_ / name; }

    std::unique_ptr<netns::Topology> topo_;
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Child>> children_;
};

struct DutyCase {
    const char* name;
    std::optional<int> timer_ticks;  // of DutyBoard::kTick
};

void PrintTo(const DutyCase& c, std::ostream* os) { *os << c.name; }

class FullQueueDutyBoard : public FullQueue, public ::testing::WithParamInterface<DutyCase> {};

// The board that goes back on every RESEND: before, each of its DATA past the
// refused one drew a RESEND and each RESEND a go-back, a ping-pong at the round
// trip's rate for as long as the queue stayed full, and a board without a
// timer never sent its last datagrams after the queue drained.
TEST_P(FullQueueDutyBoard, FileArrivesAfterTheQueueDrainsAndTheFullPeriodCostsNoRound) {
    const DutyCase c = GetParam();
    const Bytes data = boardsim::SeededBytes(32, kFileBytes);
    const int fd = netns::UdpSocketIn(topo_->board(), kPort);
    ASSERT_GE(fd, 0);
    Child& pc = StartPc();
    ASSERT_FALSE(HasFailure()) << "pc-driver did not start";
    DutyBoard board(fd, topo_->pc_ip(), data, c.timer_ticks);
    board.Start();

    ASSERT_TRUE(WaitUntilQueueFull(pc)) << pc.out() << pc.err();
    board.SetPhase(DutyBoard::kFull);
    // Held full for 30 of the board's ticks: three timer intervals of 10 ticks.
    const std::uint64_t held_from = board.ticks();
    const auto limit = Clock::now() + kRunLimit;
    while (board.ticks() < held_from + 30 && Clock::now() < limit) std::this_thread::sleep_for(DutyBoard::kTick);
    board.SetPhase(DutyBoard::kDraining);
    pc.CloseStdin();
    const int pc_status = Finish(pc);
    const auto board_limit = Clock::now() + std::chrono::seconds(30);
    while (!board.closed() && Clock::now() < board_limit) std::this_thread::sleep_for(DutyBoard::kTick);
    board.Stop();
    ::close(fd);

    const DutyBoard::Counts& full = board.counts(DutyBoard::kFull);
    const DutyBoard::Counts& draining = board.counts(DutyBoard::kDraining);
    SCOPED_TRACE("while full: " + std::to_string(full.from_pc) + " datagrams from the PC (" +
                 std::to_string(full.resends_from_pc) + " RESEND), " + std::to_string(full.sent) +
                 " from the board; draining: " + std::to_string(draining.resends_from_pc) + " RESEND");
    EXPECT_EQ(pc_status, 0) << pc.out();
    EXPECT_TRUE(board.closed()) << "the board's DISCONNECT was not answered: its file did not complete";
    ExpectFileComplete(data, pc.out());
    EXPECT_EQ(full.resends_from_pc, 0u) << "the PC answered DATA that met its full queue";
    // The rest of the window it was sending when the queue filled, then only
    // what its own timer resends: at most a window each time, drawing nothing.
    if (c.timer_ticks) {
        EXPECT_GE(full.timer_gobacks, 2u) << "the full period did not outlast the board's timer";
        EXPECT_LE(full.sent, (full.timer_gobacks + 1) * kWindow);
    } else {
        EXPECT_LE(full.sent, kWindow) << "a board without a timer sends nothing more while it waits";
    }
    // Room came back: one RESEND asks the board to resume; a timer go-back on
    // the way at that moment may draw one more for each of its datagrams.
    EXPECT_GE(draining.resends_from_pc, 1u) << "the PC never asked the waiting board to resume";
    EXPECT_LE(draining.resends_from_pc, 1u + kWindow);
    EXPECT_LE(draining.gobacks_on_resend, 1u + kWindow);
}

INSTANTIATE_TEST_SUITE_P(Timers, FullQueueDutyBoard,
                         ::testing::Values(DutyCase{"WithoutATimer", std::nullopt}, DutyCase{"WithATimer", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// board-sim (the board kit): while the queue is full the PC answers nothing,
// so the board goes back only when its own timer says so, a window each time.
TEST_F(FullQueue, BoardSimWaitsForItsTimerAndResumesWhenAsked) {
    constexpr int kProbeMs = 50;
    constexpr std::size_t kBoardSimQueue = 4;  // its packets behind the window, by default
    const std::uint64_t seed = 32;
    Child& pc = StartPc();
    ASSERT_FALSE(HasFailure()) << "pc-driver did not start";
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  topo_->board(),
                                  BOARD_SIM,
                                  "--pc",
                                  topo_->pc_ip(),
                                  "--verbose",
                                  "--json",
                                  "--connect",
                                  "--send-random",
                                  std::to_string(kFileBytes),
                                  "--seed",
                                  std::to_string(seed),
                                  "--length",
                                  std::to_string(kPayload),
                                  "--window",
                                  std::to_string(kWindow),
                                  "--block",
                                  std::to_string(kBlock),
                                  "--probe-ms",
                                  std::to_string(kProbeMs),
                                  "--timeout",
                                  kRunLimitSeconds};
    Child& board = *children_.emplace_back(std::make_unique<Child>());
    ASSERT_TRUE(board.Start(argv)) << board.command();

    ASSERT_TRUE(WaitUntilQueueFull(pc)) << pc.out() << pc.err();
    // Held full until the board's timer has gone back twice more.
    const std::string kTimerGoBack = "no ACK in time: went back";
    const std::size_t before = CountOf(board.err(), kTimerGoBack);
    const auto limit = Clock::now() + kRunLimit;
    while (CountOf(board.err(), kTimerGoBack) < before + 2 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pc.CloseStdin();
    const int pc_status = Finish(pc);
    const int board_status = Finish(board);

    auto summary = jsonsummary::Fields(board.out());
    const std::uint64_t gobacks = std::stoull(summary["gobacks"]);
    const std::uint64_t served = std::stoull(summary["resend_served"]);
    const std::uint64_t retransmitted = std::stoull(summary["retransmitted"]);
    const std::size_t full_resends =
        SentBetween(pc.out(), "pc-driver: expect-queue-bytes ok", "pc-driver: hold ok", "RESEND");
    SCOPED_TRACE("board-sim: " + std::to_string(gobacks) + " timer go-backs, " + std::to_string(served) +
                 " RESENDs served, " + std::to_string(retransmitted) + " DATA resent; the PC sent " +
                 std::to_string(full_resends) + " RESEND while full");
    EXPECT_EQ(pc_status, 0) << pc.out();
    EXPECT_EQ(board_status, 0) << board.out() << board.err();
    ExpectFileComplete(boardsim::SeededBytes(seed, kFileBytes), pc.out());
    EXPECT_EQ(full_resends, 0u) << "the PC answered DATA that met its full queue";
    EXPECT_GE(gobacks, 2u) << "the full period did not outlast the board's timer";
    // The one RESEND that asked it to resume, and perhaps the one repeat that
    // the rest of a timer go-back crossing it may draw; never one per round trip.
    EXPECT_GE(served, 1u);
    EXPECT_LE(served, 3u);
    // A go-back resends what is in flight: the window, and one packet sent
    // ahead of it by each timer go-back (board-sim queues 4 behind the window).
    EXPECT_LE(retransmitted, (gobacks + served) * (kWindow + kBoardSimQueue))
        << "more copies than its go-backs account for";
}

}  // namespace
