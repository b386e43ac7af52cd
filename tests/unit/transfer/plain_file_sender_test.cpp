// The plain sender against a real UDP socket on 127.0.0.1: every datagram it
// hands over crosses the loopback and is counted, measured and compared.
#include "transfer/plain_file_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../socket/loopback_receive.h"
#include "app/event_text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;

// Only a hung test ever waits this long.
constexpr std::chrono::seconds kHangDeadline{60};

const std::string kCancelled = "Přenos zrušen!";
const std::string kCannotOpen = "Nepodařilo se otevřít soubor!";
const std::string kReadFailed = "Chyba! Čtení souboru se nezdařilo.";
const std::string kSendFailed = "Nepodařilo se odeslat soubor.";

// Sends each datagram from a socket of its own to the test's receiving socket on
// 127.0.0.1 and waits until it has arrived there, so loopback never drops one
// for a full receive buffer and every datagram is recorded in order.
class LoopbackSink : public DatagramSink {
public:
    LoopbackSink() {
        rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;  // ephemeral
        if (::bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len);
        target_ = addr;
    }
    ~LoopbackSink() override {
        ::close(rx_);
        ::close(tx_);
    }

    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t sent = ::sendto(tx_, data, len, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        if (sent >= 0) {
            pollfd pfd{rx_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kHangDeadline).count())) == 1) {
                Bytes got(70000);
                const ssize_t n = ::recv(rx_, got.data(), got.size(), MSG_TRUNC);
                got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
                std::lock_guard lock(m_);
                received_.push_back(std::move(got));
            }
            cv_.notify_all();
        }
        if (on_send) on_send(send_calls_++);
        return sent;
    }

    // Waits until `count` datagrams have arrived; false only for a hung sender.
    bool WaitForDatagrams(std::size_t count) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kHangDeadline, [&] { return received_.size() >= count; });
    }
    // True when a datagram is waiting that Send() did not account for.
    bool StrayDatagramWaiting() const {
        std::uint8_t byte;
        return ::recv(rx_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }
    std::vector<Bytes> received() {
        std::lock_guard lock(m_);
        return received_;
    }
    std::vector<std::size_t> sizes() {
        std::vector<std::size_t> out;
        for (const Bytes& d : received()) out.push_back(d.size());
        return out;
    }
    Bytes joined() {
        Bytes all;
        for (const Bytes& d : received()) all.insert(all.end(), d.begin(), d.end());
        return all;
    }

    // Runs on the sending thread after each datagram, with its index (0, 1, ...).
    std::function<void(std::size_t)> on_send;

private:
    int rx_ = -1;
    int tx_ = -1;
    sockaddr_in target_{};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Bytes> received_;
    std::size_t send_calls_ = 0;
};

class PlainFileSenderTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plain_file_sender_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SetDefaultSettings(settings_);
        settings_.packet_delay = 0;
        env_.gui = &gui_;
        env_.report = [this](const Event& event) {
            std::lock_guard lock(lines_m_);
            lines_.push_back(EventText(event));
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string WriteFile(const std::string& name, const Bytes& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return path;
    }

    // Starts the sender and returns once it has finished (a hung sender fails).
    void StartAndFinish(PlainFileSender& sender, const std::function<void()>& while_running = {}) {
        sender.Start([this](Worker*) {
            std::lock_guard lock(done_m_);
            done_ = true;
            done_cv_.notify_all();
        });
        if (while_running) while_running();
        std::unique_lock lock(done_m_);
        ASSERT_TRUE(done_cv_.wait_for(lock, kHangDeadline, [&] { return done_; })) << "sender hung";
        lock.unlock();
        sender.Join();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_m_);
        return lines_;
    }
    std::string StartLine(const std::string& path) { return "Odesílám soubor " + path + " ..."; }

    std::filesystem::path dir_;
    Settings settings_;
    GuiCaller gui_;  // no wake function: log lines run at once on the sender's thread
    WorkerEnv env_;
    LoopbackSink sink_;
    std::mutex lines_m_;
    std::vector<std::string> lines_;
    std::mutex done_m_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Checks that `line` is a well-formed end report consistent with `file_size`
// and an elapsed time of at least `min_elapsed_ms`.
void ExpectEndReport(const std::string& line, std::int64_t file_size, std::int64_t min_elapsed_ms = 1) {
    static const std::regex pattern("Soubor odeslán za (0|[1-9][0-9]*)s\\. Průměrná rychlost (0|[1-9][0-9]*)kB/s\\.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    const std::int64_t seconds = std::stoll(m[1]);
    const std::int64_t rate = std::stoll(m[2]);
    // Some elapsed time within the reported whole seconds must give the rate.
    bool consistent = false;
    for (std::int64_t e = std::max(min_elapsed_ms, seconds * 1000); e < (seconds + 1) * 1000 && !consistent; ++e)
        consistent = (file_size / e == rate);
    EXPECT_TRUE(consistent) << line << " does not fit a file of " << file_size << " bytes";
}

struct ChunkCase {
    const char* name;
    std::size_t file_bytes;
    std::int32_t packet_length;
    std::vector<std::size_t> datagram_sizes;
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class PlainFileSenderChunking : public PlainFileSenderTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(PlainFileSenderChunking, SendsTheFileInPacketLengthDatagrams) {
    const ChunkCase& c = GetParam();
    const Bytes content = RandomBytes(c.file_bytes, 7);
    const std::string path = WriteFile("f.bin", content);
    settings_.packet_length = c.packet_length;

    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);

    EXPECT_EQ(sink_.sizes(), c.datagram_sizes);
    EXPECT_TRUE(sink_.joined() == content) << "the bytes that arrived differ from the file";
    EXPECT_FALSE(sink_.StrayDatagramWaiting()) << "an extra (empty?) datagram was sent";
    const auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], StartLine(path));
    ExpectEndReport(log[1], static_cast<std::int64_t>(c.file_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlainFileSenderChunking,
    testing::Values(ChunkCase{"ShorterThanOnePacket", 5, 100, {5}},
                    ChunkCase{"ExactMultipleOfPacketLength", 300, 100, {100, 100, 100}},
                    ChunkCase{"ShortLastPacket", 250, 100, {100, 100, 50}}, ChunkCase{"LengthOne", 3, 1, {1, 1, 1}},
                    ChunkCase{"LargestUdpPayload", 65507, 65507, {65507}},
                    ChunkCase{"LargestUdpPayloadWithRest", 2 * 65507 + 5, 65507, {65507, 65507, 5}}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(PlainFileSenderTest, EmptyFileLogsOnlyTheStartLine) {
    const std::string path = WriteFile("empty.bin", {});
    settings_.packet_length = 100;
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);
    EXPECT_THAT(lines(), ElementsAre(StartLine(path)));
    EXPECT_TRUE(sink_.received().empty());
    EXPECT_FALSE(sink_.StrayDatagramWaiting());
}

// A folder opens on Linux but is no file to send: refused like a missing one.
TEST_F(PlainFileSenderTest, FileThatDoesNotOpenOrIsNoRegularFileIsReportedAndNothingSent) {
    settings_.packet_length = 100;
    for (const std::filesystem::path& path : {dir_ / "missing.bin", dir_}) {
        SCOPED_TRACE(path.string());
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        done_ = false;
        PlainFileSender sender(env_, settings_, sink_, path.string());
        StartAndFinish(sender);
        EXPECT_THAT(lines(), ElementsAre(kCannotOpen));
        EXPECT_FALSE(sink_.StrayDatagramWaiting());
    }
}

// A read error must not pass for the end of the file. /proc/self/mem is a
// regular file whose first read fails (address 0 is never mapped).
TEST_F(PlainFileSenderTest, ReadErrorEndsTheRunWithItsOwnLineAndTheFailure) {
    settings_.packet_length = 100;
    const std::string path = "/proc/self/mem";
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kReadFailed, kSendFailed));
    EXPECT_TRUE(sink_.received().empty());
}

// A file changed after its first datagram: one that grew goes as it was when
// the send began (the end report counts that size), one that shrank ends as a
// read failure, never as a success. More than the sender's 1 MB read buffer,
// so the change is met after what was already buffered.
TEST_F(PlainFileSenderTest, AFileThatChangesDuringTheSendGoesAsItWasOrFails) {
    settings_.packet_length = 1000;
    const Bytes content = RandomBytes(1'500'000, 17);
    for (const bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grown" : "shrunk");
        const std::string path = WriteFile(grow ? "grown.bin" : "shrunk.bin", content);
        bool changed = false;  // the sink counts datagrams across runs: the first of this one
        sink_.on_send = [&](std::size_t) {
            if (std::exchange(changed, true)) return;
            if (grow)
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100'000, 'x');
            else
                std::filesystem::resize_file(path, 1000);
        };
        const std::size_t before = sink_.received().size();
        PlainFileSender sender(env_, settings_, sink_, path);
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        done_ = false;
        StartAndFinish(sender);
        const std::vector<Bytes> all = sink_.received();
        Bytes got;
        for (std::size_t i = before; i < all.size(); ++i) got.insert(got.end(), all[i].begin(), all[i].end());
        const std::vector<std::string> log = lines();
        ASSERT_FALSE(log.empty());
        if (grow) {
            ASSERT_EQ(log.size(), 2u);
            ExpectEndReport(log[1], static_cast<std::int64_t>(content.size()));
            EXPECT_TRUE(got == content) << got.size() << " bytes went out, not the file as it was";
            EXPECT_EQ(sender.GetProgress(), 100);
        } else {
            EXPECT_THAT(log, ElementsAre(StartLine(path), kReadFailed, kSendFailed));
            EXPECT_LT(got.size(), content.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
            EXPECT_EQ(sender.outcome(), TransferOutcome::kReadFailed);
        }
    }
}

// Sends through a descriptor that is not open: the system refuses every datagram.
class ClosedSocketSink : public DatagramSink {
public:
    ssize_t Send(const void* data, std::size_t len) override {
        ++calls;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(-1, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::atomic<int> calls{0};
};

// A datagram that cannot leave ends the run with the system's reason, never
// with the success report: a socket refusing it, or the program's endpoint
// while it has no socket (a refused settings OK) or no resolved target.
TEST_F(PlainFileSenderTest, ADatagramThatCannotLeaveEndsTheRunWithTheReason) {
    const std::string path = WriteFile("f.bin", RandomBytes(250, 5));
    settings_.packet_length = 100;
    {
        ClosedSocketSink refusing;
        PlainFileSender sender(env_, settings_, refusing, path);
        StartAndFinish(sender);
        EXPECT_THAT(lines(),
                    ElementsAre(StartLine(path), "Chyba! Odeslání se nezdařilo: Bad file descriptor.", kSendFailed));
        EXPECT_EQ(refusing.calls.load(), 1) << "nothing more is tried after the failure";
    }
    {
        std::lock_guard lock(lines_m_);
        lines_.clear();
    }
    done_ = false;
    UdpEndpoint never_opened;
    EndpointSink endpoint_sink(never_opened);
    PlainFileSender sender(env_, settings_, endpoint_sink, path);
    StartAndFinish(sender);
    EXPECT_THAT(lines(),
                ElementsAre(StartLine(path), "Chyba! Odeslání se nezdařilo: Transport endpoint is not connected.",
                            kSendFailed));
}

TEST_F(PlainFileSenderTest, PacketLengthOutsideUdpRangeIsRefusedBeforeAnythingElse) {
    const std::string existing = WriteFile("f.bin", RandomBytes(10, 1));
    const std::string missing = (dir_ / "missing.bin").string();
    struct Case {
        std::int32_t packet_length;
        std::string path;
        std::string line;
    } cases[] = {
        {0, existing, "Chyba! Neplatná délka paketu: 0 (povoleno 1 až 65507)."},
        {-1, existing, "Chyba! Neplatná délka paketu: -1 (povoleno 1 až 65507)."},
        {65508, existing, "Chyba! Neplatná délka paketu: 65508 (povoleno 1 až 65507)."},
        {INT32_MIN, existing, "Chyba! Neplatná délka paketu: -2147483648 (povoleno 1 až 65507)."},
        // refused before the file is tried, so no open failure follows
        {0, missing, "Chyba! Neplatná délka paketu: 0 (povoleno 1 až 65507)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "packet_length " << c.packet_length << " path " << c.path);
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        done_ = false;
        settings_.packet_length = c.packet_length;
        PlainFileSender sender(env_, settings_, sink_, c.path);
        StartAndFinish(sender);
        EXPECT_THAT(lines(), ElementsAre(c.line));
        EXPECT_EQ(sender.GetProgress(), 0);
    }
    EXPECT_TRUE(sink_.received().empty());
    EXPECT_FALSE(sink_.StrayDatagramWaiting());
}

TEST_F(PlainFileSenderTest, CancelDuringThePauseAfterTheLastDatagramSaysCancelled) {
    const Bytes content = RandomBytes(10, 3);
    const std::string path = WriteFile("f.bin", content);
    settings_.packet_length = 100;
    settings_.packet_delay = 3'600'000;  // an hour: only a cancel can end this pause
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender, [&] {
        ASSERT_TRUE(sink_.WaitForDatagrams(1));
        sender.Terminate();
    });
    EXPECT_TRUE(sink_.joined() == content) << "the whole file had gone out";
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kCancelled));
}

TEST_F(PlainFileSenderTest, CancelStopsAfterTheCurrentDatagram) {
    const std::string path = WriteFile("f.bin", RandomBytes(1000, 4));
    settings_.packet_length = 100;
    PlainFileSender sender(env_, settings_, sink_, path);
    sink_.on_send = [&](std::size_t i) {
        if (i == 2) sender.Terminate();
    };
    StartAndFinish(sender);
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{100, 100, 100}));
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kCancelled));
}

TEST_F(PlainFileSenderTest, ProgressCountsWhatWentOutNotWhatWasReadAhead) {
    const std::string path = WriteFile("f.bin", RandomBytes(300, 5));
    settings_.packet_length = 100;
    PlainFileSender sender(env_, settings_, sink_, path);
    EXPECT_EQ(sender.GetProgress(), 0);
    std::vector<std::int32_t> seen;
    sink_.on_send = [&](std::size_t) { seen.push_back(sender.GetProgress()); };
    StartAndFinish(sender);
    // Seen while each datagram is on its way: what went out before it.
    EXPECT_THAT(seen, ElementsAre(0, 33, 66));
    EXPECT_EQ(sender.GetProgress(), 100);
}

TEST_F(PlainFileSenderTest, PacketLengthChangedMidFileAppliesFromTheNextDatagram) {
    const Bytes content = RandomBytes(300, 6);
    const std::string path = WriteFile("f.bin", content);
    settings_.packet_length = 100;
    sink_.on_send = [&](std::size_t i) {
        if (i == 0) settings_.packet_length = 50;
    };
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{100, 50, 50, 50, 50}));
    EXPECT_TRUE(sink_.joined() == content);
}

TEST_F(PlainFileSenderTest, PacketLengthMadeInvalidMidFileStopsWithTheRefusal) {
    const std::string path = WriteFile("f.bin", RandomBytes(300, 6));
    settings_.packet_length = 100;
    sink_.on_send = [&](std::size_t i) {
        if (i == 0) settings_.packet_length = 70000;
    };
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{100}));
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), "Chyba! Neplatná délka paketu: 70000 (povoleno 1 až 65507)."));
}

TEST_F(PlainFileSenderTest, EndReportTimeIncludesEveryPause) {
    const std::string path = WriteFile("f.bin", RandomBytes(200, 8));
    settings_.packet_length = 100;
    settings_.packet_delay = 600;  // two pauses: the run lasts 1200 ms at least
    PlainFileSender sender(env_, settings_, sink_, path);
    StartAndFinish(sender);
    const auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    ExpectEndReport(log[1], 200, 1200);
}

TEST_F(PlainFileSenderTest, FilesOfFourGibibytesAndMoreKeepTheirSize) {
    const std::string path = (dir_ / "sparse.bin").string();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // 2^32 + 1000: a size cut to 32 bits would look like 1000 bytes
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 1000), 0);
        ::close(fd);
    }
    settings_.packet_length = 65507;
    PlainFileSender sender(env_, settings_, sink_, path);
    std::vector<std::int32_t> seen;
    sink_.on_send = [&](std::size_t i) {
        seen.push_back(sender.GetProgress());
        if (i == 2) sender.Terminate();
    };
    StartAndFinish(sender);
    EXPECT_THAT(seen, ElementsAre(0, 0, 0));
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{65507, 65507, 65507}));
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kCancelled));
}

// The loopback sink, but taking whole batches the way the program's socket
// does (one call each); notes their sizes and refuses the datagram numbered
// `refuse_at` (counted from 0 over the run), as a socket with an error would.
class BatchingLoopbackSink : public LoopbackSink {
public:
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        batch_sizes.push_back(batch.size());
        std::size_t sent = 0;
        for (const OutgoingDatagram& d : batch) {
            if (offered_++ == refuse_at) {
                errno = EMSGSIZE;
                return sent;
            }
            if (Send(d.data, d.len) < 0) return sent;
            ++sent;
        }
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return true; }
    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        segment_lengths.push_back(segment_len);
        return DatagramSink::SendSegments(data, len, segment_len);
    }
    bool SendsSegmentsAtOnce() const override { return segmented; }

    std::vector<std::size_t> batch_sizes;      // read after the run
    std::vector<std::size_t> segment_lengths;  // of each SendSegments call
    std::size_t refuse_at = SIZE_MAX;
    bool segmented = false;  // claims the kernel cuts the datagrams

private:
    std::size_t offered_ = 0;
};

// With no pause the file goes out in batches of up to 64 datagrams and 256 KiB
// past the first (1024 and 1 MiB where the kernel cuts them), whole and in
// order, each batch of one length; with a pause every datagram is a batch of
// its own, so the pause after each stays exact.
TEST_F(PlainFileSenderTest, WithoutPauseTheFileGoesOutInBatchesWholeAndInOrder) {
    struct Case {
        const char* name;
        std::size_t file_bytes;
        std::int32_t packet_length;
        std::int32_t delay_ms;
        std::vector<std::size_t> batch_sizes;
        bool segmented = false;
    };
    const Case cases[] = {
        {"no pause, small datagrams", 300 * 100 + 7, 100, 0, {64, 64, 64, 64, 45}},
        {"no pause, large datagrams fill the bytes", 7 * 60000, 60000, 0, {5, 2}},
        {"a pause keeps one datagram per call", 5 * 100, 100, 1, {1, 1, 1, 1, 1}},
        {"cut by the kernel, small datagrams", 1100 * 10 + 3, 10, 0, {1024, 77}, true},
        {"cut by the kernel, large datagrams fill the bytes", 20 * 65507, 65507, 0, {17, 3}, true},
        {"a pause keeps one datagram per call also where the kernel cuts", 3 * 100, 100, 1, {1, 1, 1}, true},
    };
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = RandomBytes(c.file_bytes, ++seed);
        const std::string path = WriteFile("batched.bin", content);
        settings_.packet_length = c.packet_length;
        settings_.packet_delay = c.delay_ms;
        BatchingLoopbackSink batching;
        batching.segmented = c.segmented;
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        done_ = false;
        PlainFileSender sender(env_, settings_, batching, path);
        StartAndFinish(sender);
        EXPECT_TRUE(batching.joined() == content);
        std::size_t expected_datagrams = 0;
        for (const std::size_t n : c.batch_sizes) expected_datagrams += n;
        EXPECT_EQ(batching.received().size(), expected_datagrams);
        EXPECT_EQ(batching.batch_sizes, c.batch_sizes);
        for (const std::size_t len : batching.segment_lengths)
            EXPECT_EQ(len, static_cast<std::size_t>(c.packet_length));
        const std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), 2u);
        ExpectEndReport(got[1], static_cast<std::int64_t>(c.file_bytes));
    }
}

TEST_F(PlainFileSenderTest, ADatagramRefusedInsideABatchEndsTheRunAfterTheOnesBeforeIt) {
    const Bytes content = RandomBytes(200 * 100, 31);
    const std::string path = WriteFile("f.bin", content);
    settings_.packet_length = 100;
    BatchingLoopbackSink batching;
    batching.refuse_at = 70;
    PlainFileSender sender(env_, settings_, batching, path);
    StartAndFinish(sender);
    EXPECT_EQ(batching.received().size(), 70u);
    EXPECT_TRUE(batching.joined() == Bytes(content.begin(), content.begin() + 7000));
    EXPECT_EQ(batching.batch_sizes, (std::vector<std::size_t>{64, 64})) << "nothing more is tried after the failure";
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), "Chyba! Odeslání se nezdařilo: Message too long.", kSendFailed));
}

// Through the program's endpoint, over loopback to the endpoint's own socket:
// every datagram of the file arrives with its size and bytes, with the kernel
// cutting the batches and with offload forced off.
TEST_F(PlainFileSenderTest, ThroughTheEndpointEveryDatagramArrivesWithAndWithoutOffload) {
    struct Case {
        const char* name;
        std::size_t file_bytes;
        std::int32_t packet_length;
    };
    const Case cases[] = {
        {"one byte each", 300, 1},
        {"850 with a short last one", 850 * 300 + 17, 850},
        {"1400 exactly", 1400 * 100, 1400},
        {"only one fits a segmented message", 40000 * 4 + 1, 40000},
        {"the largest payload", 65507 * 3 + 9, 65507},
        {"shorter than one datagram", 5, 850},
        {"exactly one datagram", 850, 850},
    };
    Settings endpoint_settings;
    SetDefaultSettings(endpoint_settings);
    endpoint_settings.target_ip = "127.0.0.1";
    {
        // A port free right now: bound by a socket of the test and released.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        endpoint_settings.port = ntohs(a.sin_port);
    }
    UdpEndpoint endpoint;
    ASSERT_TRUE(endpoint.Open(endpoint_settings).ok());
    EndpointSink endpoint_sink(endpoint);
    unsigned seed = 40;
    for (const Case& c : cases) {
        for (const bool offload : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (offload ? ", offload" : ", offload forced off"));
            endpoint.set_segment_offload(offload);
            const Bytes content = RandomBytes(c.file_bytes, ++seed);
            const std::string path = WriteFile("through.bin", content);
            settings_.packet_length = c.packet_length;
            {
                std::lock_guard lock(lines_m_);
                lines_.clear();
            }
            done_ = false;
            PlainFileSender sender(env_, settings_, endpoint_sink, path);
            StartAndFinish(sender);
            ASSERT_EQ(endpoint.SendRawDatagram(loopback::kMarker.data(), loopback::kMarker.size()),
                      static_cast<ssize_t>(loopback::kMarker.size()));
            const std::vector<Bytes> got = loopback::ReceiveUntil(endpoint, loopback::kMarker);
            const std::size_t length = static_cast<std::size_t>(c.packet_length);
            ASSERT_EQ(got.size(), (c.file_bytes + length - 1) / length);
            for (std::size_t i = 0; i < got.size(); ++i) {
                const std::size_t at = i * length;
                ASSERT_TRUE(got[i] ==
                            Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                  content.begin() + static_cast<std::ptrdiff_t>(std::min(at + length, content.size()))))
                    << "datagram " << i;
            }
            EXPECT_EQ(endpoint.segment_offload(length), offload) << "the kernel refused offload on lo";
            const std::vector<std::string> log = lines();
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0], StartLine(path));
            ExpectEndReport(log[1], static_cast<std::int64_t>(c.file_bytes));
        }
    }
}

}  // namespace
