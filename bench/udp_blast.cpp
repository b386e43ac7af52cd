// The ceiling of the benchmark's link: sends COUNT datagrams of LENGTH bytes
// from BIND_ADDRESS:PORT to TARGET:PORT as fast as the kernel takes them from
// one sender, with no file, no protocol and no pause: by default sendmmsg of
// 64 datagrams per call, one per message; with --segmented as the program's
// own sender does where the kernel cuts datagrams itself (UDP_SEGMENT, up to
// 64 datagrams per message, 16 messages per call, through the same code).
// bench/run takes both and calls the higher the ceiling: a sender of ours
// that segments can beat the unsegmented blast, never the better of the two.
// Usage: udp_blast [--segmented] TARGET BIND_ADDRESS PORT COUNT LENGTH
// TARGET must be in 127.0.0.0/8 or 10.203.0.0/16 (the benchmark's own
// namespaces); anything else is refused.
// Output (one JSON object on one line): sent, failed, seconds, rate (datagrams
// per second), mbps (10^6 bytes per second), segmented (whether the kernel
// took segmented sends: false also when it refused them and the datagrams
// went one per message).
#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "socket/udp_endpoint.h"
#include "udp_driver_support.h"

namespace {

constexpr unsigned kPerCall = 64;
// Datagrams per segmented call: 16 messages of up to 64 datagrams each.
constexpr long kSegmentedPerCall = 1024;

using bench::AllowedTarget;
using bench::SecondsSince;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends COUNT datagrams of LENGTH bytes to TARGET as fast as sendmmsg takes them."};
    std::string target, bind_address;
    long port = 0, count = 0, length = 0;
    bool segmented = false;
    app.add_flag("--segmented", segmented, "send segmented (UDP_SEGMENT) where the kernel has it");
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
    long sent = 0, failed = 0;
    timespec start{};
    bool offloaded = false;
    if (segmented) {
        SegmentOffload offload;
        int gso_size = 0;
        socklen_t gso_size_len = sizeof gso_size;
        offload.Reset(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso_size, &gso_size_len) == 0);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSegmentedPerCall * length), 0x5A);
        const auto send_some = [fd](mmsghdr* msgs, unsigned n) { return ::sendmmsg(fd, msgs, n, 0); };
        const auto no_wait = [] { return false; };  // a blocking socket: EAGAIN does not come
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        while (sent + failed < count) {
            const long n = std::min(kSegmentedPerCall, count - sent - failed);
            const std::size_t done =
                SendSegmentsInOrder(std::span(bytes.data(), static_cast<std::size_t>(n * length)),
                                    static_cast<std::size_t>(length), &to, offload, send_some, no_wait);
            sent += static_cast<long>(done);
            if (static_cast<long>(done) < n) ++failed;  // the one refused: counted, not retried
        }
        offloaded = offload.Allows(static_cast<std::size_t>(length));
    } else {
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(length), 0x5A);
        std::vector<iovec> iov(kPerCall, iovec{payload.data(), payload.size()});
        std::vector<mmsghdr> msgs(kPerCall);
        for (unsigned i = 0; i < kPerCall; ++i) {
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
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
    }
    const double seconds = SecondsSince(start);
    ::close(fd);
    std::printf(
        "{\"sent\": %ld, \"failed\": %ld, \"seconds\": %.6f, \"rate\": %.1f, \"mbps\": %.3f, \"segmented\": %s}\n",
        sent, failed, seconds, sent / seconds, static_cast<double>(sent) * static_cast<double>(length) / seconds / 1e6,
        offloaded ? "true" : "false");
    return 0;
}
