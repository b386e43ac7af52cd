// The program's core as the window owns it (settings, UDP endpoint, link
// state, receiver thread, the senders and the saver), driven by one command of
// fpga-komunikace-cli or by pc-driver's script instead of by buttons.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The next sink with a count of the datagrams that went out. Batches pass
// through whole, so a socket's sink still sends them in one system call.
class CountingSink : public DatagramSink {
public:
    using Watcher = std::function<void(const void* data, std::size_t len)>;

    explicit CountingSink(DatagramSink& next) : next_(next) {}
    // Before the first send: `watcher` sees every datagram that went out.
    void Watch(Watcher watcher) { watcher_ = std::move(watcher); }
    // Before the first send: `reached` runs once, on the sending thread, when
    // the count reaches `count`. Waking a waiter for every datagram would cost
    // the sender as much as the send itself, so only this one mark wakes it.
    void NotifyAt(std::uint64_t count, std::function<void()> reached) {
        notify_at_ = count;
        reached_ = std::move(reached);
    }

    ssize_t Send(const void* data, std::size_t len) override {
        const ssize_t sent = next_.Send(data, len);
        if (sent >= 0) {
            const OutgoingDatagram one{data, len};
            Counted(1, {&one, 1});
        }
        return sent;
    }
    std::size_t SendBatch(std::span<const OutgoingDatagram> batch) override {
        const std::size_t sent = next_.SendBatch(batch);
        Counted(sent, batch.first(sent));
        return sent;
    }
    bool SendsBatchesAtOnce() const override { return next_.SendsBatchesAtOnce(); }
    std::size_t SendSegments(const std::uint8_t* data, std::size_t len, std::size_t segment_len) override {
        const std::size_t sent = next_.SendSegments(data, len, segment_len);
        if (sent > 0 && segment_len > 0) {
            // Only the watcher needs them one by one; the count needs just the number.
            std::vector<OutgoingDatagram> went_out;
            if (watcher_)
                for (std::size_t i = 0, at = 0; i < sent; ++i, at += segment_len)
                    went_out.push_back(OutgoingDatagram{data + at, std::min(segment_len, len - at)});
            Counted(sent, went_out);
        }
        return sent;
    }
    bool SendsSegmentsAtOnce() const override { return next_.SendsSegmentsAtOnce(); }
    std::uint64_t count() const { return count_.load(); }

private:
    void Counted(std::uint64_t n, std::span<const OutgoingDatagram> went_out) {
        const std::uint64_t before = count_.fetch_add(n);
        if (watcher_)
            for (const OutgoingDatagram& d : went_out) watcher_(d.data, d.len);
        if (notify_at_ && before < *notify_at_ && before + n >= *notify_at_ && reached_) reached_();
    }

    DatagramSink& next_;
    Watcher watcher_;
    std::optional<std::uint64_t> notify_at_;
    std::function<void()> reached_;
    std::atomic<std::uint64_t> count_{0};
};

// A datagram that went out, in words: "sent DATA flag 1 seq 7, 850 bytes" in
// reliable mode, "sent 850 bytes" in plain mode or when it has no header.
std::string SentDatagramText(const void* data, std::size_t len, bool reliable);

// When a receive stops: whichever given limit is reached first.
struct ReceiveGoal {
    std::optional<std::uint64_t> datagrams;
    std::optional<std::uint64_t> bytes;
};

struct ReceiveResult {
    bool goal_reached = false;  // a datagram or byte goal was met
    bool board_disconnected = false;
    bool disconnected = false;    // reliable mode: either side closed, nothing more comes
    std::uint64_t datagrams = 0;  // what the queue held when it stopped
    std::uint64_t bytes = 0;
};

// A send the caller cancels on its own, as the cancel button does, at whichever
// mark comes first; `on_cancel` hears of it just before the button is pressed.
struct SendCancel {
    std::optional<std::chrono::milliseconds> after;
    std::optional<std::uint64_t> after_datagrams;  // the sender's own datagrams
    std::function<void(std::uint64_t datagrams, CliClock::duration since_start)> on_cancel;

    bool requested() const { return after || after_datagrams; }
};

struct SendResult {
    bool sent = false;             // the sender reported the file sent
    bool cancelled = false;        // cancelled as SendCancel asked
    bool cancel_reported = false;  // ... and the sender said so
    bool timed_out = false;        // still running at the deadline
    std::string last_text;         // the sender's last history line
};

// What the session does beyond the command-line tool's defaults.
struct LinkSessionOptions {
    // Logs the window's start line once the socket is open (or failed to open).
    bool log_start = false;
    // The receiver takes one datagram per system call and per lock hold.
    bool single_receive = false;
    // A plain send without a pause hands the kernel one datagram per message
    // instead of a batch for it to cut (the path of kernels without UDP_SEGMENT).
    bool no_segment_offload = false;
    // Sees every datagram the PC sent, the receiver's answers included.
    CountingSink::Watcher on_sent;
};

class LinkSession {
public:
    // `settings` must be complete and outlive the session.
    LinkSession(Settings& settings, TerminalOutput& out, LinkSessionOptions options = {});
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // Opens the socket and starts the receiver; false (with `error` set) when
    // the port cannot be bound or the target does not resolve.
    bool Open(std::string& error, bool& target_unresolved);

    // The connect button, then a wait for the board's answer until `deadline`.
    // With `press_again_every` the button is pressed again after each such
    // pause without an answer, as a user would after a lost datagram (the core
    // itself never repeats a request).
    bool Connect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every = std::nullopt);
    // Waits until the board opens the connection itself.
    bool WaitConnected(CliClock::time_point deadline);
    // The disconnect button, then a wait until the connection is closed.
    bool Disconnect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every = std::nullopt);
    // Waits until the connection is closed (the board closes it).
    bool WaitDisconnected(CliClock::time_point deadline);

    // Sends the file in the settings' mode. At `deadline` (or as `cancel` asks)
    // the transfer is cancelled as the cancel button does.
    SendResult SendFile(const std::string& path, CliClock::time_point deadline, const SendCancel& cancel);
    // The same for the command-line tool: whether the sender reported the file
    // sent; `reason` says why not.
    bool SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason);

    // Sends `payload` as one datagram, as the text tab does. In reliable mode it
    // then waits until `deadline` for the board's ACK.
    bool SendText(const std::string& payload, CliClock::time_point deadline, std::string& reason);

    // Collects the board's datagrams in the receive queue until the goal, a
    // disconnect (reliable mode) or `deadline`.
    ReceiveResult Receive(const ReceiveGoal& goal, CliClock::time_point deadline);

    // Stops receiving, keeps only what the goal asks for (the first N datagrams,
    // or the first N bytes), then saves the queue to `path` with the window's
    // saver. Returns whether the saver reported the file saved; `datagrams` is
    // the number of datagrams kept for it.
    bool SaveQueue(const ReceiveGoal& goal, const std::string& path, bool as_text, std::uint64_t& datagrams,
                   std::string& reason);
    // The save button: the queue as it is, the receiver still running. False
    // with `reason` "save-timeout" when the saver is still busy at `deadline`,
    // else with the saver's last line (or "save-failed") when it did not save.
    bool Save(const std::string& path, bool as_text, CliClock::time_point deadline, std::string& reason);

    // Disconnects as the window does when it closes, stops the threads, closes the socket.
    void Shutdown();

    std::uint64_t datagrams_sent() const { return sink_.count(); }
    bool connected() const { return link_.connected.load(); }
    // The percent the running sender reports, -1 while none runs.
    int SendProgress();
    std::uint64_t queued_bytes();
    std::uint64_t queued_datagrams();
    // Both at one moment, while the receiver may still be adding to the queue.
    struct QueueFill {
        std::uint64_t datagrams = 0;
        std::uint64_t bytes = 0;
    };
    QueueFill queue_fill();

private:
    void AddHistoryLine(const std::string& text, std::string* last = nullptr);
    WorkerEnv Env(std::string* last);
    std::string Last(const std::string& last);
    bool Connected();
    bool Disconnected();
    bool BoardDisconnected();
    bool DisconnectSeen();
    // Wakes every WaitUntil to look at its condition again.
    void Notify();
    // Waits until `done` holds or `deadline` passes. It looks again at every
    // Notify() and at least every `recheck`, for what nothing signals (the
    // queue; by default a change of the link state that came without a line);
    // `on_tick` (a bar) runs at a steady pace meanwhile when a bar is shown.
    bool WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<void()>& on_tick = {},
                   CliClock::duration recheck = std::chrono::milliseconds(100));
    bool PressUntil(CliClock::time_point deadline, std::optional<CliClock::duration> again,
                    const std::function<void()>& press, const std::function<bool()>& done);
    void StopReceiver();

    Settings& settings_;
    TerminalOutput& out_;
    const LinkSessionOptions options_;
    GuiCaller gui_;  // no GUI thread: workers' calls run at once, one at a time
    UdpEndpoint endpoint_;
    EndpointSink endpoint_sink_{endpoint_};
    CountingSink sink_{endpoint_sink_};
    LinkState link_;
    std::unique_ptr<Receiver> receiver_;
    std::mutex lines_m_;
    bool log_connected_ =
        false;  // the history's last word on the connection; guarded by lines_m_, as are the next three
    bool board_disconnected_ = false;
    bool disconnect_seen_ = false;   // by either side
    std::function<int()> progress_;  // the running sender's percent
    // A count every observable event bumps; a waiter never holds events_m_
    // while it evaluates its condition, which may take link_lock.
    std::mutex events_m_;
    std::condition_variable events_cv_;
    std::uint64_t events_ = 0;
    bool shut_down_ = false;
};
