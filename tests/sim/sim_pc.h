// The PC as the program runs it, with its threads replaced by calls that the
// caller makes one at a time: the receiver's step over one batch (what
// Receiver::Execute does with what a receive call brought), the reliable file
// sender's wake-ups and steps (ReliableFileSender::Execute and SendFile, with
// Link::PollSenderWork where the thread waits) and the buttons (Application's
// Connect, Disconnect, SendText, CancelSend). Everything runs the program's
// own Link, ProtocolEngine and ReliableTransfer; only the waiting is gone, so
// a simulator can run it in virtual time and a fuzzer can feed it anything.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "reliable/link.h"
#include "reliable/reliable_transfer.h"
#include "socket/datagram_sink.h"

namespace sim {

class SimPc {
public:
    // `out` takes every datagram the PC sends; `settings` are read as the
    // program reads them, at every step.
    SimPc(Settings& settings, DatagramSink& out, std::uint32_t board_ip);
    ~SimPc();

    Link& link() { return link_; }
    // Every history line so far, in order.
    const std::vector<Event>& history() const { return history_; }
    // Called with each history line as it is reported.
    std::function<void(const Event&)> on_event;

    // --- The receiver: one batch of datagrams from `source_ip` (the board's
    // address unless said otherwise), handled as one receive call's worth.
    void Receive(std::span<const std::vector<std::uint8_t>> batch, std::optional<std::uint32_t> source_ip = {});

    // --- The buttons.
    void Connect();
    void Disconnect();
    // The text tab in reliable mode: one DATA asking for an ACK; refused while
    // a file is being sent (as Application::SendText).
    bool SendText(std::span<const std::uint8_t> text);
    // The cancel button; `keep_connection` as the command line's stop.
    void Cancel(bool keep_connection);
    // The settings dialog's OK: a sender waiting for room reads them at once.
    void SettingsChanged() { link_.WakeSender(); }

    // --- The reliable file sender.
    // Starts sending `file` (kept by the caller until the transfer ends), as
    // ReliableFileSender::Execute starts; a refused start ends at once.
    void StartSend(std::span<const std::uint8_t> file);
    bool sending() const { return sending_; }
    // The outcome of the latest transfer, once it ended.
    std::optional<TransferOutcome> outcome() const { return outcome_; }
    // While the sender sleeps: whether it wakes now (its work is then noted).
    bool PollSender();
    bool sender_woken() const { return work_.has_value(); }
    // The woken sender's step on the work it found: reads, stamps and sends,
    // or ends the transfer.
    void StepSender();

private:
    class MemorySource : public PayloadSource {
    public:
        explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
        std::size_t Read(std::uint8_t* out, std::size_t len) override;
        bool failed() const override { return false; }

    private:
        std::span<const std::uint8_t> bytes_;
        std::size_t at_ = 0;
    };

    void Report(const Event& e);
    void Finish(TransferOutcome outcome);

    Settings& settings_;
    DatagramSink& out_;
    const std::uint32_t board_ip_;
    Link link_;
    std::vector<Event> history_;
    std::vector<ReceivedDatagram> batch_;
    BatchReport report_;

    bool sending_ = false;
    std::stop_source cancel_;  // the sender thread's stop token, as Worker has it
    std::unique_ptr<MemorySource> source_;
    std::unique_ptr<ReliableTransfer> transfer_;
    std::int64_t file_size_ = 0;
    std::optional<SenderWork> work_;
    std::optional<TransferOutcome> outcome_;
};

}  // namespace sim
