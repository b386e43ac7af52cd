// The session that fpga-komunikace-cli and pc-driver share: whole sends,
// cancels and receives over loopback, where in plain mode the session's own
// datagrams come back to it.
#include "link_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bk_ext.h"
#include "reliable/wire.h"
#include "terminal_output.h"

namespace {

using namespace std::chrono_literals;

// --- the session over loopback ---------------------------------------------------------

// A port that is free right now: bound by a socket of the test's own and released.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// The board on 127.0.0.2 at the session's port: the session binds 127.0.0.1
// for a board on another loopback address, so both share the machine.
class LoopbackBoard {
public:
    explicit LoopbackBoard(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(port);
        me.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
        const timeval patience{30, 0};  // only a hung test waits this long
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        pc_.sin_family = AF_INET;
        pc_.sin_port = htons(port);
        pc_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~LoopbackBoard() { ::close(fd_); }
    bool bound() const { return bound_; }
    // The next `n` datagrams, or fewer when none comes for a long time.
    std::vector<std::string> Receive(std::size_t n) {
        std::vector<std::string> got;
        char buf[2048];
        while (got.size() < n) {
            const ssize_t len = ::recv(fd_, buf, sizeof buf, 0);
            if (len < 0) break;
            got.emplace_back(buf, static_cast<std::size_t>(len));
        }
        return got;
    }
    void Send(const std::string& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&pc_), sizeof pc_);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_in pc_{};
};

// A plain-mode session aimed at a board on 127.0.0.2.
class CliLinkSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("fk-link-session-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        SetDefaultSettings(settings_);
        settings_.secure_mode = false;
        settings_.target_ip = "127.0.0.2";
        settings_.port = FreePort();
        settings_.packet_length = 100;
        ASSERT_NE(settings_.port.load(), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path WriteFile(std::size_t bytes) {
        std::string data(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 3);
        const auto path = dir_ / "in.bin";
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    Settings settings_;
    TerminalOutput out_{/*log=*/false, /*progress=*/false};
    std::filesystem::path dir_;
};

TEST_F(CliLinkSession, AFileReachesTheBoardAndWhatTheBoardSendsIsSaved) {
    const auto in = WriteFile(50 * 100 + 17);  // 51 datagrams, the last one short
    LinkSession session(settings_, out_);
    std::string error;
    bool unresolved = false;
    ASSERT_TRUE(session.Open(error, unresolved)) << error;
    LoopbackBoard board(settings_.udp_port());
    ASSERT_TRUE(board.bound()) << "the session left no room for a board on 127.0.0.2";
    const SendResult sent = session.SendFile(in, CliClock::now() + 30s, SendCancel{});
    EXPECT_TRUE(sent.sent()) << (sent.outcome ? OutcomeName(*sent.outcome) : "no outcome");
    EXPECT_FALSE(sent.cancelled);
    EXPECT_FALSE(sent.timed_out);
    EXPECT_EQ(session.datagrams_sent(), 51u);
    const std::vector<std::string> at_board = board.Receive(51);
    ASSERT_EQ(at_board.size(), 51u);
    std::string joined;
    for (const std::string& d : at_board) joined += d;
    EXPECT_TRUE(joined == ReadFile(in)) << "the board got something else than the file";

    // The board sends it all back: it lands in the queue and is saved whole.
    for (const std::string& d : at_board) board.Send(d);
    ReceiveGoal goal;
    goal.bytes = 50 * 100 + 17;
    const ReceiveResult got = session.Receive(goal, CliClock::now() + 30s);
    EXPECT_TRUE(got.goal_reached);
    EXPECT_EQ(got.datagrams, 51u);
    std::string why;
    ASSERT_TRUE(session.Save((dir_ / "queue.bin").string(), false, CliClock::now() + 30s, why)) << why;
    EXPECT_TRUE(ReadFile(dir_ / "queue.bin") == ReadFile(in)) << "the saved queue differs from the file sent";
}

// Standard error, written to a file while the object lives (the progress bar
// is drawn there); restored also when the test fails.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    // Restores standard error; what was written meanwhile.
    std::string Stop() {
        Restore();
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_;
    int saved_ = -1;
};

// A send or a receive that reached its end leaves the bar full on its line,
// whatever its last redraw (every 100 ms) caught, and a failed one leaves none.
TEST_F(CliLinkSession, TheBarOfAFinishedRunEndsAtOneHundredPercent) {
    const auto in = WriteFile(50 * 100 + 17);  // 51 datagrams
    StderrCapture capture(dir_ / "stderr.txt");
    TerminalOutput bar(/*log=*/false, /*progress=*/true);
    {
        LinkSession session(settings_, bar);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        LoopbackBoard board(settings_.udp_port());
        ASSERT_TRUE(board.bound());
        ASSERT_TRUE(session.SendFile(in, CliClock::now() + 30s, SendCancel{}).sent());
        const std::vector<std::string> at_board = board.Receive(51);
        ASSERT_EQ(at_board.size(), 51u);
        for (const std::string& d : at_board) board.Send(d);
        ReceiveGoal goal;
        goal.bytes = 50 * 100 + 17;
        ASSERT_TRUE(session.Receive(goal, CliClock::now() + 30s).goal_reached);
        // Nothing more comes: this one ends at its deadline, short of its goal.
        goal.bytes = 1'000'000;
        EXPECT_FALSE(session.Receive(goal, CliClock::now() + 300ms).goal_reached);
    }
    const std::string err = capture.Stop();
    const std::string sent_bar = "\r\033[K" + ProgressBarText(100, "sent") + "\n";
    const std::string received_bar = "\r\033[K" + ProgressBarText(100, "5017/5017 bytes") + "\n";
    const std::size_t sent_at = err.find(sent_bar);
    ASSERT_NE(sent_at, std::string::npos) << "the send's bar did not end full: " << err;
    const std::size_t received_at = err.find(received_bar, sent_at);
    ASSERT_NE(received_at, std::string::npos) << "the receive's bar did not end full: " << err;
    // The short receive's bar is drawn, then removed: the output ends on a clean line.
    const std::string rest = err.substr(received_at + received_bar.size());
    ASSERT_NE(rest.find("/1000000 bytes"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 4), "\r\033[K") << "the unfinished bar was left behind";
    EXPECT_EQ(rest.find('\n'), std::string::npos) << "an unfinished bar was left on a line of its own";
}

// A target that is this PC itself: its own datagrams come back, and none of
// them may pass for a board's (no answer to its CONNECT, nothing queued).
TEST_F(CliLinkSession, ATargetThatIsThisPcIsNoBoard) {
    settings_.target_ip = "127.0.0.1";
    for (const bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "reliable" : "plain");
        settings_.secure_mode = reliable;
        LinkSession session(settings_, out_);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        if (reliable) {
            EXPECT_FALSE(session.Connect(CliClock::now() + 500ms)) << "the PC's own CONNECT was taken for an answer";
            continue;
        }
        const auto in = WriteFile(1000);
        EXPECT_TRUE(session.SendFile(in, CliClock::now() + 30s, SendCancel{}).sent());
        ReceiveGoal goal;
        goal.datagrams = 1;
        EXPECT_FALSE(session.Receive(goal, CliClock::now() + 500ms).goal_reached);
        EXPECT_EQ(session.queue_fill().datagrams, 0u) << "the PC's own datagrams were queued";
    }
}

struct CancelCase {
    const char* name;
    SendCancel cancel;
    std::chrono::milliseconds deadline;
    bool cancelled;
    bool timed_out;
};

TEST_F(CliLinkSession, ACancelOrTheDeadlineStopsASlowSend) {
    // 200 datagrams with 10 ms after each: two seconds if nothing stops it.
    settings_.packet_delay = 10;
    SendCancel after_datagrams;
    after_datagrams.after_datagrams = 3;
    SendCancel after_time;
    after_time.after = 100ms;
    SendCancel too_late;
    too_late.after = 60s;
    const std::vector<CancelCase> cases{
        {"after 3 datagrams", after_datagrams, 30s, true, false},
        {"after 100 ms", after_time, 30s, true, false},
        // The cancel is pressed at the deadline, and the run's time is up.
        {"the deadline comes first", too_late, 100ms, true, true},
        {"no cancel, the deadline", SendCancel{}, 100ms, false, true},
    };
    const auto in = WriteFile(200 * 100);
    LinkSessionOptions counting;
    counting.count_file_datagrams = true;
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSession session(settings_, out_, counting);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        SendCancel cancel = c.cancel;
        int told = 0;
        std::uint64_t told_datagrams = 0;
        cancel.on_cancel = [&](std::uint64_t datagrams, CliClock::duration) {
            ++told;
            told_datagrams = datagrams;
        };
        const SendResult r = session.SendFile(in, CliClock::now() + c.deadline, cancel);
        EXPECT_FALSE(r.sent());
        EXPECT_EQ(r.cancelled, c.cancelled);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(told, c.cancelled ? 1 : 0);
        if (c.cancelled && !c.timed_out) {
            EXPECT_TRUE(r.cancel_reported());
        }
        if (c.cancel.after_datagrams) {
            EXPECT_GE(told_datagrams, *c.cancel.after_datagrams);
        }
        // Well short of the file: the sender stopped when told, not at its end.
        EXPECT_LT(session.datagrams_sent(), 100u);
    }
}

// The text command in reliable mode waits for the text's own end: the
// board's ACK, or at once the reason no ACK can come, never the deadline then.
TEST_F(CliLinkSession, AReliableTextEndsWithItsAckOrTheReasonNoneCanCome) {
    settings_.secure_mode = true;
    const auto header = [](std::uint8_t type, std::uint16_t seq) {
        return std::string{static_cast<char>(type), 0, static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF)};
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string& text)> answer;  // the board's answer to the text's DATA
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        {"Acknowledged", [&](const std::string&) { return header(wire::ACK, 0); }, true, ""},
        {"AcknowledgedBySendSeq", [&](const std::string&) { return header(wire::RESEND, 1); }, true, ""},
        {"BoardDisconnects", [&](const std::string&) { return header(wire::DISCONNECT, 0); }, false,
         "board-disconnected"},
        {"BoardConnectsAgain", [&](const std::string&) { return header(wire::CONNECT, 0); }, false,
         "board-reconnected"},
        {"BoardEchoes", [](const std::string& text) { return text; }, false, "board-echoes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackBoard board(settings_.port.load());
        ASSERT_TRUE(board.bound());
        LinkSession session(settings_, out_);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        std::thread board_thread([&] {
            if (board.Receive(1).empty()) return;  // the CONNECT
            board.Send(header(wire::CONNECT, 0));
            const std::vector<std::string> text = board.Receive(1);
            if (!text.empty()) board.Send(c.answer(text[0]));
        });
        const bool connected = session.Connect(CliClock::now() + 30s);
        std::string reason;
        // Only a hung test meets this deadline: every case ends before it.
        const bool ok = connected && session.SendText("ahoj", 0, CliClock::now() + 30s, reason);
        board_thread.join();
        ASSERT_TRUE(connected);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(reason, c.reason);
    }
}

// A board that announced the extensions reports what it stored of the file:
// all of it is a sent file; fewer bytes end the send with its own reason and
// the board's count in the line.
TEST_F(CliLinkSession, ABoardsEndReportDecidesTheSend) {
    settings_.secure_mode = true;
    settings_.packet_length = 104;  // 100 payload bytes: packets of 100, 100 and 50
    const auto in = WriteFile(250);
    struct Case {
        const char* name;
        std::uint64_t stored;
        bool ok;
        const char* reason;
        const char* line;
    };
    const Case cases[] = {
        {"EveryByte", 250, true, "", ""},
        {"ShortWrite", 200, false, "board-short-write", "FPGA uložilo jen 200 z 250 bajtů souboru."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackBoard board(settings_.port.load());
        ASSERT_TRUE(board.bound());
        LinkSession session(settings_, out_);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        std::string last_flag;
        std::thread board_thread([&] {
            const std::vector<std::string> request = board.Receive(1);
            if (request.empty()) return;
            std::string answer(4 + BK_EXT_BLOCK_BYTES, '\0');
            answer[0] = static_cast<char>(wire::CONNECT);
            answer[1] = static_cast<char>(wire::FLAG_PC_CONTROL);
            const bk_ext_block b{BK_EXT_VERSION, BK_EXT_ANSWER, 9, 0, 0, 1500, 0};
            bk_ext_encode_block(reinterpret_cast<std::uint8_t*>(answer.data()) + 4, &b);
            board.Send(answer);
            // The accept, then the file's three DATA; a repeat of the request
            // (on a slow machine) gets the same answer.
            std::vector<std::string> data;
            while (data.size() < 3) {
                const std::vector<std::string> got = board.Receive(1);
                if (got.empty()) return;
                if (got[0][0] == static_cast<char>(wire::DATA)) data.push_back(got[0]);
                if (got[0][0] == static_cast<char>(wire::CONNECT) && got[0].size() == 4) board.Send(answer);
            }
            last_flag = std::to_string(static_cast<int>(data[2][1]));
            std::string ack(4 + BK_EXT_REPORT_BYTES, '\0');
            ack[0] = static_cast<char>(wire::ACK);
            ack[3] = 2;
            bk_ext_encode_report(reinterpret_cast<std::uint8_t*>(ack.data()) + 4, BK_EXT_REPORT_ALL, c.stored);
            board.Send(ack);
        });
        // Only a hung test meets these deadlines.
        const bool connected = session.Connect(CliClock::now() + 30s);
        std::string reason;
        const bool ok = connected && session.SendFile(in, CliClock::now() + 30s, reason);
        board_thread.join();
        ASSERT_TRUE(connected);
        EXPECT_EQ(last_flag, "3");
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(reason, c.reason);
        if (!c.ok) {
            EXPECT_EQ(session.FailureText(), c.line);
        }
    }
}

TEST_F(CliLinkSession, TheToolsSendReportsATimeoutAsSuch) {
    settings_.packet_delay = 10;
    const auto in = WriteFile(200 * 100);
    LinkSession session(settings_, out_);
    std::string error;
    bool unresolved = false;
    ASSERT_TRUE(session.Open(error, unresolved)) << error;
    std::string reason;
    EXPECT_FALSE(session.SendFile(in, CliClock::now() + 100ms, reason));
    EXPECT_EQ(reason, "timeout");
}

// A board that connects again after its data, in the middle of a receive into
// a file: the receive ends at once (no further datagram has to wake it), the
// file holds the old connection's bytes only, and the new connection's data
// stays out of it, also when it was queued before the receive took the old.
TEST_F(CliLinkSession, AReceiveIntoAFileStopsWhereTheBoardConnectedAgain) {
    settings_.secure_mode = true;
    const auto datagram = [](std::uint8_t type, std::uint8_t flag, std::uint16_t seq, const std::string& payload) {
        std::string d{static_cast<char>(type), static_cast<char>(flag), static_cast<char>(seq >> 8),
                      static_cast<char>(seq & 0xFF)};
        return d + payload;
    };
    for (const bool queued_first : {false, true}) {
        SCOPED_TRACE(queued_first ? "the new connection's data queued before the receive starts"
                                  : "the receive waiting when the board connects again");
        LinkSession session(settings_, out_);
        std::string error;
        bool unresolved = false;
        ASSERT_TRUE(session.Open(error, unresolved)) << error;
        LoopbackBoard board(settings_.udp_port());
        ASSERT_TRUE(board.bound());
        board.Send(datagram(wire::CONNECT, 0, 0, ""));
        ASSERT_EQ(board.Receive(1).size(), 1u) << "no answer to the board's CONNECT";
        board.Send(datagram(wire::DATA, 1, 0, "abc"));
        ASSERT_EQ(board.Receive(1), std::vector<std::string>{datagram(wire::ACK, 0, 0, "")});
        const auto path = dir_ / (queued_first ? "b.bin" : "a.bin");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ReceiveGoal goal;
        goal.bytes = 6;
        ReceiveResult got;
        if (queued_first) {
            board.Send(datagram(wire::CONNECT, 0, 0, ""));
            board.Send(datagram(wire::DATA, 1, 0, "xyz"));
            ASSERT_EQ(board.Receive(1), std::vector<std::string>{datagram(wire::ACK, 0, 0, "")});
            got = session.ReceiveInto(goal, fd, false, CliClock::now() + 60s);
        } else {
            std::thread restart([&] { board.Send(datagram(wire::CONNECT, 0, 0, "")); });
            got = session.ReceiveInto(goal, fd, false, CliClock::now() + 60s);
            restart.join();
        }
        ::close(fd);
        ASSERT_TRUE(got.board_reconnected);
        EXPECT_EQ(got.board_reconnected->bytes_before, 3u);
        EXPECT_FALSE(got.goal_reached);
        EXPECT_EQ(got.bytes, 3u);
        EXPECT_EQ(ReadFile(path), "abc");
        session.Shutdown();
    }
}

// The pause before an unanswered CONNECT or DISCONNECT goes again: 250 ms,
// a quarter of a shorter reply time-out, never under 100 ms (no time-out: 250 ms).
TEST(RequestRepeatInterval, IsAQuarterOfAShortReplyTimeoutBetweenItsBounds) {
    const struct {
        double reply_timeout_s;
        std::chrono::milliseconds expected;
    } cases[] = {{0, 250ms},   {-1, 250ms},  {5, 250ms},   {1, 250ms},    {1e12, 250ms},
                 {0.8, 200ms}, {0.4, 100ms}, {0.2, 100ms}, {0.001, 100ms}};
    for (const auto& c : cases) {
        EXPECT_EQ(RequestRepeatInterval(c.reply_timeout_s), c.expected) << c.reply_timeout_s;
    }
}

}  // namespace
