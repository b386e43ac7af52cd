// What the two UDP drivers of bench/run share: a monotonic stopwatch and the
// rule that keeps their datagrams on the benchmark's own hosts.
#pragma once

#include <arpa/inet.h>
#include <time.h>

#include <cstdint>

namespace bench {

inline double SecondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// True for the only destinations a benchmark may send to: loopback and the
// namespaces bench/run makes (10.203.0.0/16).
inline bool AllowedTarget(const in_addr& addr) {
    const std::uint32_t a = ntohl(addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == ((10u << 8) | 203u);
}

}  // namespace bench
