// The receive ceiling's sink: binds BIND_ADDRESS:PORT and takes datagrams as
// the program's receiver does (recvmmsg, 64 per call, a 4 MiB receive
// buffer), nothing else, until COUNT came or nothing came for IDLE_MS after
// the first. A segmented udp_blast into it gives the most the kernel delivers
// to one receiver: what the board→PC rows are compared with.
// Usage: udp_sink BIND_ADDRESS PORT COUNT LENGTH IDLE_MS
// BIND_ADDRESS must be in 127.0.0.0/8 or 10.203.0.0/16.
// Output (one JSON object on one line): received, bytes, seconds (from the
// first datagram to the last), rate (datagrams per second), mbps (10^6 bytes
// per second).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "socket/udp_endpoint.h"
#include "udp_driver_support.h"

namespace {

constexpr unsigned kPerCall = 64;

using bench::AllowedTarget;
using bench::SecondsSince;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Receives up to COUNT datagrams of LENGTH bytes on BIND_ADDRESS:PORT by recvmmsg."};
    std::string bind_address;
    long port = 0, count = 0, length = 0, idle_ms = 0;
    app.add_option("BIND_ADDRESS", bind_address, "IPv4 address to receive on")->required();
    app.add_option("PORT", port, "UDP port")->required()->check(CLI::Range(1, 65535));
    app.add_option("COUNT", count, "datagrams to wait for")->required()->check(CLI::PositiveNumber);
    app.add_option("LENGTH", length, "bytes per datagram")->required()->check(CLI::Range(1, 65507));
    app.add_option("IDLE_MS", idle_ms, "silence after which the sender is taken to be done")
        ->required()
        ->check(CLI::Range(1, 60000));
    if (const std::optional<int> status = bench::ParseArguments(app, argc, argv)) return *status;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr) != 1 || !AllowedTarget(local.sin_addr)) {
        std::fprintf(stderr, "BIND_ADDRESS must be a dotted IPv4 address in 127.0.0.0/8 or 10.203.0.0/16\n");
        return 2;
    }
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    // The program's own buffer, so both are judged with the same room for a burst.
    const int buffer = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    // One byte more than LENGTH per slot, as the program's receiver has room for more.
    const std::size_t slot = static_cast<std::size_t>(length) + 1;
    std::vector<std::uint8_t> storage(kPerCall * slot);
    std::vector<iovec> iov(kPerCall);
    std::vector<mmsghdr> msgs(kPerCall);
    long received = 0;
    double bytes = 0;
    timespec first{};
    double last = 0;  // seconds after the first datagram
    pollfd p{fd, POLLIN, 0};
    while (received < count) {
        // Until the first datagram the sender may still be starting: wait longer.
        const int r = ::poll(&p, 1, received == 0 ? 10'000 : static_cast<int>(idle_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (unsigned i = 0; i < kPerCall; ++i) {
            iov[i] = iovec{storage.data() + i * slot, slot};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs.data(), kPerCall, MSG_DONTWAIT, nullptr);
        if (n <= 0) continue;
        if (received == 0) ::clock_gettime(CLOCK_MONOTONIC, &first);
        for (int i = 0; i < n; ++i) bytes += static_cast<double>(msgs[i].msg_len);
        received += n;
        last = SecondsSince(first);
    }
    ::close(fd);
    // The first datagram's batch counts to the rate; a run of one batch has no time.
    const double seconds = last > 0 ? last : 1e-6;
    std::printf("{\"received\": %ld, \"bytes\": %.0f, \"seconds\": %.6f, \"rate\": %.1f, \"mbps\": %.3f}\n", received,
                bytes, seconds, static_cast<double>(received) / seconds, bytes / seconds / 1e6);
    return received > 0 ? 0 : 1;
}
