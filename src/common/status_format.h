// The arithmetic behind the main window's status displays, apart from the
// widgets so each rule can be checked on its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/steady_time.h"

// The size label of a clicked file: "<n>MB" above 1048576 bytes, "<n>kB" above
// 1024, else "<n>B"; the quotient drops its remainder (1025 -> "1kB").
std::string FileSizeText(std::int64_t size_bytes);

// The queue capacity label: "<n>M" from 1000000, "<n>k" from 1000, else the
// number itself; the quotient drops its remainder (2500000 -> "2M").
std::string QueueCapacityText(std::int32_t queue_size);

// The queue gauge in whole percent (truncated) of `count` records against
// `queue_size`: 0 when queue_size is 0 or less, never above 100.
int QueueGaugePercent(std::size_t count, std::int32_t queue_size);

// The receive rate written when the queue is full: queue_size x 950 bytes over the
// milliseconds since the queue was last seen empty, in 64 bits; 0 ms counts as 1.
std::uint64_t QueueFillRate(std::int32_t queue_size, Millis elapsed);
