/*
 * Checks the time stamps in front of history lines: a locale's time pattern is turned into a
 * TimeFormat, which then formats hours, minutes and seconds, and HistoryLine joins the stamp to
 * its text.
 */
#include "app/history.h"

#include <gtest/gtest.h>

TEST(TimeStamp, FollowsTheLocalePattern) {
    struct Case {
        const char* pattern;
        int h, m, s;
        const char* expected;
    } cases[] = {
        {"H:mm:ss", 9, 5, 7, "9:05:07"},
        {"HH:mm:ss", 9, 5, 7, "09:05:07"},
        {"H:mm:ss t", 23, 59, 0, "23:59:00"},
        {"h:mm:ss AP", 21, 5, 7, "9:05:07 PM"},
        {"h:mm:ss AP t", 0, 1, 2, "12:01:02 AM"},
        {"hh:mm:ss ap", 12, 0, 0, "12:00:00 PM"},
        {"AP h:mm:ss", 9, 5, 7, "AM 9:05:07"},
        {"H.mm.ss", 7, 8, 9, "7.08.09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern(c.pattern), c.h, c.m, c.s), c.expected);
    }
}

TEST(TimeStamp, UsesTheLocaleDesignators) {
    // Hour 13 becomes 1 with the second designator; without these two arguments the stamps say AM
    // and PM.
    const TimeFormat f = TimeFormatFromPattern("AP h:mm:ss", "dop.", "odp.");
    EXPECT_EQ(FormatTimeStamp(f, 13, 0, 0), "odp. 1:00:00");
    EXPECT_EQ(FormatTimeStamp(f, 1, 0, 0), "dop. 1:00:00");
}

TEST(HistoryLine, StampThenArrowThenText) {
    EXPECT_EQ(HistoryLine("9:05:07", "Soubor uložen."), "9:05:07> Soubor uložen.");
}
