/*
 * Uses the result of a set insertion to tell a new source from a repeated one, up to a fixed cap.
 */
#include "common/ignored_sources.h"

bool IgnoredSourceNotices::FirstFrom(std::uint32_t source_ip, std::uint32_t target_ip) {
    if (target_ip == 0 || source_ip == target_ip) return false;
    if (reported_.size() >= kMaxReportedIgnoredSources) return false;
    return reported_.insert(source_ip).second;
}
