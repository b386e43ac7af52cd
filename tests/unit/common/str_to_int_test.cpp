/*
 * Pins down which texts StrToInt turns into a 32-bit integer and which it answers with nullopt.
 * Two tables, accepted and refused, feed one parameterised test, so each row runs as a test of its
 * own and one wrong conversion does not hide the rest.
 */
#include "common/str_to_int.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// the quotes make blank and empty texts visible.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class StrToIntTable : public testing::TestWithParam<Case> {};

TEST_P(StrToIntTable, ConvertsLikeTheEditBoxesDid) {
    const Case& c = GetParam();
    EXPECT_EQ(StrToInt(c.text), c.expected);
}

// The sign comes before the hex prefix: "-$10" is -(1 * 16 + 0) = -16. Leading zeros do not count
// towards overflow.
INSTANTIATE_TEST_SUITE_P(Accepted, StrToIntTable,
                         testing::Values(Case{"0", 0}, Case{"32222", 32222}, Case{"  40000", 40000}, Case{"+7", 7},
                                         Case{"-1", -1}, Case{"  -15", -15}, Case{"010", 10},  // decimal, not octal
                                         Case{"$7DDE", 32222}, Case{"0x7DDE", 32222}, Case{"0X7dde", 32222},
                                         Case{"-$10", -16}, Case{"-0x10", -16}, Case{"2147483647", 2147483647},
                                         Case{"-2147483648", INT32_MIN}, Case{"$7FFFFFFF", 2147483647},
                                         Case{"000000000000000000012", 12}));

// Hex does not wrap to negative: $80000000 is 2147483648, one past the maximum, and is refused
// like its decimal form.
INSTANTIATE_TEST_SUITE_P(Refused, StrToIntTable,
                         testing::Values(Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"abc", std::nullopt},
                                         Case{"12abc", std::nullopt}, Case{"12 ", std::nullopt},
                                         Case{"1 2", std::nullopt}, Case{"-", std::nullopt}, Case{"+", std::nullopt},
                                         Case{"$", std::nullopt}, Case{"0x", std::nullopt}, Case{"$G", std::nullopt},
                                         Case{"--1", std::nullopt}, Case{"2147483648", std::nullopt},
                                         Case{"-2147483649", std::nullopt}, Case{"$80000000", std::nullopt},
                                         Case{"99999999999999999999", std::nullopt}, Case{"\t5", std::nullopt},
                                         Case{"1.5", std::nullopt}, Case{"1e3", std::nullopt}));

TEST(InvalidIntegerMessage, QuotesTheTextAsTyped) {
    EXPECT_EQ(InvalidIntegerMessage(" 12ab"), "' 12ab' is not a valid integer value.");
    EXPECT_EQ(InvalidIntegerMessage(""), "'' is not a valid integer value.");
}

}  // namespace
