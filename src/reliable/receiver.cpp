#include "reliable/receiver.h"

#include <array>
#include <mutex>
#include <vector>

#include "common/history_line.h"
#include "reliable/pending_datagrams.h"

namespace {

// Datagrams taken from the socket per system call and handled per hold of
// link_lock: a go-back's worth from a board with a window of 64.
constexpr std::size_t kReceiveBatchDatagrams = 64;

}  // namespace

ConnectButtons ConnectButtonStates(bool secure_mode, bool connected) {
    if (!secure_mode) return {false, false};
    return {!connected, connected};
}

Receiver::Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link, ButtonsFn buttons)
    : Receiver(std::move(env), settings, endpoint, std::make_unique<EndpointSink>(endpoint), nullptr, link,
               std::move(buttons)) {}

Receiver::Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, DatagramSink& sink, LinkState& link,
                   ButtonsFn buttons)
    : Receiver(std::move(env), settings, endpoint, nullptr, &sink, link, std::move(buttons)) {}

Receiver::Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, std::unique_ptr<DatagramSink> own_sink,
                   DatagramSink* sink, LinkState& link, ButtonsFn buttons)
    : Worker(std::move(env), "receiver"),
      settings_(settings),
      endpoint_(endpoint),
      own_sink_(std::move(own_sink)),
      sink_(sink ? *sink : *own_sink_),
      link_(link),
      buttons_(std::move(buttons)) {}

Receiver::~Receiver() { Stop(); }

void Receiver::Stop() {
    Terminate();
    Join();
}

void Receiver::OnTerminate() {
    stop_.request_stop();
    endpoint_.WakeReceiver();
}

void Receiver::Execute() {
    link_.connected = false;
    // Each slot one byte short of the largest datagram the board may build, so a
    // longer one is recognised and skipped rather than delivered cut short.
    const std::size_t slots = one_at_a_time_ ? 1 : kReceiveBatchDatagrams;
    std::vector<std::uint8_t> storage(slots * wire::kMaxReceive);
    std::vector<UdpEndpoint::RecvResult> received(slots);
    PendingDatagrams replies;
    std::vector<std::string> lines;
    const std::stop_token stop = stop_.get_token();
    while (!Terminated()) {
        UdpEndpoint::BatchResult got;
        if (one_at_a_time_) {
            received[0] = endpoint_.Receive(std::span(storage.data(), wire::kMaxReceive), stop);
            got = {received[0].status, 1};
        } else {
            got = endpoint_.ReceiveBatch(storage, wire::kMaxReceive, received, stop);
        }
        if (got.status == UdpEndpoint::RecvStatus::Stopped) break;
        if (got.status != UdpEndpoint::RecvStatus::Datagram && got.status != UdpEndpoint::RecvStatus::TooLong) continue;
        // The engine drops a stranger's datagram unseen; the user learns of each stranger once.
        const std::uint32_t target_ip = endpoint_.peer_ip();
        for (std::size_t i = 0; i < got.count; ++i) {
            if (received[i].status != UdpEndpoint::RecvStatus::Datagram) continue;
            if (auto notice = ignored_sources_.Notice(received[i].source_ip, target_ip)) {
                status_text = *notice;
                LogStatus();
            }
        }

        const EngineSettings engine_settings{settings_.secure_mode.load(), QueueCapacity(settings_.queue_size.load())};
        EngineOutput batch_out;  // the flags of every step in the batch
        lines.clear();
        {
            std::lock_guard lock(link_.link_lock);
            for (std::size_t i = 0; i < got.count; ++i) {
                if (received[i].status != UdpEndpoint::RecvStatus::Datagram) continue;
                EngineOutput out = engine_.HandleDatagram(
                    link_, engine_settings,
                    std::span<const std::uint8_t>(storage.data() + i * wire::kMaxReceive, received[i].length),
                    received[i].source_ip, target_ip, replies);
                batch_out.unacked_changed |= out.unacked_changed;
                batch_out.room_freed |= out.room_freed;
                batch_out.transfer_stopped |= out.transfer_stopped;
                if (out.status) lines.push_back(std::move(*out.status));
            }
            // File packets the freed room takes go out after the batch's answers.
            engine_.SendStaged(link_, replies, batch_out);
            // Sent under the lock so the file sender cannot append in the middle of a resend.
            replies.Flush(sink_);
        }
        if (batch_out.unacked_changed) link_.unacked_changed.notify_all();
        for (std::string& line : lines) {
            status_text = std::move(line);
            LogStatus();
        }
        AnnounceTransferStop(link_, batch_out);
    }
}

void Receiver::LogStatus() {
    const std::string text = status_text;
    const bool ran = Synchronize([this, &text] {
        if (env().add_history_line) env().add_history_line(text);
        const ConnectButtons states = ConnectButtonStates(settings_.secure_mode.load(), link_.connected.load());
        if (buttons_) buttons_(states.connect_enabled, states.disconnect_enabled);
    });
    if (!ran) EchoToStderr(text);
}
