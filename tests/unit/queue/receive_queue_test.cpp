/*
 * Checks the receive queue alone, on one thread: datagrams enter at the back under a capacity
 * given with each append, leave from the front and can be put back there. Each test or case builds
 * its own queue, so nothing carries over. Order, count and byte total are followed through these
 * operations.
 */
#include "queue/receive_queue.h"

#include <gtest/gtest.h>

namespace {

// QueueCapacity turns the signed setting into the limit for TryAppend. A negative setting has to
// become 0, since a plain conversion to an unsigned type would give a huge one.
bool Append(ReceiveQueue& q, std::vector<std::uint8_t> bytes, std::int32_t queue_size) {
    return q.TryAppend(bytes.data(), bytes.size(), QueueCapacity(queue_size));
}

TEST(ReceiveQueue, KeepsOrderAndLengthsIncludingEmptyDatagrams) {
    ReceiveQueue q;
    ASSERT_TRUE(Append(q, {0x41, 0x42, 0x0A}, 10));
    ASSERT_TRUE(Append(q, {}, 10));
    ASSERT_TRUE(Append(q, {0x0D, 0x0A, 0x00, 0x43}, 10));
    EXPECT_EQ(q.count(), 3u);
    EXPECT_EQ(q.TakeFront()->data, (std::vector<std::uint8_t>{0x41, 0x42, 0x0A}));
    EXPECT_EQ(q.TakeFront()->length(), 0);
    EXPECT_EQ(q.TakeFront()->length(), 4);
    EXPECT_FALSE(q.TakeFront().has_value());
    EXPECT_TRUE(q.empty());
}

TEST(ReceiveQueue, CapacityIsTheSettingAndNegativeHoldsNothing) {
    struct Case {
        std::int32_t queue_size;
        std::size_t accepted_of_five;
    } cases[] = {{0, 0}, {-1, 0}, {2, 2}, {5, 5}, {100, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue_size);
        ReceiveQueue q;
        for (int i = 0; i < 5; ++i) Append(q, {static_cast<std::uint8_t>(i)}, c.queue_size);
        EXPECT_EQ(q.count(), c.accepted_of_five);
    }
}

TEST(ReceiveQueue, LoweredCapacityKeepsDatagramsAndBlocksUntilBelow) {
    ReceiveQueue q;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Append(q, {1}, 10));
    // Four held against a limit of 3: the append is refused and nothing is dropped. Two removals
    // leave 2, which is below 3.
    EXPECT_FALSE(Append(q, {2}, 3));
    EXPECT_EQ(q.count(), 4u);
    q.TakeFront();
    q.TakeFront();
    EXPECT_TRUE(Append(q, {2}, 3));
}

TEST(ReceiveQueue, PutBackRestoresTheFrontInOrder) {
    ReceiveQueue q;
    for (std::uint8_t i = 0; i < 4; ++i) Append(q, {i}, 10);
    std::vector<QueuedDatagram> taken;
    taken.push_back(*q.TakeFront());
    taken.push_back(*q.TakeFront());
    // Arrives while 0 and 1 are out, so they must go back in front of 2, 3, 9.
    Append(q, {9}, 10);
    q.PutBackFront(std::move(taken));
    for (std::uint8_t expected : {0, 1, 2, 3, 9}) EXPECT_EQ(q.TakeFront()->data.at(0), expected);
    q.Clear();
    EXPECT_EQ(q.count(), 0u);
}

TEST(ReceiveQueue, BytesFollowEveryOperation) {
    ReceiveQueue q;
    Append(q, {1, 2, 3}, 10);
    Append(q, {}, 10);
    Append(q, {4, 5}, 10);
    // The limit counts datagrams, not bytes, so the empty one helps to fill it.
    EXPECT_FALSE(Append(q, {6, 7, 8, 9}, 3));  // refused: not counted
    EXPECT_EQ(q.bytes(), 5u);
    std::vector<QueuedDatagram> taken;
    taken.push_back(*q.TakeFront());
    EXPECT_EQ(q.bytes(), 2u);
    q.PutBackFront(std::move(taken));
    EXPECT_EQ(q.bytes(), 5u);
    q.Clear();
    EXPECT_EQ(q.bytes(), 0u);
    Append(q, {1}, 10);
    EXPECT_EQ(q.bytes(), 1u);
}

}  // namespace
