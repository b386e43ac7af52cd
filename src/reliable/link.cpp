#include "reliable/link.h"

#include <random>
#include <utility>

#include "common/steady_time.h"

ssize_t Link::RequestConnection(DatagramSink& sink) {
    MutexLock lock(mutex_);
    return link_.RequestConnection(sink);
}

ssize_t Link::RequestDisconnection(DatagramSink& sink) {
    MutexLock lock(mutex_);
    return link_.RequestDisconnection(sink);
}

bool Link::DisconnectAtShutdown(DatagramSink& sink) {
    MutexLock lock(mutex_);
    return link_.DisconnectAtShutdown(sink);
}

SentText Link::SendText(DatagramSink& sink, const std::uint8_t* payload, std::size_t len) {
    MutexLock lock(mutex_);
    return link_.SendText(sink, payload, len);
}

std::vector<Event> Link::DropConnection() {
    MutexLock lock(mutex_);
    std::vector<Event> ended = link_.DropConnection();
    Publish();
    return ended;
}

Link::Link() {
    std::random_device random;
    const std::uint64_t seed = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    MutexLock lock(mutex_);
    link_.SeedTags(seed);
}

void Link::WakeSender() {
    // Taken so the wake cannot fall between the sender's check and its sleep.
    { MutexLock lock(mutex_); }
    sender_wakeup_.notify_all();
}

void Link::ResetConnection() {
    MutexLock lock(mutex_);
    link_.ResetConnection();
    Publish();
}

void Link::HandleBatch(std::span<const ReceivedDatagram> batch, const EngineSettings& settings, std::uint32_t target_ip,
                       DatagramSink& sink, BatchReport& report) {
    for (const ReceivedDatagram& d : batch) {
        if (target_ip != 0 && d.source_ip == target_ip) {
            board_heard_at_ = SteadyNow();
            break;
        }
    }
    bool wake = false;
    {
        MutexLock lock(mutex_);
        wake = link_.HandleBatch(batch, settings, target_ip, sink, report);
        Publish();
    }
    if (wake) sender_wakeup_.notify_all();
}

void Link::TransferStopReported() {
    {
        MutexLock lock(mutex_);
        link_.TransferStopReported();
    }
    sender_wakeup_.notify_all();
}

std::size_t Link::TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) {
    std::optional<ResumeRequest> resume;
    std::size_t taken = 0;
    {
        MutexLock lock(mutex_);
        taken = link_.TakeQueued(out, max, resume);
    }
    SendResume(resume);
    return taken;
}

std::optional<QueueRestart> Link::TakeQueuedUntilRestart(std::vector<QueuedDatagram>& out, std::size_t max) {
    std::optional<ResumeRequest> resume;
    std::optional<QueueRestart> restart;
    {
        MutexLock lock(mutex_);
        restart = link_.TakeQueuedUntilRestart(out, max, resume);
    }
    SendResume(resume);
    return restart;
}

void Link::ForgetPassedRestart() {
    MutexLock lock(mutex_);
    link_.ForgetPassedRestart();
}

void Link::SendResume(const std::optional<ResumeRequest>& resend) {
    if (!resend || resume_sink_ == nullptr) return;
    std::lock_guard lock(resume_m_);
    resume_sink_->Send(resend->data(), resend->size());
    resume_sink_->FlushDeferred();
}

void Link::PutBackQueued(std::vector<QueuedDatagram>&& datagrams) {
    MutexLock lock(mutex_);
    link_.PutBackQueued(std::move(datagrams));
}

QueueFill Link::queue_fill() const {
    MutexLock lock(mutex_);
    return link_.queue_fill();
}

void Link::ClearQueue() {
    ReceiveQueue old;  // freed after the mutex, so the receiver does not wait for it
    std::optional<ResumeRequest> resume;
    {
        MutexLock lock(mutex_);
        link_.ClearQueue(old, resume);
    }
    SendResume(resume);
}

void Link::QueueCapacityChanged(std::size_t capacity) {
    std::optional<ResumeRequest> resume;
    {
        MutexLock lock(mutex_);
        link_.QueueCapacityChanged(capacity, resume);
    }
    SendResume(resume);
}

void Link::BeginFileTransfer() {
    MutexLock lock(mutex_);
    link_.BeginFileTransfer();
}

TransferId Link::InstallStaging(StagedPayloads&& ring, const std::stop_token& cancelled) {
    StagedPayloads replaced;  // freed after the mutex
    MutexLock lock(mutex_);
    const TransferId id = link_.InstallStaging(std::move(ring), cancelled.stop_requested(), replaced);
    Publish();
    return id;
}

std::optional<SenderWork> Link::PollSenderWork(TransferId id, bool read_all, const Settings& settings,
                                               const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    return link_.PollSenderWork(id, read_all, settings, cancelled.stop_requested());
}

SenderWork Link::WaitForSenderWork(TransferId id, bool read_all, const Settings& settings,
                                   const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    // The receiver wakes the sender when the staged payloads run low, when the
    // last record of a fully staged file leaves, when the connection changes;
    // a cancel and a settings change wake it too. Any other ACK round passes
    // without waking this thread: the receiver sends the staged payloads.
    for (;;) {
        if (const std::optional<SenderWork> work =
                link_.PollSenderWork(id, read_all, settings, cancelled.stop_requested()))
            return *work;
        lock.Wait(sender_wakeup_);
    }
}

void Link::PublishAndSend(TransferId id, const PayloadChunk& chunk, DatagramSink& sink,
                          const std::stop_token& cancelled) {
    MutexLock lock(mutex_);
    link_.PublishAndSend(id, chunk, sink, cancelled.stop_requested());
    Publish();
}

void Link::EndFileTransfer(TransferId id) {
    StagedPayloads released;  // its buffers are freed after the mutex
    MutexLock lock(mutex_);
    link_.EndFileTransfer(id, released);
}

void Link::CancelFileTransfer(TransferId id) {
    {
        MutexLock lock(mutex_);
        link_.CancelFileTransfer(id);
    }
    sender_wakeup_.notify_all();
}
