// The program without its window: the one place where the core is put
// together. It owns the UDP endpoint, the link, the receiver and every worker
// (the senders, the saver), knows their start-up and shutdown order and the
// rules between them (one transfer at a time, the text's limit), and tells
// its front-end what happened through ApplicationListener. The window, the
// command-line tool and pc-driver drive it; each adds only its own way of
// showing and of being told what to do.
//
// Call every method from one thread, the front-end's (the GUI thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/counting_sink.h"
#include "common/events.h"
#include "common/settings.h"
#include "common/worker.h"
#include "reliable/link.h"
#include "socket/datagram_sink.h"
#include "socket/udp_endpoint.h"

class Receiver;
class ReliableFileSender;
class PlainFileSender;

// What the application tells its front-end. In the window's mode (a wake
// function given) every call comes on the front-end's thread; in direct mode
// on the thread where it happened, one call at a time.
class ApplicationListener {
public:
    virtual ~ApplicationListener() = default;
    // One line for the history log.
    virtual void OnEvent(const Event& event) = 0;
    // The file transfer ended so.
    virtual void OnTransferFinished(TransferOutcome /*outcome*/) {}
    // A save of the queue ended so.
    virtual void OnSaveFinished(SaveOutcome /*outcome*/) {}
    // A text sent in reliable mode (TextResult::id) ended so: acknowledged, or
    // given up where no ACK can come any more. Once per text; no history line.
    virtual void OnTextEnded(TextId /*id*/, TextEnd /*end*/) {}
};

// The enabled states of the connect and disconnect controls: both off in
// plain mode, otherwise the one that applies.
struct ConnectButtons {
    bool connect_enabled = false;
    bool disconnect_enabled = false;
    bool operator==(const ConnectButtons&) const = default;
};
ConnectButtons ConnectButtonStates(bool secure_mode, bool connected);

// The history lines of what reading config.cfg met, in the file's order.
std::vector<Event> SettingsFileEvents(const SettingsFileReport& report);

// The largest text each mode sends as one datagram: a DATA packet's payload
// (wire::kMaxPayload, as to any board of the protocol; SendText also keeps
// within what a board announced), a UDP datagram's payload.
std::size_t TextLimitBytes(bool secure_mode);

struct ApplicationOptions {
    // StartUp reports "Inicializace ..." (or its failure) to the history, as the window does.
    bool report_start = true;
    // The receiver takes one datagram per system call and per hold of the link
    // (benchmarks compare it with the batches).
    bool single_receive = false;
    // A plain send without a pause hands the kernel one datagram per message,
    // never a batch for it to cut (kernels without UDP_SEGMENT; benchmarks).
    bool no_segment_offload = false;
    // Tests: where every datagram goes instead of the socket (receiving is still
    // the socket's).
    DatagramSink* outgoing = nullptr;
};

class Application {
public:
    // `settings` must outlive the application. `wake` asks the front-end's
    // thread to call RunPending() soon (the window queues a call); without it
    // every report runs at once on the reporting thread (direct mode).
    Application(Settings& settings, ApplicationListener& listener, std::function<void()> wake = {},
                ApplicationOptions options = {});
    // Runs ShutDown() if it has not run.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The front-end's thread, when woken: runs what the workers handed over.
    void RunPending() { gui_.RunPending(); }

    // Start-up: opens the endpoint (the line "Inicializace ..." or its failure
    // goes to the history, unless options say otherwise) and starts the
    // receiver. The result says why the socket did not open (the window shows
    // a message box).
    OpenResult StartUp();
    // Shutdown: DISCONNECT when connected; from here no worker waits for the
    // front-end and their last events go to standard error; the receiver
    // stops, the senders are cancelled, `stop_others` runs (workers the
    // front-end owns that report through gui()), every worker is waited for (a
    // save is not cancelled: it writes the queue first), the socket closes and
    // the queue is emptied. Runs once.
    void ShutDown(const std::function<void()>& stop_others = {});
    // Stops taking datagrams: DISCONNECT when connected, then the receiver
    // stops (the queue keeps what arrived). The command line, before it saves.
    void StopReceiving();

    // The settings dialog's OK: closes the socket, lets `change` write the
    // settings, opens the socket again with them, and wakes a sender waiting
    // for window room so a larger window takes effect at once. While a file
    // transfer runs and the port, the target and the mode stay as they were,
    // the socket is kept: reopening it would fail the transfer's sends.
    OpenResult ChangeSettings(const std::function<void()>& change);
    // Whether settings with this mode, target and port may be applied now: not
    // while a file transfer runs and any of them differs from the current one
    // (the board's answers would go to the old port or come from another
    // address, and the transfer would stall).
    bool MayChangeEndpoint(bool secure_mode, const std::string& target_ip, std::int32_t port) const;

    // --- The buttons.
    void Connect();
    void Disconnect();
    enum class SendStart : std::uint8_t { kStarted, kAlreadyRunning };
    // Starts the sender of the current mode on `path` (a full path). A second
    // transfer of the same mode is refused while one runs: it would share the
    // first one's numbering or interleave with its datagrams.
    SendStart SendFile(const std::string& path);
    // Cancels the running transfer. Reliable: the connection is dropped too
    // (without telling the board), as the window's cancel button does, unless
    // `keep_connection` (a command line that closes it properly afterwards).
    // True when a transfer was running.
    bool CancelSend(bool keep_connection = false);
    enum class TextOutcome : std::uint8_t { kSent, kTooLong, kTransferRunning, kSendFailed };
    struct TextResult {
        TextOutcome outcome = TextOutcome::kSent;
        std::size_t bytes = 0;  // the payload's size
        std::size_t limit = 0;  // kTooLong: the mode's limit
        int error = 0;          // kSendFailed: errno
        TextId id = 0;          // kSent in reliable mode: the text OnTextEnded names
    };
    // Sends `payload` (the bytes as they go out) as one datagram; in reliable
    // mode one DATA asking for an ACK. A refused text sends nothing.
    // `unencodable`: characters of the typed text that went out as '?' (the
    // history says how many).
    TextResult SendText(const std::string& payload, std::size_t unencodable = 0);
    // Starts a save of the queue to `path` (`as_text`: LF written as CR LF).
    void SaveQueue(const std::string& path, bool as_text);
    // Stops the running saves after their current datagram (what they did not
    // write stays in the queue). The window never does: the command line at its deadline.
    void StopSaves();
    // Empties the receive queue.
    void ClearQueue() { link_.ClearQueue(); }

    // Starts a worker the application keeps only to wait for it at shutdown.
    void StartWorker(std::unique_ptr<Worker> worker);
    // What a worker started through StartWorker needs.
    WorkerEnv worker_env();

    // --- What the front-end shows.
    bool connected() const { return link_.connected(); }
    // A file transfer of the current mode runs.
    bool sending() const;
    // A file transfer of either mode runs.
    bool transfer_running() const;
    // Percent of the running transfer of the current mode on the wire, -1 while none runs.
    int SendProgress() const;
    QueueFill queue_fill() const { return link_.queue_fill(); }
    // How the latest file transfer ended, once one has.
    std::optional<TransferOutcome> last_transfer_outcome() const;
    // Datagrams the PC sent since start-up, answers included.
    std::uint64_t datagrams_sent() const { return sent_.count(); }

    // Before StartUp: `watcher` sees every datagram the PC sends (thread-safe).
    void WatchSent(SentCounter::Watcher watcher) { sent_.Watch(std::move(watcher)); }

    Settings& settings() { return settings_; }
    GuiCaller& gui() { return gui_; }
    Link& link() { return link_; }
    const Link& link() const { return link_; }
    UdpEndpoint& endpoint() { return endpoint_; }

private:
    // A worker the application started, with the sink it sends through.
    struct Started {
        std::unique_ptr<CountingSink> sink;
        std::unique_ptr<Worker> worker;
    };
    // Hands `event` to the listener, in the same order as the workers' events.
    void Emit(const Event& event);
    // The listener's call for `event`: a history line, or a text's end.
    void Deliver(const Event& event);
    void OnWorkerFinished(Worker* worker);
    // Joins and releases the workers that have ended (the front-end's thread).
    void ReleaseFinished();
    void Start(Started started);
    bool OnFrontEndThread() const { return std::this_thread::get_id() == front_end_thread_; }

    Settings& settings_;
    ApplicationListener& listener_;
    const ApplicationOptions options_;
    const std::thread::id front_end_thread_;
    const bool direct_;  // no wake function: reports run on the reporting thread
    GuiCaller gui_;
    UdpEndpoint endpoint_;
    EndpointSink endpoint_sink_{endpoint_};
    DatagramSink& outgoing_;  // the endpoint's sink, or the test's
    SentCounter sent_;
    CountingSink front_end_sink_{outgoing_, sent_};
    CountingSink receiver_sink_{outgoing_, sent_};
    // The saver's and the clear button's RESEND when a full queue has room again.
    CountingSink resume_sink_{outgoing_, sent_};
    Link link_;
    std::unique_ptr<Receiver> receiver_;
    // Guards the workers' list and the sender handles: in direct mode a
    // worker's end is noted on its own thread.
    mutable std::mutex workers_m_;
    std::list<Started> workers_;
    std::list<Worker*> finished_;
    // The latest sender of each kind, cleared when it ends.
    ReliableFileSender* reliable_sender_ = nullptr;
    PlainFileSender* plain_sender_ = nullptr;
    std::optional<TransferOutcome> last_transfer_outcome_;
    bool shut_down_ = false;
};
