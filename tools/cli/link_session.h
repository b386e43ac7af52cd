// What a command line adds to the application: waits with deadlines, goals of
// a receive, pressing a button again after a lost request, and the progress
// bar. fpga-komunikace-cli runs one command on it, pc-driver a script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/application.h"
#include "common/events.h"
#include "common/settings.h"
#include "common/steady_time.h"
#include "terminal_output.h"

using CliClock = SteadyClock;

// A datagram that went out, in words: "sent DATA seq=7 flag=ACK? len=846" in
// reliable mode (as the Wireshark dissector writes it), "sent 850 bytes" in plain mode.
std::string SentDatagramText(const SentDatagram& sent, bool reliable);

// How long the command line waits for the board's answer to its CONNECT or
// DISCONNECT before it sends the same request again: 250 ms, a quarter of a
// shorter reply time-out (`reply_timeout_s`, 0 or less: none), never under
// 100 ms. 250 ms is hundreds of LAN round trips, so an answer is due long
// before the repeat and a repeat follows the answer to the one before only on
// a path slower than that; the default 5 s still allows 20 tries. The floor
// keeps a tiny time-out from flooding the board.
CliClock::duration RequestRepeatInterval(double reply_timeout_s);

// When a receive stops: whichever given limit is reached first.
struct ReceiveGoal {
    std::optional<std::uint64_t> datagrams;
    std::optional<std::uint64_t> bytes;
};

struct ReceiveResult {
    bool goal_reached = false;  // a datagram or byte goal was met
    bool board_disconnected = false;
    bool disconnected = false;  // reliable mode: either side closed, nothing more comes
    bool board_silent = false;  // reliable mode: connected, yet nothing came for the inactivity limit
    bool interrupted = false;   // Interrupt() ended it
    bool queue_full = false;    // plain mode: the queue was full, datagrams were dropped
    bool write_failed = false;  // ReceiveInto: the file did not take what arrived
    // ReceiveInto, reliable mode: the board opened the connection again after
    // data; the file holds what came before, nothing of the new connection.
    std::optional<QueueRestart> board_reconnected;
    std::uint64_t datagrams = 0;  // what the queue held when it stopped (ReceiveInto: what was written)
    std::uint64_t bytes = 0;
};

// A send the caller cancels on its own, as the cancel button does, at whichever
// mark comes first; `on_cancel` hears of it just before the button is pressed.
struct SendCancel {
    std::optional<std::chrono::milliseconds> after;
    std::optional<std::uint64_t> after_datagrams;  // the file's datagrams on the wire
    std::function<void(std::uint64_t datagrams, CliClock::duration since_start)> on_cancel;

    bool requested() const { return after || after_datagrams; }
};

struct SendResult {
    std::optional<TransferOutcome> outcome;  // how the sender ended
    bool cancelled = false;                  // cancelled as SendCancel asked
    bool timed_out = false;                  // still running at the deadline
    bool board_silent = false;               // cancelled: nothing came from the board for the inactivity limit
    bool interrupted = false;                // cancelled by Interrupt()
    bool sent() const { return outcome == TransferOutcome::kSent; }
    // The sender ended as cancelled: what a cancel must show.
    bool cancel_reported() const { return cancelled && outcome == TransferOutcome::kCancelled; }
};

// What the session does beyond the command-line tool's defaults.
struct LinkSessionOptions {
    // Reports the window's start line once the socket is open (or failed to open).
    bool log_start = false;
    // The receiver takes one datagram per system call and per lock hold.
    bool single_receive = false;
    // A plain send without a pause hands the kernel one datagram per message
    // instead of a batch for it to cut (the path of kernels without UDP_SEGMENT).
    bool no_segment_offload = false;
    // Sees every datagram the PC sent, the receiver's answers included.
    std::function<void(const SentDatagram&)> on_sent;
    // Counts the file's datagrams, for SendCancel::after_datagrams.
    bool count_file_datagrams = false;
    // Reliable mode: a send or a receive that hears nothing from the board
    // for this long while it waits for it ends (the window waits for ever).
    std::optional<std::chrono::milliseconds> inactivity_limit;
    // A send stopped by its deadline, an interrupt or a silent board keeps the
    // connection, so that Goodbye() can close it with the board (the command
    // line); otherwise it is dropped as the window's cancel button does.
    bool keep_connection_on_stop = false;
};

class LinkSession : private ApplicationListener {
public:
    // `settings` must be complete and outlive the session.
    LinkSession(Settings& settings, TerminalOutput& out, LinkSessionOptions options = {});
    ~LinkSession() override;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // Opens the socket and starts the receiver; false (with `error` set) when
    // the port cannot be bound or the target does not resolve.
    bool Open(std::string& error, bool& target_unresolved);
    // How opening the socket went (its errno when it failed).
    OpenResult open_result() const { return open_result_; }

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
    // The end of a command: the disconnect button, then a wait for the
    // board's answer until `deadline`, also after Interrupt(); with
    // `press_again_every` the button is pressed again after each such pause
    // without an answer.
    bool Goodbye(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every = std::nullopt);

    // Sends the file in the settings' mode. At `deadline` (or as `cancel` asks)
    // the transfer is cancelled as the cancel button does.
    SendResult SendFile(const std::string& path, CliClock::time_point deadline, const SendCancel& cancel);
    // The same for the command-line tool: whether the file was sent; `reason`
    // says why not ("timeout" or the outcome's name).
    bool SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason);

    // Sends `payload` as one datagram, as the text tab does (`unencodable`:
    // characters that went out as '?', told in the history). In reliable mode
    // it then waits until `deadline` for the text's end (OnTextEnded): its
    // ACK, or `reason` says why none can come ("board-disconnected",
    // "board-reconnected", "board-echoes", "not-connected").
    bool SendText(const std::string& payload, std::size_t unencodable, CliClock::time_point deadline,
                  std::string& reason);

    // Collects the board's datagrams in the receive queue until the goal, a
    // disconnect (reliable mode) or `deadline`.
    ReceiveResult Receive(const ReceiveGoal& goal, CliClock::time_point deadline);
    // The same, but the datagrams go to the open file `fd` as they arrive
    // (`as_text`: LF written as CR LF), exactly up to the goal, so a receive of
    // any size fits the queue. The result counts what was written.
    ReceiveResult ReceiveInto(const ReceiveGoal& goal, int fd, bool as_text, CliClock::time_point deadline);

    // Any thread (a signal's): every wait ends at once, as at its deadline,
    // and a running send is cancelled as the cancel button does.
    void Interrupt();
    bool interrupted() const { return interrupted_.load(); }
    // The Czech line that says why the last command failed, if one did (the
    // latest history line of a failure); empty when none was shown.
    std::string FailureText();
    // The bytes the last SendFile reported sent (the file's size when the
    // sender opened it); none when it did not succeed or reported nothing (an
    // empty file in plain mode).
    std::optional<std::int64_t> file_bytes_sent();

    // Stops receiving, keeps only what the goal asks for (the first N datagrams,
    // or the first N bytes), then saves the queue to `path` with the window's
    // saver. Returns whether it was saved; `datagrams` is the number of
    // datagrams kept for it.
    bool SaveQueue(const ReceiveGoal& goal, const std::string& path, bool as_text, std::uint64_t& datagrams,
                   std::string& reason);
    // The save button: the queue as it is, the receiver still running. False
    // with `reason` "save-timeout" when the saver is still busy at `deadline`,
    // else with the outcome's name when it did not save.
    bool Save(const std::string& path, bool as_text, CliClock::time_point deadline, std::string& reason);

    // Disconnects as the window does when it closes, stops the threads, closes the socket.
    void Shutdown();

    std::uint64_t datagrams_sent() const { return app_.datagrams_sent(); }
    bool connected() const { return app_.connected(); }
    // The percent the running sender reports, -1 while none runs.
    int SendProgress() const { return app_.SendProgress(); }
    QueueFill queue_fill() const { return app_.queue_fill(); }

private:
    // ApplicationListener: the history line, and what the waits look at.
    void OnEvent(const Event& event) override;
    void OnTransferFinished(TransferOutcome outcome) override;
    void OnSaveFinished(SaveOutcome outcome) override;
    void OnTextEnded(TextId id, TextEnd end) override;

    bool Connected();
    bool Disconnected();
    bool BoardDisconnected();
    bool DisconnectSeen();
    bool ReconnectSeen();
    // True when, in reliable mode, nothing came from the board for the
    // inactivity limit since `since`.
    bool BoardSilentSince(CliClock::time_point since) const;
    // Wakes every WaitUntil to look at its condition again.
    void Notify();
    // Waits until `done` holds or `deadline` passes. It looks again at every
    // Notify() and at least every `recheck`, for what nothing signals (the
    // queue); `on_tick` (a bar) runs at a steady pace meanwhile when a bar is shown.
    // An interrupt ends it at once (false), unless `interruptible` is false
    // (a wait for a worker that was already told to stop).
    bool WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                   const std::function<void()>& on_tick = {},
                   CliClock::duration recheck = std::chrono::milliseconds(100), bool interruptible = true);
    // Presses once, then again after each pause `again` without `done`, for
    // as long as the request is `unanswered` by the link itself.
    bool PressUntil(CliClock::time_point deadline, std::optional<CliClock::duration> again,
                    const std::function<void()>& press, const std::function<bool()>& done,
                    const std::function<bool()>& unanswered);
    // Starts a save and waits for its outcome until `deadline`; nothing when it is still running.
    std::optional<SaveOutcome> RunSave(const std::string& path, bool as_text, CliClock::time_point deadline);

    Settings& settings_;
    TerminalOutput& out_;
    const LinkSessionOptions options_;
    Application app_;
    OpenResult open_result_;
    std::mutex state_m_;
    // The history's last word on the connection, and what the waits wait for.
    bool log_connected_ = false;  // guarded by state_m_, as are the rest
    bool board_disconnected_ = false;
    bool disconnect_seen_ = false;  // by either side
    std::optional<TransferOutcome> transfer_outcome_;
    std::optional<SaveOutcome> save_outcome_;
    std::optional<Event> failure_;  // the latest event that tells of a failure
    std::optional<std::int64_t> file_bytes_sent_;
    bool queue_full_seen_ = false;
    bool reconnect_seen_ = false;  // the board opened the connection again after data
    // The ends of the texts sent, until SendText takes its own: an ACK may come
    // before SendText learns its text's id.
    std::map<TextId, TextEnd> text_ends_;
    std::atomic<bool> interrupted_{false};
    std::atomic<std::uint64_t> file_datagrams_{0};
    std::atomic<std::uint64_t> cancel_mark_{0};  // 0: none
    // A count every observable event bumps; a waiter never holds events_m_
    // while it evaluates its condition.
    std::mutex events_m_;
    std::condition_variable events_cv_;
    std::uint64_t events_ = 0;
    bool shut_down_ = false;
};
