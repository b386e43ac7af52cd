#include "common/status_format.h"

#include <algorithm>

std::string FileSizeText(std::int64_t size_bytes) {
    constexpr std::int64_t kKiB = 1024;
    constexpr std::int64_t kMiB = 1048576;
    if (size_bytes > kMiB) return std::to_string(size_bytes / kMiB) + "MB";
    if (size_bytes > kKiB) return std::to_string(size_bytes / kKiB) + "kB";
    return std::to_string(size_bytes) + "B";
}

std::string QueueCapacityText(std::int32_t queue_size) {
    if (queue_size >= 1000000) return std::to_string(queue_size / 1000000) + "M";
    if (queue_size >= 1000) return std::to_string(queue_size / 1000) + "k";
    return std::to_string(queue_size);
}

int QueueGaugePercent(std::size_t count, std::int32_t queue_size) {
    if (queue_size <= 0) return 0;
    const double percent = static_cast<double>(count) / queue_size * 100.0;
    return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

std::uint64_t QueueFillRate(std::int32_t queue_size, Millis elapsed) {
    // A full queue has as many records as its capacity, so a negative size never gets here;
    // it is read as the unsigned figure the original arithmetic used.
    const std::uint64_t bytes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(queue_size)) * 950;
    const auto ms = static_cast<std::uint64_t>(std::max<Millis::rep>(elapsed.count(), 1));
    return bytes / ms;
}
