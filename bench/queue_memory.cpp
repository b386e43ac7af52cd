// Peak memory of a full receive queue: appends COUNT datagrams of PAYLOAD bytes
// to a ReceiveQueue and prints what each one costs above its payload.
// Usage: queue_memory COUNT PAYLOAD_BYTES
// Output (one JSON object on one line): datagrams, payload_bytes, baseline_kib,
// peak_kib, bytes_per_datagram, overhead_bytes.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "queue/receive_queue.h"
#include "udp_driver_support.h"

namespace {

// The resident set of this process now, in KiB, from /proc (0 when unreadable).
long CurrentRssKib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Fills a receive queue and prints what each datagram costs above its payload."};
    long count = 0, payload_bytes = 0;
    app.add_option("COUNT", count, "datagrams to queue")->required()->check(CLI::PositiveNumber);
    app.add_option("PAYLOAD_BYTES", payload_bytes, "bytes per datagram")->required()->check(CLI::Range(1, 65507));
    if (const std::optional<int> status = bench::ParseArguments(app, argc, argv)) return *status;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(payload_bytes));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);

    ReceiveQueue queue;
    // Measured after the queue object and the source buffer exist, so only what
    // the appends add is counted.
    const long baseline_kib = CurrentRssKib();
    for (long i = 0; i < count; ++i) {
        payload[0] = static_cast<std::uint8_t>(i);
        if (!queue.TryAppend(payload.data(), payload.size(), std::numeric_limits<std::size_t>::max())) {
            std::fprintf(stderr, "append %ld failed (out of memory)\n", i);
            return 1;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long peak_kib = usage.ru_maxrss;
    const double per_datagram = static_cast<double>(peak_kib - baseline_kib) * 1024.0 / static_cast<double>(count);
    std::printf(
        "{\"datagrams\": %zu, \"payload_bytes\": %ld, \"baseline_kib\": %ld, \"peak_kib\": %ld, "
        "\"bytes_per_datagram\": %.1f, \"overhead_bytes\": %.1f}\n",
        queue.count(), payload_bytes, baseline_kib, peak_kib, per_datagram,
        per_datagram - static_cast<double>(payload_bytes));
    return 0;
}
