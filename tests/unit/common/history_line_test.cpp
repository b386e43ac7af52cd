#include "common/history_line.h"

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
        {"hh:mm:ss ap", 12, 0, 0, "12:00:00 pm"},
        {"AP h:mm:ss", 9, 5, 7, "AM 9:05:07"},
        {"H.mm.ss", 7, 8, 9, "7.08.09"},
        // Separators that differ between the fields, text in quotes, a zone in front.
        {"HH 'h' mm 'min' ss 's' t", 9, 5, 7, "09 h 05 min 07 s"},
        {"H\xE6\x99\x82mm\xE5\x88\x86ss\xE7\xA7\x92 t", 9, 5, 7,
         "9\xE6\x99\x82"
         "05\xE5\x88\x86"
         "07\xE7\xA7\x92"},
        {"AP h\xEC\x8B\x9C m\xEB\xB6\x84 s\xEC\xB4\x88 t", 21, 5, 7, "PM 9\xEC\x8B\x9C 5\xEB\xB6\x84 7\xEC\xB4\x88"},
        {"t HH:mm:ss", 21, 5, 7, "21:05:07"},
        {"H:mm:ss '\xD1\x87'. t", 21, 5, 7, "21:05:07 \xD1\x87."},
        {"HH' o''clock 'mm", 9, 5, 7, "09 o'clock 05"},
        {"hh:mm:ss.zzz ap", 0, 0, 0, "12:00:00.000 am"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern(c.pattern), c.h, c.m, c.s), c.expected);
    }
}

TEST(TimeStamp, UsesTheLocaleDesignators) {
    // In the case the pattern asks for, as Qt writes them.
    const TimeFormat f = TimeFormatFromPattern("ap h:mm:ss", "dop.", "odp.");
    EXPECT_EQ(FormatTimeStamp(f, 13, 0, 0), "odp. 1:00:00");
    EXPECT_EQ(FormatTimeStamp(f, 1, 0, 0), "dop. 1:00:00");
    EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern("AP h:mm:ss", "dop.", "odp."), 13, 0, 0), "ODP. 1:00:00");
}

TEST(TimeStamp, TheZoneIsDroppedWithItsBlankAndTheRestStaysAPattern) {
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"H:mm:ss t", "H:mm:ss"},
        {"t HH:mm:ss", "HH:mm:ss"},
        {"h:mm:ss AP tttt", "h:mm:ss AP"},
        {"HH 'h' mm 'min' ss 's' t", "HH 'h' mm 'min' ss 's'"},
        {"HH:mm:ss 'It''s' t", "HH:mm:ss 'It''s'"},
        {"HH:mm:ss", "HH:mm:ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(TimeOfDayPattern(c.pattern), c.expected);
    }
}

TEST(TimeStamp, DesignatorCaseFollowsThePattern) {
    EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern("h:mm AP", "a.m.", "p.m."), 13, 0, 0), "1:00 P.M.");
    EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern("h:mm ap", "AM", "PM"), 13, 0, 0), "1:00 pm");
    EXPECT_EQ(FormatTimeStamp(TimeFormatFromPattern("h:mm aP", "a.m.", "P.M."), 13, 0, 0), "1:00 P.M.");
}

TEST(HistoryLine, StampThenArrowThenText) {
    EXPECT_EQ(HistoryLine("9:05:07", "Soubor uložen."), "9:05:07> Soubor uložen.");
}
