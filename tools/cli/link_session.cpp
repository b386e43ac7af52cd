#include "link_session.h"

#include <thread>

#include "queue/queue_saver.h"
#include "reliable/connection_control.h"
#include "reliable/packet_sender.h"
#include "reliable/reliable_file_sender.h"
#include "reliable/texts.h"
#include "reliable/wire.h"
#include "transfer/plain_file_sender.h"

namespace {

// How often a wait looks at the core's state and redraws the bar: the core
// signals nothing a process outside the window could wait on, and a tenth of
// this is still far below what a user or a script notices.
constexpr std::chrono::milliseconds kPollInterval{20};

constexpr char kSentPrefix[] = "Soubor odeslán za ";
constexpr char kSaved[] = "Soubor uložen.";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

LinkSession::LinkSession(Settings& settings, TerminalOutput& out)
    : settings_(settings), out_(out), endpoint_([this](const std::string& text) { AddHistoryLine(text); }) {}

LinkSession::~LinkSession() { Shutdown(); }

void LinkSession::AddHistoryLine(const std::string& text, std::string* last) {
    {
        std::lock_guard lock(lines_m_);
        if (last) *last = text;
        if (text == link_text::kConnectedByBoard || text == link_text::kConnectedByPc) log_connected_ = true;
        if (text == link_text::kDisconnectedByBoard || text == link_text::kDisconnectedByPc) log_connected_ = false;
        if (text == link_text::kDisconnectedByBoard) board_disconnected_ = true;
    }
    out_.HistoryLine(text);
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

bool LinkSession::BoardDisconnected() {
    std::lock_guard lock(lines_m_);
    return board_disconnected_ && !link_.connected;
}

bool LinkSession::WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                            const std::function<void()>& on_tick) {
    for (;;) {
        if (done()) return true;
        if (on_tick) on_tick();
        const auto now = CliClock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<CliClock::duration>(kPollInterval, deadline - now));
    }
}

bool LinkSession::Open(std::string& error, bool& target_unresolved) {
    target_unresolved = false;
    if (endpoint_.InitSocket(settings_) != 0) {
        error = "cannot open UDP port " + std::to_string(settings_.udp_port());
        return false;
    }
    if (endpoint_.peer_ip() == 0) {
        error = "cannot resolve the target address '" + settings_.target_ip + "'";
        target_unresolved = true;
        return false;
    }
    receiver_ = std::make_unique<Receiver>(Env(nullptr), settings_, endpoint_, sink_, link_, [](bool, bool) {});
    receiver_->Start();
    return true;
}

bool LinkSession::Connect(CliClock::time_point deadline) {
    RequestConnection(link_, sink_);
    return WaitUntil(deadline, [this] { return Connected(); });
}

bool LinkSession::WaitConnected(CliClock::time_point deadline) {
    return WaitUntil(deadline, [this] { return Connected(); });
}

int LinkSession::SendProgress() { return progress_ ? progress_() : -1; }

bool LinkSession::SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason) {
    std::string last;
    std::unique_ptr<Worker> worker;
    ReliableFileSender* reliable = nullptr;
    PlainFileSender* plain = nullptr;
    if (settings_.secure_mode) {
        auto s = std::make_unique<ReliableFileSender>(Env(&last), settings_, sink_, link_, path);
        reliable = s.get();
        worker = std::move(s);
        progress_ = [reliable] { return reliable->GetProgress(); };
    } else {
        auto s = std::make_unique<PlainFileSender>(Env(&last), settings_, sink_, path);
        plain = s.get();
        worker = std::move(s);
        progress_ = [plain] { return plain->GetProgress(); };
    }
    Worker* w = worker.get();
    w->Start();
    const bool ended = WaitUntil(
        deadline, [w] { return w->Finished(); }, [this] { out_.Progress(SendProgress(), "sending"); });
    if (!ended) {
        // What the cancel button does.
        if (reliable)
            CancelReliableTransfer(link_, reliable);
        else
            w->Terminate();
    }
    w->Join();
    progress_ = nullptr;
    out_.EndProgress();
    const std::string text = Last(last);
    if (!ended) {
        reason = "timeout";
        return false;
    }
    if (StartsWith(text, kSentPrefix)) return true;
    // An empty file in plain mode has no end line: the start line is its last word.
    if (plain && StartsWith(text, link_text::kSendingPrefix)) return true;
    reason = text.empty() ? "send-failed" : text;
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
    WaitUntil(
        deadline, [&] { return reached() || (settings_.secure_mode && BoardDisconnected()); }, tick);
    out_.EndProgress();
    r.goal_reached = reached();
    r.board_disconnected = BoardDisconnected();
    r.datagrams = queued_datagrams();
    r.bytes = queued_bytes();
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

void LinkSession::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // The window's ShutDown, in its order.
    DisconnectAtShutdown(link_, sink_);
    gui_.Close();
    StopReceiver();
    endpoint_.CloseAll();
}
