// The program's core as the window owns it (settings, UDP endpoint, link
// state, receiver thread, the senders and the saver), driven by one command of
// fpga-komunikace-cli instead of by buttons.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/worker.h"
#include "reliable/link_state.h"
#include "reliable/receiver.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"
#include "terminal_output.h"

using CliClock = std::chrono::steady_clock;

// The endpoint's sink with a count of the datagrams that went out. Batches pass
// through whole, so the endpoint still sends them in one system call (and the
// senders only gather batches for a sink that says it does).
class CountingSink : public DatagramSink {
public:
    explicit CountingSink(DatagramSink& next) : next_(next) {}
    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t sent = next_.Send(data, len);
        if (sent >= 0) ++count_;
        return sent;
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        const std::size_t sent = next_.SendBatch(batch);
        count_ += sent;
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return next_.SendsBatchesAtOnce(); }
    std::uint64_t count() const { return count_.load(); }

private:
    DatagramSink& next_;
    std::atomic<std::uint64_t> count_{0};
};

// When a receive stops: whichever given limit is reached first.
struct ReceiveGoal {
    std::optional<std::uint64_t> datagrams;
    std::optional<std::uint64_t> bytes;
};

struct ReceiveResult {
    bool goal_reached = false;  // a datagram or byte goal was met
    bool board_disconnected = false;
    std::uint64_t datagrams = 0;  // what the queue held when it stopped
    std::uint64_t bytes = 0;
};

class LinkSession {
public:
    // `settings` must be complete and outlive the session.
    LinkSession(Settings& settings, TerminalOutput& out);
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // Opens the socket and starts the receiver; false (with `error` set) when
    // the port cannot be bound or the target does not resolve.
    bool Open(std::string& error, bool& target_unresolved);

    // The connect button, then a wait for the board's answer until `deadline`.
    bool Connect(CliClock::time_point deadline);
    // Waits until the board opens the connection itself.
    bool WaitConnected(CliClock::time_point deadline);

    // Sends the file in the settings' mode. On `deadline` the transfer is
    // cancelled as the cancel button does. Returns whether the sender reported
    // the file sent; `reason` says why not.
    bool SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason);

    // Sends `payload` as one datagram, as the text tab does. In reliable mode it
    // then waits until `deadline` for the board's ACK.
    bool SendText(const std::string& payload, CliClock::time_point deadline, std::string& reason);

    // Collects the board's datagrams in the receive queue until the goal, the
    // board's disconnect (reliable mode) or `deadline`.
    ReceiveResult Receive(const ReceiveGoal& goal, CliClock::time_point deadline);

    // Stops receiving, keeps only what the goal asks for (the first N datagrams,
    // or the first N bytes), then saves the queue to `path` with the window's
    // saver. Returns whether the saver reported the file saved; `datagrams` is
    // the number of datagrams kept for it.
    bool SaveQueue(const ReceiveGoal& goal, const std::string& path, bool as_text, std::uint64_t& datagrams,
                   std::string& reason);

    // Disconnects as the window does when it closes, stops the threads, closes the socket.
    void Shutdown();

    std::uint64_t datagrams_sent() const { return sink_.count(); }
    // The percent the running sender reports, -1 while none runs.
    int SendProgress();
    std::uint64_t queued_bytes();
    std::uint64_t queued_datagrams();

private:
    void AddHistoryLine(const std::string& text, std::string* last = nullptr);
    WorkerEnv Env(std::string* last);
    std::string Last(const std::string& last);
    bool Connected();
    bool BoardDisconnected();
    // Polls `done` until it holds or `deadline` passes; a bar is redrawn meanwhile.
    bool WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<void()>& on_tick = {});
    void StopReceiver();

    Settings& settings_;
    TerminalOutput& out_;
    GuiCaller gui_;  // no GUI thread: workers' calls run at once, one at a time
    UdpEndpoint endpoint_;
    EndpointSink endpoint_sink_{endpoint_};
    CountingSink sink_{endpoint_sink_};
    LinkState link_;
    std::unique_ptr<Receiver> receiver_;
    std::mutex lines_m_;
    bool log_connected_ = false;  // guarded by lines_m_, as are the next two
    bool board_disconnected_ = false;
    std::function<int()> progress_;  // the running sender's percent
    bool shut_down_ = false;
};
