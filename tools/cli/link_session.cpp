#include "link_session.h"

#include <algorithm>
#include <cstdio>

#include "queue/queue_saver.h"
#include "reliable/connection_control.h"
#include "reliable/packet_sender.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/texts.h"
#include "reliable/wire.h"
#include "transfer/plain_file_sender.h"

namespace {

// How often the bar is redrawn: smooth for a user, and only when a bar is shown,
// so a run on a pipe sleeps until something happens.
constexpr std::chrono::milliseconds kPollInterval{100};
// Nothing in the receiver signals a queued datagram, so a wait for the queue
// looks at it this often; a benchmark times such waits.
constexpr std::chrono::milliseconds kQueueRecheck{5};

constexpr char kSentPrefix[] = "Soubor odeslán za ";
constexpr char kPlainCancelled[] = "Přenos zrušen!";
constexpr char kSaved[] = "Soubor uložen.";
constexpr char kStarted[] = "Inicializace programu proběhla úspěšně.";
constexpr char kStartFailed[] = "Chyba! Nepodařilo se inicializovat sockety.";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string SentDatagramText(const void* data, std::size_t len, bool reliable) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    char text[96];
    if (reliable && len >= wire::kHeaderSize) {
        const char* name = wire::TypeName(b[0]);
        std::snprintf(text, sizeof text, "sent %s flag %u seq %u, %zu bytes", name != nullptr ? name : "?", b[1],
                      static_cast<unsigned>((b[2] << 8) | b[3]), len);
    } else {
        std::snprintf(text, sizeof text, "sent %zu bytes", len);
    }
    return text;
}

LinkSession::LinkSession(Settings& settings, TerminalOutput& out, LinkSessionOptions options)
    : settings_(settings),
      out_(out),
      options_(std::move(options)),
      endpoint_([this](const std::string& text) { AddHistoryLine(text); }) {
    if (options_.on_sent) sink_.Watch(options_.on_sent);
}

LinkSession::~LinkSession() { Shutdown(); }

void LinkSession::AddHistoryLine(const std::string& text, std::string* last) {
    {
        std::lock_guard lock(lines_m_);
        if (last) *last = text;
        if (text == link_text::kConnectedByBoard || text == link_text::kConnectedByPc) log_connected_ = true;
        if (text == link_text::kDisconnectedByBoard || text == link_text::kDisconnectedByPc) {
            log_connected_ = false;
            disconnect_seen_ = true;
        }
        if (text == link_text::kDisconnectedByBoard) board_disconnected_ = true;
    }
    out_.HistoryLine(text);
    Notify();
}

WorkerEnv LinkSession::Env(std::string* last) {
    return {&gui_, [this, last](const std::string& text) { AddHistoryLine(text, last); }};
}

std::string LinkSession::Last(const std::string& last) {
    std::lock_guard lock(lines_m_);
    return last;
}

// The receiver logs right after it changes the connection, so a wait that also
// asks for the line ends with the line written.
bool LinkSession::Connected() {
    std::lock_guard lock(lines_m_);
    return link_.connected && log_connected_;
}

bool LinkSession::Disconnected() {
    std::lock_guard lock(lines_m_);
    return !link_.connected && !log_connected_;
}

bool LinkSession::BoardDisconnected() {
    std::lock_guard lock(lines_m_);
    return board_disconnected_ && !link_.connected;
}

bool LinkSession::DisconnectSeen() {
    std::lock_guard lock(lines_m_);
    return disconnect_seen_ && !link_.connected;
}

void LinkSession::Notify() {
    {
        std::lock_guard lock(events_m_);
        ++events_;
    }
    events_cv_.notify_all();
}

bool LinkSession::WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                            const std::function<void()>& on_tick, CliClock::duration recheck) {
    auto next_tick = CliClock::now();
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(events_m_);
            seen = events_;
        }
        if (done()) return true;
        const auto now = CliClock::now();
        const bool ticking = on_tick && out_.progress_enabled();
        if (ticking && now >= next_tick) {
            on_tick();
            next_tick = now + kPollInterval;
        }
        if (now >= deadline) return false;
        auto until = std::min(deadline, now + recheck);
        if (ticking) until = std::min(until, next_tick);
        std::unique_lock lock(events_m_);
        events_cv_.wait_until(lock, until, [&] { return events_ != seen; });
    }
}

bool LinkSession::PressUntil(CliClock::time_point deadline, std::optional<CliClock::duration> again,
                             const std::function<void()>& press, const std::function<bool()>& done) {
    for (;;) {
        press();
        const auto next = again && CliClock::now() < deadline - *again ? CliClock::now() + *again : deadline;
        if (WaitUntil(next, done)) return true;
        if (CliClock::now() >= deadline) return false;
    }
}

bool LinkSession::Open(std::string& error, bool& target_unresolved) {
    target_unresolved = false;
    if (options_.no_segment_offload) endpoint_.set_segment_offload(false);
    const bool opened = endpoint_.InitSocket(settings_) == 0;
    if (options_.log_start) AddHistoryLine(opened ? kStarted : kStartFailed);
    if (!opened) {
        error = "cannot open UDP port " + std::to_string(settings_.udp_port());
        return false;
    }
    if (endpoint_.peer_ip() == 0) {
        error = "cannot resolve the target address '" + settings_.target_ip + "'";
        target_unresolved = true;
        return false;
    }
    receiver_ = std::make_unique<Receiver>(Env(nullptr), settings_, endpoint_, sink_, link_, [](bool, bool) {});
    receiver_->ReceiveOneAtATime(options_.single_receive);
    receiver_->Start();
    return true;
}

bool LinkSession::Connect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every) {
    return PressUntil(
        deadline, press_again_every, [this] { RequestConnection(link_, sink_); }, [this] { return Connected(); });
}

bool LinkSession::WaitConnected(CliClock::time_point deadline) {
    return WaitUntil(deadline, [this] { return Connected(); });
}

bool LinkSession::Disconnect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every) {
    return PressUntil(
        deadline, press_again_every, [this] { RequestDisconnection(link_, sink_); }, [this] { return Disconnected(); });
}

bool LinkSession::WaitDisconnected(CliClock::time_point deadline) {
    return WaitUntil(deadline, [this] { return Disconnected(); });
}

int LinkSession::SendProgress() { return progress_ ? progress_() : -1; }

SendResult LinkSession::SendFile(const std::string& path, CliClock::time_point deadline, const SendCancel& cancel) {
    // The sender's own datagrams, counted apart from the receiver's answers for the cancel mark.
    CountingSink sender_sink(static_cast<DatagramSink&>(sink_));
    if (cancel.after_datagrams) sender_sink.NotifyAt(*cancel.after_datagrams, [this] { Notify(); });
    std::string last;
    std::unique_ptr<Worker> worker;
    ReliableFileSender* reliable = nullptr;
    PlainFileSender* plain = nullptr;
    if (settings_.secure_mode) {
        auto s = std::make_unique<ReliableFileSender>(Env(&last), settings_, sender_sink, link_, path);
        reliable = s.get();
        worker = std::move(s);
        progress_ = [reliable] { return reliable->GetProgress(); };
    } else {
        auto s = std::make_unique<PlainFileSender>(Env(&last), settings_, sender_sink, path);
        plain = s.get();
        worker = std::move(s);
        progress_ = [plain] { return plain->GetProgress(); };
    }
    Worker* w = worker.get();
    const auto press_cancel = [&] {
        // What the cancel button does.
        if (reliable) {
            CancelReliableTransfer(link_, reliable);
            std::lock_guard lock(lines_m_);
            log_connected_ = false;  // dropped without a line
        } else {
            w->Terminate();
        }
    };
    const auto tick = [this] { out_.Progress(SendProgress(), "sending"); };
    const auto started = CliClock::now();
    w->Start([this](Worker*) { Notify(); });

    SendResult r;
    // The run's time was up when the cancel was pressed, even if the sender then ends at once.
    bool cancelled_at_deadline = false;
    if (cancel.requested()) {
        auto cancel_at = deadline;
        if (cancel.after) cancel_at = std::min(cancel_at, started + *cancel.after);
        const auto mark_reached = [&] {
            return (cancel.after_datagrams && sender_sink.count() >= *cancel.after_datagrams) ||
                   (cancel.after && started + *cancel.after <= deadline && CliClock::now() >= started + *cancel.after);
        };
        WaitUntil(
            cancel_at, [&] { return w->Finished() || mark_reached(); }, tick);
        if (!w->Finished()) {
            cancelled_at_deadline = !mark_reached();
            if (cancel.on_cancel) cancel.on_cancel(sender_sink.count(), CliClock::now() - started);
            press_cancel();
            r.cancelled = true;
        }
    }
    const bool ended = WaitUntil(
        deadline, [w] { return w->Finished(); }, tick);
    if (!ended) {
        // A cancel already pressed that did not end it: stop the thread itself.
        if (r.cancelled)
            w->Terminate();
        else
            press_cancel();
    }
    w->Join();
    progress_ = nullptr;
    out_.EndProgress();
    r.timed_out = !ended || cancelled_at_deadline;
    r.last_text = Last(last);
    r.cancel_reported = r.cancelled && r.last_text == (reliable ? link_text::kSendFailed : kPlainCancelled);
    // An empty file in plain mode has no end line: the start line is its last word.
    r.sent = StartsWith(r.last_text, kSentPrefix) || (plain && StartsWith(r.last_text, link_text::kSendingPrefix));
    return r;
}

bool LinkSession::SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason) {
    const SendResult r = SendFile(path, deadline, SendCancel{});
    if (r.timed_out) {
        reason = "timeout";
        return false;
    }
    if (r.sent) return true;
    reason = r.last_text.empty() ? "send-failed" : r.last_text;
    return false;
}

bool LinkSession::SendText(const std::string& payload, CliClock::time_point deadline, std::string& reason) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    ssize_t sent;
    if (settings_.secure_mode)
        sent = SendPacket(sink_, link_, wire::DATA, wire::FLAG_ACK_REQUEST, bytes, payload.size());
    else
        sent = sink_.Send(bytes, payload.size());
    AddHistoryLine("Paket odeslán na adresu [" + settings_.target_ip + ":" + std::to_string(settings_.port.load()) +
                   "]");
    if (sent != static_cast<ssize_t>(payload.size() + (settings_.secure_mode ? wire::kHeaderSize : 0))) {
        reason = "send-error";
        return false;
    }
    if (!settings_.secure_mode) return true;
    // The board's ACK empties the list of unacknowledged packets.
    const bool acked = WaitUntil(deadline, [this] {
        std::lock_guard lock(link_.link_lock);
        return link_.unacked_list.empty();
    });
    if (!acked) reason = "no-ack";
    return acked;
}

std::uint64_t LinkSession::queued_bytes() {
    std::lock_guard lock(link_.link_lock);
    return link_.receive_queue.bytes();
}

std::uint64_t LinkSession::queued_datagrams() {
    std::lock_guard lock(link_.link_lock);
    return link_.receive_queue.count();
}

LinkSession::QueueFill LinkSession::queue_fill() {
    std::lock_guard lock(link_.link_lock);
    return {link_.receive_queue.count(), link_.receive_queue.bytes()};
}

ReceiveResult LinkSession::Receive(const ReceiveGoal& goal, CliClock::time_point deadline) {
    ReceiveResult r;
    const auto reached = [&] {
        std::lock_guard lock(link_.link_lock);
        return (goal.datagrams && link_.receive_queue.count() >= *goal.datagrams) ||
               (goal.bytes && link_.receive_queue.bytes() >= *goal.bytes);
    };
    const auto tick = [&] {
        std::uint64_t have = 0, want = 0;
        std::string detail;
        if (goal.bytes) {
            have = queued_bytes();
            want = *goal.bytes;
            detail = std::to_string(have) + "/" + std::to_string(want) + " bytes";
        } else if (goal.datagrams) {
            have = queued_datagrams();
            want = *goal.datagrams;
            detail = std::to_string(have) + "/" + std::to_string(want) + " datagrams";
        } else {
            return;  // no goal: no bar to fill
        }
        out_.Progress(static_cast<int>(want == 0 ? 100 : have * 100 / want), detail);
    };
    // After a disconnect nothing more is queued in reliable mode.
    WaitUntil(
        deadline, [&] { return reached() || (settings_.secure_mode && DisconnectSeen()); }, tick, kQueueRecheck);
    out_.EndProgress();
    r.goal_reached = reached();
    r.board_disconnected = BoardDisconnected();
    r.disconnected = settings_.secure_mode && DisconnectSeen();
    const QueueFill fill = queue_fill();
    r.datagrams = fill.datagrams;
    r.bytes = fill.bytes;
    return r;
}

void LinkSession::StopReceiver() {
    if (!receiver_) return;
    receiver_->Stop();
    receiver_.reset();
}

bool LinkSession::SaveQueue(const ReceiveGoal& goal, const std::string& path, bool as_text, std::uint64_t& datagrams,
                            std::string& reason) {
    // Say goodbye as the window does before the receiver stops, so the board's
    // answer does not find a PC that has gone.
    DisconnectAtShutdown(link_, sink_);
    StopReceiver();
    {
        // What came after the goal was met stays out of the file.
        std::lock_guard lock(link_.link_lock);
        std::vector<QueuedDatagram> keep;
        std::uint64_t bytes = 0;
        while (auto p = link_.receive_queue.TakeFront()) {
            if (goal.datagrams && keep.size() >= *goal.datagrams) break;
            if (goal.bytes && bytes >= *goal.bytes) break;
            if (goal.bytes && bytes + p->data.size() > *goal.bytes)
                p->data.resize(static_cast<std::size_t>(*goal.bytes - bytes));
            bytes += p->data.size();
            keep.push_back(std::move(*p));
        }
        link_.receive_queue.Clear();
        datagrams = keep.size();
        link_.receive_queue.PutBackFront(std::move(keep));
    }
    std::string last;
    QueueSaver saver(Env(&last), link_, path, as_text);
    saver.Start();
    saver.Join();
    if (Last(last) == kSaved) return true;
    reason = Last(last).empty() ? "save-failed" : Last(last);
    return false;
}

bool LinkSession::Save(const std::string& path, bool as_text, CliClock::time_point deadline, std::string& reason) {
    std::string last;
    QueueSaver saver(Env(&last), link_, path, as_text);
    saver.Start([this](Worker*) { Notify(); });
    const bool ended = WaitUntil(deadline, [&saver] { return saver.Finished(); });
    if (!ended) saver.Terminate();
    saver.Join();
    if (!ended) {
        reason = "save-timeout";
        return false;
    }
    if (Last(last) == kSaved) return true;
    reason = Last(last).empty() ? "save-failed" : Last(last);
    return false;
}

void LinkSession::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // The window's ShutDown, in its order.
    DisconnectAtShutdown(link_, sink_);
    gui_.Close();
    StopReceiver();
    endpoint_.CloseAll();
}
