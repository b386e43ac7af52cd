/*
 * Pins a history line's layout: stamp, "> ", then the text.
 */
#include "common/history_line.h"

#include <gtest/gtest.h>

TEST(HistoryLine, StampThenArrowThenText) {
    EXPECT_EQ(HistoryLine("9:05:07", "Soubor uložen."), "9:05:07> Soubor uložen.");
}
