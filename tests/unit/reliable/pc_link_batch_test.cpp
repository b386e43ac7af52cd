// A batch of received datagrams, as one recvmmsg brings it: its answers leave
// while the batch is still being handled (so the board can send on), and the
// datagrams on the wire are exactly those of the same datagrams handled one
// batch each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "link_test_util.h"
#include "reliable/pc_link.h"

namespace {

using namespace linktest;

const std::uint32_t kBoard = Ip("10.203.0.2");
constexpr EngineSettings kSecure{true, 100000};

// Records each datagram with the number of DATA the link had queued when the
// datagram was handed over: how far into the batch the link was by then.
class QueueWatchingSink : public RecordingSink {
public:
    explicit QueueWatchingSink(const PcLink& link) : link_(link) {
        on_send = [this](const Bytes&) { queued_at_send.push_back(link_.queue_fill().datagrams); };
    }
    std::vector<std::size_t> queued_at_send;

private:
    const PcLink& link_;
};

struct BatchCase {
    std::string name;
    std::size_t datagrams;  // DATA in the batch, numbered from 0
    std::size_t block;      // every block-th asks for an ACK (and the last)
    // seq numbers left out of the batch: a hole the PC answers with RESEND
    std::vector<std::uint16_t> missing;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReceivedDatagram> Batch(const BatchCase& c, std::vector<Bytes>& storage) {
    storage.clear();
    for (std::uint16_t seq = 0; seq < c.datagrams; ++seq) {
        if (std::find(c.missing.begin(), c.missing.end(), seq) != c.missing.end()) continue;
        const std::size_t n = static_cast<std::size_t>(seq) + 1;
        const bool ask = n % c.block == 0 || n == c.datagrams;
        storage.push_back(Pkt(wire::DATA, ask ? wire::FLAG_ACK_REQUEST : wire::FLAG_NONE, seq, Bytes(1400, 'x')));
    }
    std::vector<ReceivedDatagram> batch;
    for (const Bytes& d : storage) batch.push_back({d, kBoard});
    return batch;
}

class AnswersWithinABatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(AnswersWithinABatch, LeaveEarlyWithTheSameDatagramsInTheSameOrder) {
    const BatchCase& c = GetParam();
    std::vector<Bytes> storage;
    const std::vector<ReceivedDatagram> batch = Batch(c, storage);

    // The reference: every datagram in a batch of its own.
    PcLink single;
    Load(single.state_for_test(), {true, false, false, 0, 0, {}});
    RecordingSink single_sink;
    BatchReport report;
    for (const ReceivedDatagram& d : batch) single.HandleBatch(std::span(&d, 1), kSecure, kBoard, single_sink, report);

    PcLink whole;
    Load(whole.state_for_test(), {true, false, false, 0, 0, {}});
    QueueWatchingSink sink(whole);
    whole.HandleBatch(batch, kSecure, kBoard, sink, report);

    ASSERT_FALSE(single_sink.sent().empty()) << "the case has no answers to look at";
    EXPECT_EQ(sink.sent(), single_sink.sent()) << "the batch changed what goes on the wire";
    EXPECT_EQ(whole.queue_fill().datagrams, single.queue_fill().datagrams);

    // Each answer left before the link had gone more than 16 datagrams past
    // the one that caused it (an ACK names the last DATA it acknowledges).
    const std::vector<Bytes> sent = sink.sent();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::optional<wire::Header> h = wire::DecodeHeader(sent[i]);
        ASSERT_TRUE(h);
        if (h->type != wire::ACK) continue;
        const std::size_t caused_by_queued = static_cast<std::size_t>(h->seq) + 1;  // DATA 0..seq queued
        SCOPED_TRACE("ACK " + std::to_string(h->seq));
        EXPECT_GE(sink.queued_at_send[i], std::min(caused_by_queued, whole.queue_fill().datagrams));
        EXPECT_LE(sink.queued_at_send[i], caused_by_queued + 16);
    }
    // However many answers, a batch hands them over in a bounded number of
    // calls: one per 16 datagrams handled, and the last.
    EXPECT_LE(sink.batch_sizes().size(), (batch.size() + 15) / 16 + 1);
}

INSTANTIATE_TEST_SUITE_P(PcLinkBatch, AnswersWithinABatch,
                         ::testing::Values(BatchCase{"window64_ack16", 64, 16, {}},
                                           BatchCase{"window64_ack8", 64, 8, {}}, BatchCase{"window64_ack1", 64, 1, {}},
                                           BatchCase{"window64_ack64", 64, 64, {}},
                                           BatchCase{"window10_ack5", 10, 5, {}},
                                           BatchCase{"window17_ack16", 17, 16, {}},
                                           // A hole: the RESEND and what follows keep their order.
                                           BatchCase{"window64_ack16_hole_at_20", 64, 16, {20}}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

}  // namespace
