// The receiver drops datagrams that do not come from the target address. A board
// that answers from a second address would look dead, so the user hears of each
// such source once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

// Past this many sources a flood of forged addresses would flood the log too: the rest go unreported.
inline constexpr std::size_t kMaxReportedIgnoredSources = 256;

class IgnoredSourceNotices {
public:
    // For a datagram from `source_ip` while the target is `target_ip` (both network
    // byte order): true the first time this source is dropped, so it is reported;
    // false for the target itself, for no target (0, everything is dropped then)
    // and for a source already reported.
    bool FirstFrom(std::uint32_t source_ip, std::uint32_t target_ip);

private:
    std::unordered_set<std::uint32_t> reported_;
};
