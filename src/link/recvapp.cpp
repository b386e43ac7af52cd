/*
 * Runs the receive loop: each datagram from the endpoint goes through the protocol engine, the
 * engine's replies go out through the sink, and status text goes to the history on the GUI thread.
 * The link state is shared with the file sender, so the engine and its replies work under
 * link_lock, while waking the sender and logging wait until it is released.
 */
#include "link/recvapp.h"

#include <array>
#include <mutex>

#include "app/history.h"

ConnectButtons ConnectButtonStates(bool secure_mode, bool connected) {
    if (!secure_mode) return {false, false};
    return {!connected, connected};
}

recvapp::recvapp(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link, ButtonsFn buttons)
    : recvapp(std::move(env), settings, endpoint, std::make_unique<EndpointSink>(endpoint), nullptr, link,
              std::move(buttons)) {}

recvapp::recvapp(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, DatagramSink& sink, LinkState& link,
                 ButtonsFn buttons)
    : recvapp(std::move(env), settings, endpoint, nullptr, &sink, link, std::move(buttons)) {}

// Exactly one of own_sink and sink is set. The reference may point into own_sink_, so that member
// must be declared before sink_.
recvapp::recvapp(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, std::unique_ptr<DatagramSink> own_sink,
                 DatagramSink* sink, LinkState& link, ButtonsFn buttons)
    : Worker(std::move(env), "recvapp"),
      settings_(settings),
      endpoint_(endpoint),
      own_sink_(std::move(own_sink)),
      sink_(sink ? *sink : *own_sink_),
      link_(link),
      buttons_(std::move(buttons)) {}

// Stops here, not in the base destructor, while OnTerminate can still reach this class and its
// members.
recvapp::~recvapp() { Stop(); }

void recvapp::Stop() {
    Terminate();
    Join();
}

void recvapp::OnTerminate() {
    stop_.request_stop();
    endpoint_.WakeReceiver();
}

void recvapp::Execute() {
    link_.connected = false;
    // One byte short of the largest datagram the board may build, so a longer
    // one is recognised and skipped rather than delivered cut short.
    std::array<std::uint8_t, wire::kMaxReceive> buffer{};
    const std::stop_token stop = stop_.get_token();
    while (!Terminated()) {
        const UdpEndpoint::RecvResult got = endpoint_.Receive(buffer, stop);
        if (got.status == UdpEndpoint::RecvStatus::Stopped) break;
        if (got.status != UdpEndpoint::RecvStatus::Datagram) continue;
        // The engine drops a stranger's datagram unseen; the user learns of each stranger once.
        const std::uint32_t target_ip = endpoint_.peer_ip();
        if (auto notice = ignored_sources_.Notice(got.source_ip, target_ip)) {
            status_text = *notice;
            LogStatus();
        }

        // Read afresh for each datagram, so a changed mode or queue size applies from the next
        // one.
        const EngineSettings engine_settings{settings_.secure_mode.load(),
                                             QueueCapacity(settings_.queue_size.load())};
        EngineOutput out;
        {
            std::lock_guard lock(link_.link_lock);
            out = engine_.HandleDatagram(link_, engine_settings,
                                         std::span<const std::uint8_t>(buffer.data(), got.length), got.source_ip,
                                         target_ip);
            // Sent under the lock so the file sender cannot append in the middle of a resend.
            for (const auto& datagram : out.send) sink_.Send(datagram.data(), datagram.size());
        }
        if (out.unacked_changed) link_.unacked_changed.notify_all();
        if (out.status) {
            status_text = *out.status;
            LogStatus();
        }
        // Kept after LogStatus: sendapp holds back its own line about a stop until the line for
        // this event is logged.
        AnnounceTransferStop(link_, out);
    }
}

// Call it without link_lock. It waits for the GUI thread, and sendapp::OnTerminate takes that
// lock, so a GUI thread cancelling a send would deadlock with this one.
void recvapp::LogStatus() {
    const std::string text = status_text;
    const bool ran = Synchronize([this, &text] {
        if (env().add_history_line) env().add_history_line(text);
        const ConnectButtons states = ConnectButtonStates(settings_.secure_mode.load(), link_.connected.load());
        if (buttons_) buttons_(states.connect_enabled, states.disconnect_enabled);
    });
    if (!ran) EchoToStderr(text);
}
