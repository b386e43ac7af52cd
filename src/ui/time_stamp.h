// The history's time stamp: the time of day in the user's locale, its long
// time format as Qt renders it, without the time zone.
#pragma once

#include <QLocale>
#include <QString>
#include <QTime>
#include <string>
#include <string_view>

// `pattern` (a Qt time format) without its time zone ("t" to "tttt" outside
// quotes) and the blank that joined it to the rest: the history shows the time
// of day only.
std::string TimeOfDayPattern(std::string_view pattern);

// The stamp of `time` as `locale` writes a time of day.
QString HistoryTimeStamp(const QLocale& locale, const QTime& time);
