// A paced UDP sender for the plain-receive benchmark: sends COUNT datagrams of
// LENGTH bytes from BIND_ADDRESS:PORT to TARGET:PORT at RATE datagrams per
// second. Like iperf3 -b, it wakes every millisecond and sends as many
// datagrams as it is behind the rate, so both receivers see the same bursts.
// Usage: udp_pace TARGET BIND_ADDRESS PORT COUNT LENGTH RATE
// TARGET must be in 127.0.0.0/8 or 10.203.0.0/16 (the benchmark's own
// namespaces); anything else is refused.
// Output (one JSON object on one line): sent, failed, seconds, rate (datagrams
// per second).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "udp_driver_support.h"

namespace {

constexpr long kTickNs = 1'000'000;

using bench::AllowedTarget;
using bench::SecondsSince;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends COUNT datagrams of LENGTH bytes to TARGET at RATE datagrams per second."};
    std::string target, bind_address;
    long port = 0, count = 0, length = 0;
    double rate = 0;
    app.add_option("TARGET", target, "IPv4 address to send to")->required();
    app.add_option("BIND_ADDRESS", bind_address, "IPv4 address to send from")->required();
    app.add_option("PORT", port, "UDP port of both sides")->required()->check(CLI::Range(1, 65535));
    app.add_option("COUNT", count, "datagrams to send")->required()->check(CLI::PositiveNumber);
    app.add_option("LENGTH", length, "bytes per datagram")->required()->check(CLI::Range(1, 65507));
    app.add_option("RATE", rate, "datagrams per second")->required()->check(CLI::PositiveNumber);
    if (const std::optional<int> status = bench::ParseArguments(app, argc, argv)) return *status;
    sockaddr_in to{}, from{};
    to.sin_family = from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1 ||
        ::inet_pton(AF_INET, bind_address.c_str(), &from.sin_addr) != 1) {
        std::fprintf(stderr, "TARGET and BIND_ADDRESS must be dotted IPv4 addresses\n");
        return 2;
    }
    if (!AllowedTarget(to.sin_addr)) {
        std::fprintf(stderr, "refusing %s: only 127.0.0.0/8 and 10.203.0.0/16 are benchmark targets\n", target.c_str());
        return 2;
    }
    to.sin_port = from.sin_port = htons(static_cast<std::uint16_t>(port));

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<std::uint8_t> datagram(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i * 37 + 11);

    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    timespec tick = start;
    long sent = 0, failed = 0;
    while (sent + failed < count) {
        const long due = static_cast<long>(SecondsSince(start) * rate) + 1;
        while (sent + failed < count && sent + failed < due) {
            std::memcpy(datagram.data(), &sent, sizeof sent);  // a sequence number, for a capture
            if (::send(fd, datagram.data(), datagram.size(), 0) == length)
                ++sent;
            else
                ++failed;
        }
        tick.tv_nsec += kTickNs;
        if (tick.tv_nsec >= 1'000'000'000) {
            tick.tv_nsec -= 1'000'000'000;
            ++tick.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    }
    const double seconds = SecondsSince(start);
    ::close(fd);
    std::printf("{\"sent\": %ld, \"failed\": %ld, \"seconds\": %.4f, \"rate\": %.0f}\n", sent, failed, seconds,
                static_cast<double>(sent) / seconds);
    return failed == 0 ? 0 : 1;
}
