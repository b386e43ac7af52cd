/*
 * Runs the PC's side through plain calls that share one Link, and passes what the link tells to
 * Report as events. A file goes through StartSend, then through rounds in which PollSender notes
 * work in work_ and StepSender uses it up, until Finish stores the outcome. Receive, the buttons
 * and the sender's steps may be interleaved between those rounds, but each call runs to its end
 * first.
 */
#include "sim_pc.h"

#include <algorithm>
#include <cstring>

#include "queue/receive_queue.h"
#include "reliable/reliable_file_sender.h"

namespace sim {

std::size_t SimPc::MemorySource::Read(std::uint8_t* out, std::size_t len) {
    // at_ never passes the end, so the subtraction cannot wrap: with 10 bytes and len 4, the reads
    // give 4, 4, 2 and then 0.
    const std::size_t n = std::min(len, bytes_.size() - at_);
    if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
}

SimPc::SimPc(Settings& settings, DatagramSink& out, std::uint32_t board_ip)
    : settings_(settings), out_(out), board_ip_(board_ip) {
    link_.SetResumeSink(&out_);
    link_.ResetConnection();
}

SimPc::~SimPc() {
    if (sending_) link_.EndFileTransfer(transfer_ ? transfer_->id() : 0);
}

void SimPc::Report(const Event& e) {
    history_.push_back(e);
    if (on_event) on_event(e);
}

void SimPc::Receive(std::span<const std::vector<std::uint8_t>> batch, std::optional<std::uint32_t> source_ip) {
    batch_.clear();
    // The spans point into the caller's datagrams, so batch_ is good only during this call.
    for (const auto& d : batch) batch_.push_back({std::span<const std::uint8_t>(d), source_ip.value_or(board_ip_)});
    const EngineSettings engine{settings_.secure_mode.load(), QueueCapacity(settings_.queue_size.load())};
    link_.HandleBatch(batch_, engine, board_ip_, out_, report_);
    out_.FlushDeferred();
    // on_event must not call Receive from here: that would hand report_ to HandleBatch while this
    // loop walks it.
    for (const Event& e : report_.events) Report(e);
    if (report_.transfer_stopped) link_.TransferStopReported();
}

void SimPc::Connect() {
    link_.RequestConnection(out_);
    out_.FlushDeferred();
}

void SimPc::Disconnect() {
    link_.RequestDisconnection(out_);
    out_.FlushDeferred();
}

bool SimPc::SendText(std::span<const std::uint8_t> text) {
    if (sending_) return false;
    const SentText sent = link_.SendText(out_, text.data(), text.size());
    out_.FlushDeferred();
    if (sent.ended) Report(TextEndEvent(sent.id, *sent.ended));
    return sent.sent >= 0;
}

// Only asks for the stop: sending_ stays true until a later PollSender or StepSender reaches
// Finish.
void SimPc::Cancel(bool keep_connection) {
    if (!sending_) return;
    if (!keep_connection)
        for (const Event& e : link_.DropConnection()) Report(e);
    // Worker::Terminate: the stop request, then the sender's stop callback.
    cancel_.request_stop();
    link_.CancelFileTransfer(transfer_ ? transfer_->id() : 0);
}

void SimPc::StartSend(std::span<const std::uint8_t> file) {
    outcome_.reset();
    work_.reset();
    transfer_.reset();
    source_.reset();
    // A stop request cannot be taken back, so a source kept from a cancelled transfer would stop
    // this one at once.
    cancel_ = std::stop_source();
    sending_ = true;
    if (!link_.connected()) {
        Report({.kind = EventKind::kNotConnected});
        Finish(TransferOutcome::kNotConnected);
        return;
    }
    const std::int32_t packet_length = settings_.packet_length.load();
    if (!ReliablePacketLengthValid(packet_length)) {
        Report({.kind = EventKind::kInvalidReliablePacketLength, .count = packet_length});
        Finish(TransferOutcome::kBadPacketLength);
        return;
    }
    file_size_ = static_cast<std::int64_t>(file.size());
    Report({.kind = EventKind::kSendingFile, .text = "simulated"});
    link_.BeginFileTransfer();
    source_ = std::make_unique<MemorySource>(file);
    transfer_ = std::make_unique<ReliableTransfer>(link_, settings_, *source_, file_size_,
                                                   [this](const Event& e) { Report(e); });
    if (!transfer_->Begin(cancel_.get_token())) Finish(TransferOutcome::kCancelled);
}

bool SimPc::PollSender() {
    // Work already noted is kept, not asked for again, until StepSender takes it.
    if (!sending_ || work_) return work_.has_value();
    // The thread's loop ends once it was asked to stop.
    if (cancel_.stop_requested()) {
        Finish(TransferOutcome::kCancelled);
        return false;
    }
    // The thread checks the packet length before every wait.
    if (const auto refused = transfer_->CheckPacketLength()) {
        Finish(*refused);
        return false;
    }
    work_ = link_.PollSenderWork(transfer_->id(), transfer_->read_all(), settings_, cancel_.get_token());
    return work_.has_value();
}

void SimPc::StepSender() {
    if (!sending_ || !work_) return;
    const SenderWork work = *work_;
    // Cleared before the step, so that the next PollSender asks the link afresh.
    work_.reset();
    if (const auto outcome = transfer_->Step(work, out_, cancel_.get_token())) {
        Finish(*outcome);
        return;
    }
    out_.FlushDeferred();
}

// Every end after StartSend comes through here, refused starts too, which have no transfer_ and
// pass id 0. The state is settled before the last Report, so on_event already sees sending() false
// and the outcome set.
void SimPc::Finish(TransferOutcome outcome) {
    link_.EndFileTransfer(transfer_ ? transfer_->id() : 0);
    sending_ = false;
    work_.reset();
    outcome_ = outcome;
    if (outcome == TransferOutcome::kSent)
        Report({.kind = EventKind::kFileSent, .count = file_size_});
    else
        Report({.kind = EventKind::kSendFailed});
}

}  // namespace sim
