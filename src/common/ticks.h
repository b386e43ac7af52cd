// The millisecond tick the transfers and the status refresh measure time with.
#pragma once

#include <chrono>
#include <cstdint>

// Milliseconds of the steady clock (since the system started), wrapping at 2^32
// like a tick counter: the difference of two ticks is the time between them.
inline std::uint32_t SteadyTickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
