// The program's PC with its threads taken apart into turns that the caller
// makes one at a time, in virtual time: a turn of the receiver over one batch,
// a wake-up and a step of the reliable file sender, a press of a button. Each
// turn is made only of the calls the threads and the application make
// (PcLink, whose lock Link adds, and ReliableTransfer, which
// ReliableFileSender runs): no decision of the link or the transfer is made
// here, so a simulator and a fuzzer run the code that ships.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "reliable/pc_link.h"
#include "reliable/reliable_transfer.h"
#include "socket/datagram_sink.h"

namespace sim {

class PcThreads {
public:
    // `out` takes every datagram the PC sends; `settings` are read as the
    // program reads them, at every step.
    PcThreads(Settings& settings, DatagramSink& out, std::uint32_t board_ip);
    ~PcThreads();

    PcLink& link() { return link_; }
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
    // a file is being sent (as the application refuses it).
    bool SendText(std::span<const std::uint8_t> text);
    // The cancel button; `keep_connection` as the command line's stop.
    void Cancel(bool keep_connection);
    // The settings dialog's OK: a sleeping sender looks again (PollSender).
    void SettingsChanged() {}
    // A reader takes up to `max` datagrams from the queue (the saver).
    void TakeQueued(std::vector<QueuedDatagram>& out, std::size_t max);

    // --- The reliable file sender.
    // Starts sending `file` (kept by the caller until the transfer ends); a
    // refused start ends at once.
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
    void SendResume(const std::optional<ResumeRequest>& resume);

    Settings& settings_;
    DatagramSink& out_;
    const std::uint32_t board_ip_;
    PcLink link_;
    std::vector<Event> history_;
    std::vector<ReceivedDatagram> batch_;
    BatchReport report_;

    bool sending_ = false;
    bool cancelled_ = false;  // the sender thread's stop request
    std::unique_ptr<MemorySource> source_;
    std::unique_ptr<ReliableTransfer> transfer_;
    PayloadChunk chunk_;
    std::int64_t file_size_ = 0;
    std::optional<SenderWork> work_;
    std::optional<TransferOutcome> outcome_;
};

}  // namespace sim
