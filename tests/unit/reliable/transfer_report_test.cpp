#include "reliable/transfer_report.h"

#include <gtest/gtest.h>

namespace {

TEST(TransferReport, SecondsAndRateAreTruncatedIntegers) {
    struct Case {
        std::int64_t size;
        std::uint32_t elapsed_ms;
        const char* expected;
    };
    const Case cases[] = {
        {5'000'000, 2500, "Soubor odeslán za 2s. Průměrná rychlost 2000kB/s."},
        {1'000'000, 2500, "Soubor odeslán za 2s. Průměrná rychlost 400kB/s."},
        {0, 0, "Soubor odeslán za 0s. Průměrná rychlost 0kB/s."},
        // 0 ms counts as 1 ms, so the rate is the size itself.
        {1499, 0, "Soubor odeslán za 0s. Průměrná rychlost 1499kB/s."},
        {999, 999, "Soubor odeslán za 0s. Průměrná rychlost 1kB/s."},
        // Sizes past 2 GiB and ticks past 2^31 ms stay exact.
        {6'442'450'944, 1000, "Soubor odeslán za 1s. Průměrná rychlost 6442450kB/s."},
        {4'294'967'295, 4'294'967'295u, "Soubor odeslán za 4294967s. Průměrná rychlost 1kB/s."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.elapsed_ms) + " ms");
        EXPECT_EQ(TransferReport(c.size, c.elapsed_ms), c.expected);
    }
}

}  // namespace
