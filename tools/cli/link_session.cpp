/*
 * Turns an application that reports through callbacks into blocking calls with deadlines. The
 * callbacks store what happened under state_m_ and then call Notify(), which bumps a counter under
 * events_m_; WaitUntil() sleeps on that counter and tests its caller's condition after each wake.
 * Connecting, sending, receiving and saving are built as an action on app_ followed by such a
 * wait, and their results are read back from the stored state. Open() has to succeed before the
 * other commands are of use, and Shutdown() ends the session, at the latest from the destructor.
 * The two mutexes are not held together, so conditions may take state_m_ freely.
 */
#include "link_session.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

#include <cerrno>

#include "app/event_text.h"
#include "common/steady_time.h"
#include "queue/queue_saver.h"
#include "reliable/wire.h"

namespace {

// How often the bar is redrawn: smooth for a user, and only when a bar is shown,
// so a run on a pipe sleeps until something happens.
constexpr std::chrono::milliseconds kPollInterval{100};
// Nothing in the receiver signals a queued datagram, so a wait for the queue
// looks at it this often; a benchmark times such waits.
constexpr std::chrono::milliseconds kQueueRecheck{5};

// The bar's words for a receive goal: "1400/5000 bytes".
std::string GoalText(std::uint64_t have, std::uint64_t want, const char* unit) {
    return std::to_string(have) + "/" + std::to_string(want) + " " + unit;
}

ApplicationOptions AppOptions(const LinkSessionOptions& o) {
    ApplicationOptions a;
    a.report_start = o.log_start;
    a.single_receive = o.single_receive;
    a.no_segment_offload = o.no_segment_offload;
    return a;
}

}  // namespace

CliClock::duration RequestRepeatInterval(double reply_timeout_s) {
    constexpr std::chrono::milliseconds kUsual{250};
    constexpr std::chrono::milliseconds kFloor{100};
    // Four times 250 ms is 1000 ms, so a time-out of 1 s or more gives the usual interval and a
    // large value does not reach the integer cast below. A time-out of 0.6 s gives 150 ms; 0.2 s
    // would give 50 ms and is raised to 100 ms.
    if (reply_timeout_s <= 0 || reply_timeout_s * 1000 >= 4.0 * kUsual.count()) return kUsual;
    return std::max<CliClock::duration>(kFloor,
                                        std::chrono::milliseconds(static_cast<long long>(reply_timeout_s * 1000 / 4)));
}

std::string SentDatagramText(const SentDatagram& sent, bool reliable) {
    // A datagram shorter than a header has nothing to decode, so it gets the plain wording in
    // reliable mode too. The length has to be tested before the header is decoded.
    if (!reliable || sent.length < wire::kHeaderSize) return "sent " + std::to_string(sent.length) + " bytes";
    return "sent " + wire::Describe(*wire::DecodeHeader(sent.head), sent.length);
}

// app_ is built from options_, not from the parameter, which has been moved from by then. That
// holds only as long as options_ is declared before app_ in the class.
LinkSession::LinkSession(Settings& settings, TerminalOutput& out, LinkSessionOptions options)
    : settings_(settings), out_(out), options_(std::move(options)), app_(settings, *this, {}, AppOptions(options_)) {
    if (options_.on_sent || options_.count_file_datagrams) {
        app_.WatchSent([this](const SentDatagram& d) {
            // The caller's hook comes before the filter below, so it also sees the datagrams that
            // do not count towards the file.
            if (options_.on_sent) options_.on_sent(d);
            // The file's datagrams: every one in plain mode, DATA in reliable mode.
            if (settings_.secure_mode.load() && (d.length < wire::kHeaderSize || d.head[0] != wire::DATA)) return;
            // The waiter is woken only by the datagram that reaches the mark, not by each one:
            // with a mark of 3, the third makes the counter equal to it and notifies once. Later
            // datagrams pass the mark silently, and the waiter compares with >=, so it still sees
            // the mark as reached.
            const std::uint64_t mark = cancel_mark_.load();
            if (++file_datagrams_ == mark && mark != 0) Notify();
        });
    }
}

// Members are destroyed in reverse order of declaration, so the mutexes and the condition variable
// go before app_. The application has to be shut down here, while its callbacks still have
// something to lock.
LinkSession::~LinkSession() { Shutdown(); }

namespace {

// The events that tell why something failed; FailureText() shows the latest.
bool TellsOfAFailure(EventKind kind) {
    switch (kind) {
        case EventKind::kDisconnectedByBoard:
        case EventKind::kQueueFull:
        case EventKind::kOwnDatagrams:
        case EventKind::kBoardReconnected:
        case EventKind::kBoardEchoes:
        case EventKind::kNotConnected:
        case EventKind::kInvalidReliablePacketLength:
        case EventKind::kInvalidPlainPacketLength:
        case EventKind::kCannotOpenFile:
        case EventKind::kConnectionClosedDuringTransfer:
        case EventKind::kBoardReconnectedDuringTransfer:
        case EventKind::kBoardShortWrite:
        case EventKind::kReadFailed:
        case EventKind::kSendError:
        case EventKind::kCannotCreateFile:
        case EventKind::kWriteFailed:
        case EventKind::kTextNotSent:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The state is stored first, then the line is written, then the waits are woken. state_m_ is
// released before the output, so a slow terminal does not hold up a thread that asks about the
// state.
void LinkSession::OnEvent(const Event& event) {
    {
        std::lock_guard lock(state_m_);
        // An event of another kind leaves failure_ as it is, so an ordinary line that follows a
        // failure does not hide its reason.
        if (TellsOfAFailure(event.kind)) failure_ = event;
        if (event.kind == EventKind::kQueueFull) queue_full_seen_ = true;
        if (event.kind == EventKind::kBoardReconnected) reconnect_seen_ = true;
        switch (event.kind) {
            case EventKind::kConnectedByBoard:
            case EventKind::kConnectedByPc:
                log_connected_ = true;
                break;
            case EventKind::kDisconnectedByBoard:
                // This flag and disconnect_seen_ are not cleared when a connection opens again.
                // That is why BoardDisconnected() and DisconnectSeen() also ask that the link is
                // down now; without it an old disconnect would end a receive on a new connection.
                board_disconnected_ = true;
                [[fallthrough]];
            case EventKind::kDisconnectedByPc:
                log_connected_ = false;
                disconnect_seen_ = true;
                break;
            case EventKind::kFileSent:
                file_bytes_sent_ = event.count;
                break;
            default:
                break;
        }
    }
    out_.HistoryLine(EventText(event));
    Notify();
}

// The outcome is stored before Notify(), so a wait woken by it finds the value. The other two
// callbacks below keep the same order.
void LinkSession::OnTransferFinished(TransferOutcome outcome) {
    {
        std::lock_guard lock(state_m_);
        transfer_outcome_ = outcome;
    }
    Notify();
}

void LinkSession::OnTextEnded(TextId id, TextEnd end) {
    {
        std::lock_guard lock(state_m_);
        text_ends_[id] = end;
    }
    Notify();
}

void LinkSession::OnSaveFinished(SaveOutcome outcome) {
    {
        std::lock_guard lock(state_m_);
        save_outcome_ = outcome;
    }
    Notify();
}

// The receiver reports right after it changes the connection, so a wait that
// also asks for the line ends with the line written.
bool LinkSession::Connected() {
    std::lock_guard lock(state_m_);
    return app_.connected() && log_connected_;
}

// Not the opposite of Connected(): between the change of the link and its event both return false,
// so a wait for either one goes on until link and history agree.
bool LinkSession::Disconnected() {
    std::lock_guard lock(state_m_);
    return !app_.connected() && !log_connected_;
}

bool LinkSession::BoardDisconnected() {
    std::lock_guard lock(state_m_);
    return board_disconnected_ && !app_.connected();
}

bool LinkSession::DisconnectSeen() {
    std::lock_guard lock(state_m_);
    return disconnect_seen_ && !app_.connected();
}

bool LinkSession::ReconnectSeen() {
    std::lock_guard lock(state_m_);
    return reconnect_seen_;
}

// The counter changes under the mutex that WaitUntil() sleeps with, so an event cannot slip in
// between a waiter's last look at the counter and its sleep.
void LinkSession::Notify() {
    {
        std::lock_guard lock(events_m_);
        ++events_;
    }
    events_cv_.notify_all();
}

std::optional<std::int64_t> LinkSession::file_bytes_sent() {
    std::lock_guard lock(state_m_);
    return file_bytes_sent_;
}

std::string LinkSession::FailureText() {
    std::lock_guard lock(state_m_);
    return failure_ ? EventText(*failure_) : std::string();
}

// The flag is set before the wake, so a woken wait sees it. Nothing clears it: each later
// interruptible wait looks at its condition once and then returns false.
void LinkSession::Interrupt() {
    interrupted_ = true;
    Notify();
}

// Returns false without a limit and in plain mode. With a limit of 3 s and a wait begun at second
// 10, a board last heard at second 8 counts as silent from second 13; one heard at second 12 has
// until second 15.
bool LinkSession::BoardSilentSince(CliClock::time_point since) const {
    if (!options_.inactivity_limit || !settings_.secure_mode.load()) return false;
    // The later of the two: the wait's start, or the board's latest datagram.
    const SteadyTime quiet_from = std::max(since, app_.link().board_heard_at().value_or(since));
    return SteadyNow() - quiet_from >= *options_.inactivity_limit;
}

bool LinkSession::WaitUntil(CliClock::time_point deadline, const std::function<bool()>& done,
                            const std::function<void()>& on_tick, CliClock::duration recheck, bool interruptible) {
    auto next_tick = CliClock::now();
    for (;;) {
        std::uint64_t seen;
        {
            // The counter is read before the condition is tested. An event that arrives after the
            // test then makes events_ differ from seen, and the sleep below ends at once instead
            // of missing it.
            std::lock_guard lock(events_m_);
            seen = events_;
        }
        // The condition is tested before the interrupt and the deadline, so it is looked at even
        // when the deadline has already passed, and a result that arrives just in time counts as
        // success.
        if (done()) return true;
        if (interruptible && interrupted_) return false;
        const auto now = CliClock::now();
        const bool ticking = on_tick && out_.progress_enabled();
        if (ticking && now >= next_tick) {
            on_tick();
            next_tick = now + kPollInterval;
        }
        if (now >= deadline) return false;
        // The sleep ends at the nearest of deadline, recheck and next redraw: with a recheck of 5
        // ms and a redraw due in 60 ms it lasts 5 ms. The recheck also bounds the sleep when the
        // deadline is time_point::max().
        auto until = std::min(deadline, now + recheck);
        if (ticking) until = std::min(until, next_tick);
        std::unique_lock lock(events_m_);
        events_cv_.wait_until(lock, until, [&] { return events_ != seen; });
    }
}

bool LinkSession::PressUntil(CliClock::time_point deadline, std::optional<CliClock::duration> again,
                             const std::function<void()>& press, const std::function<bool()>& done,
                             const std::function<bool()>& unanswered) {
    press();
    for (;;) {
        const auto now = CliClock::now();
        // A repeat is planned only if more than one pause is left before the deadline. With 1000
        // ms and a pause of 250 ms the presses come at about 0, 250, 500 and 750 ms, and the last
        // wait runs to the deadline.
        const auto next = again && now < deadline - *again ? now + *again : deadline;
        if (WaitUntil(next, done)) return true;
        // An interrupt ends every wait at once: no more presses either.
        if (interrupted_ || CliClock::now() >= deadline) return false;
        // The answer came and only its history line is still on its way: a
        // repeat now would reach the board as a request of its own.
        if (!unanswered()) return WaitUntil(deadline, done);
        press();
    }
}

bool LinkSession::Open(std::string& error, bool& target_unresolved) {
    target_unresolved = false;
    const OpenResult opened = app_.StartUp();
    // Kept before the check, so that open_result() can tell the cause after a failure as well.
    open_result_ = opened;
    if (!opened.ok()) {
        error = "cannot open UDP port " + std::to_string(settings_.udp_port());
        return false;
    }
    if (app_.endpoint().peer_ip() == 0) {
        error = "cannot resolve the target address '" + settings_.target_ip + "'";
        target_unresolved = true;
        return false;
    }
    return true;
}

// The wait asks for link and history line together, but a repeat depends on the link alone. Once
// app_ is connected the request counts as answered, even while its line is still missing.
bool LinkSession::Connect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every) {
    return PressUntil(
        deadline, press_again_every, [this] { app_.Connect(); }, [this] { return Connected(); },
        [this] { return !app_.connected(); });
}

bool LinkSession::WaitConnected(CliClock::time_point deadline) {
    return WaitUntil(deadline, [this] { return Connected(); });
}

bool LinkSession::Disconnect(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every) {
    return PressUntil(
        deadline, press_again_every, [this] { app_.Disconnect(); }, [this] { return Disconnected(); },
        [this] { return app_.connected(); });
}

bool LinkSession::WaitDisconnected(CliClock::time_point deadline) {
    return WaitUntil(deadline, [this] { return Disconnected(); });
}

// Follows the schedule of PressUntil() in a loop of its own, because that one gives up as soon as
// interrupted_ is set, and here the flag may already be set when the call begins.
bool LinkSession::Goodbye(CliClock::time_point deadline, std::optional<CliClock::duration> press_again_every) {
    const auto closed = [this] { return Disconnected(); };
    app_.Disconnect();
    for (;;) {
        const auto now = CliClock::now();
        const auto next =
            press_again_every && now < deadline - *press_again_every ? now + *press_again_every : deadline;
        // Not cut short by an interrupt: the command is ending and closes the connection with the board.
        if (WaitUntil(next, closed, {}, std::chrono::milliseconds(100), false)) return true;
        if (CliClock::now() >= deadline) return false;
        // Closed already (the answer's history line still on its way, or a cancel dropped it): no repeat.
        if (!app_.connected()) return WaitUntil(deadline, closed, {}, std::chrono::milliseconds(100), false);
        app_.Disconnect();
    }
}

SendResult LinkSession::SendFile(const std::string& path, CliClock::time_point deadline, const SendCancel& cancel) {
    {
        // Cleared before the start, because the sender may finish before app_.SendFile() returns;
        // clearing afterwards could wipe its outcome and leave the wait below without an end.
        std::lock_guard lock(state_m_);
        transfer_outcome_.reset();
        failure_.reset();
        file_bytes_sent_.reset();
    }
    file_datagrams_ = 0;
    // 0 stands for no mark. A caller who asks for a cancel after 0 datagrams needs no wake:
    // mark_reached() below is true at its first test, since 0 >= 0.
    cancel_mark_ = cancel.after_datagrams.value_or(0);
    const auto finished = [this] {
        std::lock_guard lock(state_m_);
        return transfer_outcome_.has_value();
    };
    const auto tick = [this] { out_.Progress(SendProgress(), "sending"); };
    const auto started = CliClock::now();
    const auto silent = [&] { return BoardSilentSince(started); };
    SendResult r;
    if (app_.SendFile(path) != Application::SendStart::kStarted) {
        r.outcome = TransferOutcome::kSendFailed;  // a command line runs one send at a time
        return r;
    }
    // The run's time was up when the cancel was pressed, even if the sender then ends at once.
    bool cancelled_at_deadline = false;
    if (cancel.requested()) {
        auto cancel_at = deadline;
        if (cancel.after) cancel_at = std::min(cancel_at, started + *cancel.after);
        const auto mark_reached = [&] {
            return (cancel.after_datagrams && file_datagrams_.load() >= *cancel.after_datagrams) ||
                   (cancel.after && started + *cancel.after <= deadline && CliClock::now() >= started + *cancel.after);
        };
        WaitUntil(
            cancel_at, [&] { return finished() || mark_reached() || silent(); }, tick);
        // A cancel is pressed only while the send still runs normally. An interrupted or silent
        // one is stopped further down, where the reason is recorded.
        if (!finished() && !silent() && !interrupted_) {
            // True when the wait ended at the deadline before a mark was reached. With a cancel
            // after 5 s and a deadline at 3 s the send is cancelled at 3 s, and the result says
            // both cancelled and timed_out.
            cancelled_at_deadline = !mark_reached();
            if (cancel.on_cancel) cancel.on_cancel(file_datagrams_.load(), CliClock::now() - started);
            app_.CancelSend();
            r.cancelled = true;
        }
    }
    WaitUntil(
        deadline, [&] { return finished() || silent(); }, tick);
    if (!finished()) {
        // What the cancel button does; the sender ends soon after.
        r.interrupted = interrupted_;
        // An interrupt goes before silence and silence before the time-out, so this block sets
        // just one of the three.
        r.board_silent = !r.interrupted && silent();
        r.timed_out = !r.interrupted && !r.board_silent;
        app_.CancelSend(options_.keep_connection_on_stop);
        // Waits without a deadline and in spite of an interrupt, until the sender has reported its
        // end. Returning earlier would let that late outcome fall into the next send, after its
        // reset.
        WaitUntil(CliClock::time_point::max(), finished, {}, std::chrono::milliseconds(100), false);
    }
    r.timed_out = r.timed_out || cancelled_at_deadline;
    cancel_mark_ = 0;
    {
        std::lock_guard lock(state_m_);
        r.outcome = transfer_outcome_;
    }
    // The last redraw may have caught the file short of its end; a failed send
    // leaves no bar, its history line says why.
    if (r.sent())
        out_.CompleteProgress("sent");
    else
        out_.EndProgress();
    return r;
}

bool LinkSession::SendFile(const std::string& path, CliClock::time_point deadline, std::string& reason) {
    // An empty SendCancel requests nothing, so only the deadline, an interrupt or a silent board
    // can stop the send. These are tested before the outcome, because a stopped sender reports an
    // outcome too and it would hide why it was stopped.
    const SendResult r = SendFile(path, deadline, SendCancel{});
    if (r.interrupted) {
        reason = "interrupted";
        return false;
    }
    if (r.board_silent) {
        reason = "board-silent";
        return false;
    }
    if (r.timed_out) {
        reason = "timeout";
        return false;
    }
    if (r.sent()) return true;
    reason = r.outcome ? OutcomeName(*r.outcome) : "send-failed";
    return false;
}

bool LinkSession::SendText(const std::string& payload, std::size_t unencodable, CliClock::time_point deadline,
                           std::string& reason) {
    const Application::TextResult sent = app_.SendText(payload, unencodable);
    if (sent.outcome != Application::TextOutcome::kSent) {
        reason = "send-error";
        return false;
    }
    // Plain mode has no ACK to wait for, so a text handed over for sending is already a success.
    if (!settings_.secure_mode) return true;
    std::optional<TextEnd> end;
    // The condition also takes the entry out of the map. That works because WaitUntil() returns at
    // the first true and does not ask again. An end stored before this wait began is found at the
    // first look.
    const bool ended = WaitUntil(deadline, [&] {
        std::lock_guard lock(state_m_);
        const auto it = text_ends_.find(sent.id);
        if (it == text_ends_.end()) return false;
        end = it->second;
        text_ends_.erase(it);
        return true;
    });
    if (!ended) {
        reason = interrupted_ ? "interrupted" : "no-ack";
        return false;
    }
    switch (*end) {
        case TextEnd::kAcknowledged:
            return true;
        // The command line never disconnects while a text waits: the board did.
        case TextEnd::kConnectionClosed:
            reason = "board-disconnected";
            break;
        case TextEnd::kConnectionRestarted:
            reason = "board-reconnected";
            break;
        default:
            reason = OutcomeName(*end);
            break;
    }
    return false;
}

ReceiveResult LinkSession::Receive(const ReceiveGoal& goal, CliClock::time_point deadline) {
    ReceiveResult r;
    // The datagrams stay in the queue during this receive, so the fill of the queue is the
    // progress, including what was there before the call.
    const auto reached = [&] {
        const QueueFill fill = queue_fill();
        return (goal.datagrams && fill.datagrams >= *goal.datagrams) || (goal.bytes && fill.bytes >= *goal.bytes);
    };
    const auto tick = [&] {
        // A goal of 0 shows 100 percent instead of dividing by zero; 1400 of 5000 bytes shows 28.
        const QueueFill fill = queue_fill();
        if (goal.bytes)
            out_.Progress(static_cast<int>(*goal.bytes == 0 ? 100 : fill.bytes * 100 / *goal.bytes),
                          GoalText(fill.bytes, *goal.bytes, "bytes"));
        else if (goal.datagrams)
            out_.Progress(static_cast<int>(*goal.datagrams == 0 ? 100 : fill.datagrams * 100 / *goal.datagrams),
                          GoalText(fill.datagrams, *goal.datagrams, "datagrams"));
        // no goal: no bar to fill
    };
    const auto started = CliClock::now();
    // Silence counts only while connected, so a wait for a board that has not connected yet runs
    // to its deadline.
    const auto silent = [&] { return app_.connected() && BoardSilentSince(started); };
    // After a disconnect nothing more is queued in reliable mode.
    WaitUntil(
        deadline, [&] { return reached() || (settings_.secure_mode && DisconnectSeen()) || silent(); }, tick,
        kQueueRecheck);
    r.interrupted = interrupted_;
    r.board_silent = !reached() && silent();
    r.goal_reached = reached();
    if (r.goal_reached) {
        // The goal that was met: with both given, the other may still be short.
        const bool by_bytes = goal.bytes && queue_fill().bytes >= *goal.bytes;
        out_.CompleteProgress(by_bytes ? GoalText(*goal.bytes, *goal.bytes, "bytes")
                                       : GoalText(*goal.datagrams, *goal.datagrams, "datagrams"));
    } else {
        out_.EndProgress();
    }
    r.board_disconnected = BoardDisconnected();
    r.disconnected = settings_.secure_mode && DisconnectSeen();
    // Read anew, as the receiver still runs: the counts may be above the goal. SaveQueue() cuts
    // the queue back to it.
    const QueueFill fill = queue_fill();
    r.datagrams = fill.datagrams;
    r.bytes = fill.bytes;
    return r;
}

ReceiveResult LinkSession::ReceiveInto(const ReceiveGoal& goal, int fd, bool as_text, CliClock::time_point deadline) {
    ReceiveResult r;
    {
        // A restart flag left from an earlier receive would end each wait below at once, and an
        // old full queue would be reported as this receive's.
        std::lock_guard lock(state_m_);
        failure_.reset();
        queue_full_seen_ = false;
        reconnect_seen_ = false;
    }
    const auto goal_met = [&] {
        return (goal.datagrams && r.datagrams >= *goal.datagrams) || (goal.bytes && r.bytes >= *goal.bytes);
    };
    const auto tick = [&] {
        if (goal.bytes)
            out_.Progress(static_cast<int>(r.bytes * 100 / std::max<std::uint64_t>(*goal.bytes, 1)),
                          GoalText(r.bytes, *goal.bytes, "bytes"));
        else if (goal.datagrams)
            out_.Progress(static_cast<int>(r.datagrams * 100 / std::max<std::uint64_t>(*goal.datagrams, 1)),
                          GoalText(r.datagrams, *goal.datagrams, "datagrams"));
    };
    std::vector<QueuedDatagram> batch;
    std::vector<std::uint8_t> out;
    // A restart the board made before this receive, whose data is gone, is not this one's.
    app_.link().ForgetPassedRestart();
    // Takes what the queue holds and writes it, up to the goal and never past a
    // restarted connection; false when the file refused it.
    const auto drain = [&] {
        // The batch is left filled after the call: the loop below takes an empty batch as the sign
        // that the queue had nothing to give.
        batch.clear();
        if (const auto restart = app_.link().TakeQueuedUntilRestart(batch, kSaveBatchDatagrams * 4))
            r.board_reconnected = restart;
        out.clear();
        for (QueuedDatagram& p : batch) {
            if (goal_met()) break;  // what comes after the goal stays out of the file
            // Cuts the datagram that crosses the byte goal: with a goal of 1000 and 900 bytes
            // taken, a datagram of 300 bytes keeps its first 100.
            if (goal.bytes && r.bytes + p.data.size() > *goal.bytes)
                p.data.resize(static_cast<std::size_t>(*goal.bytes - r.bytes));
            if (as_text)
                AppendWithCrLf(out, p.data.data(), p.data.size());
            else
                out.insert(out.end(), p.data.begin(), p.data.end());
            ++r.datagrams;
            // Counts the payload, not the file: in text mode each added CR makes the file longer
            // than r.bytes says, and the goal is still met in received bytes.
            r.bytes += p.data.size();
        }
        for (std::size_t done = 0; done < out.size();) {
            // write() may take only a part, so the loop goes on from where it stopped: after 700
            // of 1000 bytes it offers the last 300. A signal only repeats the call, and a return
            // of 0 counts as a failure, so the loop cannot spin.
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    const auto started = CliClock::now();
    const auto silent = [&] { return app_.connected() && BoardSilentSince(started); };
    for (;;) {
        if (!drain()) {
            r.write_failed = true;
            break;
        }
        if (goal_met()) break;
        // The old connection's data is in the file; the new one's is not mixed in.
        if (r.board_reconnected) break;
        // One pass takes a limited number of datagrams and more may be queued, so the queue is
        // drained again before any wait.
        if (!batch.empty()) {
            tick();
            continue;
        }
        // After a disconnect nothing more is queued in reliable mode.
        if (settings_.secure_mode && DisconnectSeen() && queue_fill().datagrams == 0) break;
        if (silent()) {
            r.board_silent = true;
            break;
        }
        const bool more = WaitUntil(
            deadline,
            [&] {
                return queue_fill().datagrams > 0 || (settings_.secure_mode && DisconnectSeen()) || silent() ||
                       ReconnectSeen();
            },
            tick, kQueueRecheck);
        if (!more) {
            // The deadline or an interrupt: what already arrived still goes to the file.
            if (!drain()) r.write_failed = true;
            break;
        }
    }
    r.interrupted = interrupted_;
    r.goal_reached = goal_met();
    if (r.goal_reached) {
        // The goal that was met: with both given, the other may still be short.
        const bool by_bytes = goal.bytes && r.bytes >= *goal.bytes;
        out_.CompleteProgress(by_bytes ? GoalText(r.bytes, *goal.bytes, "bytes")
                                       : GoalText(r.datagrams, *goal.datagrams, "datagrams"));
    } else {
        out_.EndProgress();
    }
    r.board_disconnected = BoardDisconnected();
    r.disconnected = settings_.secure_mode && DisconnectSeen();
    // Locked only here: BoardDisconnected() and DisconnectSeen() above take state_m_ themselves,
    // and a std::mutex must not be locked twice by one thread.
    std::lock_guard lock(state_m_);
    r.queue_full = queue_full_seen_;
    return r;
}

std::optional<SaveOutcome> LinkSession::RunSave(const std::string& path, bool as_text, CliClock::time_point deadline) {
    {
        std::lock_guard lock(state_m_);
        save_outcome_.reset();
    }
    app_.SaveQueue(path, as_text);
    const auto saved = [this] {
        std::lock_guard lock(state_m_);
        return save_outcome_.has_value();
    };
    // An interrupt ends this wait as the deadline does. The result is then empty even if an
    // outcome arrives during the second wait, so the caller does not take a stopped save for a
    // finished one.
    if (!WaitUntil(deadline, saved)) {
        app_.StopSaves();
        WaitUntil(CliClock::time_point::max(), saved);
        return std::nullopt;
    }
    std::lock_guard lock(state_m_);
    return save_outcome_;
}

bool LinkSession::SaveQueue(const ReceiveGoal& goal, const std::string& path, bool as_text, std::uint64_t& datagrams,
                            std::string& reason) {
    // Receiving has to stop first; otherwise new datagrams could enter the queue between taking it
    // out and putting the kept part back.
    app_.StopReceiving();
    // What came after the goal was met stays out of the file.
    std::vector<QueuedDatagram> all;
    app_.link().TakeQueued(all, SIZE_MAX);
    std::vector<QueuedDatagram> keep;
    std::uint64_t bytes = 0;
    // With a byte goal of 1000 and datagrams of 400 bytes, two are kept whole, the third is cut to
    // 200 and the rest are dropped for good, as they do not go back into the queue.
    for (QueuedDatagram& p : all) {
        if (goal.datagrams && keep.size() >= *goal.datagrams) break;
        if (goal.bytes && bytes >= *goal.bytes) break;
        if (goal.bytes && bytes + p.data.size() > *goal.bytes)
            p.data.resize(static_cast<std::size_t>(*goal.bytes - bytes));
        bytes += p.data.size();
        keep.push_back(std::move(p));
    }
    datagrams = keep.size();
    app_.link().PutBackQueued(std::move(keep));
    const std::optional<SaveOutcome> saved = RunSave(path, as_text, CliClock::time_point::max());
    if (saved == SaveOutcome::kSaved) return true;
    // With no deadline given, an empty result means that an interrupt ended the wait.
    reason = saved ? OutcomeName(*saved) : "save-failed";
    return false;
}

bool LinkSession::Save(const std::string& path, bool as_text, CliClock::time_point deadline, std::string& reason) {
    const std::optional<SaveOutcome> saved = RunSave(path, as_text, deadline);
    if (!saved) {
        reason = "save-timeout";
        return false;
    }
    if (*saved == SaveOutcome::kSaved) return true;
    reason = OutcomeName(*saved);
    return false;
}

void LinkSession::Shutdown() {
    // The destructor calls this again after an explicit Shutdown(), so the second call must do
    // nothing. The flag is a plain bool without a lock, so calls must not come from two threads at
    // once.
    if (shut_down_) return;
    shut_down_ = true;
    app_.ShutDown();
}
