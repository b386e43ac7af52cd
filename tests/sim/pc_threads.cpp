/*
 * Runs the PC's receiver, buttons and file sender as plain calls on one link, so a caller decides
 * the order of their turns. A file goes out by StartSend, then alternating PollSender, which notes
 * the work found, and StepSender, which spends it, until Finish records the outcome. Receive turns
 * between them feed the same link. Events pass through Report into the history and then to the
 * caller's callback.
 */
#include "pc_threads.h"

#include <algorithm>
#include <cstring>

#include "queue/receive_queue.h"

namespace sim {

// Copies from the current offset and returns 0 at the end: with 10 bytes and the offset at 8, a
// request for 4 gives 2, the next gives 0.
std::size_t PcThreads::MemorySource::Read(std::uint8_t* out, std::size_t len) {
    const std::size_t n = std::min(len, bytes_.size() - at_);
    if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
}

PcThreads::PcThreads(Settings& settings, DatagramSink& out, std::uint32_t board_ip)
    : settings_(settings), out_(out), board_ip_(board_ip) {
    link_.ResetConnection();
}

PcThreads::~PcThreads() {
    StagedPayloads released;
    // Ends a running transfer in the link without going through Finish, so no end event reaches
    // the callback during destruction.
    if (sending_) link_.EndFileTransfer(transfer_ ? transfer_->id() : 0, released);
}

void PcThreads::Report(const Event& e) {
    history_.push_back(e);
    if (on_event) on_event(e);
}

void PcThreads::SendResume(const std::optional<ResumeRequest>& resume) {
    if (!resume) return;
    out_.Send(resume->data(), resume->size());
    out_.FlushDeferred();
}

// Receiver::Execute, one receive call's worth.
void PcThreads::Receive(std::span<const std::vector<std::uint8_t>> batch, std::optional<std::uint32_t> source_ip) {
    batch_.clear();
    // The entries only view the caller's datagrams, which must stay alive through HandleBatch.
    for (const auto& d : batch) batch_.push_back({std::span<const std::uint8_t>(d), source_ip.value_or(board_ip_)});
    // Loaded once, so the whole batch is handled under the same settings.
    const EngineSettings engine{settings_.secure_mode.load(), QueueCapacity(settings_.queue_size.load())};
    link_.HandleBatch(batch_, engine, board_ip_, out_, report_);
    out_.FlushDeferred();
    for (const Event& e : report_.events) Report(e);
    // Told to the link only after the batch's events are in the history.
    if (report_.transfer_stopped) link_.TransferStopReported();
}

void PcThreads::Connect() {
    link_.RequestConnection(out_);
    out_.FlushDeferred();
}

void PcThreads::Disconnect() {
    link_.RequestDisconnection(out_);
    out_.FlushDeferred();
}

bool PcThreads::SendText(std::span<const std::uint8_t> text) {
    if (sending_) return false;
    const SentText sent = link_.SendText(out_, text.data(), text.size());
    out_.FlushDeferred();
    if (sent.ended) Report(TextEndEvent(sent.id, *sent.ended));
    return sent.sent >= 0;
}

void PcThreads::Cancel(bool keep_connection) {
    if (!sending_) return;
    if (!keep_connection)
        for (const Event& e : link_.DropConnection()) Report(e);
    // The worker's stop request, then the sender's stop callback.
    cancelled_ = true;
    // The transfer ends later, when PollSender sees the flag; work already noted still gets its
    // step first. The id is 0 if the callback cancels before StartSend has created the transfer.
    link_.CancelFileTransfer(transfer_ ? transfer_->id() : 0);
}

void PcThreads::TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max) {
    std::optional<ResumeRequest> resume;
    link_.TakeQueued(out, max, resume);
    SendResume(resume);
}

// ReliableFileSender::Execute up to its loop, with the file in memory.
void PcThreads::StartSend(std::span<const std::uint8_t> file) {
    outcome_.reset();
    work_.reset();
    // Destroyed before the source, which it was given by reference.
    transfer_.reset();
    source_.reset();
    cancelled_ = false;
    sending_ = true;
    const auto report = [this](const Event& e) { Report(e); };
    if (const auto refused =
            ReliableTransfer::RefusedStart(link_.connected(), settings_.packet_length.load(), report)) {
        Finish(*refused);
        return;
    }
    file_size_ = static_cast<std::int64_t>(file.size());
    Report({.kind = EventKind::kSendingFile, .text = "simulated"});
    link_.BeginFileTransfer();
    source_ = std::make_unique<MemorySource>(file);
    transfer_ = std::make_unique<ReliableTransfer>(settings_, *source_, file_size_, report);
    StagedPayloads replaced;
    const TransferId id = link_.InstallStaging(transfer_->MakeRing(), cancelled_, replaced);
    // Id 0 means nothing was installed, so the send ends as cancelled.
    if (id == 0) {
        Finish(TransferOutcome::kCancelled);
        return;
    }
    transfer_->Installed(id);
}

// The top of ReliableFileSender::SendFile's loop, where the thread waits.
bool PcThreads::PollSender() {
    // Work already noted is kept, not polled again, until StepSender takes it.
    if (!sending_ || work_) return work_.has_value();
    // The thread's loop ends once it was asked to stop.
    if (cancelled_) {
        Finish(TransferOutcome::kCancelled);
        return false;
    }
    if (const auto refused = transfer_->CheckPacketLength()) {
        Finish(*refused);
        return false;
    }
    work_ = link_.PollSenderWork(transfer_->id(), transfer_->read_all(), settings_, cancelled_);
    return work_.has_value();
}

// The rest of the loop's turn.
void PcThreads::StepSender() {
    if (!sending_ || !work_) return;
    const SenderWork work = *work_;
    // Cleared before the step so the next PollSender looks afresh.
    work_.reset();
    if (const auto outcome = transfer_->Step(work, chunk_)) {
        Finish(*outcome);
        return;
    }
    link_.PublishAndSend(transfer_->id(), chunk_, out_, cancelled_);
    out_.FlushDeferred();
}

// ReliableFileSender::Execute after its loop.
void PcThreads::Finish(TransferOutcome outcome) {
    StagedPayloads released;
    link_.EndFileTransfer(transfer_ ? transfer_->id() : 0, released);
    // State and outcome are set before the report, so a callback already sees the transfer as
    // ended.
    sending_ = false;
    work_.reset();
    outcome_ = outcome;
    Report(ReliableTransfer::EndEvent(outcome, file_size_, 0));
}

}  // namespace sim
