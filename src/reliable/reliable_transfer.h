// A reliable file transfer's decisions without its thread and without the
// link: what a start refuses, what the sender reads next and hands to the
// link, and when the transfer is over. The thread (ReliableFileSender) waits
// on Link between the steps; the link simulator polls PcLink instead and runs
// the same steps in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "reliable/pc_link.h"

// Where the file's bytes come from.
class PayloadSource {
public:
    virtual ~PayloadSource() = default;
    // Reads up to `len` bytes into `out`; 0 at the end or on an error.
    virtual std::size_t Read(std::uint8_t* out, std::size_t len) = 0;
    // True once a read failed (not the end of the file).
    virtual bool failed() const = 0;
};

class ReliableTransfer {
public:
    using ReportFn = std::function<void(const Event&)>;

    // Payloads read ahead of the window: enough for the receiver to refill the
    // window for several ACK rounds before the sender has to read again.
    static constexpr std::size_t kStagedPackets = 256;
    // Payloads read per step before they are published and sent: a start or a
    // refill does not wait for the whole read-ahead.
    static constexpr std::size_t kReadChunkPackets = 64;

    // Before the file is opened: why the transfer cannot start (reported), or nothing.
    static std::optional<TransferOutcome> RefusedStart(bool connected, std::int32_t packet_length,
                                                       const ReportFn& report);
    // The history line that ends a transfer.
    static Event EndEvent(TransferOutcome outcome, std::int64_t size, std::int64_t elapsed_ms);

    // `size` is the file's size taken when it was opened: exactly that many
    // bytes are sent (a file that grows meanwhile goes as it was), and a source
    // that ends before them has failed (kReadFailed). `report` gets the events
    // the transfer itself tells of (why it failed).
    ReliableTransfer(const Settings& settings, PayloadSource& source, std::int64_t size, ReportFn report);

    // The ring of staged payloads for the link (PcLink::InstallStaging), with
    // the settings in force now; then Installed with the id it gave.
    StagedPayloads MakeRing() const;
    void Installed(TransferId id) { id_ = id; }

    // Before each wait: the packet length in force, or the outcome that refuses it.
    std::optional<TransferOutcome> CheckPacketLength();
    // What the link is to be asked about: this transfer, and whether the whole
    // file is read (then only its last acknowledgement is awaited).
    TransferId id() const { return id_; }
    bool read_all() const { return read_all_; }

    // After a wait that found `work`: the outcome when the transfer is over;
    // otherwise reads what the ring takes into `chunk` (valid until the next
    // step), for PcLink::PublishAndSend.
    std::optional<TransferOutcome> Step(const SenderWork& work, PayloadChunk& chunk);

private:
    const Settings& settings_;
    PayloadSource& source_;
    const std::int64_t size_;
    ReportFn report_;
    TransferId id_ = 0;
    // What one step reads, off the link's lock; the link copies it into its ring.
    std::vector<std::uint8_t> chunk_bytes_;
    std::vector<std::uint16_t> chunk_lengths_;
    // The longest payload of this transfer: its ring's slots and its reads.
    const std::size_t slot_bytes_;
    std::int32_t packet_length_ = 0;
    std::int64_t bytes_read_ = 0;
    bool read_all_ = false;  // the end of the file is reached: nothing more to read
};
