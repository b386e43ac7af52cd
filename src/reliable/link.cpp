#include "reliable/link.h"

#include <algorithm>
#include <utility>

#include "common/steady_time.h"
#include "reliable/packet_sender.h"

ssize_t Link::SendStampedLocked(DatagramSink& sink, std::uint8_t type, std::uint8_t flag, const std::uint8_t* payload,
                                std::size_t len) {
    return SendStamped(sink, core_, type, flag, payload, len);
}

ssize_t Link::RequestConnection(DatagramSink& sink) {
    MutexLock lock(mutex_);
    core_.pc_connect_pending = true;
    return SendStampedLocked(sink, wire::CONNECT, wire::FLAG_NONE, nullptr, 0);
}

ssize_t Link::RequestDisconnection(DatagramSink& sink) {
    MutexLock lock(mutex_);
    core_.pc_disconnect_pending = true;
    return SendStampedLocked(sink, wire::DISCONNECT, wire::FLAG_PC_CONTROL, nullptr, 0);
}

bool Link::DisconnectAtShutdown(DatagramSink& sink) {
    MutexLock lock(mutex_);
    if (!core_.connected) return false;
    core_.pc_disconnect_pending = true;
    SendStampedLocked(sink, wire::DISCONNECT, wire::FLAG_PC_CONTROL, nullptr, 0);
    return true;
}

SentText Link::SendText(DatagramSink& sink, const std::uint8_t* payload, std::size_t len) {
    MutexLock lock(mutex_);
    SentText r;
    r.sent = SendStampedLocked(sink, wire::DATA, wire::FLAG_ACK_REQUEST, payload, len);
    if (r.sent < 0) {
        // A text that never left the PC (no socket, no route) is reported as not
        // sent: it must not keep its number and reach the board on a later RESEND.
        if (len <= wire::kMaxPayload) {
            core_.unacked_list.pop_back();
            --core_.send_seq;
        }
        return r;
    }
    r.id = ++last_text_id_;
    // Not connected, only a CONNECT is taken (and it clears the records); a
    // board known to echo has its ACKs ignored. Either way none will come.
    if (!core_.connected)
        r.ended = TextEnd::kNotConnected;
    else if (core_.board_echoes)
        r.ended = TextEnd::kBoardEchoes;
    else
        core_.unacked_list.back().text = r.id;
    return r;
}

std::vector<Event> Link::DropConnection() {
    std::vector<Event> ended;
    MutexLock lock(mutex_);
    core_.connected = false;
    EndTexts(core_, TextEnd::kConnectionDropped, ended);
    PublishConnected();
    return ended;
}

void Link::WakeSender() {
    // Taken so the wake cannot fall between the sender's check and its sleep.
    { MutexLock lock(mutex_); }
    sender_wakeup_.notify_all();
}

void Link::ResetConnection() {
    MutexLock lock(mutex_);
    core_.connected = false;
    PublishConnected();
}

void Link::HandleBatch(std::span<const ReceivedDatagram> batch, const EngineSettings& settings, std::uint32_t target_ip,
                       DatagramSink& sink, BatchReport& report) {
    report.events.clear();
    for (const ReceivedDatagram& d : batch) {
        if (target_ip != 0 && d.source_ip == target_ip) {
            board_heard_at_ = SteadyNow();
            break;
        }
    }
    EngineOutput batch_out;  // the flags of every step in the batch
    {
        MutexLock lock(mutex_);
        for (const ReceivedDatagram& d : batch) {
            EngineOutput out = engine_.HandleDatagram(core_, settings, d.bytes, d.source_ip, target_ip, replies_);
            batch_out.wake_sender |= out.wake_sender;
            batch_out.room_freed |= out.room_freed;
            batch_out.transfer_stopped |= out.transfer_stopped;
            if (out.event) report.events.push_back(std::move(*out.event));
            for (Event& e : out.texts) report.events.push_back(std::move(e));
        }
        // File packets the freed room takes go out after the batch's answers.
        engine_.SendStaged(core_, replies_, batch_out);
        replies_.Flush(sink);
        PublishConnected();
        PublishProgress();
    }
    report.transfer_stopped = batch_out.transfer_stopped;
    if (batch_out.wake_sender) sender_wakeup_.notify_all();
}

void Link::TransferStopReported() {
    {
        MutexLock lock(mutex_);
        core_.transfer.stop_reported = true;
    }
    sender_wakeup_.notify_all();
}

std::size_t Link::TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) {
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    std::size_t taken = 0;
    bool resume = false;
    {
        MutexLock lock(mutex_);
        while (taken < max) {
            std::optional<QueuedDatagram> p = core_.receive_queue.TakeFront();
            if (!p) break;
            out.push_back(std::move(*p));
            ++taken;
        }
        resume = taken > 0 && engine_.ResumeWhenRoom(core_, resend);
    }
    if (resume) SendResume(resend);
    return taken;
}

std::optional<QueueRestart> Link::TakeQueuedUntilRestart(std::vector<QueuedDatagram>& out, std::size_t max) {
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    bool resume = false;
    {
        MutexLock lock(mutex_);
        const std::uint64_t front = core_.queued_total - core_.receive_queue.count();
        std::size_t limit = max;
        if (core_.queue_restart) {
            const std::uint64_t before =
                core_.queue_restart->first_new > front ? core_.queue_restart->first_new - front : 0;
            if (before == 0) return std::exchange(core_.queue_restart, std::nullopt);
            limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, before));
        }
        std::size_t taken = 0;
        for (; taken < limit; ++taken) {
            std::optional<QueuedDatagram> p = core_.receive_queue.TakeFront();
            if (!p) break;
            out.push_back(std::move(*p));
        }
        // Room made by this reader resumes a board held back by the full queue, as a save's does.
        resume = taken > 0 && engine_.ResumeWhenRoom(core_, resend);
    }
    if (resume) SendResume(resend);
    return std::nullopt;
}

void Link::ForgetPassedRestart() {
    MutexLock lock(mutex_);
    const std::uint64_t front = core_.queued_total - core_.receive_queue.count();
    if (core_.queue_restart && core_.queue_restart->first_new <= front) core_.queue_restart.reset();
}

void Link::SendResume(const std::array<std::uint8_t, wire::kHeaderSize>& resend) {
    if (resume_sink_ == nullptr) return;
    std::lock_guard lock(resume_m_);
    resume_sink_->Send(resend.data(), resend.size());
    resume_sink_->FlushDeferred();
}

void Link::PutBackQueued(std::vector<QueuedDatagram>&& datagrams) {
    MutexLock lock(mutex_);
    core_.receive_queue.PutBackFront(std::move(datagrams));
}

QueueFill Link::queue_fill() const {
    MutexLock lock(mutex_);
    return {core_.receive_queue.count(), core_.receive_queue.bytes()};
}

void Link::ClearQueue() {
    ReceiveQueue old;  // freed after the mutex, so the receiver does not wait for it
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    bool resume = false;
    {
        MutexLock lock(mutex_);
        std::swap(old, core_.receive_queue);
        resume = engine_.ResumeWhenRoom(core_, resend);
    }
    if (resume) SendResume(resend);
}

void Link::QueueCapacityChanged(std::size_t capacity) {
    std::array<std::uint8_t, wire::kHeaderSize> resend{};
    bool resume = false;
    {
        MutexLock lock(mutex_);
        resume = engine_.ResumeWhenRoom(core_, resend, capacity);
    }
    if (resume) SendResume(resend);
}

void Link::BeginFileTransfer() {
    MutexLock lock(mutex_);
    core_.transfer = FileTransferRun{.running = true};
}

TransferId Link::InstallStaging(StagedPayloads&& ring, const std::stop_token& cancelled) {
    StagedPayloads replaced;  // freed after the mutex
    MutexLock lock(mutex_);
    // Cancelled before the ring exists: nothing would clear it.
    if (cancelled.stop_requested()) return 0;
    ring.owner = ++last_transfer_id_;
    replaced = std::exchange(core_.staged, std::move(ring));
    PublishProgress();
    return core_.staged.owner;
}

std::optional<SenderWork> Link::PollSenderWork(TransferId id, bool read_all, const Settings& settings,
                                               const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    return PollSenderWorkLocked(id, read_all, settings, cancelled);
}

std::optional<SenderWork> Link::PollSenderWorkLocked(TransferId id, bool read_all, const Settings& settings,
                                                     const std::stop_token& cancelled) {
    const StagedPayloads& st = core_.staged;
    const auto ready = [&]() REQUIRES(mutex_) {
        if (cancelled.stop_requested()) return true;
        // Nothing more is sent once stopped; the reason is reported after the
        // receiver's own line about the event.
        if (core_.transfer.stop != TransferStop::kNone) return core_.transfer.stop_reported;
        if (EffectiveWindow(settings.buffer_size.load()) != st.window || settings.block_size.load() != st.block_size)
            return true;
        if (read_all) return st.count == 0 && core_.unacked_list.empty();
        // Woken below the low-water mark, the sender then reads until the ring is full.
        return st.count < st.low_water();
    };
    if (!ready()) return std::nullopt;
    SenderWork work;
    work.cancelled = cancelled.stop_requested() || st.owner != id;
    if (work.cancelled) return work;
    work.stop = core_.transfer.stop;
    // The whole file out and acknowledged before the connection ended: delivered.
    if (work.stop != TransferStop::kNone && read_all && !core_.transfer.stop_outstanding)
        work.stop = TransferStop::kNone;
    work.all_acknowledged = work.stop == TransferStop::kNone && read_all && st.count == 0 && core_.unacked_list.empty();
    work.free_slots = st.capacity() - st.count;
    work.tail = (st.head + st.count) % st.capacity();
    return work;
}

SenderWork Link::WaitForSenderWork(TransferId id, bool read_all, const Settings& settings,
                                   const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    // The receiver wakes the sender when the staged payloads run low, when the
    // last record of a fully staged file leaves, when the connection changes;
    // a cancel and a settings change wake it too. Any other ACK round passes
    // without waking this thread: the receiver sends the staged payloads.
    for (;;) {
        if (const std::optional<SenderWork> work = PollSenderWorkLocked(id, read_all, settings, cancelled))
            return *work;
        lock.Wait(sender_wakeup_);
    }
}

void Link::PublishAndSend(TransferId id, std::size_t staged, bool read_all, std::size_t window, std::int64_t block_size,
                          DatagramSink& sink, const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    StagedPayloads& st = core_.staged;
    // A cancel has emptied the ring: nothing read may go out.
    if (cancelled.stop_requested() || st.owner != id) return;
    // Stopped since the wait: the next wait reports it (what was just read is
    // not sent, so a stop with it unsent still fails).
    if (core_.transfer.stop != TransferStop::kNone) {
        if (staged > 0) core_.transfer.stop_outstanding = true;
        return;
    }
    st.count += staged;
    st.end_staged = read_all;
    st.window = window;
    st.block_size = block_size;
    staged_batch_.clear();
    StampStagedPackets(core_, staged_batch_);
    if (sink.SendsSegmentsAtOnce() && staged_batch_.size() >= 2) {
        // Copied end to end, so the kernel can cut them from one send.
        for (const OutgoingDatagram& d : staged_batch_) sender_batch_.Send(d.data, d.len);
        sender_batch_.Flush(sink);
    } else {
        // The records stay put while the mutex is held (a deque keeps its
        // elements in place when appended to), so the batch points into them.
        PendingDatagrams::SendPassingOverFailures(sink, staged_batch_);
    }
    PublishProgress();
}

void Link::EndFileTransfer(TransferId id) {
    StagedPayloads released;  // its buffers are freed after the mutex
    MutexLock lock(mutex_);
    core_.transfer.running = false;
    if (core_.staged.owner == id) released = std::exchange(core_.staged, StagedPayloads{});
}

void Link::CancelFileTransfer(TransferId id) {
    {
        MutexLock lock(mutex_);
        // A cancelled transfer sends nothing more, whichever thread finds room.
        if (id != 0 && core_.staged.owner == id) core_.staged.Clear();
    }
    sender_wakeup_.notify_all();
}
