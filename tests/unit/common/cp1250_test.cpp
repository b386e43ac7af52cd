#include "common/cp1250.h"

#include <gtest/gtest.h>

TEST(Cp1250, CzechLettersRoundTrip) {
    const std::string utf8 = "Příliš žluťoučký kůň úpěl ďábelské ódy ČŠŘŽÝÁÍÉŮÚŇŤĎĚ";
    const std::string bytes = cp1250::FromUtf8(utf8);
    EXPECT_EQ(bytes.size(), 53u);  // one byte per character
    EXPECT_EQ(cp1250::ToUtf8(bytes), utf8);
}

TEST(Cp1250, KnownBytes) {
    struct Case {
        const char* utf8;
        const char* bytes;
    } cases[] = {
        {"č", "\xE8"}, {"Č", "\xC8"}, {"ř", "\xF8"}, {"€", "\x80"}, {"ů", "\xF9"}, {"\r\n", "\r\n"}, {"A", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(cp1250::FromUtf8(c.utf8), c.bytes);
        EXPECT_EQ(cp1250::ToUtf8(c.bytes), c.utf8);
    }
}

TEST(Cp1250, UnmappableAndMalformedBecomeQuestionMarks) {
    EXPECT_EQ(cp1250::FromUtf8("a\xE6\x97\xA5z"), "a?z");  // 日 is not in the code page
    EXPECT_EQ(cp1250::FromUtf8("a\xC3"), "a?");            // cut sequence
    EXPECT_EQ(cp1250::FromUtf8("\xFF"
                               "b"),
              "?b");                                    // not UTF-8 at all
    EXPECT_EQ(cp1250::ToUtf8("\x81"), "\xEF\xBF\xBD");  // unassigned byte
}

TEST(Cp1250, CountsTheCharactersThatBecameQuestionMarks) {
    struct Case {
        const char* utf8;
        std::size_t lost;
    } cases[] = {
        {"Ahoj, desko?", 0},  // a real question mark is no loss
        {"\xC5\x99"
         "e\xC5\xA1"
         "en\xC3\xAD",
         0},                                // Czech letters are in the code page
        {"a\xE6\x97\xA5z\xE6\x97\xA5", 2},  // two characters from outside it
        {"\xF0\x9F\x98\x80 ok", 1},         // an emoji is one character
        {"a\xC3", 1},                       // a cut sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::size_t lost = 99;
        cp1250::FromUtf8(c.utf8, &lost);
        EXPECT_EQ(lost, c.lost);
    }
}
