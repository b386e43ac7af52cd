#include "reliable/receiver.h"

#include <stop_token>
#include <vector>

namespace {

// Datagrams taken from the socket per system call and handled per hold of
// the link: a go-back's worth from a board with a window of 64.
constexpr std::size_t kReceiveBatchDatagrams = 64;

}  // namespace

Receiver::Receiver(WorkerEnv env, const Settings& settings, UdpEndpoint& endpoint, DatagramSink& sink, Link& link)
    : Worker(std::move(env), "receiver"), settings_(settings), endpoint_(endpoint), sink_(sink), link_(link) {}

Receiver::~Receiver() { Stop(); }

void Receiver::Stop() {
    Terminate();
    Join();
}

void Receiver::Execute() {
    // The socket's own wait sees the token; a recvfrom in progress needs the socket shut down.
    const std::stop_callback wake(stop_token(), [this] { endpoint_.WakeReceiver(); });
    link_.ResetConnection();
    // Each slot as long as the longest datagram taken, so a longer one is
    // recognised and skipped rather than delivered cut short.
    const std::size_t slots = one_at_a_time_ ? 1 : kReceiveBatchDatagrams;
    std::vector<std::uint8_t> storage(slots * wire::kMaxAccepted);
    std::vector<UdpEndpoint::RecvResult> received(slots);
    std::vector<ReceivedDatagram> batch;
    batch.reserve(slots);
    BatchReport report;
    const std::stop_token& stop = stop_token();
    while (!Terminated()) {
        UdpEndpoint::BatchResult got;
        if (one_at_a_time_) {
            received[0] = endpoint_.Receive(std::span(storage.data(), wire::kMaxAccepted), stop);
            got = {received[0].status, 1};
        } else {
            got = endpoint_.ReceiveBatch(storage, wire::kMaxAccepted, received, stop);
        }
        if (got.status == UdpEndpoint::RecvStatus::Stopped) break;
        if (got.status != UdpEndpoint::RecvStatus::Datagram && got.status != UdpEndpoint::RecvStatus::TooLong) continue;
        // The engine drops a stranger's datagram unseen; the user learns of each stranger once.
        const std::uint32_t target_ip = endpoint_.peer_ip();
        if (target_ip != 0) unresolved_reported_ = false;
        batch.clear();
        for (std::size_t i = 0; i < got.count; ++i) {
            if (received[i].status != UdpEndpoint::RecvStatus::Datagram) continue;
            // The target is this machine: what we sent comes back, and no board said it.
            if (endpoint_.IsOwnDatagram(received[i].source_ip, received[i].source_port)) {
                if (!own_reported_) ReportWithoutWaiting({.kind = EventKind::kOwnDatagrams});
                own_reported_ = true;
                continue;
            }
            // Without a target every datagram is dropped: the user hears of it once, not never.
            if (target_ip == 0 && !unresolved_reported_) {
                unresolved_reported_ = true;
                ReportWithoutWaiting({.kind = EventKind::kUnresolvedTargetDrops, .text = endpoint_.target_name()});
            }
            if (ignored_sources_.FirstFrom(received[i].source_ip, target_ip))
                ReportWithoutWaiting({.kind = EventKind::kIgnoredSource, .code = received[i].source_ip});
            batch.push_back({std::span<const std::uint8_t>(storage.data() + i * wire::kMaxAccepted, received[i].length),
                             received[i].source_ip});
        }
        const EngineSettings engine_settings{settings_.secure_mode.load(), QueueCapacity(settings_.queue_size.load())};
        link_.HandleBatch(batch, engine_settings, target_ip, sink_, report);
        sink_.FlushDeferred();
        // Not waited for: a window busy drawing lines must not hold the link back.
        for (const Event& e : report.events) ReportWithoutWaiting(e);
        if (report.transfer_stopped) link_.TransferStopReported();
    }
}
