/*
 * Checks that a typed integer is cut to its low eight bits, while text that does not convert gives
 * nullopt.
 */
#include "ping/echo_count.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct CountCase {
    const char* text;
    std::optional<std::uint8_t> expected;
};

TEST(EchoCountFromText, KeepsTheLowEightBitsOfTheTypedInteger) {
    // 300 = 256 + 44 leaves 44, and -1 has all bits set, leaving 255. 4294967296 is refused, not
    // cut to 0.
    const CountCase cases[] = {
        {"7", 7},
        {"15", 15},
        {"300", 44},
        {"-1", 255},
        {"256", 0},
        {"255", 255},
        {"  12", 12},
        {"$10", 16},
        {"0x101", 1},
        {"-2147483648", 0},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"7 ", std::nullopt},
        {"1.5", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_EQ(EchoCountFromText(c.text), c.expected);
    }
}

}  // namespace
