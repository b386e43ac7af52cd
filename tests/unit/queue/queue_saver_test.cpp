// The saver against real files, a FIFO (to catch it in the middle of a save)
// and devices that fail: what reaches the file, in which order, and what stays
// in the queue.
#include "queue/queue_saver.h"

#include "app/event_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;

// Only a hung test ever waits this long.
constexpr std::chrono::seconds kHangDeadline{60};

// The expected history lines are compared as whole strings with what EventText returns, so
// spelling, diacritics and punctuation all count.
const std::string kSaved = "Soubor uložen.";
const std::string kWriteFailed = "Chyba! Zápis do souboru se nezdařil.";
const std::string kCannotCreate = "Nelze vytvořit soubor!";

// Datagram number `i` of `len` bytes (len >= 4): its number first, so every datagram
// is told apart, then bytes that include 0x0A and 0x00.
Bytes Numbered(std::uint32_t i, std::size_t len) {
    // The pattern runs over the whole datagram first and the number then overwrites bytes 0 to 3,
    // low byte first, which is why `len` must be at least 4. Datagram 258 starts 02 01 00 00. The
    // step of 7 passes through all 256 byte values in 256 positions; in datagram 0, offset 38
    // gives 266 & 0xFF = 0x0A.
    Bytes b(len);
    for (std::size_t k = 0; k < len; ++k) b[k] = static_cast<std::uint8_t>((i * 31 + k * 7) & 0xFF);
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return b;
}

// Joins a half-open range of one vector, so a caller can ask for just the oldest `k` datagrams. An
// empty range gives no bytes, and a zero-length datagram leaves no trace in the result.
Bytes Concat(std::vector<Bytes>::const_iterator first, std::vector<Bytes>::const_iterator last) {
    Bytes all;
    for (; first != last; ++first) all.insert(all.end(), first->begin(), first->end());
    return all;
}

// Binary mode keeps 0x0D, 0x0A and 0x1A as they are. A path that cannot be opened gives an empty
// result, the same as an empty file.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The receive queue as the link holds it: under a lock of its own, read by the
// saver through QueueSource.
class LockedQueue : public QueueSource {
public:
    // Moves at most `max` datagrams from the front to the end of `out` and returns how many, which
    // is 0 for an empty queue. The lock spans the whole batch, so with two savers each batch is an
    // unbroken run of the queue.
    std::size_t TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) override {
        std::lock_guard lock(m);
        std::size_t taken = 0;
        for (; taken < max; ++taken) {
            auto p = queue.TakeFront();
            if (!p) break;
            out.push_back(std::move(*p));
        }
        return taken;
    }
    // The batch goes back in one locked step, ahead of whatever was appended since it was taken.
    // That is what keeps the queue in arrival order after a failed save.
    void PutBackQueued(std::vector<QueuedDatagram>&& datagrams) override {
        std::lock_guard lock(m);
        queue.PutBackFront(std::move(datagrams));
    }
    // Public because tests lock it around direct calls on `queue`. It is not recursive: holding it
    // while calling TakeQueued or PutBackQueued on the same thread would deadlock.
    std::mutex m;
    ReceiveQueue queue;
};

// Wires a saver to a queue, a temporary folder and a recorder of history lines. Two locks are
// involved: `link_.m` guards the queue and `lines_m_` the recorded lines. A callback in `on_line`
// that queues datagrams takes them in the order `lines_m_`, then `link_.m`, so no code here may
// take them the other way round.
class QueueSaverTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/queue_saver_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        env_.gui = &gui_;
        env_.report = [this](const Event& event) {
            const std::string text = EventText(event);
            std::lock_guard lock(lines_m_);
            lines_.push_back(text);
            // Called with `lines_m_` still held, so `on_line` must not call lines(), which locks
            // the same mutex.
            if (on_line) on_line(text);
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Queue(const std::vector<Bytes>& datagrams) {
        std::lock_guard lock(link_.m);
        // SIZE_MAX as the capacity means that the limit on the number of datagrams plays no part
        // in these tests. The lock is held for the whole list, so a running saver sees either none
        // or all of it.
        for (const Bytes& p : datagrams) ASSERT_TRUE(link_.queue.TryAppend(p.data(), p.size(), SIZE_MAX));
    }
    // Empties the queue and returns what it held, oldest first.
    std::vector<Bytes> TakeAll() {
        // Going by TakeFront until it returns nothing also leaves the queue empty, which the tests
        // that loop over several cases rely on.
        std::vector<Bytes> out;
        std::lock_guard lock(link_.m);
        while (auto p = link_.queue.TakeFront()) out.push_back(std::move(p->data));
        return out;
    }

    // Starts `saver`, runs `while_running` meanwhile, and returns once it has finished.
    void StartAndFinish(QueueSaver& saver, const std::function<void()>& while_running = {}) {
        bool done = false;
        std::mutex m;
        std::condition_variable cv;
        saver.Start([&](Worker*) {
            std::lock_guard lock(m);
            // `done` changes under the mutex and is the predicate of the wait, so a saver that
            // finishes before the wait begins is still noticed.
            done = true;
            cv.notify_all();
        });
        if (while_running) while_running();
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kHangDeadline, [&] { return done; })) << "saver hung";
        lock.unlock();
        // The finish callback refers to locals of this function, so the saver's thread has to be
        // over before they go out of scope.
        saver.Join();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(lines_m_);
        return lines_;
    }
    std::string StartLine(const std::string& path) { return "Ukládám do " + path + " ..."; }
    std::string PathOf(const std::string& name) { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    LockedQueue link_;
    GuiCaller gui_;  // no wake function: log lines run at once on the saver's thread
    WorkerEnv env_;
    std::mutex lines_m_;
    std::vector<std::string> lines_;
    // Runs on the saver's thread for each history line, after it is recorded.
    std::function<void(const std::string&)> on_line;
};

// One input with the exact file it must produce; `file` is compared whole, so missing and surplus
// bytes both show.
struct FormCase {
    const char* name;
    std::vector<Bytes> datagrams;
    bool as_text;
    Bytes file;
};
// Makes a failure print the case name instead of a dump of the parameter's bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class QueueSaverForms : public QueueSaverTest, public testing::WithParamInterface<FormCase> {};

TEST_P(QueueSaverForms, WritesTheDatagramsInOrderInTheChosenForm) {
    const FormCase& c = GetParam();
    // Filled before the saver starts, so the result does not depend on timing. After a successful
    // save the queue must be empty, since saving takes the datagrams out and does not copy them.
    Queue(c.datagrams);
    const std::string path = PathOf("out.bin");
    QueueSaver saver(env_, link_, path, c.as_text);
    StartAndFinish(saver);
    EXPECT_EQ(ReadFile(path), c.file);
    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kSaved));
    EXPECT_TRUE(TakeAll().empty());
}

// In text form each 0x0A gets a 0x0D put before it, even when one is there already: the worked
// example grows from 7 bytes to 9, and its 0D 0A becomes 0D 0D 0A. Datagram boundaries leave no
// mark in either form. The names become part of the test names, so they must be unique and contain
// no spaces.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, QueueSaverForms,
    testing::Values(
        FormCase{"WorkedExampleRaw",
                 {{0x41, 0x42, 0x0A}, {0x0D, 0x0A, 0x00, 0x43}},
                 false,
                 {0x41, 0x42, 0x0A, 0x0D, 0x0A, 0x00, 0x43}},
        FormCase{"WorkedExampleText",
                 {{0x41, 0x42, 0x0A}, {0x0D, 0x0A, 0x00, 0x43}},
                 true,
                 {0x41, 0x42, 0x0D, 0x0A, 0x0D, 0x0D, 0x0A, 0x00, 0x43}},
        FormCase{"ZeroLengthDatagramsAddNothingRaw", {{}, {0x41}, {}, {0x0A}, {}}, false, {0x41, 0x0A}},
        FormCase{"ZeroLengthDatagramsAddNothingText", {{}, {0x41}, {}, {0x0A}, {}}, true, {0x41, 0x0D, 0x0A}},
        FormCase{
            "TextWithoutLineFeedIsUnchanged", {{0x0D, 0x00, 0x1A, 0x43}, {0xFF}}, true, {0x0D, 0x00, 0x1A, 0x43, 0xFF}},
        FormCase{"TextOfLineFeedsOnly", {{0x0A, 0x0A}, {0x0A}}, true, {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}},
        FormCase{"EmptyQueueGivesAnEmptyFile", {}, false, {}}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

TEST_F(QueueSaverTest, ExistingFileIsReplaced) {
    const std::string path = PathOf("old.bin");
    // The old file is much longer than the new content, so if it were overwritten without being
    // truncated, 4997 old bytes would remain. The temporary stream closes at the end of this
    // statement, before the save begins.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    Queue({{0x31, 0x32, 0x33}});
    QueueSaver saver(env_, link_, path, false);
    StartAndFinish(saver);
    EXPECT_EQ(ReadFile(path), (Bytes{0x31, 0x32, 0x33}));
}

TEST_F(QueueSaverTest, PathInMissingFolderLeavesTheQueueWhole) {
    const std::vector<Bytes> datagrams = {Numbered(0, 10), Numbered(1, 20), {}};
    Queue(datagrams);
    // Both rounds use the same queue without refilling it, so the comparison after the loop covers
    // two failed saves. The zero-length datagram has to survive them too.
    for (bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "text" : "raw");
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        QueueSaver saver(env_, link_, PathOf("no/such/folder/out.bin"), as_text);
        StartAndFinish(saver);
        // No start line is expected here: the failure to create the file is the only thing
        // reported.
        EXPECT_THAT(lines(), ElementsAre(kCannotCreate));
    }
    EXPECT_EQ(TakeAll(), datagrams);
}

TEST_F(QueueSaverTest, DatagramsQueuedAfterTheSaveStartedFollowTheOlderOnes) {
    const std::vector<Bytes> older = {Numbered(0, 5), Numbered(1, 6)};
    const std::vector<Bytes> newer = {Numbered(2, 7), Numbered(3, 8)};
    Queue(older);
    on_line = [&](const std::string& text) {
        // Runs while the start line is being reported, so the newer datagrams enter at a fixed
        // point and not by chance of timing. The prefix check keeps the closing line from queueing
        // them a second time.
        if (text.starts_with("Ukládám")) Queue(newer);
    };
    const std::string path = PathOf("out.bin");
    QueueSaver saver(env_, link_, path, false);
    StartAndFinish(saver);
    std::vector<Bytes> all = older;
    all.insert(all.end(), newer.begin(), newer.end());
    EXPECT_EQ(ReadFile(path), Concat(all.begin(), all.end()));
}

// Saves into a FIFO whose reading end the test holds: the saver blocks in its
// first write once the pipe is full, so the test acts in the middle of a save.
class QueueSaverMidSaveTest : public QueueSaverTest {
protected:
    static constexpr std::uint32_t kDatagrams = 3000;
    static constexpr std::size_t kDatagramBytes = 1000;  // 3 MB in all: several writes

    void SetUp() override {
        // The base set-up comes first because PathOf needs the temporary folder.
        QueueSaverTest::SetUp();
        fifo_ = PathOf("fifo");
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // Opened first, non-blocking, so the saver's open for writing does not block.
        read_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(read_fd_, 0);
        for (std::uint32_t i = 0; i < kDatagrams; ++i) datagrams_.push_back(Numbered(i, kDatagramBytes));
        Queue(datagrams_);
    }
    void TearDown() override {
        // The descriptor is still -1 if the set-up failed before opening the FIFO.
        if (read_fd_ >= 0) ::close(read_fd_);
        QueueSaverTest::TearDown();
    }

    // Waits until the saver has written its first bytes.
    void WaitForFirstWrite() {
        // Only waits for data and reads none, so the pipe stays full and the saver stays blocked
        // until Drain. A timeout makes poll return 0 and fails the assertion.
        pollfd pfd{read_fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kHangDeadline).count())), 1);
    }
    // Reads until the saver closes its end.
    void Drain() {
        Bytes buf(1 << 16);
        for (;;) {
            pollfd pfd{read_fd_, POLLIN, 0};
            // A closed writing end counts as an event too, so poll also returns 1 when there is
            // nothing more to come, and the read then gives 0. That is the way out of the loop.
            ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kHangDeadline).count())), 1);
            const ssize_t n = ::read(read_fd_, buf.data(), buf.size());
            if (n == 0) return;
            if (n < 0) continue;  // EAGAIN between poll and read
            read_.insert(read_.end(), buf.begin(), buf.begin() + n);
        }
    }
    // The number of whole datagrams that `read_` holds, all of them in their order.
    std::size_t DatagramsRead() {
        // The bytes must split evenly into datagrams and equal the start of `datagrams_`; 2000
        // bytes give 2 if they match datagrams 0 and 1. The contents are compared inside
        // EXPECT_TRUE so that a mismatch does not print megabytes.
        EXPECT_EQ(read_.size() % kDatagramBytes, 0u) << "a datagram was split";
        const std::size_t k = read_.size() / kDatagramBytes;
        EXPECT_LE(k, datagrams_.size());
        EXPECT_TRUE(read_ == Concat(datagrams_.begin(), datagrams_.begin() + static_cast<std::ptrdiff_t>(k)))
            << "the file is not the oldest datagrams in order";
        return k;
    }

    std::string fifo_;
    int read_fd_ = -1;
    std::vector<Bytes> datagrams_;
    // Filled by Drain and looked at only after StartAndFinish has returned.
    Bytes read_;
};

TEST_F(QueueSaverMidSaveTest, DatagramsAppendedDuringTheSaveAreWrittenAfterTheOlderOnes) {
    std::vector<Bytes> newer;
    // The numbers carry on from the first set, 3000 to 3499, so no newer datagram can be mistaken
    // for an older one.
    for (std::uint32_t i = kDatagrams; i < kDatagrams + 500; ++i) newer.push_back(Numbered(i, kDatagramBytes));
    QueueSaver saver(env_, link_, fifo_, false);
    StartAndFinish(saver, [&] {
        WaitForFirstWrite();
        // Has to come before Drain: once the pipe is emptied, the saver could finish before the
        // newer datagrams were in the queue.
        Queue(newer);
        Drain();
    });
    std::vector<Bytes> all = datagrams_;
    all.insert(all.end(), newer.begin(), newer.end());
    EXPECT_TRUE(read_ == Concat(all.begin(), all.end()));
    EXPECT_THAT(lines(), ElementsAre(StartLine(fifo_), kSaved));
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(QueueSaverMidSaveTest, ClearDuringTheSaveEndsItAsSaved) {
    QueueSaver saver(env_, link_, fifo_, false);
    StartAndFinish(saver, [&] {
        WaitForFirstWrite();
        {
            std::lock_guard lock(link_.m);
            // What the saver had already taken is still written, while the rest is gone from the
            // queue. The saver then finds it empty and ends as after a normal save, hence the
            // usual closing line.
            link_.queue.Clear();
        }
        Drain();
    });
    // Fewer datagrams than were queued shows that the clear came in the middle of the save.
    EXPECT_LT(DatagramsRead(), datagrams_.size()) << "the save went on past the clear";
    EXPECT_THAT(lines(), ElementsAre(StartLine(fifo_), kSaved));
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(QueueSaverMidSaveTest, StopRequestEndsTheSaveAndLeavesTheRestQueued) {
    QueueSaver saver(env_, link_, fifo_, false);
    StartAndFinish(saver, [&] {
        WaitForFirstWrite();
        // Requested before Drain, while the saver is still blocked in its write. With the pipe
        // drained first, it could go on to further datagrams before the request arrived.
        saver.Terminate();
        Drain();
    });
    const std::size_t written = DatagramsRead();
    // The stop came while the saver was blocked writing its first buffer; the
    // datagram that filled that buffer is the current one and the last one saved.
    EXPECT_EQ(written, (kSaveFlushBytes + kDatagramBytes - 1) / kDatagramBytes);
    const std::vector<Bytes> left = TakeAll();
    EXPECT_FALSE(left.empty()) << "the save did not stop";
    // File and queue must meet exactly at `written`: an overlap would mean a datagram saved twice,
    // a gap one that was lost.
    EXPECT_TRUE(left == std::vector<Bytes>(datagrams_.begin() + static_cast<std::ptrdiff_t>(written), datagrams_.end()))
        << "the datagrams not written must stay queued, in order";
    EXPECT_THAT(lines(), ElementsAre(StartLine(fifo_), kSaved));
}

TEST_F(QueueSaverTest, TwoConcurrentSavesWriteEachDatagramExactlyOnce) {
    constexpr std::uint32_t kBefore = 20000;
    constexpr std::uint32_t kDuring = 20000;
    constexpr std::size_t kBytes = 8;
    std::vector<Bytes> before;
    for (std::uint32_t i = 0; i < kBefore; ++i) before.push_back(Numbered(i, kBytes));
    Queue(before);

    const std::string path_a = PathOf("a.bin");
    const std::string path_b = PathOf("b.bin");
    QueueSaver a(env_, link_, path_a, false);
    QueueSaver b(env_, link_, path_b, false);
    // A receiver keeps appending while both saves run.
    StartAndFinish(a, [&] {
        // Saver `a` is already running when `b` starts, and the appends happen on the test's own
        // thread while both compete for the queue.
        StartAndFinish(b, [&] {
            for (std::uint32_t i = kBefore; i < kBefore + kDuring; ++i) {
                const Bytes p = Numbered(i, kBytes);
                // Locked anew for each datagram, so the savers can take batches between the
                // appends.
                std::lock_guard lock(link_.m);
                link_.queue.TryAppend(p.data(), p.size(), SIZE_MAX);
            }
        });
    });

    // Counts how often each number turns up in the two files and the remaining queue together.
    std::vector<int> seen(kBefore + kDuring, 0);
    auto check_file = [&](const Bytes& file, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_EQ(file.size() % kBytes, 0u);
        // Signed and starting at -1, so that datagram 0 passes the "greater than" check as the
        // first one.
        std::int64_t last = -1;
        for (std::size_t off = 0; off < file.size(); off += kBytes) {
            // Undoes the little-endian number written by Numbered: 20 4E 00 00 gives 0x4E20 =
            // 20000.
            std::uint32_t n = 0;
            for (int k = 0; k < 4; ++k)
                n |= static_cast<std::uint32_t>(file[off + static_cast<std::size_t>(k)]) << (8 * k);
            // Must stop the check on failure, because `n` is used as an index into `seen` below.
            ASSERT_LT(n, kBefore + kDuring);
            ASSERT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(off),
                                   file.begin() + static_cast<std::ptrdiff_t>(off + kBytes),
                                   Numbered(n, kBytes).begin()));
            // Numbers may skip, since the other saver can have taken those between, but within one
            // file they must rise.
            EXPECT_GT(static_cast<std::int64_t>(n), last) << "out of order in one file";
            last = n;
            ++seen[n];
        }
    };
    check_file(ReadFile(path_a), "a");
    check_file(ReadFile(path_b), "b");
    std::int64_t last = -1;
    for (const Bytes& p : TakeAll()) {  // whatever came after both saves found the queue empty
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>(p[static_cast<std::size_t>(k)]) << (8 * k);
        EXPECT_GT(static_cast<std::int64_t>(n), last);
        last = n;
        ++seen[n];
    }
    // A 0 here is a lost datagram and a 2 one written twice or both written and left in the queue.
    for (std::uint32_t n = 0; n < kBefore + kDuring; ++n) ASSERT_EQ(seen[n], 1) << "datagram " << n;
    const auto log = lines();
    // Counted and not matched in sequence, because the lines of the two savers can mix in
    // different ways.
    EXPECT_EQ(std::count(log.begin(), log.end(), kSaved), 2);
}

TEST_F(QueueSaverTest, DiskFullPutsEveryDatagramBackInOrder) {
    // The 30 bytes of the first case stay in the saver's buffer until the end, while the megabytes
    // force a write during the save, so two different points of failure are covered.
    struct Case {
        const char* name;
        std::uint32_t datagrams;
        std::size_t bytes;
        bool as_text;
    } cases[] = {
        {"few small datagrams, failing at the final write", 3, 10, false},
        {"megabytes, failing at the first write", 3000, 1000, false},
        {"megabytes in text form", 3000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(lines_m_);
            lines_.clear();
        }
        std::vector<Bytes> datagrams;
        for (std::uint32_t i = 0; i < c.datagrams; ++i) datagrams.push_back(Numbered(i, c.bytes));
        Queue(datagrams);
        // This device can be opened, but writing to it fails with "no space left", which is why
        // the start line still appears before the error.
        QueueSaver saver(env_, link_, "/dev/full", c.as_text);
        StartAndFinish(saver);
        EXPECT_THAT(lines(), ElementsAre(StartLine("/dev/full"), kWriteFailed));
        // In text form too the original bytes must return, without the added 0x0D. This also
        // empties the queue for the next case.
        EXPECT_TRUE(TakeAll() == datagrams) << "every datagram must be back in the queue, in order";
    }
}

// A file size limit makes the disk "full" half-way through: the file keeps what
// was written, and every datagram not wholly written is back in the queue.
TEST_F(QueueSaverTest, WriteFailingHalfWayLosesNoDatagram) {
    constexpr std::uint32_t kDatagrams = 3000;
    constexpr std::size_t kBytes = 1000;
    // Half of the 3,000,000 bytes queued, so the failure comes after some data has reached the
    // file.
    constexpr rlim_t kLimitBytes = 1'500'000;
    std::vector<Bytes> datagrams;
    for (std::uint32_t i = 0; i < kDatagrams; ++i) datagrams.push_back(Numbered(i, kBytes));
    Queue(datagrams);

    const std::string path = PathOf("limited.bin");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);  // EFBIG instead of a signal
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered; with the hard limit untouched, the old value can be restored
    // without privileges. The limit applies to the whole process, so it is in force just for the
    // save.
    limit.rlim_cur = kLimitBytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    {
        QueueSaver saver(env_, link_, path, false);
        StartAndFinish(saver);
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_THAT(lines(), ElementsAre(StartLine(path), kWriteFailed));
    const Bytes file = ReadFile(path);
    // A write that crosses the limit is cut short at it and the next one fails, so the file ends
    // exactly there.
    EXPECT_EQ(file.size(), kLimitBytes);
    const std::vector<Bytes> left = TakeAll();
    ASSERT_FALSE(left.empty());
    ASSERT_LE(left.size(), datagrams.size());
    // The queue should hold the tail of the original list, so its size gives the split point: with
    // 1500 left, it is datagram 1500 and `whole` is 1,500,000 bytes. The size check above keeps
    // the iterator in range.
    const auto first_left = datagrams.end() - static_cast<std::ptrdiff_t>(left.size());
    EXPECT_TRUE(left == std::vector<Bytes>(first_left, datagrams.end()))
        << "the queue must hold the newest datagrams, in order";
    // Every datagram before those is in the file whole; after them only a torn tail.
    const Bytes whole = Concat(datagrams.begin(), first_left);
    ASSERT_GE(file.size(), whole.size()) << "datagrams were lost";
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin()));
    const Bytes rest = Concat(first_left, datagrams.end());
    // Bytes past the whole datagrams must be the beginning of those put back, not garbage.
    EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(whole.size()), file.end(), rest.begin()));
}

TEST(AppendWithCrLfTest, OnlyLineFeedsGrow) {
    struct Case {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{}, {}},
        {{0x0A}, {0x0D, 0x0A}},
        {{0x0D, 0x0A}, {0x0D, 0x0D, 0x0A}},
        {{0x41, 0x0A, 0x0A, 0x42}, {0x41, 0x0D, 0x0A, 0x0D, 0x0A, 0x42}},
        {{0x00, 0x1A, 0x0D, 0xFF}, {0x00, 0x1A, 0x0D, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes out = {0x99};  // appends, keeping what is there
        // For the empty case the pointer may be null, with a length of 0.
        AppendWithCrLf(out, c.in.data(), c.in.size());
        Bytes expected = {0x99};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expected) << testing::PrintToString(c.in);
    }
}

}  // namespace
