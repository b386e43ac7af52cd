// The ceiling of the benchmark's link: sends COUNT datagrams of LENGTH bytes
// from BIND_ADDRESS:PORT to TARGET:PORT as fast as sendmmsg allows, 64 per
// call, with no file, no protocol and no pause. No sender of ours can beat it
// on the same namespaces, so every throughput is also shown as a share of it.
// Usage: udp_blast TARGET BIND_ADDRESS PORT COUNT LENGTH
// TARGET must be in 127.0.0.0/8 or 10.203.0.0/16 (the benchmark's own
// namespaces); anything else is refused.
// Output (one JSON object on one line): sent, failed, seconds, rate (datagrams
// per second), mbps (10^6 bytes per second).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "udp_driver_support.h"

namespace {

constexpr unsigned kPerCall = 64;

using bench::AllowedTarget;
using bench::SecondsSince;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends COUNT datagrams of LENGTH bytes to TARGET as fast as sendmmsg takes them."};
    std::string target, bind_address;
    long port = 0, count = 0, length = 0;
    app.add_option("TARGET", target, "IPv4 address to send to")->required();
    app.add_option("BIND_ADDRESS", bind_address, "IPv4 address to send from")->required();
    app.add_option("PORT", port, "UDP port of both sides")->required()->check(CLI::Range(1, 65535));
    app.add_option("COUNT", count, "datagrams to send")->required()->check(CLI::PositiveNumber);
    app.add_option("LENGTH", length, "bytes per datagram")->required()->check(CLI::Range(1, 65507));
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
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::perror("socket");
        return 1;
    }
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(length), 0x5A);
    std::vector<iovec> iov(kPerCall, iovec{payload.data(), payload.size()});
    std::vector<mmsghdr> msgs(kPerCall);
    for (unsigned i = 0; i < kPerCall; ++i) {
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long sent = 0, failed = 0;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (sent + failed < count) {
        const unsigned n = static_cast<unsigned>(std::min<long>(kPerCall, count - sent - failed));
        const int r = ::sendmmsg(fd, msgs.data(), n, 0);
        if (r > 0) {
            sent += r;
        } else if (r < 0 && errno != EINTR) {
            ++failed;  // the first of the call refused (a full queue on the way): counted, not retried
        }
    }
    const double seconds = SecondsSince(start);
    ::close(fd);
    std::printf("{\"sent\": %ld, \"failed\": %ld, \"seconds\": %.6f, \"rate\": %.1f, \"mbps\": %.3f}\n", sent, failed,
                seconds, sent / seconds, static_cast<double>(sent) * static_cast<double>(length) / seconds / 1e6);
    return 0;
}
