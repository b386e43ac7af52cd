// Saving speed of the receive queue: fills the queue with COUNT datagrams of
// PAYLOAD bytes, then times one QueueSaver run (binary form) into OUT_PATH, from
// Start() until the thread has ended. Filling is not timed.
// Usage: save_speed COUNT PAYLOAD_BYTES OUT_PATH
// Output (one JSON object on one line): datagrams, bytes, seconds, mb_per_s
// (MB = 10^6 bytes).
// Exit status 1 when the save did not end as saved, left datagrams behind or
// wrote a file of the wrong size.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/worker.h"
#include "queue/queue_saver.h"
#include "reliable/link.h"
#include "udp_driver_support.h"

int main(int argc, char** argv) {
    CLI::App app{"Fills a receive queue, saves it to OUT_PATH and prints how fast."};
    long count = 0, payload_bytes = 0;
    std::string out_path;
    app.add_option("COUNT", count, "datagrams to queue")->required()->check(CLI::PositiveNumber);
    app.add_option("PAYLOAD_BYTES", payload_bytes, "bytes per datagram")->required()->check(CLI::Range(1, 65507));
    app.add_option("OUT_PATH", out_path, "file to save to")->required();
    if (const std::optional<int> status = bench::ParseArguments(app, argc, argv)) return *status;

    Link link;
    // Filled the way the board fills it: plain datagrams from the target,
    // handed to the link in receive batches (no answers go out in plain mode).
    class NoAnswers : public DatagramSink {
    public:
        ssize_t Send(const void*, std::size_t len) override { return static_cast<ssize_t>(len); }
    } no_answers;
    constexpr std::uint32_t kBoardIp = 0x0200000A;  // any address, as long as it is the target
    const EngineSettings plain{.secure_mode = false, .queue_capacity = std::numeric_limits<std::size_t>::max()};
    constexpr long kBatch = 64;
    std::vector<std::vector<std::uint8_t>> datagrams(
        kBatch, std::vector<std::uint8_t>(static_cast<std::size_t>(payload_bytes)));
    std::vector<ReceivedDatagram> batch;
    BatchReport report;
    for (long i = 0; i < count; i += kBatch) {
        batch.clear();
        for (long k = 0; k < kBatch && i + k < count; ++k) {
            std::vector<std::uint8_t>& d = datagrams[static_cast<std::size_t>(k)];
            // Every datagram differs, so nothing could be shared or skipped.
            for (std::size_t j = 0; j < d.size(); j += 64) d[j] = static_cast<std::uint8_t>(i + k + j);
            batch.push_back({d, kBoardIp});
        }
        link.HandleBatch(batch, plain, kBoardIp, no_answers, report);
    }
    if (link.queue_fill().datagrams != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "filling the queue failed: %zu of %ld datagrams queued (out of memory)\n",
                     link.queue_fill().datagrams, count);
        return 1;
    }

    GuiCaller gui;  // no GUI thread: events run on the saver's thread
    WorkerEnv env{&gui, [](const Event&) {}, [](const Event&) {}};
    QueueSaver saver(env, link, out_path, /*as_text=*/false);
    const auto start = std::chrono::steady_clock::now();
    saver.Start();
    saver.Join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double bytes = static_cast<double>(count) * static_cast<double>(payload_bytes);
    struct stat st {};
    const bool size_ok = ::stat(out_path.c_str(), &st) == 0 && static_cast<double>(st.st_size) == bytes;
    const std::size_t left = link.queue_fill().datagrams;
    if (saver.outcome() != SaveOutcome::kSaved || left != 0 || !size_ok) {
        std::fprintf(stderr, "save failed: %s, %zu datagrams left, file size %s\n", OutcomeName(saver.outcome()), left,
                     size_ok ? "right" : "wrong");
        return 1;
    }
    std::printf("{\"datagrams\": %ld, \"bytes\": %.0f, \"seconds\": %.4f, \"mb_per_s\": %.1f}\n", count, bytes, seconds,
                bytes / seconds / 1e6);
    return 0;
}
