#include "common/ignored_sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

std::uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace

TEST(IgnoredSources, EachOtherSourceIsReportedOnce) {
    IgnoredSourceNotices notices;
    const std::uint32_t target = Ip("127.0.0.1");
    struct Step {
        const char* source;
        const char* line;  // nullptr: nothing to report
    } steps[] = {
        {"127.0.0.1", nullptr}, {"10.0.0.7", "Ignoruji datagramy z adresy 10.0.0.7 (není cílová adresa)."},
        {"10.0.0.7", nullptr},  {"127.0.0.2", "Ignoruji datagramy z adresy 127.0.0.2 (není cílová adresa)."},
        {"10.0.0.7", nullptr},  {"127.0.0.1", nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.source);
        const std::optional<std::string> line = notices.Notice(Ip(s.source), target);
        if (s.line == nullptr) {
            EXPECT_FALSE(line.has_value());
        } else {
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(*line, s.line);
        }
    }
}

TEST(IgnoredSources, NoTargetReportsNothingAndANewTargetKeepsWhatWasReported) {
    IgnoredSourceNotices notices;
    EXPECT_FALSE(notices.Notice(Ip("10.0.0.7"), 0).has_value());
    EXPECT_TRUE(notices.Notice(Ip("10.0.0.7"), Ip("127.0.0.1")).has_value());
    // The former target is now a stranger; the reported one stays reported.
    EXPECT_TRUE(notices.Notice(Ip("127.0.0.1"), Ip("127.0.0.3")).has_value());
    EXPECT_FALSE(notices.Notice(Ip("10.0.0.7"), Ip("127.0.0.3")).has_value());
}

TEST(IgnoredSources, AFloodOfAddressesIsReportedOnlyUpToTheLimit) {
    IgnoredSourceNotices notices;
    std::size_t reported = 0;
    for (std::uint32_t i = 1; i <= kMaxReportedIgnoredSources + 100; ++i)
        reported += notices.Notice(htonl(0x0A000000u + i), Ip("127.0.0.1")).has_value();
    EXPECT_EQ(reported, kMaxReportedIgnoredSources);
}
