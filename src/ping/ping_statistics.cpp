/*
 * Formats the history lines of a test from its counters. PingLogLines returns the status text
 * alone while the test is unfinished or not armed, and otherwise puts it ahead of the block from
 * PingStatistics. Nothing is stored here: the average travels back in the result, and the caller
 * has to keep it for the next call.
 */
#include "ping/ping_statistics.h"

#include <string>

namespace {

std::string Num(std::int64_t v) { return std::to_string(v); }

}  // namespace

PingStatisticsBlock PingStatistics(std::string_view target_ip, std::uint32_t echo_count, std::int32_t lost_count,
                                   std::int32_t min_ms, std::int32_t max_ms, std::int32_t total_ms,
                                   std::int32_t average_ms) {
    const std::int64_t n = echo_count;
    // With 3 requests and 1 lost, 2 were received and the loss prints as 33%.
    const std::int64_t received = n - lost_count;
    // Truncated toward zero, as the integer conversion of a floating quotient does;
    // a test of no requests lost none of them.
    const std::int64_t percent = n == 0 ? 0 : static_cast<std::int64_t>(lost_count * 100.0 / static_cast<double>(n));

    PingStatisticsBlock b;
    b.average_ms = average_ms;
    b.lines.push_back("STATISTIKA PRO PING NA [" + std::string(target_ip) + "]");
    b.lines.push_back("Pakety: Odeslané = " + Num(n) + ", Přijaté = " + Num(received) +
                      ", Ztracené = " + Num(lost_count) + "(" + Num(percent) + "%)");
    if (received != 0) {
        // Averages over the replies, not the requests, and cuts the fraction: 50 ms over 3 replies
        // gives 16.
        b.average_ms = static_cast<std::int32_t>(static_cast<double>(total_ms) / static_cast<double>(received));
        b.lines.push_back("Doba do přijetí odezvy v ms: Minimum = " + Num(min_ms) + ", Maximum = " + Num(max_ms) +
                          ", Průměr = " + Num(b.average_ms));
    } else {
        b.lines.push_back("Doba do přijetí odezvy v ms: Minimum = -, Maximum = -, Průměr = -");
    }
    b.lines.push_back(std::string(58, '-'));
    return b;
}

PingStatisticsBlock PingLogLines(std::string_view status_text, std::string_view target_ip, const PingCounters& c) {
    // With both counters at 0 an armed test gets the block at once.
    if (!c.armed || c.echo_count != c.echo_seq) return {{std::string(status_text)}, c.average_ms};
    PingStatisticsBlock b =
        PingStatistics(target_ip, c.echo_count, c.lost_count, c.min_ms, c.max_ms, c.total_ms, c.average_ms);
    b.lines.insert(b.lines.begin(), std::string(status_text));
    return b;
}
