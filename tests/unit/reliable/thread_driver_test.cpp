// The program's threads are thin drivers of the link: a scripted board run
// once against the real Receiver and ReliableFileSender over a loopback
// socket, and once against the simulator's PcThreads fed the same datagrams
// at the same points, must make the PC send the same datagrams, byte for
// byte, and report the same history and outcome. The board only speaks once
// the PC has sent what it waits for, and the user only acts once the PC has
// reported what came before, so the threads' output does not depend on their
// timing. No history line is left out of the comparison: the receiver's own
// lines about the socket (our own datagrams, a stranger, an unresolved target)
// cannot arise with the board at the target's address, and the application's
// lines (a text sent) are not the link's; only the file's name and the elapsed
// time, which the simulator does not have, are not compared.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "link_test_util.h"
#include "pc_threads.h"
#include "reliable/receiver.h"
#include "reliable/reliable_file_sender.h"
#include "socket/udp_endpoint.h"

namespace {

using namespace linktest;

Bytes FileBytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 37 + 11) % 253);
    return b;
}

// One point of a script: the board sends a datagram, or the user presses a
// button; then the PC has sent `pc_sent` datagrams in all.
struct Step {
    enum class Act { kBoard, kConnect, kDisconnect, kText, kStartFile, kCancel };
    Act act;
    Bytes datagram;  // kBoard: what the board sends; kText: the text
    std::size_t pc_sent;
};

Step Board(Bytes datagram, std::size_t pc_sent) { return {Step::Act::kBoard, std::move(datagram), pc_sent}; }
Step User(Step::Act act, std::size_t pc_sent, Bytes text = {}) { return {act, std::move(text), pc_sent}; }

struct Script {
    const char* name;
    std::int32_t packet_length;
    std::int32_t buffer_size;
    std::int32_t block_size;
    std::size_t file_size;
    std::vector<Step> steps;
    // Of the file, when the script starts one.
    std::optional<TransferOutcome> outcome;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// What a history line says that both drivers know: not the file's name (the
// simulator has no path) nor the elapsed time (the threads read a clock).
using Line = std::tuple<EventKind, std::int64_t, std::int64_t>;
std::vector<Line> Lines(const std::vector<Event>& events) {
    std::vector<Line> out;
    for (const Event& e : events) out.emplace_back(e.kind, e.code, e.count);
    return out;
}

// What a driver produced.
struct Output {
    std::vector<Bytes> sent;
    std::vector<Event> history;
    std::optional<TransferOutcome> outcome;
    // After each step: the datagrams sent and history lines reported so far.
    std::vector<std::size_t> sent_after;
    std::vector<std::size_t> lines_after;
};

void ApplySettings(Settings& s, const Script& script) {
    s.secure_mode = true;
    s.packet_length = script.packet_length;
    s.buffer_size = script.buffer_size;
    s.block_size = script.block_size;
    s.queue_size = 100;
}

// The simulator's PC: each step, then the file sender until it sleeps.
Output RunSimulator(const Script& script, const Bytes& file) {
    Settings settings;
    ApplySettings(settings, script);
    RecordingSink sink;
    sim::PcThreads pc(settings, sink, Ip("127.0.0.1"));
    Output run;
    for (const Step& step : script.steps) {
        switch (step.act) {
            case Step::Act::kBoard:
                pc.Receive(std::vector<Bytes>{step.datagram});
                break;
            case Step::Act::kConnect:
                pc.Connect();
                break;
            case Step::Act::kDisconnect:
                pc.Disconnect();
                break;
            case Step::Act::kText:
                pc.SendText(step.datagram);
                break;
            case Step::Act::kStartFile:
                pc.StartSend(file);
                break;
            case Step::Act::kCancel:
                pc.Cancel(false);
                break;
        }
        while (pc.PollSender()) pc.StepSender();
        run.sent_after.push_back(sink.count());
        run.lines_after.push_back(pc.history().size());
    }
    run.sent = sink.sent();
    run.history = pc.history();
    if (!pc.sending()) run.outcome = pc.outcome();
    return run;
}

// The program's threads on a loopback socket, answering through a recorder;
// everything they own goes when this does, also when the test fails.
class Threads {
public:
    explicit Threads(const Script& script) {
        ApplySettings(settings_, script);
        settings_.port = FreeUdpPort();
        settings_.target_ip = "127.0.0.1";
        opened_ = endpoint_.Open(settings_).ok() && board_.bound();
        if (!opened_) return;
        receiver_ = std::make_unique<Receiver>(log_.env(), settings_, endpoint_, sink_, link_);
        receiver_->Start();
    }
    ~Threads() {
        sender_.reset();
        if (receiver_) receiver_->Stop();
        endpoint_.CloseAll();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    bool opened() const { return opened_; }

    // Each step once the one before has settled as it did in `expected`.
    void Play(const Script& script, const std::string& path, const Output& expected, Output& run) {
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = script.steps[i];
            switch (step.act) {
                case Step::Act::kBoard:
                    ASSERT_TRUE(board_.SendTo(endpoint_.port(), step.datagram));
                    break;
                case Step::Act::kConnect:
                    link_.RequestConnection(sink_);
                    sink_.FlushDeferred();
                    break;
                case Step::Act::kDisconnect:
                    link_.RequestDisconnection(sink_);
                    sink_.FlushDeferred();
                    break;
                case Step::Act::kText: {
                    // As the application's text tab in reliable mode.
                    const SentText text = link_.SendText(sink_, step.datagram.data(), step.datagram.size());
                    sink_.FlushDeferred();
                    if (text.ended) log_.Add(TextEndEvent(text.id, *text.ended));
                    break;
                }
                case Step::Act::kStartFile:
                    sender_ = std::make_unique<ReliableFileSender>(log_.env(), settings_, sink_, link_, path);
                    sender_->Start(log_.on_finished());
                    break;
                case Step::Act::kCancel:
                    // As the cancel button: the connection is dropped unannounced,
                    // then the sender is asked to stop. (The scripts leave no text
                    // unacknowledged, whose end the application reports after that.)
                    for (const Event& e : link_.DropConnection()) log_.Add(e);
                    sender_->Terminate();
                    break;
            }
            ASSERT_TRUE(sink_.WaitForCount(step.pc_sent)) << "the PC never sent what the board waits for";
            ASSERT_TRUE(log_.WaitForEvents(expected.lines_after[i])) << "the PC never reported what came before";
            run.sent_after.push_back(sink_.count());
            run.lines_after.push_back(log_.events().size());
        }
        if (sender_) {
            ASSERT_TRUE(log_.WaitFinished()) << "the file sender never ended";
            sender_->Join();
            run.outcome = sender_->outcome();
        }
        // Whatever the receiver still had in hand is out once it stopped.
        receiver_->Stop();
        run.sent = sink_.sent();
        run.history = log_.events();
    }

private:
    Settings settings_;
    UdpEndpoint endpoint_;
    Link link_;
    RecordingSink sink_;
    LogRecorder log_;
    LoopbackPeer board_;
    bool opened_ = false;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<ReliableFileSender> sender_;
};

class ThreadDriverTest : public ::testing::TestWithParam<Script> {};

TEST_P(ThreadDriverTest, ThreadsAndSimulatorSendAndReportTheSame) {
    const Script& script = GetParam();
    TempDir dir;
    const Bytes file = FileBytes(script.file_size);
    const std::string path = (dir / "data.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    const Output simulated = RunSimulator(script, file);
    // The script does what it says: the board's waits are met, not passed.
    for (std::size_t i = 0; i < script.steps.size(); ++i)
        ASSERT_EQ(simulated.sent_after[i], script.steps[i].pc_sent) << "the simulator after step " << i;
    ASSERT_EQ(simulated.outcome, script.outcome);
    if (script.outcome == TransferOutcome::kSent) {
        // Each number's DATA, once: the file (these scripts send no text beside it).
        std::map<std::uint16_t, Bytes> by_seq;
        for (const Bytes& d : simulated.sent)
            if (const auto h = wire::DecodeHeader(d); h && h->type == wire::DATA)
                by_seq.emplace(h->seq, Bytes(d.begin() + wire::kHeaderSize, d.end()));
        Bytes received;
        for (const auto& [seq, payload] : by_seq) received.insert(received.end(), payload.begin(), payload.end());
        ASSERT_EQ(received, file);
    }

    Threads threads(script);
    ASSERT_TRUE(threads.opened());
    Output real;
    threads.Play(script, path, simulated, real);
    if (HasFatalFailure()) return;

    EXPECT_EQ(real.sent_after, simulated.sent_after) << "the threads sent more than the board waited for";
    EXPECT_EQ(real.lines_after, simulated.lines_after);
    EXPECT_EQ(real.sent, simulated.sent);
    EXPECT_EQ(Lines(real.history), Lines(simulated.history));
    EXPECT_EQ(real.outcome, simulated.outcome);
}

using A = Step::Act;
constexpr std::uint8_t kAnswer = 2;  // flag of a CONNECT or DISCONNECT that answers one

const std::vector<Script> kScripts = {
    // 8 packets of 5 bytes, all in a window of 10, every third flagged: the
    // board asks for 3 onwards again and acknowledges the last.
    {.name = "ResendThenAck",
     .packet_length = 9,
     .buffer_size = 10,
     .block_size = 3,
     .file_size = 38,
     .steps = {Board(Pkt(wire::CONNECT, 0, 0), 1), User(A::kStartFile, 9), Board(Pkt(wire::RESEND, 0, 3), 14),
               Board(Pkt(wire::ACK, 0, 7), 14)},
     .outcome = TransferOutcome::kSent},
    // The user connects; a text and its ACK; the board's own DATA is
    // acknowledged; a file starts and the board disconnects under it.
    {.name = "TextThenBoardDisconnectsDuringFile",
     .packet_length = 9,
     .buffer_size = 10,
     .block_size = 4,
     .file_size = 30,
     .steps = {User(A::kConnect, 1), Board(Pkt(wire::CONNECT, kAnswer, 0), 1), User(A::kText, 2, Text("ahoj")),
               Board(Pkt(wire::ACK, 0, 0), 2), Board(Pkt(wire::DATA, wire::FLAG_ACK_REQUEST, 0, Text("hi")), 3),
               User(A::kStartFile, 9), Board(Pkt(wire::DISCONNECT, 0, 1), 10)},
     .outcome = TransferOutcome::kConnectionClosed},
    // A window of 4 over 10 packets: the board acknowledges each flagged
    // packet once it holds all before it, so each window's packets are known;
    // then the user disconnects and the board answers.
    {.name = "SmallWindowAckedBlockByBlock",
     .packet_length = 8,
     .buffer_size = 4,
     .block_size = 3,
     .file_size = 37,
     .steps = {Board(Pkt(wire::CONNECT, 0, 0), 1), User(A::kStartFile, 5), Board(Pkt(wire::ACK, 0, 2), 8),
               Board(Pkt(wire::ACK, 0, 3), 9), Board(Pkt(wire::ACK, 0, 5), 11), Board(Pkt(wire::ACK, 0, 6), 11),
               Board(Pkt(wire::ACK, 0, 7), 11), Board(Pkt(wire::ACK, 0, 8), 11), Board(Pkt(wire::ACK, 0, 9), 11),
               User(A::kDisconnect, 12), Board(Pkt(wire::DISCONNECT, kAnswer, 0), 12)},
     .outcome = TransferOutcome::kSent},
    // The board restarts the connection under a file it acknowledged in
    // part: unanswered, and the transfer ends as restarted.
    {.name = "BoardReconnectsDuringFile",
     .packet_length = 9,
     .buffer_size = 10,
     .block_size = 2,
     .file_size = 25,
     .steps = {Board(Pkt(wire::CONNECT, 0, 0), 1), User(A::kStartFile, 6), Board(Pkt(wire::ACK, 0, 1), 6),
               Board(Pkt(wire::CONNECT, 0, 0), 6)},
     .outcome = TransferOutcome::kBoardReconnected},
    // The board repeats its CONNECT before it acknowledged anything: the PC
    // numbers the file's packets afresh and sends them all again at once.
    {.name = "BoardRepeatsConnectBeforeAnyAck",
     .packet_length = 9,
     .buffer_size = 10,
     .block_size = 2,
     .file_size = 25,
     .steps = {Board(Pkt(wire::CONNECT, 0, 0), 1), User(A::kStartFile, 6), Board(Pkt(wire::CONNECT, 0, 0), 11),
               Board(Pkt(wire::ACK, 0, 4), 11)},
     .outcome = TransferOutcome::kSent},
    // The user cancels while the sender waits for room with packets read
    // ahead: none of them goes, and the board's late ACK finds no connection.
    {.name = "UserCancelsWhileTheWindowIsFull",
     .packet_length = 9,
     .buffer_size = 2,
     .block_size = 5,
     .file_size = 40,
     .steps = {Board(Pkt(wire::CONNECT, 0, 0), 1), User(A::kStartFile, 3), User(A::kCancel, 3),
               Board(Pkt(wire::ACK, 0, 1), 3)},
     .outcome = TransferOutcome::kCancelled},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ThreadDriverTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

}  // namespace
