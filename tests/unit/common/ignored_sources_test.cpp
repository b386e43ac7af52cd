/*
 * Checks which senders deserve a notice: one that is not the current target, and only the first
 * time it turns up. Each test keeps a single IgnoredSourceNotices through all its calls, because
 * the answer depends on the calls before.
 */
#include "common/ignored_sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Gives network byte order, as inet_pton stores it; the flood test uses htonl to match.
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
        bool reported;
    } steps[] = {
        {"127.0.0.1", false}, {"10.0.0.7", true},  {"10.0.0.7", false},
        {"127.0.0.2", true},  {"10.0.0.7", false}, {"127.0.0.1", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.source);
        EXPECT_EQ(notices.FirstFrom(Ip(s.source), target), s.reported);
    }
}

TEST(IgnoredSources, NoTargetReportsNothingAndANewTargetKeepsWhatWasReported) {
    IgnoredSourceNotices notices;
    // A target of 0 means none is set. This call must not use up the notice, as the next one
    // expects it for the same address.
    EXPECT_FALSE(notices.FirstFrom(Ip("10.0.0.7"), 0));
    EXPECT_TRUE(notices.FirstFrom(Ip("10.0.0.7"), Ip("127.0.0.1")));
    // The former target is now a stranger; the reported one stays reported.
    EXPECT_TRUE(notices.FirstFrom(Ip("127.0.0.1"), Ip("127.0.0.3")));
    EXPECT_FALSE(notices.FirstFrom(Ip("10.0.0.7"), Ip("127.0.0.3")));
}

TEST(IgnoredSources, AFloodOfAddressesIsReportedOnlyUpToTheLimit) {
    IgnoredSourceNotices notices;
    std::size_t reported = 0;
    for (std::uint32_t i = 1; i <= kMaxReportedIgnoredSources + 100; ++i)
        reported += notices.FirstFrom(htonl(0x0A000000u + i), Ip("127.0.0.1"));
    EXPECT_EQ(reported, kMaxReportedIgnoredSources);
}
