#include "app/application.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/event_text.h"
#include "common/cp1250.h"
#include "common/history_line.h"
#include "queue/queue_saver.h"
#include "reliable/receiver.h"
#include "reliable/reliable_file_sender.h"
#include "transfer/plain_file_sender.h"

namespace {

// The receive queue grows by one allocation per datagram on the receiver's
// thread. glibc gives such a thread an arena of its own that grows a page at
// a time, one mprotect call each (a quarter of the receiver's time at full
// rate); the main heap grows in large steps. Set before the workers start.
void ShareOneHeap() {
#if defined(__GLIBC__)
    static const bool once = (mallopt(M_ARENA_MAX, 1), true);
    (void)once;
#endif
}

}  // namespace

ConnectButtons ConnectButtonStates(bool secure_mode, bool connected) {
    if (!secure_mode) return {false, false};
    return {!connected, connected};
}

std::vector<Event> SettingsFileEvents(const SettingsFileReport& report) {
    // A garbage file's one huge word must not become a huge line.
    constexpr std::size_t kShownWordBytes = 40;
    std::vector<Event> events;
    for (const SettingsProblem& p : report.problems) {
        switch (p.kind) {
            case SettingsProblemKind::kUnreadable: {
                std::string shown = cp1250::ToUtf8(p.word.substr(0, p.word.find('\0')).substr(0, kShownWordBytes));
                if (p.word.size() > kShownWordBytes) shown += "...";
                events.push_back(
                    {.kind = EventKind::kConfigValueUnreadable, .count = p.line, .code = p.field, .text = shown});
                break;
            }
            case SettingsProblemKind::kMissing:
                events.push_back({.kind = EventKind::kConfigValuesMissing, .code = p.field});
                break;
            case SettingsProblemKind::kPortOutOfRange:
                events.push_back({.kind = EventKind::kConfigPortOutOfRange, .count = p.used, .code = p.read});
                break;
        }
    }
    return events;
}

std::size_t TextLimitBytes(bool secure_mode) {
    return secure_mode ? wire::kMaxPayload : static_cast<std::size_t>(kMaxUdpPayloadBytes);
}

Application::Application(Settings& settings, ApplicationListener& listener, std::function<void()> wake,
                         ApplicationOptions options)
    : settings_(settings),
      listener_(listener),
      options_(options),
      front_end_thread_(std::this_thread::get_id()),
      direct_(!wake),
      gui_(std::move(wake)),
      outgoing_(options.outgoing != nullptr ? *options.outgoing : endpoint_sink_) {
    ShareOneHeap();
    link_.SetResumeSink(&resume_sink_);
}

Application::~Application() { ShutDown(); }

WorkerEnv Application::worker_env() {
    return WorkerEnv{&gui_, [this](const Event& e) { Deliver(e); },
                     [](const Event& e) {
                         // A text's end has no line, and nobody waits for it any more.
                         if (!TextEndOf(e)) EchoToStderr(EventText(e));
                     }};
}

void Application::Deliver(const Event& event) {
    if (const std::optional<TextEndReport> text = TextEndOf(event))
        listener_.OnTextEnded(text->id, text->end);
    else
        listener_.OnEvent(event);
}

void Application::Emit(const Event& event) {
    // In direct mode the workers' reports run under the caller's own lock;
    // going through it keeps this one in their order.
    const bool shown = direct_ ? gui_.Call([&] { Deliver(event); }) : (!gui_.closed() && (Deliver(event), true));
    if (!shown && !TextEndOf(event)) EchoToStderr(EventText(event));
}

OpenResult Application::StartUp() {
    if (options_.no_segment_offload) endpoint_.set_segment_offload(false);
    const OpenResult opened = endpoint_.Open(settings_);
    if (options_.report_start) Emit({.kind = opened.ok() ? EventKind::kStarted : EventKind::kStartFailed});
    // The receiver starts even when the socket did not open, so a later ChangeSettings that opens
    // it needs no second start.
    receiver_ = std::make_unique<Receiver>(worker_env(), settings_, endpoint_, receiver_sink_, link_);
    receiver_->ReceiveOneAtATime(options_.single_receive);
    receiver_->Start();
    return opened;
}

void Application::StopReceiving() {
    // The board's answer must not find a PC that has gone.
    link_.DisconnectAtShutdown(front_end_sink_);
    // The link may send under its own lock, so the sink only kept the datagram; the watcher sees
    // it here, after the link call has returned.
    front_end_sink_.FlushDeferred();
    if (receiver_) receiver_->Stop();
}

void Application::ShutDown(const std::function<void()>& stop_others) {
    if (shut_down_) return;
    // Set before the work, so that the destructor after an explicit ShutDown returns at once.
    shut_down_ = true;
    link_.DisconnectAtShutdown(front_end_sink_);
    front_end_sink_.FlushDeferred();
    // From here no worker waits for the front-end and no event reaches it;
    // the workers' last words go to standard error only.
    gui_.Close();
    if (receiver_) receiver_->Stop();
    {
        // Under the lock a sender that is just ending cannot clear its handle between the test and
        // the call.
        std::lock_guard lock(workers_m_);
        if (reliable_sender_) reliable_sender_->Terminate();
        if (plain_sender_) plain_sender_->Terminate();
    }
    if (stop_others) stop_others();
    // A running save is not cancelled: it drains the queue into its file first.
    std::list<Started> all;
    {
        // The list is swapped out so the joins run without the lock: in direct mode an ending
        // worker takes it in OnWorkerFinished, and a join holding it would never return. With the
        // handles cleared, a sender ending from here on matches neither, and its outcome is not
        // reported.
        std::lock_guard lock(workers_m_);
        all.swap(workers_);
        finished_.clear();
        reliable_sender_ = nullptr;
        plain_sender_ = nullptr;
    }
    for (Started& s : all) s.worker->Join();
    all.clear();
    receiver_.reset();
    // Closed only after the joins, when no sender can still be using the socket.
    endpoint_.CloseAll();
    link_.ClearQueue();
}

bool Application::MayChangeEndpoint(bool secure_mode, const std::string& target_ip, std::int32_t port) const {
    if (!transfer_running()) return true;
    return secure_mode == settings_.secure_mode.load() && target_ip == settings_.target_ip &&
           port == settings_.port.load();
}

OpenResult Application::ChangeSettings(const std::function<void()>& change) {
    const bool keep_socket = transfer_running();
    const bool secure = settings_.secure_mode.load();
    const std::string target = settings_.target_ip;
    const std::int32_t port = settings_.port.load();
    change();
    const bool same_endpoint =
        secure == settings_.secure_mode.load() && target == settings_.target_ip && port == settings_.port.load();
    if (keep_socket && same_endpoint && endpoint_.is_open()) {
        link_.WakeSender();
        return {};
    }
    endpoint_.CloseAll();
    const OpenResult opened = endpoint_.Open(settings_);
    // A file sender waiting for window room reads a larger window at once.
    link_.WakeSender();
    // A board held back by a full queue is asked to resume when the queue grew.
    link_.QueueCapacityChanged(QueueCapacity(settings_.queue_size.load()));
    return opened;
}

void Application::Connect() {
    // The CONNECT cannot go anywhere: say so rather than wait for an answer in silence.
    if (options_.outgoing == nullptr && endpoint_.is_open() && endpoint_.peer_ip() == 0)
        Emit({.kind = EventKind::kUnresolvedTargetDrops, .text = endpoint_.target_name()});
    link_.RequestConnection(front_end_sink_);
    front_end_sink_.FlushDeferred();
}

void Application::Disconnect() {
    link_.RequestDisconnection(front_end_sink_);
    front_end_sink_.FlushDeferred();
}

// Takes `workers_m_`, so it must not be called with that lock held. A handle stays set for a
// moment after its worker has ended, hence the Finished() test.
bool Application::sending() const {
    std::lock_guard lock(workers_m_);
    const Worker* sender = settings_.secure_mode.load() ? static_cast<const Worker*>(reliable_sender_)
                                                        : static_cast<const Worker*>(plain_sender_);
    return sender != nullptr && !sender->Finished();
}

bool Application::transfer_running() const {
    std::lock_guard lock(workers_m_);
    return (reliable_sender_ != nullptr && !reliable_sender_->Finished()) ||
           (plain_sender_ != nullptr && !plain_sender_->Finished());
}

std::optional<TransferOutcome> Application::last_transfer_outcome() const {
    std::lock_guard lock(workers_m_);
    return last_transfer_outcome_;
}

int Application::SendProgress() const {
    std::lock_guard lock(workers_m_);
    if (settings_.secure_mode.load()) return reliable_sender_ ? reliable_sender_->GetProgress() : -1;
    return plain_sender_ ? plain_sender_->GetProgress() : -1;
}

Application::SendStart Application::SendFile(const std::string& path) {
    ReleaseFinished();
    const bool secure = settings_.secure_mode.load();
    if (sending()) return SendStart::kAlreadyRunning;
    Started started;
    // Each sender gets its own sink because the list of kept datagrams has no lock. The worker
    // refers to the sink, whose address stays the same while `started` is moved.
    started.sink = std::make_unique<CountingSink>(outgoing_, sent_);
    if (secure)
        started.worker = std::make_unique<ReliableFileSender>(worker_env(), settings_, *started.sink, link_, path);
    else
        started.worker = std::make_unique<PlainFileSender>(worker_env(), settings_, *started.sink, path);
    {
        // The handle is set before the worker starts, so even one that ends at once is recognised
        // in OnWorkerFinished.
        std::lock_guard lock(workers_m_);
        if (secure)
            reliable_sender_ = static_cast<ReliableFileSender*>(started.worker.get());
        else
            plain_sender_ = static_cast<PlainFileSender*>(started.worker.get());
    }
    Start(std::move(started));
    return SendStart::kStarted;
}

bool Application::CancelSend(bool keep_connection) {
    std::vector<Event> texts_ended;
    bool cancelled = false;
    {
        std::lock_guard lock(workers_m_);
        if (reliable_sender_ && !reliable_sender_->Finished()) {
            // The board is not told: the connection is simply dropped, and connect is offered again.
            if (!keep_connection) texts_ended = link_.DropConnection();
            reliable_sender_->Terminate();
            cancelled = true;
        }
        if (plain_sender_ && !plain_sender_->Finished()) {
            plain_sender_->Terminate();
            cancelled = true;
        }
    }
    // After the lock: the listener may ask what runs.
    for (const Event& e : texts_ended) Emit(e);
    return cancelled;
}

Application::TextResult Application::SendText(const std::string& payload, std::size_t unencodable) {
    const bool secure = settings_.secure_mode.load();
    TextResult r;
    r.bytes = payload.size();
    r.limit = TextLimitBytes(secure);
    // A board that announced a shorter datagram takes no longer text.
    if (secure) r.limit = std::min(r.limit, link_.text_limit());
    if (payload.size() > r.limit) {
        r.outcome = TextOutcome::kTooLong;
        return r;
    }
    // The text would take the next number of the running file transfer.
    if (secure) {
        std::lock_guard lock(workers_m_);
        if (reliable_sender_ && !reliable_sender_->Finished()) {
            r.outcome = TextOutcome::kTransferRunning;
            return r;
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    errno = 0;
    SentText text;
    if (secure) text = link_.SendText(front_end_sink_, bytes, payload.size());
    const ssize_t sent = secure ? text.sent : front_end_sink_.Send(bytes, payload.size());
    const int error = errno;
    front_end_sink_.FlushDeferred();
    if (sent < 0) {
        r.outcome = TextOutcome::kSendFailed;
        r.error = error != 0 ? error : ENOTCONN;
        Emit({.kind = EventKind::kTextNotSent, .code = r.error});
        return r;
    }
    r.id = text.id;
    Emit({.kind = EventKind::kTextSent, .code = settings_.port.load(), .text = settings_.target_ip});
    if (unencodable > 0) Emit({.kind = EventKind::kTextUnencodable, .count = static_cast<std::int64_t>(unencodable)});
    if (text.ended) Emit(TextEndEvent(text.id, *text.ended));
    return r;
}

// Nothing refuses a second save while one runs.
void Application::SaveQueue(const std::string& path, bool as_text) {
    StartWorker(std::make_unique<QueueSaver>(worker_env(), link_, path, as_text));
}

void Application::StopSaves() {
    std::lock_guard lock(workers_m_);
    for (Started& s : workers_)
        if (auto* saver = dynamic_cast<QueueSaver*>(s.worker.get())) saver->Terminate();
}

void Application::StartWorker(std::unique_ptr<Worker> worker) {
    ReleaseFinished();
    Start(Started{nullptr, std::move(worker)});
}

void Application::Start(Started started) {
    Worker* worker = started.worker.get();
    {
        // Listed before it runs, so ReleaseFinished can find it however soon it ends.
        std::lock_guard lock(workers_m_);
        workers_.push_back(std::move(started));
    }
    worker->Start([this](Worker* finished) { OnWorkerFinished(finished); });
}

void Application::OnWorkerFinished(Worker* worker) {
    std::optional<TransferOutcome> transfer;
    std::optional<SaveOutcome> save;
    {
        std::lock_guard lock(workers_m_);
        if (worker == reliable_sender_) {
            transfer = reliable_sender_->outcome();
            reliable_sender_ = nullptr;
        } else if (worker == plain_sender_) {
            transfer = plain_sender_->outcome();
            plain_sender_ = nullptr;
        } else if (const auto* saver = dynamic_cast<const QueueSaver*>(worker)) {
            save = saver->outcome();
        }
        finished_.push_back(worker);
        if (transfer) last_transfer_outcome_ = transfer;
    }
    if (transfer) listener_.OnTransferFinished(*transfer);
    if (save) listener_.OnSaveFinished(*save);
    // In direct mode this runs on the worker's own thread, which cannot join itself.
    if (OnFrontEndThread()) ReleaseFinished();
}

void Application::ReleaseFinished() {
    std::list<Started> released;
    {
        std::lock_guard lock(workers_m_);
        for (Worker* w : finished_) {
            for (auto it = workers_.begin(); it != workers_.end(); ++it) {
                if (it->worker.get() == w) {
                    // The splice moves the node into `released`, so the inner loop must stop: `it`
                    // now walks another list. With A, B, C in `workers_` and B finished, A and C
                    // remain, and B is joined below without the lock.
                    released.splice(released.end(), workers_, it);
                    break;
                }
            }
        }
        finished_.clear();
    }
    for (Started& s : released) s.worker->Join();
}
