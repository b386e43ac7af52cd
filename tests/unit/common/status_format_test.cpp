#include "common/status_format.h"

#include <gtest/gtest.h>

namespace {

TEST(FileSizeText, UnitsChangeAboveEachPowerOfTwo) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0B"},           {1, "1B"},        {1024, "1024B"},  {1025, "1kB"},        {2048, "2kB"},
                 {1048576, "1024kB"}, {1048577, "1MB"}, {5000000, "4MB"}, {3LL << 30, "3072MB"}};  // files beyond 2 GiB
                                                                                                   // keep their size
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FileSizeText(c.bytes), c.text);
    }
}

TEST(QueueCapacityText, ThousandsAndMillionsDropTheRemainder) {
    const struct {
        std::int32_t size;
        const char* text;
    } cases[] = {{999, "999"},     {1000, "1k"},    {1500, "1k"},    {10000, "10k"}, {100000, "100k"},
                 {999999, "999k"}, {2000000, "2M"}, {2500000, "2M"}, {0, "0"},       {-5, "-5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(QueueCapacityText(c.size), c.text);
    }
}

TEST(QueueGaugePercent, TruncatesAndStaysWithinTheBar) {
    EXPECT_EQ(QueueGaugePercent(0, 10000), 0);
    EXPECT_EQ(QueueGaugePercent(9999, 10000), 99);
    EXPECT_EQ(QueueGaugePercent(10000, 10000), 100);
    EXPECT_EQ(QueueGaugePercent(1, 3), 33);
    // A queue that holds more than a newly lowered capacity stops at a full bar.
    EXPECT_EQ(QueueGaugePercent(50, 10), 100);
    // A capacity of 0 or less shows an empty gauge instead of dividing by zero.
    EXPECT_EQ(QueueGaugePercent(0, 0), 0);
    EXPECT_EQ(QueueGaugePercent(5, 0), 0);
    EXPECT_EQ(QueueGaugePercent(5, -3), 0);
}

TEST(QueueFillRate, SixtyFourBitProductAndNoDivisionByZero) {
    EXPECT_EQ(QueueFillRate(10000, Millis(5000)), 1900u);
    EXPECT_EQ(QueueFillRate(10000, Millis(3)), 3166666u);
    // 5,000,000 x 950 does not fit 32 bits.
    EXPECT_EQ(QueueFillRate(5000000, Millis(1000)), 4750000u);
    EXPECT_EQ(QueueFillRate(2147483647, Millis(1)), 2147483647ull * 950);
    EXPECT_EQ(QueueFillRate(100, Millis(0)), 95000u);
    EXPECT_EQ(QueueFillRate(0, Millis(0)), 0u);
}

}  // namespace
