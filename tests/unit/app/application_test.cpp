// The application as its front-ends drive it: every way a file transfer can
// end, decided on the outcome and the events alone, once with the window's
// kind of delivery (the front-end's thread runs the reports when woken) and
// once with the command line's (reports run at once on the worker's thread).
// The board is a sink that gets what the PC sends and answers from 127.0.0.2
// to the PC's port, so no test needs a second network.
#include "app/application.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reliable/wire.h"

namespace {

using namespace std::chrono_literals;

// Only a hung test waits this long.
constexpr auto kHang = 60s;

// Binding to port 0 makes the kernel choose an unused UDP port, and getsockname reads the choice
// back. The socket is closed before the return so that the application can bind the same number
// next. A failed socket, bind or getsockname gives 0, which the table test checks for before it
// goes on.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// What the board does with what the PC sends.
struct BoardPlan {
    bool ack = true;                     // acknowledges flagged in-order DATA
    std::optional<int> disconnect_at{};  // sends DISCONNECT when this DATA (counted from 1) arrives
    std::optional<int> reconnect_at{};   // sends CONNECT when this DATA arrives
    bool refuse = false;                 // every datagram fails to leave the PC
    bool echo = false;                   // sends every datagram back unchanged (plain mode with echo)
};

// Bigger than a sender's 1 MB read buffer, so a change made at the file's
// first datagram is met by a later read; no whole number of packets, so the
// last one is short and a read of a whole packet would cross the old end.
constexpr std::size_t kLargeFileBytes = 1'500'050;

class TestBoard : public DatagramSink {
public:
    TestBoard(std::uint16_t pc_port, BoardPlan plan) : plan_(plan) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        // The answers must carry this source address because the tests set it as target_ip. The
        // port stays 0, so the kernel picks one and the board does not compete for the PC's port.
        me.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        pc_.sin_family = AF_INET;
        pc_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pc_.sin_port = htons(pc_port);
    }
    ~TestBoard() override { ::close(fd_); }

    // Called by the PC's threads, perhaps with the link held: answers at once.
    ssize_t Send(const void* data, std::size_t len) override {
        if (plan_.refuse) {
            errno = EPERM;
            return -1;
        }
        const auto* b = static_cast<const std::uint8_t*>(data);
        std::lock_guard lock(m_);
        ++datagrams_;
        const bool of_file = !secure_ || (len >= wire::kHeaderSize && b[0] == wire::DATA);
        if (of_file && on_first_file_datagram) std::exchange(on_first_file_datagram, {})();
        if (plan_.echo) {
            ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&pc_), sizeof pc_);
            return static_cast<ssize_t>(len);
        }
        if (!secure_ || len < wire::kHeaderSize) return static_cast<ssize_t>(len);
        const std::uint16_t seq = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
        if (b[0] == wire::CONNECT) {
            expected_ = 0;
            Answer(wire::CONNECT, 0);
        } else if (b[0] == wire::DISCONNECT) {
            Answer(wire::DISCONNECT, 0);
        } else if (b[0] == wire::DATA) {
            ++data_;
            if (plan_.disconnect_at == data_) {
                Answer(wire::DISCONNECT, 0);
            } else if (plan_.reconnect_at == data_) {
                Answer(wire::CONNECT, 0);
            } else if (seq == expected_) {
                ++expected_;
                if (b[1] == wire::FLAG_ACK_REQUEST && plan_.ack) Answer(wire::ACK, seq);
            }
        }
        return static_cast<ssize_t>(len);
    }

    void set_secure(bool secure) { secure_ = secure; }
    int datagrams() {
        std::lock_guard lock(m_);
        return datagrams_;
    }
    // The DATA packets (reliable) or datagrams (plain) of the file that went out.
    int file_datagrams() {
        std::lock_guard lock(m_);
        return secure_ ? data_ : datagrams_;
    }
    // Runs on the sending thread when the file's first datagram goes out; set before the send.
    std::function<void()> on_first_file_datagram;

private:
    // Sends a bare header with no payload and the flag byte 0. Send calls it with m_ held, so it
    // must not take that lock itself.
    void Answer(std::uint8_t type, std::uint16_t seq) {
        std::uint8_t d[wire::kHeaderSize];
        wire::EncodeHeader(d, wire::Header{type, 0, seq});
        ::sendto(fd_, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&pc_), sizeof pc_);
    }

    // Fixed at construction, which is why Send can look at it before taking m_.
    const BoardPlan plan_;
    int fd_ = -1;
    sockaddr_in pc_{};
    bool secure_ = true;
    std::mutex m_;
    int datagrams_ = 0;
    int data_ = 0;
    std::uint16_t expected_ = 0;
};

// Selects what FrontEnd::wake() returns, and with it the thread on which the application's reports
// run.
enum class Delivery { kWindow, kCommandLine };

// The front-end: records what the application tells it; in the window's mode
// it is also the thread that runs the reports when woken.
class FrontEnd : public ApplicationListener {
public:
    explicit FrontEnd(Delivery d) : delivery_(d) {}

    std::function<void()> wake() {
        if (delivery_ == Delivery::kCommandLine) return {};
        return [this] {
            {
                std::lock_guard lock(m_);
                woken_ = true;
            }
            cv_.notify_all();
        };
    }
    void OnEvent(const Event& e) override {
        {
            std::lock_guard lock(m_);
            events_.push_back(e.kind);
        }
        cv_.notify_all();
    }
    void OnTransferFinished(TransferOutcome o) override {
        {
            std::lock_guard lock(m_);
            outcome_ = o;
        }
        cv_.notify_all();
    }
    void OnTextEnded(TextId id, TextEnd end) override {
        {
            std::lock_guard lock(m_);
            text_ends_.push_back({id, end});
        }
        cv_.notify_all();
    }
    std::vector<TextEndReport> text_ends() {
        std::lock_guard lock(m_);
        return text_ends_;
    }

    // Serves the application's reports, as the window's event loop does, until `done`.
    bool RunUntil(Application& app, const std::function<bool()>& done) {
        // The limit covers the whole call, not each wait.
        const auto give_up = std::chrono::steady_clock::now() + kHang;
        for (;;) {
            {
                std::unique_lock lock(m_);
                // Waits in slices of at most 20 ms because `done` may depend on state that never
                // notifies cv_, such as app.connected(). The slice also bounds the delay when a
                // notification arrives while CheckLocked has the lock released and is therefore
                // missed.
                cv_.wait_until(lock, std::min(give_up, std::chrono::steady_clock::now() + 20ms),
                               [&] { return woken_ || CheckLocked(done); });
                if (delivery_ == Delivery::kWindow && woken_) {
                    // Cleared before the reports run, so a wake that arrives during RunPending
                    // sets it again and brings another round; clearing it afterwards could lose
                    // that wake.
                    woken_ = false;
                    // RunPending calls OnEvent and OnTransferFinished on this thread, and both
                    // lock m_; keeping it here would deadlock, as the mutex is not recursive.
                    lock.unlock();
                    app.RunPending();
                    continue;
                }
                // In window mode this is reached only with no wake outstanding, so waiting reports
                // are run before `done` decides.
                if (CheckLocked(done)) return true;
            }
            if (std::chrono::steady_clock::now() >= give_up) return false;
        }
    }
    std::vector<EventKind> events() {
        std::lock_guard lock(m_);
        return events_;
    }
    std::optional<TransferOutcome> outcome() {
        std::lock_guard lock(m_);
        return outcome_;
    }
    bool Saw(EventKind k) {
        std::lock_guard lock(m_);
        return std::find(events_.begin(), events_.end(), k) != events_.end();
    }

private:
    // `done` reads the recorder, so it runs without the lock held.
    bool CheckLocked(const std::function<bool()>& done) {
        // Works on the mutex directly while the caller's unique_lock still counts as its owner, so
        // the lock has to be held on entry and is held again on return. State read before the call
        // may have changed after it.
        m_.unlock();
        const bool r = done();
        m_.lock();
        return r;
    }

    const Delivery delivery_;
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::vector<EventKind> events_;
    std::optional<TransferOutcome> outcome_;
    std::vector<TextEndReport> text_ends_;
};

// kGrows and kShrinks: a large file that grows by 200,000 bytes, or shrinks
// to 1,000, when its first datagram goes out.
enum class FileKind { kData, kEmpty, kMissing, kReadFails, kPipe, kGrows, kShrinks };

struct TransferCase {
    const char* name;
    bool secure;
    bool connect;  // the connect button before the send
    FileKind file;
    BoardPlan board;
    bool cancel;  // the cancel button once the file's start line is shown
    TransferOutcome outcome;
    std::vector<EventKind> events;
    std::optional<int> file_datagrams{};  // how many datagrams of the file went out
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

using K = EventKind;
using O = TransferOutcome;

// Keeps a reliable transfer unfinished, so that a cancel or a second send is certain to meet it
// running.
const BoardPlan kSilentBoard{.ack = false};
const BoardPlan kCorrectBoard{};

class ApplicationTransfer : public ::testing::TestWithParam<std::tuple<TransferCase, Delivery>> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("fk-app-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string File(FileKind kind) {
        switch (kind) {
            case FileKind::kMissing:
                return (dir_ / "missing.bin").string();
            case FileKind::kReadFails:
                // A regular file whose first read fails: address 0 is never mapped.
                return "/proc/self/mem";
            case FileKind::kPipe: {
                // Nobody writes to it: opening it for reading the usual way would wait for ever.
                const auto path = dir_ / "pipe";
                if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
                return path.string();
            }
            case FileKind::kEmpty:
            case FileKind::kData:
            case FileKind::kGrows:
            case FileKind::kShrinks: {
                const auto path = dir_ / "in.bin";
                std::ofstream out(path, std::ios::binary);
                const std::size_t bytes = kind == FileKind::kEmpty  ? 0
                                          : kind == FileKind::kData ? 2000
                                                                    : kLargeFileBytes;
                for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7));
                return path.string();
            }
        }
        return {};
    }
    std::filesystem::path dir_;
};

TEST_P(ApplicationTransfer, EndsWithItsOutcomeAndItsEvents) {
    const TransferCase& c = std::get<0>(GetParam());
    const Delivery delivery = std::get<1>(GetParam());
    Settings settings;
    SetDefaultSettings(settings);
    settings.secure_mode = c.secure;
    settings.target_ip = "127.0.0.2";
    settings.port = FreePort();
    settings.packet_length = 104;  // 100 payload bytes in reliable mode
    settings.buffer_size = 4;
    settings.block_size = 2;
    // A cancel must find the plain sender still sending.
    settings.packet_delay = c.cancel ? 20 : 0;
    ASSERT_NE(settings.port.load(), 0);

    TestBoard board(settings.udp_port(), c.board);
    board.set_secure(c.secure);
    FrontEnd front(delivery);
    ApplicationOptions options;
    options.report_start = false;
    options.outgoing = &board;
    Application app(settings, front, front.wake(), options);
    ASSERT_TRUE(app.StartUp().ok());
    if (c.connect) {
        app.Connect();
        ASSERT_TRUE(front.RunUntil(app, [&] { return app.connected() && front.Saw(K::kConnectedByPc); }));
    }
    const std::string path = File(c.file);
    if (c.file == FileKind::kGrows)
        board.on_first_file_datagram = [path] {
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(200'000, 'x');
        };
    if (c.file == FileKind::kShrinks)
        board.on_first_file_datagram = [path] { std::filesystem::resize_file(path, 1000); };
    ASSERT_EQ(app.SendFile(path), Application::SendStart::kStarted);
    if (c.cancel) {
        ASSERT_TRUE(front.RunUntil(app, [&] { return front.Saw(K::kSendingFile); }));
        EXPECT_TRUE(app.CancelSend());
    }
    ASSERT_TRUE(front.RunUntil(app, [&] { return front.outcome().has_value(); })) << "no outcome";
    EXPECT_EQ(*front.outcome(), c.outcome);
    EXPECT_EQ(front.events(), c.events);
    if (c.file_datagrams) {
        EXPECT_EQ(board.file_datagrams(), *c.file_datagrams) << "not the file as it was at the start";
    }
    EXPECT_FALSE(app.sending());
    app.ShutDown();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationTransfer,
    ::testing::Combine(
        ::testing::Values(
            TransferCase{"ReliableSent",
                         true,
                         true,
                         FileKind::kData,
                         kCorrectBoard,
                         false,
                         O::kSent,
                         {K::kConnectedByPc, K::kSendingFile, K::kFileSent}},
            TransferCase{"PlainSent",
                         false,
                         false,
                         FileKind::kData,
                         kCorrectBoard,
                         false,
                         O::kSent,
                         {K::kSendingFile, K::kFileSent}},
            TransferCase{"ReliableNotConnected",
                         true,
                         false,
                         FileKind::kData,
                         kCorrectBoard,
                         false,
                         O::kNotConnected,
                         {K::kNotConnected, K::kSendFailed}},
            TransferCase{"ReliableNotConnectedAndUnreadable",
                         true,
                         false,
                         FileKind::kMissing,
                         kCorrectBoard,
                         false,
                         O::kNotConnected,
                         {K::kNotConnected, K::kCannotOpenFile, K::kSendFailed}},
            TransferCase{"ReliableUnreadableFile",
                         true,
                         true,
                         FileKind::kMissing,
                         kCorrectBoard,
                         false,
                         O::kCannotOpen,
                         {K::kConnectedByPc, K::kCannotOpenFile, K::kSendFailed}},
            TransferCase{"PlainUnreadableFile",
                         false,
                         false,
                         FileKind::kMissing,
                         kCorrectBoard,
                         false,
                         O::kCannotOpen,
                         {K::kCannotOpenFile}},
            TransferCase{"ReliablePipeWithoutWriter",
                         true,
                         true,
                         FileKind::kPipe,
                         kCorrectBoard,
                         false,
                         O::kCannotOpen,
                         {K::kConnectedByPc, K::kCannotOpenFile, K::kSendFailed}},
            TransferCase{"PlainPipeWithoutWriter",
                         false,
                         false,
                         FileKind::kPipe,
                         kCorrectBoard,
                         false,
                         O::kCannotOpen,
                         {K::kCannotOpenFile}},
            // The file as it was when the send began: what is added goes not,
            // and a file that shrank is no success.
            TransferCase{"ReliableFileGrowsMidSend",
                         true,
                         true,
                         FileKind::kGrows,
                         kCorrectBoard,
                         false,
                         O::kSent,
                         {K::kConnectedByPc, K::kSendingFile, K::kFileSent},
                         static_cast<int>((kLargeFileBytes + 99) / 100)},
            TransferCase{"PlainFileGrowsMidSend",
                         false,
                         false,
                         FileKind::kGrows,
                         kCorrectBoard,
                         false,
                         O::kSent,
                         {K::kSendingFile, K::kFileSent},
                         static_cast<int>((kLargeFileBytes + 103) / 104)},
            TransferCase{"ReliableFileShrinksMidSend",
                         true,
                         true,
                         FileKind::kShrinks,
                         kCorrectBoard,
                         false,
                         O::kReadFailed,
                         {K::kConnectedByPc, K::kSendingFile, K::kReadFailed, K::kSendFailed}},
            TransferCase{"PlainFileShrinksMidSend",
                         false,
                         false,
                         FileKind::kShrinks,
                         kCorrectBoard,
                         false,
                         O::kReadFailed,
                         {K::kSendingFile, K::kReadFailed, K::kSendFailed}},
            TransferCase{"ReliableEmptyFile",
                         true,
                         true,
                         FileKind::kEmpty,
                         kCorrectBoard,
                         false,
                         O::kSent,
                         {K::kConnectedByPc, K::kSendingFile, K::kFileSent}},
            // An empty plain file has no end line: its start line is its last word.
            TransferCase{
                "PlainEmptyFile", false, false, FileKind::kEmpty, kCorrectBoard, false, O::kSent, {K::kSendingFile}},
            TransferCase{"ReliableCancel",
                         true,
                         true,
                         FileKind::kData,
                         kSilentBoard,
                         true,
                         O::kCancelled,
                         {K::kConnectedByPc, K::kSendingFile, K::kSendFailed}},
            TransferCase{"PlainCancel",
                         false,
                         false,
                         FileKind::kData,
                         kCorrectBoard,
                         true,
                         O::kCancelled,
                         {K::kSendingFile, K::kTransferCancelled}},
            TransferCase{"ReliableBoardDisconnectsMidFile",
                         true,
                         true,
                         FileKind::kData,
                         BoardPlan{.disconnect_at = 3},
                         false,
                         O::kConnectionClosed,
                         {K::kConnectedByPc, K::kSendingFile, K::kDisconnectedByBoard,
                          K::kConnectionClosedDuringTransfer, K::kSendFailed}},
            TransferCase{"ReliableBoardConnectsAgainMidFile",
                         true,
                         true,
                         FileKind::kData,
                         BoardPlan{.reconnect_at = 3},
                         false,
                         O::kBoardReconnected,
                         {K::kConnectedByPc, K::kSendingFile, K::kBoardReconnectedDuringTransfer, K::kSendFailed}},
            // The echo of the CONNECT passes for the answer; the PC's own DATA
            // coming back must not pass for the board's, nor its own ACK for the board's.
            TransferCase{"ReliableBoardEchoesEverything",
                         true,
                         true,
                         FileKind::kData,
                         BoardPlan{.echo = true},
                         false,
                         O::kBoardEchoes,
                         {K::kConnectedByPc, K::kSendingFile, K::kBoardEchoes, K::kSendFailed}},
            TransferCase{"ReliableReadError",
                         true,
                         true,
                         FileKind::kReadFails,
                         kCorrectBoard,
                         false,
                         O::kReadFailed,
                         {K::kConnectedByPc, K::kSendingFile, K::kReadFailed, K::kSendFailed}},
            TransferCase{"PlainReadError",
                         false,
                         false,
                         FileKind::kReadFails,
                         kCorrectBoard,
                         false,
                         O::kReadFailed,
                         {K::kSendingFile, K::kReadFailed, K::kSendFailed}},
            TransferCase{"PlainSendError",
                         false,
                         false,
                         FileKind::kData,
                         BoardPlan{.refuse = true},
                         false,
                         O::kSendFailed,
                         {K::kSendingFile, K::kSendError, K::kSendFailed}}),
        ::testing::Values(Delivery::kWindow, Delivery::kCommandLine)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Delivery::kWindow ? "_Window" : "_CommandLine");
    });

// The one-transfer rule and the text's refusals, decided before anything goes out.
TEST(ApplicationRules, ASecondSendAndATextDuringAReliableTransferAreRefused) {
    // Command-line delivery lets the test call the application directly, with no reports to pump
    // between the steps.
    Settings settings;
    SetDefaultSettings(settings);
    settings.secure_mode = true;
    settings.target_ip = "127.0.0.2";
    settings.port = FreePort();
    TestBoard board(settings.udp_port(), kSilentBoard);
    FrontEnd front(Delivery::kCommandLine);
    ApplicationOptions options;
    options.report_start = false;
    options.outgoing = &board;
    Application app(settings, front, {}, options);
    ASSERT_TRUE(app.StartUp().ok());
    app.Connect();
    ASSERT_TRUE(front.RunUntil(app, [&] { return app.connected(); }));
    // Too long for either mode: refused first, whatever else holds.
    const Application::TextResult too_long = app.SendText(std::string(wire::kMaxPayload + 1, 'x'));
    EXPECT_EQ(too_long.outcome, Application::TextOutcome::kTooLong);
    EXPECT_EQ(too_long.limit, wire::kMaxPayload);
    EXPECT_EQ(board.datagrams(), 1) << "only the CONNECT went out";

    // A silent board never acknowledges, so the transfer stays running.
    const std::string path = (std::filesystem::temp_directory_path() / "fk-app-rules.bin").string();
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before SendFile opens it.
    std::ofstream(path) << std::string(5000, 'a');
    EXPECT_EQ(app.SendFile(path), Application::SendStart::kStarted);
    // The refusal comes back as the return value, and the first transfer goes on: the text is then
    // refused because of it, and CancelSend still finds it to cancel.
    EXPECT_EQ(app.SendFile(path), Application::SendStart::kAlreadyRunning);
    EXPECT_EQ(app.SendText("ahoj").outcome, Application::TextOutcome::kTransferRunning);
    EXPECT_TRUE(app.CancelSend());
    app.ShutDown();
    std::filesystem::remove(path);
}

// A board that announced a datagram shorter than 1500 bytes takes no longer
// text: the limit the user is told is its own, and nothing goes out past it.
TEST(ApplicationRules, ATextLongerThanTheBoardAnnouncedIsRefusedWithItsLimit) {
    Settings settings;
    SetDefaultSettings(settings);
    settings.secure_mode = true;
    settings.target_ip = "127.0.0.2";
    settings.port = FreePort();
    TestBoard board(settings.udp_port(), kSilentBoard);
    FrontEnd front(Delivery::kCommandLine);
    ApplicationOptions options;
    options.report_start = false;
    options.outgoing = &board;
    Application app(settings, front, {}, options);
    ASSERT_TRUE(app.StartUp().ok());
    app.Connect();
    ASSERT_TRUE(front.RunUntil(app, [&] { return app.connected(); }));
    app.link().Inspect([](LinkCore& core) {
        core.extensions.in_use = true;
        core.extensions.board_max_datagram = 1000;
    });
    const Application::TextResult too_long = app.SendText(std::string(997, 'x'));
    EXPECT_EQ(too_long.outcome, Application::TextOutcome::kTooLong);
    EXPECT_EQ(too_long.limit, 996u);
    EXPECT_EQ(board.datagrams(), 1) << "only the CONNECT went out";
    EXPECT_EQ(app.SendText(std::string(996, 'y')).outcome, Application::TextOutcome::kSent);
    EXPECT_EQ(board.datagrams(), 2);
    app.ShutDown();
}

TEST(ApplicationRules, ATextThatCannotLeaveIsReportedAsSuch) {
    Settings settings;
    SetDefaultSettings(settings);
    settings.target_ip = "127.0.0.2";
    settings.port = FreePort();
    TestBoard board(settings.udp_port(), BoardPlan{.refuse = true});
    FrontEnd front(Delivery::kCommandLine);
    ApplicationOptions options;
    options.report_start = false;
    options.outgoing = &board;
    Application app(settings, front, {}, options);
    ASSERT_TRUE(app.StartUp().ok());
    const Application::TextResult r = app.SendText("ahoj");
    EXPECT_EQ(r.outcome, Application::TextOutcome::kSendFailed);
    EXPECT_EQ(r.error, EPERM);
    // No RunUntil is needed first: reports run at once in this mode, so the event is already
    // recorded when SendText returns.
    EXPECT_EQ(front.events(), (std::vector<EventKind>{K::kTextNotSent}));
    app.ShutDown();
}

// A reliable text ends once, told to the listener beside the history and as
// no line of it: acknowledged by the board, or, when no ACK can come any more,
// why not; in the window's delivery and the command line's alike.
TEST(ApplicationText, AReliableTextEndsOnceWithItsAckOrWhyNoneCanCome) {
    struct Case {
        const char* name;
        BoardPlan board;
        bool connect;
        TextEnd end;
        std::vector<EventKind> lines;  // the history's lines after the connect, in any order
    };
    const Case cases[] = {
        {"Acknowledged", kCorrectBoard, true, TextEnd::kAcknowledged, {K::kTextSent}},
        {"BoardDisconnects",
         BoardPlan{.disconnect_at = 1},
         true,
         TextEnd::kConnectionClosed,
         {K::kTextSent, K::kDisconnectedByBoard}},
        {"BoardConnectsAgain", BoardPlan{.reconnect_at = 1}, true, TextEnd::kConnectionRestarted, {K::kTextSent}},
        {"BoardEchoes", BoardPlan{.echo = true}, true, TextEnd::kBoardEchoes, {K::kTextSent, K::kBoardEchoes}},
        {"NotConnected", kCorrectBoard, false, TextEnd::kNotConnected, {K::kTextSent}},
    };
    for (const Case& c : cases) {
        for (const Delivery delivery : {Delivery::kWindow, Delivery::kCommandLine}) {
            SCOPED_TRACE(std::string(c.name) + (delivery == Delivery::kWindow ? ", window" : ", command line"));
            Settings settings;
            SetDefaultSettings(settings);
            settings.secure_mode = true;
            settings.target_ip = "127.0.0.2";
            settings.port = FreePort();
            TestBoard board(settings.udp_port(), c.board);
            FrontEnd front(delivery);
            ApplicationOptions options;
            options.report_start = false;
            options.outgoing = &board;
            Application app(settings, front, front.wake(), options);
            ASSERT_TRUE(app.StartUp().ok());
            std::size_t lines_before = 0;
            if (c.connect) {
                app.Connect();
                ASSERT_TRUE(front.RunUntil(app, [&] { return app.connected(); }));
                ASSERT_TRUE(front.RunUntil(app, [&] { return !front.events().empty(); }));
                lines_before = front.events().size();
            }
            const Application::TextResult sent = app.SendText("ahoj");
            ASSERT_EQ(sent.outcome, Application::TextOutcome::kSent);
            EXPECT_NE(sent.id, 0u);
            ASSERT_TRUE(front.RunUntil(app, [&] { return !front.text_ends().empty(); }));
            const std::vector<TextEndReport> ends = front.text_ends();
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(ends[0].id, sent.id);
            EXPECT_EQ(ends[0].end, c.end) << OutcomeName(ends[0].end);
            std::vector<EventKind> lines = front.events();
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
            std::vector<EventKind> expected = c.lines;
            std::sort(lines.begin(), lines.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(lines, expected) << "a text's end is no history line";
            app.ShutDown();
            EXPECT_EQ(front.text_ends().size(), 1u) << "told twice";
        }
    }
}

// The cancel button drops the connection under a text still waiting for its
// ACK (sent before the transfer): the text ends there, not never.
TEST(ApplicationText, ACancelThatDropsTheConnectionEndsAWaitingText) {
    Settings settings;
    SetDefaultSettings(settings);
    settings.secure_mode = true;
    settings.target_ip = "127.0.0.2";
    settings.port = FreePort();
    TestBoard board(settings.udp_port(), kSilentBoard);
    FrontEnd front(Delivery::kCommandLine);
    ApplicationOptions options;
    options.report_start = false;
    options.outgoing = &board;
    Application app(settings, front, {}, options);
    ASSERT_TRUE(app.StartUp().ok());
    app.Connect();
    ASSERT_TRUE(front.RunUntil(app, [&] { return app.connected(); }));
    const Application::TextResult sent = app.SendText("ahoj");
    ASSERT_EQ(sent.outcome, Application::TextOutcome::kSent);
    const std::string path = (std::filesystem::temp_directory_path() / "fk-app-text-cancel.bin").string();
    std::ofstream(path) << std::string(5000, 'a');
    ASSERT_EQ(app.SendFile(path), Application::SendStart::kStarted);
    ASSERT_TRUE(front.RunUntil(app, [&] { return front.Saw(K::kSendingFile); }));
    EXPECT_TRUE(front.text_ends().empty()) << "a silent board acknowledged nothing";
    EXPECT_TRUE(app.CancelSend());
    const std::vector<TextEndReport> ends = front.text_ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].id, sent.id);
    EXPECT_EQ(ends[0].end, TextEnd::kConnectionDropped);
    ASSERT_TRUE(front.RunUntil(app, [&] { return front.outcome().has_value(); }));
    EXPECT_EQ(app.last_transfer_outcome(), TransferOutcome::kCancelled);
    app.ShutDown();
    std::filesystem::remove(path);
}

}  // namespace
