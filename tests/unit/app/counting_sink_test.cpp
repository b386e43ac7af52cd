// The count of the datagrams the PC sent, and its watcher, against a sink
// that records how it was called.
#include "app/counting_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// --- the counting sink ---------------------------------------------------------------

// Records how it was called; takes only the first `accept` datagrams.
class RecordingSink : public DatagramSink {
public:
    RecordingSink(std::size_t accept, bool batches_at_once) : accept_(accept), batches_at_once_(batches_at_once) {}
    ssize_t Send(const void*, std::size_t len) override {
        calls.push_back("send " + std::to_string(len));
        if (taken_ >= accept_) return -1;
        ++taken_;
        return static_cast<ssize_t>(len);
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        calls.push_back("batch " + std::to_string(batch.size()));
        const std::size_t n = std::min(batch.size(), accept_ - std::min(accept_, taken_));
        taken_ += n;
        return n;
    }
    bool SendsBatchesAtOnce() const override { return batches_at_once_; }

    std::vector<std::string> calls;

private:
    const std::size_t accept_;
    const bool batches_at_once_;
    std::size_t taken_ = 0;
};

struct SinkCase {
    const char* name;
    std::size_t accept;            // how many datagrams the next sink lets out
    std::vector<std::size_t> ops;  // 0: one Send; n: a batch of n
    std::vector<std::string> calls;
    std::uint64_t counted;
};

TEST(CountingSink, PassesBatchesWholeAndCountsWhatWentOut) {
    const std::vector<SinkCase> cases{
        {"a batch stays one call", 100, {5}, {"batch 5"}, 5},
        {"singles and batches in order", 100, {0, 3, 0, 2}, {"send 1", "batch 3", "send 1", "batch 2"}, 7},
        {"a short batch counts its sent prefix", 3, {5}, {"batch 5"}, 3},
        {"a failed send is not counted", 1, {0, 0}, {"send 1", "send 1"}, 1},
    };
    const std::vector<std::uint8_t> byte(1, 0x55);
    for (const SinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool at_once : {true, false}) {
            SCOPED_TRACE(at_once ? "socket sink" : "one-by-one sink");
            RecordingSink next(c.accept, at_once);
            SentCounter counter;
            std::vector<std::size_t> watched;
            counter.Watch([&](const SentDatagram& d) { watched.push_back(d.length); });
            CountingSink sink(next, counter);
            EXPECT_EQ(sink.SendsBatchesAtOnce(), at_once);
            for (const std::size_t op : c.ops) {
                if (op == 0) {
                    sink.Send(byte.data(), byte.size());
                } else {
                    const std::vector<OutgoingDatagram> batch(op, OutgoingDatagram{byte.data(), byte.size()});
                    sink.SendBatch(batch);
                }
            }
            EXPECT_EQ(next.calls, c.calls);
            EXPECT_EQ(counter.count(), c.counted);
            EXPECT_TRUE(watched.empty()) << "the watcher waits until the sending thread lets go of the link";
            sink.FlushDeferred();
            EXPECT_EQ(watched.size(), c.counted) << "the watcher sees exactly what went out";
        }
    }
}

// A segmented send is counted per datagram, and the watcher sees each one with
// its own length (the last may be shorter), only as far as the next sink took them.
TEST(CountingSink, CountsSegmentedSendsPerDatagram) {
    struct Case {
        const char* name;
        std::size_t accept;
        std::size_t len;
        std::size_t segment;
        std::vector<std::size_t> watched;
    };
    const std::vector<Case> cases{
        {"equal segments", 100, 30, 10, {10, 10, 10}},
        {"a short last segment", 100, 25, 10, {10, 10, 5}},
        {"the next sink takes a prefix", 2, 25, 10, {10, 10}},
        {"nothing taken", 0, 25, 10, {}},
    };
    const std::vector<std::uint8_t> bytes(64, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink next(c.accept, true);
        SentCounter counter;
        std::vector<std::size_t> watched;
        counter.Watch([&](const SentDatagram& d) {
            EXPECT_EQ(d.head[0], 0x42);
            watched.push_back(d.length);
        });
        CountingSink sink(next, counter);
        EXPECT_EQ(sink.SendSegments(bytes.data(), c.len, c.segment), c.watched.size());
        EXPECT_EQ(counter.count(), c.watched.size());
        sink.FlushDeferred();
        EXPECT_EQ(watched, c.watched);
    }
}

}  // namespace
