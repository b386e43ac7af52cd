// The receiver thread: the only reader of the UDP socket. A thin loop around the
// protocol engine: receive what the socket holds, decide on each datagram in
// turn under one hold of link_lock, send all the answers in one batch under the
// same hold, release it, then log.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "common/ignored_sources.h"
#include "common/settings.h"
#include "common/worker.h"
#include "reliable/link_state.h"
#include "reliable/protocol_engine.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

struct ConnectButtons {
    bool connect_enabled = false;
    bool disconnect_enabled = false;
    bool operator==(const ConnectButtons&) const = default;
};

// Call when the receiver logs a line; returns the enabled states of the connect
// and disconnect buttons: both off in plain mode, otherwise the one that applies.
ConnectButtons ConnectButtonStates(bool secure_mode, bool connected);

class Receiver : public Worker {
public:
    // Runs on the GUI thread after each receiver history line, with the states
    // that ConnectButtonStates gives for the settings and link state of that moment.
    using ButtonsFn = std::function<void(bool connect_enabled, bool disconnect_enabled)>;

    // The window's receiver: receives on `endpoint` and answers through it.
    // Call Start() to run it.
    Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, LinkState& link, ButtonsFn buttons);
    // As above, but answers and resends go to `sink` (tests record them there).
    Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, DatagramSink& sink, LinkState& link,
             ButtonsFn buttons);
    ~Receiver() override;

    // GUI thread, at shutdown before CloseAll: asks the thread to stop, wakes it
    // from its receive call and joins it. Close the GuiCaller first (or keep
    // running its calls): a receiver waiting to log would otherwise never return.
    void Stop();

    // Before Start(): take one datagram per system call and per hold of
    // link_lock, as the receiver did before it took batches (benchmarks compare
    // the two).
    void ReceiveOneAtATime(bool one_at_a_time) { one_at_a_time_ = one_at_a_time; }

protected:
    void Execute() override;
    // Appends status_text to the history log, then reports the button states.
    void LogStatus() override;
    void OnTerminate() override;

private:
    // Both public constructors end here; `own_sink` is set when no sink was given.
    Receiver(WorkerEnv env, Settings& settings, UdpEndpoint& endpoint, std::unique_ptr<DatagramSink> own_sink,
             DatagramSink* sink, LinkState& link, ButtonsFn buttons);

    Settings& settings_;
    UdpEndpoint& endpoint_;
    std::unique_ptr<DatagramSink> own_sink_;
    DatagramSink& sink_;
    LinkState& link_;
    ButtonsFn buttons_;
    ProtocolEngine engine_;
    IgnoredSourceNotices ignored_sources_;
    std::stop_source stop_;
    bool one_at_a_time_ = false;
};
