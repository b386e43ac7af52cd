// The reliable file sender against a recording sink, with the test playing the
// board: it answers through the link's receiver step, as Receiver would.
#include "reliable/reliable_file_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "../socket/loopback_receive.h"
#include "app/event_text.h"
#include "bk_ext.h"
#include "link_test_util.h"
#include "reliable/reliable_transfer.h"

namespace {

using namespace linktest;
namespace fs = std::filesystem;

const std::uint32_t kBoard = Ip("10.203.0.2");

Bytes FileBytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    return b;
}

wire::Header HeaderOf(const Bytes& d) { return *wire::DecodeHeader(d); }

constexpr EngineSettings kSecure{true, 100};

// The board's datagram, handled as the receiver handles it: the link's step
// sends the answers and the staged packets the freed room takes, then wakes
// the sender; the events go to `log`, which the sender shares.
BatchReport Board(Link& link, DatagramSink& sink, const Bytes& datagram, LogRecorder* log = nullptr) {
    return HandleAsReceiver(link, kSecure, kBoard, sink, {datagram}, log);
}

Event Sending(const std::string& path) {
    Event e;
    e.kind = EventKind::kSendingFile;
    e.text = path;
    return e;
}
// The success line of a file of `size` bytes sent in the test's 2500 ms.
Event Sent(std::int64_t size, std::int64_t elapsed_ms = 2500) {
    Event e;
    e.kind = EventKind::kFileSent;
    e.count = size;
    e.elapsed_ms = elapsed_ms;
    return e;
}
Event Kind(EventKind kind, std::int64_t count = 0) {
    Event e;
    e.kind = kind;
    e.count = count;
    return e;
}
const Event kSendFailed = Kind(EventKind::kSendFailed);

Bytes PayloadOf(const Bytes& d) { return Bytes(d.begin() + wire::kHeaderSize, d.end()); }

class ReliableFileSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.secure_mode = true;
        settings.packet_length = 9;  // 5 payload bytes a packet
        settings.buffer_size = 10;
        settings.block_size = 5;
        SetConnected(link, true);
    }
    void TearDown() override { sender.reset(); }

    std::string WriteFile(const Bytes& content) {
        const fs::path p = dir / "data.bin";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p.string();
    }

    void Start(const std::string& path) {
        sender = std::make_unique<ReliableFileSender>(log.env(), settings, sink, link, path, [this] {
            const std::size_t i = tick_calls++;
            return SteadyTime{} + ticks[std::min(i, ticks.size() - 1)];
        });
        sender->Start(log.on_finished());
    }

    // The board's datagram, handled as the receiver handles it; its event
    // goes to the sender's log, as both share the window's history.
    void Feed(const Bytes& datagram) { Board(link, sink, datagram, &log); }

    void Finish() {
        ASSERT_TRUE(log.WaitFinished()) << "the sender never ended";
        sender->Join();
    }

    // The Cancel button (Application::CancelSend): the connection is dropped
    // without telling the board, and the sender is asked to stop.
    void CancelTransfer() {
        link.DropConnection();
        sender->Terminate();
    }

    Settings settings;
    Link link;
    RecordingSink sink;
    LogRecorder log;
    TempDir dir;
    std::vector<Millis> ticks{Millis(1000), Millis(3500)};  // the clock at the start and at the end
    std::atomic<std::size_t> tick_calls{0};
    std::unique_ptr<ReliableFileSender> sender;
};

TEST_F(ReliableFileSenderTest, TwelvePacketsFillTheWindowAndFlagEveryFifthAndTheLast) {
    const Bytes content = FileBytes(60);
    const std::string path = WriteFile(content);
    std::size_t most_unacked = 0;
    std::size_t sent_without_record = 0;
    // Runs with the link held, in the same hold that stamped and recorded the
    // packet: an ACK for it can never find it missing.
    const LinkCore& held = HeldCore(link);
    sink.on_send = [&](const Bytes& d) {
        most_unacked = std::max(most_unacked, held.unacked_list.size());
        const bool recorded = std::any_of(held.unacked_list.begin(), held.unacked_list.end(), [&](const SentPacket& r) {
            return Bytes(r.data.begin(), r.data.begin() + r.length) == d;
        });
        if (!recorded) ++sent_without_record;
    };
    Start(path);

    ASSERT_TRUE(sink.WaitForCount(10));
    Feed(Pkt(wire::ACK, 0, 9));
    ASSERT_TRUE(sink.WaitForCount(12));
    Feed(Pkt(wire::ACK, 0, 11));
    Finish();

    const std::vector<Bytes> sent = sink.sent();
    ASSERT_EQ(sent.size(), 12u);
    Bytes received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const wire::Header h = HeaderOf(sent[i]);
        EXPECT_EQ(h.type, wire::DATA);
        EXPECT_EQ(h.seq, i);
        EXPECT_EQ(h.flag, (i == 4 || i == 9 || i == 11) ? 1 : 0);
        const Bytes p = PayloadOf(sent[i]);
        received.insert(received.end(), p.begin(), p.end());
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(most_unacked, 10u) << "the window of 10 must fill and never overflow";
    EXPECT_EQ(sent_without_record, 0u) << "a packet left before its record existed";
    EXPECT_EQ(Snap(link).send_seq, 12);
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), Sent(60)}));
    EXPECT_EQ(sender->outcome(), TransferOutcome::kSent);
    EXPECT_EQ(sender->bytes_sent(), 60);
    EXPECT_EQ(sender->file_size(), 60);
    EXPECT_EQ(sender->GetProgress(), 100);
}

struct ChunkCase {
    const char* name;
    std::int32_t packet_length;
    std::int32_t block_size;
    std::int32_t buffer_size;
    std::size_t file_size;
    std::vector<std::size_t> payload_sizes;
    std::vector<std::uint8_t> flags;
    // What the connection's board announced it takes (0: nothing), and
    // whether the connection uses the extensions at all.
    std::size_t board_max_datagram = 0;
    bool extensions_in_use = true;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ReliableFileSenderChunking : public ReliableFileSenderTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ReliableFileSenderChunking, CutsTheFileAndFlagsBlocks) {
    const ChunkCase& c = GetParam();
    settings.packet_length = c.packet_length;
    settings.block_size = c.block_size;
    settings.buffer_size = c.buffer_size;
    if (c.board_max_datagram != 0)
        link.Inspect([&](LinkCore& core) {
            core.extensions.in_use = c.extensions_in_use;
            core.extensions.board_max_datagram = c.board_max_datagram;
        });
    const Bytes content = FileBytes(c.file_size);
    const std::string path = WriteFile(content);
    Start(path);

    const std::size_t n = c.payload_sizes.size();
    ASSERT_TRUE(sink.WaitForCount(n));
    Bytes ack = Pkt(wire::ACK, 0, static_cast<std::uint16_t>(n - 1));
    // With the extensions in use the file's last DATA asks for the board's
    // end report (flag 3), and the ACK carries it.
    if (c.board_max_datagram != 0 && c.extensions_in_use) {
        ack.resize(wire::kHeaderSize + BK_EXT_REPORT_BYTES);
        bk_ext_encode_report(ack.data() + wire::kHeaderSize, BK_EXT_REPORT_ALL, c.file_size);
    }
    Feed(ack);
    Finish();

    const std::vector<Bytes> sent = sink.sent();
    ASSERT_EQ(sent.size(), n) << "no empty packet may follow the last one";
    Bytes received;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(HeaderOf(sent[i]).seq, i);
        EXPECT_EQ(HeaderOf(sent[i]).flag, c.flags[i]);
        EXPECT_EQ(PayloadOf(sent[i]).size(), c.payload_sizes[i]);
        const Bytes p = PayloadOf(sent[i]);
        received.insert(received.end(), p.begin(), p.end());
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(log.events().back(), Sent(static_cast<std::int64_t>(c.file_size)));
}

INSTANTIATE_TEST_SUITE_P(
    ReliableFileSender, ReliableFileSenderChunking,
    ::testing::Values(
        ChunkCase{"BlockSize1FlagsEveryPacket", 9, 1, 100, 17, {5, 5, 5, 2}, {1, 1, 1, 1}},
        ChunkCase{"BlockSize0FlagsOnlyTheLast", 9, 0, 100, 17, {5, 5, 5, 2}, {0, 0, 0, 1}},
        ChunkCase{"ExactMultipleSendsNoEmptyPacket", 9, 100, 100, 15, {5, 5, 5}, {0, 0, 1}},
        ChunkCase{"BlocksOfThree", 9, 3, 100, 35, {5, 5, 5, 5, 5, 5, 5}, {0, 0, 1, 0, 0, 1, 1}},
        ChunkCase{"SmallestPacketLengthCarriesOneByte", 5, 2, 100, 3, {1, 1, 1}, {0, 1, 1}},
        ChunkCase{"LargestPacketLengthCarries1496Bytes", 1500, 100, 100, 2993, {1496, 1496, 1}, {0, 0, 1}},
        ChunkCase{"OneAbove1500IsAJumboDatagram", 1501, 100, 100, 2995, {1497, 1497, 1}, {0, 0, 1}},
        ChunkCase{"JumboPacketLengthCarries8996Bytes", 9000, 2, 100, 3 * 8996 + 5, {8996, 8996, 8996, 5}, {0, 1, 0, 1}},
        // A board that announced its longest datagram gets none longer, jumbo or not.
        ChunkCase{"BoardsMaxCutsJumboPayloads", 9000, 100, 100, 2041, {1020, 1020, 1}, {0, 0, 3}, 1024},
        ChunkCase{"BoardsMaxCutsStandardPayloads", 1400, 100, 100, 1993, {996, 996, 1}, {0, 0, 3}, 1000},
        ChunkCase{"BoardsMaxAboveTheSettingChangesNothing", 1400, 100, 100, 2793, {1396, 1396, 1}, {0, 0, 3}, 9000},
        ChunkCase{"BoardsMaxOfTheHeaderAloneLeavesOneByte", 9, 100, 100, 3, {1, 1, 1}, {0, 0, 3}, 4},
        ChunkCase{"AMaxWithoutTheExtensionsInUseCountsForNothing",
                  1400,
                  100,
                  100,
                  2793,
                  {1396, 1396, 1},
                  {0, 0, 1},
                  1000,
                  false},
        ChunkCase{"NegativeBufferSizeIsTheLargestWindow", 9, 100, -1, 30, {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReliableFileSenderTest, EmptyFileSucceedsAtOnce) {
    ticks = {Millis(5000)};  // no time passes: 0 ms counts as 1
    const std::string path = WriteFile({});
    Start(path);
    Finish();
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), Sent(0, 0)}));
    EXPECT_EQ(EventText(log.events().back()), "Soubor odeslán za 0s. Průměrná rychlost 0kB/s.");
    EXPECT_EQ(sender->outcome(), TransferOutcome::kSent);
    EXPECT_EQ(sender->GetProgress(), 0) << "0 while the size is 0";
}

TEST_F(ReliableFileSenderTest, SendSeqWrapsFrom65535ToZero) {
    link.Inspect([](LinkCore& core) { core.send_seq = 65535; });
    Start(WriteFile(FileBytes(10)));
    ASSERT_TRUE(sink.WaitForCount(2));
    Feed(Pkt(wire::ACK, 0, 0));
    Finish();
    const std::vector<Bytes> sent = sink.sent();
    EXPECT_EQ(HeaderOf(sent[0]).seq, 65535);
    EXPECT_EQ(HeaderOf(sent[1]).seq, 0);
    EXPECT_EQ(Snap(link).send_seq, 1);
    EXPECT_EQ(log.events().back(), Sent(10));
}

// A resend request is served by the receiver while the sender waits; the run
// still ends only when the last packet is acknowledged.
TEST_F(ReliableFileSenderTest, ResendWhileWaitingThenAckCompletes) {
    settings.buffer_size = 4;
    settings.block_size = 4;
    Start(WriteFile(FileBytes(25)));  // packets 0 to 4, flag on 3 and 4
    ASSERT_TRUE(sink.WaitForCount(4));
    Feed(Pkt(wire::RESEND, 0, 2));  // 0 and 1 arrived; 2 and 3 go out again
    ASSERT_TRUE(sink.WaitForCount(6));
    Feed(Pkt(wire::ACK, 0, 3));
    ASSERT_TRUE(sink.WaitForCount(7));
    Feed(Pkt(wire::ACK, 0, 4));
    Finish();
    std::vector<std::uint16_t> seqs;
    for (const Bytes& d : sink.sent()) seqs.push_back(HeaderOf(d).seq);
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{0, 1, 2, 3, 2, 3, 4}));
    EXPECT_EQ(log.events().back(), Sent(25));
}

// A text the board never got is still the board's next number when a file
// follows it: the sender keeps its record, so the board's RESEND of it brings
// it back with the file's packets, and the file is sent only once both are
// acknowledged. (Forgetting the record left the board asking for a number the
// PC no longer held, and the transfer waited for ever; the simulator found it.)
TEST_F(ReliableFileSenderTest, ATextLostBeforeTheFileGoesAgainWithIt) {
    settings.buffer_size = 4;
    const Bytes text = Text("hi");
    ASSERT_GE(link.SendData(sink, text.data(), text.size()), 0);  // DATA 0, lost on its way
    Start(WriteFile(FileBytes(10)));                              // DATA 1 and 2
    ASSERT_TRUE(sink.WaitForCount(3));
    Feed(Pkt(wire::RESEND, 0, 0));  // the board still waits for the text
    ASSERT_TRUE(sink.WaitForCount(6));
    const std::vector<Bytes> sent = sink.sent();
    EXPECT_EQ(sent[3], sent[0]) << "the text goes again first, byte for byte";
    std::vector<std::uint16_t> seqs;
    for (const Bytes& d : sent) seqs.push_back(HeaderOf(d).seq);
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{0, 1, 2, 0, 1, 2}));
    Feed(Pkt(wire::ACK, 0, 2));
    Finish();
    EXPECT_EQ(sender->outcome(), TransferOutcome::kSent);
    EXPECT_TRUE(Snap(link).unacked.empty());
}

struct RefusedCase {
    const char* name;
    bool connected;
    bool file_exists;
    std::int32_t packet_length;
    std::vector<Event> events;
    TransferOutcome outcome;  // the first cause
    bool folder = false;      // the path names a folder
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ReliableFileSenderRefused : public ReliableFileSenderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReliableFileSenderRefused, ReportsWhyAndSendsNothing) {
    const RefusedCase& c = GetParam();
    settings.packet_length = c.packet_length;
    Load(link, {c.connected, false, false, 3, 0, {1, 2}});  // an earlier transfer's leftovers
    std::string path = c.file_exists ? WriteFile(FileBytes(10)) : (dir / "missing.bin").string();
    if (c.folder) path = dir.path().string();
    Start(path);
    Finish();
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(log.events(), c.events);
    EXPECT_EQ(sender->outcome(), c.outcome);
    EXPECT_EQ(Snap(link).unacked, (std::vector<std::uint16_t>{1, 2})) << "the board may still ask for them";
    EXPECT_EQ(Snap(link).send_seq, 3);
}

const Event kNotConnected = Kind(EventKind::kNotConnected);
const Event kCannotOpen = Kind(EventKind::kCannotOpenFile);
Event BadLength(std::int32_t length) { return Kind(EventKind::kInvalidReliablePacketLength, length); }

INSTANTIATE_TEST_SUITE_P(
    ReliableFileSender, ReliableFileSenderRefused,
    ::testing::Values(
        RefusedCase{"NotConnected", false, true, 9, {kNotConnected, kSendFailed}, TransferOutcome::kNotConnected},
        RefusedCase{"NotConnectedAndNoFile",
                    false,
                    false,
                    9,
                    {kNotConnected, kCannotOpen, kSendFailed},
                    TransferOutcome::kNotConnected},
        RefusedCase{"NoFile", true, false, 9, {kCannotOpen, kSendFailed}, TransferOutcome::kCannotOpen},
        RefusedCase{"Folder", true, false, 9, {kCannotOpen, kSendFailed}, TransferOutcome::kCannotOpen, true},
        RefusedCase{"PacketLength4", true, true, 4, {BadLength(4), kSendFailed}, TransferOutcome::kBadPacketLength},
        RefusedCase{
            "PacketLength9001", true, true, 9001, {BadLength(9001), kSendFailed}, TransferOutcome::kBadPacketLength},
        RefusedCase{
            "PacketLengthNegative", true, true, -1, {BadLength(-1), kSendFailed}, TransferOutcome::kBadPacketLength}),
    [](const auto& info) { return std::string(info.param.name); });

// With no window at all the sender must wait, not spin and not send, until cancelled.
TEST_F(ReliableFileSenderTest, BufferSizeZeroWaitsUntilCancelled) {
    settings.buffer_size = 0;
    const std::string path = WriteFile(FileBytes(10));
    Start(path);
    ASSERT_TRUE(log.WaitForEvents(1));
    CancelTransfer();
    Finish();
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), kSendFailed}));
    EXPECT_EQ(sender->outcome(), TransferOutcome::kCancelled);
    EXPECT_EQ(sender->bytes_sent(), 0) << "what was read ahead never went out";
}

TEST_F(ReliableFileSenderTest, CancelAfterTheLastPacketKeepsItsRecords) {
    settings.buffer_size = 3;
    Start(WriteFile(FileBytes(10)));
    ASSERT_TRUE(sink.WaitForCount(2));  // the whole file is out, never acknowledged
    CancelTransfer();
    Finish();
    EXPECT_EQ(Snap(link).unacked, (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(log.events().back(), kSendFailed);
    EXPECT_EQ(sender->outcome(), TransferOutcome::kCancelled);
}

// Progress counts the bytes that went out, not those read ahead: a window of
// one packet lets a third of the file out, however much of it was read.
TEST_F(ReliableFileSenderTest, ProgressCountsWhatWentOut) {
    settings.buffer_size = 1;
    settings.block_size = 0;
    Start(WriteFile(FileBytes(15)));  // three packets, all read at the start
    const auto progress_after = [&](std::size_t sent) {
        EXPECT_TRUE(sink.WaitForCount(sent));
        // Taking the link waits for the sender's hold that sent it to end.
        link.Inspect([](LinkCore&) {});
        return sender->GetProgress();
    };
    EXPECT_EQ(progress_after(1), 33);
    Feed(Pkt(wire::ACK, 0, 0));
    EXPECT_EQ(progress_after(2), 66);
    Feed(Pkt(wire::ACK, 0, 1));
    EXPECT_EQ(progress_after(3), 100);
    Feed(Pkt(wire::ACK, 0, 2));
    Finish();
    EXPECT_EQ(sender->GetProgress(), 100);
    EXPECT_EQ(sender->bytes_sent(), 15);
}

// The percent is truncated and stays exact for files past 4 GiB. The files are
// sparse: only their size counts. Once the first packet is out, the window of
// one keeps the sender waiting while the test sets how far the transfer got.
TEST_F(ReliableFileSenderTest, ProgressIsTruncatedAndExactForLargeFiles) {
    struct Case {
        std::int64_t sent, size;
        std::int32_t percent;
    };
    const Case cases[] = {
        {2, 3, 66}, {1, 3, 33}, {3, 3, 100}, {0, 10, 0}, {3LL << 30, 4LL << 30, 75}, {(5LL << 30) - 1, 5LL << 30, 99}};
    settings.buffer_size = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " of " + std::to_string(c.size));
        const fs::path path = dir / "sparse.bin";
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        fs::resize_file(path, static_cast<std::uintmax_t>(c.size));
        LogRecorder case_log;
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        ReliableFileSender s(case_log.env(), settings, case_sink, case_link, path.string());
        s.Start(case_log.on_finished());
        ASSERT_TRUE(case_sink.WaitForCount(1));
        case_link.Inspect([&](LinkCore& core) { core.staged.bytes_stamped = c.sent; });
        HandleAsReceiver(case_link, kSecure, kBoard, case_sink, {});  // every batch publishes the progress
        EXPECT_EQ(s.GetProgress(), c.percent);
        EXPECT_EQ(s.file_size(), c.size);
        s.Terminate();
        ASSERT_TRUE(case_log.WaitFinished());
    }
}

// How the board of the concurrent runs below misbehaves.
struct BoardFaults {
    const char* name;
    bool lose_some = false;       // the first copy of every fifth packet (never the last) is lost
    bool duplicate_acks = false;  // every ACK arrives twice
    bool repeat_old_ack = false;  // after each RESEND the board's first ACK arrives again, late
    bool reorder_acks = false;    // each ACK arrives after the next datagram the board sends
};

void PrintTo(const BoardFaults& f, std::ostream* os) { *os << f.name; }

class ReliableFileSenderConcurrent : public ReliableFileSenderTest,
                                     public ::testing::WithParamInterface<BoardFaults> {};

// The sender and a board run at once: the board answers in-order flagged
// packets with ACK and a gap with RESEND of its next expected number, through
// the receiver's engine. Whatever happens to the acknowledgements, every byte
// must arrive once, in order, before the sender reports success.
TEST_P(ReliableFileSenderConcurrent, EveryByteArrivesOnceInOrderBeforeSuccess) {
    const BoardFaults faults = GetParam();
    settings.packet_length = 100;  // 96 payload bytes
    settings.buffer_size = 8;
    settings.block_size = 4;
    const Bytes content = FileBytes(96 * 300 + 41);
    const std::uint16_t last_seq = 300;
    const std::string path = WriteFile(content);

    std::atomic<bool> stop{false};
    Bytes received;
    std::size_t resends_asked = 0;
    std::thread board([&] {
        std::uint16_t expected = 0;
        std::set<std::uint16_t> seen;
        std::optional<Bytes> first_ack;
        std::optional<Bytes> held_ack;
        auto answer = [&](const Bytes& d) {
            if (faults.reorder_acks && d[0] == wire::ACK && !held_ack) {
                held_ack = d;
                return;
            }
            Feed(d);
            if (held_ack) {
                Feed(*held_ack);
                held_ack.reset();
            }
        };
        Bytes d;
        while (sink.Take(d, [&] { return stop.load(); })) {
            const wire::Header h = HeaderOf(d);
            if (h.type != wire::DATA) continue;
            const bool first_copy = seen.insert(h.seq).second;
            if (faults.lose_some && first_copy && h.seq % 5 == 2 && h.seq != last_seq) continue;
            if (h.seq == expected) {
                const Bytes p = PayloadOf(d);
                received.insert(received.end(), p.begin(), p.end());
                ++expected;
                if (h.flag == wire::FLAG_ACK_REQUEST) {
                    const Bytes ack = Pkt(wire::ACK, 0, h.seq);
                    if (!first_ack) first_ack = ack;
                    answer(ack);
                    if (faults.duplicate_acks) answer(ack);
                }
                // The last ACK must not wait behind a datagram that never comes.
                if (h.seq == last_seq && held_ack) {
                    Feed(*held_ack);
                    held_ack.reset();
                }
            } else if (static_cast<std::uint16_t>(h.seq - expected) < 0x8000) {
                ++resends_asked;
                answer(Pkt(wire::RESEND, 0, expected));
                if (faults.repeat_old_ack && first_ack) answer(*first_ack);
            }
        }
    });
    Start(path);
    const bool finished = log.WaitFinished();
    stop = true;
    sink.Wake();
    board.join();
    ASSERT_TRUE(finished) << "the transfer stalled";
    sender->Join();

    EXPECT_EQ(received, content);
    if (faults.lose_some) {
        EXPECT_GT(resends_asked, 0u);
    }
    EXPECT_EQ(log.events().back(), Sent(static_cast<std::int64_t>(content.size())));
}

INSTANTIATE_TEST_SUITE_P(ReliableFileSender, ReliableFileSenderConcurrent,
                         ::testing::Values(BoardFaults{"LosesPackets", true},
                                           BoardFaults{"LosesPacketsAndDuplicatesAcks", true, true},
                                           BoardFaults{"LosesPacketsAndRepeatsAnOldAck", true, false, true},
                                           BoardFaults{"LosesPacketsAndReordersAcks", true, false, false, true},
                                           BoardFaults{"DuplicatesAndReordersAcks", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The packet that fills the window asks for an ACK, so a block longer than the
// window (or none at all) cannot leave the sender waiting for an ACK nobody
// asked for. The board acknowledges flagged packets only.
TEST_F(ReliableFileSenderTest, ThePacketThatFillsTheWindowAsksForAnAck) {
    struct Case {
        const char* name;
        std::int32_t buffer_size;
        std::int32_t block_size;
        std::vector<std::uint8_t> flags;  // one per 5-byte packet
    };
    const Case cases[] = {
        {"block longer than the window", 3, 100, {0, 0, 1, 0, 0, 1, 1}},
        {"no blocks", 3, 0, {0, 0, 1, 0, 0, 1, 1}},
        {"window of one", 1, 5, {1, 1, 1, 1}},
        {"block as long as the window", 3, 3, {0, 0, 1, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        LogRecorder case_log;
        settings.buffer_size = c.buffer_size;
        settings.block_size = c.block_size;
        const std::string path = WriteFile(FileBytes(5 * c.flags.size()));
        std::atomic<bool> stop{false};
        std::thread board([&] {
            Bytes d;
            while (case_sink.Take(d, [&] { return stop.load(); })) {
                const wire::Header h = HeaderOf(d);
                if (h.type != wire::DATA || h.flag != wire::FLAG_ACK_REQUEST) continue;
                Board(case_link, case_sink, Pkt(wire::ACK, 0, h.seq));
            }
        });
        auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, case_sink, case_link, path);
        s->Start(case_log.on_finished());
        const bool finished = case_log.WaitFinished();
        stop = true;
        case_sink.Wake();
        board.join();
        ASSERT_TRUE(finished) << "the transfer waits for an ACK nobody asked for";
        s.reset();
        std::vector<std::uint8_t> flags;
        for (const Bytes& d : case_sink.sent()) flags.push_back(HeaderOf(d).flag);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(case_log.kinds().back(), EventKind::kFileSent);
    }
}

// Numbers must not repeat inside the window: whatever buffer_size says, at most
// half the sequence space is unacknowledged, and the packet that fills it asks
// for the ACK.
TEST_F(ReliableFileSenderTest, TheWindowNeverExceedsHalfTheSequenceSpace) {
    for (const std::int32_t buffer_size : {40000, -1}) {
        SCOPED_TRACE("buffer_size " + std::to_string(buffer_size));
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        LogRecorder case_log;
        settings.packet_length = 5;  // one byte a packet
        settings.block_size = 0;
        settings.buffer_size = buffer_size;
        constexpr std::size_t kPackets = kMaxWindowPackets + 2;
        const std::string path = WriteFile(FileBytes(kPackets));
        std::size_t most_unacked = 0;
        // Runs with the link held, after the records of its batch are appended.
        const LinkCore& held = HeldCore(case_link);
        case_sink.on_send = [&](const Bytes&) { most_unacked = std::max(most_unacked, held.unacked_list.size()); };
        auto ack = [&](std::uint16_t seq) { Board(case_link, case_sink, Pkt(wire::ACK, 0, seq)); };
        auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, case_sink, case_link, path);
        s->Start(case_log.on_finished());
        ASSERT_TRUE(case_sink.WaitForCount(kMaxWindowPackets));
        ack(kMaxWindowPackets - 1);
        ASSERT_TRUE(case_sink.WaitForCount(kPackets));
        ack(kPackets - 1);
        ASSERT_TRUE(case_log.WaitFinished());
        s.reset();
        EXPECT_EQ(most_unacked, static_cast<std::size_t>(kMaxWindowPackets));
        const std::vector<Bytes> sent = case_sink.sent();
        ASSERT_EQ(sent.size(), kPackets);
        EXPECT_EQ(HeaderOf(sent[kMaxWindowPackets - 1]).flag, wire::FLAG_ACK_REQUEST);
        EXPECT_EQ(HeaderOf(sent[kMaxWindowPackets - 2]).flag, wire::FLAG_NONE);
        EXPECT_EQ(case_log.kinds().back(), EventKind::kFileSent);
    }
}

// A sender waiting on a window of 0 goes on as soon as the settings dialog
// applies a larger one.
TEST_F(ReliableFileSenderTest, ASettingsChangeWakesASenderWaitingForRoom) {
    settings.buffer_size = 0;
    const std::string path = WriteFile(FileBytes(10));
    Start(path);
    ASSERT_TRUE(log.WaitForEvents(1));
    settings.buffer_size = 10;
    link.WakeSender();
    ASSERT_TRUE(sink.WaitForCount(2)) << "the sender slept on";
    Feed(Pkt(wire::ACK, 0, 1));
    Finish();
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), Sent(10)}));
}

// The connection ends or restarts while the window is full: the sender stops
// at once, says why after the receiver's own line, and reports the failure.
TEST_F(ReliableFileSenderTest, ConnectionEndingOrRestartingEndsTheTransfer) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<Bytes> answer;  // what the receiver sends back
        std::vector<Event> events;
        TransferOutcome outcome;
    };
    const Case cases[] = {
        {"board disconnects",
         Pkt(wire::DISCONNECT, 0, 0),
         {Pkt(wire::DISCONNECT, 2, 0)},
         {Kind(EventKind::kDisconnectedByBoard), Kind(EventKind::kConnectionClosedDuringTransfer), kSendFailed},
         TransferOutcome::kConnectionClosed},
        {"board connects again",
         Pkt(wire::CONNECT, 0, 0),
         {},
         {Kind(EventKind::kBoardReconnectedDuringTransfer), kSendFailed},
         TransferOutcome::kBoardReconnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        LogRecorder case_log;
        settings.buffer_size = 4;
        settings.block_size = 100;
        const std::string path = WriteFile(FileBytes(50));  // 10 packets
        auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, case_sink, case_link, path);
        s->Start(case_log.on_finished());
        ASSERT_TRUE(case_sink.WaitForCount(4));
        // As if an earlier ACK had been taken: a CONNECT before any goes on renumbered (tested below).
        case_link.Inspect([](LinkCore& core) { core.transfer.acknowledged = true; });
        Board(case_link, case_sink, c.datagram, &case_log);
        ASSERT_TRUE(case_log.WaitFinished()) << "the sender went on waiting";
        EXPECT_EQ(s->outcome(), c.outcome);
        s.reset();
        std::vector<Event> expected{Sending(path)};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(case_log.events(), expected);
        const std::vector<Bytes> sent = case_sink.sent();
        ASSERT_EQ(sent.size(), 4 + c.answer.size()) << "nothing more may go out after the event";
        EXPECT_EQ(std::vector<Bytes>(sent.begin() + 4, sent.end()), c.answer);
        EXPECT_FALSE(Snap(case_link).transfer_running);
    }
}

// The board repeats its CONNECT while the window is full and nothing was
// acknowledged (its first CONNECT's answer never reached it): the PC sends the
// window again under the new numbers and the file arrives whole, once.
TEST_F(ReliableFileSenderTest, AConnectBeforeAnyAckDoesNotFailTheTransfer) {
    settings.buffer_size = 4;
    settings.block_size = 100;
    const Bytes content = FileBytes(30);  // 6 packets
    const std::string path = WriteFile(content);
    Start(path);
    ASSERT_TRUE(sink.WaitForCount(4));
    Feed(Pkt(wire::CONNECT, 0, 0));
    ASSERT_TRUE(sink.WaitForCount(8)) << "the window went out again at once";
    Feed(Pkt(wire::ACK, 0, 3));
    ASSERT_TRUE(sink.WaitForCount(10));
    Feed(Pkt(wire::ACK, 0, 5));
    Finish();
    const std::vector<Bytes> sent = sink.sent();
    ASSERT_EQ(sent.size(), 10u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[4 + i], sent[i]) << "the same datagram under the same number";
    Bytes delivered;  // what a board that took the second round from DATA 0 holds
    for (std::size_t i = 4; i < sent.size(); ++i) {
        EXPECT_EQ(HeaderOf(sent[i]).seq, i - 4);
        const Bytes p = PayloadOf(sent[i]);
        delivered.insert(delivered.end(), p.begin(), p.end());
    }
    EXPECT_EQ(delivered, content);
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), Sent(30)}));
    EXPECT_EQ(sender->outcome(), TransferOutcome::kSent);
}

// A board that disconnects right after acknowledging the last packet has the
// whole file: whichever the sender sees first, the run succeeds.
TEST_F(ReliableFileSenderTest, DisconnectRightAfterTheLastAckStillSucceeds) {
    const std::string path = WriteFile(FileBytes(10));  // two packets, the last flagged
    Start(path);
    ASSERT_TRUE(sink.WaitForCount(2));
    Feed(Pkt(wire::ACK, 0, 1));
    Feed(Pkt(wire::DISCONNECT, 0, 0));
    Finish();
    // A sender that saw the ACK first may report before the receiver's line,
    // one that saw the stop first reports after it; both have succeeded.
    const std::vector<Event> events = log.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), Sent(10)), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), kSendFailed), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), Kind(EventKind::kConnectionClosedDuringTransfer)), 0);
    EXPECT_NE(std::find(events.begin(), events.end(), Kind(EventKind::kDisconnectedByBoard)), events.end());
    EXPECT_EQ(sender->outcome(), TransferOutcome::kSent);
}

// A read error must not pass for the end of the file. /proc/self/mem is a
// regular file whose first read fails (address 0 is never mapped).
TEST_F(ReliableFileSenderTest, ReadErrorEndsTheTransferWithItsOwnLine) {
    const std::string path = "/proc/self/mem";
    Start(path);
    Finish();
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(log.events(), (std::vector<Event>{Sending(path), Kind(EventKind::kReadFailed), kSendFailed}));
    EXPECT_EQ(sender->outcome(), TransferOutcome::kReadFailed);
}

// The file as a transfer's step reads it, from memory.
class MemorySource : public PayloadSource {
public:
    explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
    std::size_t Read(std::uint8_t* out, std::size_t len) override {
        const std::size_t n = std::min(len, bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
        at_ += n;
        return n;
    }
    bool failed() const override { return false; }

private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

// The packet length is read afresh at every step, but a transfer keeps to the
// class it began in: one begun at 1500 or less never sends a jumbo datagram (a
// board the user had not meant for them would drop it), one begun above 1500
// takes every length up to 9000; and a board's announced max cuts either.
TEST(ReliableTransferSlots, ALengthChangedDuringATransferStaysWithinTheClassItBeganIn) {
    struct Case {
        const char* name;
        std::int32_t first_length;
        std::int32_t later_length;
        std::size_t board_payload_limit;
        std::size_t slot_bytes;     // the ring's, from the first length
        std::size_t first_payload;  // of the first step's packets
        std::size_t later_payload;  // after the change
    };
    const Case cases[] = {
        {"standard, raised past 1500", 1000, 9000, wire::kMaxSentPayload, 1496, 996, 1496},
        {"standard, raised to 1500", 1000, 1500, wire::kMaxSentPayload, 1496, 996, 1496},
        {"jumbo, raised further", 2000, 9000, wire::kMaxSentPayload, 8996, 1996, 8996},
        {"jumbo, lowered to a standard length", 9000, 100, wire::kMaxSentPayload, 8996, 8996, 96},
        {"jumbo within a board's 4000", 9000, 9000, 3996, 8996, 3996, 3996},
        {"standard within a board's 700", 1500, 1500, 696, 1496, 696, 696},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.packet_length = c.first_length;
        settings.buffer_size = 10;
        settings.block_size = 5;
        const Bytes content = FileBytes(4 * 9000);
        MemorySource source(content);
        ReliableTransfer transfer(settings, source, static_cast<std::int64_t>(content.size()), [](const Event&) {});
        const StagedPayloads ring = transfer.MakeRing();
        EXPECT_EQ(ring.slot_bytes, c.slot_bytes);
        EXPECT_EQ(ring.bytes.size(), ring.capacity() * c.slot_bytes);
        SenderWork work;
        work.free_slots = 1;
        work.board_payload_limit = c.board_payload_limit;
        Bytes read;
        for (const auto& [length, payload] :
             {std::pair{c.first_length, c.first_payload}, std::pair{c.later_length, c.later_payload}}) {
            settings.packet_length = length;
            ASSERT_EQ(transfer.CheckPacketLength(), std::nullopt);
            PayloadChunk chunk;
            ASSERT_EQ(transfer.Step(work, chunk), std::nullopt);
            ASSERT_EQ(chunk.lengths.size(), 1u);
            EXPECT_EQ(chunk.lengths[0], payload);
            EXPECT_EQ(chunk.stride, c.slot_bytes) << "the chunk's slots are the ring's";
            read.insert(read.end(), chunk.bytes.begin(), chunk.bytes.begin() + chunk.lengths[0]);
        }
        EXPECT_EQ(read, Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(read.size())))
            << "the reads follow each other in the file";
    }
}

// Through the program's endpoint over loopback (the endpoint's own socket
// receives what it sends): a jumbo transfer's DATA arrive whole, 9000 bytes
// each, with the kernel cutting the runs (seven to a segmented message, under
// its 64 KiB) and with offload forced off, as do standard ones beside them.
TEST_F(ReliableFileSenderTest, ThroughTheEndpointJumboDataArriveWhole) {
    struct Case {
        const char* name;
        std::int32_t packet_length;
        std::size_t file_bytes;
    };
    const Case cases[] = {
        {"9000, a short last one", 9000, 8996 * 11 + 17},
        {"9000 exactly", 9000, 8996 * 8},
        {"1501", 1501, 1497 * 10 + 1},
        {"1400", 1400, 1396 * 30 + 5},
    };
    Settings endpoint_settings;
    SetDefaultSettings(endpoint_settings);
    endpoint_settings.target_ip = "127.0.0.1";
    endpoint_settings.port = FreeUdpPort();
    UdpEndpoint endpoint;
    ASSERT_TRUE(endpoint.Open(endpoint_settings).ok());
    EndpointSink endpoint_sink(endpoint);
    for (const Case& c : cases) {
        for (const bool offload : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (offload ? ", offload" : ", offload forced off"));
            endpoint.set_segment_offload(offload);
            Link case_link;
            SetConnected(case_link, true);
            LogRecorder case_log;
            settings.packet_length = c.packet_length;
            settings.buffer_size = 64;  // the whole file in one window: every DATA leaves through the endpoint
            settings.block_size = 0;
            const Bytes content = FileBytes(c.file_bytes);
            const std::string path = WriteFile(content);
            auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, endpoint_sink, case_link, path);
            s->Start(case_log.on_finished());
            const std::size_t payload = static_cast<std::size_t>(c.packet_length) - wire::kHeaderSize;
            const std::size_t total = (content.size() + payload - 1) / payload;
            // Wait until the window is out, then mark the end of what was sent.
            const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
            while (Snap(case_link).unacked.size() < total && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(endpoint.SendRawDatagram(loopback::kMarker.data(), loopback::kMarker.size()),
                      static_cast<ssize_t>(loopback::kMarker.size()));
            const std::vector<Bytes> got = loopback::ReceiveUntil(endpoint, loopback::kMarker);
            DiscardingSink answers;
            Board(case_link, answers, Pkt(wire::ACK, 0, static_cast<std::uint16_t>(total - 1)), &case_log);
            ASSERT_TRUE(case_log.WaitFinished());
            s.reset();
            EXPECT_EQ(case_log.kinds().back(), EventKind::kFileSent);
            ASSERT_EQ(got.size(), total);
            Bytes received;
            for (std::size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(got[i].size(), wire::kHeaderSize + std::min(payload, content.size() - i * payload));
                EXPECT_EQ(HeaderOf(got[i]).type, wire::DATA);
                EXPECT_EQ(HeaderOf(got[i]).seq, i);
                received.insert(received.end(), got[i].begin() + wire::kHeaderSize, got[i].end());
            }
            EXPECT_EQ(received, content);
        }
    }
}

}  // namespace

namespace {

// The datagrams a whole transfer puts on the wire when the board acknowledges
// only once the PC has sent all the window allows, naming the newest flagged
// packet it holds: consecutive numbers from `first_seq`, the file cut in order,
// and an ACK request on every block_size-th packet, on the one that fills the
// window and on the last. Which thread sends a packet must change none of it.
std::vector<Bytes> ExpectedWire(const Bytes& content, std::size_t payload, std::size_t window, std::int64_t block,
                                std::uint16_t first_seq) {
    const std::size_t n = (content.size() + payload - 1) / payload;
    std::vector<Bytes> wire_out;
    std::size_t acked = 0;  // packets acknowledged so far
    std::int64_t in_block = 0;
    std::vector<bool> flagged(n, false);
    while (wire_out.size() < n) {
        while (wire_out.size() < n && wire_out.size() - acked < window) {
            const std::size_t i = wire_out.size();
            const bool ends_block = in_block == block - 1;
            in_block = ends_block ? 0 : in_block + 1;
            flagged[i] = ends_block || i + 1 == n || i - acked + 1 == window;
            const auto begin = content.begin() + static_cast<std::ptrdiff_t>(i * payload);
            const Bytes chunk(begin,
                              begin + static_cast<std::ptrdiff_t>(std::min(payload, content.size() - i * payload)));
            wire_out.push_back(Pkt(wire::DATA, flagged[i] ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE,
                                   static_cast<std::uint16_t>(first_seq + i), chunk));
        }
        std::size_t newest = wire_out.size();
        while (newest > acked && !flagged[newest - 1]) --newest;
        if (newest == acked) break;  // nothing to acknowledge: the run would hang
        acked = newest;
    }
    return wire_out;
}

}  // namespace

// A board that answers only when the PC has sent all it may: every refill after
// the first comes from the receiver's ACK step or from the sender's read-ahead,
// whichever holds the lock first. The bytes on the wire must be exactly those
// of the rule above, whatever the sizes, including the wrap of the numbers.
TEST_F(ReliableFileSenderTest, WireBytesDoNotDependOnWhichThreadSends) {
    struct Case {
        const char* name;
        std::int32_t packet_length;
        std::int32_t buffer_size;
        std::int32_t block_size;
        std::size_t file_size;
        std::uint16_t first_seq;
    };
    const Case cases[] = {
        {"empty file", 9, 10, 5, 0, 0},
        {"one packet", 9, 10, 5, 3, 0},
        {"exactly a window", 9, 10, 5, 50, 0},
        {"window 10, ACK every 5th, many refills", 9, 10, 5, 5 * 700 + 2, 0},
        {"window 64, ACK every 16th", 100, 64, 16, 96 * 900, 7},
        {"block longer than the window", 9, 7, 100, 5 * 300, 0},
        {"block not dividing the window", 9, 10, 3, 5 * 400 + 4, 0},
        {"no blocks", 9, 6, 0, 5 * 100, 0},
        {"window of one", 5, 1, 5, 40, 0},
        {"window larger than the read-ahead", 9, 1000, 250, 5 * 2600 + 1, 0},
        {"largest packets", 1500, 10, 5, 1496 * 33 + 100, 0},
        {"jumbo packets, many refills", 9000, 10, 5, 8996 * 300 + 100, 0},
        {"numbers wrap past 65535", 9, 10, 5, 5 * 60, 65530},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        case_link.Inspect([&](LinkCore& core) { core.send_seq = c.first_seq; });
        LogRecorder case_log;
        settings.packet_length = c.packet_length;
        settings.buffer_size = c.buffer_size;
        settings.block_size = c.block_size;
        const Bytes content = FileBytes(c.file_size);
        const std::string path = WriteFile(content);
        const std::size_t payload = static_cast<std::size_t>(c.packet_length) - wire::kHeaderSize;
        const std::size_t total = (content.size() + payload - 1) / payload;
        const std::size_t window = static_cast<std::size_t>(c.buffer_size);

        std::atomic<bool> stop{false};
        CountingForward receiver_sink(case_sink);  // what the receiver's steps send
        std::thread board([&] {
            std::size_t received = 0;
            std::size_t acked = 0;
            std::optional<std::uint16_t> newest_flagged;
            Bytes d;
            while (case_sink.Take(d, [&] { return stop.load(); })) {
                const wire::Header h = HeaderOf(d);
                if (h.type != wire::DATA) continue;
                ++received;
                if (h.flag == wire::FLAG_ACK_REQUEST) newest_flagged = h.seq;
                if (received != std::min(acked + window, total) || !newest_flagged) continue;
                acked = static_cast<std::uint16_t>(*newest_flagged - c.first_seq) + std::size_t{1};
                Board(case_link, receiver_sink, Pkt(wire::ACK, 0, *newest_flagged));
            }
        });
        auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, case_sink, case_link, path);
        s->Start(case_log.on_finished());
        const bool finished = case_log.WaitFinished();
        stop = true;
        case_sink.Wake();
        board.join();
        ASSERT_TRUE(finished) << "the transfer stalled";
        s.reset();

        const std::vector<Bytes> expected = ExpectedWire(content, payload, window, c.block_size, c.first_seq);
        const std::vector<Bytes> sent = case_sink.sent();
        ASSERT_EQ(sent.size(), expected.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(sent[i], expected[i]);
        }
        EXPECT_EQ(Snap(case_link).send_seq, static_cast<std::uint16_t>(c.first_seq + total));
        EXPECT_EQ(case_log.kinds().back(), EventKind::kFileSent);
        // Only a file longer than the window leaves room to the receiver's ACK step.
        if (total > window) {
            EXPECT_GT(receiver_sink.count(), 0u) << "every packet came from the sender thread";
        }
    }
}

// A cancel, a DISCONNECT or a CONNECT that restarts the numbers while payloads
// are staged: none of them may go out afterwards, not even when an ACK frees
// room at once (the receiver keeps running after a cancel).
TEST_F(ReliableFileSenderTest, StagedPayloadsOfAnEndedTransferNeverLeave) {
    enum class End { kCancel, kDisconnect, kRestart };
    const std::pair<const char*, End> cases[] = {
        {"cancel", End::kCancel}, {"board disconnects", End::kDisconnect}, {"board connects again", End::kRestart}};
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        RecordingSink case_sink;
        Link case_link;
        SetConnected(case_link, true);
        LogRecorder case_log;
        settings.buffer_size = 4;
        settings.block_size = 100;
        const std::string path = WriteFile(FileBytes(50));  // 10 packets, 6 of them staged behind the window
        auto s = std::make_unique<ReliableFileSender>(case_log.env(), settings, case_sink, case_link, path);
        s->Start(case_log.on_finished());
        ASSERT_TRUE(case_sink.WaitForCount(4));
        auto handle = [&](const Bytes& datagram) { Board(case_link, case_sink, datagram); };
        std::size_t answers = 0;
        if (end == End::kCancel) {
            case_link.DropConnection();
            s->Terminate();
            // The board's ACK for the window, handled as soon as the cancel has
            // returned, while the sender thread may still be winding down.
            SetConnected(case_link, true);
            handle(Pkt(wire::ACK, 0, 3));
        } else if (end == End::kDisconnect) {
            handle(Pkt(wire::DISCONNECT, 0, 0));
            answers = 1;  // the PC's answer to the DISCONNECT
        } else {
            // After an ACK (a CONNECT before any goes on renumbered).
            case_link.Inspect([](LinkCore& core) { core.transfer.acknowledged = true; });
            handle(Pkt(wire::CONNECT, 0, 0));
            // The board acknowledges under the new numbers what it never had: ignored.
            handle(Pkt(wire::ACK, 0, 0));
        }
        ASSERT_TRUE(case_log.WaitFinished()) << "the sender went on waiting";
        s.reset();
        handle(Pkt(wire::ACK, 0, 3));  // late, after the sender has ended
        const std::vector<Bytes> sent = case_sink.sent();
        ASSERT_EQ(sent.size(), 4 + answers) << "a staged payload left after the transfer ended";
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(HeaderOf(sent[i]).seq, i);
        EXPECT_EQ(case_log.events().back(), kSendFailed);
    }
}
