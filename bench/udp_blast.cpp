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
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s TARGET BIND_ADDRESS PORT COUNT LENGTH\n", argv[0]);
        return 2;
    }
    sockaddr_in to{}, from{};
    to.sin_family = from.sin_family = AF_INET;
    const long port = std::atol(argv[3]);
    const long count = std::atol(argv[4]);
    const long length = std::atol(argv[5]);
    if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || ::inet_pton(AF_INET, argv[2], &from.sin_addr) != 1 ||
        port <= 0 || port > 65535 || count <= 0 || length <= 0 || length > 65507) {
        std::fprintf(stderr, "bad argument\n");
        return 2;
    }
    if (!AllowedTarget(to.sin_addr)) {
        std::fprintf(stderr, "refusing %s: only 127.0.0.0/8 and 10.203.0.0/16 are benchmark targets\n", argv[1]);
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
