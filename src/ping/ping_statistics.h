// The texts of the connection test's history log: the line of each event and,
// after the last request, the statistics block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The counters of one test run, as the test thread keeps them.
struct PingCounters {
    bool armed = false;           // set when the test is created, cleared when its loop ends
    std::uint8_t echo_count = 0;  // requests to send
    std::int32_t lost_count = 0;  // requests that timed out
    std::int32_t average_ms = 0;  // written by the statistics only
    std::int32_t min_ms = 0;      // 5000 before the first reply
    std::int32_t max_ms = 0;      // -1 before the first reply
    std::int32_t total_ms = 0;    // sum of the reply times
    std::int32_t last_ms = 0;     // reply time of the latest reply
    std::uint32_t echo_seq = 0;   // requests finished; its low 16 bits number the one in flight
};

struct PingStatisticsBlock {
    std::vector<std::string> lines;
    std::int32_t average_ms = 0;  // the new average, or the old one when nothing was answered
};

// The block written after the last request of a test of `echo_count` requests,
// `lost_count` of them lost: header, packet counts, times, a rule of 58 hyphens.
// `average_ms` is returned unchanged when no reply arrived.
PingStatisticsBlock PingStatistics(std::string_view target_ip, std::uint32_t echo_count, std::int32_t lost_count,
                                   std::int32_t min_ms, std::int32_t max_ms, std::int32_t total_ms,
                                   std::int32_t average_ms);

// Everything the test's log routine appends for `status_text`: the text alone
// while requests remain (or the test is not armed), followed by the statistics
// block once `echo_seq` has reached `echo_count`. `target_ip` is the current
// setting, read on the GUI thread.
PingStatisticsBlock PingLogLines(std::string_view status_text, std::string_view target_ip, const PingCounters& c);
