// What the drivers of bench/run share: their argument parsing (CLI11, as every
// tool's), a monotonic stopwatch and the rule that keeps the UDP drivers'
// datagrams on the benchmark's own hosts.
#pragma once

#include <arpa/inet.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>

namespace bench {

// Parses the driver's arguments; a usage error (or --help) prints CLI11's
// message and gives the exit status to return (2, or 0 for --help).
inline std::optional<int> ParseArguments(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return std::nullopt;
}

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
