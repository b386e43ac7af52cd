// A reliable file transfer without its thread: the sender's decisions, step by
// step. The thread (ReliableFileSender) waits on the link between the steps;
// a simulator polls the link instead and runs the same steps in virtual time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/events.h"
#include "common/settings.h"
#include "reliable/link.h"
#include "socket/datagram_sink.h"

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
    // Payloads read ahead of the window: enough for the receiver to refill the
    // window for several ACK rounds before the sender has to read again.
    static constexpr std::size_t kStagedPackets = 256;
    // Payloads read per step before they are published and sent: a start or a
    // refill does not wait for the whole read-ahead.
    static constexpr std::size_t kReadChunkPackets = 64;

    // `size` is the file's size taken when it was opened: exactly that many
    // bytes are sent (a file that grows meanwhile goes as it was), and a source
    // that ends before them has failed (kReadFailed). `report` gets the events
    // the transfer itself tells of (why it failed).
    ReliableTransfer(Link& link, const Settings& settings, PayloadSource& source, std::int64_t size,
                     std::function<void(const Event&)> report);

    // Puts the ring of staged payloads in place; false when `cancelled` came first.
    bool Begin(const std::stop_token& cancelled);

    // Before each wait: the packet length in force, or the outcome that refuses it.
    std::optional<TransferOutcome> CheckPacketLength();
    // What the link is to be asked about: this transfer, and whether the whole
    // file is read (then only its last acknowledgement is awaited).
    TransferId id() const { return id_; }
    bool read_all() const { return read_all_; }

    // After a wait that found `work`: the outcome when the transfer is over;
    // otherwise reads what the ring takes and sends what the window takes.
    std::optional<TransferOutcome> Step(const SenderWork& work, DatagramSink& sink, const std::stop_token& cancelled);

private:
    Link& link_;
    const Settings& settings_;
    PayloadSource& source_;
    const std::int64_t size_;
    std::function<void(const Event&)> report_;
    TransferId id_ = 0;
    // What one step reads, off the link's lock; the link copies it into its ring.
    std::vector<std::uint8_t> chunk_bytes_;
    std::vector<std::uint16_t> chunk_lengths_;
    std::int32_t packet_length_ = 0;
    std::int64_t bytes_read_ = 0;
    bool read_all_ = false;  // the end of the file is reached: nothing more to read
};
